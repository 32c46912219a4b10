/*
 * Turns a touch payload into a frame and then judges that frame against the contacts already down.
 * Decoding checks what a frame can show by itself: length, ranges and repeated ids. Acceptance
 * checks what depends on earlier frames, so frames must be accepted in the order they arrived.
 */
#include "engine/protocol/ExtensionTouch.h"

#include "shared/ByteOrder.h"

namespace Tavro {

bool RichTouchFrame::read(const uint8_t* data, size_t length, RichTouchFrame& out) {
    if (!data || length < KHeaderBytes) return false;
    if (data[0] != 1 || data[2] != 0 || data[3] != 0) return false;
    const uint8_t count = data[1];
    if (count < 1 || count > KRichTouchContacts) return false;
    // The length must match the count exactly: two points need 12 + 2 * 16 = 44 bytes.
    if (length != KHeaderBytes + KPointBytes * count) return false;

    RichTouchFrame frame;
    frame.sequence = loadLe32(data + 4);
    frame.clock = loadLe32(data + 8);
    frame.count = count;
    bool seen[KRichTouchContacts] = {};
    for (int i = 0; i < count; ++i) {
        const uint8_t* p = data + KHeaderBytes + KPointBytes * size_t(i);
        TouchPoint& point = frame.points[i];
        point.id = p[0];
        point.phase = p[1];
        point.flags = p[2];
        point.x = loadLe16(p + 4);
        point.y = loadLe16(p + 6);
        point.pressure = loadLe16(p + 8);
        point.major = loadLe16(p + 10);
        point.minor = loadLe16(p + 12);
        point.angle = loadLe16(p + 14);
        // The id range test must stay ahead of seen[point.id], which it keeps within the array.
        if (p[3] != 0 || point.id >= KRichTouchContacts || seen[point.id] || point.phase > KTouchCancel ||
            point.flags > 3 || point.pressure > 1024 || point.angle > 359)
            return false;
        seen[point.id] = true;
    }
    out = frame;
    return true;
}

// Changes are collected in next and nextPrimary, and the book is written after the last check, so
// a return of false needs no undoing. Phases are judged against down, the state before this frame.
bool RichTouchState::accept(const RichTouchFrame& frame) {
    uint8_t next[KRichTouchContacts];
    bool anyDownBefore = false;
    for (int i = 0; i < KRichTouchContacts; ++i) {
        next[i] = down[i];
        anyDownBefore = anyDownBefore || down[i] != 0;
    }
    bool seen[KRichTouchContacts] = {};
    int32_t candidate = -1;
    const int count = frame.count <= KRichTouchContacts ? frame.count : KRichTouchContacts;
    for (int i = 0; i < count; ++i) {
        const TouchPoint& point = frame.points[i];
        if (point.id >= KRichTouchContacts) return false;
        seen[point.id] = true;
        const bool wasDown = down[point.id] != 0;
        switch (point.phase) {
            case KTouchEnd:
            case KTouchCancel:
                if (!wasDown) return false;
                next[point.id] = 0;
                break;
            case KTouchChange:
                if (!wasDown) return false;
                break;
            case KTouchBegin:
                if (wasDown) return false;
                next[point.id] = 1;
                break;
            default:
                return false;
        }
        if (point.flags & 1u) {
            if (candidate >= 0) return false;
            candidate = point.id;
        }
    }
    // A contact that is down but missing from the frame refuses it; a still finger must be sent as
    // a change.
    for (int id = 0; id < KRichTouchContacts; ++id) {
        if (down[id] && !seen[id]) return false;
    }

    // A held primary must carry flag bit 0 in each frame, including the one that lifts it. If 0 is
    // primary and 1 is also down, lifting 0 sets primary to -1, and 1 cannot take over. A new
    // primary is named by the first frame after all contacts are up.
    int32_t nextPrimary = primary;
    if (primary >= 0) {
        if (candidate != primary) return false;
        if (!next[primary]) nextPrimary = -1;
    } else if (anyDownBefore) {
        if (candidate >= 0) return false;
    } else {
        if (candidate < 0) return false;
        nextPrimary = candidate;
    }

    for (int i = 0; i < KRichTouchContacts; ++i)
        down[i] = next[i];
    primary = nextPrimary;
    return true;
}

bool RichTouchState::active() const {
    for (uint8_t d : down)
        if (d) return true;
    return false;
}

}  // namespace Tavro
