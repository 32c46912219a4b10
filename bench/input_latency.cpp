// bench_input_latency: input and clipboard latency through TavroServer and
// through x11vnc, each mirroring the same Xvfb in turn (one server running at
// a time) and driven by the same client, vnc_probe (libvncclient), on
// loopback.
//
// Client to X: one vnc_probe sends --moves PointerEvents, --gap-ms apart,
// alternating between two places, and prints the monotonic time each was
// sent (--stamp); an Xlib connection selecting pointer motion on the root
// window stamps each MotionNotify as it reads it. A move's latency is the
// first motion to its place after it was sent, less its send time.
//
// X copy to client: a connected vnc_probe prints each ServerCutText with its
// arrival time; each trial stamps the clock, starts `xclip -selection
// clipboard -quiet` owning a new text, and takes the probe's arrival time of
// that text, then ends xclip. The time includes xclip starting (the same for
// both servers). Each copy follows a pause of 0 to 299 ms, so the copies do
// not fall in step with a server that polls the clipboard. A copy that has
// not come within 5 s is counted as missed, not timed.
//
// Prints median and p99 in milliseconds for each server and the ratio ours
// over x11vnc (below 1 is better).
//
// Usage: bench_input_latency [--moves N (<= 250)] [--gap-ms MS] [--copies N]
// Not run by ctest.

#include "tests/e2e/BenchFigures.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/XDesktop.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/FreePort.h"

#include <X11/Xlib.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {
namespace {

constexpr char KTag[] = "[input_latency]";
constexpr int32_t KWidth = 1584;  // the engine's own request without -R: one to one
constexpr int32_t KHeight = 1184;
constexpr int KListenTimeoutMs = 15'000;
constexpr int KArriveMs = 5'000;
constexpr const char* KTavroServer = TAVRO_SERVER_BIN;
constexpr const char* KVncProbe = TAVRO_VNC_PROBE_BIN;

struct Options {
    int moves = 200;
    int gapMs = 20;
    int copies = 40;
};

int64_t nowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool pollUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string hexOf(const std::string& text) {
    static const char KDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += KDigits[c >> 4];
        out += KDigits[c & 15];
    }
    return out;
}

// The number after "KEY=" on the line that starts with prefix; -1 when none.
int64_t stampAfter(const std::string& log, const std::string& prefix) {
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        if (at != 0 && log[at - 1] != '\n') continue;
        const size_t end = log.find('\n', at);
        if (end == std::string::npos) return -1;  // not yet whole
        const size_t ns = log.find(" ns=", at);
        if (ns == std::string::npos || ns > end) return -1;
        return std::atoll(log.c_str() + ns + 4);
    }
    return -1;
}

struct Figures {
    std::vector<double> moveMs, copyMs;
    std::string error;
};

struct Server {
    std::string name;
    bool ours = false;
    int port = 0;
    ChildProcess process;
};

bool startServer(Server& s, const std::string& dir, const std::string& display, std::string* error) {
    s.port = Tavro::testing::freeServerPort();
    std::vector<std::string> args;
    if (s.ours)
        args = {KTavroServer, "--port", std::to_string(s.port)};
    else
        args = {toolPath("x11vnc"),     "-display", display,   "-localhost", "-rfbport",
                std::to_string(s.port), "-forever", "-shared", "-nopw"};
    if (s.port <= 0 || args[0].empty()) {
        *error = "no port or program";
        return false;
    }
    return s.process.start(args, dir + "/" + s.name + ".log", error) &&
           waitForListen(s.process, s.port, KListenTimeoutMs, error);
}

// Stamps every MotionNotify on the root window until stopped.
class MotionWatcher {
public:
    struct Motion {
        int x, y;
        int64_t ns;
    };
    explicit MotionWatcher(const std::string& display) : mDisplay(XOpenDisplay(display.c_str())) {
        if (!mDisplay) return;
        XSelectInput(mDisplay, DefaultRootWindow(mDisplay), PointerMotionMask);
        XSync(mDisplay, False);
        mThread = std::thread([this] { run(); });
    }
    ~MotionWatcher() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        if (mDisplay) XCloseDisplay(mDisplay);
    }
    bool ok() const { return mDisplay != nullptr; }
    std::vector<Motion> motions() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMotions;
    }

private:
    void run() {
        pollfd p{ConnectionNumber(mDisplay), POLLIN, 0};
        while (!mStop) {
            while (XPending(mDisplay) > 0) {
                XEvent event;
                XNextEvent(mDisplay, &event);
                const int64_t at = nowNs();
                if (event.type != MotionNotify) continue;
                std::lock_guard<std::mutex> lock(mMutex);
                mMotions.push_back({event.xmotion.x_root, event.xmotion.y_root, at});
            }
            ::poll(&p, 1, 20);
        }
    }
    Display* mDisplay;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::vector<Motion> mMotions;
    std::thread mThread;
};

void measureMoves(Server& s, const std::string& dir, const std::string& display, const Options& o,
                  Figures* f) {
    MotionWatcher watcher(display);
    if (!watcher.ok()) {
        f->error = "no X connection for the watcher";
        return;
    }
    // Two places the pointer alternates between; the first move leaves
    // wherever the pointer was.
    const int places[2][2] = {{400, 300}, {800, 600}};
    std::vector<std::string> argv{KVncProbe, "--no-files",      "--frames",
                                  "1000000", "--timeout-ms",    "120000",
                                  "--stamp", "--action-gap-ms", std::to_string(o.gapMs)};
    for (int i = 0; i < o.moves; ++i) {
        argv.push_back("--pointer");
        argv.push_back(std::to_string(places[i % 2][0]) + "," + std::to_string(places[i % 2][1]) + ",0");
    }
    argv.push_back("127.0.0.1:" + std::to_string(s.port));
    ChildProcess probe;
    std::string error;
    if (!probe.start(argv, dir + "/" + s.name + "-moves.log", &error)) {
        f->error = error;
        return;
    }
    const std::string done = "sent " + std::to_string(o.moves) + "\n";
    if (!pollUntil([&] { return probe.log().find(done) != std::string::npos; },
                   KListenTimeoutMs + o.moves * (o.gapMs + 50))) {
        f->error = "the probe did not send its moves: " + probe.log();
        probe.terminate();
        return;
    }
    // The last move's motion, or a deadline.
    const std::string log = probe.log();
    const int64_t lastSent = stampAfter(log, "action " + std::to_string(o.moves - 1) + " ");
    pollUntil(
        [&] {
            auto m = watcher.motions();
            return !m.empty() && m.back().ns >= lastSent;
        },
        KArriveMs);
    probe.terminate();
    const auto motions = watcher.motions();
    int64_t previous = 0;
    int missed = 0;
    for (int i = 0; i < o.moves; ++i) {
        const int64_t sent = stampAfter(log, "action " + std::to_string(i) + " ");
        if (sent < 0) continue;
        bool found = false;
        for (const auto& m : motions) {
            if (m.ns <= previous || m.x != places[i % 2][0] || m.y != places[i % 2][1]) continue;
            f->moveMs.push_back(double(m.ns - sent) / 1e6);
            found = true;
            break;
        }
        if (!found) ++missed;
        previous = sent;
    }
    if (missed > 0)
        std::printf("%s %s: %d of %d moves never reached X\n", KTag, s.name.c_str(), missed, o.moves);
}

void measureCopies(Server& s, const std::string& dir, const Options& o, Figures* f) {
    ChildProcess probe;
    std::string error;
    if (!probe.start({KVncProbe, "--no-files", "--frames", "1000000", "--timeout-ms", "120000", "--print-cut",
                      "--stamp", "127.0.0.1:" + std::to_string(s.port)},
                     dir + "/" + s.name + "-copies.log", &error) ||
        !pollUntil([&] { return probe.log().find("frame 0") != std::string::npos; }, KListenTimeoutMs)) {
        f->error = "the cut-text probe did not start: " + error + probe.log();
        return;
    }
    const std::string xclip = toolPath("xclip");
    for (int i = 0; i < o.copies; ++i) {
        const std::string text = s.name + " copy " + std::to_string(i);
        const std::string path = dir + "/copy.txt";
        std::ofstream(path) << text;
        // A pause of 0 to 299 ms first, so the copies do not fall in step
        // with a server that looks for clipboard changes on a period.
        std::this_thread::sleep_for(std::chrono::milliseconds((i * 137) % 300));
        ChildProcess owner;
        const int64_t start = nowNs();
        if (!owner.start({xclip, "-selection", "clipboard", "-quiet", path}, dir + "/xclip.log", &error)) {
            f->error = error;
            break;
        }
        const std::string prefix = "cut " + hexOf(text) + " ";
        int64_t arrived = -1;
        pollUntil(
            [&] {
                arrived = stampAfter(probe.log(), prefix);
                return arrived >= 0;
            },
            KArriveMs);
        owner.terminate();
        if (arrived < 0) {
            std::printf("%s %s: copy %d never reached the client\n", KTag, s.name.c_str(), i);
            continue;
        }
        f->copyMs.push_back(double(arrived - start) / 1e6);
    }
    probe.terminate();
}

void row(const char* metric, const std::vector<double>& a, const std::vector<double>& b, double p) {
    const double x = percentile(a, p), y = percentile(b, p);
    std::printf("%-34s %12s %12s %12s\n", metric, figure(!a.empty(), x, 2).c_str(),
                figure(!b.empty(), y, 2).c_str(),
                figure(!a.empty() && !b.empty() && y > 0, x / y, 2).c_str());
}

int run(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (arg == "--moves")
            o.moves = std::min(250, std::max(2, value));
        else if (arg == "--gap-ms")
            o.gapMs = std::max(0, value);
        else if (arg == "--copies")
            o.copies = std::max(1, value);
    }
    for (const char* tool : {"Xvfb", "x11vnc", "xclip"})
        if (toolPath(tool).empty()) {
            std::printf("%s %s is not installed\n", KTag, tool);
            return 1;
        }
    char pattern[] = "/tmp/tavro-input-latency-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    const std::string world = dir + "/world";
    std::filesystem::create_directory(world);
    ::setenv("TAVRO_SIM_DIR", world.c_str(), 1);
    int status = 0;
    {
        tavro_test::Xvfb x(KWidth, KHeight);  // sets DISPLAY
        XConnection hold(x.name());           // keeps the server from resetting
        if (!x.ok() || !hold.ok()) {
            std::printf("%s Xvfb did not start\n", KTag);
            status = 1;
        } else {
            Server ours, theirs;
            ours.name = "TavroServer";
            ours.ours = true;
            theirs.name = "x11vnc";
            Figures a, b;
            for (auto [s, f] : {std::pair{&ours, &a}, std::pair{&theirs, &b}}) {
                std::string error;
                if (!startServer(*s, dir, x.name(), &error)) {
                    f->error = "did not start: " + error;
                } else {
                    measureMoves(*s, dir, x.name(), o, f);
                    if (f->error.empty()) measureCopies(*s, dir, o, f);
                }
                s->process.terminate();
                if (!f->error.empty()) std::printf("%s %s %s\n", KTag, s->name.c_str(), f->error.c_str());
            }
            std::printf(
                "Xvfb %dx%d; TavroServer and x11vnc on it in turn, one vnc_probe client on 127.0.0.1.\n"
                "%d moves %d ms apart, %d X copies (xclip start included); times in ms.\n",
                KWidth, KHeight, o.moves, o.gapMs, o.copies);
            std::printf("%-34s %12s %12s %12s\n", "metric", "TavroServer", "x11vnc", "ours/x11vnc");
            row("pointer move to X, median", a.moveMs, b.moveMs, 0.5);
            row("pointer move to X, p99", a.moveMs, b.moveMs, 0.99);
            row("X copy to client, median", a.copyMs, b.copyMs, 0.5);
            row("X copy to client, p99", a.copyMs, b.copyMs, 0.99);
            std::printf("samples: moves %zu / %zu, copies %zu / %zu\n", a.moveMs.size(), b.moveMs.size(),
                        a.copyMs.size(), b.copyMs.size());
        }
    }
    ::unsetenv("TAVRO_SIM_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}

}  // namespace
}  // namespace Tavro::E2e

int main(int argc, char** argv) {
    return Tavro::E2e::run(argc, argv);
}
