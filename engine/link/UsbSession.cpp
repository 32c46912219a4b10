/*
 * Lays out and checks the frames of the USB session protocol in buffers the caller provides,
 * keeping no state. A header is the magic, a type byte, a zero byte, a zero 16-bit word and the
 * payload length in bytes 8 to 11, with integers in little-endian order. The writers return the
 * size of the whole frame.
 */
#include "engine/link/UsbSession.h"

#include "shared/ByteOrder.h"

#include <cstring>

namespace Tavro {
namespace UsbSession {

void writeHeader(uint8_t* out, Type type, uint32_t payloadLength) {
    std::memcpy(out, KMagic, 4);
    out[4] = uint8_t(type);
    out[5] = 0;
    storeLe16(out + 6, 0);
    storeLe32(out + 8, payloadLength);
}

// The outputs are set only on Ok. The type is passed on as it came, so the caller must deal with
// unknown values.
HeaderCheck checkHeader(const uint8_t* header, uint8_t* type, uint32_t* payloadLength) {
    if (std::memcmp(header, KMagic, 4) != 0) return HeaderCheck::BadMagic;
    if (loadLe16(header + 6) != 0) return HeaderCheck::ReservedWord;
    const uint32_t length = loadLe32(header + 8);
    if (length > KMaxPayload) return HeaderCheck::TooLong;
    *type = header[4];
    *payloadLength = length;
    return HeaderCheck::Ok;
}

size_t writeHello(uint8_t* out, Type type, uint64_t sessionId) {
    writeHeader(out, type, KHelloPayload);
    uint8_t* p = out + KHeaderBytes;
    storeLe16(p, KVersion);
    storeLe32(p + 2, KHostCaps);
    p[6] = KHelloByte;
    // The id sits at offset 7, unaligned, and ends the 15 payload bytes.
    storeLe64(p + 7, sessionId);
    return KHelloFrameBytes;
}

size_t writeSmallFrame(uint8_t* out, Type type, bool prefixed, uint64_t sessionId, const uint8_t* body,
                       size_t bodyLength) {
    const size_t payload = (prefixed ? KPrefixBytes : 0) + bodyLength;
    writeHeader(out, type, uint32_t(payload));
    uint8_t* p = out + KHeaderBytes;
    if (prefixed) {
        storeLe64(p, sessionId);
        p += KPrefixBytes;
    }
    // The test allows a null body with length 0, which memcpy does not.
    if (bodyLength) std::memcpy(p, body, bodyLength);
    return KHeaderBytes + payload;
}

const char* reasonName(uint8_t reason) {
    switch (reason) {
        case 0:
            return "normal";
        case 1:
            return "shutdown";
        case 2:
            return "timeout";
        case 3:
            return "superseded";
        case 4:
            return "protocol error";
        default:
            return "unknown";
    }
}

}  // namespace UsbSession
}  // namespace Tavro
