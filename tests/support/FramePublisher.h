#pragma once
// Publishes test frames into a frame segment the way the capture service
// does (FrameShm::Producer): record geometry, pixel rows, then the publish
// that names the slot in `latest`. Used by the fake capture service and by
// tests that play the service inside the engine's process.
//
// Threads: one caller per Producer.

#include "shared/DirtyRects.h"
#include "shared/FrameShm.h"
#include "shared/MonotonicClock.h"

#include <cstdint>
#include <cstring>
#include <functional>

namespace Tavro::test {

struct TestFrame {
    uint32_t width = 64;
    uint32_t height = 48;
    FrameShm::Pixels pixels = FrameShm::Pixels::BGRA32;
    uint32_t flags = 0;  // extra record flags (full, blank, geometry)
    uint32_t nativeWidth = 0;
    uint32_t nativeHeight = 0;
    DirtyRects damage;  // empty and no KFlagFull: the whole frame
    MoveList moves;
};

// Fills one row of the frame (y, bytes of width x bytes per pixel).
using RowFill = std::function<void(uint32_t y, uint8_t* row, uint32_t rowBytes)>;

// A row fill that paints every byte with value (alpha 255 for BGRA).
inline RowFill solidRows(uint8_t value, FrameShm::Pixels pixels = FrameShm::Pixels::BGRA32) {
    return [value, pixels](uint32_t, uint8_t* row, uint32_t bytes) {
        std::memset(row, value, bytes);
        if (pixels != FrameShm::Pixels::Gray8)
            for (uint32_t i = 3; i < bytes; i += 4)
                row[i] = 255;
    };
}

// Publishes one frame; the slot used, or -1 when it does not fit or no slot
// is free.
inline int publishTestFrame(FrameShm::Producer& producer, const TestFrame& frame, const RowFill& fill) {
    if (!producer.attached() ||
        !FrameShm::frameFits(frame.width, frame.height, frame.pixels, producer.slotBytes()))
        return -1;
    const int slot = producer.chooseSlot();
    if (slot < 0) return -1;
    FrameShm::SlotRecord& r = producer.record(slot);
    const uint32_t stride = frame.width * FrameShm::bytesPerPixel(frame.pixels);
    r.width = frame.width;
    r.height = frame.height;
    r.stride = stride;
    r.pixels = uint32_t(frame.pixels);
    if (!(frame.flags & FrameShm::KFlagBlank)) {
        uint8_t* data = producer.slotPixels(slot);
        for (uint32_t y = 0; y < frame.height; ++y)
            fill(y, data + uint64_t(y) * stride, stride);
    }
    DirtyRects damage = frame.damage;
    if (damage.isEmpty() && !(frame.flags & FrameShm::KFlagFull)) damage.markAll();
    const uint64_t now = VyFlight::monotonicNs();
    producer.publish(slot, damage, frame.moves, frame.flags,
                     frame.nativeWidth ? frame.nativeWidth : frame.width,
                     frame.nativeHeight ? frame.nativeHeight : frame.height, now, now, frame.moves.count);
    return slot;
}

}  // namespace Tavro::test
