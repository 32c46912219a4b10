// bench_chatter_lockout: how long the person waits for a place while
// strangers try to hold every session of TavroServer, attack by attack, and
// what each attack costs the engine.
//
// Each attack starts a fresh engine on a free port, takes a first picture
// (one-time set-up is not counted) and reads the baseline: threads (entries
// of /proc/PID/task), open descriptors (/proc/PID/fd) and resident memory
// (VmRSS). Every address stands for a machine of its own: the strangers
// connect from loopback addresses counting up from 127.0.0.2, the person's
// viewers from 127.0.0.1, and the tablet from addresses counting up from the
// address 127.0.0.60. Figures are printed at the peak (sampled while the
// attack runs) and after the strangers left (once threads and descriptors
// have held still for 300 ms).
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
// The tablet's mode runs on a still X screen (Xvfb, 320x240) when Xvfb and
// xsetroot are installed, else on the moving test pattern.
//
// Usage: bench_chatter_lockout [--server PATH] [--attack NAME] [--seconds S]
// --server defaults to the TavroServer built beside the benchmark (its
// folder must hold TavroCaptureService for the X screen). A newcomer gives
// up after S seconds (default 30). The whole benchmark runs in a network
// namespace of its own (unshare -rn), where its LAN beacon reaches nothing.
// Not run by ctest.

#include "tests/e2e/HostileConnection.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/Strangers.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/TabletClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {
namespace {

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

// An X server of its own with a still root, for the tablet's mode.
class StillScreen {
public:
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
    Run(const std::string& server, bool tablet, bool still, int seconds)
        : mServer(server), mTablet(tablet), mStill(still), mSeconds(seconds) {}
    ~Run() {
        mStrangers.reset();
        mEngine.terminate();
        if (!mScratch.empty()) std::filesystem::remove_all(mScratch);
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
        std::string error;
        const int port = freeLoopbackPort(&error);
        if (port <= 0) return false;
        mPort = uint16_t(port);
        std::vector<std::string> argv{mServer, "-p", std::to_string(port)};
        if (mStill) {
            argv.insert(argv.end(), {"-R", std::to_string(KScreenW), std::to_string(KScreenH)});
        } else {
            argv.push_back("--test-pattern");
        }
        if (mTablet) argv.push_back("--vy");
        if (!mEngine.start(argv, mScratch + "/engine.log", &error) ||
            !waitForListen(mEngine, port, KListenMs, &error)) {
            std::fprintf(stderr, "the engine did not start: %s\n", error.c_str());
            return false;
        }
        if (!pictureClient(mPort, mTablet, KPerson, KClientTimeoutMs) || !settle(mEngine.pid(), &mBaseline)) {
            std::fprintf(stderr, "no first picture\n");
            return false;
        }
        mPeak = mBaseline;
        return true;
    }

    void sample() {
        EngineFigures now;
        if (readEngineFigures(mEngine.pid(), &now)) keepPeak(mPeak, now);
    }

    void startStrangers(StrangerKind kind, const std::vector<std::string>& addresses) {
        mStrangers = std::make_unique<Strangers>(mPort, mTablet, kind, KStrangers, addresses);
        mStrangers->start();
        // Until every stranger holds a session, or their number has not grown
        // for 2 s (an engine that caps one address's places holds fewer).
        const auto start = Clock::now();
        auto grown = Clock::now();
        int holding = 0;
        while (holding < KStrangers && msSince(grown) < KStillFillMs && msSince(start) < KFillMs) {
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
        EngineFigures after;
        settle(mEngine.pid(), &after);
        printFigures("baseline", mBaseline);
        printFigures("peak", mPeak);
        printFigures("after", after);
    }

    uint16_t port() const { return mPort; }
    bool tablet() const { return mTablet; }
    int seconds() const { return mSeconds; }

private:
    const std::string mServer;
    const bool mTablet, mStill;
    const int mSeconds;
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
    uint64_t id = 0, high = 0, low = 0, generation = 2, beat = 1;
    const auto readOffer = [&](TabletClient& client, bool keep) {
        TabletEnvelope offer;
        if (!client.waitForEnvelope(TabletClient::KPresenceOffer, &offer)) return false;
        if (keep) id = offer.u64(0), high = offer.u64(8), low = offer.u64(16);
        return true;
    };
    std::unique_ptr<Connection> link = Connection::open(run.port(), "127.0.0.60");
    Connection* tabletLink = link.get();
    auto client = std::make_unique<TabletClient>(KClientTimeoutMs);
    client->setTransport(std::move(link));
    if (!tabletLink || !client->handshake(TabletClient::KInitLandscape) ||
        !client->setEncodings(TabletClient::tabletEncodings({0})) || !client->requestScreen(false) ||
        !readOffer(*client, true) || !client->sendProposal(id, generation, 2) ||
        !client->waitForPresenceState(2) || !client->sendHeartbeat(id, beat) ||
        !client->waitForEnvelope(TabletClient::KHeartbeatAck, nullptr)) {
        std::printf("  the tablet got no session: %s\n", client->error().c_str());
        return;
    }
    // Held again: in state 3 once the lease, cut to the recovery window when
    // the link was first lost, has run out.
    const auto heldAgain = [](TabletClient& client) {
        for (int i = 0; i < 4; ++i) {
            TabletEnvelope state;
            if (!client.waitForEnvelope(TabletClient::KPresenceState, &state)) return false;
            if (state.u8(36) == 2 || state.u8(36) == 3) return true;
        }
        return false;
    };
    struct Round {
        int first, count;
    };
    const Round rounds[] = {{2, 1}, {2, 8}, {10, 32}};
    for (int r = 0; r < 3; ++r) {
        std::printf(" strangers from %d address%s:\n", rounds[r].count, rounds[r].count == 1 ? "" : "es");
        tabletLink->abort();
        client.reset();
        run.startStrangers(StrangerKind::HoldAndBeat, loopbackAddresses(rounds[r].first, rounds[r].count));
        const std::string from = "127.0.0." + std::to_string(61 + r);
        const auto start = Clock::now();
        bool back = false;
        int knocks = 0;
        while (!back && msSince(start) < run.seconds() * 1000) {
            ++knocks;
            link = Connection::open(run.port(), from.c_str());
            if (!link) continue;
            tabletLink = link.get();
            client = std::make_unique<TabletClient>(KClientTimeoutMs);
            client->setTransport(std::move(link));
            TabletEnvelope result;
            ++generation;
            back = client->handshake(TabletClient::KInitLandscape | TabletClient::KInitRecovery) &&
                   client->setEncodings(TabletClient::tabletEncodings({0})) && client->requestScreen(false) &&
                   readOffer(*client, false) && client->sendRecoveryClaim(id, high, low, generation, 2) &&
                   client->waitForEnvelope(TabletClient::KRecoveryResult, &result) && result.u8(8) == 1 &&
                   readOffer(*client, true) && heldAgain(*client) && client->sendHeartbeat(id, ++beat) &&
                   client->waitForEnvelope(TabletClient::KHeartbeatAck, nullptr);
            run.sample();
            if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (back)
            std::printf("  the tablet back with its tokens after %lld ms (%d knocks)\n",
                        static_cast<long long>(msSince(start)), knocks);
        else
            std::printf("  the tablet not back within %d s (%d knocks): its recovery window is 15 s\n",
                        run.seconds(), knocks);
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

struct Attack {
    const char* name;
    bool tablet;
    bool still;  // on a still X screen when one can be had
    const char* what;
    std::function<void(Run&)> body;
};

std::vector<Attack> attacks() {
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
    };
}

int runAll(const std::string& server, const std::string& only, int seconds) {
    const bool x = tavro_test::haveTool("Xvfb") && tavro_test::haveTool("xsetroot");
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
        Run run(server, attack.tablet, still, seconds);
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
            const_cast<char*>("unshare"), const_cast<char*>("-rn"),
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
