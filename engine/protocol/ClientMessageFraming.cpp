#include "engine/protocol/ClientMessageFraming.h"

namespace Tavro {
namespace {

uint32_t readU16(const uint8_t* p, bool littleEndian) {
    return littleEndian ? uint32_t(p[0]) | uint32_t(p[1]) << 8 : uint32_t(p[0]) << 8 | uint32_t(p[1]);
}

uint32_t readU32(const uint8_t* p, bool littleEndian) {
    if (littleEndian)
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

int64_t ClientMessageFraming::requiredBytes(uint8_t type, const uint8_t* head, int64_t available,
                                            bool hostOrder) {
    switch (type) {
        case 0:
            return 20;  // SetPixelFormat
        case 1:         // colour map entries
            if (available < 6) return KNeedMore;
            return 6 + 6 * int64_t(readU16(head + 4, hostOrder));
        case 2:  // SetEncodings
            if (available < 4) return KNeedMore;
            return 4 + 4 * int64_t(readU16(head + 2, hostOrder));
        case 3:
            return 10;  // FramebufferUpdateRequest
        case 4:
            return 8;  // KeyEvent
        case 5:
            return 6;  // PointerEvent
        case 6:        // ClientCutText
            if (available < 8) return KNeedMore;
            return 8 + int64_t(readU32(head + 4, hostOrder));  // the caller refuses > 8 MiB
        case 150:
            return 10;  // EnableContinuousUpdates
        case 246: {     // extension envelope
            if (available < 9) return KNeedMore;
            const uint32_t payload = readU32(head + 5, true);
            if (payload > KMaxEnvelopePayload) return KOversized;
            return 9 + int64_t(payload);
        }
        case 247:
            return 2;  // touch availability
        case 248:
            return 13;  // gesture
        case 249:       // touch points
            if (available < 2) return KNeedMore;
            return 2 + 6 * int64_t(head[1]);
        case 250:  // lanes control
        case 251:  // panel rate
        case 252:  // orientation
        case 253:  // backlight
        case 254:  // warmth
            return 2;
        default:
            return KUnknownType;
    }
}

}  // namespace Tavro
