// bench_input_latency: input and clipboard latency through TavroServer and
// through x11vnc, each mirroring the same Xvfb in turn (one server running at
// a time) and driven by the same client, vnc_probe (libvncclient), on
// loopback. The timed input and copies start 3 s after each client's first
// frame, for both servers alike (x11vnc first measures a new client's link
// with whole screens and handles little input meanwhile).
//
// Client to X: one vnc_probe sends --moves PointerEvents, --gap-ms apart,
// alternating between two places, and prints the monotonic time each was
// sent (--stamp); an Xlib connection selecting pointer motion on the root
// window stamps each MotionNotify as it reads it. A move's latency is the
// first motion to its place after it was sent, less its send time.
//
// Clicks: one vnc_probe sends --clicks clicks, each a PointerEvent moving to
// one place and, at once, a press and a release at another (as a viewer
// sends a click made right after a move), then waits --gap-ms; a window of
// the bench over the screen stamps each ButtonPress. Each click presses
// once, so the k-th ButtonPress is the k-th click's: its latency is the time
// X reported it less the time the press was sent, and a press X reports
// anywhere but the click's own place is counted as misplaced.
//
// Keys: one vnc_probe sends --keys key presses and releases (a and b by
// turns), each --gap-ms after the one before, stamping each as sent; a window
// of the bench over the screen, holding the input focus, stamps each KeyPress
// and KeyRelease as it reads it. A key event's latency is the first event of
// its kind and keysym after the previous one was sent, less its send time.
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
// Usage: bench_input_latency [--moves N (<= 250)] [--clicks N (<= 60)] [--keys N (<= 125)]
//                            [--gap-ms MS] [--copies N]
// Not run by ctest.

#include "tests/e2e/BenchFigures.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/XDesktop.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/FreePort.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Tavro::E2e {
namespace {

constexpr char KTag[] = "[input_latency]";
constexpr int32_t KWidth = 1584;  // the engine's own request without -R: one to one
constexpr int32_t KHeight = 1184;
constexpr int KListenTimeoutMs = 15'000;
constexpr int KArriveMs = 5'000;
// A server may be busy with a new client at first (x11vnc measures the link
// with whole screens): the timed input and copies start this long after the
// client's first frame, for both servers alike.
constexpr int KSettleMs = 3'000;
constexpr const char* KTavroServer = TAVRO_SERVER_BIN;
constexpr const char* KVncProbe = TAVRO_VNC_PROBE_BIN;

struct Options {
    int moves = 200;
    int clicks = 60;
    int keys = 100;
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
    std::vector<double> moveMs, clickMs, keyMs, copyMs;
    int misplaced = 0;  // clicks whose press X reported somewhere else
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

// One X event as a watcher keeps it: two values that say what it was (a
// position, or a press and a keysym) and when it was read.
struct Stamp {
    long a = 0, b = 0;
    int64_t ns = 0;
};

// An X connection of its own that stamps, on a thread, every event that
// take() turns into a Stamp, until it is destroyed. setup() runs first, on
// the caller's thread (it selects the events).
class XWatcher {
public:
    XWatcher(const std::string& display, const std::function<void(Display*)>& setup,
             std::function<bool(const XEvent&, Stamp*)> take)
        : mDisplay(XOpenDisplay(display.c_str())), mTake(std::move(take)) {
        if (!mDisplay) return;
        setup(mDisplay);
        XSync(mDisplay, False);
        mThread = std::thread([this] { run(); });
    }
    // Closing the connection also destroys the windows it made.
    ~XWatcher() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        if (mDisplay) XCloseDisplay(mDisplay);
    }
    bool ok() const { return mDisplay != nullptr; }
    std::vector<Stamp> stamps() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStamps;
    }

private:
    void run() {
        pollfd p{ConnectionNumber(mDisplay), POLLIN, 0};
        while (!mStop) {
            while (XPending(mDisplay) > 0) {
                XEvent event;
                XNextEvent(mDisplay, &event);
                Stamp stamp;
                stamp.ns = nowNs();
                if (!mTake(event, &stamp)) continue;
                std::lock_guard<std::mutex> lock(mMutex);
                mStamps.push_back(stamp);
            }
            ::poll(&p, 1, 20);
        }
    }
    Display* mDisplay;
    std::function<bool(const XEvent&, Stamp*)> mTake;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::vector<Stamp> mStamps;
    std::thread mThread;
};

// Pointer motion over the root window, as (x, y).
std::unique_ptr<XWatcher> motionWatcher(const std::string& display) {
    return std::make_unique<XWatcher>(
        display, [](Display* d) { XSelectInput(d, DefaultRootWindow(d), PointerMotionMask); },
        [](const XEvent& event, Stamp* out) {
            if (event.type != MotionNotify) return false;
            *out = {event.xmotion.x_root, event.xmotion.y_root, out->ns};
            return true;
        });
}

// Key presses and releases, as (1 press or 0 release, keysym), in a window
// over the whole screen holding the input focus.
std::unique_ptr<XWatcher> keyWatcher(const std::string& display) {
    return std::make_unique<XWatcher>(
        display,
        [](Display* d) {
            XSetWindowAttributes attributes{};
            attributes.override_redirect = True;
            attributes.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
            const Window window =
                XCreateWindow(d, DefaultRootWindow(d), 0, 0, KWidth, KHeight, 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
            XMapRaised(d, window);
            XSync(d, False);
            // The focus takes only once the window is viewable.
            bool mapped = false;
            pollUntil(
                [&] {
                    while (XPending(d) > 0) {
                        XEvent event;
                        XNextEvent(d, &event);
                        mapped = mapped || event.type == MapNotify;
                    }
                    return mapped;
                },
                KArriveMs);
            XSetInputFocus(d, window, RevertToParent, CurrentTime);
        },
        [](XEvent event, Stamp* out) {
            if (event.type != KeyPress && event.type != KeyRelease) return false;
            *out = {event.type == KeyPress, long(XLookupKeysym(&event.xkey, 0)), out->ns};
            return true;
        });
}

// Button presses, as (x, y) on the root, in a window over the whole screen.
std::unique_ptr<XWatcher> pressWatcher(const std::string& display) {
    return std::make_unique<XWatcher>(
        display,
        [](Display* d) {
            XSetWindowAttributes attributes{};
            attributes.override_redirect = True;
            attributes.event_mask = ButtonPressMask;
            const Window window =
                XCreateWindow(d, DefaultRootWindow(d), 0, 0, KWidth, KHeight, 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
            XMapRaised(d, window);
        },
        [](const XEvent& event, Stamp* out) {
            if (event.type != ButtonPress || event.xbutton.button != 1) return false;
            *out = {event.xbutton.x_root, event.xbutton.y_root, out->ns};
            return true;
        });
}

// Each click moves to one place and presses and releases at another at
// once; the places walk over the screen so that no click starts where the
// one before it ended.
void measureClicks(Server& s, const std::string& dir, const std::string& display, const Options& o,
                   Figures* f) {
    const auto watcher = pressWatcher(display);
    if (!watcher->ok()) {
        f->error = "no X connection for the button watcher";
        return;
    }
    const auto place = [](int i, int which) {
        return std::pair<long, long>{200 + (i % 10) * 100 + which * 40,
                                     200 + (i / 10 % 6) * 120 + which * 30};
    };
    const auto at = [](std::pair<long, long> p, int mask) {
        return std::to_string(p.first) + "," + std::to_string(p.second) + "," + std::to_string(mask);
    };
    // Four actions a click: the move, the press, the release, the pause.
    std::vector<std::string> argv{
        KVncProbe,      "--no-files", "--patient", "--frames",           "1000000",
        "--timeout-ms", "120000",     "--stamp",   "--actions-after-ms", std::to_string(KSettleMs)};
    for (int i = 0; i < o.clicks; ++i)
        argv.insert(argv.end(), {"--pointer", at(place(i, 0), 0), "--pointer", at(place(i, 1), 1),
                                 "--pointer", at(place(i, 1), 0), "--pause", std::to_string(o.gapMs)});
    argv.push_back("127.0.0.1:" + std::to_string(s.port));
    const int count = 4 * o.clicks;
    ChildProcess probe;
    if (!probe.start(argv, dir + "/" + s.name + "-clicks.log", &f->error)) return;
    if (!pollUntil(
            [&] { return probe.log().find("sent " + std::to_string(count) + "\n") != std::string::npos; },
            KListenTimeoutMs + KSettleMs + o.clicks * (o.gapMs + 50))) {
        f->error = "the probe did not send its clicks: " + probe.log();
        probe.terminate();
        return;
    }
    const std::string log = probe.log();
    pollUntil([&] { return watcher->stamps().size() >= size_t(o.clicks); }, KArriveMs);
    probe.terminate();
    // Each click presses once: the k-th press X reports is the k-th click's.
    const auto stamps = watcher->stamps();
    int missed = 0;
    for (int i = 0; i < o.clicks; ++i) {
        const int64_t sent = stampAfter(log, "action " + std::to_string(4 * i + 1) + " ");
        if (sent < 0) continue;
        if (size_t(i) >= stamps.size()) {
            ++missed;
            continue;
        }
        const Stamp& press = stamps[size_t(i)];
        f->clickMs.push_back(double(press.ns - sent) / 1e6);
        if (std::pair<long, long>{press.a, press.b} != place(i, 1)) ++f->misplaced;
    }
    if (missed > 0)
        std::printf("%s %s: %d of %d clicks never reached X\n", KTag, s.name.c_str(), missed, o.clicks);
}

// One vnc_probe sends the actions given (count of them, --gap-ms apart,
// stamped as sent) once it has settled; the latency of action i is the first
// stamp equal to want(i) read after action i - 1 was sent, less the time
// action i was sent.
void measureActions(Server& s, const std::string& logPath, const std::vector<std::string>& actions, int count,
                    XWatcher& watcher, const std::function<Stamp(int)>& want, const Options& o,
                    const char* what, std::vector<double>* out, std::string* error) {
    std::vector<std::string> argv{KVncProbe,
                                  "--no-files",
                                  "--patient",
                                  "--frames",
                                  "1000000",
                                  "--timeout-ms",
                                  "120000",
                                  "--stamp",
                                  "--action-gap-ms",
                                  std::to_string(o.gapMs),
                                  "--actions-after-ms",
                                  std::to_string(KSettleMs)};
    argv.insert(argv.end(), actions.begin(), actions.end());
    argv.push_back("127.0.0.1:" + std::to_string(s.port));
    ChildProcess probe;
    if (!probe.start(argv, logPath, error)) return;
    const std::string done = "sent " + std::to_string(count) + "\n";
    if (!pollUntil([&] { return probe.log().find(done) != std::string::npos; },
                   KListenTimeoutMs + KSettleMs + count * (o.gapMs + 50))) {
        *error = std::string("the probe did not send its ") + what + ": " + probe.log();
        probe.terminate();
        return;
    }
    auto same = [](const Stamp& x, const Stamp& y) { return x.a == y.a && x.b == y.b; };
    // The last action's event, or a deadline.
    const std::string log = probe.log();
    const int64_t lastSent = stampAfter(log, "action " + std::to_string(count - 1) + " ");
    pollUntil(
        [&] {
            const auto stamps = watcher.stamps();
            return !stamps.empty() && stamps.back().ns >= lastSent && same(stamps.back(), want(count - 1));
        },
        KArriveMs);
    probe.terminate();
    const auto stamps = watcher.stamps();
    int64_t previous = 0;
    int missed = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t sent = stampAfter(log, "action " + std::to_string(i) + " ");
        if (sent < 0) continue;
        const Stamp wanted = want(i);
        const auto found = std::find_if(stamps.begin(), stamps.end(), [&](const Stamp& stamp) {
            return stamp.ns > previous && same(stamp, wanted);
        });
        if (found != stamps.end())
            out->push_back(double(found->ns - sent) / 1e6);
        else
            ++missed;
        previous = sent;
    }
    if (missed > 0)
        std::printf("%s %s: %d of %d %s never reached X\n", KTag, s.name.c_str(), missed, count, what);
}

// Moves alternate between two places; the first leaves wherever the
// pointer was.
void measureMoves(Server& s, const std::string& dir, const std::string& display, const Options& o,
                  Figures* f) {
    const auto watcher = motionWatcher(display);
    if (!watcher->ok()) {
        f->error = "no X connection for the watcher";
        return;
    }
    const long places[2][2] = {{400, 300}, {800, 600}};
    std::vector<std::string> actions;
    for (int i = 0; i < o.moves; ++i)
        actions.insert(actions.end(), {"--pointer", std::to_string(places[i % 2][0]) + "," +
                                                        std::to_string(places[i % 2][1]) + ",0"});
    measureActions(
        s, dir + "/" + s.name + "-moves.log", actions, o.moves, *watcher,
        [&](int i) {
            return Stamp{places[i % 2][0], places[i % 2][1], 0};
        },
        o, "moves", &f->moveMs, &f->error);
}

// Presses and releases of a and b by turns.
void measureKeys(Server& s, const std::string& dir, const std::string& display, const Options& o,
                 Figures* f) {
    const auto watcher = keyWatcher(display);
    if (!watcher->ok()) {
        f->error = "no X connection for the key watcher";
        return;
    }
    const long keysyms[2] = {XK_a, XK_b};
    std::vector<std::string> actions;
    for (int i = 0; i < o.keys; ++i) {
        const std::string keysym = std::to_string(keysyms[i % 2]);
        actions.insert(actions.end(), {"--key-down", keysym, "--key-up", keysym});
    }
    measureActions(
        s, dir + "/" + s.name + "-keys.log", actions, 2 * o.keys, *watcher,
        [&](int i) {
            return Stamp{i % 2 == 0, keysyms[(i / 2) % 2], 0};
        },
        o, "key events", &f->keyMs, &f->error);
}

void measureCopies(Server& s, const std::string& dir, const Options& o, Figures* f) {
    ChildProcess probe;
    std::string error;
    if (!probe.start({KVncProbe, "--no-files", "--patient", "--frames", "1000000", "--timeout-ms", "120000",
                      "--print-cut", "--stamp", "127.0.0.1:" + std::to_string(s.port)},
                     dir + "/" + s.name + "-copies.log", &error) ||
        !pollUntil([&] { return probe.log().find("frame 0") != std::string::npos; }, KListenTimeoutMs)) {
        f->error = "the cut-text probe did not start: " + error + probe.log();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(KSettleMs));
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
        else if (arg == "--clicks")
            o.clicks = std::min(60, std::max(1, value));
        else if (arg == "--keys")
            o.keys = std::min(125, std::max(1, value));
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
                    if (f->error.empty()) measureClicks(*s, dir, x.name(), o, f);
                    if (f->error.empty()) measureKeys(*s, dir, x.name(), o, f);
                    if (f->error.empty()) measureCopies(*s, dir, o, f);
                }
                s->process.terminate();
                if (!f->error.empty()) {
                    const std::string log = s->process.log();
                    std::printf("%s %s %s\n%s log (end):\n%s\n", KTag, s->name.c_str(), f->error.c_str(),
                                s->name.c_str(),
                                log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str());
                }
            }
            std::printf(
                "Xvfb %dx%d; TavroServer and x11vnc on it in turn, one vnc_probe client on 127.0.0.1.\n"
                "%d moves and %d key presses and releases, each %d ms apart, %d clicks (a move, then at\n"
                "once a press and a release elsewhere; %d ms between clicks), %d X copies (xclip start\n"
                "included); times in ms.\n",
                KWidth, KHeight, o.moves, 2 * o.keys, o.gapMs, o.clicks, o.gapMs, o.copies);
            std::printf("%-34s %12s %12s %12s\n", "metric", "TavroServer", "x11vnc", "ours/x11vnc");
            row("pointer move to X, median", a.moveMs, b.moveMs, 0.5);
            row("pointer move to X, p99", a.moveMs, b.moveMs, 0.99);
            row("click press to X, median", a.clickMs, b.clickMs, 0.5);
            row("click press to X, p99", a.clickMs, b.clickMs, 0.99);
            std::printf("%-34s %12d %12d\n", "clicks pressed elsewhere", a.misplaced, b.misplaced);
            row("key to X, median", a.keyMs, b.keyMs, 0.5);
            row("key to X, p99", a.keyMs, b.keyMs, 0.99);
            row("X copy to client, median", a.copyMs, b.copyMs, 0.5);
            row("X copy to client, p99", a.copyMs, b.copyMs, 0.99);
            std::printf("samples: moves %zu / %zu, clicks %zu / %zu, keys %zu / %zu, copies %zu / %zu\n",
                        a.moveMs.size(), b.moveMs.size(), a.clickMs.size(), b.clickMs.size(), a.keyMs.size(),
                        b.keyMs.size(), a.copyMs.size(), b.copyMs.size());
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
