// The extension envelope as the session reads and writes it. An envelope
// from the client is consumed whole and ignored; the writers send nothing
// until the envelope kinds are built.
#include "engine/link/IStream.h"
#include "engine/protocol/RfbProtocol.h"

namespace Tavro {

// The framing layer guarantees the whole envelope (header and at most 64 KiB
// of payload) is readable before this runs.
void RfbProtocol::whenExtension() {
    uint8_t header[8] = {};
    link->stream().readRawData(reinterpret_cast<char*>(header), int(sizeof(header)));
    const uint32_t length = uint32_t(header[4]) | uint32_t(header[5]) << 8 | uint32_t(header[6]) << 16 |
                            uint32_t(header[7]) << 24;
    skipBytes(length);
}

void RfbProtocol::sendAudioOffer(uint16_t) {}

void RfbProtocol::sendKeyRepeatConfig() {}

void RfbProtocol::sendPresenceOffer() {}

void RfbProtocol::sendHostCapabilities(uint32_t) {}

void RfbProtocol::sendRichTouchConfig() {}

}  // namespace Tavro
