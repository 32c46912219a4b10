// The engine's capture back end (MacCapture) over the real capture service on
// an Xvfb of its own, at 1584x1184 and 1920x1080, driven as the frame bus
// drives it (waitForFrame, then damage, moves and the copy out): frames per
// second the engine takes and the service's merges of untaken frames, for a
// full-screen change per frame and a typing-sized one drawn every 8 ms; and
// the latency from a slot's publish time (the service's clock) to the
// engine's adoption of it (the engine's clock), p50 and p99, in lockstep
// (each change waits for its frame) and free-running. CPU of the engine
// process and of the service. Then a 1280x800 screen served at 1584x1184 as
// the tray serves it: captured directly (fitted by the service) and through
// a 905x676 HiDPI virtual display that the screen's output mirrors (fitted
// into the display's 1810x1352 pixels, then by the service). Prints figures;
// judges nothing.
#include "engine/base/CaptureTarget.h"
#include "engine/base/Global.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/mac/MacCapture.h"
#include "platform/display/Display.h"
#include "platform/display/DisplaySim.h"
#include "platform/display/VirtualDisplay.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/ProcessCpu.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the adoption observer saw, preallocated so that the observer (called
// on the hot path) never allocates.
struct Samples {
    std::vector<double> latencyUs = std::vector<double>(1 << 16);
    std::atomic<size_t> count{0};
    uint64_t mergeCount = 0;
};
Samples gSamples;

void observe(uint64_t publishNs, uint64_t adoptNs, uint64_t mergeCount) {
    const size_t i = gSamples.count.load(std::memory_order_relaxed);
    if (i < gSamples.latencyUs.size()) gSamples.latencyUs[i] = double(int64_t(adoptNs - publishNs)) / 1000.0;
    gSamples.count.store(i + 1, std::memory_order_relaxed);
    gSamples.mergeCount = mergeCount;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// One X connection drawing into the root window.
struct Painter {
    Display* d = XOpenDisplay(nullptr);
    Window root = d ? DefaultRootWindow(d) : 0;
    GC gc = d ? XCreateGC(d, root, 0, nullptr) : nullptr;
    int w = 0, h = 0;
    ~Painter() {
        if (gc) XFreeGC(d, gc);
        if (d) XCloseDisplay(d);
    }
    void full(int i) {
        XSetForeground(d, gc, (i & 1) ? 0x204060u : 0x806040u);
        XFillRectangle(d, root, gc, 0, 0, unsigned(w), unsigned(h));
        XSync(d, False);
    }
    void glyph(int i) {
        XSetForeground(d, gc, 0x101010u + unsigned(i % 7));
        XFillRectangle(d, root, gc, 40 + (i % 60) * 10, 100 + (i / 60 % 40) * 20, 8, 16);
        XSync(d, False);
    }
    void clear() {
        XSetForeground(d, gc, 0xF0F0F0u);
        XFillRectangle(d, root, gc, 0, 0, unsigned(w), unsigned(h));
        XSync(d, False);
    }
};

// One frame bus round: true when a new frame was copied out.
bool busRound(Tavro::MacCapture& capture, Tavro::Image& frame) {
    const size_t before = gSamples.count.load();
    if (!capture.waitForFrame(17)) return false;
    capture.getDamagedRegion();
    capture.getMovedRegions();
    capture.captureScreen(&frame);
    return gSamples.count.load() != before;
}

struct Figures {
    int frames = 0;
    double seconds = 0;
    double engineCpu = 0;
    double serviceCpu = 0;
    uint64_t merges = 0;
    std::vector<double> latencyUs;
};

void print(int w, int h, const char* what, const char* mode, const Figures& f) {
    std::printf(
        "%4dx%-4d %-14s %-9s %6.1f frames/s  merges %5llu  CPU engine %5.1f%% service %5.1f%%  "
        "publish-to-adopt p50 %6.0f us  p99 %6.0f us\n",
        w, h, what, mode, f.frames / f.seconds, static_cast<unsigned long long>(f.merges),
        100.0 * f.engineCpu / f.seconds, 100.0 * f.serviceCpu / f.seconds, percentile(f.latencyUs, 0.5),
        percentile(f.latencyUs, 0.99));
}

template <typename Run>
Figures measure(Tavro::MacCapture& capture, Run run) {
    Figures f;
    const size_t first = gSamples.count.load();
    const uint64_t mergesBefore = gSamples.mergeCount;
    const double engineBefore = Tavro::test::processCpuSeconds(getpid());
    const double serviceBefore = Tavro::test::processCpuSeconds(capture.servicePid());
    const auto start = Clock::now();
    run();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.engineCpu = Tavro::test::processCpuSeconds(getpid()) - engineBefore;
    f.serviceCpu = Tavro::test::processCpuSeconds(capture.servicePid()) - serviceBefore;
    const size_t last = std::min(gSamples.count.load(), gSamples.latencyUs.size());
    f.frames = int(last - first);
    f.merges = gSamples.mergeCount - mergesBefore;
    f.latencyUs.assign(gSamples.latencyUs.begin() + long(first), gSamples.latencyUs.begin() + long(last));
    return f;
}

// A 905x676 HiDPI virtual display that the X screen's output mirrors, made
// in the world as the display helper makes it; the capture follows it.
std::unique_ptr<platform::display::VirtualDisplay> mirrorOntoVirtual() {
    namespace pd = platform::display;
    pd::VirtualDescriptor d;
    d.name = "Orvane";
    d.maxPixelsWide = 1810;
    d.maxPixelsHigh = 1352;
    d.vendorId = pd::sim::KVirtualVendor;
    auto v = pd::VirtualDisplay::create(d);
    pd::VirtualSettings settings;
    settings.hiDPI = true;
    settings.modes = {{905, 676, 60}};
    if (!v || !v->applySettings(settings)) return nullptr;
    pd::DisplayId output = pd::mainDisplayId();
    pd::ConfigRef config = 0;
    if (pd::beginDisplayConfiguration(&config) != pd::KSuccess ||
        pd::configureDisplayMirrorOfDisplay(config, output, v->displayId()) != pd::KSuccess ||
        pd::completeDisplayConfiguration(config, pd::KConfigureForSession) != pd::KSuccess)
        return nullptr;
    Tavro::CaptureTarget target;
    target.primary = false;
    target.displayId = v->displayId();
    Tavro::GCaptureTarget.store(target);
    return v;
}

// servedW x servedH: the frames' size (0: the X size, no fitting); mirror:
// through a virtual display the screen mirrors.
void run(int w, int h, int servedW = 0, int servedH = 0, bool mirror = false) {
    tavro_test::Xvfb x(w, h);
    if (!x.ok()) {
        std::printf("no Xvfb\n");
        return;
    }
    std::unique_ptr<platform::display::VirtualDisplay> virtualDisplay;
    if (mirror && !(virtualDisplay = mirrorOntoVirtual())) {
        std::printf("no mirrored virtual display\n");
        return;
    }
    Tavro::GCaptureResizeW = servedW > 0 ? servedW : w;
    Tavro::GCaptureResizeH = servedH > 0 ? servedH : h;
    const char* way = mirror ? "mirror" : servedW > 0 ? "fitted" : "";
    Tavro::MacCaptureConfig config = Tavro::macCaptureConfig("", int64_t(getpid()), Tavro::CaptureSck);
    config.servicePath = TAVRO_CAPTURE_SERVICE_BIN;
    Tavro::MacCapture capture(config);
    if (!capture.init()) {
        std::printf("capture init failed\n");
        return;
    }
    capture.setAdoptObserver(&observe);
    Tavro::Image frame;
    Painter painter;
    painter.w = w;
    painter.h = h;
    for (const char* what : {"full", "typing"}) {
        const bool full = what[0] == 'f';
        painter.clear();
        for (auto until = Clock::now() + 300ms; Clock::now() < until;)
            busRound(capture, frame);
        // Lockstep: each change waits for the frame that carries it.
        const std::string label = std::string(what) + (*way ? std::string(" ") + way : std::string());
        print(w, h, label.c_str(), "lockstep", measure(capture, [&] {
                  const auto until = Clock::now() + 3s;
                  for (int i = 0; Clock::now() < until; ++i) {
                      full ? painter.full(i) : painter.glyph(i);
                      for (auto limit = Clock::now() + 500ms;
                           Clock::now() < limit && !busRound(capture, frame);) {
                      }
                  }
              }));
        // Free-running: a change every 8 ms on its own thread.
        print(w, h, label.c_str(), "free", measure(capture, [&] {
                  std::atomic<bool> stop{false};
                  std::thread drawer([&] {
                      Painter own;
                      own.w = w;
                      own.h = h;
                      for (int i = 0; !stop.load(); ++i) {
                          full ? own.full(i) : own.glyph(i);
                          std::this_thread::sleep_for(8ms);
                      }
                  });
                  for (auto until = Clock::now() + 3s; Clock::now() < until;)
                      busRound(capture, frame);
                  stop = true;
                  drawer.join();
              }));
    }
}

}  // namespace

int main() {
    // A world of its own, for the virtual display (X gives the rest).
    char world[] = "/tmp/bench-capture-world-XXXXXX";
    if (::mkdtemp(world)) ::setenv("TAVRO_SIM_DIR", world, 1);
    // Each run in a process of its own: the display services keep their X
    // connection for the life of the process, and each run has its own X
    // server, which ends with the run.
    const auto inChild = [](auto body) {
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            body();
            std::fflush(nullptr);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
    };
    for (const auto& [w, h] : {std::pair{1584, 1184}, std::pair{1920, 1080}})
        inChild([w = w, h = h] { run(w, h); });
    inChild([] { run(1280, 800, 1584, 1184); });
    inChild([] { run(1280, 800, 1584, 1184, true); });
    std::filesystem::remove_all(world);
    return 0;
}
