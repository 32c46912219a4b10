#pragma once
// The engine's jitter-buffer queue: at most KCapacity packets, oldest first,
// in storage allocated once, so that queuing a frame never allocates. The
// storage (some 650 KiB) becomes resident only as streams fill its slots:
// an engine whose clients never stream keeps none of it.
//
// Thread: guarded by the engine's state lock.
#include "engine/protocol/ExtensionAudio.h"
#include "shared/ZeroPages.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace Tavro {

// All bytes zero is a placeholder, the value of a slot never filled.
struct MicPacket {
    uint16_t flags = 0;  // the envelope's flag bits; 0 for a placeholder
    Audio::FrameHeader header;
    std::array<uint8_t, Audio::FrameHeader::KMaxPacket> payload{};
    uint16_t payloadSize = 0;  // 0: a placeholder for a frame that has not arrived
    int64_t arrivalNs = 0;     // 0 for a placeholder
    bool discontinuity = false;
    bool placeholder() const { return payloadSize == 0; }
};

class PacketQueue {
public:
    static constexpr size_t KCapacity = 500;
    PacketQueue() : mSlots(KCapacity) {}

    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    MicPacket& operator[](size_t i) { return mSlots[(mHead + i) % KCapacity]; }
    const MicPacket& operator[](size_t i) const { return mSlots[(mHead + i) % KCapacity]; }
    MicPacket& front() { return (*this)[0]; }
    // A slot at the back, left as it was: the caller fills every field.
    // The caller keeps size() below KCapacity.
    MicPacket& pushBack() {
        MicPacket& slot = mSlots[(mHead + mSize) % KCapacity];
        ++mSize;
        return slot;
    }
    void popFront() {
        if (mSize == 0) return;
        mHead = (mHead + 1) % KCapacity;
        --mSize;
    }
    void clear() {
        mHead = 0;
        mSize = 0;
    }

private:
    ZeroArray<MicPacket> mSlots;
    size_t mHead = 0;
    size_t mSize = 0;
};

}  // namespace Tavro
