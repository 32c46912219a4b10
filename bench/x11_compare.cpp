// bench_x11_compare: TavroServer (with its capture service) against x11vnc,
// both mirroring the same Xvfb and measured by the same client, vnc_probe
// (libvncclient), on loopback.
//
// Throughput: while a small Xlib painter shifts a detailed full-screen
// picture by a few pixels every frame (60 times a second), one client asks
// for the whole framebuffer again as soon as the previous full-screen update
// has ended (as bench_peer_compare does) for --seconds; the driver reports
// full-screen updates per second and the server's CPU time per update (the
// engine and its capture service together; x11vnc alone).
//
// Latency: on a still screen, an xlogo window is moved between two places
// with `xdotool windowmove`, the clock started before xdotool runs; a client
// asking for incremental updates reports the end of each update with a
// digest of the area both places cover, and the trial ends with the first
// update after which that area equals `xwd -root` of the moved screen. The
// driver reports the median and p99 of these times and each server's CPU
// time over the trials.
//
// Change latency: a solid 32 x 32 square (a typed character's size) or the
// whole root is filled with a new colour through Xlib, the clock read after
// XSync; each of 1 or 4 clients keeping an incremental request outstanding
// reports every update with a digest of the filled area, and a sample ends
// for a client with its first update after which that area holds the new
// colour. The samples are spread 10 to 40 ms apart, so they fall at every
// phase of a server's frame clock; the driver prints p50, p90, p99 and max,
// and the five slowest samples (one stall seen by every client, or a tail).
// On a busy machine the painter's XSync may return after a client already
// holds the change: such a sample counts as 0 ms (an update that completed
// after the fill was sent is accepted).
//
// Idle: with one client connected and nothing on the screen changing, the
// CPU time of the engine, its capture service and x11vnc, and of the X
// server (our cursor and pointer queries land there), over --idle-seconds;
// then the same with no client at all.
//
// During the no-client window the bench starts itself again with
// --clock-floor: a child whose three threads only sleep, one every 16 ms, one
// every 17 ms and one every 16.667 ms (the periods at which the engine's update
// tick, its frame bus producer and the capture service's tick wake while a
// client is connected), and which prints its own CPU time when the window
// ends. That time is printed as "the 3 fixed clocks alone": what waking at
// those periods costs on this machine before any work is done.
//
// The servers run side by side, each idle while the other is measured.
// Ratios are ours over x11vnc: above 1 is better for updates/s, below 1 for
// times and CPU.
//
// Usage: bench_x11_compare [--seconds S] [--moves N] [--encodings raw,hextile,zrle]
//                          [--latency-encodings raw,zrle] [--samples N] [--idle-seconds S]
//                          [--only moves,changes,idle,throughput] [--server PATH]
// --only runs the named parts alone (all by default). --server PATH measures
// another TavroServer build (its capture service beside it), for before and
// after figures from one machine state. Not run by ctest.

#include "tests/e2e/BenchFigures.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/XDesktop.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/FreePort.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {
namespace {

constexpr char KTag[] = "[x11_compare]";
constexpr int32_t KWidth = 1584;  // the engine's own request without -R: no fitting
constexpr int32_t KHeight = 1184;
constexpr int KListenTimeoutMs = 15'000;
constexpr int KTrialTimeoutMs = 3'000;  // one move reaching the client
constexpr int64_t KFrameNs = 16'666'667;
constexpr const char* KServiceComm = "TavroCaptureSer";  // the kernel's 15-character name
constexpr const char* KTavroServer = TAVRO_SERVER_BIN;
constexpr const char* KVncProbe = TAVRO_VNC_PROBE_BIN;

struct Options {
    double seconds = 3;
    int moves = 40;
    int samples = 50;         // per change latency row
    double idleSeconds = 10;  // per idle window
    std::vector<std::string> encodings{"raw", "hextile", "zrle"};
    std::vector<std::string> latencyEncodings{"raw", "zrle"};
    // The parts to run: moves (window-move latency), changes (typing-sized
    // and full-screen change latency), idle, throughput.
    std::vector<std::string> parts{"moves", "changes", "idle", "throughput"};
    std::string server;  // TavroServer to measure; empty: the one built beside this program
    bool wants(const std::string& part) const {
        return std::find(parts.begin(), parts.end(), part) != parts.end();
    }
};

bool parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--seconds")
            o->seconds = std::atof(value.c_str());
        else if (arg == "--moves")
            o->moves = std::atoi(value.c_str());
        else if (arg == "--encodings")
            o->encodings = splitList(value);
        else if (arg == "--latency-encodings")
            o->latencyEncodings = splitList(value);
        else if (arg == "--samples")
            o->samples = std::atoi(value.c_str());
        else if (arg == "--idle-seconds")
            o->idleSeconds = std::atof(value.c_str());
        else if (arg == "--only")
            o->parts = splitList(value);
        else if (arg == "--server")
            o->server = value;
        else
            return false;
    }
    for (const std::string& part : o->parts) {
        if (part != "moves" && part != "changes" && part != "idle" && part != "throughput") return false;
    }
    return argc % 2 == 1 && o->seconds > 0 && o->seconds <= 60 && o->moves > 0 && o->moves <= 1000 &&
           o->samples > 0 && o->samples <= 1000 && o->idleSeconds > 0 && o->idleSeconds <= 120;
}

// ---- the painter -------------------------------------------------------------

// An override-redirect window over the whole screen showing a detailed
// picture (noise, gradients, fine lines, small glyph-like blocks), shifted
// left by 4 pixels every frame once shown. Its own X connection, on its own
// thread.
class Painter {
public:
    bool start() {
        mDisplay = XOpenDisplay(nullptr);
        if (!mDisplay) return false;
        const int screen = DefaultScreen(mDisplay);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(mDisplay, screen);
        mWindow =
            XCreateWindow(mDisplay, RootWindow(mDisplay, screen), 0, 0, KWidth, KHeight, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        mPixmap = XCreatePixmap(mDisplay, mWindow, KWidth + KPeriod, KHeight,
                                unsigned(DefaultDepth(mDisplay, screen)));
        mGc = XCreateGC(mDisplay, mWindow, 0, nullptr);
        XGCValues values{};
        values.subwindow_mode = IncludeInferiors;
        mRootGc = XCreateGC(mDisplay, RootWindow(mDisplay, screen), GCSubwindowMode, &values);
        drawPicture(screen);
        XSync(mDisplay, False);
        mThread = std::thread([this] { run(); });
        return true;
    }
    void show() { mShow = true; }
    // Fills a rectangle of the root (over any window on it) with an RGB
    // colour; the monotonic clock once the X server has done it (*sent: as
    // the fill was sent).
    int64_t fillRoot(int x, int y, int w, int h, uint32_t rgb, int64_t* sent) {
        std::lock_guard<std::mutex> lock(mMutex);
        *sent = monotonicNs();
        XSetForeground(mDisplay, mRootGc, rgb);
        XFillRectangle(mDisplay, DefaultRootWindow(mDisplay), mRootGc, x, y, unsigned(w), unsigned(h));
        XSync(mDisplay, False);
        return monotonicNs();
    }
    void movePointer(int x, int y) {
        std::lock_guard<std::mutex> lock(mMutex);
        XWarpPointer(mDisplay, None, DefaultRootWindow(mDisplay), 0, 0, 0, 0, x, y);
        XSync(mDisplay, False);
    }
    ~Painter() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        if (mDisplay) XCloseDisplay(mDisplay);
    }

private:
    static constexpr int KPeriod = 256;  // the picture repeats after this many pixels across

    void drawPicture(int screen) {
        const int w = KWidth + KPeriod;
        XImage* image =
            XCreateImage(mDisplay, DefaultVisual(mDisplay, screen), unsigned(DefaultDepth(mDisplay, screen)),
                         ZPixmap, 0, nullptr, unsigned(w), KHeight, 32, 0);
        image->data = static_cast<char*>(std::malloc(size_t(image->bytes_per_line) * KHeight));
        uint32_t seed = 12345;
        for (int y = 0; y < KHeight; ++y) {
            for (int x = 0; x < w; ++x) {
                const int px = x % KPeriod + (x / KPeriod % 2) * 7;  // repeats across, so the shift wraps
                uint32_t r = 0, g = 0, b = 0;
                const int band = (y / 148) % 4;
                if (band == 0) {  // noise
                    seed = seed * 1103515245u + 12345u;
                    r = seed >> 24;
                    g = (seed >> 16) & 255;
                    b = (seed >> 8) & 255;
                } else if (band == 1) {  // gradients
                    r = uint32_t(px);
                    g = uint32_t(y % 256);
                    b = uint32_t((px + y) % 256);
                } else if (band == 2) {  // fine lines
                    const bool on = (px % 3 == 0) || (y % 4 == 0);
                    r = g = b = on ? 240 : 20;
                } else {  // glyph-like blocks on a light ground
                    const bool ink = ((px / 2) * 31 + (y / 2) * 17) % 11 < 3 && px % 9 < 7 && y % 14 < 11;
                    r = ink ? 30 : 235;
                    g = ink ? 30 : 232;
                    b = ink ? 60 : 220;
                }
                XPutPixel(image, x, y, (r << 16) | (g << 8) | b);
            }
        }
        XPutImage(mDisplay, mPixmap, mGc, image, 0, 0, 0, 0, unsigned(w), KHeight);
        XDestroyImage(image);
    }

    void run() {
        int offset = 0;
        auto next = std::chrono::steady_clock::now();
        while (!mStop) {
            std::unique_lock<std::mutex> lock(mMutex);
            if (mShow && !mShown) {
                XMapRaised(mDisplay, mWindow);
                mShown = true;
            }
            if (mShown) {
                offset = (offset + 4) % KPeriod;
                XCopyArea(mDisplay, mPixmap, mWindow, mGc, offset, 0, KWidth, KHeight, 0, 0);
                XSync(mDisplay, False);
            }
            lock.unlock();
            next += std::chrono::nanoseconds(KFrameNs);
            std::this_thread::sleep_until(next);
        }
    }

    Display* mDisplay = nullptr;
    Window mWindow = 0;
    Pixmap mPixmap = 0;
    GC mGc = nullptr;
    GC mRootGc = nullptr;  // draws on the root through its windows
    std::thread mThread;
    std::atomic<bool> mShow{false}, mStop{false};
    std::mutex mMutex;    // one thread on the X connection at a time
    bool mShown = false;  // the painter thread's own
};

// x11vnc sends a client that joins a still screen its first picture only
// once something on the screen changes (and, once it has served clients,
// often not even then: each of its parts below starts a fresh x11vnc):
// while a client of the peer waits for it, the top-left pixel changes every
// quarter second.
struct FirstPictureNudge {
    Painter& painter;
    bool ours;
    std::chrono::steady_clock::time_point last{};
    uint32_t colour = 0x000000;
    void operator()() {
        const auto now = std::chrono::steady_clock::now();
        if (ours || now - last < std::chrono::milliseconds(250)) return;
        last = now;
        colour ^= 0x102030;
        int64_t sent = 0;
        painter.fillRoot(0, 0, 1, 1, colour, &sent);
    }
};

// ---- servers ----------------------------------------------------------------

struct Server {
    std::string name;
    ChildProcess process;
    int port = 0;
    bool ours = false;

    // CPU seconds so far: for the engine, its capture service's too.
    double cpuSeconds() { return ownCpuSeconds() + serviceCpuSeconds(); }
    // The server process alone (the engine without its service).
    double ownCpuSeconds() {
        ProcFigures f;
        return readProcFigures(process.pid(), &f, nullptr) ? f.cpuSeconds : 0;
    }
    // The engine's capture service (0 for x11vnc).
    double serviceCpuSeconds() {
        double total = 0;
        ProcFigures f;
        if (!ours) return total;
        for (const pid_t service : childrenNamed(process.pid(), KServiceComm))
            if (readProcFigures(service, &f, nullptr)) total += f.cpuSeconds;
        return total;
    }
};

// The TavroServer this run measures.
std::string gServerBin = KTavroServer;

bool startServer(Server& s, const std::string& dir, const std::string& display) {
    s.port = Tavro::testing::freeServerPort();
    std::vector<std::string> args;
    if (s.ours)
        args = {gServerBin, "--port", std::to_string(s.port)};
    else
        args = {toolPath("x11vnc"),     "-display", display,   "-localhost", "-rfbport",
                std::to_string(s.port), "-forever", "-shared", "-nopw"};
    std::string error;
    if (s.port <= 0 || args[0].empty() || !s.process.start(args, dir + "/" + s.name + ".log", &error) ||
        !waitForListen(s.process, s.port, KListenTimeoutMs, &error)) {
        std::printf("%s %s did not start: %s\n", KTag, s.name.c_str(), error.c_str());
        return false;
    }
    return true;
}

// ---- the client ---------------------------------------------------------------

struct FrameLine {
    int index = -1;
    int64_t completeNs = 0;
    std::string digest;
};

std::vector<FrameLine> frameLines(const std::string& log) {
    std::vector<FrameLine> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("frame ", 0) != 0) continue;
        FrameLine f;
        f.index = std::atoi(line.c_str() + 6);
        const size_t at = line.find(" complete_ns=");
        if (at != std::string::npos) f.completeNs = std::atoll(line.c_str() + at + 13);
        const size_t d = line.find(" digest=");
        if (d != std::string::npos) f.digest = line.substr(d + 8, 16);
        lines.push_back(f);
    }
    return lines;
}

struct Throughput {
    bool ok = false;
    double updatesPerSecond = 0;
    double cpuMsPerUpdate = 0;
    std::string error;
};

Throughput measureThroughput(Server& s, const std::string& encoding, double seconds, const std::string& dir) {
    Throughput t;
    ChildProcess probe;
    std::string error;
    const std::string log = dir + "/" + s.name + "-" + encoding + "-throughput.log";
    const double cpuBefore = s.cpuSeconds();
    if (!probe.start({KVncProbe, "--encodings", encoding, "--full-requests", "--no-files", "--frames",
                      "100000000", "--timeout-ms", std::to_string(int(seconds * 1000) + 20'000),
                      "127.0.0.1:" + std::to_string(s.port)},
                     log, &error)) {
        t.error = error;
        return t;
    }
    // The measured time starts with the first whole frame.
    const auto firstDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (frameLines(probe.log()).empty() && probe.running() &&
           std::chrono::steady_clock::now() < firstDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    probe.terminate();
    const double cpuAfter = s.cpuSeconds();
    const std::vector<FrameLine> lines = frameLines(probe.log());
    if (lines.size() < 3) {
        t.error = "fewer than 3 full-screen updates: " + probe.log().substr(0, 300);
        return t;
    }
    const double span = double(lines.back().completeNs - lines.front().completeNs) / 1e9;
    const double updates = double(lines.size() - 1);
    t.ok = span > 0;
    t.updatesPerSecond = updates / span;
    t.cpuMsPerUpdate = (cpuAfter - cpuBefore) * 1000 / updates;
    return t;
}

// ---- latency -------------------------------------------------------------------

struct Spot {
    int x, y;
};
constexpr Spot KSpots[2] = {{200, 160}, {700, 520}};
constexpr int KLogoW = 260, KLogoH = 200;
// The area both places of the window cover.
constexpr int KAreaX = 200, KAreaY = 160, KAreaW = 700 + KLogoW - 200, KAreaH = 520 + KLogoH - 160;

std::string areaDigest(const Picture& p) {
    uint64_t h = 14695981039346656037ull;
    for (int y = KAreaY; y < KAreaY + KAreaH && y < p.height; ++y) {
        for (int x = KAreaX; x < KAreaX + KAreaW && x < p.width; ++x) {
            const uint32_t v = p.at(x, y);
            for (const uint32_t c : {(v >> 16) & 255u, (v >> 8) & 255u, v & 255u}) {
                h ^= c;
                h *= 1099511628211ull;
            }
        }
    }
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// The digest of the area once the screen has settled after a move.
bool settledDigest(std::string* digest) {
    std::string last;
    for (int i = 0; i < 50; ++i) {
        Picture p;
        if (!xwdPicture("", &p, nullptr)) return false;
        const std::string d = areaDigest(p);
        if (d == last) {
            *digest = d;
            return true;
        }
        last = d;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct Latency {
    bool ok = false;
    std::vector<double> ms;
    int missed = 0;
    double cpuPercent = 0;
    std::string error;
};

Latency measureLatency(Server& s, const std::string& encoding, const std::string& window,
                       const std::string (&digests)[2], int moves, const std::string& dir) {
    Latency l;
    ChildProcess probe;
    std::string error;
    const std::string area = std::to_string(KAreaX) + "," + std::to_string(KAreaY) + "," +
                             std::to_string(KAreaW) + "," + std::to_string(KAreaH);
    if (!probe.start(
            {KVncProbe, "--encodings", encoding, "--patient", "--no-files", "--digest", area, "--frames",
             "100000000", "--timeout-ms", std::to_string(moves * KTrialTimeoutMs + 30'000),
             "127.0.0.1:" + std::to_string(s.port)},
            dir + "/" + s.name + "-" + encoding + "-latency.log", &error)) {
        l.error = error;
        return l;
    }
    // The window starts at spot 0 and the client has seen it there.
    int at = 0;
    const auto seen = [&](int spot, int64_t after, int timeoutMs, int64_t* when) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline && probe.running()) {
            for (const FrameLine& f : frameLines(probe.log())) {
                if (f.completeNs > after && f.digest == digests[spot]) {
                    *when = f.completeNs;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    int64_t when = 0;
    if (!seen(0, 0, 15'000, &when)) {
        l.error = "the client never showed the window's first place: " + probe.log().substr(0, 300);
        return l;
    }
    const double cpuBefore = s.cpuSeconds();
    const int64_t startNs = monotonicNs();
    for (int i = 0; i < moves; ++i) {
        const int to = 1 - at;
        const int64_t t0 = monotonicNs();
        runOn("",
              {"xdotool", "windowmove", window, std::to_string(KSpots[to].x), std::to_string(KSpots[to].y)});
        if (seen(to, t0, KTrialTimeoutMs, &when))
            l.ms.push_back(double(when - t0) / 1e6);
        else
            ++l.missed;
        at = to;
        // The next move starts on a settled screen.
        std::string settled;
        settledDigest(&settled);
    }
    const double wall = double(monotonicNs() - startNs) / 1e9;
    l.cpuPercent = (s.cpuSeconds() - cpuBefore) / wall * 100;
    probe.terminate();
    l.ok = !l.ms.empty();
    if (!l.ok) l.error = "no move reached the client";
    return l;
}

// ---- change latency ----------------------------------------------------------------

// An area filled with one colour per sample, and the digest step the client
// samples it with.
struct FillArea {
    const char* name;
    int x, y, w, h, step;
};
// A typed character's size, away from the logo and the pointer.
constexpr FillArea KSquare{"typing 32x32", 1104, 816, 32, 32, 1};
// The whole root but the bottom rows, where x11vnc draws the pointer into
// the picture of a client that takes no cursor shapes.
constexpr FillArea KWholeRoot{"full screen", 0, 0, KWidth, KHeight - 32, 16};
constexpr uint32_t KFillColours[] = {0xd04020, 0x20a050, 0x3050d0, 0xe0c030, 0x8040b0};

// vnc_probe's digest of an area that holds one colour.
std::string solidDigest(const FillArea& a, uint32_t rgb) {
    uint64_t h = 14695981039346656037ull;
    for (int y = a.y; y < a.y + a.h; y += a.step) {
        for (int x = a.x; x < a.x + a.w; x += a.step) {
            for (const uint32_t c : {(rgb >> 16) & 255u, (rgb >> 8) & 255u, rgb & 255u}) {
                h ^= c;
                h *= 1099511628211ull;
            }
        }
    }
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

struct ChangeLatency {
    bool ok = false;
    std::vector<double> ms;  // every client's samples
    int missed = 0;
    std::string error;
};

// samples fills of the area, each timed from XSync to the update after which
// each of `clients` clients holds the new colour there.
ChangeLatency measureChanges(Server& s, Painter& painter, const std::string& encoding, const FillArea& area,
                             int clients, int samples, uint32_t* colour, const std::string& dir) {
    ChangeLatency l;
    std::vector<std::unique_ptr<ChildProcess>> probes;
    const std::string digest = std::to_string(area.x) + "," + std::to_string(area.y) + "," +
                               std::to_string(area.w) + "," + std::to_string(area.h) + "," +
                               std::to_string(area.step);
    for (int i = 0; i < clients; ++i) {
        auto probe = std::make_unique<ChildProcess>();
        std::string error;
        const std::string log = dir + "/" + s.name + "-" + encoding + "-change-" + std::to_string(area.w) +
                                "-" + std::to_string(clients) + "-" + std::to_string(i) + ".log";
        if (!probe->start({KVncProbe, "--encodings", encoding, "--no-files", "--digest", digest, "--frames",
                           "100000000", "--timeout-ms", std::to_string(samples * KTrialTimeoutMs + 30'000),
                           "127.0.0.1:" + std::to_string(s.port)},
                          log, &error)) {
            l.error = error;
            return l;
        }
        probes.push_back(std::move(probe));
    }
    // Every client has its first whole picture.
    const auto firstDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    FirstPictureNudge nudge{painter, s.ours};
    for (auto& probe : probes) {
        while (frameLines(probe->log()).empty() && probe->running() &&
               std::chrono::steady_clock::now() < firstDeadline) {
            nudge();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (frameLines(probe->log()).empty()) {
            l.error = "a client saw no first picture: " + probe->log().substr(0, 300);
            return l;
        }
    }
    std::mt19937 random(uint32_t(area.w * 131 + clients));
    std::uniform_int_distribution<int> gapUs(10'000, 40'000);
    for (int i = 0; i < samples; ++i) {
        uint32_t next = KFillColours[size_t(i) % std::size(KFillColours)];
        if (next == *colour) next = KFillColours[(size_t(i) + 1) % std::size(KFillColours)];
        *colour = next;
        const std::string want = solidDigest(area, next);
        int64_t sent = 0;
        const int64_t t0 = painter.fillRoot(area.x, area.y, area.w, area.h, next, &sent);
        std::vector<int64_t> when(probes.size(), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KTrialTimeoutMs);
        size_t done = 0;
        while (done < probes.size() && std::chrono::steady_clock::now() < deadline) {
            for (size_t p = 0; p < probes.size(); ++p) {
                if (when[p] != 0) continue;
                for (const FrameLine& f : frameLines(probes[p]->log())) {
                    if (f.completeNs > sent && f.digest == want) {
                        when[p] = f.completeNs;
                        ++done;
                        break;
                    }
                }
            }
            if (done < probes.size()) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        for (const int64_t w : when) {
            if (w != 0)
                l.ms.push_back(double(std::max<int64_t>(w - t0, 0)) / 1e6);
            else
                ++l.missed;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
    }
    for (auto& probe : probes)
        probe->terminate();
    l.ok = !l.ms.empty();
    if (!l.ok) l.error = "no change reached a client";
    return l;
}

// ---- idle cost ------------------------------------------------------------------------

struct IdleCost {
    bool ok = false;
    double own = 0, service = 0, xServer = 0;  // CPU seconds over the window
    std::string error;
};

double xServerCpu(pid_t xServer) {
    ProcFigures f;
    return readProcFigures(xServer, &f, nullptr) ? f.cpuSeconds : 0;
}

// CPU over `seconds` of nothing changing on the screen, with one client
// connected to s.
IdleCost measureIdle(Server& s, Painter& painter, pid_t xServer, double seconds, const std::string& dir) {
    IdleCost c;
    ChildProcess probe;
    std::string error;
    if (!probe.start({KVncProbe, "--encodings", "raw", "--no-files", "--frames", "100000000", "--timeout-ms",
                      std::to_string(int(seconds * 1000) + 30'000), "127.0.0.1:" + std::to_string(s.port)},
                     dir + "/" + s.name + "-idle.log", &error)) {
        c.error = error;
        return c;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    FirstPictureNudge nudge{painter, s.ours};
    while (frameLines(probe.log()).empty() && probe.running() &&
           std::chrono::steady_clock::now() < deadline) {
        nudge();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (frameLines(probe.log()).empty()) {
        c.error = "the client saw no first picture: " + probe.log().substr(0, 300);
        return c;
    }
    // The client's own arrival settles first.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double ownBefore = s.ownCpuSeconds(), serviceBefore = s.serviceCpuSeconds();
    const double xBefore = xServerCpu(xServer);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    c.own = s.ownCpuSeconds() - ownBefore;
    c.service = s.serviceCpuSeconds() - serviceBefore;
    c.xServer = xServerCpu(xServer) - xBefore;
    if (!probe.running()) {
        c.error = "the client left during the idle window: " + probe.log().substr(0, 300);
        return c;
    }
    probe.terminate();
    c.ok = true;
    return c;
}

// The clocks alone, for `seconds`: three threads, each waking at one of the
// engine's fixed periods; prints the process's CPU seconds.
int runClockFloor(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const auto clock = [end](std::chrono::microseconds period) {
        while (std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(period);
    };
    std::thread update(clock, std::chrono::microseconds(16000));
    std::thread producer(clock, std::chrono::microseconds(17000));
    std::thread service(clock, std::chrono::microseconds(16667));
    update.join();
    producer.join();
    service.join();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("clock floor cpu %.6f\n", cpu);
    return 0;
}

// Starts the clock floor in a child of this program; its CPU seconds are read
// from its log once it has ended (-1 when it failed).
struct ClockFloor {
    ChildProcess child;
    bool start(const char* self, double seconds, const std::string& dir) {
        std::string error;
        return child.start({self, "--clock-floor", std::to_string(seconds)}, dir + "/clock-floor.log",
                           &error);
    }
    double cpuSeconds() {
        int status = 0;
        if (!child.waitExit(30'000, &status)) return -1;
        const std::string log = child.log();
        const size_t at = log.find("clock floor cpu ");
        return at == std::string::npos ? -1 : std::atof(log.c_str() + at + 16);
    }
};

// ---- output --------------------------------------------------------------------

void printRow(const std::string& encoding, const std::string& metric, bool oursOk, double ours, bool theirsOk,
              double theirs, int decimals) {
    std::string ratio = "-";
    if (oursOk && theirsOk && theirs > 0) ratio = figure(true, ours / theirs, 2);
    std::printf("%-9s %-34s %12s %12s %10s\n", encoding.c_str(), metric.c_str(),
                figure(oursOk, ours, decimals).c_str(), figure(theirsOk, theirs, decimals).c_str(),
                ratio.c_str());
}

}  // namespace
}  // namespace Tavro::E2e

int main(int argc, char** argv) {
    using namespace Tavro::E2e;
    if (argc == 3 && std::strcmp(argv[1], "--clock-floor") == 0) return runClockFloor(std::atof(argv[2]));
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: bench_x11_compare [--seconds S] [--moves N] [--encodings a,b] "
                     "[--latency-encodings a,b] [--samples N] [--idle-seconds S] "
                     "[--only moves,changes,idle,throughput] [--server PATH]\n");
        return 2;
    }
    if (!o.server.empty()) gServerBin = o.server;
    for (const char* tool : {"Xvfb", "x11vnc", "xdotool", "xlogo", "xwd", "xsetroot"}) {
        if (toolPath(tool).empty()) {
            std::fprintf(stderr, "%s %s is missing (scripts/install-deps installs it)\n", KTag, tool);
            return 1;
        }
    }
    char dirName[] = "/tmp/tavro-x11-compare-XXXXXX";
    if (!mkdtemp(dirName)) return 1;
    const std::string dir = dirName;
    const std::string world = dir + "/world";
    std::filesystem::create_directory(world);
    std::filesystem::permissions(world, std::filesystem::perms::owner_all);
    ::setenv("TAVRO_SIM_DIR", world.c_str(), 1);

    tavro_test::Xvfb xvfb(KWidth, KHeight);  // sets DISPLAY
    if (!xvfb.ok()) {
        std::fprintf(stderr, "%s Xvfb did not start\n", KTag);
        return 1;
    }
    // The painter's connection also keeps the X server from resetting itself
    // (root colour and all) whenever a short-lived tool leaves.
    Painter painter;
    if (!painter.start()) {
        std::fprintf(stderr, "%s the painter cannot open the display\n", KTag);
        return 1;
    }
    runOn("", {"xsetroot", "-solid", "#2a5d8f"});

    Server ours, theirs;
    ours.name = "TavroServer";
    ours.ours = true;
    theirs.name = "x11vnc";
    if (!startServer(ours, dir, xvfb.name()) || !startServer(theirs, dir, xvfb.name())) return 1;
    // The pointer in the far corner, away from the measured area: x11vnc
    // draws the cursor into the picture of a client that takes no cursor
    // shapes, as vnc_probe here does not, where it last saw the pointer move.
    painter.movePointer(KWidth - 12, KHeight - 12);
    painter.movePointer(KWidth - 8, KHeight - 8);

    std::printf(
        "Xvfb %dx%d; TavroServer + TavroCaptureService and x11vnc on it, one vnc_probe client on 127.0.0.1.\n"
        "Throughput: whole-frame requests back to back for %.1f s while the picture shifts every frame.\n"
        "Latency: xdotool windowmove of an xlogo window to the client's completed update showing it, %d "
        "moves;\n"
        "a 32x32 square and the whole root filled through Xlib (clock after XSync) to each client's update\n"
        "holding it, %d samples 10-40 ms apart, 1 and 4 clients keeping a request outstanding.\n"
        "Idle: %.0f s with one client and nothing changing, then with none.\n"
        "CPU: user + system time (the engine with its capture service unless split). Logs: %s\n\n",
        KWidth, KHeight, o.seconds, o.moves, o.samples, o.idleSeconds, dir.c_str());
    std::printf("%-9s %-34s %12s %12s %10s\n", "encoding", "metric", "TavroServer", "x11vnc", "ours/x11vnc");

    // Latency first, on a still screen that both servers have seen from
    // their start: an xlogo window on the bare root.
    ChildProcess logo;
    std::string error;
    std::string window, digests[2];
    if (!logo.start({toolPath("xlogo"), "-geometry",
                     std::to_string(KLogoW) + "x" + std::to_string(KLogoH) + "+" +
                         std::to_string(KSpots[1].x) + "+" + std::to_string(KSpots[1].y)},
                    dir + "/xlogo.log", &error) ||
        runOn("", {"xdotool", "search", "--sync", "--onlyvisible", "--class", "xlogo"}, &window, 10'000) !=
            0) {
        std::printf("%s xlogo did not start: %s\n", KTag, error.c_str());
        return 1;
    }
    window = window.substr(0, window.find('\n'));
    for (int spot : {1, 0}) {
        runOn("", {"xdotool", "windowmove", "--sync", window, std::to_string(KSpots[spot].x),
                   std::to_string(KSpots[spot].y)});
        if (!settledDigest(&digests[spot])) {
            std::printf("%s the screen does not settle\n", KTag);
            return 1;
        }
    }
    for (const std::string& e : o.wants("moves") ? o.latencyEncodings : std::vector<std::string>{}) {
        Latency a = measureLatency(ours, e, window, digests, o.moves, dir);
        runOn("", {"xdotool", "windowmove", "--sync", window, std::to_string(KSpots[0].x),
                   std::to_string(KSpots[0].y)});
        Latency b = measureLatency(theirs, e, window, digests, o.moves, dir);
        runOn("", {"xdotool", "windowmove", "--sync", window, std::to_string(KSpots[0].x),
                   std::to_string(KSpots[0].y)});
        printRow(e, "move latency median ms", a.ok, percentile(a.ms, 0.5), b.ok, percentile(b.ms, 0.5), 2);
        printRow("", "move latency p99 ms", a.ok, percentile(a.ms, 0.99), b.ok, percentile(b.ms, 0.99), 2);
        printRow("", "cpu % during the moves", a.ok, a.cpuPercent, b.ok, b.cpuPercent, 1);
        for (const auto* run : {&a, &b}) {
            const char* who = run == &a ? "TavroServer" : "x11vnc";
            if (run->missed > 0)
                std::printf("%s %s %s: %d of %d moves did not reach the client within %d ms\n", KTag, who,
                            e.c_str(), run->missed, o.moves, KTrialTimeoutMs);
            if (!run->error.empty()) std::printf("%s %s %s: %s\n", KTag, who, e.c_str(), run->error.c_str());
        }
        std::fflush(stdout);
    }
    // Typing-sized and full-screen changes on the still screen, then the idle
    // cost, before the painter covers it.
    uint32_t squareColour = 0, rootColour = 0;
    const auto printChange = [](const std::string& e, const std::string& what, const ChangeLatency& a,
                                const ChangeLatency& b) {
        printRow(e, what + " p50 ms", a.ok, percentile(a.ms, 0.5), b.ok, percentile(b.ms, 0.5), 2);
        printRow("", what + " p90 ms", a.ok, percentile(a.ms, 0.9), b.ok, percentile(b.ms, 0.9), 2);
        printRow("", what + " p99 ms", a.ok, percentile(a.ms, 0.99), b.ok, percentile(b.ms, 0.99), 2);
        printRow("", what + " max ms", a.ok, percentile(a.ms, 1), b.ok, percentile(b.ms, 1), 2);
        printRow("", what + " samples", a.ok, double(a.ms.size()), b.ok, double(b.ms.size()), 0);
        // The slowest samples, to tell one stall from a slow tail.
        for (const auto* run : {&a, &b}) {
            if (!run->ok) continue;
            // Each with its place in the run ("#n"), to tell a first-sample
            // stall from one anywhere.
            std::vector<size_t> order(run->ms.size());
            for (size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::sort(order.begin(), order.end(),
                      [&](size_t x, size_t y) { return run->ms[x] > run->ms[y]; });
            order.resize(std::min<size_t>(order.size(), 5));
            std::string text;
            for (const size_t i : order)
                text += " " + figure(true, run->ms[i], 1) + "#" + std::to_string(i);
            std::printf("%s %s %s slowest ms:%s\n", KTag, run == &a ? "TavroServer" : "x11vnc", what.c_str(),
                        text.c_str());
        }
        for (const auto* run : {&a, &b}) {
            const char* who = run == &a ? "TavroServer" : "x11vnc";
            if (run->missed > 0)
                std::printf("%s %s %s %s: %d samples did not reach a client within %d ms\n", KTag, who,
                            e.c_str(), what.c_str(), run->missed, KTrialTimeoutMs);
            if (!run->error.empty())
                std::printf("%s %s %s %s: %s\n", KTag, who, e.c_str(), what.c_str(), run->error.c_str());
        }
        std::fflush(stdout);
    };
    const auto freshPeer = [&] {
        theirs.process.terminate();
        return startServer(theirs, dir, xvfb.name());
    };
    for (const std::string& e : o.wants("changes") ? o.latencyEncodings : std::vector<std::string>{}) {
        for (const int clients : {1, 4}) {
            const std::string what = std::string(KSquare.name) + ", " + std::to_string(clients) +
                                     (clients == 1 ? " client" : " clients");
            const ChangeLatency a =
                measureChanges(ours, painter, e, KSquare, clients, o.samples, &squareColour, dir);
            const ChangeLatency b = freshPeer() ? measureChanges(theirs, painter, e, KSquare, clients,
                                                                 o.samples, &squareColour, dir)
                                                : ChangeLatency{};
            printChange(e, what, a, b);
        }
        const std::string what = std::string(KWholeRoot.name) + ", 1 client";
        const ChangeLatency a = measureChanges(ours, painter, e, KWholeRoot, 1, o.samples, &rootColour, dir);
        const ChangeLatency b =
            freshPeer() ? measureChanges(theirs, painter, e, KWholeRoot, 1, o.samples, &rootColour, dir)
                        : ChangeLatency{};
        printChange(e, what, a, b);
    }
    if (o.wants("idle")) {
        const IdleCost a = measureIdle(ours, painter, xvfb.pid(), o.idleSeconds, dir);
        const IdleCost b =
            freshPeer() ? measureIdle(theirs, painter, xvfb.pid(), o.idleSeconds, dir) : IdleCost{};
        const std::string idle = "idle " + figure(true, o.idleSeconds, 0) + " s, 1 client:";
        std::printf("%s\n", idle.c_str());
        printRow("", "engine / x11vnc cpu s", a.ok, a.own, b.ok, b.own, 3);
        printRow("", "capture service cpu s", a.ok, a.service, false, 0, 3);
        printRow("", "server in all cpu s", a.ok, a.own + a.service, b.ok, b.own, 3);
        printRow("", "X server cpu s", a.ok, a.xServer, b.ok, b.xServer, 3);
        for (const auto* run : {&a, &b})
            if (!run->error.empty())
                std::printf("%s %s idle: %s\n", KTag, run == &a ? "TavroServer" : "x11vnc",
                            run->error.c_str());
        // No client at all: both servers in one window, the X server's time
        // shared by them.
        const double oursBefore = ours.cpuSeconds(), theirsBefore = theirs.cpuSeconds();
        const double xBefore = xServerCpu(xvfb.pid());
        ClockFloor floor;
        const bool floorStarted = floor.start(argv[0], o.idleSeconds, dir);
        std::this_thread::sleep_for(std::chrono::duration<double>(o.idleSeconds));
        std::printf("idle %s s, no client:\n", figure(true, o.idleSeconds, 0).c_str());
        printRow("", "server in all cpu s", true, ours.cpuSeconds() - oursBefore, true,
                 theirs.cpuSeconds() - theirsBefore, 3);
        printRow("", "X server cpu s (both)", true, xServerCpu(xvfb.pid()) - xBefore, false, 0, 3);
        const double floorCpu = floorStarted ? floor.cpuSeconds() : -1;
        printRow("", "the 3 fixed clocks alone cpu s", floorCpu >= 0, floorCpu, false, 0, 3);
        std::fflush(stdout);
    }
    // Throughput on the shifting picture, over everything else.
    painter.show();
    for (const std::string& e : o.wants("throughput") ? o.encodings : std::vector<std::string>{}) {
        const Throughput a = measureThroughput(ours, e, o.seconds, dir);
        const Throughput b = measureThroughput(theirs, e, o.seconds, dir);
        printRow(e, "full-screen updates/s", a.ok, a.updatesPerSecond, b.ok, b.updatesPerSecond, 1);
        printRow("", "cpu ms/update", a.ok, a.cpuMsPerUpdate, b.ok, b.cpuMsPerUpdate, 2);
        if (!a.error.empty()) std::printf("%s TavroServer %s: %s\n", KTag, e.c_str(), a.error.c_str());
        if (!b.error.empty()) std::printf("%s x11vnc %s: %s\n", KTag, e.c_str(), b.error.c_str());
        std::fflush(stdout);
    }
    logo.terminate();
    ours.process.terminate();
    theirs.process.terminate();
    std::error_code ignored;
    std::filesystem::remove_all(world, ignored);
    return 0;
}
