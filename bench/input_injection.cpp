// Input injection figures: the recorder's cost per posted event (in memory,
// and with the events.jsonl line), and how late the key-repeat thread and the
// scroll-fling ticks run on the real clock.
//
// Usage: bench_input_injection [repeats]   (default 1000 repeats at 30 ms)
// No X server is used (DISPLAY is cleared).
#include "engine/base/Global.h"
#include "engine/mac/MacInput.h"
#include "platform/input/Events.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace in = platform::input;

double nsPerPost(int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        in::Event event = in::mouseEvent(in::KMouseMoved, i % 2000, i % 1000, 0);
        in::post(event, in::Tap::Hid);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

void printLateness(const char* what, std::vector<double> lateMs) {
    if (lateMs.empty()) {
        std::printf("%s: no samples\n", what);
        return;
    }
    std::sort(lateMs.begin(), lateMs.end());
    const double median = lateMs[lateMs.size() / 2];
    const double p99 = lateMs[std::min(lateMs.size() - 1, lateMs.size() * 99 / 100)];
    std::printf("%s: %zu samples, lateness median %.3f ms, p99 %.3f ms, max %.3f ms\n", what, lateMs.size(),
                median, p99, lateMs.back());
}

// Lateness of each autorepeat press against its 30 ms slot after the 225 ms
// delay.
void repeatLateness(int repeats, const std::string& folder) {
    FILE* settings = std::fopen((folder + "/system.json").c_str(), "w");
    if (!settings) return;
    std::fputs(R"({"keyRepeatDelay":0.225,"keyRepeatInterval":0.030})", settings);
    std::fclose(settings);
    Tavro::GVyMode = true;
    Tavro::MacInput input;
    input.startRepeatThread();
    in::clearRecorded();
    input.injectKey('a', true, true);
    const uint64_t pressed = in::recorded().back().timestamp;
    in::waitForCount(size_t(repeats) + 1, std::chrono::milliseconds(300 + 40 * repeats));
    input.injectKey('a', false, true);
    std::vector<double> late;
    const std::vector<in::Event> events = in::recorded();
    for (size_t i = 1; i < events.size() && late.size() < size_t(repeats); ++i) {
        if (!events[i].integerField(in::KFieldKeyAutorepeat)) continue;
        const double due = double(pressed) + 225e6 + 30e6 * double(late.size());
        late.push_back((double(events[i].timestamp) - due) / 1e6);
    }
    printLateness("key repeat at 30 ms", late);
}

// Lateness of each fling tick against the 16 ms pace of the tick before it.
void flingLateness() {
    std::vector<double> late;
    uint64_t previous = 0;
    // The main queue: work due at a time, run in turn on this thread.
    std::vector<std::pair<Clock::time_point, std::function<void()>>> queue;
    Tavro::MacInput input(nullptr, [&](int64_t delayNs, std::function<void()> work) {
        queue.emplace_back(Clock::now() + std::chrono::nanoseconds(delayNs), std::move(work));
    });
    in::clearRecorded();
    input.injectGesture(Tavro::GestureKind::Scroll, Tavro::GesturePhase::Begin, 0, 0, 0, 0);
    input.injectGesture(Tavro::GestureKind::Scroll, Tavro::GesturePhase::Change, 0, 156, 0, 0);
    input.injectGesture(Tavro::GestureKind::Scroll, Tavro::GesturePhase::End, 0, 0, 0, 0);
    while (!queue.empty()) {
        auto [due, work] = std::move(queue.front());
        queue.erase(queue.begin());
        std::this_thread::sleep_until(due);
        work();
    }
    for (const in::Event& e : in::recorded()) {
        if (e.integerField(in::KFieldMomentumPhase) == 0) continue;
        // A tick that moves less than a pixel posts nothing: measure against
        // the nearest whole number of ticks.
        if (previous) {
            const double gapMs = (double(e.timestamp) - double(previous)) / 1e6;
            const double ticks = std::max(1.0, std::round(gapMs / 16.0));
            if (e.integerField(in::KFieldMomentumPhase) == 2) late.push_back(gapMs - 16.0 * ticks);
        }
        previous = e.timestamp;
    }
    printLateness("fling ticks at 16 ms (main queue stood in by a sleeping thread)", late);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    unsetenv("DISPLAY");
    char pattern[] = "/tmp/tavro-input-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string folder = pattern;
    setenv("TAVRO_SIM_DIR", folder.c_str(), 1);

    constexpr int KPosts = 200000;
    in::setFileRecording(false);
    nsPerPost(1000);
    std::printf("recorder, in memory: %.1f ns per event\n", nsPerPost(KPosts));
    in::setFileRecording(true);
    std::printf("recorder, with events.jsonl: %.1f ns per event\n", nsPerPost(KPosts / 10));
    in::setFileRecording(false);

    flingLateness();
    repeatLateness(repeats, folder);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
