// bench_default_input_claim: the engine's side of the default input with the
// real VyAudioDefaultHelper on a simulated Mac of its own (world folder and
// HOME under /tmp, removed at the end):
//  - MacDefaultInput::claim to READY (the helper's limit is 2000 ms) and
//    release to the helper's end;
//  - the playout stall a claim causes: VirtualMicSink claims in begin and,
//    after a failed claim, again inside write with its mutex held, so the
//    block that claims (and any block queued behind it) waits for the
//    helper's start. Beside it the ordinary writes. The transport copies each block into memory, so the
//    figures are the claim's own.
// Usage: bench_default_input_claim [rounds]. Prints milliseconds; judges
// nothing. Not run by ctest.
#include "engine/audio/MacDefaultInput.h"
#include "engine/audio/MacDefaultInputController.h"
#include "engine/audio/VirtualMicSink.h"
#include "tests/audio-device/default-input/DefaultInputWorld.h"

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace Tavro;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void report(const char* what, std::vector<double> v, const char* limit) {
    if (v.empty()) {
        std::printf("%-40s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
    std::printf("%-40s n=%-4zu p50 %8.3f  p99 %8.3f  max %8.3f ms  (%s)\n", what, v.size(), at(0.5), at(0.99),
                v.back(), limit);
}

// A writer session that copies each block into memory.
class MemoryTransport final : public IVirtualMicTransport {
public:
    VirtualMicSupport support() const override { return {3, 0, 0, {}}; }
    bool open(const VirtualMicFormat&, uint64_t* epoch, std::string*) override {
        *epoch = ++mEpoch;
        return true;
    }
    uint8_t submit(uint64_t, const int16_t* samples, uint32_t count, uint64_t, SubmitFlags,
                   std::string*) override {
        std::memcpy(mBlock.data(), samples, std::min<size_t>(count, mBlock.size()) * sizeof(int16_t));
        return KSubmitAccepted;
    }
    bool end(uint64_t, std::string*) override { return true; }
    bool recover(uint64_t, uint64_t*, std::string*) override { return false; }
    VirtualMicTransportStats stats() const override { return {}; }
    bool endpointIdentity(VirtualMicEndpointIdentity* identity, std::string*) override {
        identity->kind = 1;
        identity->uid = KVirtualMicUid;
        return true;
    }

private:
    uint64_t mEpoch = 0;
    std::array<int16_t, 480> mBlock{};
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    QCoreApplication app(argc, argv);
    testing::DefaultInputWorld world;
    if (!world.ok()) {
        std::fprintf(stderr, "no world folder\n");
        return 1;
    }
    MacDefaultInput client(QStringLiteral(TAVRO_DEFAULT_HELPER_PATH));

    std::vector<double> claims, releases;
    for (int i = 0; i < rounds; ++i) {
        std::string message;
        const auto t0 = Clock::now();
        if (!client.claim(&message)) {
            std::fprintf(stderr, "claim failed: %s\n", message.c_str());
            return 1;
        }
        const auto t1 = Clock::now();
        client.release();
        const auto t2 = Clock::now();
        claims.push_back(ms(t1 - t0));
        releases.push_back(ms(t2 - t1));
    }
    report("claim to READY", claims, "limit 2000 ms");
    report("release to the helper's end", releases, "limit 2000 ms + ending");

    // The sink claims first in begin; when that fails (here: the virtual
    // microphone not yet listed) write claims again after the back-off,
    // which the sink's clock skips.
    MacDefaultInputController controller(client);
    int64_t now = 0;
    VirtualMicSink sink(std::make_shared<MemoryTransport>(), &controller, [&now] { return now; });
    const std::vector<int16_t> block(480, 1000);
    std::vector<double> begins, claimingWrites, otherWrites;
    for (int i = 0; i < rounds; ++i) {
        std::string error;
        auto t0 = Clock::now();
        if (!sink.begin(48000, 1, &error)) {
            std::fprintf(stderr, "begin failed: %s\n", error.c_str());
            return 1;
        }
        begins.push_back(ms(Clock::now() - t0));
        sink.end();

        testing::DefaultInputWorld::setDevices(testing::standardDevices(false), testing::KUsbMic);
        sink.begin(48000, 1, &error);
        testing::DefaultInputWorld::setDevices(testing::standardDevices(), testing::KUsbMic);
        now += int64_t(VirtualMicSink::KClaimBackoffMs) * 1000000;
        for (int b = 0; b < 100; ++b) {
            t0 = Clock::now();
            sink.write(block.data(), uint32_t(block.size()), uint64_t(b) * 480);
            (b == 0 ? claimingWrites : otherWrites).push_back(ms(Clock::now() - t0));
        }
        if (sink.diagnostics().defaultInputState != uint8_t(DefaultInputState::Claimed)) {
            std::fprintf(stderr, "the sink did not claim: %s\n",
                         sink.diagnostics().defaultInputDetail.c_str());
            return 1;
        }
        sink.end();
    }
    report("begin that claims", begins, "the stream's start");
    report("write that claims (playout stall)", claimingWrites, "one 10 ms block period");
    report("other writes", otherWrites, "one 10 ms block period");
    return 0;
}
