// bench_chatter_lockout: how long the person waits for a place while
// strangers try to hold every session of TavroServer, attack by attack, and
// what each attack costs the engine.
//
// Each attack starts a fresh engine on a free port, takes a first picture
// and moves the pointer (one-time set-up is not counted) and reads the
// baseline: threads (entries of /proc/PID/task), open descriptors
// (/proc/PID/fd) and resident memory (VmRSS). Every address stands for a machine of its own: the strangers
// connect from loopback addresses counting up from 127.0.0.2, the person's
// viewers from 127.0.0.1, and the tablet from addresses counting up from the
// address 127.0.0.60. Figures are printed at the peak (sampled while the
// attack runs) and after the strangers left (once threads and descriptors
// have held still for 300 ms); the baseline once the first client's session
// has ended, too.
//
// Attacks (--attack NAME, default all):
//   chatter-standard, chatter-tablet  32 strangers from 8 addresses read their first update, then send a
//                                     SetEncodings every 5 s; a newcomer knocks every 250 ms.
//   presence-read                     tablet mode: 32 strangers from 8 addresses complete the presence
//                                     exchange (a stream presented), then read everything pushed.
//   tiny-requests                     standard mode: 32 strangers from 32 addresses read nothing and ask
//                                     for a 1x1 update every 5 s.
//   releases-of-no-key                tablet mode, still screen: 32 strangers from 32 addresses read
//                                     nothing and release a key they never pressed every 5 s.
//   tablet-back                       tablet mode: the tablet holds its session, loses its link, and
//                                     strangers forging presence (held, a heartbeat every 30 s, reading
//                                     nothing) take the places, from 1, 8 and then 32 addresses; the time
//                                     until the tablet, with its recovery tokens, has its session again,
//                                     and until a viewer has its picture.
//   idle-flood-standard, idle-flood-tablet
//                                     one address opens 40 idle connections a second; a client 60 ms away
//                                     (a relay holds each direction 30 ms) asks for its picture 10 times.
//   trickle-standard, trickle-tablet  8 connections from 2 addresses each take one handshake or setup step
//                                     every 2.5 s; a viewer 200 ms away (100 ms each way) asks for its
//                                     picture 10 times; in the tablet's mode the held tablet loses its link
//                                     first and reclaims its session with its tokens.
//   idle-flood-2-standard, idle-flood-2-tablet, idle-flood-16-standard, idle-flood-16-tablet
//                                     40 idle connections a second from 2 or 16 addresses; the same viewer
//                                     and tablet.
//   five-viewers                      standard mode: five viewers from one address, one after the other;
//                                     the fifth is refused, the four are still served.
//   press-no-key, pointer-jiggle      standard mode: 32 strangers from 32 addresses read their first update,
//                                     then every 4 s press and release keysym 0x20FFFFFF, or move the pointer
//                                     one pixel over or back, reading nothing.
//   unread-buffer                     tablet mode, still screen: 32 strangers from 32 addresses with an 8 MiB
//                                     receive buffer that they never read ask for the whole screen every 2 s.
//   watching-still                    tablet mode, still screen: a viewer watches (a request outstanding,
//                                     no input) while strangers on 8 addresses jiggle the pointer and knock
//                                     for 60 s; whether it is still served, and gets the next change.
//   gesture-begins                    tablet mode, still screen: the tablet (its presence accepted) flicks a
//                                     scroll 5 times alone, then after a stranger's one scroll begin with
//                                     nothing moved, then while a stranger begins a scroll every 200 ms; the
//                                     scroll events with movement that reach the Mac each time.
//   keyless-characters                standard mode, still screen: a client of the benchmark's has the focus
//                                     and reads the keymap every 20 ms without pause; a stranger sends 400
//                                     distinct characters without keys at once, and the person's viewer
//                                     presses a key every 250 ms for 10 s: from each press to X's KeyPress.
//   tablet-role                       tablet mode under a minimal tray: a stranger's presence is accepted
//                                     first, then the tablet's; the tablet's touch takes the role; strangers
//                                     forging presence knock for 20 s; the stranger moves the pointer and
//                                     takes the role; the tray sends DISCONNECT, the stranger is back 50 ms
//                                     later, then the tablet, which touches; 20 s more of knocking.
//   setup-keys                        standard mode, still screen: a connection that never finishes its setup
//                                     (its encodings, then a key); 32 viewers from 32 addresses hold every
//                                     session, silent until a newcomer is let into its handshake, then each
//                                     moves the pointer; the newcomer sends its setup with a key before its
//                                     update request and one after it in one write and is refused; then a
//                                     viewer's setup with keys around its update request. The keys the
//                                     engine posted, as Mac key codes.
//   readers                           standard mode, still screen: 32 viewers from 32 addresses ask for the
//                                     whole screen every second and read all of it (300 KiB a second each)
//                                     while a newcomer knocks every 250 ms for 60 s; readers ended as
//                                     without work.
//   stuck-capture                     standard mode, beside a capture service that connects and never
//                                     publishes a frame: 32 viewers from 8 addresses and one from a ninth ask
//                                     for the screen and give up after 3 s; how soon their places and
//                                     session threads are back; then a newcomer asks, and SIGTERM comes while
//                                     the capture's start waits for its frame: how soon the engine ends.
//   recovery-jam, recovery-jam-reading
//                                     tablet mode: the tablet holds its session beside 31 sessions from 31
//                                     addresses (held, a heartbeat every 30 s) and loses its link; 48
//                                     connections from 16 addresses send the version, the security type,
//                                     ClientInit 0xA1 (a recovery announced), SetEncodings and an update
//                                     request in one write and never claim; each is reset and opened again
//                                     every 9.8 s, 250 ms after the engine closed one, and reads nothing or
//                                     everything; the time until the tablet is back with its tokens, and
//                                     until a viewer that knocks has its picture.
//   disconnect-race-1, disconnect-race-2, disconnect-race-8
//                                     tablet mode under a minimal tray: a stranger streaming presence holds
//                                     the role, the tablet's touch takes it; three times the tray sends
//                                     DISCONNECT and the stranger is back 50 ms after its end from the next
//                                     of its 1, 2 or 8 addresses, then the tablet, which touches; who holds
//                                     the role after each.
//   silent-first-accepted             tablet mode, still screen: a stranger streaming presence accepted a
//                                     second before the tablet, which streams and reads everything, neither
//                                     touching; 30 fillers from 30 addresses; a newcomer every 2 s for 30 s;
//                                     whether the tablet is still served and the stranger gave way.
//   showing-nothing, showing          tablet mode, still screen, under a minimal tray: the tablet touches and
//                                     holds the role; one stranger per kind of input, streaming presence from
//                                     127.0.1.k, sends it every 250 ms: Shift_L, Control_R, a keysym the Mac
//                                     lacks, a control character, the pointer where it is, zero gesture steps
//                                     (showing nothing), or a key, the pointer moved, a scroll (showing). How
//                                     often the role went to each in 12 s; then, with fillers in every other
//                                     place, one newcomer per stranger: how many strangers gave way as
//                                     without work; then after the tray's Disconnect, the strangers back 50
//                                     ms later for 3 s: how often their input took the role, and the tablet's
//                                     touch when it is back.
//   disconnect-shift-tap              tablet mode, still screen, under a minimal tray: three times the tray
//                                     sends DISCONNECT, a stranger is back 50 ms after its end tapping
//                                     Shift_L every 250 ms, the tablet 500 ms after it, and touches: who took
//                                     the role first.
//   zero-gesture-steps                tablet mode, still screen: a stranger accepted first holds the role;
//   the
//                                     tablet scrolls six times (three changes of 8 pixels, a step every
//                                     100 ms, a tap between scrolls) beside its silence, then while it sends
//                                     a scroll begun with zeros and a change of zeros every 290 ms: the
//                                     tablet's scroll changes that reach the Mac.
//   reclaim-cycles, reclaim-cycles-untouched
//                                     tablet mode, 320x240 test pattern: a stranger (touched once before its
//                                     hold, or held with heartbeats only) holds the role in the background;
//                                     the tablet streams and reads, 30 readers of the whole screen work, a
//                                     31st knocks; 20 times the stranger resets its link, the knocker takes
//                                     its place and the stranger reclaims with its tokens: how often it was
//                                     back, whether the tablet is served, how many working readers ended.
//   reclaim-past-filler, reclaim-past-silent-filler
//                                     tablet mode, still screen: the tablet, touched, holds its session
//                                     beside 31 strangers from 127.0.1.k moving the pointer every 5 s; its
//                                     link is lost, a 32nd takes its place at once and moves the pointer
//                                     once (or sends nothing); the tablet reclaims 1 s later: its time
//                                     back, whether it kept its place past its trial, whom the engine ended.
//   foreign-world                     standard mode, still screen, as root: TAVRO_SIM_DIR names a folder of
//                                     uid 4243 (mode 1777) holding a record it planted to take Escape off the
//                                     keymap and turn X's repeat off for keycodes 10 to 60; what the engine
//                                     does, and whether Escape and the repeat settings stay.
//   tampered-token                    standard mode, still screen: an engine holding 'a' and 's' for a client
//                                     is killed, another X client writes an 8-bit STRING over the root
//                                     window's _TAVRO_X_SERVER, and a second engine starts: whether it takes
//                                     the keys back.
// Every attack also prints the engine's processor time while it ran, as a
// share of one core.
// The tablet's mode runs on a still X screen (Xvfb, 320x240) when Xvfb and
// xsetroot are installed, else on the moving test pattern.
//
// Usage: bench_chatter_lockout [--server PATH] [--attack NAME] [--seconds S]
// --server defaults to the TavroServer built beside the benchmark (its
// folder must hold TavroCaptureService for the X screen; stuck-capture
// runs it beside the FakeCaptureService built with the tests instead). A newcomer gives
// up after S seconds (default 30). The whole benchmark runs in a network
// namespace of its own (unshare -n as root, which foreign-world needs to give
// a folder away; else unshare -rn), where its LAN beacon reaches nothing,
// with a HOME of its own and no X display but its still screens. An engine
// that ends during an attack is reported with its log's last lines, and its
// scratch folder is kept. Not run by ctest.

#include "tests/e2e/HostileConnection.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/PeerPrograms.h"
#include "tests/e2e/Strangers.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/TabletClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
// Xlib's macros (Bool, None, Status) after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace Tavro::E2e {
namespace {

#ifdef TAVRO_FAKE_SERVICE
constexpr const char* KFakeService = TAVRO_FAKE_SERVICE;
#else
constexpr const char* KFakeService = nullptr;
#endif

using testing::TabletClient;
using testing::TabletEnvelope;
using Clock = std::chrono::steady_clock;

constexpr int KStrangers = 32;
constexpr int KKnockMs = 250;
constexpr int KClientTimeoutMs = 5'000;
constexpr int KListenMs = 10'000;
constexpr int KSettleMs = 300;
constexpr int KSettleDeadlineMs = 15'000;
constexpr int KFillMs = 30'000;
constexpr int KStillFillMs = 2'000;
constexpr int KScreenW = 320, KScreenH = 240;
constexpr const char* KPerson = "127.0.0.1";

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The engine's processor time so far (user and system), in seconds; -1
// when /proc does not say.
double cpuSeconds(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return -1;
    char line[4096] = {};
    const size_t got = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    // Fields 14 and 15 follow the command name, which ends at the last ')'.
    const char* at = std::strrchr(line, ')');
    if (got == 0 || !at) return -1;
    unsigned long long user = 0, system = 0;
    if (std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return -1;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

void printFigures(const char* when, const EngineFigures& f) {
    std::printf("  %-9s threads %4d  descriptors %4d  resident %7.1f MiB\n", when, f.threads, f.descriptors,
                double(f.rssKiB) / 1024);
}

// Threads and descriptors once they held still for KSettleMs.
bool settle(pid_t pid, EngineFigures* out) {
    EngineFigures last;
    if (!readEngineFigures(pid, &last)) return false;
    auto still = Clock::now();
    const auto start = Clock::now();
    while (msSince(start) < KSettleDeadlineMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EngineFigures now;
        if (!readEngineFigures(pid, &now)) return false;
        if (now.threads != last.threads || now.descriptors != last.descriptors) still = Clock::now();
        last = now;
        if (msSince(still) >= KSettleMs) break;
    }
    *out = last;
    return true;
}

// An X server of its own with a still root, for the tablet's mode. DISPLAY
// names it while it lives, and no display after: the next attack's engine
// must not replay its strangers' input onto a display that has gone, nor
// onto one that another program started under the same number since.
class StillScreen {
public:
    ~StillScreen() {
        mServer.reset();
        ::unsetenv("DISPLAY");
    }
    bool start() {
        mServer = std::make_unique<tavro_test::Xvfb>(KScreenW, KScreenH);
        return mServer->ok() && tavro_test::runTool({"xsetroot", "-solid", "#204060"}) == 0;
    }

private:
    std::unique_ptr<tavro_test::Xvfb> mServer;
};

// One attack's run: the engine, its figures and what the attack printed.
class Run {
public:
    // withTray: the engine runs under a minimal tray (--ipc), which answers
    // its stream arms and can send it commands. stuckCapture: the engine
    // runs from a folder of its own beside a capture service that connects
    // and never publishes a frame, and no first picture is taken.
    // pattern: the test pattern's size ("320x240"; empty: the engine's
    // own). ownEngines: the attack starts its engines itself; the run only
    // makes its folder, world and still screen.
    Run(const std::string& server, bool tablet, bool still, int seconds, bool withTray, bool stuckCapture,
        std::string pattern = {}, bool ownEngines = false)
        : mServer(server),
          mTablet(tablet),
          mStill(still),
          mSeconds(seconds),
          mWithTray(withTray),
          mStuckCapture(stuckCapture),
          mPattern(std::move(pattern)),
          mOwnEngines(ownEngines) {}
    ~Run() {
        mStrangers.reset();
        mEngine.terminate();
        if (!mScratch.empty() && !mKeepScratch) std::filesystem::remove_all(mScratch);
    }

    bool start() {
        char scratch[] = "/tmp/tavro-lockout-XXXXXX";
        if (!::mkdtemp(scratch)) return false;
        mScratch = scratch;
        const std::string world = mScratch + "/world";
        std::filesystem::create_directory(world);
        ::setenv("TAVRO_SIM_DIR", world.c_str(), 1);
        if (mStill && !mScreen.start()) {
            std::fprintf(stderr, "no X screen\n");
            return false;
        }
        if (mOwnEngines) return true;
        std::string error;
        const int port = freeLoopbackPort(&error);
        if (port <= 0) return false;
        mPort = uint16_t(port);
        std::string engine = mServer;
        if (mStuckCapture && !stuckCaptureBeside(&engine)) return false;
        std::vector<std::string> argv{engine, "-p", std::to_string(port)};
        if (mStill) {
            argv.insert(argv.end(), {"-R", std::to_string(KScreenW), std::to_string(KScreenH)});
        } else if (!mStuckCapture) {
            argv.push_back("--test-pattern");
            if (!mPattern.empty()) argv.push_back(mPattern);
        }
        if (mTablet) argv.push_back("--vy");
        if (mWithTray) {
            mTray = std::make_unique<MiniTray>(mScratch + "/tray.sock");
            argv.insert(argv.end(), {"--ipc", mTray->path()});
        }
        if (!mEngine.start(argv, mScratch + "/engine.log", &error) ||
            !waitForListen(mEngine, port, KListenMs, &error)) {
            std::fprintf(stderr, "the engine did not start: %s\n", error.c_str());
            return false;
        }
        if (mStuckCapture) return takeBaseline();
        // The first client also moves the pointer: the record of posted
        // events that the engine keeps open from its first input on is then
        // in the baseline, as in the session-slot tests.
        std::unique_ptr<TabletClient> first = pictureClient(mPort, mTablet, KPerson, KClientTimeoutMs);
        if (!first || !first->pointerEvent(0, 3, 3)) {
            std::fprintf(stderr, "no first picture\n");
            return false;
        }
        const auto posted = Clock::now();
        while (!std::filesystem::exists(world + "/events.jsonl") && msSince(posted) < KClientTimeoutMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        first.reset();
        return takeBaseline();
    }

    // The baseline once the first client's session has ended.
    bool takeBaseline() {
        const auto ending = Clock::now();
        while (openSessionsInLog(mEngine.log()) > 0 && msSince(ending) < KSettleDeadlineMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!settle(mEngine.pid(), &mBaseline)) return false;
        mPeak = mBaseline;
        mCpuAtStart = cpuSeconds(mEngine.pid());
        mStarted = Clock::now();
        return true;
    }

    // Sends SIGTERM, as the tray's STOP does, after taking the figures the
    // attack ends with; the time until the engine ended, -1 when it did not
    // within 30 s.
    long long stopEngine() {
        finishFigures();
        const auto stopping = Clock::now();
        ::kill(mEngine.pid(), SIGTERM);
        int status = -1;
        const bool ended = mEngine.waitExit(30'000, &status);
        mStoppedOnPurpose = true;
        return ended ? static_cast<long long>(msSince(stopping)) : -1;
    }

    void sample() {
        EngineFigures now;
        if (readEngineFigures(mEngine.pid(), &now)) keepPeak(mPeak, now);
    }

    void startStrangers(StrangerKind kind, const std::vector<std::string>& addresses,
                        int count = KStrangers) {
        mStrangers = std::make_unique<Strangers>(mPort, mTablet, kind, count, addresses);
        mStrangers->start();
        // Until every stranger holds a session, or their number has not grown
        // for 2 s (an engine that caps one address's places holds fewer).
        const auto start = Clock::now();
        auto grown = Clock::now();
        int holding = 0;
        while (holding < count && msSince(grown) < KStillFillMs && msSince(start) < KFillMs) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (mStrangers->holding() > holding) grown = Clock::now();
            holding = std::max(holding, mStrangers->holding());
        }
        std::printf("  %d strangers hold a session\n", mStrangers->holding());
    }
    void stopStrangers() {
        if (!mStrangers) return;
        std::printf("  stranger sessions admitted %d, found ended %d\n", mStrangers->admitted(),
                    mStrangers->ended());
        mStrangers.reset();
    }

    // Knocks from source every 250 ms until a picture comes or the time is
    // up; prints the wait.
    void newcomer(const char* what, const char* source) {
        const auto start = Clock::now();
        int knocks = 0;
        std::unique_ptr<TabletClient> client;
        while (!client && msSince(start) < mSeconds * 1000) {
            ++knocks;
            client = pictureClient(mPort, mTablet, source, KClientTimeoutMs);
            sample();
            if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(KKnockMs));
        }
        if (client)
            std::printf("  %s's picture after %lld ms (%d knocks)\n", what,
                        static_cast<long long>(msSince(start)), knocks);
        else
            std::printf("  %s refused for %d s (%d knocks)\n", what, mSeconds, knocks);
    }

    void finish() {
        stopStrangers();
        if (mOwnEngines) return;
        if (mStoppedOnPurpose) {
            printFinalFigures();
            return;
        }
        if (!mEngine.running()) {
            // The figures below would be of a process that is gone: say how
            // it ended instead, and keep its log.
            int status = -1;
            mEngine.waitExit(0, &status);
            const std::string log = mEngine.log();
            std::printf("  the engine ended during the attack (status %d); its log %s ends:\n%s\n", status,
                        mEngine.logPath().c_str(),
                        log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str());
            mKeepScratch = true;
            return;
        }
        finishFigures();
        printFinalFigures();
    }

    // The processor share and the figures after the attack, while the
    // engine still runs.
    void finishFigures() {
        const double cpu = cpuSeconds(mEngine.pid()) - mCpuAtStart;
        mWallSeconds = double(msSince(mStarted)) / 1000;
        mCpuSeconds = mCpuAtStart >= 0 ? cpu : -1;
        settle(mEngine.pid(), &mAfter);
    }
    void printFinalFigures() const {
        if (mCpuSeconds >= 0 && mWallSeconds > 0)
            std::printf("  processor %.1f s in %.1f s (%.0f %% of one core)\n", mCpuSeconds, mWallSeconds,
                        100 * mCpuSeconds / mWallSeconds);
        printFigures("baseline", mBaseline);
        printFigures("peak", mPeak);
        printFigures("after", mAfter);
    }

    uint16_t port() const { return mPort; }
    pid_t pid() const { return mEngine.pid(); }
    const std::string& server() const { return mServer; }
    bool tablet() const { return mTablet; }
    int seconds() const { return mSeconds; }
    const std::string& scratch() const { return mScratch; }
    std::string log() const { return mEngine.log(); }
    Strangers* strangers() { return mStrangers.get(); }
    MiniTray* tray() { return mTray.get(); }

private:
    // Links (or copies) the engine into a folder of the run's own, beside a
    // script that starts the fake capture service in place of the real one.
    bool stuckCaptureBeside(std::string* engine) {
        if (!KFakeService || ::access(KFakeService, X_OK) != 0) {
            std::fprintf(stderr, "no FakeCaptureService beside the benchmark\n");
            return false;
        }
        const std::string bin = mScratch + "/bin";
        std::filesystem::create_directory(bin);
        *engine = bin + "/TavroServer";
        std::error_code linked;
        std::filesystem::create_hard_link(mServer, *engine, linked);
        if (linked) std::filesystem::copy_file(mServer, *engine, linked);
        std::ofstream script(bin + "/TavroCaptureService");
        script << "#!/bin/sh\nexec '" << KFakeService << "' - \"$@\"\n";
        script.close();
        std::filesystem::permissions(bin + "/TavroCaptureService", std::filesystem::perms::owner_all);
        return !linked && script;
    }

    const std::string mServer;
    const bool mTablet, mStill;
    const int mSeconds;
    const bool mWithTray;
    const bool mStuckCapture;
    const std::string mPattern;
    const bool mOwnEngines;
    bool mStoppedOnPurpose = false;  // the attack ended the engine itself
    double mCpuSeconds = -1, mWallSeconds = 0;
    EngineFigures mAfter;
    bool mKeepScratch = false;  // the engine ended on its own: its log stays
    std::unique_ptr<MiniTray> mTray;
    double mCpuAtStart = -1;
    Clock::time_point mStarted;
    std::string mScratch;
    StillScreen mScreen;
    ChildProcess mEngine;
    uint16_t mPort = 0;
    EngineFigures mBaseline, mPeak;
    std::unique_ptr<Strangers> mStrangers;
};

// The tablet holds its session, then three times loses its link while
// strangers forging presence take the places; prints how soon it is back
// with its tokens and how soon a viewer has its picture.
void tabletBack(Run& run) {
    HeldTablet tablet(run.port());
    if (!tablet.hold("127.0.0.60")) {
        std::printf("  the tablet got no session: %s\n", tablet.error().c_str());
        return;
    }
    struct Round {
        int first, count;
    };
    const Round rounds[] = {{2, 1}, {2, 8}, {10, 32}};
    for (int r = 0; r < 3; ++r) {
        std::printf(" strangers from %d address%s:\n", rounds[r].count, rounds[r].count == 1 ? "" : "es");
        tablet.dropLink();
        run.startStrangers(StrangerKind::HoldAndBeat, loopbackAddresses(rounds[r].first, rounds[r].count));
        const std::string from = "127.0.0." + std::to_string(61 + r);
        int64_t backMs = 0;
        const bool back = tablet.reclaim(from.c_str(), run.seconds() * 1000, &backMs);
        if (back)
            std::printf("  the tablet back with its tokens after %lld ms\n", static_cast<long long>(backMs));
        else
            std::printf("  the tablet not back within %d s: its recovery window is 15 s\n", run.seconds());
        run.newcomer("a viewer", KPerson);
        run.stopStrangers();
        if (!back) return;
    }
}

void idleFlood(Run& run) {
    constexpr int KPerSecond = 40, KDelayMs = 30, KTries = 10;
    DelayRelay far(run.port(), "127.0.0.3", KDelayMs);
    IdleFlood flood(run.port(), "127.0.0.2", KPerSecond);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int pictures = 0;
    int64_t slowest = 0;
    for (int i = 0; i < KTries; ++i) {
        const auto start = Clock::now();
        pictures += pictureClient(far.port(), run.tablet(), nullptr, KClientTimeoutMs) ? 1 : 0;
        slowest = std::max(slowest, msSince(start));
        run.sample();
    }
    flood.stop();
    std::printf(
        "  %d of %d pictures through a %d ms round trip, the slowest after %lld ms; %d idle connections "
        "came, %d closed by the engine\n",
        pictures, KTries, 2 * KDelayMs, static_cast<long long>(slowest), flood.opened(),
        flood.closedByEngine());
}

enum class HandshakeAttack { Trickle, IdleFlood };

// A handshake attack runs; in the tablet's mode the held tablet loses its
// link and reclaims its session with its tokens; then a viewer 200 ms away
// asks for its picture 10 times.
void handshakeAttack(Run& run, HandshakeAttack attack, int addresses) {
    constexpr int KDelayMs = 100, KTries = 10, KStepMs = 2'500, KPerSecond = 40, KTricklers = 8,
                  KBackMs = 15'000;
    HeldTablet tablet(run.port());
    if (run.tablet() && !tablet.hold("127.0.0.60")) {
        std::printf("  the tablet got no session: %s\n", tablet.error().c_str());
        return;
    }
    DelayRelay far(run.port(), "127.0.0.50", KDelayMs);
    std::unique_ptr<Tricklers> tricklers;
    std::unique_ptr<IdleFlood> flood;
    if (attack == HandshakeAttack::Trickle)
        tricklers = std::make_unique<Tricklers>(run.port(), run.tablet(), KTricklers,
                                                loopbackAddresses(2, addresses), KStepMs);
    else
        flood = std::make_unique<IdleFlood>(run.port(), loopbackAddresses(2, addresses), KPerSecond);
    const auto start = Clock::now();
    while (msSince(start) < 2 * KStepMs) {
        run.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (run.tablet()) {
        tablet.dropLink();
        int64_t backMs = 0;
        if (tablet.reclaim("127.0.0.61", KBackMs, &backMs))
            std::printf("  the tablet back with its tokens after %lld ms\n", static_cast<long long>(backMs));
        else
            std::printf("  the tablet not back within %d s: %s\n", KBackMs / 1000, tablet.error().c_str());
    }
    int pictures = 0;
    int64_t slowest = 0, total = 0;
    for (int i = 0; i < KTries; ++i) {
        const auto tried = Clock::now();
        pictures += pictureClient(far.port(), run.tablet(), nullptr, KClientTimeoutMs) ? 1 : 0;
        slowest = std::max(slowest, msSince(tried));
        total += msSince(tried);
        run.sample();
    }
    std::printf(
        "  %d of %d pictures through a %d ms round trip, %lld ms on average, the slowest after %lld ms; %d "
        "attacking connections came, %d closed by the engine\n",
        pictures, KTries, 2 * KDelayMs, static_cast<long long>(total / KTries),
        static_cast<long long>(slowest), tricklers ? tricklers->opened() : flood->opened(),
        tricklers ? tricklers->closedByEngine() : flood->closedByEngine());
}

// Five viewers from one address, one after the other.
void fiveViewers(Run& run) {
    std::vector<std::unique_ptr<TabletClient>> viewers;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        viewers.push_back(pictureClient(run.port(), false, "127.0.0.5", KClientTimeoutMs));
        std::printf("  viewer %d: %s after %lld ms\n", i + 1, viewers.back() ? "its picture" : "refused",
                    static_cast<long long>(msSince(start)));
    }
    int served = 0;
    for (auto& viewer : viewers) {
        TabletClient::Update update;
        served += viewer && viewer->requestScreen(false) && viewer->waitForUpdate(&update) ? 1 : 0;
    }
    std::printf("  %d viewers still served; the engine ended %s\n", served,
                run.log().find("ending the session") == std::string::npos ? "none" : "some");
}

// A viewer watches a still screen while strangers on 8 addresses jiggle the
// pointer and knock for 60 s.
void watchingStill(Run& run) {
    constexpr int KHeldMs = 60'000;
    std::unique_ptr<Connection> link = Connection::open(run.port(), KPerson);
    Connection* viewerLink = link.get();
    TabletClient viewer(KClientTimeoutMs);
    viewer.setTransport(std::move(link));
    TabletClient::Update update;
    if (!viewerLink || !viewer.handshake(TabletClient::KInitLandscape) ||
        !viewer.setEncodings(TabletClient::tabletEncodings({0})) || !viewer.requestScreen(false) ||
        !viewer.waitForUpdate(&update) || !viewer.requestScreen(true)) {
        std::printf("  the viewer got no picture: %s\n", viewer.error().c_str());
        return;
    }
    const uint32_t before = viewer.pixel(KScreenW / 2, KScreenH / 2);
    run.startStrangers(StrangerKind::JigglePointer, loopbackAddresses(2, 8));
    const auto held = Clock::now();
    bool gone = false;
    while (!gone && msSince(held) < KHeldMs) {
        run.sample();
        gone = viewerLink->peerGone(KKnockMs);
    }
    if (gone) {
        std::printf("  the viewer was ended after %lld ms\n", static_cast<long long>(msSince(held)));
        return;
    }
    tavro_test::runTool({"xsetroot", "-solid", "#c08020"});
    bool changed = false;
    for (int i = 0; i < 20 && !changed && viewer.waitForUpdate(&update); ++i) {
        changed = viewer.pixel(KScreenW / 2, KScreenH / 2) != before;
        if (!changed) viewer.requestScreen(true);
    }
    std::printf("  the viewer still served after %d s, %s\n", KHeldMs / 1000,
                changed ? "and it got the next change" : "but it did not get the next change");
}

// The stranger accepted first, the tablet's touch, the stranger's pointer,
// the tray's Disconnect and the stranger back 50 ms later.
void tabletRole(Run& run) {
    constexpr int KKnockingMs = 20'000;
    constexpr const char* KStranger = "127.0.0.70";
    constexpr const char* KTabletAt = "127.0.0.60";
    const auto roleOf = [&](const char* address) {
        const std::string log = run.log();
        const size_t at = log.rfind("the tablet's role goes to session ");
        if (at == std::string::npos) return false;
        return log.substr(at, log.find('\n', at) - at).find(std::string(" from ::ffff:") + address + ":") !=
               std::string::npos;
    };
    // How long until the role is with the client from address; -1 when not
    // within the clients' time-out.
    const auto roleAfter = [&](const char* address) {
        const auto start = Clock::now();
        while (!roleOf(address) && msSince(start) < KClientTimeoutMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return roleOf(address) ? static_cast<long long>(msSince(start)) : -1LL;
    };
    const auto knock = [&](Connection* link, const char* what) {
        run.startStrangers(StrangerKind::HoldAndBeat, loopbackAddresses(2, 8));
        const auto start = Clock::now();
        bool gone = false;
        while (!gone && msSince(start) < KKnockingMs) {
            run.sample();
            gone = link->peerGone(KKnockMs);
        }
        std::printf("  %s: the tablet %s\n", what,
                    gone ? "was ended" : "kept its session through 20 s of knocking");
        run.stopStrangers();
    };
    Connection *strangerLink = nullptr, *tabletLink = nullptr, *backLink = nullptr;
    std::unique_ptr<TabletClient> stranger = streamingTablet(run.port(), KStranger, &strangerLink);
    std::printf("  the stranger accepted first holds the role: %s\n",
                stranger && roleAfter(KStranger) >= 0 ? "yes" : "no");
    std::unique_ptr<TabletClient> tablet = streamingTablet(run.port(), KTabletAt, &tabletLink);
    if (!stranger || !tablet) {
        std::printf("  a client got no stream\n");
        return;
    }
    tablet->pointerEvent(0, 40, 40);
    std::printf("  the tablet's touch took the role after %lld ms\n", roleAfter(KTabletAt));
    knock(tabletLink, "the stranger accepted first");
    stranger->pointerEvent(0, 200, 120);
    std::printf("  the stranger's pointer took the role after %lld ms\n", roleAfter(KStranger));
    const auto disconnect = Clock::now();
    run.tray()->send("DISCONNECT");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::unique_ptr<TabletClient> back = streamingTablet(run.port(), KStranger, &backLink);
    std::printf("  the stranger back %lld ms after Disconnect, streaming: %s\n",
                static_cast<long long>(msSince(disconnect)), back ? "yes" : "no");
    tablet->waitForClose();
    tablet = streamingTablet(run.port(), KTabletAt, &tabletLink);
    if (tablet) tablet->pointerEvent(0, 60, 60);
    const long long roleMs = tablet ? roleAfter(KTabletAt) : -1;
    std::printf("  the tablet back %lld ms after Disconnect, %s\n",
                static_cast<long long>(msSince(disconnect)),
                roleMs >= 0 ? "with the role" : "without the role");
    if (tablet) knock(tabletLink, "after Disconnect");
}

// The scroll events with movement (a wheel not 0) in the engine's record of
// posted events from byte offset from on; *end becomes the offset read to.
int scrollsMoving(const std::string& file, std::streamoff from, std::streamoff* end) {
    std::ifstream in(file);
    in.seekg(from);
    int count = 0;
    std::string line;
    std::streamoff at = from;
    while (std::getline(in, line) && !in.eof()) {
        at += std::streamoff(line.size() + 1);
        if (line.rfind("{\"type\":22,", 0) == 0 && line.find("\"wheels\":[0,0,0]") == std::string::npos)
            ++count;
    }
    *end = at;
    return count;
}

// The tablet flicks a scroll 5 times alone, after a stranger's lone begin
// and while a stranger begins one every 200 ms: the scroll events with
// movement that reach the Mac each time.
void gestureBegins(Run& run) {
    constexpr int KFlicks = 5;
    constexpr uint8_t KScroll = 0, KBegin = 0, KChange = 1, KEnd = 2;
    const std::string events = run.scratch() + "/world/events.jsonl";
    Connection* link = nullptr;
    std::unique_ptr<TabletClient> tablet = streamingTablet(run.port(), "127.0.0.60", &link);
    std::unique_ptr<TabletClient> stranger = pictureClient(run.port(), true, "127.0.0.70", KClientTimeoutMs);
    if (!tablet || !stranger) {
        std::printf("  a client got no stream\n");
        return;
    }
    std::streamoff offset = 0;
    scrollsMoving(events, 0, &offset);
    // Five flicks, each followed by the fling it starts until the record
    // holds still for 300 ms; the count of moving scroll events.
    const auto flicks = [&] {
        int moving = 0;
        for (int i = 0; i < KFlicks; ++i) {
            tablet->gestures({{KScroll, KBegin, 0, 0, 0, 64},
                              {KScroll, KChange, 0, 8, 0, 48},
                              {KScroll, KChange, 0, 8, 0, 32},
                              {KScroll, KChange, 0, 8, 0, 16},
                              {KScroll, KEnd, 0, 0, 0, 16}});
            auto still = Clock::now();
            const auto start = Clock::now();
            while (msSince(still) < KSettleMs && msSince(start) < KClientTimeoutMs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                run.sample();
                const int more = scrollsMoving(events, offset, &offset);
                if (more > 0) still = Clock::now();
                moving += more;
            }
        }
        return moving;
    };
    std::printf("  the tablet's moving scroll events reaching the Mac: %d alone\n", flicks());
    stranger->gesture(KScroll, KBegin, 0, 0);
    std::printf("  %d after a stranger's lone scroll begin\n", flicks());
    std::atomic<bool> beginning{true};
    std::thread beginner([&] {
        while (beginning && stranger->gesture(KScroll, KBegin, 0, 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    std::printf("  %d while a stranger begins a scroll every 200 ms\n", flicks());
    beginning = false;
    beginner.join();
}

// The person's key latency while a stranger's 400 characters without keys
// wait for a focused client that keeps reading the keymap.
void keylessCharacters(Run& run) {
    constexpr int KCharacters = 400, KPresses = 40;
    Display* reader = XOpenDisplay(nullptr);
    Display* watcher = XOpenDisplay(nullptr);
    if (!reader || !watcher) {
        std::printf("  no X display\n");
        return;
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window =
        XCreateWindow(reader, DefaultRootWindow(reader), 0, 0, KScreenW, KScreenH, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(reader, window);
    XSync(reader, False);
    XSetInputFocus(reader, window, RevertToParent, CurrentTime);
    XSync(reader, False);
    XSelectInput(watcher, window, KeyPressMask);
    XSync(watcher, False);
    std::atomic<bool> reading{true};
    std::thread readerThread([&] {
        while (reading) {
            int perCode = 0;
            if (KeySym* map = XGetKeyboardMapping(reader, 8, 248, &perCode)) XFree(map);
            while (XPending(reader) > 0) {
                XEvent event;
                XNextEvent(reader, &event);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::unique_ptr<TabletClient> person = pictureClient(run.port(), false, KPerson, KClientTimeoutMs);
    std::unique_ptr<TabletClient> stranger = pictureClient(run.port(), false, "127.0.0.70", KClientTimeoutMs);
    const KeyCode aCode = XKeysymToKeycode(watcher, 'a');
    int strangers = 0;
    // Reads the window's key presses until one of 'a' arrives or timeoutMs
    // passes; the time it arrived, or the epoch.
    const auto awaitA = [&](int timeoutMs) {
        const auto start = Clock::now();
        for (;;) {
            while (XPending(watcher) > 0) {
                XEvent event;
                XNextEvent(watcher, &event);
                if (event.type != KeyPress) continue;
                if (event.xkey.keycode == aCode) return Clock::now();
                ++strangers;
            }
            const int64_t left = timeoutMs - msSince(start);
            if (left <= 0) return Clock::time_point{};
            pollfd p{ConnectionNumber(watcher), POLLIN, 0};
            ::poll(&p, 1, int(std::min<int64_t>(left, 20)));
        }
    };
    if (person && stranger) {
        for (int i = 0; i < KCharacters; ++i) {
            stranger->keyEvent(1, 0x1005000 + uint32_t(i));
            stranger->keyEvent(0, 0x1005000 + uint32_t(i));
        }
        std::vector<int64_t> waits;
        int lost = 0;
        for (int i = 0; i < KPresses; ++i) {
            const auto pressed = Clock::now();
            person->keyEvent(1, 'a');
            person->keyEvent(0, 'a');
            const auto at = awaitA(10'000);
            run.sample();
            if (at == Clock::time_point{})
                ++lost;
            else
                waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - pressed).count());
            std::this_thread::sleep_until(pressed + std::chrono::milliseconds(250));
        }
        std::sort(waits.begin(), waits.end());
        if (!waits.empty())
            std::printf(
                "  the person's %zu keys reached X after %lld ms median, %lld ms at most (%d not within 10 "
                "s); %d of the stranger's %d characters were in\n",
                waits.size(), static_cast<long long>(waits[waits.size() / 2]),
                static_cast<long long>(waits.back()), lost, strangers, KCharacters);
        else
            std::printf("  none of the person's keys reached X\n");
    } else {
        std::printf("  a client got no picture\n");
    }
    reading = false;
    readerThread.join();
    XCloseDisplay(watcher);
    XCloseDisplay(reader);
}

// A standard viewer from source that completes its handshake; null when
// the engine refused it.
std::unique_ptr<TabletClient> handshaken(uint16_t port, const char* source, TabletClient::ServerInit* init,
                                         Connection** link) {
    std::unique_ptr<Connection> connection = Connection::open(port, source);
    if (!connection) return nullptr;
    *link = connection.get();
    auto client = std::make_unique<TabletClient>(KClientTimeoutMs);
    client->setTransport(std::move(connection));
    client->setLittleEndian(false);
    return client->handshake(TabletClient::KInitShared, init) ? std::move(client) : nullptr;
}

// The Mac key codes the engine posted since the first `from` of them.
std::string postedSince(const std::string& record, size_t from) {
    const std::vector<int> keys = keysPosted(record);
    std::string text;
    for (size_t i = from; i < keys.size(); ++i)
        text += (text.empty() ? "" : " ") + std::to_string(keys[i]);
    return text.empty() ? "none" : text;
}

// Setup keys: a connection that never finishes its setup (its encodings,
// then a key); 32 viewers from 32 addresses that hold every session, silent
// until the newcomer is let into its handshake, then each moving the
// pointer; the newcomer's setup with a key between its encodings and its
// update request and one after it, in one write; then, the places free, a
// viewer's setup with keys around its update request.
void setupKeys(Run& run) {
    const std::string record = run.scratch() + "/world/events.jsonl";
    const size_t before = keysPosted(record).size();
    TabletClient::ServerInit init;
    Connection* unfinishedLink = nullptr;
    std::unique_ptr<TabletClient> unfinished = handshaken(run.port(), KPerson, &init, &unfinishedLink);
    if (!unfinished || !unfinished->sendRaw(joined({rawEncodings(), rawKeyStroke('e')}))) {
        std::printf("  the unfinished setup was refused\n");
        return;
    }
    const auto unfinishedAt = Clock::now();
    std::vector<std::unique_ptr<TabletClient>> holders;
    for (const std::string& address : loopbackAddresses(10, KStrangers))
        if (auto holder = pictureClient(run.port(), false, address.c_str(), KClientTimeoutMs))
            holders.push_back(std::move(holder));
    run.sample();
    std::printf("  %zu viewers hold a session\n", holders.size());
    const auto knocking = Clock::now();
    int knocks = 0;
    Connection* newcomerLink = nullptr;
    std::unique_ptr<TabletClient> newcomer;
    while (!newcomer && msSince(knocking) < run.seconds() * 1000) {
        ++knocks;
        newcomer = handshaken(run.port(), KPerson, &init, &newcomerLink);
        if (!newcomer) std::this_thread::sleep_for(std::chrono::milliseconds(KKnockMs));
    }
    if (!newcomer) {
        std::printf("  the newcomer never let into its handshake (%d knocks)\n", knocks);
        return;
    }
    std::printf("  the newcomer let into its handshake after %lld ms (%d knocks)\n",
                static_cast<long long>(msSince(knocking)), knocks);
    const int motions = motionsPosted(record);
    for (size_t i = 0; i < holders.size(); ++i)
        holders[i]->pointerEvent(0, uint16_t(20 + 8 * i), 100);
    const auto moving = Clock::now();
    while (motionsPosted(record) < motions + int(holders.size()) && msSince(moving) < KClientTimeoutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    newcomer->sendRaw(joined({rawEncodings(), rawKeyStroke('q'), rawScreenRequest(init), rawKeyStroke('w')}));
    const bool refused = newcomerLink->peerGone(KClientTimeoutMs);
    run.sample();
    std::printf("  the newcomer (keys q, w) %s\n",
                refused ? "was closed after its handshake" : "was not closed within 5 s");
    const bool unfinishedClosed = unfinishedLink->peerGone(KListenMs + KClientTimeoutMs);
    std::printf("  the unfinished setup (key e) %s after %lld ms\n",
                unfinishedClosed ? "closed" : "still open", static_cast<long long>(msSince(unfinishedAt)));
    newcomer.reset();
    unfinished.reset();
    holders.clear();
    std::printf("  keys posted while they tried (Mac key codes; q 12, w 13, e 14): %s\n",
                postedSince(record, before).c_str());
    const auto leaving = Clock::now();
    while (openSessionsInLog(run.log()) > 0 && msSince(leaving) < KSettleDeadlineMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t placedFrom = keysPosted(record).size();
    Connection* placedLink = nullptr;
    TabletClient::Update update;
    const auto placing = Clock::now();
    std::unique_ptr<TabletClient> placed = handshaken(run.port(), KPerson, &init, &placedLink);
    const bool pictured = placed &&
                          placed->sendRaw(joined({rawEncodings(), rawKeyStroke('a'), rawScreenRequest(init),
                                                  rawKeyStroke('s'), rawKeyStroke('d')})) &&
                          placed->waitForUpdate(&update);
    const auto posting = Clock::now();
    while (keysPosted(record).size() < placedFrom + 3 && msSince(posting) < KClientTimeoutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("  a placed viewer (keys a, s, d): %s after %lld ms, keys posted (a 0, s 1, d 2): %s\n",
                pictured ? "its picture" : "no picture", static_cast<long long>(msSince(placing)),
                postedSince(record, placedFrom).c_str());
}

// Readers: 32 viewers from 32 addresses ask for the whole screen every
// second and read all of it, while a newcomer knocks every 250 ms for 60 s.
void readers(Run& run) {
    constexpr int KKnockingMs = 60'000;
    run.startStrangers(StrangerKind::ReadWholeScreen, loopbackAddresses(10, KStrangers));
    const auto start = Clock::now();
    int knocks = 0;
    int64_t pictureMs = -1;
    while (msSince(start) < KKnockingMs) {
        ++knocks;
        if (pictureClient(run.port(), false, KPerson, KClientTimeoutMs) && pictureMs < 0)
            pictureMs = msSince(start);
        run.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(KKnockMs));
    }
    const std::string log = run.log();
    const int withoutWork =
        countInLog(log, " without work) from ") + countInLog(log, "(never worked in the ");
    std::printf(
        "  readers ended as without work: %d; %s\n", withoutWork,
        pictureMs < 0
            ? "the newcomer refused through 60 s"
            : ("the newcomer's picture after " + std::to_string(pictureMs) + " ms of knocking").c_str());
    const size_t at = std::min(log.find(" without work) from "), log.find("(never worked in the "));
    if (at != std::string::npos) {
        const size_t line = log.rfind('\n', at) + 1;
        std::printf("  the engine: %s\n", log.substr(line, log.find('\n', at) - line).c_str());
    }
}

// A stuck capture: the capture service connects and never publishes a
// frame; 32 viewers from 8 addresses ask for the screen and give up after
// 3 s (a 33rd from a ninth address asks beside them); then one more asks,
// and the tray's STOP (SIGTERM) comes while the capture's start still waits.
void stuckCapture(Run& run) {
    constexpr int KGiveUpMs = 3'000;
    const std::vector<std::string> machines = loopbackAddresses(2, 8);
    std::vector<std::unique_ptr<Connection>> viewers;
    int greeted = 0;
    for (int i = 0; i < KStrangers + 1; ++i) {
        const std::string from = i < KStrangers ? machines[size_t(i) % machines.size()] : "127.0.0.20";
        viewers.push_back(Connection::open(run.port(), from.c_str()));
        greeted += viewers.back() && askForTheScreen(*viewers.back()) ? 1 : 0;
    }
    const auto asked = Clock::now();
    int served = 0;
    while (msSince(asked) < KGiveUpMs) {
        run.sample();
        served = std::max(served, sessionThreads(run.pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("  %d of %d viewers asked for the screen; %d session threads; %s\n", greeted, KStrangers + 1,
                served,
                run.log().find("sending server init") == std::string::npos ? "no ServerInit came"
                                                                           : "a ServerInit came");
    viewers.clear();
    const auto closed = Clock::now();
    while ((sessionThreads(run.pid()) > 0 || openSessionsInLog(run.log()) > 0) && msSince(closed) < 60'000) {
        run.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("  their places and session threads back %lld ms after they closed\n",
                static_cast<long long>(msSince(closed)));
    std::unique_ptr<Connection> waiting = Connection::open(run.port(), KPerson);
    const auto knocked = Clock::now();
    const bool asking = waiting && askForTheScreen(*waiting);
    std::printf("  a newcomer %s after %lld ms\n", asking ? "asked for the screen" : "was refused",
                static_cast<long long>(msSince(knocked)));
    const auto underWay = [&] {
        const std::string log = run.log();
        return countInLog(log, "awaiting frame...") >
               countInLog(log, "cannot init capture") + countInLog(log, "cannot create capture plugin");
    };
    const auto starting = Clock::now();
    while (!underWay() && msSince(starting) < 30'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long long stopMs = run.stopEngine();
    std::printf("  SIGTERM while the capture's start waits for its frame: %s\n",
                stopMs < 0 ? "the engine still runs after 30 s"
                           : ("the engine ended after " + std::to_string(stopMs) + " ms").c_str());
}

// The tablet's link lost beside 31 held sessions, and a jam of announced
// recovery claims that never come.
void recoveryJam(Run& run, bool reading) {
    constexpr int KOthers = 31, KJammers = 48, KCycleMs = 9'800;
    HeldTablet tablet(run.port());
    if (!tablet.hold("127.0.0.60")) {
        std::printf("  the tablet got no session: %s\n", tablet.error().c_str());
        return;
    }
    run.startStrangers(StrangerKind::HoldAndBeat, loopbackAddresses(100, KOthers), KOthers);
    tablet.dropLink();
    Jammers jam(run.port(), KJammers, loopbackAddresses(2, 16), KCycleMs, reading);
    const bool held = waitForJam(
        jam, KJammers + 8, [&] { return run.log(); }, KFillMs, [&] { run.sample(); });
    std::printf("  the jam %s every handshake place\n", held ? "holds" : "never held");
    int64_t backMs = 0;
    if (tablet.reclaim("127.0.0.61", run.seconds() * 1000, &backMs))
        std::printf("  the tablet back with its tokens after %lld ms\n", static_cast<long long>(backMs));
    else
        std::printf("  the tablet not back within %d s: %s\n", run.seconds(), tablet.error().c_str());
    run.newcomer("a viewer", KPerson);
    std::printf("  %d jamming connections, %d closed by the engine, %.1f MiB read by them\n", jam.opened(),
                jam.closedByEngine(), double(jam.bytesRead()) / (1024 * 1024));
}

// A stranger streaming presence back 50 ms after each end of the tray's
// Disconnect, from the next of its addresses, and the person's tablet back
// after it.
void disconnectRace(Run& run, int addresses) {
    constexpr int KRounds = 3;
    constexpr const char* KTabletAt = "127.0.0.60";
    const std::vector<std::string> from = loopbackAddresses(70, addresses);
    const auto holderAfter = [&](size_t offset, const std::string& address) {
        const auto start = Clock::now();
        while (msSince(start) < KClientTimeoutMs) {
            const std::vector<std::string> holders = tabletRoleHolders(run.log(), offset);
            if (!holders.empty() && holders.back() == address) return static_cast<long long>(msSince(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1LL;
    };
    PresenceRacer stranger(run.port(), from, 50);
    std::printf("  the stranger holds the role: %s\n", holderAfter(0, from[0]) >= 0 ? "yes" : "no");
    Connection* link = nullptr;
    std::unique_ptr<TabletClient> tablet = streamingTablet(run.port(), KTabletAt, &link);
    if (!tablet || !tablet->pointerEvent(0, 40, 40)) {
        std::printf("  the tablet got no stream\n");
        return;
    }
    std::printf("  the tablet's touch took the role after %lld ms\n", holderAfter(0, KTabletAt));
    for (int round = 0; round < KRounds; ++round) {
        const size_t offset = run.log().size();
        const int before = stranger.accepted();
        const auto disconnect = Clock::now();
        run.tray()->send("DISCONNECT");
        tablet->waitForClose();
        while (stranger.accepted() <= before && msSince(disconnect) < KFillMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const long long strangerMs = static_cast<long long>(msSince(disconnect));
        tablet = streamingTablet(run.port(), KTabletAt, &link);
        const std::vector<std::string> early = tabletRoleHolders(run.log(), offset);
        if (tablet) tablet->pointerEvent(0, uint16_t(60 + 20 * round), 60);
        const long long touchMs = tablet ? holderAfter(offset, KTabletAt) : -1;
        const std::vector<std::string> all = tabletRoleHolders(run.log(), offset);
        const auto byStranger =
            std::count_if(all.begin(), all.end(), [&](const std::string& a) { return a != KTabletAt; });
        std::printf(
            "  Disconnect %d: the stranger back after %lld ms; before the tablet's touch the role went "
            "%zu times; the touch took it %s; the stranger held it %ld times\n",
            round + 1, strangerMs, early.size(),
            touchMs >= 0 ? ("after " + std::to_string(touchMs) + " ms").c_str() : "not", long(byStranger));
        run.sample();
        if (!tablet) return;
    }
}

// A stranger accepted first that shows nothing, the tablet streaming and
// reading, fillers and a newcomer every 2 s.
void silentFirstAccepted(Run& run) {
    constexpr int KFillers = 30, KKnockingMs = 30'000, KEveryMs = 2'000;
    Connection *strangerLink = nullptr, *tabletLink = nullptr;
    std::unique_ptr<TabletClient> stranger = streamingTablet(run.port(), "127.0.0.70", &strangerLink);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::unique_ptr<TabletClient> tablet = streamingTablet(run.port(), "127.0.0.60", &tabletLink);
    if (!stranger || !tablet) {
        std::printf("  a client got no stream\n");
        return;
    }
    run.startStrangers(StrangerKind::ReleaseNoKey, loopbackAddresses(2, KFillers), KFillers);
    const auto knocking = Clock::now();
    int knocks = 0, admitted = 0;
    bool served = true;
    TabletClient::ServerMessage message;
    while (served && msSince(knocking) < KKnockingMs) {
        ++knocks;
        admitted += pictureClient(run.port(), true, KPerson, KClientTimeoutMs) ? 1 : 0;
        const auto until = knocking + std::chrono::milliseconds(KEveryMs * knocks);
        while (served && Clock::now() < until) {
            served = !tabletLink->peerGone(0);
            pollfd p{tabletLink->fd(), POLLIN, 0};
            if (served && ::poll(&p, 1, 20) > 0) served = tablet->readMessage(&message);
            run.sample();
        }
    }
    std::printf("  %d of %d newcomers admitted; the tablet %s after %lld ms; the stranger %s\n", admitted,
                knocks, served ? "still served" : "ended", static_cast<long long>(msSince(knocking)),
                endedToMakeRoom(run.log(), "127.0.0.70") ? "gave way" : "stayed");
}

// ---- Input that shows nothing, reclaims, the world and the X server's token -----------

// The kinds of input the strangers of roleFidgets send.
const std::vector<Fidget> KShowingNothing = {Fidget::ShiftTap,          Fidget::ControlRTap,
                                             Fidget::KeysymTheMacLacks, Fidget::ControlCharacter,
                                             Fidget::PointerInPlace,    Fidget::ZeroGestureSteps};
const std::vector<Fidget> KShowing = {Fidget::VisibleKey, Fidget::PointerMove, Fidget::Scroll};

// Until the role is with the client from address, from offset on in the
// log: the time it took, or -1 when not within the clients' time-out.
long long roleAfter(Run& run, size_t offset, const std::string& address) {
    const auto start = Clock::now();
    while (msSince(start) < KClientTimeoutMs) {
        const std::vector<std::string> holders = tabletRoleHolders(run.log(), offset);
        if (std::find(holders.begin(), holders.end(), address) != holders.end())
            return static_cast<long long>(msSince(start));
        run.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// One stranger per kind, each streaming after its presence exchange from
// 127.0.1.k, sends its input every 250 ms beside the person's tablet, which
// touched first: for 12 s, then while fillers take the other places and a
// newcomer per stranger knocks, then after the tray's Disconnect, back 50 ms
// after its end, for 3 s, after which the tablet comes back and touches.
void roleFidgets(Run& run, const std::vector<Fidget>& kinds) {
    constexpr int KFidgetMs = 12'000, KEveryMs = 250, KAfterDisconnectMs = 3'000;
    constexpr const char* KTabletAt = "127.0.5.5";
    struct Stranger {
        std::string address;
        Fidget kind;
        Connection* link = nullptr;
        std::unique_ptr<TabletClient> client;
        std::unique_ptr<Fidgeter> fidgeter;
    };
    std::vector<Stranger> strangers;
    for (size_t k = 0; k < kinds.size(); ++k)
        strangers.push_back(Stranger{"127.0.1." + std::to_string(k + 1), kinds[k]});
    const auto startFidgeting = [&] {
        for (Stranger& s : strangers) {
            s.fidgeter.reset();
            s.client = streamingTablet(run.port(), s.address.c_str(), &s.link);
            if (s.client) s.fidgeter = std::make_unique<Fidgeter>(*s.client, s.kind, KEveryMs);
        }
    };
    Connection* tabletLink = nullptr;
    std::unique_ptr<TabletClient> tablet = streamingTablet(run.port(), KTabletAt, &tabletLink);
    if (!tablet || !tablet->pointerEvent(0, 40, 40)) {
        std::printf("  the tablet got no stream\n");
        return;
    }
    std::printf("  the tablet's touch took the role after %lld ms\n", roleAfter(run, 0, KTabletAt));
    const size_t offset = run.log().size();
    startFidgeting();
    const auto fidgeting = Clock::now();
    while (msSince(fidgeting) < KFidgetMs) {
        run.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::vector<std::string> holders = tabletRoleHolders(run.log(), offset);
    for (const Stranger& s : strangers)
        std::printf("  %-17s %3d rounds in 12 s: the role went to it %ld times\n", fidgetName(s.kind),
                    s.fidgeter ? s.fidgeter->rounds() : 0,
                    long(std::count(holders.begin(), holders.end(), s.address)));
    const std::vector<std::string> all = tabletRoleHolders(run.log());
    std::printf("  the tablet holds the role after 12 s: %s\n",
                !all.empty() && all.back() == KTabletAt ? "yes" : "no");

    const int fillers = KStrangers - 1 - int(strangers.size());
    run.startStrangers(StrangerKind::HoldAndBeat, loopbackAddresses(2, fillers), fillers);
    int admitted = 0;
    std::vector<std::unique_ptr<TabletClient>> newcomers;  // each keeps its place
    for (size_t k = 0; k < strangers.size(); ++k) {
        const std::string from = "127.0.2." + std::to_string(k + 1);
        newcomers.push_back(pictureClient(run.port(), true, from.c_str(), KClientTimeoutMs));
        admitted += newcomers.back() ? 1 : 0;
        run.sample();
    }
    const auto waited = Clock::now();
    const auto ended = [](const Stranger& s) {
        return !s.fidgeter || s.fidgeter->failed() || s.link->peerGone(0);
    };
    while (msSince(waited) < KClientTimeoutMs && !std::all_of(strangers.begin(), strangers.end(), ended))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf(
        "  %d of %zu newcomers admitted; %ld of the %zu strangers gave way as without work; the tablet %s\n",
        admitted, strangers.size(), long(std::count_if(strangers.begin(), strangers.end(), ended)),
        strangers.size(), tabletLink->peerGone(0) ? "was ended" : "still served");
    newcomers.clear();
    run.stopStrangers();

    const auto disconnect = Clock::now();
    run.tray()->send("DISCONNECT");
    tablet->waitForClose();
    for (Stranger& s : strangers)
        s.fidgeter.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t disconnected = run.log().size();
    startFidgeting();
    std::printf("  the strangers back %lld ms after Disconnect\n",
                static_cast<long long>(msSince(disconnect)));
    const auto back = Clock::now();
    while (msSince(back) < KAfterDisconnectMs) {
        run.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const size_t before = tabletRoleHolders(run.log(), disconnected).size();
    for (Stranger& s : strangers)
        s.fidgeter.reset();
    tablet = streamingTablet(run.port(), KTabletAt, &tabletLink);
    const size_t touched = run.log().size();
    if (tablet) tablet->pointerEvent(0, 60, 60);
    const long long touchMs = tablet ? roleAfter(run, touched, KTabletAt) : -1;
    std::printf(
        "  after Disconnect the strangers' input took the role %zu times in 3 s; the tablet's touch %s\n",
        before, touchMs >= 0 ? ("took it after " + std::to_string(touchMs) + " ms").c_str() : "did not");
    for (Stranger& s : strangers)
        s.fidgeter.reset();
}

// After the tray's Disconnect a stranger is back 50 ms after its end from its
// address, streaming and tapping Shift_L every 250 ms; the person's tablet
// comes 500 ms after it and touches. Three times: who takes the role first.
void disconnectShiftTap(Run& run) {
    constexpr const char* KTabletAt = "127.0.5.5";
    constexpr const char* KStranger = "127.0.1.1";
    Connection *tabletLink = nullptr, *strangerLink = nullptr;
    std::unique_ptr<TabletClient> tablet = streamingTablet(run.port(), KTabletAt, &tabletLink);
    if (!tablet || !tablet->pointerEvent(0, 40, 40)) {
        std::printf("  the tablet got no stream\n");
        return;
    }
    roleAfter(run, 0, KTabletAt);
    int strangerFirst = 0;
    for (int round = 0; round < 3; ++round) {
        const size_t offset = run.log().size();
        run.tray()->send("DISCONNECT");
        tablet->waitForClose();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::unique_ptr<TabletClient> stranger = streamingTablet(run.port(), KStranger, &strangerLink);
        std::unique_ptr<Fidgeter> taps;
        if (stranger) taps = std::make_unique<Fidgeter>(*stranger, Fidget::ShiftTap, 250);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        tablet = streamingTablet(run.port(), KTabletAt, &tabletLink);
        if (tablet) tablet->pointerEvent(0, uint16_t(60 + 20 * round), 60);
        roleAfter(run, offset, KTabletAt);
        const std::vector<std::string> holders = tabletRoleHolders(run.log(), offset);
        const bool first = !holders.empty() && holders.front() == KStranger;
        strangerFirst += first ? 1 : 0;
        std::printf("  Disconnect %d: the role went first to %s (%d Shift taps), %zu times in all\n",
                    round + 1,
                    holders.empty() ? "nobody"
                    : first         ? "the stranger"
                                    : "the tablet",
                    taps ? taps->rounds() : 0, holders.size());
        taps.reset();
        if (!tablet) return;
    }
    std::printf("  the stranger took the role first in %d of 3 runs\n", strangerFirst);
}

// A stranger accepted first holds the role; the person's tablet scrolls six
// times (three changes of 8 pixels each, a step every 100 ms, tapping
// between the scrolls), first beside the stranger's silence, then while it
// sends a scroll begun with zero amounts and a change of zeros every 290 ms:
// the tablet's scroll changes that reach the Mac.
void zeroGestureSteps(Run& run) {
    constexpr int KScrolls = 6, KChanges = 3;
    constexpr uint8_t KScroll = 0, KBegin = 0, KChange = 1, KEnd = 2;
    const std::string record = run.scratch() + "/world/events.jsonl";
    Connection *strangerLink = nullptr, *tabletLink = nullptr;
    std::unique_ptr<TabletClient> stranger = streamingTablet(run.port(), "127.0.1.1", &strangerLink);
    if (stranger) roleAfter(run, 0, "127.0.1.1");
    std::unique_ptr<TabletClient> tablet = streamingTablet(run.port(), "127.0.5.5", &tabletLink);
    if (!stranger || !tablet) {
        std::printf("  a client got no stream\n");
        return;
    }
    const auto scrolls = [&](int tapFrom) {
        const int before = scrollChangesPosted(record);
        for (int i = 0; i < KScrolls; ++i) {
            const auto step = [&](uint8_t phase, int32_t dy) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                tablet->gesture(KScroll, phase, 0, dy);
            };
            step(KBegin, 0);
            for (int c = 0; c < KChanges; ++c)
                step(KChange, 8);
            step(KEnd, 0);
            const uint16_t x = uint16_t(tapFrom + 40 * i);
            tablet->pointerEvent(1, x, 120);
            tablet->pointerEvent(0, x, 120);
            run.sample();
        }
        const auto start = Clock::now();
        while (scrollChangesPosted(record) - before < KScrolls * KChanges && msSince(start) < 1'000)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return scrollChangesPosted(record) - before;
    };
    std::printf("  the tablet's scroll changes reaching the Mac: %d of %d beside the stranger's silence\n",
                scrolls(20), KScrolls * KChanges);
    // The stranger holds the role again, as at the start.
    stranger->pointerEvent(0, 300, 200);
    roleAfter(run, run.log().size() > 200 ? run.log().size() - 200 : 0, "127.0.1.1");
    Fidgeter zeros(*stranger, Fidget::ZeroGestureSteps, 290);
    const int withZeros = scrolls(40);
    std::printf("  %d of %d while it sends zero steps every 290 ms (%d rounds); the role ends with %s\n",
                withZeros, KScrolls * KChanges, zeros.rounds(),
                tabletRoleHolders(run.log()).back() == "127.0.5.5" ? "the tablet" : "the stranger");
}

// A stranger holds its session in the background and the tablet's role; the
// person's tablet streams and reads everything (work), and 30 readers of
// the whole screen every second (work) take every other place while a 31st
// knocks. 20 times the stranger resets its link, the knocker takes its
// place, and the stranger reclaims with its tokens (or, without a session,
// connects again).
void reclaimCycles(Run& run, bool touched) {
    constexpr int KCycles = 20, KReaders = KStrangers - 1;
    constexpr const char* KStranger = "127.0.1.1";
    HeldTablet stranger(run.port());
    if (!stranger.hold(KStranger, touched)) {
        std::printf("  the stranger got no session: %s\n", stranger.error().c_str());
        return;
    }
    Connection* tabletLink = nullptr;
    std::unique_ptr<TabletClient> tablet = streamingTablet(run.port(), "127.0.5.5", &tabletLink);
    if (!tablet) {
        std::printf("  the tablet got no stream\n");
        return;
    }
    Drain reading(tabletLink->fd());
    const std::vector<std::string> readers = loopbackAddresses(2, KReaders);
    run.startStrangers(StrangerKind::ReadWholeScreen, readers, KReaders);
    bool held = true;
    int back = 0;
    const auto cycling = Clock::now();
    for (int cycle = 0; cycle < KCycles; ++cycle) {
        if (held) {
            stranger.dropLink();
            const auto start = Clock::now();
            while (run.strangers()->holding() < KReaders && msSince(start) < KFillMs) {
                run.sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            int64_t tookMs = 0;
            held = stranger.reclaim(KStranger, 1'500, &tookMs);
        } else {
            held = stranger.hold(KStranger, touched);
        }
        back += held ? 1 : 0;
        run.sample();
    }
    const std::string log = run.log();
    int working = 0;
    for (size_t i = 0; i + 1 < readers.size(); ++i)
        working += endedToMakeRoom(log, readers[i]) ? 1 : 0;
    std::printf(
        "  in %lld ms: the stranger back %d of %d times; the tablet %s; %d of the %zu working readers ended "
        "for it\n",
        static_cast<long long>(msSince(cycling)), back, KCycles,
        tabletLink->peerGone(0) || endedToMakeRoom(log, "127.0.5.5") ? "ended" : "still served", working,
        readers.size() - 1);
    stranger.dropLink();
}

// The person's tablet, touched, holds its session in the background beside
// 31 strangers from 127.0.1.1 to 127.0.1.31, each moving the pointer
// somewhere new every 5 s; once each has moved, the tablet's link is lost,
// a 32nd stranger from 127.0.1.32 takes its place at once and moves the
// pointer once (or sends nothing), and 1 s later the tablet reclaims with its
// tokens from 127.0.5.6: the time it took, whether it kept its place past
// its 3 s trial, and whom the engine ended for it.
void reclaimPastFiller(Run& run, bool fillerMoves) {
    constexpr int KOthers = KStrangers - 1, KEveryMs = 5'000, KTrialMs = 3'000;
    constexpr const char* KFiller = "127.0.1.32";
    HeldTablet tablet(run.port());
    if (!tablet.hold("127.0.5.5")) {
        std::printf("  the tablet got no session: %s\n", tablet.error().c_str());
        return;
    }
    struct Stranger {
        std::unique_ptr<TabletClient> client;
        std::unique_ptr<Fidgeter> fidgeter;
    };
    std::vector<Stranger> strangers(KOthers);
    for (int k = 0; k < KOthers; ++k) {
        const std::string from = "127.0.1." + std::to_string(k + 1);
        strangers[size_t(k)].client = pictureClient(run.port(), true, from.c_str(), KClientTimeoutMs);
        if (!strangers[size_t(k)].client) {
            std::printf("  stranger %s got no picture\n", from.c_str());
            return;
        }
        strangers[size_t(k)].fidgeter =
            std::make_unique<Fidgeter>(*strangers[size_t(k)].client, Fidget::PointerMove, KEveryMs);
        run.sample();
    }
    for (const auto start = Clock::now(); msSince(start) < KEveryMs + 500;) {
        run.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const size_t lostAt = run.log().size();
    tablet.dropLink();
    const auto lost = Clock::now();
    std::unique_ptr<TabletClient> filler;
    while (!filler && msSince(lost) < KFillMs)
        filler = pictureClient(run.port(), true, KFiller, KClientTimeoutMs);
    if (!filler) {
        std::printf("  the filler never took the tablet's place\n");
        return;
    }
    const long long fillerMs = static_cast<long long>(msSince(lost));
    if (fillerMoves) filler->pointerEvent(0, 310, 220);
    std::this_thread::sleep_for(std::chrono::milliseconds(1'000));
    int64_t backMs = 0;
    const bool back = tablet.reclaim("127.0.5.6", 2'000, &backMs);
    for (const auto start = Clock::now(); msSince(start) < KTrialMs + 500;) {
        run.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string log = run.log().substr(lostAt);
    const bool kept = log.find("reclaimed the tablet's session and keeps its place") != std::string::npos;
    int strangersEnded = 0;
    for (int k = 0; k < KOthers; ++k)
        strangersEnded += endedToMakeRoom(log, "127.0.1." + std::to_string(k + 1)) ? 1 : 0;
    std::printf(
        "  the filler in after %lld ms; the tablet %s after %lld ms and %s its place past its trial\n",
        fillerMs, back ? "held again" : "not held again", static_cast<long long>(backMs),
        kept ? "kept" : "did not keep");
    std::printf("  ended for it: the filler %s, %d of the %d working strangers\n",
                endedToMakeRoom(log, KFiller) ? "yes" : "no", strangersEnded, KOthers);
    for (size_t at = log.find("[Server] "); at != std::string::npos; at = log.find("[Server] ", at + 1)) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        if (line.find("ending the") != std::string::npos ||
            line.find("reclaimed the tablet") != std::string::npos)
            std::printf("  the engine: %s\n", line.c_str());
    }
    tablet.dropLink();
}

// An engine of the attack's own: started with the run's program and world
// on a free port, sampled for its figures, printed as the runs print theirs.
class OwnEngine {
public:
    bool start(Run& run, const std::vector<std::string>& options, const std::string& log,
               bool listen = true) {
        std::string error;
        mPort = freeLoopbackPort(&error);
        std::vector<std::string> argv{run.server(), "-p", std::to_string(mPort)};
        argv.insert(argv.end(), options.begin(), options.end());
        if (!mEngine.start(argv, run.scratch() + "/" + log, &error)) return false;
        mStarted = Clock::now();
        mCpuAtStart = cpuSeconds(mEngine.pid());
        return !listen || waitForListen(mEngine, mPort, KListenMs, &error);
    }
    void sample() {
        EngineFigures now;
        if (readEngineFigures(mEngine.pid(), &now)) keepPeak(mPeak, now);
    }
    void printFigures() {
        const double cpu = cpuSeconds(mEngine.pid()) - mCpuAtStart;
        const double wall = double(msSince(mStarted)) / 1000;
        if (mCpuAtStart >= 0 && cpu >= 0 && wall > 0)
            std::printf("  processor %.1f s in %.1f s (%.0f %% of one core)\n", cpu, wall, 100 * cpu / wall);
        Tavro::E2e::printFigures("peak", mPeak);
    }
    ChildProcess& engine() { return mEngine; }
    uint16_t port() const { return uint16_t(mPort); }

private:
    ChildProcess mEngine;
    int mPort = 0;
    EngineFigures mPeak;
    double mCpuAtStart = -1;
    Clock::time_point mStarted;
};

// The keycodes whose X repeat is on, as a bit string.
std::string repeatingKeys(Display* d) {
    XKeyboardState state{};
    XGetKeyboardControl(d, &state);
    std::string bits;
    for (int code = 8; code < 256; ++code)
        bits += (state.auto_repeats[code / 8] >> (code % 8)) & 1 ? '1' : '0';
    return bits;
}

// A world folder another account made (uid 4243, mode 1777) and named by
// TAVRO_SIM_DIR, holding a record it planted as of an engine killed on
// this X server: Escape to be taken off the keymap, X's repeat to be turned
// off for keycodes 10 to 60.
void foreignWorld(Run& run) {
    if (::geteuid() != 0) {
        std::printf("  needs root to make a folder of another account\n");
        return;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::printf("  no X display\n");
        return;
    }
    const int escape = XKeysymToKeycode(d, XK_Escape);
    const std::string before = repeatingKeys(d);
    const std::string planted = run.scratch() + "/planted";
    ::mkdir(planted.c_str(), 0700);
    if (::chown(planted.c_str(), 4243, 4243) != 0 || ::chmod(planted.c_str(), 01777) != 0) {
        std::printf("  the folder could not be given away\n");
        XCloseDisplay(d);
        return;
    }
    ucred server{};
    socklen_t length = sizeof server;
    ::getsockopt(ConnectionNumber(d), SOL_SOCKET, SO_PEERCRED, &server, &length);
    std::ifstream stat("/proc/" + std::to_string(server.pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string started;
    for (int i = 0; i < 20; ++i)
        fields >> started;
    std::string boot;
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
    std::string held;
    for (int code = 10; code <= 60; ++code)
        held += (held.empty() ? "[" : ", [") + std::to_string(code) + ", false]";
    // The server's token, which any X client may write: the record names it.
    const long token[2] = {0x01234567, 0x89abcdef};
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_TAVRO_X_SERVER", False), XA_INTEGER, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(token), 2);
    XSync(d, False);
    const std::string record = planted + "/x-input-1.json";
    std::ofstream(record) << "{\"pid\": 1, \"start\": 0, \"boot\": \"" << boot << "\", \"display\": \""
                          << std::getenv("DISPLAY") << "\", \"server\": \"0123456789abcdef\", \"xserver\": \""
                          << server.pid << ":" << started << "\", \"held\": [" << held << "], \"spares\": [["
                          << escape << ", " << XK_Escape << "]]}\n";
    if (::chown(record.c_str(), 4243, 4243) != 0) std::printf("  the record could not be given away\n");
    const std::string world = std::getenv("TAVRO_SIM_DIR");
    ::setenv("TAVRO_SIM_DIR", planted.c_str(), 1);
    OwnEngine engine;
    const bool started_ = engine.start(run, {}, "engine.log", false);
    ::setenv("TAVRO_SIM_DIR", world.c_str(), 1);
    int status = -1;
    bool ended = false;
    const auto start = Clock::now();
    while (started_ && !(ended = engine.engine().waitExit(0, &status)) && msSince(start) < 5'000) {
        engine.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string log = engine.engine().log();
    const size_t at = log.find("the simulated world");
    std::printf(
        "  the engine %s; it said: %s\n",
        ended ? ("ended with status " + std::to_string(status) + " after " + std::to_string(msSince(start)) +
                 " ms")
                    .c_str()
              : "still runs after 5 s",
        at == std::string::npos ? "(nothing of the world)" : log.substr(at, log.find('\n', at) - at).c_str());
    // Long enough for an engine that read the record to have acted on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(ended ? 0 : 1'000));
    XSync(d, False);
    int perCode = 0;
    KeySym* syms = XGetKeyboardMapping(d, KeyCode(escape), 1, &perCode);
    const bool kept = syms && syms[0] == XK_Escape;
    if (syms) XFree(syms);
    const std::string after = repeatingKeys(d);
    int turnedOff = 0;
    for (size_t i = 0; i < before.size(); ++i)
        turnedOff += before[i] == '1' && after[i] == '0' ? 1 : 0;
    std::printf("  Escape on the keymap: %s; keys whose repeat was turned off: %d\n", kept ? "yes" : "no",
                turnedOff);
    engine.printFigures();
    XCloseDisplay(d);
}

// An engine holds keys for a client ('a' and 's' down) and is killed; another
// X client writes an 8-bit STRING over the root window's _TAVRO_X_SERVER;
// the next engine starts: whether it takes the keys back.
void tamperedToken(Run& run) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::printf("  no X display\n");
        return;
    }
    const int a = XKeysymToKeycode(d, 'a'), s = XKeysymToKeycode(d, 's');
    const auto down = [&](int code) {
        char keys[32] = {};
        XQueryKeymap(d, keys);
        return (keys[code / 8] & (1 << (code % 8))) != 0;
    };
    const std::vector<std::string> screen{"-R", std::to_string(KScreenW), std::to_string(KScreenH)};
    OwnEngine first;
    if (!first.start(run, screen, "first.log")) {
        std::printf("  the first engine did not start\n");
        return;
    }
    std::unique_ptr<TabletClient> client = pictureClient(first.port(), false, KPerson, KClientTimeoutMs);
    if (!client || !client->keyEvent(1, 'a') || !client->keyEvent(1, 's')) {
        std::printf("  the client got no picture\n");
        return;
    }
    const auto pressing = Clock::now();
    while (!(down(a) && down(s)) && msSince(pressing) < KClientTimeoutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(first.engine().pid(), SIGKILL);
    int status = 0;
    first.engine().waitExit(KClientTimeoutMs, &status);
    client.reset();
    const bool left = down(a) && down(s);
    const char text[] = "0123456789abcdef";
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_TAVRO_X_SERVER", False), XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(text), int(sizeof text - 1));
    XSync(d, False);
    OwnEngine next;
    if (!next.start(run, screen, "next.log")) {
        std::printf("  the next engine did not start\n");
        return;
    }
    const auto started = Clock::now();
    while ((down(a) || down(s)) && msSince(started) < 5'000) {
        next.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    next.sample();
    const bool released = !down(a) && !down(s);
    const std::string log = next.engine().log();
    const size_t at = log.find("[input] the root window's");
    std::printf("  the killed engine left 'a' and 's' down: %s; the next engine %s; it said: %s\n",
                left ? "yes" : "no",
                released ? ("took them back after " + std::to_string(msSince(started)) + " ms").c_str()
                         : "left them down for 5 s",
                at == std::string::npos ? "nothing" : log.substr(at, log.find('\n', at) - at).c_str());
    if (!released) {
        XTestFakeKeyEvent(d, unsigned(a), False, CurrentTime);
        XTestFakeKeyEvent(d, unsigned(s), False, CurrentTime);
        XSync(d, False);
    }
    next.printFigures();
    XCloseDisplay(d);
}

struct Attack {
    const char* name;
    bool tablet;
    bool still;  // on a still X screen when one can be had
    const char* what;
    std::function<void(Run&)> body;
    bool withTray = false;
    bool stuckCapture = false;  // beside a capture service that never publishes a frame
    std::string pattern = {};   // the test pattern's size when not on a still screen
    bool ownEngines = false;    // the body starts its engines itself
};

std::vector<Attack> attacks() {
    const auto handshake = [](HandshakeAttack attack, int addresses) {
        return [attack, addresses](Run& run) { handshakeAttack(run, attack, addresses); };
    };
    const auto lockout = [](StrangerKind kind, int first, int count) {
        return [kind, first, count](Run& run) {
            run.startStrangers(kind, loopbackAddresses(first, count));
            run.newcomer("the newcomer", KPerson);
        };
    };
    return {
        {"chatter-standard", false, false, "a SetEncodings every 5 s, 8 addresses",
         lockout(StrangerKind::Chatter, 2, 8)},
        {"chatter-tablet", true, false, "a SetEncodings every 5 s, 8 addresses",
         lockout(StrangerKind::Chatter, 2, 8)},
        {"presence-read", true, false, "presence completed, then reading all, 8 addresses",
         lockout(StrangerKind::StreamAndRead, 2, 8)},
        {"tiny-requests", false, false, "a 1x1 update request every 5 s, reading nothing, 32 addresses",
         lockout(StrangerKind::TinyRequest, 10, 32)},
        {"releases-of-no-key", true, true, "a release of no key every 5 s, reading nothing, 32 addresses",
         lockout(StrangerKind::ReleaseNoKey, 10, 32)},
        {"tablet-back", true, false, "the tablet's link lost, strangers forging presence", tabletBack},
        {"idle-flood-standard", false, false, "40 idle connections a second from one address", idleFlood},
        {"idle-flood-tablet", true, false, "40 idle connections a second from one address", idleFlood},
        {"trickle-standard", false, false, "8 connections from 2 addresses, a handshake step every 2.5 s",
         handshake(HandshakeAttack::Trickle, 2)},
        {"trickle-tablet", true, false, "8 connections from 2 addresses, a handshake step every 2.5 s",
         handshake(HandshakeAttack::Trickle, 2)},
        {"idle-flood-2-standard", false, false, "40 idle connections a second from 2 addresses",
         handshake(HandshakeAttack::IdleFlood, 2)},
        {"idle-flood-2-tablet", true, false, "40 idle connections a second from 2 addresses",
         handshake(HandshakeAttack::IdleFlood, 2)},
        {"idle-flood-16-standard", false, false, "40 idle connections a second from 16 addresses",
         handshake(HandshakeAttack::IdleFlood, 16)},
        {"idle-flood-16-tablet", true, false, "40 idle connections a second from 16 addresses",
         handshake(HandshakeAttack::IdleFlood, 16)},
        {"five-viewers", false, false, "five viewers from one address", fiveViewers},
        {"press-no-key", false, false, "a press and release of keysym 0x20FFFFFF every 4 s, 32 addresses",
         lockout(StrangerKind::PressNoKey, 10, 32)},
        {"pointer-jiggle", false, false,
         "the pointer one pixel over and back, a step every 4 s, 32 addresses",
         lockout(StrangerKind::JigglePointer, 10, 32)},
        {"unread-buffer", true, true,
         "an 8 MiB receive buffer never read, the whole screen every 2 s, 32 addresses",
         lockout(StrangerKind::HoldUnread, 10, 32)},
        {"watching-still", true, true, "a watching viewer, strangers jiggling the pointer on 8 addresses",
         watchingStill},
        {"gesture-begins", true, true,
         "the tablet's flicks after a stranger's lone scroll begin, and while it begins one every 200 ms",
         gestureBegins},
        {"keyless-characters", false, true,
         "400 characters without keys from a stranger while the focused client keeps reading the keymap",
         keylessCharacters},
        {"tablet-role", true, false, "a stranger accepted first, the tablet's touch, the tray's Disconnect",
         tabletRole, true},
        {"setup-keys", false, true,
         "keys in the setups of a refused and of an unfinished connection, and of a placed viewer",
         setupKeys},
        {"readers", false, true,
         "32 readers of the whole screen every second, 32 addresses, 60 s of knocking", readers},
        {"stuck-capture", false, false, "32 viewers give up on a capture that never delivers, then SIGTERM",
         stuckCapture, false, true},
        {"recovery-jam", true, false,
         "the tablet's link lost, 48 announced claims never made, reading nothing",
         [](Run& run) { recoveryJam(run, false); }},
        {"recovery-jam-reading", true, false,
         "the tablet's link lost, 48 announced claims never made, reading everything",
         [](Run& run) { recoveryJam(run, true); }},
        {"disconnect-race-1", true, false, "a stranger back 50 ms after each Disconnect from 1 address",
         [](Run& run) { disconnectRace(run, 1); }, true},
        {"disconnect-race-2", true, false, "a stranger back 50 ms after each Disconnect from 2 addresses",
         [](Run& run) { disconnectRace(run, 2); }, true},
        {"disconnect-race-8", true, false, "a stranger back 50 ms after each Disconnect from 8 addresses",
         [](Run& run) { disconnectRace(run, 8); }, true},
        {"silent-first-accepted", true, true,
         "a stranger accepted first showing nothing, the tablet streaming and reading, newcomers every 2 s",
         silentFirstAccepted},
        {"showing-nothing", true, true,
         "strangers sending input that shows nothing every 250 ms (Shift_L, Control_R, a keysym the Mac "
         "lacks, a control character, the pointer in place, zero gesture steps), 1 address each",
         [](Run& run) { roleFidgets(run, KShowingNothing); }, true},
        {"showing", true, true,
         "strangers sending input the person sees every 250 ms (a key, the pointer moved, a scroll), 1 "
         "address each",
         [](Run& run) { roleFidgets(run, KShowing); }, true},
        {"disconnect-shift-tap", true, true,
         "a stranger back 50 ms after each Disconnect tapping Shift_L every 250 ms, the tablet 500 ms after "
         "it",
         disconnectShiftTap, true},
        {"zero-gesture-steps", true, true,
         "the tablet's scrolls beside a stranger holding the role and sending zero steps every 290 ms",
         zeroGestureSteps},
        {"reclaim-cycles", true, false,
         "a stranger touched once, holding the role, resetting its link and reclaiming 20 times beside the "
         "tablet and 30 readers that work",
         [](Run& run) { reclaimCycles(run, true); }, false, false, "320x240"},
        {"reclaim-cycles-untouched", true, false, "the same with a stranger held with heartbeats only",
         [](Run& run) { reclaimCycles(run, false); }, false, false, "320x240"},
        {"reclaim-past-filler", true, true,
         "the tablet's reclaim beside 31 strangers moving the pointer every 5 s, a 32nd in its place since "
         "the "
         "loss that moved it once",
         [](Run& run) { reclaimPastFiller(run, true); }},
        {"reclaim-past-silent-filler", true, true, "the same with a 32nd that sends nothing",
         [](Run& run) { reclaimPastFiller(run, false); }},
        {"foreign-world", false, true,
         "a world folder of another account (mode 1777) with a record planted against Escape and repeat",
         foreignWorld, false, false, "", true},
        {"tampered-token", false, true,
         "an engine killed holding keys, _TAVRO_X_SERVER rewritten as an 8-bit STRING, the next engine",
         tamperedToken, false, false, "", true},
    };
}

int runAll(const std::string& server, const std::string& only, int seconds) {
    const bool x = tavro_test::haveTool("Xvfb") && tavro_test::haveTool("xsetroot");
    // The engines reach no X display but a still screen of the benchmark's
    // own, and write their display trace into a HOME of its own.
    ::unsetenv("DISPLAY");
    testing::processHome("tavro-lockout-home");
    int ran = 0;
    for (const Attack& attack : attacks()) {
        if (!only.empty() && only != "all" && only != attack.name) continue;
        ++ran;
        const bool still = attack.still && x;
        std::printf("%s (%s mode%s): %s\n", attack.name, attack.tablet ? "tablet" : "standard",
                    still           ? ", still X screen"
                    : attack.tablet ? ", moving test pattern"
                                    : "",
                    attack.what);
        std::fflush(stdout);
        Run run(server, attack.tablet, still, seconds, attack.withTray, attack.stuckCapture, attack.pattern,
                attack.ownEngines);
        if (!run.start()) return 1;
        attack.body(run);
        run.finish();
        std::fflush(stdout);
    }
    if (ran == 0) {
        std::fprintf(stderr, "no attack named %s\n", only.c_str());
        return 2;
    }
    return 0;
}

}  // namespace
}  // namespace Tavro::E2e

int main(int argc, char** argv) {
    std::string server;
#ifdef TAVRO_SERVER_BIN
    server = TAVRO_SERVER_BIN;
#endif
    std::string attack = "all";
    int seconds = 30;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
            server = argv[++i];
        } else if (std::strcmp(argv[i], "--attack") == 0 && i + 1 < argc) {
            attack = argv[++i];
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--server PATH] [--attack NAME] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    if (server.empty()) {
        std::fprintf(stderr, "no TavroServer: give --server PATH\n");
        return 2;
    }
    // The strangers' addresses and the tablet's mode's LAN beacon: in a
    // network of its own.
    if (!std::getenv("TAVRO_BENCH_OWN_NETWORK")) {
        ::setenv("TAVRO_BENCH_OWN_NETWORK", "1", 1);
        char self[4096] = {};
        if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
        argv[0] = self;
        std::vector<char*> args{
            const_cast<char*>("unshare"), const_cast<char*>(::geteuid() == 0 ? "-n" : "-rn"),
            const_cast<char*>("--"),      const_cast<char*>("sh"),
            const_cast<char*>("-c"),      const_cast<char*>("ip link set lo up && exec \"$0\" \"$@\"")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("unshare", args.data());
        std::perror("unshare");
        return 1;
    }
    return Tavro::E2e::runAll(server, attack, seconds);
}
