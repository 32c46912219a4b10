// Client message framing: a message is consumed only once all of it is
// readable; partial messages that stop growing, oversized messages and
// unknown types end the session.
#include "engine/base/Global.h"
#include "engine/link/IStream.h"
#include "engine/protocol/ClientMessageFraming.h"
#include "engine/protocol/RfbNumbers.h"
#include "engine/protocol/RfbProtocol.h"

namespace Tavro {
namespace {

constexpr int64_t KNsPerMs = 1'000'000;
constexpr int64_t KReplacementWaitNs = 2000 * KNsPerMs;

}  // namespace

// Returns true when one message was consumed, and false when more bytes are needed or the session
// is ending. Sizes are worked out by peeking, so a partial message stays in the link and is
// examined afresh on the next call.
bool RfbProtocol::processSyncMessage() {
    // Tells the waiting code how many bytes must be readable in total before another try is
    // worthwhile; with nothing there, one is enough.
    bytesNeeded = 1;
    if (!link) return false;
    const int64_t available = link->bytesAvailable();
    if (available <= 0) return false;
    uint8_t type = 0;
    if (link->peek(reinterpret_cast<char*>(&type), 1) != 1) return false;

    uint8_t head[ClientMessageFraming::KHeadBytes] = {};
    const int64_t wanted = std::min<int64_t>(available, ClientMessageFraming::KHeadBytes);
    const int64_t got = link->peek(reinterpret_cast<char*>(head), wanted);
    const int64_t needed = got < wanted ? ClientMessageFraming::KNeedMore
                                        : ClientMessageFraming::requiredBytes(type, head, available, GVyMode);

    if (needed == ClientMessageFraming::KNeedMore) {
        // The message's length is not known yet, so any further byte is reason to look again.
        bytesNeeded = available + 1;
        noteIncompleteMessage(type, available, available + 1);
        return false;
    }
    if (needed == ClientMessageFraming::KUnknownType) {
        // The stream has no lengths of its own: past an unknown type every
        // later byte would be read as a new message, so the session ends.
        stallPending = false;
        if (GVyMode) {
            logErr("unknown Vy client message type " + std::to_string(type) +
                   "; disconnecting ordered stream");
        } else {
            logErr("unknown client message type " + std::to_string(type) + "; disconnecting ordered stream");
        }
        abortLink();
        return false;
    }
    if (needed >= ClientMessageFraming::KOversized) {
        logErr("oversized message (" + std::to_string(needed) + " bytes), disconnecting");
        abortLink();
        return false;
    }
    // What waits for the session's place must fit beside what already does.
    if (holdsMessage(type) && !heldInput.fits(needed)) {
        logErr("client sent more than " + std::to_string(HeldInput::KMaxBytes) +
               " bytes of input before its setup was done; disconnecting");
        abortLink();
        return false;
    }
    if (available < needed) {
        // The reservation only grows while a message is awaited and is returned to zero once one
        // is complete.
        bytesNeeded = needed;
        // The link holds only so much unread; a longer message must fit whole.
        if (needed > readAheadReserved) {
            readAheadReserved = needed;
            link->reserveReadAhead(needed);
        }
        noteIncompleteMessage(type, available, needed);
        return false;
    }
    if (readAheadReserved != 0) {
        readAheadReserved = 0;
        link->reserveReadAhead(0);
    }

    stallPending = false;
    if (holdsMessage(type)) {
        if (!heldInput.hold(*link, needed)) abortLink();  // the link gave less than it had
        // The abort above may have removed the link, so its presence decides whether the caller
        // can carry on.
        return link != nullptr;
    }
    link->read(reinterpret_cast<char*>(&type), 1);
    if (type != Rfb::KFramebufferUpdateRequest) {
        handleMessage(type);
        return true;
    }
    uint8_t incremental = 0;
    uint16_t x = 0, y = 0, w = 0, h = 0;
    link->stream() >> incremental >> x >> y >> w >> h;
    if (holdRequests) {
        // Only one request is kept: a newer one replaces it.
        heldRequest = HeldRequest{true, incremental, x, y, w, h};
        return true;
    }
    applyUpdateRequest(incremental, x, y, w, h);
    return true;
}

// Format, encodings and update requests pass even while input is held, so setup can continue;
// everything else waits its turn.
bool RfbProtocol::holdsMessage(uint8_t type) const {
    return holdingSetupInput && type != Rfb::KSetPixelFormat && type != Rfb::KSetEncodings &&
           type != Rfb::KFramebufferUpdateRequest;
}

IStream& RfbProtocol::clientIn() {
    return actingOnHeldInput ? static_cast<IStream&>(heldInput) : link->stream();
}

void RfbProtocol::actOnHeldInput() {
    if (heldInput.empty()) return;
    actingOnHeldInput = true;
    heldInput.begin(link && link->isLittleEndian(), GVyMode);
    uint8_t type = 0;
    // A handler may end the session, which stops the loop; the messages left over are then
    // discarded by the clear.
    while (!shouldEnd() && heldInput.next(&type))
        handleMessage(type);
    actingOnHeldInput = false;
    heldInput.clear();
}

void RfbProtocol::applyHeldRequest() {
    if (!heldRequest.held) return;
    const HeldRequest r = heldRequest;
    // Cleared before it is applied, so the same request cannot be applied twice.
    heldRequest.held = false;
    applyUpdateRequest(r.incremental, r.x, r.y, r.w, r.h);
}

void RfbProtocol::applyUpdateRequest(uint8_t incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    noteRequest(incremental, x, y, w, h);
    // Only an incremental request uses up the resync mark; a full one leaves it for later.
    if (incremental != 0 && resyncDelivered) {
        resyncDelivered = false;
        if (laneReofferWanted) {
            laneReofferWanted = false;
            if (!laneReofferDone) {
                laneReofferDone = true;
                replacementPending = true;
                // Zero marks that no offer was made. If offerLanes leaves it so, the pending state
                // is taken back, as there is no replacement to wait for.
                laneToken = 0;
                replacementDeadline = clockNs() + KReplacementWaitNs;
                offerLanes();
                if (laneToken == 0) replacementPending = false;
            }
        }
    }
}

void RfbProtocol::noteIncompleteMessage(uint8_t type, int64_t available, int64_t needed) {
    // The clock restarts whenever anything changes. A message stuck at 10 of 40 bytes keeps its
    // start time, but an eleventh byte starts a new period.
    if (!stallPending || stallType != type || stallAvailable != available || stallNeeded != needed) {
        stallPending = true;
        stallType = type;
        stallAvailable = available;
        stallNeeded = needed;
        stallSince = clockNs();
    }
    // This can abort the link at once, so callers must check it before using it again.
    incompleteMessageTimedOut();
}

bool RfbProtocol::incompleteMessageTimedOut() {
    if (!stallPending || clockNs() - stallSince < stallTimeout) return false;
    logErr("client message stalled: type=" + std::to_string(stallType) +
           " available=" + std::to_string(stallAvailable) + " needed=" + std::to_string(stallNeeded) +
           " for " + std::to_string(stallTimeout / KNsPerMs) + "ms; disconnecting");
    stallPending = false;
    abortLink();
    return true;
}

bool RfbProtocol::waitForBytesWithCheck(int64_t needed, int stepMs) {
    for (;;) {
        if (!link) return false;
        if (link->bytesAvailable() >= needed) return true;
        if (shouldEnd()) return false;
        // The stall clock is fed only if a partial message was already noted; waiting on an idle
        // client does not count as a stall.
        if (stallPending) {
            noteIncompleteMessage(stallType, link->bytesAvailable(), needed);
            if (!link) return false;
        }
        if (link->waitForReadyRead(stepMs)) continue;
        if (shouldEnd()) return false;
        // Reached only when the wait ran out without data, so the inbox is served about once per
        // step; its work may end the session, hence the check after it.
        drainInbox();
        if (shouldEnd()) return false;
    }
}

}  // namespace Tavro
