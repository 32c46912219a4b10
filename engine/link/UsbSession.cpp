#include "engine/link/UsbSession.h"

#include <cstring>

namespace Tavro {
namespace UsbSession {

void putLe16(uint8_t* out, uint16_t value) {
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
}

void putLe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

void putLe64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

uint16_t getLe16(const uint8_t* in) {
    return uint16_t(in[0] | (in[1] << 8));
}

uint32_t getLe32(const uint8_t* in) {
    return uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) | (uint32_t(in[3]) << 24);
}

uint64_t getLe64(const uint8_t* in) {
    return uint64_t(getLe32(in)) | (uint64_t(getLe32(in + 4)) << 32);
}

void writeHeader(uint8_t* out, Type type, uint32_t payloadLength) {
    std::memcpy(out, KMagic, 4);
    out[4] = uint8_t(type);
    out[5] = 0;
    putLe16(out + 6, 0);
    putLe32(out + 8, payloadLength);
}

HeaderCheck checkHeader(const uint8_t* header, uint8_t* type, uint32_t* payloadLength) {
    if (std::memcmp(header, KMagic, 4) != 0) return HeaderCheck::BadMagic;
    if (getLe16(header + 6) != 0) return HeaderCheck::ReservedWord;
    const uint32_t length = getLe32(header + 8);
    if (length > KMaxPayload) return HeaderCheck::TooLong;
    *type = header[4];
    *payloadLength = length;
    return HeaderCheck::Ok;
}

size_t writeHello(uint8_t* out, Type type, uint64_t sessionId) {
    writeHeader(out, type, KHelloPayload);
    uint8_t* p = out + KHeaderBytes;
    putLe16(p, KVersion);
    putLe32(p + 2, KHostCaps);
    p[6] = KHelloByte;
    putLe64(p + 7, sessionId);
    return KHelloFrameBytes;
}

size_t writeSmallFrame(uint8_t* out, Type type, bool prefixed, uint64_t sessionId, const uint8_t* body,
                       size_t bodyLength) {
    const size_t payload = (prefixed ? KPrefixBytes : 0) + bodyLength;
    writeHeader(out, type, uint32_t(payload));
    uint8_t* p = out + KHeaderBytes;
    if (prefixed) {
        putLe64(p, sessionId);
        p += KPrefixBytes;
    }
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
