// Session-layer throughput over the simulated tablet: the accessory pipe's
// queues and transfers, the session framing and the simulated bus, with no
// cable in the way. Shows what the software path costs per MiB.

#include "engine/link/UsbAoaPipe.h"
#include "engine/link/UsbSessionManager.h"
#include "tests/support/FakeUsbPipe.h"
#include "tests/support/SimulatedTablet.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>
#include <vector>

namespace Tavro {
namespace {

// One open session over one pipe on a simulated bus, built once.
struct Rig {
    Rig() {
        UsbLog::GLevel.store(0);
        sim->plugAccessory();
        backend->start(true);
        UsbDeviceList list(*sim, backend->context());
        UsbDeviceHandle handle(sim);
        handle.open(list.at(0));
        handle.claim(0);
        pipe = std::make_shared<UsbAoaPipe>(backend, std::move(handle), 0x81, 0x01, 0, 512);
        peer = std::make_unique<TabletPeer>(*sim);
        peer->setDataSink([this](const uint8_t*, size_t n) { down += n; });
        manager = std::make_shared<UsbSessionManager>(pipe);
        manager->setLinkFactory(
            [this](std::shared_ptr<UsbSessionManager> m, std::shared_ptr<UsbSessionSlot> slot) {
                endpoint = std::make_unique<FakeSessionEndpoint>(std::move(m), std::move(slot));
                endpoint->setSink([this](const uint8_t*, size_t n) { up += n; });
                return endpoint.get();
            });
        ok = manager->start() && peer->waitForFrames(0x01, 1, 5000);
        if (ok) {
            peer->sendHello();
            ok = SimulatedTablet::waitFor([&] { return manager->sessionState() == 2; }, 5000);
        }
    }
    ~Rig() {
        endpoint.reset();
        manager->stop();
        pipe->stop();
    }

    std::shared_ptr<SimulatedTablet> sim = std::make_shared<SimulatedTablet>();
    std::shared_ptr<UsbBackend> backend = std::make_shared<UsbBackend>(sim);
    std::shared_ptr<UsbAoaPipe> pipe;
    std::unique_ptr<TabletPeer> peer;
    std::shared_ptr<UsbSessionManager> manager;
    std::unique_ptr<FakeSessionEndpoint> endpoint;
    std::atomic<uint64_t> down{0};
    std::atomic<uint64_t> up{0};
    bool ok = false;
};

Rig& rig() {
    static Rig* r = new Rig();
    return *r;
}

// Host to tablet: Data frames of the write size through the pipe's queue.
void BM_HostToTablet(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ok) {
        state.SkipWithError("no session over the simulator");
        return;
    }
    std::vector<uint8_t> chunk(size_t(state.range(0)), 0xA5);
    uint64_t sent = 0;
    const uint64_t base = r.down.load();
    for (auto _ : state) {
        r.manager->writeSessionData(chunk.data(), int64_t(chunk.size()));
        sent += chunk.size();
    }
    SimulatedTablet::waitFor([&] { return r.down.load() - base >= sent; }, 20000);
    state.SetBytesProcessed(int64_t(sent));
}
BENCHMARK(BM_HostToTablet)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// Tablet to host: Data frames of the given size read by eight receive transfers.
void BM_TabletToHost(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ok) {
        state.SkipWithError("no session over the simulator");
        return;
    }
    std::vector<uint8_t> chunk(size_t(state.range(0)), 0x5A);
    uint64_t sent = 0;
    const uint64_t base = r.up.load();
    for (auto _ : state) {
        r.sim->waitAppBacklogBelow(8u << 20, 10000);
        r.peer->sendData(chunk.data(), chunk.size());
        sent += chunk.size();
    }
    SimulatedTablet::waitFor([&] { return r.up.load() - base >= sent; }, 20000);
    state.SetBytesProcessed(int64_t(sent));
}
BENCHMARK(BM_TabletToHost)->Arg(64 << 10)->Arg(256 << 10)->UseRealTime();

}  // namespace
}  // namespace Tavro

BENCHMARK_MAIN();
