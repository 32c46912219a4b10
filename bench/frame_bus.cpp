// Frame bus hand-off latency: the time from a publication (the bus stamps it
// with the steady clock) until a reader that was blocked in waitForFrame has
// taken the update. A paced back end publishes a 640 x 480 frame with one
// 16 x 16 changed block every millisecond; the measured reader is one of 1 or
// 4 attached readers. Reports the median, the 99th percentile and the maximum
// in microseconds.

#include "engine/frame/FrameBus.h"
#include "engine/frame/SysCapture.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Tavro::FrameBus;

// A back end that has a new frame every period and changes one block in it.
// Called only by the bus's producer thread.
class PacedCapture : public Tavro::SysCapture {
public:
    explicit PacedCapture(std::chrono::microseconds period) : mPeriod(period) {
        mScreen.setProperties(Tavro::Size{640, 480}, Tavro::KCaptureFormat);
        mNext = Clock::now() + mPeriod;
    }

    bool init() override { return true; }
    void clean() override {}
    Tavro::Size getResolution() override { return mScreen.size; }
    bool captureRect(const Tavro::Rect&, Tavro::Image*) override { return false; }
    bool captureScreen(Tavro::Image* image) override {
        image->copyFrom(&mScreen);
        return true;
    }
    bool frameWaitSupported() const override { return true; }
    bool waitForFrame(int32_t ms) override {
        const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(ms);
        if (mNext > limit) {
            std::this_thread::sleep_until(limit);
            return false;
        }
        std::this_thread::sleep_until(mNext);
        mNext += mPeriod;
        return true;
    }
    Tavro::Region getDamagedRegion() override {
        const int32_t x = (mBlock * 16) % 640;
        const int32_t y = ((mBlock * 16) / 640 * 16) % 480;
        ++mBlock;
        const Tavro::Rect block{y, x, y + 16, x + 16};
        for (int32_t row = block.top; row < block.bottom; ++row) {
            std::memset(mScreen.pixel(block.left, row), mBlock & 0xff, 16 * 4);
        }
        Tavro::Region damage;
        damage.addRect(block);
        return damage;
    }
    bool hasCursorChanged() override { return false; }
    void getCursorPos(int32_t& x, int32_t& y) override { x = y = 0; }
    double getScaleFactor() const override { return 1.0; }
    bool hasResolutionChangeSys() override { return false; }

private:
    Tavro::Image mScreen;
    std::chrono::microseconds mPeriod;
    Clock::time_point mNext;
    int32_t mBlock = 0;
};

uint64_t nowNs() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void BM_FrameBusHandOff(benchmark::State& state) {
    const int readerCount = int(state.range(0));
    FrameBus bus;
    bus.pool.fill(FrameBus::KPoolFrames);

    // The other readers take every frame as fast as they can.
    std::atomic<bool> running{true};
    std::vector<std::thread> others;
    for (int i = 1; i < readerCount; ++i) {
        others.emplace_back([&] {
            FrameBus::Reader reader;
            FrameBus::Update update;
            bus.attach(reader);
            while (running.load()) {
                bus.waitForFrame(reader);
                bus.take(reader, update);
            }
            update.clear();
            bus.detach(reader);
        });
    }

    FrameBus::Reader reader;
    FrameBus::Update update;
    bus.attach(reader);
    bus.set(std::make_unique<PacedCapture>(std::chrono::microseconds(1000)));
    while (!bus.take(reader, update))
        bus.waitForFrame(reader);  // the first, full update

    std::vector<double> samples;
    samples.reserve(size_t(state.max_iterations));
    for (auto _ : state) {
        while (!bus.take(reader, update))
            bus.waitForFrame(reader);
        samples.push_back(double(nowNs() - update.timeNs) / 1000.0);
    }

    update.clear();
    bus.detach(reader);
    running.store(false);
    for (std::thread& t : others)
        t.join();
    bus.set(nullptr);

    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_us"] = samples[samples.size() / 2];
        state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
        state.counters["max_us"] = samples.back();
    }
}

BENCHMARK(BM_FrameBusHandOff)->Arg(1)->Arg(4)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
