/*
 * Decodes three fixed-size little-endian client records with one pattern. Each decoder demands the
 * exact length before it loads a byte, fills a local record and checks it whole. The copy to out
 * comes last, so a refused payload leaves the caller's record alone.
 */
#include "engine/protocol/ExtensionPresence.h"

#include "engine/protocol/ExtensionWire.h"
#include "shared/ByteOrder.h"

namespace Tavro::Presence {

using Extension::zeroBytes;

bool Proposal::read(const uint8_t* data, size_t length, Proposal& out) {
    if (!data || length != KBytes) return false;
    Proposal p;
    p.sessionId = loadLe64(data);
    p.generation = loadLe64(data + 8);
    p.request = data[16];
    // The end index of zeroBytes is exclusive: bytes 17 to 23 must be zero.
    if (p.sessionId == 0 || p.generation == 0 || p.request < 1 || p.request > 3 || !zeroBytes(data, 17, 24))
        return false;
    out = p;
    return true;
}

bool RecoveryClaim::read(const uint8_t* data, size_t length, RecoveryClaim& out) {
    if (!data || length != KBytes) return false;
    RecoveryClaim c;
    c.sessionId = loadLe64(data);
    c.tokenHigh = loadLe64(data + 8);
    c.tokenLow = loadLe64(data + 16);
    c.generation = loadLe64(data + 24);
    c.request = data[32];
    // One zero token half is enough to refuse the claim. Request 3, valid in a Proposal, is
    // refused here.
    if (c.sessionId == 0 || c.tokenHigh == 0 || c.tokenLow == 0 || c.generation == 0 || c.request < 1 ||
        c.request > 2 || !zeroBytes(data, 33, 40))
        return false;
    out = c;
    return true;
}

bool ScreenReport::read(const uint8_t* data, size_t length, ScreenReport& out) {
    if (!data || length != KBytes) return false;
    ScreenReport r;
    r.sessionId = loadLe64(data);
    r.sequence = loadLe64(data + 8);
    r.screen = data[16];
    r.flags = data[17];
    if (r.sessionId == 0 || r.sequence == 0 || (r.screen != 1 && r.screen != 2) || r.flags > 3 ||
        !zeroBytes(data, 18, 24))
        return false;
    out = r;
    return true;
}

}  // namespace Tavro::Presence
