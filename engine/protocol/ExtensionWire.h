#pragma once
// The extension envelope's framing: message types, version, kinds and the
// payload limit. The envelope is little-endian whatever the link's byte
// order; its records use the little-endian loads and stores of
// shared/ByteOrder.h. Plain constants and functions; no thread rules.
#include "engine/protocol/RfbNumbers.h"

#include <cstddef>
#include <cstdint>

namespace Tavro::Extension {

constexpr uint8_t KClientType = Rfb::KClientEnvelope;  // client message type of an envelope
constexpr uint8_t KServerType = Rfb::KServerEnvelope;  // server message type of an envelope
constexpr uint8_t KVersion = 1;
constexpr int KHeaderBytes = 8;          // version, kind, flags, length (after the type byte)
constexpr uint32_t KMaxPayload = 65536;  // bytes
constexpr uint8_t KMaxKind = 27;

// Envelope kinds. Client and server share the numbering; 18 is a heartbeat
// from the client and its acknowledgement from the server.
enum Kind : uint8_t {
    KAudioHello = 1,
    KAudioOffer = 2,
    KAudioStart = 3,
    KAudioStop = 4,
    KAudioFrame = 5,
    KAudioStatus = 6,
    KHostCommand = 7,
    KHostCapabilities = 8,
    KDiagnosticStart = 9,
    KDiagnosticStop = 10,
    KDiagnosticChunk = 11,
    KDiagnosticFinish = 12,
    KDiagnosticStatus = 13,
    KKeyRepeatTiming = 14,
    KPresenceOffer = 15,
    KPresenceProposal = 16,
    KPresenceState = 17,
    KPresenceHeartbeat = 18,
    KResumeRequest = 19,
    KStreamPresented = 20,
    KRecoveryClaim = 21,
    KRecoveryResult = 22,
    KStreamingHeartbeat = 23,
    KRichTouchConfig = 24,
    KRichTouchFrame = 25,
    KReserved26 = 26,
    KScreenReport = 27,
};

// Host commands a client may ask for in a KHostCommand envelope.
enum class HostCommand : uint8_t { Dictation = 1 };

// True when bytes [from, to) of data are all zero.
inline bool zeroBytes(const uint8_t* data, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (data[i] != 0) return false;
    return true;
}

}  // namespace Tavro::Extension
