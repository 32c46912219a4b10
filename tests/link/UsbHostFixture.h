#pragma once
// A host driven step by step on a test clock over the simulated bus, with
// every published status and pipe callback recorded.

#include "engine/link/UsbAoaHost.h"
#include "tests/link/UsbLogLevel.h"
#include "tests/support/SimulatedTablet.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro {

class UsbHostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Without hot-plug events the bus changes only when a test says so,
        // so stepping by hand stays deterministic.
        sim->setHotplugSupported(false);
        for (const char* fault :
             {"none", "libusb-init", "driver-missing", "access-denied", "busy", "no-accessory-interface",
              "switch-refused", "transfer-error", "foreign-driver"})
            UsbLog::forget(std::string("fault:") + fault);
        UsbLog::forget("enumerate");
        for (const char* port : {"1-2", "1-3", "1-4"})
            UsbLog::forget(std::string("open:") + port);
    }

    void TearDown() override {
        if (host) host->stop();
    }

    // Creates and starts the host (without a host thread).
    bool startHost() {
        host = std::make_unique<UsbAoaHost>(
            sim, [this] { return clockNow(); }, false);
        host->setPipeReadyCallback([this](uint64_t generation, std::shared_ptr<UsbAoaPipe> pipe) {
            std::lock_guard<std::mutex> lock(mutex);
            readyGenerations.push_back(generation);
            pipes.push_back(std::move(pipe));
        });
        host->setPipeLostCallback([this](uint64_t generation) {
            std::lock_guard<std::mutex> lock(mutex);
            lostGenerations.push_back(generation);
        });
        host->setStatusCallback([this](const UsbStatus& status) {
            std::lock_guard<std::mutex> lock(mutex);
            published.push_back(status);
        });
        return host->start();
    }

    std::chrono::steady_clock::time_point clockNow() const {
        return std::chrono::steady_clock::time_point(std::chrono::hours(1) +
                                                     std::chrono::milliseconds(nowMs.load()));
    }
    void advance(int ms) { nowMs += ms; }

    int step() { return host->runOnce(); }

    // Steps, advancing the clock by each delay, until done() or maxSteps.
    bool runUntil(const std::function<bool()>& done, int maxSteps = 200) {
        for (int i = 0; i < maxSteps; ++i) {
            if (done()) return true;
            advance(step());
        }
        return done();
    }

    std::vector<int32_t> stages() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int32_t> out;
        for (const UsbStatus& s : published)
            out.push_back(s.stage);
        return out;
    }
    bool sawFault(int32_t fault) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const UsbStatus& s : published)
            if (s.stage == UsbFaulted && s.fault == fault) return true;
        return false;
    }
    std::shared_ptr<UsbAoaPipe> lastPipe() {
        std::lock_guard<std::mutex> lock(mutex);
        return pipes.empty() ? nullptr : pipes.back();
    }

    std::shared_ptr<SimulatedTablet> sim = std::make_shared<SimulatedTablet>();
    std::atomic<int64_t> nowMs{0};
    std::unique_ptr<UsbAoaHost> host;

    std::mutex mutex;  // guards the records below
    std::vector<UsbStatus> published;
    std::vector<uint64_t> readyGenerations;
    std::vector<uint64_t> lostGenerations;
    std::vector<std::shared_ptr<UsbAoaPipe>> pipes;
};

}  // namespace Tavro
