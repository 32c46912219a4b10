/*
 * Checks a received microphone record and passes it to the engine. parse copies nothing: the Frame
 * points into the caller's buffer, which must outlive the deliver call.
 */
#include "engine/protocol/LaneMic.h"

#include "engine/audio/RemoteMicEngine.h"
#include "shared/ByteOrder.h"

namespace Tavro::LaneMic {

bool parse(const uint8_t* data, size_t length, Frame* frame) {
    if (data == nullptr || length < KHeaderBytes) return false;
    const uint32_t generation = loadLe32(data);
    const uint16_t payloadBytes = loadLe16(data + 16);
    if (generation == 0 || payloadBytes < 1 || payloadBytes > KMaxPayload) return false;
    // The lengths must match exactly: a payload field of 100 needs a record of 124 bytes, and 123
    // or 125 is refused.
    if (loadLe16(data + 22) != 0 || length != KHeaderBytes + payloadBytes) return false;
    frame->generation = generation;
    frame->header = data;
    frame->payload = data + KHeaderBytes;
    frame->payloadBytes = payloadBytes;
    return true;
}

bool deliver(RemoteMicEngine& engine, const void* owner, uint16_t tag, const Frame& frame) {
    Audio::FrameHeader header;
    if (!Audio::FrameHeader::read(frame.header, KHeaderBytes + frame.payloadBytes, header)) return false;
    {
        // This lock is released before frame(), since the engine locks itself. Frames refused here
        // are not counted in datagrams.
        std::lock_guard lock(engine.stateLock);
        if (!engine.acceptsFrameLocked(owner, header.generation)) return false;
    }
    engine.datagrams.fetch_add(1, std::memory_order_relaxed);
    // The status the engine returns is for the envelope path; datagrams get none.
    return engine.frame(owner, tag, header, frame.payload, frame.payloadBytes).accepted;
}

}  // namespace Tavro::LaneMic
