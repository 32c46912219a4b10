// The capture service program on an Xvfb of its own at 1584x1184 and
// 1920x1080, driven by the test harness that plays the engine: frames per
// second and the service's CPU time for a full-screen change per frame and a
// typing-sized one (each change waits for the frame before the next), and
// the latency from a slot's publish time to the harness's take, p50 and p99.
// Each with frames as fast as they come and at the default 60 per second.
// Prints figures; judges nothing.
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/CaptureHarness.h"
#include "tests/support/ProcessCpu.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tavro::test::CaptureHarness;
using Tavro::test::CaptureServiceOptions;

uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

struct Figures {
    int frames = 0;
    double seconds = 0;
    double cpu = 0;
    std::vector<double> latencyUs;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Changes the root window with draw(i), then waits for the frame that shows
// it, for `duration`.
template <typename Draw>
Figures drive(CaptureHarness& h, std::chrono::seconds duration, Draw draw) {
    Figures f;
    Tavro::FrameShm::Consumer::Frame frame;
    while (h.take(&frame)) {
    }
    const double cpuBefore = Tavro::test::processCpuSeconds(h.pid());
    const auto start = Clock::now();
    for (int i = 0; Clock::now() - start < duration; ++i) {
        draw(i);
        if (!h.waitFrame(&frame, 2000ms)) break;
        f.latencyUs.push_back(double(monotonicNs() - frame.publishNs) / 1000.0);
        ++f.frames;
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu = Tavro::test::processCpuSeconds(h.pid()) - cpuBefore;
    return f;
}

void print(const char* what, int w, int h, const char* damage, uint32_t intervalUs, const Figures& f) {
    std::printf(
        "%4dx%-4d %-7s %-12s interval %5u us %7.1f frames/s  CPU %5.1f%% of a core  publish-to-take p50 "
        "%6.0f "
        "us  p99 %6.0f us\n",
        w, h, what, damage, intervalUs, f.frames / f.seconds, 100.0 * f.cpu / f.seconds,
        percentile(f.latencyUs, 0.5), percentile(f.latencyUs, 0.99));
}

void run(int w, int h, const char* osDamage, uint32_t intervalUs) {
    tavro_test::Xvfb x(w, h);
    if (!x.ok()) {
        std::printf("no Xvfb\n");
        return;
    }
    CaptureServiceOptions o;
    o.program = TAVRO_CAPTURE_SERVICE_BIN;
    o.slotWidth = o.requestWidth = uint32_t(w);
    o.slotHeight = o.requestHeight = uint32_t(h);
    o.requestIntervalUs = intervalUs;
    o.osDamage = osDamage;
    CaptureHarness harness;
    std::string error;
    if (!harness.start(o, &error)) {
        std::printf("service: %s\n", error.c_str());
        return;
    }
    Tavro::FrameShm::Consumer::Frame first;
    if (!harness.waitFrame(&first, 5000ms)) {
        std::printf("no first frame\n");
        return;
    }
    Display* d = XOpenDisplay(nullptr);
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    const char* damage = *osDamage == '1' ? "X damage" : "tile compare";
    print("full", w, h, damage, intervalUs, drive(harness, 4s, [&](int i) {
              XSetForeground(d, gc, (i & 1) ? 0x204060u : 0x806040u);
              XFillRectangle(d, root, gc, 0, 0, unsigned(w), unsigned(h));
              XSync(d, False);
          }));
    XSetForeground(d, gc, 0xF0F0F0u);
    XFillRectangle(d, root, gc, 0, 0, unsigned(w), unsigned(h));
    XSync(d, False);
    harness.pump(300ms);
    print("typing", w, h, damage, intervalUs, drive(harness, 4s, [&](int i) {
              XSetForeground(d, gc, 0x101010u + unsigned(i % 7));
              XFillRectangle(d, root, gc, 40 + (i % 60) * 10, 100 + (i / 60 % 40) * 20, 8, 16);  // one glyph
              XSync(d, False);
          }));
    XFreeGC(d, gc);
    XCloseDisplay(d);
    harness.send({Tavro::CaptureMsg::KShutdown, 0});
    int status = 0;
    harness.waitExit(5000ms, &status);
}

}  // namespace

int main() {
    for (const auto& [w, h] : {std::pair{1584, 1184}, std::pair{1920, 1080}}) {
        for (const char* osDamage : {"0", "1"}) {
            for (const uint32_t intervalUs : {1000u, 16667u})  // as fast as frames come; 60 per second
                run(w, h, osDamage, intervalUs);
        }
    }
    return 0;
}
