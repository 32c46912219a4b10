// Session-layer throughput over an in-memory accessory pipe: the host writing
// Data frames (session thread path) and the reader parsing Data frames into a
// session link (USB event thread path). Reports MB/s, the CPU time per MB
// (cpu_per_MB) and the framing overhead per Data frame with the session id
// prefix (20 bytes).

#include "engine/link/IUsbPipe.h"
#include "engine/link/UsbDiag.h"
#include "engine/link/UsbSession.h"
#include "engine/link/UsbSessionManager.h"
#include "shared/ByteOrder.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <vector>

namespace Tavro {
namespace {

constexpr uint64_t KSid = 0x0102030405060708ull;

// Written bytes are counted and dropped; received bytes are served from a
// buffer the benchmark fills.
class NullPipe : public IUsbPipe {
public:
    bool start() override { return true; }
    void stop() override {}
    bool isConnected() const override { return true; }
    int64_t write(const uint8_t*, int64_t size) override {
        written += size;
        return size;
    }
    int64_t bytesAvailable() const override { return int64_t(rx.size() - rxPos); }
    int64_t read(uint8_t* data, int64_t capacity) override {
        const size_t n = std::min(size_t(capacity), rx.size() - rxPos);
        std::memcpy(data, rx.data() + rxPos, n);
        rxPos += n;
        return int64_t(n);
    }
    int64_t bytesToWrite() const override { return 0; }
    int64_t writeCapacity() const override { return 4194304; }
    bool waitForBytesWritten(int) override { return true; }
    void setReadyReadCb(Callback cb) override { readyRead = std::move(cb); }
    void setDisconnectedCb(Callback) override {}
    void setErrorCb(ErrorCallback) override {}

    void inject(const uint8_t* data, size_t size) {
        rx.assign(data, data + size);
        rxPos = 0;
        if (readyRead) readyRead();
    }

    int64_t written = 0;
    std::vector<uint8_t> rx;
    size_t rxPos = 0;
    Callback readyRead;
};

class CountingEndpoint : public UsbSessionEndpoint {
public:
    void deliverSessionBytes(const uint8_t* data, size_t size) override {
        received += size;
        benchmark::DoNotOptimize(data);
    }
    void reportSessionEnd() override {}
    size_t received = 0;
};

std::vector<uint8_t> frame(UsbSession::Type type, const std::vector<uint8_t>& body, bool prefixed) {
    std::vector<uint8_t> f(UsbSession::KHeaderBytes + (prefixed ? 8 : 0) + body.size());
    UsbSession::writeHeader(f.data(), type, uint32_t(f.size() - UsbSession::KHeaderBytes));
    uint8_t* p = f.data() + UsbSession::KHeaderBytes;
    if (prefixed) {
        storeLe64(p, KSid);
        p += 8;
    }
    std::memcpy(p, body.data(), body.size());
    return f;
}

struct Rig {
    Rig() {
        UsbLog::GLevel = 0;
        pipe = std::make_shared<NullPipe>();
        manager = std::make_shared<UsbSessionManager>(pipe);
        manager->setLinkFactory([this](auto, auto) { return &endpoint; });
        manager->start();
        std::vector<uint8_t> hello(15, 0);
        hello[2] = 3;  // caps: pings and prefix
        storeLe64(hello.data() + 7, KSid);
        const auto f = frame(UsbSession::Type::Hello, hello, false);
        pipe->inject(f.data(), f.size());
    }
    ~Rig() { manager->stop(); }
    std::shared_ptr<NullPipe> pipe;
    std::shared_ptr<UsbSessionManager> manager;
    CountingEndpoint endpoint;
};

void report(benchmark::State& state, double bytes, double frames) {
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["cpu_per_MB"] =
        benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["overhead_B_per_frame"] = double(UsbSession::KHeaderBytes + UsbSession::KPrefixBytes);
    state.counters["overhead_pct"] = 100.0 * frames * 20.0 / bytes;
}

// Session thread: one Data frame per call, chunk size = argument.
void BM_HostWritesData(benchmark::State& state) {
    Rig rig;
    const size_t chunk = size_t(state.range(0));
    std::vector<uint8_t> data(chunk, 0x5A);
    double bytes = 0, frames = 0;
    for (auto _ : state) {
        rig.manager->writeSessionData(data.data(), int64_t(chunk));
        bytes += double(chunk);
        frames += 1;
    }
    report(state, bytes, frames);
}
BENCHMARK(BM_HostWritesData)->Arg(1024)->Arg(16384)->Arg(102400);

// Event thread: one pipe read holding 8 Data frames of the argument's size.
void BM_ReaderParsesData(benchmark::State& state) {
    Rig rig;
    const size_t chunk = size_t(state.range(0));
    std::vector<uint8_t> wire;
    for (int i = 0; i < 8; ++i) {
        const auto f = frame(UsbSession::Type::Data, std::vector<uint8_t>(chunk, uint8_t(i)), true);
        wire.insert(wire.end(), f.begin(), f.end());
    }
    double bytes = 0, frames = 0;
    for (auto _ : state) {
        rig.pipe->inject(wire.data(), wire.size());
        bytes += double(chunk) * 8;
        frames += 8;
    }
    if (rig.endpoint.received != size_t(bytes)) state.SkipWithError("Data bytes went missing");
    report(state, bytes, frames);
}
BENCHMARK(BM_ReaderParsesData)->Arg(1024)->Arg(16384)->Arg(102400);

}  // namespace
}  // namespace Tavro

BENCHMARK_MAIN();
