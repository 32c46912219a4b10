// The default-input helper against its limits, on a simulated Mac of its own
// (world folder and HOME under /tmp, removed at the end):
//  - start to "READY" (the peer allows 2000 ms);
//  - a person's change of the default input to the helper's answer, with
//    --keep-selected (the virtual microphone selected again) and without
//    ("USER_OVERRIDE"), against the 100 ms poll;
//  - "release" to the final line and to the exit;
//  - recover() in process: a dead claim undone, and the cheap no-op paths.
// Prints percentiles in milliseconds; judges nothing.
#include "audio-device/default-input/MacDefaultInputBackend.h"
#include "tests/audio-device/default-input/DefaultInputWorld.h"
#include "tests/audio-device/default-input/HelperProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

using namespace Tavro::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void report(const char* what, std::vector<double> v, const char* limit) {
    if (v.empty()) {
        std::printf("%-44s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
    std::printf("%-44s n=%-4zu p50 %8.3f  p90 %8.3f  p99 %8.3f  max %8.3f ms  (%s)\n", what, v.size(),
                at(0.5), at(0.9), at(0.99), v.back(), limit);
}

std::unique_ptr<HelperProcess> startHelper(const std::vector<std::string>& args, std::vector<double>* ready) {
    auto helper = std::make_unique<HelperProcess>(TAVRO_DEFAULT_HELPER_PATH, args);
    const auto line = helper->readLine(2000ms);
    if (!line || line->rfind("READY", 0) != 0) return nullptr;
    if (ready) ready->push_back(ms(Clock::now() - helper->started()));
    return helper;
}

// Waits (spinning) for the default input to be device; the time it took,
// or -1 after 2 s.
double untilDefaultIs(uint32_t device, Clock::time_point since) {
    while (DefaultInputWorld::defaultInput() != device)
        if (Clock::now() - since > 2s) return -1;
    return ms(Clock::now() - since);
}

}  // namespace

int main() {
    DefaultInputWorld world;
    if (!world.ok()) return 1;
    std::vector<double> ready, reselect, overrideLine, releaseLine, releaseExit;

    // Keep-selected: one helper, many changes by the person.
    if (auto helper = startHelper({"--keep-selected"}, &ready)) {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> phase(0, 100000);
        for (int i = 0; i < 100; ++i) {
            // A person's change falls anywhere in the helper's poll period.
            ::usleep(useconds_t(phase(random)));
            platform::audio::sim::setDefaultInput(i % 2 ? KBuiltInMic : KUsbMic);
            const double t = untilDefaultIs(KVirtualMic, Clock::now());
            if (t >= 0) reselect.push_back(t);
        }
        helper->send("release\n");
        helper->waitExit(3000ms);
    }

    // Yielding: each change ends a helper.
    for (int i = 0; i < 30; ++i) {
        world.setDevices(standardDevices(), KUsbMic);
        auto helper = startHelper({}, &ready);
        if (!helper) continue;
        ::usleep(useconds_t(i * 3333));  // spread over the poll period
        const Clock::time_point changed = Clock::now();
        platform::audio::sim::setDefaultInput(KBuiltInMic);
        const auto line = helper->readLine(2000ms);
        if (line && *line == "USER_OVERRIDE") overrideLine.push_back(ms(Clock::now() - changed));
        helper->waitExit(3000ms);
    }

    // Release.
    for (int i = 0; i < 50; ++i) {
        world.setDevices(standardDevices(), KUsbMic);
        auto helper = startHelper({}, &ready);
        if (!helper) continue;
        const Clock::time_point asked = Clock::now();
        helper->send("release\n");
        const auto line = helper->readLine(3000ms);
        if (line && *line == "RESTORED_PREVIOUS") releaseLine.push_back(ms(Clock::now() - asked));
        if (helper->waitExit(3000ms) == 0) releaseExit.push_back(ms(Clock::now() - asked));
    }

    // recover() in process.
    std::vector<double> recoverDead, recoverLive, recoverNone;
    for (int i = 0; i < 300; ++i) {
        world.setDevices(standardDevices(), KVirtualMic);
        Tavro::MacDictationInput().selectOrvane();
        world.writeJournal(DefaultInputWorld::claimJournal(i % 2 ? 999999999 : 999999998, KUsbMicUid));
        Clock::time_point t = Clock::now();
        const int r = Tavro::MacDefaultInputBackend::recover(0);
        if (r == Tavro::MacDefaultInputBackend::KRestoredPrevious)
            recoverDead.push_back(ms(Clock::now() - t));

        world.writeJournal(DefaultInputWorld::claimJournal(::getpid(), KUsbMicUid));
        t = Clock::now();
        Tavro::MacDefaultInputBackend::recover(0);
        recoverLive.push_back(ms(Clock::now() - t));
        std::remove(Tavro::journalPath().c_str());

        t = Clock::now();
        Tavro::MacDefaultInputBackend::recover(0);
        recoverNone.push_back(ms(Clock::now() - t));
    }

    std::printf("VyAudioDefaultHelper on the simulated world (%s)\n", world.folder().c_str());
    report("start to READY", ready, "limit 2000 ms");
    report("person's change to re-selection (policy 1)", reselect, "poll every 100 ms");
    report("person's change to USER_OVERRIDE (policy 0)", overrideLine, "poll every 100 ms");
    report("release to final line", releaseLine, "peer waits 2000 ms");
    report("release to exit", releaseExit, "peer waits 2000 ms");
    report("recover(0): dead owner's claim undone", recoverDead, "in process");
    report("recover(0): owner alive, nothing done", recoverLive, "in process");
    report("recover(0): no journal", recoverNone, "in process");
    return 0;
}
