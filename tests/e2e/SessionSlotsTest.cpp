// Strangers that hold every session of the engine program and chatter, each
// sending one 8-byte SetEncodings every 5 s (about 1.6 bytes a second), from
// addresses of their own (127.0.0.2 to 127.0.0.9 stand for other machines):
// - a newcomer still gets its picture within 30 s, in both modes;
// - the person's tablet, which completed its presence exchange and then sits
//   on a still screen, is never the session that gives way, though every
//   stranger lists the tablet's extensions (31) and they knock again as soon
//   as they are ended: after 60 s it is still served and gets the next change.
//
// Each case runs inside a network namespace of its own and prints one
// "[figures]" line: how long the newcomer waited, and the engine's threads,
// descriptors and resident memory at the baseline, at the peak and after.
#include "tests/e2e/HostileConnection.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/PeerPrograms.h"
#include "tests/e2e/XDesktop.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/TabletClient.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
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
constexpr int KChatterMs = 5'000;      // each stranger's SetEncodings comes this often
constexpr int KNewcomerMs = 30'000;    // a newcomer gets its picture within this
constexpr int KTabletHeldMs = 60'000;  // the tablet is still served after this
constexpr int KRoundMs = 250;          // the strangers' pace between knocks
constexpr int KClientTimeoutMs = 5'000;
constexpr int KListenMs = 10'000;
constexpr int KRecoverMs = 15'000;  // threads and descriptors back after the strangers leave
constexpr int KInnerRunMs = 150'000;
constexpr int KStrangerAddresses = 8;  // loopback addresses the strangers knock from, after the test's own
constexpr int KScreenW = 320, KScreenH = 240;

constexpr uint8_t KRequestStream = 1;
constexpr uint8_t KStateStreaming = 1, KStateArming = 4;

std::string strangerAddress(int i) {
    return "127.0.0." + std::to_string(2 + i % KStrangerAddresses);
}

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct Figures {
    int threads = 0;
    int descriptors = 0;
    int64_t rssKiB = 0;
};

bool readFigures(pid_t pid, Figures* out) {
    ProcFigures proc;
    if (pid <= 0 || !readProcFigures(pid, &proc, nullptr)) return false;
    const std::string base = "/proc/" + std::to_string(pid);
    int threads = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(base + "/task", error), end; !error && it != end;
         it.increment(error))
        ++threads;
    int descriptors = 0;
    for (std::filesystem::directory_iterator it(base + "/fd", error), end; !error && it != end;
         it.increment(error))
        ++descriptors;
    if (error || threads == 0) return false;
    *out = Figures{threads, descriptors, proc.rssKiB};
    return true;
}

// One stranger: a client of the mode that finishes its setup, reads its
// first update and from then on only chatters.
struct Stranger {
    std::unique_ptr<TabletClient> client;
    std::string address;
    Clock::time_point lastChatter;
    bool open = false;
};

class SessionSlots : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Tavro::testing::inOwnNetwork()) return;
        if (!KTavroServer || ::access(KTavroServer, X_OK) != 0) GTEST_SKIP() << "TavroServer is not built";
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
        stopStrangers();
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
        mX.reset();
        ::unsetenv("TAVRO_SIM_DIR");
        if (!mScratch.empty() && !HasFailure())
            std::filesystem::remove_all(mScratch);
        else if (!mScratch.empty())
            std::printf("[log] %s/engine.log\n", mScratch.c_str());
    }

    void startEngine(const std::vector<std::string>& options) {
        std::string error;
        const int port = freeLoopbackPort(&error);
        ASSERT_GT(port, 0) << error;
        mPort = uint16_t(port);
        std::vector<std::string> argv{KTavroServer, "-p", std::to_string(port)};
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
        Figures now;
        if (!readFigures(mEngine.pid(), &now)) return;
        mPeak.threads = std::max(mPeak.threads, now.threads);
        mPeak.descriptors = std::max(mPeak.descriptors, now.descriptors);
        mPeak.rssKiB = std::max(mPeak.rssKiB, now.rssKiB);
    }
    void takeBaseline() {
        ASSERT_TRUE(readFigures(mEngine.pid(), &mBaseline));
        mPeak = mBaseline;
    }
    void note(const std::string& text) { mNotes += (mNotes.empty() ? "" : ", ") + text; }

    std::vector<int32_t> encodings() const {
        return mTablet ? TabletClient::tabletEncodings({0}) : std::vector<int32_t>{0};
    }

    // A client of the mode from source: handshake, encodings, a request for
    // the whole screen and its first update read.
    std::unique_ptr<TabletClient> connect(const char* source) {
        std::unique_ptr<Connection> link = Connection::open(mPort, source);
        if (!link) return nullptr;
        auto client = std::make_unique<TabletClient>(KClientTimeoutMs);
        client->setTransport(std::move(link));
        client->setLittleEndian(mTablet);
        TabletClient::Update update;
        if (!client->handshake(mTablet ? TabletClient::KInitLandscape : TabletClient::KInitShared) ||
            !client->setEncodings(encodings()) || !client->requestScreen(false) ||
            !client->waitForUpdate(&update))
            return nullptr;
        return client;
    }

    // The strangers knock until they hold a session, then chatter; one
    // ended by the engine knocks again. On their own thread until stopped.
    void startStrangers() {
        mStrangers.resize(KSessionLimit);
        for (int i = 0; i < KSessionLimit; ++i)
            mStrangers[size_t(i)].address = strangerAddress(i);
        mStrangersRun = true;
        mStrangerThread = std::thread([this] {
            while (mStrangersRun) {
                for (Stranger& s : mStrangers) {
                    if (!mStrangersRun) break;
                    if (!s.open) {
                        s.client = connect(s.address.c_str());
                        s.open = s.client != nullptr;
                        s.lastChatter = Clock::now();
                        if (s.open) ++mAdmitted;
                        continue;
                    }
                    if (msSince(s.lastChatter) < KChatterMs) continue;
                    s.lastChatter = Clock::now();
                    // Eight bytes: type, padding, one encoding.
                    if (!s.client->setEncodings({mTablet ? TabletClient::KExtensions : 0})) {
                        s.open = false;
                        s.client.reset();
                        ++mEnded;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(KRoundMs));
            }
        });
    }
    void stopStrangers() {
        mStrangersRun = false;
        if (mStrangerThread.joinable()) mStrangerThread.join();
        mStrangers.clear();
    }
    // Waits until every stranger holds a session (or the one left over is
    // knocking), sampling the figures meanwhile.
    bool waitForStrangers(int wanted, int timeoutMs) {
        const auto start = Clock::now();
        while (mAdmitted.load() < wanted) {
            if (msSince(start) > timeoutMs) return false;
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // After the strangers have gone, the threads and descriptors come back
    // to the baseline.
    void expectRecovered() {
        stopStrangers();
        const auto start = Clock::now();
        Figures now;
        bool back = false;
        while (readFigures(mEngine.pid(), &now) && msSince(start) < KRecoverMs) {
            sample();
            back = now.threads <= mBaseline.threads && now.descriptors <= mBaseline.descriptors;
            if (back) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        mAfter = now;
        EXPECT_TRUE(back) << "the engine holds " << now.threads << " threads (baseline " << mBaseline.threads
                          << ") and " << now.descriptors << " descriptors (baseline " << mBaseline.descriptors
                          << ")";
    }

    bool mTablet = false;
    std::string mScratch;
    std::unique_ptr<tavro_test::Xvfb> mX;
    ChildProcess mEngine;
    uint16_t mPort = 0;
    Figures mBaseline, mPeak, mAfter;
    std::string mNotes;
    std::vector<Stranger> mStrangers;
    std::thread mStrangerThread;
    std::atomic<bool> mStrangersRun{false};
    std::atomic<int> mAdmitted{0};
    std::atomic<int> mEnded{0};
};

class ChatterBothModes : public SessionSlots, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        mTablet = GetParam();
        SessionSlots::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, ChatterBothModes, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Tablet" : "Standard"); });

// Every session held by a chattering stranger: a newcomer (from 127.0.0.1)
// gets its picture within 30 s, in place of a stranger.
TEST_P(ChatterBothModes, ANewcomerGetsItsPictureWithin30Seconds) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    ASSERT_NO_FATAL_FAILURE(startEngine({"--test-pattern"}));
    ASSERT_TRUE(connect(nullptr)) << "a first client got no picture\n" << logTail();
    ASSERT_NO_FATAL_FAILURE(takeBaseline());
    startStrangers();
    ASSERT_TRUE(waitForStrangers(KSessionLimit, 60'000)) << mAdmitted.load() << " strangers in\n"
                                                         << logTail();

    const auto start = Clock::now();
    std::unique_ptr<TabletClient> newcomer;
    int tries = 0;
    while (!newcomer && msSince(start) < KNewcomerMs) {
        ++tries;
        newcomer = connect("127.0.0.1");
        sample();
        if (!newcomer) std::this_thread::sleep_for(std::chrono::milliseconds(KRoundMs));
    }
    const int64_t waited = msSince(start);
    note("newcomer's picture after " + std::to_string(waited) + " ms and " + std::to_string(tries) +
         " tries");
    EXPECT_TRUE(newcomer) << "refused for " << KNewcomerMs << " ms while strangers chattered\n" << logTail();
    EXPECT_LE(waited, KNewcomerMs);
    EXPECT_NE(mEngine.log().find("ending the session idle longest"), std::string::npos) << logTail();
    newcomer.reset();
    expectRecovered();
}

// The person's tablet streams after the full presence exchange, then sits
// on a still screen with an incremental request outstanding, as the tablet
// does. Strangers listing the tablet's extensions chatter and knock for
// 60 s; they end one another, never the tablet, which then gets the next
// change of the screen.
TEST_F(SessionSlots, TheTabletThatCompletedPresenceIsNeverTheOneEnded) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs);
    mTablet = true;
    TAVRO_REQUIRE_TOOLS("Xvfb", "xsetroot");
    mX = std::make_unique<tavro_test::Xvfb>(KScreenW, KScreenH);
    ASSERT_TRUE(mX->ok()) << "Xvfb did not start";
    XConnection keepAlive(mX->name());
    ASSERT_EQ(runOn("", {"xsetroot", "-solid", "#204060"}), 0);
    ASSERT_NO_FATAL_FAILURE(startEngine({"-R", std::to_string(KScreenW), std::to_string(KScreenH)}));

    std::unique_ptr<Connection> link = Connection::open(mPort, "127.0.0.1");
    ASSERT_TRUE(link);
    Connection* tabletLink = link.get();
    TabletClient tablet(KClientTimeoutMs);
    tablet.setTransport(std::move(link));
    tablet.setLittleEndian(true);
    ASSERT_TRUE(tablet.handshake(TabletClient::KInitLandscape) && tablet.setEncodings(encodings()) &&
                tablet.requestScreen(false))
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
    ASSERT_NO_FATAL_FAILURE(takeBaseline());

    startStrangers();
    const auto start = Clock::now();
    bool tabletGone = false;
    while (msSince(start) < KTabletHeldMs && !tabletGone) {
        sample();
        tabletGone = tabletLink->peerGone(KRoundMs);
    }
    note(std::to_string(mAdmitted.load()) + " stranger sessions admitted, " + std::to_string(mEnded.load()) +
         " found ended by their next SetEncodings");
    ASSERT_FALSE(tabletGone) << "the tablet's session was ended after " << msSince(start) << " ms\n"
                             << logTail();
    EXPECT_GT(mAdmitted.load(), KSessionLimit - 1) << "the strangers never got past the session limit";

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
    expectRecovered();
}

}  // namespace
}  // namespace Tavro::E2e
