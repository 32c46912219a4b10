#pragma once
// Microphone frames that arrive on the datagram lane: the record check and
// the hand-over to the remote-microphone engine.
//
// Thread: the datagram lane's receiver thread; the engine locks itself.
#include <cstddef>
#include <cstdint>

namespace Tavro {

class RemoteMicEngine;

namespace LaneMic {

constexpr uint8_t KChannel = 1;         // client-message channel of microphone audio
constexpr size_t KHeaderBytes = 24;     // the audio frame header before the Opus packet
constexpr uint16_t KMaxPayload = 1275;  // largest Opus packet

// One checked record: the 24 header bytes and the payload after them.
struct Frame {
    uint32_t generation = 0;
    const uint8_t* header = nullptr;
    const uint8_t* payload = nullptr;
    size_t payloadBytes = 0;
};

// A record is one audio frame when: the header's generation is not 0, its
// payload length field is 1..1275, its last u16 is 0, and the record is
// exactly 24 + that many bytes.
bool parse(const uint8_t* data, size_t length, Frame* frame);

// Hands a checked frame to the engine for owner (the session), with tag as
// the frame flags. The engine takes it only from its current owner, for its
// active generation, while its decoder runs; otherwise it is dropped.
// True when the engine took it.
bool deliver(RemoteMicEngine& engine, const void* owner, uint16_t tag, const Frame& frame);

}  // namespace LaneMic
}  // namespace Tavro
