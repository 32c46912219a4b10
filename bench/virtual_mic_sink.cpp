// bench_virtual_mic_sink: the playout worker's per-block step into the
// virtual microphone, VirtualMicSink::write through the broker ring
// transport's submit, on a ring in this process's memory with the running
// engine's liveness probe (signal 0 to the broker pid) and host clock; beside
// it the transport's submit alone and a plain 960-byte copy. Each reports
// the heap allocations per block (expected 0).
// Usage: bench_virtual_mic_sink [benchmark flags]. Not run by ctest.
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "engine/audio/MacBrokerVirtualMicTransport.h"
#include "engine/audio/VirtualMicSink.h"
#include "platform/ipc/Ipc.h"
#include "tests/frame/AllocationCounter.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Tavro;

struct HeapRing {
    HeapRing() : bytes(sizeof(VyAudioSharedMemory) + 64) {
        ring = reinterpret_cast<VyAudioSharedMemory*>((reinterpret_cast<uintptr_t>(bytes.data()) + 63) &
                                                      ~uintptr_t(63));
        ring->magic = KVyAudioMagic;
        ring->version = KVyAudioVersion;
        ring->capacity = KVyAudioCapacity;
        ring->brokerPid = int32_t(::getpid());
    }
    std::vector<unsigned char> bytes;
    VyAudioSharedMemory* ring;
};

// The production hooks' liveness probe and clock over a ring of this process.
MacBrokerVirtualMicHooks hooksOver(VyAudioSharedMemory* ring) {
    MacBrokerVirtualMicHooks hooks;
    hooks.brokerAvailable = [](std::string*, bool*) { return true; };
    hooks.mapRing = [ring](std::string*, bool*) { return ring; };
    hooks.unmapRing = [](VyAudioSharedMemory*) {};
    hooks.processAlive = [](uint32_t pid) { return pid != 0 && platform::ipc::processExists(pid_t(pid)); };
    hooks.now = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
    };
    hooks.writerPid = uint32_t(::getpid());
    return hooks;
}

std::vector<int16_t> sineBlock() {
    std::vector<int16_t> block(480);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = int16_t((i * 997) % 20000 - 10000);
    return block;
}

void reportAllocations(benchmark::State& state, long allocations) {
    state.counters["allocs/block"] =
        benchmark::Counter(double(allocations) / double(state.iterations() ? state.iterations() : 1));
}

void BM_SinkWrite(benchmark::State& state) {
    HeapRing ring;
    auto transport = std::make_shared<MacBrokerVirtualMicTransport>(hooksOver(ring.ring));
    VirtualMicSink sink(transport, nullptr);
    if (!sink.begin(48000, 1, nullptr)) {
        state.SkipWithError("begin failed");
        return;
    }
    const std::vector<int16_t> block = sineBlock();
    uint64_t timestamp = 0;
    startCountingAllocations();
    for (auto _ : state) {
        sink.write(block.data(), 480, timestamp);
        timestamp += 480;
    }
    reportAllocations(state, stopCountingAllocations());
    if (sink.diagnostics().droppedBlocks != 0) state.SkipWithError("blocks dropped");
    sink.end();
}
BENCHMARK(BM_SinkWrite);

void BM_TransportSubmit(benchmark::State& state) {
    HeapRing ring;
    MacBrokerVirtualMicTransport transport(hooksOver(ring.ring));
    uint64_t epoch = 0;
    if (!transport.open(VirtualMicFormat{}, &epoch, nullptr)) {
        state.SkipWithError("open failed");
        return;
    }
    const std::vector<int16_t> block = sineBlock();
    startCountingAllocations();
    for (auto _ : state)
        benchmark::DoNotOptimize(transport.submit(epoch, block.data(), 480, 0, 0, nullptr));
    reportAllocations(state, stopCountingAllocations());
    transport.end(epoch, nullptr);
}
BENCHMARK(BM_TransportSubmit);

// What the copy alone costs: 960 bytes into the ring at the same stride.
void BM_PlainBlockCopy(benchmark::State& state) {
    HeapRing ring;
    const std::vector<int16_t> block = sineBlock();
    uint64_t position = 0;
    for (auto _ : state) {
        const uint32_t start = uint32_t(position & KVyAudioIndexMask);
        const uint32_t first = std::min<uint32_t>(480, KVyAudioCapacity - start);
        std::memcpy(ring.ring->samples + start, block.data(), first * 2);
        std::memcpy(ring.ring->samples, block.data() + first, (480 - first) * 2);
        position += 480;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainBlockCopy);

}  // namespace

BENCHMARK_MAIN();
