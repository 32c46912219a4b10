// bench_vy_audio_ring: the shared audio ring's hot paths per call: the paced
// reader for one 512-frame cycle beside a plain scalar conversion loop over
// the same samples in the same run, and the writer's 480-sample block.
//
// Figures: ns per call (mean, p50, p99) over N calls after a warm-up.
// Usage: bench_vy_audio_ring [--calls N]   (default 200000)
// Not run by ctest.

#include "audio-device/ring-client/VyAudioClient.h"
#include "audio-device/ring-client/VyAudioWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double mean, p50, p99;
};

template <typename Op>
Figures timeCalls(int calls, Op op) {
    for (int i = 0; i < calls / 10; ++i)
        op(i);
    std::vector<double> ns(static_cast<size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        op(i);
        ns[size_t(i)] = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    double sum = 0;
    for (double v : ns)
        sum += v;
    std::sort(ns.begin(), ns.end());
    return {sum / calls, ns[size_t(calls / 2)], ns[size_t(calls * 99 / 100)]};
}

void print(const char* name, const Figures& f) {
    std::printf("%-34s mean %8.1f ns  p50 %8.1f ns  p99 %8.1f ns\n", name, f.mean, f.p50, f.p99);
}

volatile float gSink;

}  // namespace

int main(int argc, char** argv) {
    int calls = 200000;
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--calls") && i + 1 < argc) calls = std::atoi(argv[++i]);

    auto* ring = static_cast<VyAudioSharedMemory*>(std::aligned_alloc(64, sizeof(VyAudioSharedMemory)));
    std::memset(ring, 0, sizeof(*ring));
    ring->magic = KVyAudioMagic;
    ring->version = KVyAudioVersion;
    ring->capacity = KVyAudioCapacity;
    ring->brokerPid = int32_t(::getpid());
    for (uint32_t i = 0; i < KVyAudioCapacity; ++i)
        ring->samples[i] = int16_t(i * 31);
    ring->writerEpoch = 1;
    std::vector<float> out(512);

    // Paced reader: the writer is kept 2880 + 512 frames ahead, so each call
    // converts a full cycle, crossing the ring's end now and then.
    uint64_t readPos = 0, epoch = 1;
    const Figures paced = timeCalls(calls, [&](int) {
        ring->writePosition = readPos + 2880 + 512;
        int resynced = 0;
        vyAudioReadPacedFloatFrames(ring, &readPos, &epoch, out.data(), 512, 1, 2880, 12480, &resynced);
        gSink = out[511];
    });
    uint64_t pos = 0;
    const Figures scalar = timeCalls(calls, [&](int) {
        for (int i = 0; i < 512; ++i)
            out[size_t(i)] = float(ring->samples[(pos + uint64_t(i)) & KVyAudioIndexMask]) / 32768.0f;
        pos += 512;
        gSink = out[511];
    });

    uint64_t writerEpoch = 0;
    vyAudioClaimWriter(ring, uint32_t(::getpid()), 1, &writerEpoch);
    int16_t block[KVyAudioBlockFrames];
    for (uint32_t i = 0; i < KVyAudioBlockFrames; ++i)
        block[i] = int16_t(i);
    const Figures write = timeCalls(calls, [&](int i) {
        vyAudioWriteBlock(ring, uint32_t(::getpid()), writerEpoch, block, uint64_t(i) + 2);
    });

    std::printf("bench_vy_audio_ring: %d calls each\n", calls);
    print("paced reader, 512 frames", paced);
    print("scalar loop, 512 frames", scalar);
    print("writer block, 480 samples", write);
    std::free(ring);
    return 0;
}
