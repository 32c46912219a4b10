// The whole accessory path on its own threads over the simulated tablet:
// plugging in walks the host to an open accessory, the session framing opens
// a session over the pipe, 100 MiB of random bytes cross each way intact,
// unplugging ends it all and plugging in again gives a new pipe generation.
// Keep-alive and silence run on a test clock.

#include "engine/link/UsbAoaHost.h"
#include "engine/link/UsbSessionManager.h"
#include "tests/support/FakeUsbPipe.h"
#include "tests/support/SimulatedTablet.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

// A byte stream anyone can regenerate from its seed, checked as it arrives.
class Stream {
public:
    explicit Stream(uint64_t seed) : mState(seed * 0x9E3779B97F4A7C15ull + 1) {}
    void fill(uint8_t* out, size_t size) {
        for (size_t i = 0; i < size; ++i)
            out[i] = next();
    }
    // False at the first byte that differs.
    bool check(const uint8_t* in, size_t size) {
        for (size_t i = 0; i < size; ++i)
            if (in[i] != next()) return false;
        return true;
    }

private:
    uint8_t next() {
        if (mLeft == 0) {
            mState ^= mState << 13;
            mState ^= mState >> 7;
            mState ^= mState << 17;
            mWord = mState;
            mLeft = 8;
        }
        --mLeft;
        const uint8_t b = uint8_t(mWord);
        mWord >>= 8;
        return b;
    }
    uint64_t mState;
    uint64_t mWord = 0;
    int mLeft = 0;
};

// Checks the bytes a receiver gets against a stream; any thread.
struct Verifier {
    explicit Verifier(uint64_t seed) : stream(seed) {}
    void take(const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!stream.check(data, size)) mismatch = true;
        bytes += size;
    }
    uint64_t received() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
    std::mutex mutex;
    Stream stream;
    uint64_t bytes = 0;
    std::atomic<bool> mismatch{false};
};

class UsbAccessoryEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        host.setPipeReadyCallback([this](uint64_t generation, std::shared_ptr<UsbAoaPipe> pipe) {
            std::lock_guard<std::mutex> lock(mutex);
            ready.emplace_back(generation, std::move(pipe));
            condition.notify_all();
        });
        host.setPipeLostCallback([this](uint64_t generation) {
            std::lock_guard<std::mutex> lock(mutex);
            lost.push_back(generation);
            condition.notify_all();
        });
        host.setStatusCallback([this](const UsbStatus& status) {
            std::lock_guard<std::mutex> lock(mutex);
            lastStage = status.stage;
            condition.notify_all();
        });
    }

    void TearDown() override {
        endpoints.clear();
        if (manager) manager->stop();
        manager.reset();
        host.stop();
    }

    template <typename Pred>
    bool waitUntil(Pred pred, int ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }

    // Runs the session layer on the newest pipe; the tablet answers the
    // host's Hello with its own.
    bool openSession(UsbSessionManager::Clock clock = {}) {
        std::shared_ptr<UsbAoaPipe> pipe;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pipe = ready.back().second;
        }
        manager = std::make_shared<UsbSessionManager>(pipe, std::move(clock));
        manager->setLinkFactory(
            [this](std::shared_ptr<UsbSessionManager> m, std::shared_ptr<UsbSessionSlot> slot) {
                auto endpoint = std::make_unique<FakeSessionEndpoint>(std::move(m), std::move(slot));
                endpoint->setSink([this](const uint8_t* d, size_t n) { up.take(d, n); });
                FakeSessionEndpoint* raw = endpoint.get();
                std::lock_guard<std::mutex> lock(mutex);
                endpoints.push_back(std::move(endpoint));
                return raw;
            });
        if (!manager->start()) return false;
        if (!peer.waitForFrames(0x01, 1, 5000)) return false;  // the host's Hello
        peer.sendHello();
        if (!peer.waitForFrames(0x81, 1, 5000)) return false;
        return SimulatedTablet::waitFor([&] { return manager->sessionState() == 2; }, 5000);
    }

    FakeSessionEndpoint* endpoint() {
        std::lock_guard<std::mutex> lock(mutex);
        return endpoints.empty() ? nullptr : endpoints.back().get();
    }

    std::shared_ptr<SimulatedTablet> sim = std::make_shared<SimulatedTablet>();
    TabletPeer peer{*sim};
    UsbAoaHost host{sim};
    std::shared_ptr<UsbSessionManager> manager;
    Verifier down{11};  // host to tablet
    Verifier up{22};    // tablet to host

    std::mutex mutex;  // guards the records below
    std::condition_variable condition;
    std::vector<std::pair<uint64_t, std::shared_ptr<UsbAoaPipe>>> ready;
    std::vector<uint64_t> lost;
    int32_t lastStage = -1;
    std::vector<std::unique_ptr<FakeSessionEndpoint>> endpoints;
};

TEST_F(UsbAccessoryEndToEnd, PlugCarry100MiBBothWaysUnplugAndPlugAgain) {
    constexpr size_t KTotal = 100u << 20;
    constexpr size_t KChunk = 256u << 10;
    peer.setDataSink([this](const uint8_t* d, size_t n) { down.take(d, n); });

    ASSERT_TRUE(host.start());
    const SimulatedTablet::DeviceId tablet = sim->plugTablet();
    ASSERT_TRUE(waitUntil([&] { return !ready.empty(); }));
    EXPECT_EQ(ready[0].first, 1u);
    EXPECT_EQ(host.status().stage, UsbReady);
    EXPECT_EQ(host.status().serial, "KX3-0001");
    EXPECT_EQ(sim->identity(tablet)[1], "Tavro");
    ASSERT_TRUE(openSession());

    std::thread tabletWriter([&] {
        Stream stream(22);
        std::vector<uint8_t> chunk(KChunk);
        for (size_t sent = 0; sent < KTotal; sent += KChunk) {
            stream.fill(chunk.data(), KChunk);
            if (!sim->waitAppBacklogBelow(8u << 20, 10000)) return;
            peer.sendData(chunk.data(), KChunk);
        }
    });
    {
        Stream stream(11);
        std::vector<uint8_t> chunk(1u << 20);
        for (size_t sent = 0; sent < KTotal; sent += chunk.size()) {
            stream.fill(chunk.data(), chunk.size());
            manager->writeSessionData(chunk.data(), int64_t(chunk.size()));
        }
    }
    tabletWriter.join();
    EXPECT_TRUE(
        SimulatedTablet::waitFor([&] { return down.received() == KTotal && up.received() == KTotal; }, 20000))
        << down.received() << " down, " << up.received() << " up";
    EXPECT_FALSE(down.mismatch.load());
    EXPECT_FALSE(up.mismatch.load());
    EXPECT_EQ(peer.badFrames(), 0);

    // Unplugging retires the pipe and ends the session.
    sim->unplug(tablet);
    ASSERT_TRUE(waitUntil([&] { return lost.size() == 1 && lastStage == UsbSearching; }));
    EXPECT_EQ(lost[0], 1u);
    EXPECT_TRUE(SimulatedTablet::waitFor([&] { return endpoint()->ended(); }, 5000));
    EXPECT_EQ(host.status().vendorId, 0);
    EXPECT_EQ(sim->openHandles(), 0);

    // Plugging in again gives a new generation.
    sim->plugTablet();
    ASSERT_TRUE(waitUntil([&] { return ready.size() == 2; }));
    EXPECT_EQ(ready[1].first, 2u);
    EXPECT_EQ(host.status().stage, UsbReady);
}

TEST_F(UsbAccessoryEndToEnd, KeepAliveAndSilenceOnATestClock) {
    std::atomic<int64_t> nowMs{0};
    auto clock = [&] {
        return std::chrono::steady_clock::time_point(std::chrono::hours(2) +
                                                     std::chrono::milliseconds(nowMs.load()));
    };
    ASSERT_TRUE(host.start());
    sim->plugAccessory();
    ASSERT_TRUE(waitUntil([&] { return !ready.empty(); }));
    ASSERT_TRUE(openSession(clock));

    nowMs += 4000;
    manager->keepAliveTick();  // too early for a Ping
    nowMs += 1100;
    manager->keepAliveTick();
    ASSERT_TRUE(peer.waitForFrames(0x03, 1, 5000));  // the tablet answers with a Pong
    EXPECT_EQ(peer.framesOfType(0x03), 1);
    // The Pong has been read once its receive transfer is back in flight.
    ASSERT_TRUE(SimulatedTablet::waitFor([&] { return sim->pendingTransfers() == 8; }, 5000));

    nowMs += 30002;  // the tablet stays silent
    manager->keepAliveTick();
    ASSERT_TRUE(peer.waitForFrames(0x04, 1, 5000));
    EXPECT_EQ(peer.lastGoodbyeReason(), 2);  // timeout
    EXPECT_TRUE(endpoint()->ended());
    EXPECT_EQ(manager->sessionState(), 0);
}

}  // namespace
}  // namespace Tavro
