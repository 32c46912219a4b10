#pragma once
// The USB session framing: every message on the accessory pipe is a 12-byte
// header ("TVR2", type, reserved byte, reserved 16-bit word, little-endian
// 32-bit payload length) followed by the payload. Shared by the session
// manager and the cable bench.
//
// Threads: pure functions, any thread.

#include "shared/ByteOrder.h"

#include <cstddef>
#include <cstdint>

namespace Tavro {
namespace UsbSession {

enum class Type : uint8_t {
    Hello = 0x01,
    HelloAck = 0x81,
    Data = 0x02,
    Ping = 0x03,
    Pong = 0x83,
    Goodbye = 0x04,
    Error = 0xFF,
};

// Why a session ended; carried by Goodbye.
enum class Reason : uint8_t {
    Normal = 0,
    Shutdown = 1,
    Timeout = 2,
    Superseded = 3,
    ProtocolError = 4,
};

constexpr uint8_t KMagic[4] = {'T', 'V', 'R', '2'};
constexpr size_t KHeaderBytes = 12;
constexpr uint32_t KMaxPayload = 8388608;  // 8 MiB; equal is allowed
constexpr size_t KPrefixBytes = 8;         // session id before the payload when in force
constexpr size_t KHelloPayload = 15;       // version, caps, helloByte, session id
constexpr size_t KHelloMinPayload = 6;     // version and caps
constexpr size_t KHelloFrameBytes = KHeaderBytes + KHelloPayload;  // 27

constexpr uint16_t KVersion = 3;
constexpr uint32_t KCapPing = 1u << 0;    // takes part in keep-alive pings
constexpr uint32_t KCapPrefix = 1u << 1;  // uses the session id prefix
constexpr uint32_t KHostCaps = KCapPing | KCapPrefix;
constexpr uint8_t KHelloByte = 2;

// Writes a header with both reserved fields 0 into out[0..12).
void writeHeader(uint8_t* out, Type type, uint32_t payloadLength);

enum class HeaderCheck { Ok, BadMagic, ReservedWord, TooLong };

// Checks the 12 bytes at header. On Ok fills *type (the raw type byte) and
// *payloadLength. The reserved byte at offset 5 is not checked.
HeaderCheck checkHeader(const uint8_t* header, uint8_t* type, uint32_t* payloadLength);

// Writes a complete Hello or HelloAck (27 bytes) with the host's version,
// caps and helloByte into out; returns 27.
size_t writeHello(uint8_t* out, Type type, uint64_t sessionId);

// Writes a Ping, Pong or Goodbye-like frame: header, the session id when
// prefixed, then body. out must hold KHeaderBytes + 8 + bodyLength. Returns
// the frame size.
size_t writeSmallFrame(uint8_t* out, Type type, bool prefixed, uint64_t sessionId, const uint8_t* body,
                       size_t bodyLength);

// The log name of a Goodbye reason byte: "normal" .. "protocol error", and
// "unknown" above 4.
const char* reasonName(uint8_t reason);

}  // namespace UsbSession
}  // namespace Tavro
