#pragma once
// Helpers of the frame-path tests: a frame segment made as the engine makes
// it (unlinked at the end), captured service lines, surfaces and grabs with
// known pixels.

#include "capture-service/Grab.h"
#include "capture-service/ServiceLog.h"
#include "platform/capture/Surface.h"
#include "platform/metal/MetalSim.h"
#include "shared/FrameShm.h"

#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace Tavro::test {

// A segment name no other test or run uses.
inline std::string uniqueSegmentName(const char* tag) {
    static int serial = 0;
    return "/TavroShmCs" + std::to_string(getpid()) + tag + std::to_string(++serial);
}

// A segment created as the engine creates it, for frames up to width x height.
struct TestSegment {
    TestSegment(uint32_t width, uint32_t height, uint32_t generation = 1, const char* tag = "s")
        : name(uniqueSegmentName(tag)) {
        uint64_t slotBytes = 0;
        EXPECT_TRUE(FrameShm::slotBytesFor(width, height, &slotBytes));
        std::string error;
        EXPECT_TRUE(FrameShm::createSegment(name, generation, slotBytes, &map, &error)) << error;
        consumer.attach(map.base, slotBytes);
    }
    ~TestSegment() {
        FrameShm::closeMapping(&map);
        shm_unlink(name.c_str());
    }
    FrameShm::Layout* seg() const { return map.layout(); }
    std::string name;
    FrameShm::Mapping map;
    FrameShm::Consumer consumer;
};

// Collects the service's lines while alive.
class LogCapture {
public:
    LogCapture() {
        ServiceLog::setSinkForTesting([this](bool error, const std::string& line) {
            std::lock_guard<std::mutex> lock(mLock);
            (error ? mErr : mOut).push_back(line);
        });
    }
    ~LogCapture() { ServiceLog::setSinkForTesting(nullptr); }
    std::vector<std::string> out() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mOut;
    }
    std::vector<std::string> err() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mErr;
    }
    // Lines on either stream that begin with prefix.
    int count(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mLock);
        int n = 0;
        for (const auto* v : {&mOut, &mErr})
            for (const std::string& l : *v)
                n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mLock;
    std::vector<std::string> mOut;
    std::vector<std::string> mErr;
};

// Clears every injected compute fault at the end of a test.
struct MetalFaults {
    ~MetalFaults() { platform::metal::sim::clear(); }
};

// A surface filled with seeded random pixels; 8-bit ones get alpha 255
// unless randomAlpha is set.
inline platform::capture::SurfaceRef randomSurface(int width, int height, uint32_t format, uint32_t seed,
                                                   bool randomAlpha = false) {
    platform::capture::SurfaceRef s = platform::capture::Surface::create(width, height, format);
    EXPECT_TRUE(s);
    if (!s) return s;
    std::mt19937 rng(seed);
    s->lock(0);
    auto* base = static_cast<uint8_t*>(s->baseAddress());
    for (int y = 0; y < height; ++y) {
        uint8_t* row = base + size_t(y) * s->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            uint32_t px;
            if (format == platform::capture::KPixelFormatL10R)
                px = platform::capture::packL10r(rng() & 0x3FF, rng() & 0x3FF, rng() & 0x3FF, rng() & 3);
            else
                px = (rng() & 0x00FFFFFFu) | (randomAlpha ? (rng() & 0xFF000000u) : 0xFF000000u);
            std::memcpy(row + 4 * size_t(x), &px, 4);
        }
    }
    s->unlock(0);
    return s;
}

// BGRA pixels in memory, width x height, each byte from a seed.
struct Picture {
    Picture(int w, int h, uint32_t seed) : width(w), height(h), bytes(size_t(w) * size_t(h) * 4) {
        std::mt19937 rng(seed);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = (i % 4 == 3) ? 255 : uint8_t(rng());
    }
    uint8_t* at(int x, int y) { return bytes.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
    int width, height;
    std::vector<uint8_t> bytes;
};

inline Grab grabOf(Picture& p, uint64_t captureNs = 1000) {
    Grab g;
    g.captureNs = captureNs;
    g.pixels = p.bytes.data();
    g.bytesPerRow = uint64_t(p.width) * 4;
    g.width = p.width;
    g.height = p.height;
    g.nativeWidth = p.width;
    g.nativeHeight = p.height;
    return g;
}

inline Grab grabOf(platform::capture::Surface* s, int width, int height) {
    Grab g;
    g.captureNs = 1000;
    g.surface = s;
    g.width = width;
    g.height = height;
    g.nativeWidth = width;
    g.nativeHeight = height;
    return g;
}

}  // namespace Tavro::test
