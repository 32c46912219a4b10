// Strangers that try to keep the person out of the engine program, which
// holds 32 network sessions, from loopback addresses that stand for other
// machines (127.0.0.2 and up; the person's clients come from 127.0.0.1 and
// the tablet from addresses of its own):
// - whatever they hold their places with (chatter, tiny update requests or
//   releases of no key while reading nothing, a completed presence exchange
//   and reading what is pushed), a newcomer gets its picture within 30 s;
// - after the tablet lost its link, strangers forging presence take the
//   places, from one address, from 8 and from 32: the tablet, back with its
//   recovery tokens, has its session again within 2 s, and a viewer gets in
//   within 30 s;
// - the tablet (presence accepted, still screen) and the tablet-client
//   command (no presence, reading what is pushed) stay served through 60 s
//   of strangers knocking, and both get the next change of the screen;
// - 40 idle connections a second from one address leave a client with a
//   60 ms round trip its picture, 10 times of 10;
// - the person's tablet, touched, beside 31 strangers that move the
//   pointer every second: its link is lost, a stranger from a fresh
//   address takes its place at once, moving the pointer once or silent;
//   that one gives way to the tablet's reclaim, no working stranger does;
// - while the tablet's link is down, connections from 16 addresses that
//   announce a recovery in their ClientInit and never claim, reset and
//   opened again every 9.8 s, reading nothing or everything: the tablet is
//   back with its tokens within 2 s and a viewer that waits gets in;
// - after the tray's Disconnect, a stranger that comes back 50 ms later from
//   one, two or eight addresses takes the tablet's role no more: the
//   person's tablet, back after it, holds it;
// - a stranger accepted a second before the tablet, neither of them
//   touching, 30 fillers and newcomers every 2 s on a still screen: the
//   stranger, silent longest, gives way, and the tablet streaming and
//   reading is still served 30 s on.
//
// Each case runs inside a network namespace of its own and prints one
// "[figures]" line with its times and the engine's threads, descriptors and
// resident memory at the baseline, at the peak and after.
#include "tests/e2e/HostileConnection.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/PeerPrograms.h"
#include "tests/e2e/Strangers.h"
#include "tests/e2e/XDesktop.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/TabletClient.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {
namespace {

using testing::TabletClient;
using testing::TabletEnvelope;
using Clock = std::chrono::steady_clock;

constexpr int KSessionLimit = 32;
constexpr int KNewcomerMs = 30'000;        // a newcomer gets its picture within this
constexpr int KTabletBackMs = 2'000;       // the tablet with its tokens has its session again within this
constexpr int KRecoveryWindowMs = 15'000;  // the engine keeps a lost tablet's session this long
constexpr int KTabletHeldMs = 60'000;      // the tablet is still served after this
constexpr int KFillMs = 30'000;            // the strangers take their places within this
constexpr int KKnockMs = 250;              // a refused client's pace
constexpr int KSilentMs = 10'000;          // without work for this long, a session may give way
constexpr int KClientTimeoutMs = 5'000;
constexpr int KListenMs = 10'000;
constexpr int KRecoverMs = 15'000;  // threads and descriptors back after the strangers leave
constexpr int KSettleMs = 300;      // threads and descriptors still this long make a baseline
constexpr int KInnerRunMs = 170'000;
constexpr int KScreenW = 320, KScreenH = 240;
constexpr const char* KPerson = "127.0.0.1";  // the person's viewers

constexpr uint8_t KRequestStream = 1, KRequestHold = 2, KRequestEnd = 3;
constexpr uint8_t KStateStreaming = 1, KStateHeld = 2, KStateLeaseOut = 3, KStateArming = 4;

#ifdef TAVRO_TABLET_CLIENT_BIN
constexpr const char* KTabletClient = TAVRO_TABLET_CLIENT_BIN;
#else
constexpr const char* KTabletClient = nullptr;
#endif
// A stand-in for the capture service, scripted by its first argument.
#ifdef TAVRO_FAKE_SERVICE
constexpr const char* KFakeService = TAVRO_FAKE_SERVICE;
#else
constexpr const char* KFakeService = nullptr;
#endif

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class SessionSlots : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Tavro::testing::inOwnNetwork()) return;
        if (!KTavroServer || ::access(KTavroServer, X_OK) != 0) GTEST_SKIP() << "TavroServer is not built";
        // No X display but the case's own (a still screen sets it): the
        // engine would replay the strangers' input onto whatever display the
        // run inherited, and end when that display went away.
        ::unsetenv("DISPLAY");
        Tavro::testing::processHome("tavro-sessionslots");
        char pattern[] = "/tmp/tavro-sessionslots-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mScratch = pattern;
        const std::string world = mScratch + "/world";
        ASSERT_TRUE(std::filesystem::create_directory(world));
        std::filesystem::permissions(world, std::filesystem::perms::owner_all);
        ::setenv("TAVRO_SIM_DIR", world.c_str(), 1);
    }

    void TearDown() override {
        mStrangers.reset();
        if (mEngine.running()) {
            std::printf(
                "[figures] %s: %s; threads %d/%d/%d, descriptors %d/%d/%d, resident %.1f/%.1f/%.1f MiB "
                "(baseline/peak/after)\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(), mNotes.c_str(),
                mBaseline.threads, mPeak.threads, mAfter.threads, mBaseline.descriptors, mPeak.descriptors,
                mAfter.descriptors, double(mBaseline.rssKiB) / 1024, double(mPeak.rssKiB) / 1024,
                double(mAfter.rssKiB) / 1024);
            mEngine.terminate();
        }
        mKeepX.reset();
        mX.reset();
        ::unsetenv("TAVRO_SIM_DIR");
        if (!mScratch.empty() && !HasFailure())
            std::filesystem::remove_all(mScratch);
        else if (!mScratch.empty())
            std::printf("[log] %s/engine.log\n", mScratch.c_str());
    }

    // engine: the program to run, the one built beside the test by default.
    void startEngine(const std::vector<std::string>& options, const std::string& engine = KTavroServer) {
        std::string error;
        const int port = freeLoopbackPort(&error);
        ASSERT_GT(port, 0) << error;
        mPort = uint16_t(port);
        std::vector<std::string> argv{engine, "-p", std::to_string(port)};
        argv.insert(argv.end(), options.begin(), options.end());
        if (mTablet) argv.push_back("--vy");
        ASSERT_TRUE(mEngine.start(argv, mScratch + "/engine.log", &error)) << error;
        ASSERT_TRUE(waitForListen(mEngine, port, KListenMs, &error)) << error << "\n" << logTail();
    }

    std::string logTail() const {
        const std::string log = mEngine.log();
        return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
    }

    void sample() {
        EngineFigures now;
        if (readEngineFigures(mEngine.pid(), &now)) keepPeak(mPeak, now);
    }
    // The figures once the engine has ended every client but the open ones
    // the test keeps (its log says so) and threads and descriptors have then
    // held still for 300 ms. Read while a client that just left still held
    // its socket and thread, the baseline would be one session too high and
    // hide as much of a leak, or pass only by chance where the strangers
    // open what the engine keeps for good.
    void takeBaseline(int open = 0) {
        const auto start = Clock::now();
        while (openSessionsInLog(mEngine.log()) > open && msSince(start) < KRecoverMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(openSessionsInLog(mEngine.log()), open) << logTail();
        ASSERT_TRUE(readEngineFigures(mEngine.pid(), &mBaseline));
        const auto settling = Clock::now();
        auto still = settling;
        while (msSince(still) < KSettleMs && msSince(settling) < KRecoverMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EngineFigures now;
            ASSERT_TRUE(readEngineFigures(mEngine.pid(), &now));
            if (now.threads != mBaseline.threads || now.descriptors != mBaseline.descriptors)
                still = Clock::now();
            mBaseline = now;
        }
        mPeak = mBaseline;
    }
    // A first client of the mode from the person's machine gets its picture
    // and moves the pointer, so that what the engine sets up once for the
    // first client and the first input it posts (the record of posted
    // events) is there before the baseline is read.
    void firstClientWithInput() {
        std::unique_ptr<TabletClient> first = pictureClient(mPort, mTablet, KPerson, KClientTimeoutMs);
        ASSERT_TRUE(first) << "no first picture\n" << logTail();
        ASSERT_TRUE(first->pointerEvent(0, 3, 3));
        const std::string record = mScratch + "/world/events.jsonl";
        const auto start = Clock::now();
        while (!std::filesystem::exists(record) && msSince(start) < KClientTimeoutMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(std::filesystem::exists(record)) << "the pointer was not posted\n" << logTail();
    }
    void note(const std::string& text) { mNotes += (mNotes.empty() ? "" : ", ") + text; }

    void startStrangers(StrangerKind kind, int count, const std::vector<std::string>& addresses) {
        mStrangers = std::make_unique<Strangers>(mPort, mTablet, kind, count, addresses);
        mStrangers->start();
    }
    // Waits until wanted strangers hold a session, sampling meanwhile.
    bool waitForStrangers(int wanted) {
        const auto start = Clock::now();
        while (mStrangers->holding() < wanted) {
            if (msSince(start) > KFillMs) return false;
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // Until the strangers in now have shown no work (their first picture,
    // read as they came, was their last) for the silence limit, sampling.
    void letTheStrangersFallSilent() {
        const auto start = Clock::now();
        while (msSince(start) < KSilentMs + 500) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // A client of the mode from source that gets its picture within
    // timeoutMs, knocking again while it is refused; *waitedMs how long it took.
    std::unique_ptr<TabletClient> knockForPicture(const char* source, int timeoutMs, int64_t* waitedMs,
                                                  int* tries) {
        const auto start = Clock::now();
        std::unique_ptr<TabletClient> client;
        *tries = 0;
        while (!client && msSince(start) < timeoutMs) {
            ++*tries;
            client = pictureClient(mPort, mTablet, source, KClientTimeoutMs);
            sample();
            if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(KKnockMs));
        }
        *waitedMs = msSince(start);
        return client;
    }

    // After the strangers have gone, the threads and descriptors come back
    // to the baseline.
    void expectRecovered() {
        mStrangers.reset();
        const auto start = Clock::now();
        EngineFigures now;
        bool back = false;
        while (readEngineFigures(mEngine.pid(), &now) && msSince(start) < KRecoverMs) {
            keepPeak(mPeak, now);
            back = now.threads <= mBaseline.threads && now.descriptors <= mBaseline.descriptors;
            if (back) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        mAfter = now;
        EXPECT_TRUE(back) << "the engine holds " << now.threads << " threads (baseline " << mBaseline.threads
                          << ") and " << now.descriptors << " descriptors (baseline " << mBaseline.descriptors
                          << ")";
    }

    // Where text first comes in the engine's log; npos when it does not.
    size_t logFind(const std::string& text) const { return mEngine.log().find(text); }

    // The engine on a still X screen of KScreenW x KScreenH, with the
    // options given besides.
    void startOnStillScreen(const std::vector<std::string>& options = {}) {
        mX = std::make_unique<tavro_test::Xvfb>(KScreenW, KScreenH);
        ASSERT_TRUE(mX->ok()) << "Xvfb did not start";
        mKeepX = std::make_unique<XConnection>(mX->name());
        ASSERT_EQ(runOn("", {"xsetroot", "-solid", "#204060"}), 0);
        std::vector<std::string> all{"-R", std::to_string(KScreenW), std::to_string(KScreenH)};
        all.insert(all.end(), options.begin(), options.end());
        ASSERT_NO_FATAL_FAILURE(startEngine(all));
    }
    // Waits until the engine's last line on the tablet's role, from offset
    // on, gives it to the client from address.
    bool waitForHolder(size_t offset, const std::string& address, int timeoutMs = KClientTimeoutMs) {
        const auto start = Clock::now();
        while (msSince(start) < timeoutMs) {
            const std::vector<std::string> holders = tabletRoleHolders(mEngine.log(), offset);
            if (!holders.empty() && holders.back() == address) return true;
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool mTablet = false;
    std::string mScratch;
    std::unique_ptr<tavro_test::Xvfb> mX;
    std::unique_ptr<XConnection> mKeepX;  // keeps Xvfb from resetting its root
    ChildProcess mEngine;
    uint16_t mPort = 0;
    EngineFigures mBaseline, mPeak, mAfter;
    std::string mNotes;
    std::unique_ptr<Strangers> mStrangers;
};

// ---- A newcomer gets in ---------------------------------------------------------

struct LockoutCase {
    const char* name;
    bool tablet;
    StrangerKind kind;
    int firstAddress, addresses;  // the strangers' 127.0.0.x
    // The engine's line for the session that gave way: a host's place taken
    // by one with fewer, or a session silent for the limit.
    const char* gaveWay;
    int newcomerMs = KNewcomerMs;  // the newcomer gets its picture within this
};

void PrintTo(const LockoutCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr const char* KFairShare = ", which holds 4 sessions, for a newcomer from 127.0.0.1";
// A session without work for the limit gave way (silenceOfSessionEnded).
constexpr const char* KSilent = "silent";

const LockoutCase KLockoutCases[] = {
    // The chatter of the last round: a SetEncodings every 5 s, 4 strangers
    // on each of 8 machines.
    {"ChatterStandard", false, StrangerKind::Chatter, 2, 8, KFairShare},
    {"ChatterTablet", true, StrangerKind::Chatter, 2, 8, KFairShare},
    // Presence completed (a stream presented), then only reading.
    {"PresenceThenReading", true, StrangerKind::StreamAndRead, 2, 8, KFairShare},
    // One stranger on each of 32 machines, so no machine holds more places
    // than another: only work decides, and what they send is none.
    {"TinyRequestsReadingNothing", false, StrangerKind::TinyRequest, 10, 32, KSilent},
    {"ReleasesOfNoKeyReadingNothing", true, StrangerKind::ReleaseNoKey, 10, 32, KSilent},
    // Work that reaches nothing: a keysym the computer has no key for, the
    // pointer back where it was, bytes held in a large receive buffer
    // unread (the tablet's mode answers each request for the whole screen).
    {"PressesOfNoKeyReadingNothing", false, StrangerKind::PressNoKey, 10, 32, KSilent, 40'000},
    {"APointerJiggledReadingNothing", false, StrangerKind::JigglePointer, 10, 32, KSilent, 40'000},
    {"AnEightMebibyteBufferNeverRead", true, StrangerKind::HoldUnread, 10, 32, KSilent, 40'000},
};

class NewcomerWithin30Seconds : public SessionSlots, public ::testing::WithParamInterface<LockoutCase> {
protected:
    void SetUp() override {
        mTablet = GetParam().tablet;
        SessionSlots::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Lockout, NewcomerWithin30Seconds, ::testing::ValuesIn(KLockoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every session held by a stranger: a newcomer from 127.0.0.1 gets its
// picture within 30 s, in place of one of them.
TEST_P(NewcomerWithin30Seconds, GetsItsPicture) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    const LockoutCase& c = GetParam();
    // The tablet's mode pushes what changes: on a still screen a client that
    // reads nothing is not given enough to fill its buffers, and only its
    // work decides. The standard mode sends only what is asked for.
    if (mTablet) {
        TAVRO_REQUIRE_TOOLS("Xvfb", "xsetroot");
        ASSERT_NO_FATAL_FAILURE(startOnStillScreen());
    } else {
        ASSERT_NO_FATAL_FAILURE(startEngine({"--test-pattern"}));
    }
    ASSERT_NO_FATAL_FAILURE(firstClientWithInput());
    ASSERT_NO_FATAL_FAILURE(takeBaseline());
    startStrangers(c.kind, KSessionLimit, loopbackAddresses(c.firstAddress, c.addresses));
    ASSERT_TRUE(waitForStrangers(KSessionLimit)) << mStrangers->holding() << " strangers in\n" << logTail();

    int64_t waited = 0;
    int tries = 0;
    std::unique_ptr<TabletClient> newcomer = knockForPicture(KPerson, c.newcomerMs, &waited, &tries);
    note(std::string(strangerKindName(c.kind)) + " from " + std::to_string(c.addresses) +
         " addresses: the newcomer's picture after " + std::to_string(waited) + " ms and " +
         std::to_string(tries) + " tries");
    EXPECT_TRUE(newcomer) << "refused for " << c.newcomerMs << " ms\n" << logTail();
    if (c.gaveWay == KSilent) {
        // The engine's own measure of the silence of the session that gave way.
        EXPECT_GE(silenceOfSessionEnded(mEngine.log()), KSilentMs) << logTail();
    } else {
        EXPECT_NE(logFind(c.gaveWay), std::string::npos) << logTail();
    }
    newcomer.reset();
    expectRecovered();
}

// ---- The tablet comes back --------------------------------------------------------

// The person touches the tablet, which then holds its session in the
// background with a heartbeat answered (the tokens of a session the person
// never touched buy no more than any newcomer gets). Then, three times:
// strangers forging presence (held, a heartbeat every
// 30 s, reading nothing) take every place they can, from one address, from 8
// and from 32 (whose places the tablet's reclaim may take only once they
// have shown no work for 10 s); the tablet's link is lost and they take its
// place too; the tablet, connecting from yet another address with its
// recovery tokens, has its session again within 2 s; and a viewer from
// 127.0.0.1 gets its picture within 30 s.
TEST_F(SessionSlots, TheTabletBackWithItsTokensWithin2SecondsAndAViewerWithin30) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    mTablet = true;
    ASSERT_NO_FATAL_FAILURE(startEngine({"--test-pattern"}));
    ASSERT_NO_FATAL_FAILURE(firstClientWithInput());
    ASSERT_NO_FATAL_FAILURE(takeBaseline());

    // The tablet's session and the tokens the engine last gave it.
    struct Identity {
        uint64_t id = 0, high = 0, low = 0, generation = 2, heartbeat = 1;
    } tablet;
    const auto takeOffer = [&](TabletClient& client, bool keep) {
        TabletEnvelope offer;
        if (!client.waitForEnvelope(TabletClient::KPresenceOffer, &offer)) return false;
        if (keep)
            tablet = Identity{offer.u64(0), offer.u64(8), offer.u64(16), tablet.generation, tablet.heartbeat};
        return true;
    };
    std::unique_ptr<Connection> link = Connection::open(mPort, "127.0.0.60");
    ASSERT_TRUE(link);
    Connection* tabletLink = link.get();
    auto client = std::make_unique<TabletClient>(KClientTimeoutMs);
    client->setTransport(std::move(link));
    ASSERT_TRUE(client->handshake(TabletClient::KInitLandscape) &&
                client->setEncodings(TabletClient::tabletEncodings({0})) && client->requestScreen(false) &&
                takeOffer(*client, true) && client->pointerEvent(0, 40, 40) &&
                client->sendProposal(tablet.id, tablet.generation, KRequestHold) &&
                client->waitForPresenceState(KStateHeld) && client->sendHeartbeat(tablet.id, 1) &&
                client->waitForEnvelope(TabletClient::KHeartbeatAck, nullptr))
        << client->error() << "\n"
        << logTail();

    const auto heldAgain = [](TabletClient& client) {
        for (int i = 0; i < 4; ++i) {
            TabletEnvelope state;
            if (!client.waitForEnvelope(TabletClient::KPresenceState, &state)) return false;
            if (state.u8(36) == KStateHeld || state.u8(36) == KStateLeaseOut) return true;
        }
        return false;
    };
    struct Round {
        int firstAddress, addresses;
    };
    const Round rounds[] = {{2, 1}, {2, 8}, {10, 32}};
    for (int r = 0; r < 3; ++r) {
        const Round& round = rounds[r];
        SCOPED_TRACE(std::to_string(round.addresses) + " addresses");
        // The strangers take every place beside the tablet's, then its link
        // is lost and they take that one too, well inside its recovery
        // window however slowly a busy machine lets them in.
        const int wanted = std::min(KSessionLimit, 4 * round.addresses);
        startStrangers(StrangerKind::HoldAndBeat, KSessionLimit,
                       loopbackAddresses(round.firstAddress, round.addresses));
        ASSERT_TRUE(waitForStrangers(std::min(KSessionLimit - 1, wanted)))
            << mStrangers->holding() << " strangers in\n"
            << logTail();
        // From as many machines as places, the tablet's reclaim takes the
        // place of one that has shown no work for the silence limit; from
        // fewer, one of a host holding more sessions gives way to it.
        if (round.addresses >= KSessionLimit) letTheStrangersFallSilent();
        tabletLink->abort();
        client.reset();
        const auto lost = Clock::now();
        ASSERT_TRUE(waitForStrangers(wanted)) << mStrangers->holding() << " strangers in\n" << logTail();
        ASSERT_LT(msSince(lost) + KTabletBackMs, KRecoveryWindowMs)
            << "the strangers took the tablet's place only " << msSince(lost)
            << " ms after its link was lost";

        // Back with the tokens, from an address the engine has not seen.
        const std::string from = "127.0.0." + std::to_string(61 + r);
        const auto start = Clock::now();
        bool back = false;
        while (!back && msSince(start) < KTabletBackMs) {
            link = Connection::open(mPort, from.c_str());
            if (!link) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            tabletLink = link.get();
            client = std::make_unique<TabletClient>(KClientTimeoutMs);
            client->setTransport(std::move(link));
            TabletEnvelope result;
            ++tablet.generation;
            back = client->handshake(TabletClient::KInitLandscape | TabletClient::KInitRecovery) &&
                   client->setEncodings(TabletClient::tabletEncodings({0})) && client->requestScreen(false) &&
                   takeOffer(*client, false) &&
                   client->sendRecoveryClaim(tablet.id, tablet.high, tablet.low, tablet.generation,
                                             KRequestHold) &&
                   client->waitForEnvelope(TabletClient::KRecoveryResult, &result) && result.u8(8) == 1;
            // The offer again, now with the reclaimed session's new tokens.
            // Held again: in state 3 once the lease, cut to the recovery
            // window when the link was first lost, has run out.
            back = back && takeOffer(*client, true) && heldAgain(*client);
            sample();
        }
        const int64_t backMs = msSince(start);
        ASSERT_TRUE(back) << "the tablet was not back within " << KTabletBackMs << " ms: " << client->error()
                          << "\n"
                          << logTail();
        EXPECT_LE(backMs, KTabletBackMs);
        ASSERT_TRUE(client->sendHeartbeat(tablet.id, ++tablet.heartbeat) &&
                    client->waitForEnvelope(TabletClient::KHeartbeatAck, nullptr))
            << client->error();

        int64_t viewerMs = 0;
        int tries = 0;
        std::unique_ptr<TabletClient> viewer = knockForPicture(KPerson, KNewcomerMs, &viewerMs, &tries);
        note(std::to_string(round.addresses) + " addresses: the tablet back after " + std::to_string(backMs) +
             " ms, a viewer's picture after " + std::to_string(viewerMs) + " ms");
        EXPECT_TRUE(viewer) << "the viewer was refused for " << KNewcomerMs << " ms\n" << logTail();
        EXPECT_FALSE(tabletLink->peerGone(0)) << "the tablet was ended for the viewer";
        mStrangers.reset();
    }
    client.reset();
    expectRecovered();
}

// ---- The tablet stays -------------------------------------------------------------

// The person's tablet streams after the full presence exchange and sits on
// a still screen with an incremental request outstanding; the tablet-client
// command, connected as the tablet's client does (no presence, no update
// requests), reads what the engine pushes. Strangers on 8 machines chatter
// and knock for 60 s; they end one another, never either of the two, which
// then both get the next change of the screen.
TEST_F(SessionSlots, TheTabletThatCompletedPresenceIsNeverTheOneEnded) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    mTablet = true;
    TAVRO_REQUIRE_TOOLS("Xvfb", "xsetroot");
    if (!KTabletClient || ::access(KTabletClient, X_OK) != 0) GTEST_SKIP() << "tablet-client is not built";
    ASSERT_NO_FATAL_FAILURE(startOnStillScreen());

    std::unique_ptr<Connection> link = Connection::open(mPort, "127.0.0.60");
    ASSERT_TRUE(link);
    Connection* tabletLink = link.get();
    TabletClient tablet(KClientTimeoutMs);
    tablet.setTransport(std::move(link));
    ASSERT_TRUE(tablet.handshake(TabletClient::KInitLandscape) &&
                tablet.setEncodings(TabletClient::tabletEncodings({0})) && tablet.requestScreen(false))
        << tablet.error();
    TabletEnvelope offer, arming;
    ASSERT_TRUE(tablet.waitForEnvelope(TabletClient::KPresenceOffer, &offer)) << tablet.error();
    const uint64_t session = offer.u64(0);
    ASSERT_TRUE(tablet.sendProposal(session, 2, KRequestStream) &&
                tablet.waitForPresenceState(KStateArming, &arming))
        << tablet.error();
    ASSERT_TRUE(tablet.sendStreamPresented(session, 2, arming.u64(24)) &&
                tablet.waitForPresenceState(KStateStreaming))
        << tablet.error() << "\n"
        << logTail();
    TabletClient::Update update;
    ASSERT_TRUE(tablet.requestScreen(false) && tablet.waitForUpdate(&update)) << tablet.error();
    const uint32_t before = tablet.pixel(KScreenW / 2, KScreenH / 2);
    ASSERT_TRUE(tablet.requestScreen(true));

    // The command from the person's machine, until the test interrupts it.
    ChildProcess command;
    std::string error;
    ASSERT_TRUE(command.start({KTabletClient, "--seconds", "86400", "127.0.0.1:" + std::to_string(mPort)},
                              mScratch + "/tablet-client.log", &error))
        << error;
    const auto framesOfCommand = [&] {
        // Its last "frames received: N" line.
        const std::string log = command.log();
        const std::string KFrames = "frames received: ";
        const size_t at = log.rfind(KFrames);
        return at == std::string::npos ? -1LL : std::atoll(log.c_str() + at + KFrames.size());
    };
    const auto start = Clock::now();
    while (framesOfCommand() < 1 && msSince(start) < KClientTimeoutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(framesOfCommand(), 1) << command.log();
    ASSERT_NO_FATAL_FAILURE(takeBaseline(2));  // the tablet and the command

    startStrangers(StrangerKind::Chatter, KSessionLimit, loopbackAddresses(2, 8));
    bool tabletGone = false;
    const auto held = Clock::now();
    while (msSince(held) < KTabletHeldMs && !tabletGone && command.running()) {
        sample();
        tabletGone = tabletLink->peerGone(KKnockMs);
    }
    note(std::to_string(mStrangers->admitted()) + " stranger sessions admitted, " +
         std::to_string(mStrangers->ended()) + " found ended");
    ASSERT_FALSE(tabletGone) << "the tablet's session was ended after " << msSince(held) << " ms\n"
                             << logTail();
    ASSERT_TRUE(command.running()) << "tablet-client ended after " << msSince(held) << " ms\n"
                                   << command.log() << "\n"
                                   << logTail();
    EXPECT_GT(mStrangers->admitted(), KSessionLimit - 2) << "the strangers never took the other places";
    EXPECT_GT(mStrangers->ended(), 0) << "the strangers never ended one another";

    const long long commandFrames = framesOfCommand();
    ASSERT_EQ(runOn("", {"xsetroot", "-solid", "#c08020"}), 0);
    bool changed = false;
    for (int i = 0; i < 20 && !changed; ++i) {
        ASSERT_TRUE(tablet.waitForUpdate(&update)) << tablet.error() << "\n" << logTail();
        changed = tablet.pixel(KScreenW / 2, KScreenH / 2) != before;
        if (!changed) {
            ASSERT_TRUE(tablet.requestScreen(true));
        }
    }
    EXPECT_TRUE(changed) << "the tablet did not get the change";
    const auto after = Clock::now();
    while (framesOfCommand() <= commandFrames && msSince(after) < KClientTimeoutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(framesOfCommand(), commandFrames) << "tablet-client did not get the change\n" << command.log();
    ::kill(command.pid(), SIGINT);
    int status = -1;
    EXPECT_TRUE(command.waitExit(KClientTimeoutMs, &status) && status == 0) << command.log();
    expectRecovered();
}

// ---- Idle connections ----------------------------------------------------------------

class IdleFloodBothModes : public SessionSlots, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        mTablet = GetParam();
        SessionSlots::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, IdleFloodBothModes, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Tablet" : "Standard"); });

// One machine opens 40 connections a second that send nothing; a client 60
// ms away (each way held 30 ms) asks for its picture ten times, one after
// the other: it gets it every time.
TEST_P(IdleFloodBothModes, AClientWithA60MsRoundTripGetsItsPicture10Of10) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    constexpr int KPerSecond = 40, KDelayMs = 30, KTries = 10;
    ASSERT_NO_FATAL_FAILURE(startEngine({"--test-pattern"}));
    ASSERT_TRUE(pictureClient(mPort, mTablet, KPerson, KClientTimeoutMs)) << logTail();
    ASSERT_NO_FATAL_FAILURE(takeBaseline());

    DelayRelay far(mPort, "127.0.0.3", KDelayMs);
    ASSERT_GT(far.port(), 0);
    IdleFlood flood(mPort, "127.0.0.2", KPerSecond);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood is under way
    int pictures = 0;
    int64_t slowest = 0;
    for (int i = 0; i < KTries; ++i) {
        const auto start = Clock::now();
        pictures += pictureClient(far.port(), mTablet, nullptr, KClientTimeoutMs) ? 1 : 0;
        slowest = std::max(slowest, msSince(start));
        sample();
    }
    flood.stop();
    note(std::to_string(pictures) + " of " + std::to_string(KTries) + " pictures through a " +
         std::to_string(2 * KDelayMs) + " ms round trip (the slowest after " + std::to_string(slowest) +
         " ms) while " + std::to_string(flood.opened()) + " idle connections came, " +
         std::to_string(flood.closedByEngine()) + " closed by the engine");
    EXPECT_EQ(pictures, KTries) << logTail();
    expectRecovered();
}

// ---- Handshake places ---------------------------------------------------------------

enum class HandshakeAttack { Trickle, IdleFlood };

struct HandshakeCase {
    const char* name;
    HandshakeAttack attack;
    int addresses;  // the attackers' 127.0.0.2 and up
    bool tablet;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) {
    *os << c.name;
}

const HandshakeCase KHandshakeCases[] = {
    // Eight connections, each taking a handshake or setup step every 2.5 s.
    {"EightTricklersFromTwoAddressesStandard", HandshakeAttack::Trickle, 2, false},
    {"EightTricklersFromTwoAddressesTablet", HandshakeAttack::Trickle, 2, true},
    // 40 connections a second that send nothing.
    {"IdleFloodFromTwoAddressesStandard", HandshakeAttack::IdleFlood, 2, false},
    {"IdleFloodFromTwoAddressesTablet", HandshakeAttack::IdleFlood, 2, true},
    {"IdleFloodFromSixteenAddressesStandard", HandshakeAttack::IdleFlood, 16, false},
    {"IdleFloodFromSixteenAddressesTablet", HandshakeAttack::IdleFlood, 16, true},
};

class HandshakeAttacks : public SessionSlots, public ::testing::WithParamInterface<HandshakeCase> {
protected:
    void SetUp() override {
        mTablet = GetParam().tablet;
        SessionSlots::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Places, HandshakeAttacks, ::testing::ValuesIn(KHandshakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// While the attack runs: in the tablet's mode the tablet, whose link was
// lost, has its session again with its tokens within 2 s; a viewer 200 ms
// away (each way held 100 ms) asks for its picture ten times, one after the
// other, and gets it at least nine times.
TEST_P(HandshakeAttacks, AViewer200MsAwayGetsItsPicture9Of10AndTheTabletIsBackWithin2Seconds) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    const HandshakeCase& c = GetParam();
    constexpr int KDelayMs = 100, KTries = 10, KWanted = 9, KStepMs = 2'500, KPerSecond = 40, KTricklers = 8;
    ASSERT_NO_FATAL_FAILURE(startEngine({"--test-pattern"}));
    ASSERT_TRUE(pictureClient(mPort, mTablet, KPerson, KClientTimeoutMs)) << logTail();
    HeldTablet tablet(mPort);
    if (mTablet) {
        ASSERT_TRUE(tablet.hold("127.0.0.60")) << tablet.error() << "\n" << logTail();
    }
    ASSERT_NO_FATAL_FAILURE(takeBaseline(mTablet ? 1 : 0));  // the held tablet

    DelayRelay far(mPort, "127.0.0.50", KDelayMs);
    ASSERT_GT(far.port(), 0);
    std::unique_ptr<Tricklers> tricklers;
    std::unique_ptr<IdleFlood> flood;
    if (c.attack == HandshakeAttack::Trickle)
        tricklers = std::make_unique<Tricklers>(mPort, mTablet, KTricklers, loopbackAddresses(2, c.addresses),
                                                KStepMs);
    else
        flood = std::make_unique<IdleFlood>(mPort, loopbackAddresses(2, c.addresses), KPerSecond);
    // Under way: every handshake place the attack can take is taken.
    const auto start = Clock::now();
    while (msSince(start) < 2 * KStepMs) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    if (mTablet) {
        tablet.dropLink();
        int64_t backMs = 0;
        EXPECT_TRUE(tablet.reclaim("127.0.0.61", KTabletBackMs, &backMs))
            << "the tablet was not back within " << KTabletBackMs << " ms: " << tablet.error() << "\n"
            << logTail();
        note("the tablet back after " + std::to_string(backMs) + " ms");
    }
    int pictures = 0;
    int64_t slowest = 0;
    for (int i = 0; i < KTries; ++i) {
        const auto tried = Clock::now();
        pictures += pictureClient(far.port(), mTablet, nullptr, KClientTimeoutMs) ? 1 : 0;
        slowest = std::max(slowest, msSince(tried));
        sample();
    }
    const int opened = tricklers ? tricklers->opened() : flood->opened();
    const int closed = tricklers ? tricklers->closedByEngine() : flood->closedByEngine();
    tricklers.reset();
    flood.reset();
    note(std::to_string(pictures) + " of " + std::to_string(KTries) + " pictures through a " +
         std::to_string(2 * KDelayMs) + " ms round trip (the slowest after " + std::to_string(slowest) +
         " ms) while " + std::to_string(opened) + " attacking connections came, " + std::to_string(closed) +
         " closed by the engine");
    EXPECT_GE(pictures, KWanted) << logTail();
    expectRecovered();
}

// ---- A host's places ---------------------------------------------------------------

// Five viewers from one machine, one after the other, with 27 places free:
// the fifth is refused with a line saying why, and the four before it are
// never ended and still get the screen.
TEST_F(SessionSlots, AFifthViewerFromOneHostIsRefusedAndNoneOfTheFourEnded) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    ASSERT_NO_FATAL_FAILURE(startEngine({"--test-pattern"}));
    std::vector<std::unique_ptr<TabletClient>> viewers;
    for (int i = 0; i < 4; ++i) {
        viewers.push_back(pictureClient(mPort, false, "127.0.0.5", KClientTimeoutMs));
        ASSERT_TRUE(viewers.back()) << "viewer " << i << "\n" << logTail();
    }
    EXPECT_FALSE(pictureClient(mPort, false, "127.0.0.5", KClientTimeoutMs)) << "the fifth";
    EXPECT_NE(
        logFind("refusing connection from ::ffff:127.0.0.5: 4 sessions from this host open (the limit for "
                "one host)"),
        std::string::npos)
        << logTail();
    for (size_t i = 0; i < viewers.size(); ++i) {
        TabletClient::Update update;
        EXPECT_TRUE(viewers[i]->requestScreen(false) && viewers[i]->waitForUpdate(&update))
            << "viewer " << i << ": " << viewers[i]->error();
    }
    EXPECT_EQ(logFind("ending the session"), std::string::npos) << logTail();
}

// ---- Watching on a still screen -------------------------------------------------------

// A viewer watching a still screen (an update request outstanding, no input)
// and the tablet-client command, both from the person's machine, while
// strangers on 8 machines jiggle the pointer and knock for 60 s: neither is
// ended, and both get the next change of the screen.
TEST_F(SessionSlots, AWatchingViewerAndTabletClientOnAStillScreenAreServedThrough60Seconds) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    mTablet = true;
    TAVRO_REQUIRE_TOOLS("Xvfb", "xsetroot");
    if (!KTabletClient || ::access(KTabletClient, X_OK) != 0) GTEST_SKIP() << "tablet-client is not built";
    ASSERT_NO_FATAL_FAILURE(startOnStillScreen());
    ASSERT_NO_FATAL_FAILURE(firstClientWithInput());

    std::unique_ptr<Connection> link = Connection::open(mPort, KPerson);
    ASSERT_TRUE(link);
    Connection* viewerLink = link.get();
    TabletClient viewer(KClientTimeoutMs);
    viewer.setTransport(std::move(link));
    TabletClient::Update update;
    ASSERT_TRUE(viewer.handshake(TabletClient::KInitLandscape) &&
                viewer.setEncodings(TabletClient::tabletEncodings({0})) && viewer.requestScreen(false) &&
                viewer.waitForUpdate(&update) && viewer.requestScreen(true))
        << viewer.error();
    const uint32_t before = viewer.pixel(KScreenW / 2, KScreenH / 2);

    ChildProcess command;
    std::string error;
    ASSERT_TRUE(command.start(
        {KTabletClient, "--seconds", "86400", std::string(KPerson) + ":" + std::to_string(mPort)},
        mScratch + "/tablet-client.log", &error))
        << error;
    const auto framesOfCommand = [&] {
        const std::string log = command.log();
        const std::string KFrames = "frames received: ";
        const size_t at = log.rfind(KFrames);
        return at == std::string::npos ? -1LL : std::atoll(log.c_str() + at + KFrames.size());
    };
    const auto start = Clock::now();
    while (framesOfCommand() < 1 && msSince(start) < KClientTimeoutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(framesOfCommand(), 1) << command.log();
    ASSERT_NO_FATAL_FAILURE(takeBaseline(2));  // the viewer and the command

    startStrangers(StrangerKind::JigglePointer, KSessionLimit, loopbackAddresses(2, 8));
    bool viewerGone = false;
    const auto held = Clock::now();
    while (msSince(held) < KTabletHeldMs && !viewerGone && command.running()) {
        sample();
        viewerGone = viewerLink->peerGone(KKnockMs);
    }
    note(std::to_string(mStrangers->admitted()) + " stranger sessions admitted, " +
         std::to_string(mStrangers->ended()) + " found ended");
    ASSERT_FALSE(viewerGone) << "the viewer was ended after " << msSince(held) << " ms\n" << logTail();
    ASSERT_TRUE(command.running()) << "tablet-client ended after " << msSince(held) << " ms\n"
                                   << command.log() << "\n"
                                   << logTail();
    EXPECT_GT(mStrangers->ended(), 0) << "the strangers never ended one another";

    const long long commandFrames = framesOfCommand();
    ASSERT_EQ(runOn("", {"xsetroot", "-solid", "#c08020"}), 0);
    bool changed = false;
    for (int i = 0; i < 20 && !changed; ++i) {
        ASSERT_TRUE(viewer.waitForUpdate(&update)) << viewer.error() << "\n" << logTail();
        changed = viewer.pixel(KScreenW / 2, KScreenH / 2) != before;
        if (!changed) {
            ASSERT_TRUE(viewer.requestScreen(true));
        }
    }
    EXPECT_TRUE(changed) << "the viewer did not get the change";
    const auto after = Clock::now();
    while (framesOfCommand() <= commandFrames && msSince(after) < KClientTimeoutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(framesOfCommand(), commandFrames) << "tablet-client did not get the change\n" << command.log();
    ::kill(command.pid(), SIGINT);
    int status = -1;
    EXPECT_TRUE(command.waitExit(KClientTimeoutMs, &status) && status == 0) << command.log();
    expectRecovered();
}

// ---- The tablet's role -------------------------------------------------------------------

// A stranger whose presence the engine accepted first, then the person's
// tablet: the tablet's first touch gives it the role, and strangers forging
// presence on 8 machines, knocking for 20 s, never end it. The stranger
// moves the pointer and takes the role back; the person chooses Disconnect
// in the tray, which ends every client; the stranger is back 50 ms later and
// completes its presence exchange again, yet the tablet, back after it, has
// the role at its first touch and keeps its session through 20 s more of
// knocking.
TEST_F(SessionSlots, TheTabletTakesTheRoleFromAStrangerAcceptedFirstAndKeepsItAcrossDisconnect) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    constexpr int KKnockingMs = 20'000;
    constexpr const char* KStranger = "127.0.0.70";
    constexpr const char* KTabletAddress = "127.0.0.60";
    mTablet = true;
    MiniTray tray(mScratch + "/tray.sock");
    ASSERT_NO_FATAL_FAILURE(startEngine({"--test-pattern", "--ipc", tray.path()}));
    // Whether the engine's last line on the role gives it to a client from address.
    const auto roleOf = [&](const char* address) {
        const std::string log = mEngine.log();
        const size_t at = log.rfind("the tablet's role goes to session ");
        if (at == std::string::npos) return false;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        return line.find(std::string(" from ::ffff:") + address + ":") != std::string::npos;
    };
    const auto waitForRole = [&](const char* address) {
        const auto start = Clock::now();
        while (!roleOf(address) && msSince(start) < KClientTimeoutMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return roleOf(address);
    };
    const auto knock = [&](Connection* link, const char* what) {
        startStrangers(StrangerKind::HoldAndBeat, KSessionLimit, loopbackAddresses(2, 8));
        const auto start = Clock::now();
        bool gone = false;
        while (!gone && msSince(start) < KKnockingMs) {
            sample();
            gone = link->peerGone(KKnockMs);
        }
        EXPECT_FALSE(gone) << what << ": the tablet was ended after " << msSince(start) << " ms\n"
                           << logTail();
        EXPECT_GT(mStrangers->admitted(), KSessionLimit - 4)
            << what << ": the strangers never took the places";
        note(std::string(what) + ": " + std::to_string(mStrangers->admitted()) +
             " stranger sessions admitted");
        mStrangers.reset();
    };

    Connection* strangerLink = nullptr;
    Connection* tabletLink = nullptr;
    std::unique_ptr<TabletClient> stranger = streamingTablet(mPort, KStranger, &strangerLink);
    ASSERT_TRUE(stranger) << logTail();
    ASSERT_TRUE(waitForRole(KStranger)) << logTail();
    std::unique_ptr<TabletClient> tablet = streamingTablet(mPort, KTabletAddress, &tabletLink);
    ASSERT_TRUE(tablet) << logTail();
    ASSERT_TRUE(tablet->pointerEvent(0, 40, 40));
    ASSERT_TRUE(waitForRole(KTabletAddress)) << "the tablet's touch\n" << logTail();
    ASSERT_NO_FATAL_FAILURE(takeBaseline(2));  // the stranger and the tablet
    knock(tabletLink, "the stranger accepted first");

    ASSERT_TRUE(stranger->pointerEvent(0, 200, 120));
    ASSERT_TRUE(waitForRole(KStranger)) << "the stranger's pointer\n" << logTail();
    ASSERT_TRUE(tray.connected());
    tray.send("DISCONNECT");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Connection* backLink = nullptr;
    std::unique_ptr<TabletClient> back = streamingTablet(mPort, KStranger, &backLink);
    ASSERT_TRUE(back) << "the stranger back\n" << logTail();
    ASSERT_TRUE(tablet->waitForClose() && stranger->waitForClose()) << "Disconnect ends every client";
    tablet = streamingTablet(mPort, KTabletAddress, &tabletLink);
    ASSERT_TRUE(tablet) << "the tablet back\n" << logTail();
    ASSERT_TRUE(tablet->pointerEvent(0, 60, 60));
    ASSERT_TRUE(waitForRole(KTabletAddress)) << "the tablet's touch after Disconnect\n" << logTail();
    knock(tabletLink, "after Disconnect");
    EXPECT_TRUE(roleOf(KTabletAddress)) << logTail();
    tablet.reset();
    back.reset();
    stranger.reset();
    expectRecovered();
}

// ---- Readers --------------------------------------------------------------------------

// 32 viewers on 32 machines ask for the whole of a still 320 x 240 screen
// every second and read all of it (300 KiB a second each), while a newcomer
// knocks every 250 ms for 30 s: reading is work, so none of them is ever
// ended as without work, however far their systems grow their windows.
TEST_F(SessionSlots, ReadersOfTheWholeScreenEverySecondAreNeverEndedAsWithoutWork) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    constexpr int KKnockingMs = 30'000;
    TAVRO_REQUIRE_TOOLS("Xvfb", "xsetroot");
    ASSERT_NO_FATAL_FAILURE(startOnStillScreen());
    ASSERT_NO_FATAL_FAILURE(firstClientWithInput());
    ASSERT_NO_FATAL_FAILURE(takeBaseline());
    startStrangers(StrangerKind::ReadWholeScreen, KSessionLimit, loopbackAddresses(10, KSessionLimit));
    ASSERT_TRUE(waitForStrangers(KSessionLimit)) << mStrangers->holding() << " readers in\n" << logTail();

    int knocks = 0, admitted = 0;
    const auto start = Clock::now();
    while (msSince(start) < KKnockingMs && mStrangers->ended() == 0) {
        ++knocks;
        admitted += pictureClient(mPort, false, KPerson, KClientTimeoutMs) ? 1 : 0;
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(KKnockMs));
    }
    note(std::to_string(knocks) + " knocks in " + std::to_string(msSince(start)) + " ms, " +
         std::to_string(admitted) + " admitted, " + std::to_string(mStrangers->ended()) + " readers ended");
    const size_t ended = logFind(KSilent);
    EXPECT_EQ(ended, std::string::npos) << mEngine.log().substr(ended == std::string::npos ? 0 : ended, 200);
    EXPECT_EQ(mStrangers->ended(), 0);
    EXPECT_EQ(admitted, 0);
    expectRecovered();
}

// ---- A capture that never starts -----------------------------------------------------

// The capture service connects and never publishes a frame. 32 viewers
// from 8 machines ask for the screen and wait for their ServerInit, which
// waits for the capture's first frame; then they give up and close: their
// places and threads are back within 1 s, not once the capture has come or
// given up. With one more viewer waiting and the capture start still
// waiting for its frame, SIGTERM ends the engine within 2 s.
TEST_F(SessionSlots, ViewersThatGiveUpOnAStuckCaptureFreeTheirPlacesAtOnceAndTheEngineStopsWithin2Seconds) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    constexpr int KBackMs = 1'000, KStopMs = 2'000;
    if (!KFakeService || ::access(KFakeService, X_OK) != 0) GTEST_SKIP() << "FakeCaptureService is not built";
    // The engine from a folder of its own, beside a capture service that
    // connects and answers nothing.
    const std::string bin = mScratch + "/bin";
    ASSERT_TRUE(std::filesystem::create_directory(bin));
    // A link to the built program where the file system allows one.
    std::error_code linked;
    std::filesystem::create_hard_link(KTavroServer, bin + "/TavroServer", linked);
    if (linked) std::filesystem::copy_file(KTavroServer, bin + "/TavroServer");
    {
        std::ofstream script(bin + "/TavroCaptureService");
        script << "#!/bin/sh\nexec '" << KFakeService << "' - \"$@\"\n";
    }
    std::filesystem::permissions(bin + "/TavroCaptureService", std::filesystem::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(startEngine({}, bin + "/TavroServer"));
    ASSERT_NO_FATAL_FAILURE(takeBaseline());

    std::vector<std::unique_ptr<Connection>> viewers;
    const std::vector<std::string> machines = loopbackAddresses(2, 8);
    for (int i = 0; i < KSessionLimit; ++i) {
        viewers.push_back(Connection::open(mPort, machines[size_t(i) % machines.size()].c_str()));
        ASSERT_TRUE(viewers.back() && askForTheScreen(*viewers.back())) << "viewer " << i << "\n"
                                                                        << logTail();
    }
    const auto asking = Clock::now();
    while (countInLog(mEngine.log(), "received client init") < KSessionLimit && msSince(asking) < KFillMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(countInLog(mEngine.log(), "received client init"), KSessionLimit) << logTail();
    ASSERT_EQ(logFind("sending server init"), std::string::npos) << "the capture came after all\n"
                                                                 << logTail();
    sample();
    const int served = sessionThreads(mEngine.pid());
    EXPECT_GE(served, KSessionLimit) << "threads serving the viewers";

    // The capture start goes on meanwhile, with threads of its own: the
    // sessions' threads are what the viewers held.
    viewers.clear();
    const auto closed = Clock::now();
    while ((sessionThreads(mEngine.pid()) > 0 || openSessionsInLog(mEngine.log()) > 0) &&
           msSince(closed) < KRecoverMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t backMs = msSince(closed);
    readEngineFigures(mEngine.pid(), &mAfter);
    EXPECT_EQ(openSessionsInLog(mEngine.log()), 0) << logTail();
    EXPECT_EQ(sessionThreads(mEngine.pid()), 0);
    EXPECT_LE(backMs, KBackMs) << "places and threads back only after " << backMs << " ms";

    std::unique_ptr<Connection> waiting = Connection::open(mPort, KPerson);
    ASSERT_TRUE(waiting && askForTheScreen(*waiting)) << logTail();
    // A capture start waits for its first frame: it began and its end has not been logged.
    const auto initUnderWay = [&] {
        const std::string log = mEngine.log();
        return countInLog(log, "awaiting frame...") >
               countInLog(log, "cannot init capture") + countInLog(log, "cannot create capture plugin");
    };
    const auto starting = Clock::now();
    while (!initUnderWay() && msSince(starting) < KFillMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(initUnderWay()) << logTail();
    ASSERT_EQ(::kill(mEngine.pid(), SIGTERM), 0);
    const auto stopping = Clock::now();
    int status = -1;
    const bool ended = mEngine.waitExit(KFillMs, &status);
    const int64_t stopMs = msSince(stopping);
    note(std::to_string(served) + " session threads, all gone " + std::to_string(backMs) +
         " ms after the viewers closed; the engine ended " + std::to_string(stopMs) + " ms after SIGTERM");
    std::printf("[figures] %s: %s; threads %d/%d/%d (baseline/peak/after)\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(), mNotes.c_str(),
                mBaseline.threads, mPeak.threads, mAfter.threads);
    ASSERT_TRUE(ended) << logTail();
    EXPECT_EQ(status, 0) << logTail();
    EXPECT_LE(stopMs, KStopMs) << logTail();
}

// ---- What a client sends during its setup -------------------------------------------

// On a still X screen: a connection that never finishes its setup (its
// encodings, then 'e', never an update request) is closed at its deadline;
// 32 viewers from 32 machines hold every session, silent until the newcomer
// is let into its handshake, then each moves the pointer (work, so none
// gives way); the newcomer's setup comes in one write, 'q' between its
// encodings and its update request and 'w' after it, and it is refused.
// Neither key reaches the X screen (xev on the root window) nor the record
// of posted input. With the places free again, a viewer's setup with 'a'
// before its update request and 's', 'd' after it: all three arrive, in
// that order.
TEST_F(SessionSlots, SetupKeysOfARefusedOrUnfinishedConnectionNeverReachTheScreenAndAPlacedOnesDoInOrder) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    TAVRO_REQUIRE_TOOLS("Xvfb", "xsetroot", "xev", "stdbuf");
    ASSERT_NO_FATAL_FAILURE(startOnStillScreen());
    const std::string record = mScratch + "/world/events.jsonl";

    // xev reports what X delivers to the root window, once it shows a key
    // a first viewer types.
    ChildProcess xev;
    std::string error;
    ASSERT_TRUE(xev.start({toolPath("stdbuf"), "-oL", toolPath("xev"), "-root", "-event", "keyboard"},
                          mScratch + "/xev.log", &error))
        << error;
    {
        std::unique_ptr<TabletClient> first = pictureClient(mPort, false, KPerson, KClientTimeoutMs);
        ASSERT_TRUE(first) << logTail();
        const auto start = Clock::now();
        while (keysOfXev(xev.log()).find('z') == std::string::npos && msSince(start) < KListenMs) {
            ASSERT_TRUE(first->keyEvent(1, 'z') && first->keyEvent(0, 'z'));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NE(keysOfXev(xev.log()).find('z'), std::string::npos) << "xev saw no key\n" << xev.log();
    }
    ASSERT_NO_FATAL_FAILURE(takeBaseline());
    const size_t xevSeen = keysOfXev(xev.log()).size();
    const size_t recordSeen = keysPosted(record).size();

    // Never finished: its time runs out while the others come.
    TabletClient::ServerInit init;
    std::unique_ptr<Connection> unfinishedLink = Connection::open(mPort, KPerson);
    ASSERT_TRUE(unfinishedLink);
    Connection* unfinished = unfinishedLink.get();
    TabletClient unfinishedClient(KClientTimeoutMs);
    unfinishedClient.setTransport(std::move(unfinishedLink));
    unfinishedClient.setLittleEndian(false);
    ASSERT_TRUE(unfinishedClient.handshake(TabletClient::KInitShared, &init) &&
                unfinishedClient.sendRaw(joined({rawEncodings(), rawKeyStroke('e')})))
        << unfinishedClient.error();

    std::vector<std::unique_ptr<TabletClient>> holders;
    for (const std::string& address : loopbackAddresses(10, KSessionLimit)) {
        holders.push_back(pictureClient(mPort, false, address.c_str(), KClientTimeoutMs));
        ASSERT_TRUE(holders.back()) << address << "\n" << logTail();
    }
    sample();
    // The newcomer knocks until a silent session could give way to it.
    std::unique_ptr<TabletClient> newcomer;
    Connection* newcomerLink = nullptr;
    const auto knocking = Clock::now();
    while (!newcomer && msSince(knocking) < KNewcomerMs) {
        std::unique_ptr<Connection> link = Connection::open(mPort, KPerson);
        ASSERT_TRUE(link);
        Connection* raw = link.get();
        auto client = std::make_unique<TabletClient>(KClientTimeoutMs);
        client->setTransport(std::move(link));
        client->setLittleEndian(false);
        if (client->handshake(TabletClient::KInitShared, &init)) {
            newcomer = std::move(client);
            newcomerLink = raw;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(KKnockMs));
        }
    }
    ASSERT_TRUE(newcomer) << "never let into its handshake\n" << logTail();
    const int motions = motionsPosted(record);
    for (size_t i = 0; i < holders.size(); ++i)
        ASSERT_TRUE(holders[i]->pointerEvent(0, uint16_t(20 + 8 * i), 100)) << "holder " << i;
    const auto moving = Clock::now();
    while (motionsPosted(record) < motions + KSessionLimit && msSince(moving) < KClientTimeoutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(motionsPosted(record), motions + KSessionLimit) << "the holders' moves were not posted";
    ASSERT_TRUE(newcomer->sendRaw(
        joined({rawEncodings(), rawKeyStroke('q'), rawScreenRequest(init), rawKeyStroke('w')})));
    ASSERT_TRUE(newcomerLink->peerGone(KClientTimeoutMs)) << "the newcomer was not closed\n" << logTail();
    EXPECT_NE(logFind("refusing the connection from ::ffff:127.0.0.1 after its handshake"), std::string::npos)
        << logTail();
    ASSERT_TRUE(unfinished->peerGone(KListenMs + KClientTimeoutMs)) << "the unfinished setup was not closed\n"
                                                                    << logTail();
    newcomer.reset();
    holders.clear();
    const auto leaving = Clock::now();
    while (openSessionsInLog(mEngine.log()) > 0 && msSince(leaving) < KRecoverMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(openSessionsInLog(mEngine.log()), 0) << logTail();
    {
        std::unique_ptr<Connection> link = Connection::open(mPort, KPerson);
        ASSERT_TRUE(link);
        TabletClient placed(KClientTimeoutMs);
        placed.setTransport(std::move(link));
        placed.setLittleEndian(false);
        TabletClient::Update update;
        ASSERT_TRUE(placed.handshake(TabletClient::KInitShared, &init) &&
                    placed.sendRaw(joined({rawEncodings(), rawKeyStroke('a'), rawScreenRequest(init),
                                           rawKeyStroke('s'), rawKeyStroke('d')})) &&
                    placed.waitForUpdate(&update))
            << placed.error() << "\n"
            << logTail();
        const auto start = Clock::now();
        while (keysOfXev(xev.log()).substr(xevSeen).size() < 3 && msSince(start) < KClientTimeoutMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(keysOfXev(xev.log()).substr(xevSeen), "asd") << "X got these keys";
    // The Mac's key codes of A, S and D.
    const std::vector<int> posted = keysPosted(record);
    EXPECT_EQ(
        std::vector<int>(posted.begin() + std::ptrdiff_t(std::min(recordSeen, posted.size())), posted.end()),
        (std::vector<int>{0, 1, 2}))
        << "the engine posted other keys";
    note("X got \"" + keysOfXev(xev.log()).substr(xevSeen) + "\" after the strangers' setups");
}

// ---- The tablet's recovery against announced claims --------------------------------------

struct JamCase {
    const char* name;
    bool reading;     // the jammers read everything the engine sends
    int comesBackMs;  // the tablet comes back this long after the jam holds every handshake place
};

void PrintTo(const JamCase& c, std::ostream* os) {
    *os << c.name;
}

// Back once the trials the jam was put on have run out (3 s), the places it
// left are taken again by those it ended, which came again and took in a
// picture: every session has worked a moment ago.
const JamCase KJamCases[] = {{"JammersReadingNothing", false, 0},
                             {"JammersReadingEverything", true, 0},
                             {"JammersReadingEverythingAfterTheirTrials", true, 4'000}};

class RecoveryJam : public SessionSlots, public ::testing::WithParamInterface<JamCase> {
protected:
    void SetUp() override {
        mTablet = true;
        SessionSlots::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Claims, RecoveryJam, ::testing::ValuesIn(KJamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The tablet holds its session in the background with a heartbeat answered,
// beside 31 sessions from 31 machines of their own, without work since their
// first picture 10 s ago; its link is lost. 48
// connections from 16 addresses announce a recovery in their ClientInit,
// complete their setup in one write and never claim, each reset and opened
// again every 9.8 s: they take the free place and every handshake place.
// The tablet, back with its tokens as its client claims, at once or after
// the places it left have all been taken again, has its session again
// within 2 s, and a viewer that knocks until it is let in gets in.
TEST_P(RecoveryJam, TheTabletIsBackWithin2SecondsAndAViewerThatWaitsGetsIn) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    constexpr int KOthers = KSessionLimit - 1, KJammers = 48, KCycleMs = 9'800;
    ASSERT_NO_FATAL_FAILURE(startEngine({"--test-pattern"}));
    ASSERT_TRUE(pictureClient(mPort, true, KPerson, KClientTimeoutMs)) << logTail();
    HeldTablet tablet(mPort);
    ASSERT_TRUE(tablet.hold("127.0.0.60")) << tablet.error() << "\n" << logTail();
    ASSERT_NO_FATAL_FAILURE(takeBaseline(1));  // the held tablet
    startStrangers(StrangerKind::HoldAndBeat, KOthers, loopbackAddresses(100, KOthers));
    ASSERT_TRUE(waitForStrangers(KOthers)) << mStrangers->holding() << " in\n" << logTail();
    letTheStrangersFallSilent();
    tablet.dropLink();
    const auto waitForOpen = [&](int open) {
        const auto start = Clock::now();
        while (openSessionsInLog(mEngine.log()) != open && msSince(start) < KFillMs) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return openSessionsInLog(mEngine.log()) == open;
    };
    ASSERT_TRUE(waitForOpen(KOthers)) << "the tablet's lost link\n" << logTail();

    // The jam takes the free session place and every handshake place, and
    // those the engine closed for want of one come again.
    Jammers jam(mPort, KJammers, loopbackAddresses(2, 16), KCycleMs, GetParam().reading);
    ASSERT_TRUE(waitForJam(
        jam, KJammers + 8, [&] { return mEngine.log(); }, KFillMs, [&] { sample(); }))
        << "the jam never held every handshake place\n"
        << logTail();
    for (const auto jammed = Clock::now(); msSince(jammed) < GetParam().comesBackMs;) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int64_t backMs = 0;
    EXPECT_TRUE(tablet.reclaim("127.0.0.61", KTabletBackMs, &backMs))
        << "the tablet was not back within " << KTabletBackMs << " ms: " << tablet.error() << "\n"
        << logTail();
    int64_t viewerMs = 0;
    int tries = 0;
    std::unique_ptr<TabletClient> viewer = knockForPicture(KPerson, KNewcomerMs, &viewerMs, &tries);
    EXPECT_TRUE(viewer) << "the viewer was refused for " << KNewcomerMs << " ms\n" << logTail();
    note("the tablet back after " + std::to_string(backMs) + " ms, a viewer's picture after " +
         std::to_string(viewerMs) + " ms and " + std::to_string(tries) + " tries; " +
         std::to_string(jam.opened()) + " jamming connections, " + std::to_string(jam.closedByEngine()) +
         " closed by the engine, " + std::to_string(jam.bytesRead()) + " bytes read by them");
    viewer.reset();
    jam.stop();
    tablet.dropLink();
    expectRecovered();
}

// ---- The tablet's recovery past a stranger that came after the loss -------------------------

// What the stranger that takes the tablet's place the moment its link is
// lost sends before the tablet is back.
struct FillerCase {
    const char* name;
    bool movesThePointer;  // once, somewhere no other pointer goes; else nothing
};

void PrintTo(const FillerCase& c, std::ostream* os) {
    *os << c.name;
}

class ReclaimPastAFiller : public SessionSlots, public ::testing::WithParamInterface<FillerCase> {
protected:
    void SetUp() override {
        mTablet = true;
        SessionSlots::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Fillers, ReclaimPastAFiller,
                         ::testing::Values(FillerCase{"MovingThePointer", true}, FillerCase{"Silent", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// On a still screen the person's tablet, touched, holds its session in the
// background beside 31 strangers from as many machines (127.0.1.1 to
// 127.0.1.31), each moving the pointer somewhere new every second, work the
// person sees. Its link is lost; a 32nd stranger from a fresh address
// takes the place it left at once and moves the pointer once (the engine
// takes the move), or sends nothing; the tablet, back with its tokens from
// yet another address, keeps a place and has its session again within 2
// s: the one that came after the loss gives way, whatever it sent since,
// and none of the 31 that were there before and work is ended.
TEST_P(ReclaimPastAFiller, TheOneThatCameAfterTheLossGivesWayWhateverItSentAndNoWorkingStranger) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    TAVRO_REQUIRE_TOOLS("Xvfb", "xsetroot");
    constexpr int KOthers = KSessionLimit - 1;
    constexpr const char* KFiller = "127.0.1.32";
    constexpr uint16_t KFillerX = 310, KFillerY = 220;  // where no stranger's pointer goes
    ASSERT_NO_FATAL_FAILURE(startOnStillScreen());
    ASSERT_NO_FATAL_FAILURE(firstClientWithInput());
    HeldTablet tablet(mPort);
    ASSERT_TRUE(tablet.hold("127.0.5.5")) << tablet.error() << "\n" << logTail();
    ASSERT_NO_FATAL_FAILURE(takeBaseline(1));  // the held tablet
    std::vector<std::string> strangers;
    for (int k = 1; k <= KOthers; ++k)
        strangers.push_back("127.0.1." + std::to_string(k));
    startStrangers(StrangerKind::MovePointer, KOthers, strangers);
    ASSERT_TRUE(waitForStrangers(KOthers)) << mStrangers->holding() << " in\n" << logTail();
    // Twice as many moves as strangers since the last came in: each has
    // moved the pointer, once a second as it does, and works.
    const std::string record = mScratch + "/world/events.jsonl";
    const int movesBefore = motionsPosted(record);
    for (const auto start = Clock::now(); motionsPosted(record) < movesBefore + 2 * KOthers;) {
        ASSERT_LT(msSince(start), KFillMs) << "the strangers do not move the pointer\n" << logTail();
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    tablet.dropLink();
    const auto lost = Clock::now();
    std::unique_ptr<TabletClient> filler;
    while (!filler && msSince(lost) < KFillMs) {
        filler = pictureClient(mPort, true, KFiller, KClientTimeoutMs);
        sample();
        if (!filler) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(filler) << "the filler never took the tablet's place\n" << logTail();
    const int64_t fillerMs = msSince(lost);
    if (GetParam().movesThePointer) {
        ASSERT_TRUE(filler->pointerEvent(0, KFillerX, KFillerY)) << filler->error();
        const std::string spot =
            "\"x\":" + std::to_string(KFillerX) + ",\"y\":" + std::to_string(KFillerY) + ",";
        const auto moved = [&] {
            std::ifstream in(record);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("{\"type\":5,", 0) == 0 && line.find(spot) != std::string::npos) return true;
            return false;
        };
        for (const auto start = Clock::now(); !moved();) {
            ASSERT_LT(msSince(start), KClientTimeoutMs) << "the filler's move was not posted\n" << logTail();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_LT(msSince(lost) + KTabletBackMs, KRecoveryWindowMs) << "the filler came too late";

    const size_t before = mEngine.log().size();
    int64_t backMs = 0;
    EXPECT_TRUE(tablet.reclaim("127.0.5.6", KTabletBackMs, &backMs))
        << "the tablet was not back within " << KTabletBackMs << " ms: " << tablet.error() << "\n"
        << logTail();
    const std::string log = mEngine.log();
    EXPECT_NE(log.find("reclaimed the tablet's session and keeps its place", before), std::string::npos)
        << "the tablet on trial found no place\n"
        << logTail();
    EXPECT_TRUE(endedToMakeRoom(log, KFiller)) << "the filler did not give way\n" << logTail();
    std::vector<std::string> gaveWay;
    for (const std::string& stranger : strangers)
        if (endedToMakeRoom(log, stranger)) gaveWay.push_back(stranger);
    EXPECT_TRUE(gaveWay.empty()) << gaveWay.size() << " working strangers were ended\n" << logTail();
    const size_t ended = log.find(std::string(") from ") + KFiller + ":", before);
    const size_t line = ended == std::string::npos ? ended : log.rfind('\n', ended) + 1;
    note("the filler in " + std::to_string(fillerMs) + " ms, the tablet back after " +
         std::to_string(backMs) + " ms, " + std::to_string(gaveWay.size()) +
         " strangers ended; the engine: " +
         (ended == std::string::npos ? std::string("no line")
                                     : log.substr(line, log.find('\n', ended) - line)));
    filler.reset();
    tablet.dropLink();
    expectRecovered();
}

// ---- Disconnect and the tablet's role --------------------------------------------------------

class DisconnectRace : public SessionSlots, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        mTablet = true;
        SessionSlots::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Addresses, DisconnectRace, ::testing::Values(1, 2, 8),
                         [](const auto& info) { return std::to_string(info.param) + "Addresses"; });

// A stranger that streams after the full presence exchange holds the role
// first; the person's tablet takes it with a touch. Three times the person
// chooses Disconnect in the tray: the stranger is back 50 ms after each end,
// from the next of its addresses, before the tablet, yet never holds the
// role again; the tablet, back after it, holds it once touched. Once the
// tablet has left, the stranger back once more holds none either.
TEST_P(DisconnectRace, ThePersonsTabletHoldsTheRoleWhateverAddressTheStrangerComesFrom) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    constexpr const char* KTabletAt = "127.0.0.60";
    constexpr int KRounds = 3;
    MiniTray tray(mScratch + "/tray.sock");
    ASSERT_NO_FATAL_FAILURE(startEngine({"--test-pattern", "--ipc", tray.path()}));
    const std::vector<std::string> addresses = loopbackAddresses(70, GetParam());
    const auto roleHolders = [&](size_t offset) { return tabletRoleHolders(mEngine.log(), offset); };
    const auto waitForHolder = [&](size_t offset, const std::string& address) {
        const auto start = Clock::now();
        while (msSince(start) < KClientTimeoutMs) {
            const std::vector<std::string> holders = roleHolders(offset);
            if (!holders.empty() && holders.back() == address) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    const auto acceptedBeyond = [&](PresenceRacer& racer, int count) {
        const auto start = Clock::now();
        while (racer.accepted() <= count && msSince(start) < KFillMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return racer.accepted() > count;
    };

    PresenceRacer stranger(mPort, addresses, 50);
    ASSERT_TRUE(waitForHolder(0, addresses[0])) << logTail();
    Connection* tabletLink = nullptr;
    std::unique_ptr<TabletClient> tablet = streamingTablet(mPort, KTabletAt, &tabletLink);
    ASSERT_TRUE(tablet && tablet->pointerEvent(0, 40, 40)) << logTail();
    ASSERT_TRUE(waitForHolder(0, KTabletAt)) << "the tablet's touch\n" << logTail();
    ASSERT_NO_FATAL_FAILURE(takeBaseline(2));
    ASSERT_TRUE(tray.connected());
    const size_t disconnected = mEngine.log().size();
    for (int round = 0; round < KRounds; ++round) {
        SCOPED_TRACE("Disconnect " + std::to_string(round + 1));
        const size_t offset = mEngine.log().size();
        const int before = stranger.accepted();
        tray.send("DISCONNECT");
        ASSERT_TRUE(tablet->waitForClose()) << "Disconnect ends every client";
        ASSERT_TRUE(acceptedBeyond(stranger, before)) << "the stranger back\n" << logTail();
        tablet = streamingTablet(mPort, KTabletAt, &tabletLink);
        ASSERT_TRUE(tablet) << "the tablet back\n" << logTail();
        EXPECT_TRUE(roleHolders(offset).empty()) << "before the person's touch\n" << logTail();
        ASSERT_TRUE(tablet->pointerEvent(0, uint16_t(60 + 20 * round), 60));
        EXPECT_TRUE(waitForHolder(offset, KTabletAt)) << "the tablet's touch\n" << logTail();
        sample();
    }
    // The tablet ends its session, which leaves the role to nobody; the
    // stranger comes back once more.
    uint64_t tabletId = 0;
    for (const TabletEnvelope& e : tablet->envelopes())
        if (e.kind == TabletClient::KPresenceOffer) tabletId = e.u64(0);
    ASSERT_TRUE(tablet->sendProposal(tabletId, 3, KRequestEnd) && tablet->waitForClose()) << tablet->error();
    tablet.reset();
    const int before = stranger.accepted();
    stranger.rejoin();
    ASSERT_TRUE(acceptedBeyond(stranger, before)) << logTail();
    const std::vector<std::string> holders = roleHolders(disconnected);
    const auto byTablet = std::count(holders.begin(), holders.end(), std::string(KTabletAt));
    EXPECT_EQ(size_t(byTablet), holders.size()) << "a stranger held the role after Disconnect\n" << logTail();
    note(std::to_string(stranger.accepted()) +
         " presence exchanges of the stranger accepted; after Disconnect "
         "the role went " +
         std::to_string(holders.size()) + " times, " + std::to_string(byTablet) + " of them to the tablet");
    stranger.stop();
    expectRecovered();
}

// ---- What the tablet's role protects ---------------------------------------------------------

// On a still screen a stranger streams after the full presence exchange and
// holds the role, a moment before the person's tablet, which streams and
// reads everything the engine sends; neither touches. 30 fillers from 30
// addresses take the other places and a newcomer knocks every 2 s for 30 s,
// leaving with its picture. The stranger, which showed nothing of the
// tablet's hand, gives way as the one silent longest; the tablet is still
// served 30 s after the knocking began and gets the next change of the
// screen.
TEST_F(SessionSlots, TheTabletStreamingAndReadingOutlastsAStrangerAcceptedFirstThatShowedNothing) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    constexpr int KFillers = KSessionLimit - 2, KKnockingMs = 30'000, KEveryMs = 2'000;
    mTablet = true;
    TAVRO_REQUIRE_TOOLS("Xvfb", "xsetroot");
    ASSERT_NO_FATAL_FAILURE(startOnStillScreen());
    ASSERT_NO_FATAL_FAILURE(firstClientWithInput());
    ASSERT_NO_FATAL_FAILURE(takeBaseline());

    Connection* strangerLink = nullptr;
    Connection* tabletLink = nullptr;
    std::unique_ptr<TabletClient> stranger = streamingTablet(mPort, "127.0.0.70", &strangerLink);
    ASSERT_TRUE(stranger) << logTail();
    // The person's tablet comes a second after the stranger, as in the
    // attack: the stranger is then the one silent longest, whatever the
    // first update each took in counted for.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::unique_ptr<TabletClient> tablet = streamingTablet(mPort, "127.0.0.60", &tabletLink);
    ASSERT_TRUE(tablet) << logTail();
    startStrangers(StrangerKind::ReleaseNoKey, KFillers, loopbackAddresses(2, KFillers));
    ASSERT_TRUE(waitForStrangers(KFillers)) << mStrangers->holding() << " fillers in\n" << logTail();

    // The tablet reads whatever comes until the next knock.
    const auto readUntil = [&](Clock::time_point until) {
        TabletClient::ServerMessage message;
        while (Clock::now() < until) {
            if (tabletLink->peerGone(0)) return false;
            pollfd p{tabletLink->fd(), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (::poll(&p, 1, int(std::max<int64_t>(0, left.count()))) > 0 && !tablet->readMessage(&message))
                return false;
            sample();
        }
        return true;
    };
    const auto knocking = Clock::now();
    int knocks = 0, admitted = 0;
    bool served = true;
    while (served && msSince(knocking) < KKnockingMs) {
        ++knocks;
        admitted += pictureClient(mPort, true, KPerson, KClientTimeoutMs) ? 1 : 0;
        served = readUntil(knocking + std::chrono::milliseconds(KEveryMs * knocks));
    }
    const bool strangerEnded = endedToMakeRoom(mEngine.log(), "127.0.0.70");
    note(std::to_string(admitted) + " of " + std::to_string(knocks) + " newcomers admitted; the stranger " +
         (strangerEnded ? "gave way" : "stayed"));
    ASSERT_TRUE(served) << "the tablet was ended after " << msSince(knocking) << " ms: " << tablet->error()
                        << "\n"
                        << logTail();
    EXPECT_TRUE(strangerEnded) << "the stranger accepted first never gave way\n" << logTail();
    EXPECT_GT(admitted, 0);

    const uint32_t before = tablet->pixel(KScreenW / 2, KScreenH / 2);
    ASSERT_EQ(runOn("", {"xsetroot", "-solid", "#c08020"}), 0);
    bool changed = false;
    TabletClient::Update update;
    for (int i = 0; i < 20 && !changed; ++i) {
        ASSERT_TRUE(tablet->waitForUpdate(&update)) << tablet->error() << "\n" << logTail();
        changed = tablet->pixel(KScreenW / 2, KScreenH / 2) != before;
    }
    EXPECT_TRUE(changed) << "the tablet did not get the change";
    tablet.reset();
    stranger.reset();
    expectRecovered();
}

// ---- Input that shows nothing --------------------------------------------------------------

// One table of the strangers' input: kinds that show the person nothing, or
// kinds that do.
struct FidgetTable {
    const char* name;
    std::vector<Fidget> kinds;
};

void PrintTo(const FidgetTable& t, std::ostream* os) {
    *os << t.name;
}

const FidgetTable KFidgetTables[] = {
    {"ShowingNothing",
     {Fidget::ShiftTap, Fidget::ControlRTap, Fidget::KeysymTheMacLacks, Fidget::ControlCharacter,
      Fidget::PointerInPlace, Fidget::ZeroGestureSteps}},
    {"Showing", {Fidget::VisibleKey, Fidget::PointerMove, Fidget::Scroll}},
};

class RoleInput : public SessionSlots, public ::testing::WithParamInterface<FidgetTable> {
protected:
    void SetUp() override {
        mTablet = true;
        SessionSlots::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Inputs, RoleInput, ::testing::ValuesIn(KFidgetTables),
                         [](const auto& info) { return std::string(info.param.name); });

// On a still screen under a minimal tray, the person's tablet P (127.0.5.5)
// streams and holds the role with its touch. One stranger per kind of the
// table, each streaming after its presence exchange from 127.0.1.k, sends
// its input every 250 ms: for 12 s; then while fillers take the other places
// and one newcomer per stranger knocks; then, after the tray's Disconnect,
// back 50 ms after its end, for 3 s, after which P comes back and touches.
// Input
// that shows nothing never moves the role to its stranger, nor after
// Disconnect, and counts as no work: each such stranger gives way to a
// newcomer, P never. Input the person sees moves the role, after Disconnect
// too, and works: no such stranger gives way.
TEST_P(RoleInput, MovesTheRoleLiftsTheBarAndWorksOnlyWhenThePersonSeesIt) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    constexpr int KFidgetMs = 12'000, KEveryMs = 250, KBackMs = 50, KAfterDisconnectMs = 3'000;
    constexpr const char* KTabletAt = "127.0.5.5";
    TAVRO_REQUIRE_TOOLS("Xvfb", "xsetroot");
    const std::vector<Fidget>& kinds = GetParam().kinds;
    const bool shows = fidgetShows(kinds.front());
    MiniTray tray(mScratch + "/tray.sock");
    ASSERT_NO_FATAL_FAILURE(startOnStillScreen({"--ipc", tray.path()}));
    Connection* tabletLink = nullptr;
    std::unique_ptr<TabletClient> tablet = streamingTablet(mPort, KTabletAt, &tabletLink);
    ASSERT_TRUE(tablet && tablet->pointerEvent(0, 40, 40)) << logTail();
    ASSERT_TRUE(waitForHolder(0, KTabletAt)) << "the tablet's touch\n" << logTail();
    ASSERT_NO_FATAL_FAILURE(takeBaseline(1));

    struct Stranger {
        std::string address;
        Fidget kind;
        Connection* link = nullptr;
        std::unique_ptr<TabletClient> client;
        std::unique_ptr<Fidgeter> fidgeter;
    };
    std::vector<Stranger> strangers;
    const auto startFidgeting = [&] {
        for (Stranger& s : strangers) {
            s.fidgeter.reset();
            s.client = streamingTablet(mPort, s.address.c_str(), &s.link);
            if (!s.client) return false;
            s.fidgeter = std::make_unique<Fidgeter>(*s.client, s.kind, KEveryMs);
        }
        return true;
    };
    for (size_t k = 0; k < kinds.size(); ++k)
        strangers.push_back(Stranger{"127.0.1." + std::to_string(k + 1), kinds[k]});
    const size_t offset = mEngine.log().size();
    ASSERT_TRUE(startFidgeting()) << "a stranger got no stream\n" << logTail();
    const auto fidgeting = Clock::now();
    while (msSince(fidgeting) < KFidgetMs) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::vector<std::string> holders = tabletRoleHolders(mEngine.log(), offset);
    for (const Stranger& s : strangers) {
        SCOPED_TRACE(fidgetName(s.kind));
        EXPECT_FALSE(s.fidgeter->failed()) << logTail();
        EXPECT_GE(s.fidgeter->rounds(), KFidgetMs / KEveryMs - 4);
        const auto took = std::count(holders.begin(), holders.end(), s.address);
        if (shows)
            EXPECT_GT(took, 0) << "the role never moved to it\n" << logTail();
        else
            EXPECT_EQ(took, 0) << "the role moved to it\n" << logTail();
    }
    if (!shows) EXPECT_EQ(tabletRoleHolders(mEngine.log()).back(), KTabletAt) << "the tablet lost the role";

    // Every other place taken, a newcomer for each stranger.
    startStrangers(StrangerKind::HoldAndBeat, KSessionLimit - 1 - int(strangers.size()),
                   loopbackAddresses(2, KSessionLimit));
    ASSERT_TRUE(waitForStrangers(KSessionLimit - 1 - int(strangers.size())))
        << mStrangers->holding() << " fillers in\n"
        << logTail();
    std::vector<std::unique_ptr<TabletClient>> newcomers;
    for (size_t k = 0; k < strangers.size(); ++k) {
        const std::string from = "127.0.2." + std::to_string(k + 1);
        newcomers.push_back(pictureClient(mPort, true, from.c_str(), KClientTimeoutMs));
        sample();
    }
    const auto ended = [](const Stranger& s) { return s.fidgeter->failed() || s.link->peerGone(0); };
    const auto gaveWay = Clock::now();
    while (!shows && msSince(gaveWay) < KClientTimeoutMs &&
           !std::all_of(strangers.begin(), strangers.end(), ended))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int admitted = 0;
    for (const auto& newcomer : newcomers)
        admitted += newcomer ? 1 : 0;
    for (const Stranger& s : strangers) {
        SCOPED_TRACE(fidgetName(s.kind));
        EXPECT_EQ(ended(s), !shows) << (shows ? "ended, although it works" : "it never gave way") << "\n"
                                    << logTail();
    }
    if (!shows) {
        EXPECT_FALSE(tabletLink->peerGone(0)) << "the tablet gave way\n" << logTail();
        EXPECT_EQ(admitted, int(strangers.size()));
    }
    note(std::to_string(admitted) + " of " + std::to_string(newcomers.size()) + " newcomers admitted");
    newcomers.clear();
    mStrangers.reset();

    // Disconnect: the strangers are back first, and fidget.
    ASSERT_TRUE(tray.connected());
    tray.send("DISCONNECT");
    ASSERT_TRUE(tablet->waitForClose()) << "Disconnect ends every client";
    for (Stranger& s : strangers)
        s.fidgeter.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(KBackMs));
    const size_t disconnected = mEngine.log().size();
    ASSERT_TRUE(startFidgeting()) << "a stranger back after Disconnect got no stream\n" << logTail();
    const auto back = Clock::now();
    while (msSince(back) < KAfterDisconnectMs) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::vector<std::string> afterBar = tabletRoleHolders(mEngine.log(), disconnected);
    if (shows)
        EXPECT_FALSE(afterBar.empty()) << "no stranger's input took the role after Disconnect\n" << logTail();
    else
        EXPECT_TRUE(afterBar.empty()) << "a stranger's input lifted the bar\n" << logTail();
    // The strangers fall still, and the tablet is back.
    for (Stranger& s : strangers)
        s.fidgeter.reset();
    tablet = streamingTablet(mPort, KTabletAt, &tabletLink);
    const size_t touched = mEngine.log().size();
    ASSERT_TRUE(tablet && tablet->pointerEvent(0, 60, 60)) << "the tablet back\n" << logTail();
    const auto touching = Clock::now();
    const auto tookIt = [&] {
        const std::vector<std::string> since = tabletRoleHolders(mEngine.log(), touched);
        return std::find(since.begin(), since.end(), KTabletAt) != since.end();
    };
    while (!tookIt() && msSince(touching) < KClientTimeoutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(tookIt()) << "the tablet's touch after Disconnect\n" << logTail();
    for (Stranger& s : strangers) {
        s.fidgeter.reset();
        s.client.reset();
    }
    tablet.reset();
    expectRecovered();
}

// On a still screen a stranger S, accepted first, holds the role and sends
// a scroll begun with zero amounts and a change of zeros every 290 ms; the
// person's tablet P scrolls six times, 24 pixels in three changes each, a
// step every 100 ms, tapping between the scrolls (its first scroll comes
// while S holds the role): every change of P's that moves reaches the
// computer, and the role ends with P.
TEST_F(SessionSlots, TheTabletsScrollsAllGetThroughAStrangersZeroStepsEvery290Ms) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    constexpr int KScrolls = 6, KChanges = 3, KEveryMs = 290, KStepMs = 100;
    constexpr uint8_t KScroll = 0, KBegin = 0, KChange = 1, KEnd = 2;
    constexpr const char* KStranger = "127.0.1.1";
    constexpr const char* KTabletAt = "127.0.5.5";
    mTablet = true;
    TAVRO_REQUIRE_TOOLS("Xvfb", "xsetroot");
    ASSERT_NO_FATAL_FAILURE(startOnStillScreen());
    const std::string record = mScratch + "/world/events.jsonl";
    Connection *strangerLink = nullptr, *tabletLink = nullptr;
    std::unique_ptr<TabletClient> stranger = streamingTablet(mPort, KStranger, &strangerLink);
    ASSERT_TRUE(stranger) << logTail();
    ASSERT_TRUE(waitForHolder(0, KStranger)) << logTail();
    std::unique_ptr<TabletClient> tablet = streamingTablet(mPort, KTabletAt, &tabletLink);
    ASSERT_TRUE(tablet) << logTail();
    Fidgeter zeros(*stranger, Fidget::ZeroGestureSteps, KEveryMs);
    const int before = scrollChangesPosted(record);
    int wanted = before;
    // The finger's steps as they come: one every 100 ms.
    const auto step = [&](uint8_t phase, int32_t dy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(KStepMs));
        return tablet->gesture(KScroll, phase, 0, dy);
    };
    for (int i = 0; i < KScrolls; ++i) {
        ASSERT_TRUE(step(KBegin, 0)) << tablet->error();
        for (int c = 0; c < KChanges; ++c)
            ASSERT_TRUE(step(KChange, 8)) << tablet->error();
        ASSERT_TRUE(step(KEnd, 0)) << tablet->error();
        wanted += KChanges;
        const auto start = Clock::now();
        while (scrollChangesPosted(record) < wanted && msSince(start) < KClientTimeoutMs) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(scrollChangesPosted(record), wanted) << "scroll " << i + 1 << "\n" << logTail();
        const uint16_t x = uint16_t(30 + 40 * i);
        ASSERT_TRUE(tablet->pointerEvent(1, x, 120) && tablet->pointerEvent(0, x, 120)) << tablet->error();
    }
    EXPECT_FALSE(zeros.failed());
    EXPECT_GE(zeros.rounds(), 2);
    EXPECT_TRUE(waitForHolder(0, KTabletAt)) << "the tablet's taps\n" << logTail();
    note(std::to_string(scrollChangesPosted(record) - before) + " of " + std::to_string(KScrolls * KChanges) +
         " scroll changes posted beside " + std::to_string(zeros.rounds()) + " rounds of zeros");
    zeros.stop();
}

// How the stranger holding the role came by its session.
struct CycleCase {
    const char* name;
    bool touched;  // its input reached the computer before it held its session
};

void PrintTo(const CycleCase& c, std::ostream* os) {
    *os << c.name;
}

class ReclaimCycles : public SessionSlots, public ::testing::WithParamInterface<CycleCase> {
protected:
    void SetUp() override {
        mTablet = true;
        SessionSlots::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Strangers, ReclaimCycles,
                         ::testing::Values(CycleCase{"TouchedBeforeItsHold", true},
                                           CycleCase{"HeldWithHeartbeatsOnly", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// On a moving 320 x 240 test pattern a stranger S (127.0.1.1) holds its
// session in the background and the tablet's role; the person's tablet P
// streams and reads everything (work), and 30 readers of the whole screen
// every second from 30 addresses (work) take every other place, while a
// 31st knocks. 20 times S resets its link, the knocker takes its place, and
// S reclaims with the tokens the engine last gave it (or, without a
// session, connects again). No session that works gives way to it: after
// the 20 cycles P and the 30 readers in their places are still served. S,
// whose input once reached the computer, takes its place back from the
// knocker, which has shown no work yet; held with heartbeats only, its
// tokens buy it nothing.
TEST_P(ReclaimCycles, EndNeitherTheTabletNorAnyWorkingSession) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    constexpr int KCycles = 20, KReaders = KSessionLimit - 1, KReclaimMs = 1'500;
    constexpr const char* KStranger = "127.0.1.1";
    constexpr const char* KTabletAt = "127.0.5.5";
    ASSERT_NO_FATAL_FAILURE(startEngine({"--test-pattern", "320x240"}));
    HeldTablet stranger(mPort);
    ASSERT_TRUE(stranger.hold(KStranger, GetParam().touched)) << stranger.error() << "\n" << logTail();
    ASSERT_TRUE(waitForHolder(0, KStranger)) << logTail();
    Connection* tabletLink = nullptr;
    std::unique_ptr<TabletClient> tablet = streamingTablet(mPort, KTabletAt, &tabletLink);
    ASSERT_TRUE(tablet) << logTail();
    Drain reading(tabletLink->fd());
    ASSERT_NO_FATAL_FAILURE(takeBaseline(2));
    const std::vector<std::string> readers = loopbackAddresses(2, KReaders);
    startStrangers(StrangerKind::ReadWholeScreen, KReaders, readers);
    ASSERT_TRUE(waitForStrangers(KReaders - 1)) << mStrangers->holding() << " readers in\n" << logTail();

    bool held = true;
    int reclaimed = 0;
    for (int cycle = 0; cycle < KCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle + 1));
        if (held) {
            stranger.dropLink();
            const auto start = Clock::now();
            while (mStrangers->holding() < KReaders && msSince(start) < KFillMs) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_EQ(mStrangers->holding(), KReaders) << "the knocker never took S's place\n" << logTail();
            int64_t tookMs = 0;
            held = stranger.reclaim(KStranger, KReclaimMs, &tookMs);
        } else {
            held = stranger.hold(KStranger, GetParam().touched);
        }
        reclaimed += held ? 1 : 0;
        sample();
    }
    // Whichever reader was left to knock (the first to find every place
    // taken) is the only one that may give way, each time as a newcomer that
    // has not worked yet.
    const std::string log = mEngine.log();
    EXPECT_FALSE(tabletLink->peerGone(0)) << "the tablet was ended\n" << logTail();
    EXPECT_FALSE(endedToMakeRoom(log, KTabletAt)) << logTail();
    std::vector<std::string> gaveWay;
    for (const std::string& reader : readers)
        if (endedToMakeRoom(log, reader)) gaveWay.push_back(reader);
    EXPECT_LE(gaveWay.size(), 1u) << "working readers were ended: " << gaveWay.size() << "\n" << logTail();
    if (GetParam().touched)
        EXPECT_GT(reclaimed, 0) << "S never took its place back from the knocker\n" << logTail();
    else
        EXPECT_EQ(reclaimed, 0) << "tokens of a session the person never touched bought a place\n"
                                << logTail();
    EXPECT_GE(mStrangers->holding(), KReaders - 1);
    note(std::to_string(reclaimed) + " of " + std::to_string(KCycles) + " cycles took S back, " +
         std::to_string(mStrangers->ended()) + " ends of the knocker");
    stranger.dropLink();
    tablet.reset();
    expectRecovered();
}

}  // namespace
}  // namespace Tavro::E2e
