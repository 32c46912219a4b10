// Hostile clients against the TavroServer program: idle connections under a
// descriptor limit of 1024, pixel formats with unused channels, a flood of
// PointerEvents, the lanes-control message when there is nothing to wait
// for, a client that sends refused envelopes and never reads the answers,
// a SetEncodings of 65,535 entries, and 12,000,000 distinct keys pressed and
// never released.
//
// Each case starts the engine on its test pattern (in the tablet's mode with
// --vy, and then only inside the test's own network namespace, where the LAN
// beacon reaches nothing) and reads its threads, descriptors and resident
// memory from /proc before, during and after the hostile client. Once that
// client has gone the engine must still run, its threads and descriptors
// must come back to the baseline, its memory must have grown by no more than
// the case's bound, and a fresh well-behaved client must get a whole frame.
// Every case prints its figures in one "[figures]" line.
//
// TAVRO_HOSTILE_SERVER=/path/to/TavroServer runs the cases against another
// build of the engine, for instance one from before a change, to see which
// cases it fails.
#include "engine/input/Input.h"
#include "tests/core/RfbTestClient.h"
#include "tests/e2e/HostileConnection.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/PeerPrograms.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TabletClient.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <memory>
#include <ostream>
#include <poll.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

using E2e::ChildProcess;
using E2e::Connection;
using E2e::FloodResult;
using testing::RfbTestClient;
using testing::TabletClient;
using Clock = std::chrono::steady_clock;

constexpr int64_t KKiB = 1024;
constexpr int64_t KMiB = 1024 * KKiB;

// ---- Waits shared by every case ---------------------------------------------
constexpr int KListenMs = 10'000;        // the engine listens within this
constexpr int KClientTimeoutMs = 5'000;  // each read of a client
constexpr int KSettleMs = 300;           // threads and descriptors still this long make the baseline
constexpr int KSettleDeadlineMs = 5'000;
constexpr int KRecoverMs = 10'000;    // threads and descriptors back at the baseline within this
constexpr int KSampleMs = 20;         // /proc sampling step while waiting
constexpr int KInnerRunMs = 50'000;   // one case re-run in its own network namespace
constexpr int KMaxFrameUpdates = 60;  // updates a tablet-mode client reads to cover the screen
constexpr int KMaxMessages = 200;     // messages a tablet-mode client reads looking for one

// ---- The cases' own limits ----------------------------------------------------
// Resident growth over the baseline allowed at every sample of a case, about
// three times what a bounded engine was measured to need: 9 MiB with 32
// sessions open, 8 MiB for the JPEG encoders of 800 x 600 (up to 6 MiB for
// the other encoders), 5 MiB under a flood of PointerEvents, 9 MiB with an
// 8 MiB output queue. Without bounds an idle connection costs about 270 KiB
// (300 of them: +82 MiB), 96 MiB of PointerEvents 100 MiB, and the answers
// to 2,000,000 refused envelopes some 50 MiB.
constexpr int64_t KIdleGrowthKiB = 24 * KMiB / KKiB;
constexpr int64_t KFormatGrowthKiB = 16 * KMiB / KKiB;
constexpr int64_t KFloodGrowthKiB = 24 * KMiB / KKiB;
constexpr int64_t KLanesGrowthKiB = 16 * KMiB / KKiB;
constexpr int64_t KEnvelopeGrowthKiB = 24 * KMiB / KKiB;
constexpr int64_t KEncodingsGrowthKiB = 16 * KMiB / KKiB;

constexpr int KIdleConnections = 400;  // 1024 descriptors hold about 340 sessions without a bound
constexpr int KIdleBatch = 25;         // connections opened together, all answered before the next
constexpr int KIdleBatchMs = 3'000;    // a connection neither greeted nor closed by then counts as silent

// A flood ends at 96 MiB, after 3 s, or once the socket has had no room for
// 1 s. Its sender was held back when it did not get the 96 MiB through and
// spent most of its time waiting for room: an engine that reads ahead
// without limit takes 96 MiB in 60 to 130 ms (the sender waiting for a third
// to three quarters of it), one that keeps pace with its session takes the
// few MB/s its session handles and keeps the sender waiting nearly always.
constexpr int64_t KFloodBytes = 96 * KMiB;
constexpr int KFloodMs = 3'000;
constexpr int KFullMs = 1'000;
constexpr double KHeldBackShare = 0.8;

constexpr int KLanesAnswerMs = 500;  // the 2 s lane wait must not show

constexpr int64_t KRefusedEnvelopes = 2'000'000;
constexpr int64_t KEnvelopeBytes = 9;  // type, version, kind, flags, length; no payload
constexpr int KEnvelopeFloodMs = 10'000;
// The engine ends a client that stopped reading within this after the
// engine itself stopped taking the client's bytes: it answers every refused
// envelope until the answers fill its bounded queue, and only then waits for
// the client and gives it up. A flood ends with several MB still in the
// socket buffers, and an engine with little processor time (two busy loops
// per processor, about 20,000 answers a second) needs some 30 s to work
// through them before its queue is full; while it takes the client's bytes
// it has not stopped.
constexpr int KSessionEndMs = 20'000;
constexpr int KEnvelopeRunMs = 120'000;  // the case in its own network: room for the slow working through
constexpr int64_t KEnvelopeLogBytes = 256 * KKiB;  // 2,000,000 refusals are 98 MB of log unlimited

constexpr int KEncodingCount = 65'535;
constexpr size_t KLongestLogLine = 1024;
constexpr int64_t KEncodingsLogBytes = 64 * KKiB;

enum class Mode { Standard, Tablet };

std::string modeName(Mode mode) {
    return mode == Mode::Tablet ? "Tablet" : "Standard";
}
void PrintTo(Mode mode, std::ostream* os) {
    *os << modeName(mode);
}

// A well-behaved tablet: raw pixels and every extension of its own.
std::vector<int32_t> tabletDefaults() {
    return TabletClient::tabletEncodings({0});
}

// The engine the cases run: $TAVRO_HOSTILE_SERVER, else the one this build made.
std::string engineBinary() {
    if (const char* given = std::getenv("TAVRO_HOSTILE_SERVER"); given && *given) return given;
    return E2e::KTavroServer ? E2e::KTavroServer : "";
}

constexpr const char* KPrlimit = "/usr/bin/prlimit";

// Whether the process runs a sanitizer's runtime, whose allocator holds on
// to freed memory (AddressSanitizer keeps up to 256 MiB in quarantine), so
// that resident memory says nothing about the engine's own bounds. The
// runtime shows as a mapped library; linked in statically it is known only
// for an engine of this build, which has the test's own flags.
bool runsSanitizer(pid_t pid, bool builtWithThisTest) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libasan") != std::string::npos || line.find("libtsan") != std::string::npos)
            return true;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return builtWithThisTest;
#else
    (void)builtWithThisTest;
    return false;
#endif
}

// ---- Figures from /proc ----------------------------------------------------------

struct Figures {
    int threads = 0;
    int descriptors = 0;
    int64_t rssKiB = 0;
};

// False when the process is gone (or a zombie, which has no resident size).
bool readFigures(pid_t pid, Figures* out) {
    E2e::ProcFigures proc;
    if (pid <= 0 || !E2e::readProcFigures(pid, &proc, nullptr) || proc.rssKiB <= 0) return false;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::string line;
    int threads = 0;
    while (std::getline(status, line))
        if (std::sscanf(line.c_str(), "Threads: %d", &threads) == 1) break;
    std::error_code error;
    int descriptors = 0;
    for (std::filesystem::directory_iterator it(base + "/fd", error), end; !error && it != end;
         it.increment(error))
        ++descriptors;
    if (error || threads <= 0) return false;
    *out = Figures{threads, descriptors, proc.rssKiB};
    return true;
}

std::string mib(int64_t kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", double(kib) / 1024.0);
    return text;
}

// Of the sent bytes of a flood, those the engine's system took in: the
// client's send queue still holds the others (unacknowledged). On loopback
// the engine's system takes them as fast as the engine reads, so the count
// stops growing once the engine stops reading.
int64_t floodBytesTaken(int fd, int64_t sent) {
    int unacked = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacked) != 0) return 0;
    return sent - unacked;
}

// ---- The fixture -------------------------------------------------------------

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        mBinary = engineBinary();
        if (mBinary.empty() || ::access(mBinary.c_str(), X_OK) != 0)
            GTEST_SKIP() << "no TavroServer to run (build it, or set TAVRO_HOSTILE_SERVER)";
        char pattern[] = "/tmp/tavro-hostile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mScratch = pattern;
    }

    void TearDown() override {
        if (mStarted) {
            const int status = mEngine.terminate();
            std::printf(
                "[figures] %s: threads %d/%d/%d, descriptors %d/%d/%d, resident %s/%s/%s MiB "
                "(baseline/peak/after)%s; engine status %d\n",
                caseName().c_str(), mBaseline.threads, mPeak.threads, mAfter.threads, mBaseline.descriptors,
                mPeak.descriptors, mAfter.descriptors, mib(mBaseline.rssKiB).c_str(),
                mib(mPeak.rssKiB).c_str(), mib(mAfter.rssKiB).c_str(), mNotes.c_str(), status);
            const std::string report = sanitizerReport();
            EXPECT_TRUE(report.empty()) << "the engine's sanitizers reported:\n" << report;
        }
        // A failed case keeps the engine's whole log for a look.
        if (!mScratch.empty() && HasFailure() && mStarted)
            std::printf("[log] %s/engine.log\n", mScratch.c_str());
        else if (!mScratch.empty())
            std::filesystem::remove_all(mScratch);
    }

    bool tablet() const { return mMode == Mode::Tablet; }
    // The tablet's mode runs only in a network of the test's own.
    bool handOver() const { return tablet() && !testing::inOwnNetwork(); }

    static std::string caseName() {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string(info->test_suite_name()) + "." + info->name();
    }
    void note(const std::string& text) { mNotes += "; " + text; }

    // --- The engine ---

    // Starts the engine on a free port. A port that was free when picked may
    // be taken by another program before the engine binds it: the engine then
    // ends at once, and a new port is tried.
    void startEngine(bool limitDescriptors) {
        constexpr int KPortTries = 3;
        std::string error;
        for (int attempt = 1;; ++attempt) {
            const int port = E2e::freeLoopbackPort(&error);
            ASSERT_GT(port, 0) << error;
            mPort = uint16_t(port);
            std::vector<std::string> argv;
            if (limitDescriptors) argv = {KPrlimit, "--nofile=1024", "--"};
            argv.insert(argv.end(), {mBinary, "--test-pattern", "-p", std::to_string(port)});
            if (tablet()) argv.push_back("--vy");
            ASSERT_TRUE(mEngine.start(argv, mScratch + "/engine.log", &error)) << error;
            mStarted = true;
            if (E2e::waitForListen(mEngine, port, KListenMs, &error)) break;
            const bool taken = mEngine.log().find("already in use") != std::string::npos;
            ASSERT_TRUE(taken && attempt < KPortTries) << error << "\n" << logTail();
        }
        mSanitized = runsSanitizer(mEngine.pid(), E2e::KTavroServer && mBinary == E2e::KTavroServer);
    }

    int64_t logSize() const {
        std::error_code error;
        const auto size = std::filesystem::file_size(mEngine.logPath(), error);
        return error ? 0 : int64_t(size);
    }
    // At most maxBytes of the log from offset on.
    std::string logFrom(int64_t offset, int64_t maxBytes = 4 * KMiB) const {
        std::ifstream in(mEngine.logPath(), std::ios::binary);
        in.seekg(offset);
        std::string text(size_t(std::max<int64_t>(0, maxBytes)), '\0');
        in.read(text.data(), std::streamsize(text.size()));
        text.resize(size_t(in.gcount()));
        return text;
    }
    std::string logTail() const {
        const int64_t size = logSize();
        return "engine log (end):\n" + logFrom(std::max<int64_t>(0, size - 3000));
    }
    // Sanitizer reports anywhere in the log, with the lines that follow.
    std::string sanitizerReport() const {
        std::ifstream in(mEngine.logPath());
        std::string line, report;
        int follow = 0;
        while (std::getline(in, line)) {
            if (line.find("runtime error:") != std::string::npos ||
                line.find("ERROR: AddressSanitizer") != std::string::npos)
                follow = 12;
            if (follow > 0) {
                report += line + "\n";
                --follow;
            }
        }
        return report;
    }
    // Whether the log holds text between *offset and its end; *offset moves
    // on so that the next call reads only what is new.
    bool logGained(const std::string& text, int64_t* offset) const {
        for (;;) {
            const std::string piece = logFrom(*offset, 4 * KMiB);
            if (piece.find(text) != std::string::npos) return true;
            if (piece.size() < text.size()) return false;
            *offset += int64_t(piece.size() - text.size() + 1);
        }
    }
    // Waits until the log holds text past offset.
    bool waitForLog(const std::string& text, int64_t offset, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!logGained(text, &offset)) {
            if (Clock::now() >= deadline || !mEngine.running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(KSampleMs));
        }
        return true;
    }

    // --- Figures ---

    void sample() {
        Figures now;
        if (!readFigures(mEngine.pid(), &now)) return;
        mPeak.threads = std::max(mPeak.threads, now.threads);
        mPeak.descriptors = std::max(mPeak.descriptors, now.descriptors);
        mPeak.rssKiB = std::max(mPeak.rssKiB, now.rssKiB);
    }

    // The figures once threads and descriptors have held still for KSettleMs.
    bool settle(Figures* out) {
        Figures last;
        if (!readFigures(mEngine.pid(), &last)) return false;
        auto still = Clock::now();
        const auto deadline = still + std::chrono::milliseconds(KSettleDeadlineMs);
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(KSampleMs));
            Figures now;
            if (!readFigures(mEngine.pid(), &now)) return false;
            if (now.threads != last.threads || now.descriptors != last.descriptors) still = Clock::now();
            last = now;
            if (Clock::now() - still >= std::chrono::milliseconds(KSettleMs)) {
                *out = last;
                return true;
            }
        }
        return false;
    }

    // A well-behaved client gets a whole frame (which starts the capture and
    // the threads a served engine keeps); the figures once they hold still are
    // the baseline. tabletEncodings: the warm-up client's, in the tablet's mode.
    void takeBaseline(const std::vector<int32_t>& tabletEncodings = tabletDefaults()) {
        const ::testing::AssertionResult frame = wholeFrame(tabletEncodings);
        ASSERT_TRUE(frame) << logTail();
        ASSERT_TRUE(settle(&mBaseline)) << "threads and descriptors did not hold still\n" << logTail();
        mPeak = mBaseline;
        mLogAtStart = logSize();
    }

    // A fresh client gets a full framebuffer update covering the screen:
    // RfbTestClient with raw rectangles in standard mode, TabletClient with
    // the tablet's extensions in its mode.
    ::testing::AssertionResult wholeFrame(const std::vector<int32_t>& tabletEncodings = tabletDefaults()) {
        if (!tablet()) {
            RfbTestClient client(KClientTimeoutMs);
            RfbTestClient::ServerInit init;
            RfbTestClient::Update update;
            if (!client.runToFirstUpdate(mPort, &init, &update))
                return ::testing::AssertionFailure() << "a fresh standard client got no first update";
            const int64_t screen = int64_t(init.width) * init.height * (init.bitsPerPixel / 8);
            if (update.pixelBytes != screen)
                return ::testing::AssertionFailure() << "the first update carried " << update.pixelBytes
                                                     << " pixel bytes of the screen's " << screen;
            return ::testing::AssertionSuccess();
        }
        TabletClient client(KClientTimeoutMs);
        if (!client.connectTo(mPort) || !client.handshake(TabletClient::KInitLandscape) ||
            !client.setEncodings(tabletEncodings) || !client.requestScreen(false))
            return ::testing::AssertionFailure()
                   << "a fresh tablet client could not set up: " << client.error();
        std::vector<uint8_t> covered(size_t(client.width()) * size_t(client.height()), 0);
        size_t left = covered.size();
        for (int i = 0; i < KMaxFrameUpdates && left > 0; ++i) {
            TabletClient::Update update;
            if (!client.waitForUpdate(&update))
                return ::testing::AssertionFailure() << "a fresh tablet client: " << client.error();
            for (const TabletClient::Rectangle& r : update.rects) {
                if (r.encoding < 0 || r.encoding == 1) continue;  // pseudo-encodings and moves
                for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, client.height()); ++y)
                    for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, client.width()); ++x) {
                        uint8_t& cell = covered[size_t(y) * size_t(client.width()) + size_t(x)];
                        left -= cell == 0;
                        cell = 1;
                    }
            }
            if (left > 0 && !client.requestScreen(true))
                return ::testing::AssertionFailure() << "a fresh tablet client: " << client.error();
        }
        if (left > 0)
            return ::testing::AssertionFailure()
                   << left << " pixels not covered after " << KMaxFrameUpdates << " updates";
        return ::testing::AssertionSuccess();
    }

    // After the hostile client has gone: the engine runs, its threads and
    // descriptors come back to the baseline, its resident memory grew by at
    // most growthKiB at every sample (not checked under a sanitizer), and a
    // fresh client gets a whole frame.
    void expectRecovered(int64_t growthKiB, const std::vector<int32_t>& tabletEncodings = tabletDefaults()) {
        ASSERT_TRUE(mEngine.running()) << "the engine ended\n" << logTail();
        const auto deadline = Clock::now() + std::chrono::milliseconds(KRecoverMs);
        const auto start = Clock::now();
        Figures now;
        bool back = false;
        while (readFigures(mEngine.pid(), &now)) {
            sample();
            back = now.threads <= mBaseline.threads && now.descriptors <= mBaseline.descriptors;
            if (back || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(KSampleMs));
        }
        mAfter = now;
        note("back to the baseline in " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) +
             " ms");
        ASSERT_TRUE(mEngine.running()) << "the engine ended\n" << logTail();
        EXPECT_TRUE(back) << "after " << KRecoverMs << " ms the engine holds " << now.threads
                          << " threads (baseline " << mBaseline.threads << ") and " << now.descriptors
                          << " descriptors (baseline " << mBaseline.descriptors << ")";
        if (mSanitized)
            note("memory bound not checked under a sanitizer");
        else
            EXPECT_LE(mPeak.rssKiB - mBaseline.rssKiB, growthKiB)
                << "resident memory grew from " << mib(mBaseline.rssKiB) << " MiB to " << mib(mPeak.rssKiB)
                << " MiB (bound " << mib(growthKiB) << " MiB)";
        EXPECT_TRUE(wholeFrame(tabletEncodings)) << logTail();
    }

    // --- Hostile clients ---

    // A client of the mode through a Connection the test keeps: handshake,
    // encodings and, with completeSetup, a whole-screen request whose update
    // has been read. *connection stays owned by client.
    ::testing::AssertionResult openClient(TabletClient& client, Connection** connection,
                                          const std::vector<int32_t>& encodings, bool completeSetup,
                                          const char* source = nullptr) {
        std::unique_ptr<Connection> link = Connection::open(mPort, source);
        if (!link) return ::testing::AssertionFailure() << "cannot connect to port " << mPort;
        *connection = link.get();
        client.setTransport(std::move(link));
        client.setLittleEndian(tablet());
        if (!client.handshake(tablet() ? TabletClient::KInitLandscape : TabletClient::KInitShared) ||
            !client.setEncodings(encodings))
            return ::testing::AssertionFailure() << "set-up: " << client.error();
        TabletClient::Update update;
        if (completeSetup && (!client.requestScreen(false) || !client.waitForUpdate(&update)))
            return ::testing::AssertionFailure() << "first update: " << client.error();
        return ::testing::AssertionSuccess();
    }

    void noteFlood(const char* what, const FloodResult& r) {
        note(std::string(what) + " " + mib(r.sentBytes / KKiB) + " MiB in " + std::to_string(r.elapsedMs) +
             " ms, waiting for room " + std::to_string(r.blockedMs) + " ms, ended by " +
             E2e::floodEndName(r.end));
    }

    Mode mMode = Mode::Standard;
    std::string mBinary;
    std::string mScratch;
    ChildProcess mEngine;
    bool mStarted = false;
    bool mSanitized = false;  // resident memory is the sanitizer allocator's
    uint16_t mPort = 0;
    Figures mBaseline, mPeak, mAfter;
    int64_t mLogAtStart = 0;
    std::string mNotes;
};

class BothModes : public Hostile, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override {
        mMode = GetParam();
        Hostile::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, BothModes, ::testing::Values(Mode::Standard, Mode::Tablet),
                         [](const auto& info) { return modeName(info.param); });

// ---- Idle connections --------------------------------------------------------

// Several hundred connections that send nothing, against an engine limited to
// 1024 descriptors: the engine stays up and still serves a whole frame, and
// their threads and descriptors go once they close.
TEST_P(BothModes, IdleConnectionsUnderADescriptorLimitLeaveTheEngineServing) {
    if (::access(KPrlimit, X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is missing";
    if (handOver()) return testing::rerunInOwnNetwork(KInnerRunMs);
    ASSERT_NO_FATAL_FAILURE(startEngine(true));
    ASSERT_NO_FATAL_FAILURE(takeBaseline());

    // From another machine's address: the frame is asked for from this one's.
    E2e::IdleConnections idle =
        E2e::openIdleConnections(mPort, KIdleConnections, KIdleBatch, KIdleBatchMs, "127.0.0.2");
    sample();
    note(std::to_string(idle.greeted) + " idle connections greeted, " + std::to_string(idle.closed) +
         " closed, " + std::to_string(idle.silent) + " silent");
    ASSERT_TRUE(mEngine.running()) << "the engine ended under idle connections\n" << logTail();
    EXPECT_TRUE(wholeFrame()) << "while " << idle.open.size() << " idle connections are open\n" << logTail();
    sample();
    idle.closeAll();
    expectRecovered(KIdleGrowthKiB);
}

// ---- Silent sessions ----------------------------------------------------------

constexpr int KSessionLimit = 32;         // sessions the engine holds at once
constexpr int KSilentGiveWayMs = 10'000;  // silence after which a session gives way
constexpr int KNewcomerMs = 30'000;       // a newcomer gets in within this
constexpr int KNewcomerRetryMs = 250;     // between its tries while it is refused
// The silent clients read nothing more: in the tablet's mode the engine
// pushes updates to each until its output bound (8 MiB a session; 114 MiB
// for all 32 were measured).
constexpr int64_t KSilentGrowthKiB = KSessionLimit * 8 * KMiB / KKiB + KIdleGrowthKiB;

// Whether the engine ends the connection within timeoutMs: what it still
// sends is read and dropped until the end of the stream or a reset.
bool endedByEngine(int fd, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buffer[64 * 1024];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, KSampleMs) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

// As many clients as the engine holds sessions finish their setup, read their
// first update and then send nothing more: a newcomer still gets its picture,
// once the client silent longest gives way to it.
TEST_P(BothModes, SilentSessionsGiveWayToANewcomer) {
    // Thirty-three clients against an engine listening on every address: in
    // both modes the case runs where only its own loopback exists.
    if (!testing::inOwnNetwork()) return testing::rerunInOwnNetwork(KInnerRunMs + KNewcomerMs);
    ASSERT_NO_FATAL_FAILURE(startEngine(false));
    ASSERT_NO_FATAL_FAILURE(takeBaseline());
    const std::vector<int32_t> encodings = tablet() ? tabletDefaults() : std::vector<int32_t>{0};

    // Each from a machine of its own (127.0.0.10 and up): no host holds more
    // places than another, so only silence frees one.
    std::vector<std::unique_ptr<TabletClient>> silent;
    std::vector<Connection*> links;
    for (int i = 0; i < KSessionLimit; ++i) {
        silent.push_back(std::make_unique<TabletClient>(KClientTimeoutMs));
        Connection* link = nullptr;
        const std::string source = "127.0.0." + std::to_string(10 + i);
        ASSERT_TRUE(openClient(*silent.back(), &link, encodings, true, source.c_str()))
            << "client " << i << "\n"
            << logTail();
        links.push_back(link);
        // The engine tells silences apart to about a quarter second: it
        // reads what a client took in of its first picture every 250 ms. The
        // first client gets a second to itself, so that it is the one silent
        // longest by more than that and not by the few milliseconds between
        // two openings.
        if (i == 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    sample();

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(KNewcomerMs);
    int tries = 0;
    bool admitted = false;
    while (!admitted && Clock::now() < deadline) {
        ++tries;
        admitted = wholeFrame();
        sample();
        if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(KNewcomerRetryMs));
    }
    const int64_t waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    note("the newcomer got its picture after " + std::to_string(waitedMs) + " ms and " +
         std::to_string(tries) + " tries");
    EXPECT_TRUE(admitted) << "a newcomer was refused for " << KNewcomerMs << " ms while " << KSessionLimit
                          << " silent clients held every session\n"
                          << logTail();
    // The engine's own measure of the silence of the client that gave way.
    // ("N ms without work", or "never worked in the N ms since it came").
    const std::string KGaveWay = "ending the session silent longest (", KNever = "never worked in the ";
    const std::string log = logFrom(mLogAtStart);
    const size_t at = log.find(KGaveWay);
    ASSERT_NE(at, std::string::npos) << logTail();
    size_t figure = at + KGaveWay.size();
    if (log.compare(figure, KNever.size(), KNever) == 0) figure += KNever.size();
    EXPECT_GE(std::atoll(log.c_str() + figure), KSilentGiveWayMs) << log.substr(at, 120);
    EXPECT_TRUE(endedByEngine(links.front()->fd(), KClientTimeoutMs))
        << "the client silent longest was not the one to go";

    for (Connection* link : links)
        link->abort();
    expectRecovered(KSilentGrowthKiB);
}

// ---- Pixel formats with unused channels ----------------------------------------

struct FormatCase {
    const char* name;
    uint8_t format[16];  // as on the wire: maxima most significant byte first
    int32_t encoding;
};

const FormatCase KFormatCases[] = {
    // 16 bits a pixel, every maximum 0, shifts 209, 112 and 29; CoRRE.
    {"AllMaximaZeroWithShiftsPastThePixelOnCorre",
     {16, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xd1, 0x70, 0x1d, 0, 0, 0},
     4},
    // 32 bits: red 255 at 16, green 255 at 8, blue maximum 0 at shift 40; JPEG.
    {"BlueMaximumZeroAtShift40OnJpeg", {32, 24, 0, 1, 0, 255, 0, 255, 0, 0, 16, 8, 40, 0, 0, 0}, 21},
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class UnusedChannels : public Hostile, public ::testing::WithParamInterface<FormatCase> {};

INSTANTIATE_TEST_SUITE_P(Formats, UnusedChannels, ::testing::ValuesIn(KFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The session either gets an update it can decode or is refused cleanly.
// No shift of the engine's may be undefined: the sanitizer build reports one
// as "runtime error:", which fails every case of the fixture.
TEST_P(UnusedChannels, SessionDecodesOrIsRefusedAndNoShiftIsUndefined) {
    const FormatCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startEngine(false));
    ASSERT_NO_FATAL_FAILURE(takeBaseline());

    RfbTestClient client(KClientTimeoutMs);
    RfbTestClient::ServerInit init;
    ASSERT_TRUE(client.connectTo(mPort) && client.handshake(&init)) << logTail();
    // A format the engine refuses ends the session at once: the sends after
    // it may meet the closed connection.
    const bool sent = client.setPixelFormat(c.format) && client.setEncodings({c.encoding}) &&
                      client.requestUpdate(false, init.width, init.height);
    uint8_t first = 0;
    std::string outcome;
    bool clean = false;
    if (!sent || client.peekSome(&first, 1) == 0) {
        clean = client.waitForClose();
        outcome = clean ? "refused: the engine closed the connection" : "neither an update nor a refusal";
    } else {
        // The engine logs whether it took the format before it answers.
        const bool accepted = logFrom(mLogAtStart).find("pixel format accepted") != std::string::npos;
        if (!accepted) client.useServerFormat();
        client.keepPicture();
        DecodedUpdate update;
        clean = client.decodeUpdate(&update, &outcome);
        for (const DecodedRect& r : update.rects) {
            if (clean && r.encoding != 4 && r.encoding != 21) {
                clean = false;
                outcome = "a rectangle in encoding " + std::to_string(r.encoding);
            }
        }
        const int64_t area = update.area(4) + update.area(21);
        if (clean && area != int64_t(init.width) * init.height) {
            clean = false;
            outcome = "the update covered " + std::to_string(area) + " pixels of the screen's " +
                      std::to_string(int64_t(init.width) * init.height);
        } else if (clean) {
            outcome =
                std::string("decoded a whole update (format ") + (accepted ? "accepted" : "refused") + ")";
        }
    }
    sample();
    note(outcome);
    EXPECT_TRUE(clean) << outcome << "\n" << logTail();
    client.close();
    expectRecovered(KFormatGrowthKiB);
}

// ---- Read-ahead ----------------------------------------------------------------

// A client that has completed its set-up sends PointerEvents as fast as it
// can (and reads whatever the engine sends, so only the reading side is
// tried): the engine must not buffer them without limit, so the sender is
// held back and the engine's memory stays bounded.
TEST_P(BothModes, PointerFloodMeetsBackPressureAndBoundedMemory) {
    if (handOver()) return testing::rerunInOwnNetwork(KInnerRunMs);
    ASSERT_NO_FATAL_FAILURE(startEngine(false));
    ASSERT_NO_FATAL_FAILURE(takeBaseline());

    TabletClient client(KClientTimeoutMs);
    Connection* link = nullptr;
    ASSERT_TRUE(openClient(client, &link, {0}, true)) << logTail();
    E2e::Drain drain(link->fd());
    const std::vector<uint8_t> events =
        E2e::pointerEvents(tablet(), uint16_t(client.width()), uint16_t(client.height()));
    const FloodResult flood =
        E2e::flood(link->fd(), events, KFloodBytes, KFloodMs, KFullMs, [this] { sample(); });
    sample();
    drain.stop();
    link->abort();
    noteFlood("flood", flood);

    const double waitShare = flood.elapsedMs > 0 ? double(flood.blockedMs) / double(flood.elapsedMs) : 0.0;
    EXPECT_TRUE(flood.end != FloodResult::End::Limit && waitShare >= KHeldBackShare)
        << "the engine took " << mib(flood.sentBytes / KKiB) << " MiB in " << flood.elapsedMs
        << " ms and the sender waited for room " << flood.blockedMs << " ms of it";
    expectRecovered(KFloodGrowthKiB);
}

// ---- Lanes control -----------------------------------------------------------------

struct LanesCase {
    const char* name;
    Mode mode;
    bool lanesOffered;  // tablet mode: the encodings ask for tile lanes (29)
    uint8_t request;    // TCP lanes announced
};

const LanesCase KLanesCases[] = {
    {"Standard", Mode::Standard, false, 1},
    {"TabletWithNoLaneOffered", Mode::Tablet, false, 1},
    {"TabletAfterTheFirstLanesControl", Mode::Tablet, true, 1},
};

void PrintTo(const LanesCase& c, std::ostream* os) {
    *os << c.name;
}

class LanesControl : public Hostile, public ::testing::WithParamInterface<LanesCase> {
protected:
    void SetUp() override {
        mMode = GetParam().mode;
        Hostile::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Lanes, LanesControl, ::testing::ValuesIn(KLanesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Lanes control, then an update request: the answer comes at once when no
// lane can arrive (standard mode, no lane offered, or the offer already
// spent by a first lanes control). In the tablet's mode a refused envelope
// after the request marks the point where the session has read past both.
TEST_P(LanesControl, AnswersAtOnceWhenNoLaneCanArrive) {
    if (handOver()) return testing::rerunInOwnNetwork(KInnerRunMs);
    const LanesCase& c = GetParam();
    std::vector<int32_t> encodings = tabletDefaults();
    if (c.lanesOffered) encodings.push_back(TabletClient::KTileLanes);
    ASSERT_NO_FATAL_FAILURE(startEngine(false));
    ASSERT_NO_FATAL_FAILURE(takeBaseline(encodings));

    int64_t answerMs = -1;
    if (!tablet()) {
        RfbTestClient client(KClientTimeoutMs);
        RfbTestClient::ServerInit init;
        RfbTestClient::Update update;
        ASSERT_TRUE(client.runToFirstUpdate(mPort, &init, &update)) << logTail();
        const auto start = Clock::now();
        const uint8_t lanes[2] = {250, c.request};
        ASSERT_TRUE(client.sendBytes(lanes, 2) && client.requestUpdate(false, init.width, init.height));
        ASSERT_TRUE(client.readUpdate(&update)) << logTail();
        answerMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    } else {
        TabletClient client(KClientTimeoutMs);
        Connection* link = nullptr;
        ASSERT_TRUE(openClient(client, &link, encodings, true)) << logTail();
        auto lanesThenMarker = [&](int64_t* ms) {
            const auto start = Clock::now();
            const bool ok =
                client.lanesControl(c.request) && client.requestScreen(false) &&
                client.sendEnvelope(TabletClient::KStreamingHeartbeat, {}) &&  // refused: a server kind
                client.waitForEnvelope(TabletClient::KAudioStatus, nullptr);
            *ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            return ok;
        };
        if (c.lanesOffered) {
            for (int i = 0; i < KMaxMessages && client.lastLaneOffer().port == 0; ++i) {
                TabletClient::ServerMessage message;
                ASSERT_TRUE(client.readMessage(&message)) << client.error();
            }
            ASSERT_NE(client.lastLaneOffer().port, 0) << "no lane offer";
            int64_t firstMs = 0;
            ASSERT_TRUE(lanesThenMarker(&firstMs)) << client.error() << "\n" << logTail();
            note("first lanes control answered in " + std::to_string(firstMs) + " ms");
        }
        ASSERT_TRUE(lanesThenMarker(&answerMs)) << client.error() << "\n" << logTail();
    }
    sample();
    note("answered in " + std::to_string(answerMs) + " ms");
    EXPECT_LT(answerMs, KLanesAnswerMs) << "the session waited for lanes that cannot arrive";
    expectRecovered(KLanesGrowthKiB, encodings);
}

// ---- A client that never reads ---------------------------------------------------

// A tablet-mode client negotiates the extensions (so that the engine answers
// each refused envelope), asks for the screen, then sends envelopes of a kind
// only the server may send, by the million, and never reads: the output
// queued for it and the log lines about it stay bounded, and the engine ends
// the session, saying why.
TEST_F(Hostile, NonReadingClientIsEndedWithBoundedQueueAndLog) {
    mMode = Mode::Tablet;
    if (handOver()) return testing::rerunInOwnNetwork(KEnvelopeRunMs);
    ASSERT_NO_FATAL_FAILURE(startEngine(false));
    ASSERT_NO_FATAL_FAILURE(takeBaseline());

    TabletClient client(KClientTimeoutMs);
    Connection* link = nullptr;
    ASSERT_TRUE(openClient(client, &link, tabletDefaults(), false)) << logTail();
    ASSERT_TRUE(client.requestScreen(false));
    const int64_t logBefore = logSize();
    const FloodResult flood =
        E2e::flood(link->fd(), E2e::refusedEnvelopes(), KRefusedEnvelopes * KEnvelopeBytes, KEnvelopeFloodMs,
                   KFullMs, [this] { sample(); });
    noteFlood("refused envelopes", flood);
    // The socket fails or hangs up, or the engine logs the session's end,
    // within KSessionEndMs of the last flood byte the engine took in (the
    // bytes the client's system sent and saw acknowledged).
    const auto start = Clock::now();
    auto lastTaken = start;
    int64_t taken = floodBytesTaken(link->fd(), flood.sentBytes);
    int64_t scanned = logBefore;
    bool ended = flood.end == FloodResult::End::Closed;
    while (!ended && Clock::now() - lastTaken < std::chrono::milliseconds(KSessionEndMs)) {
        ended = link->peerGone(KSampleMs) || logGained("client disconnected", &scanned);
        sample();
        if (const int64_t now = floodBytesTaken(link->fd(), flood.sentBytes); now > taken) {
            taken = now;
            lastTaken = Clock::now();
        }
    }
    const int64_t endMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    const int64_t stillMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastTaken).count();
    const int64_t logBytes = logSize() - logBefore;
    int64_t reasonAt = logBefore;
    const bool reasonLogged = logGained("stopped reading", &reasonAt);
    note("session ended " + std::to_string(endMs) + " ms after the flood, " + std::to_string(stillMs) +
         " ms after the engine took the last of its " + mib(taken / KKiB) + " MiB; log " +
         std::to_string(logBytes) + " bytes during the case");
    link->abort();

    EXPECT_TRUE(ended) << "the engine still serves a client that stopped reading " << KSessionEndMs
                       << " ms after it took the client's last byte\n"
                       << logTail();
    EXPECT_TRUE(reasonLogged) << "no log line says the client stopped reading\n" << logTail();
    EXPECT_LE(logBytes, KEnvelopeLogBytes) << "the engine logged " << logBytes << " bytes about one client";
    expectRecovered(KEnvelopeGrowthKiB);
}

// ---- SetEncodings of 65,535 entries ---------------------------------------------

// The longest list the message can carry: the session goes on serving, and
// what the engine logs about it stays a few short lines.
TEST_P(BothModes, SetEncodingsOf65535EntriesKeepsTheLogLinesShort) {
    if (handOver()) return testing::rerunInOwnNetwork(KInnerRunMs);
    ASSERT_NO_FATAL_FAILURE(startEngine(false));
    ASSERT_NO_FATAL_FAILURE(takeBaseline());

    // Numbers no encoder knows, then raw last.
    std::vector<int32_t> encodings;
    for (int i = 0; i < KEncodingCount - 1; ++i)
        encodings.push_back(0x4000 + i);
    encodings.push_back(0);
    const int64_t logBefore = logSize();
    TabletClient client(KClientTimeoutMs);
    Connection* link = nullptr;
    ASSERT_TRUE(openClient(client, &link, encodings, true)) << logTail();
    EXPECT_TRUE(waitForLog("preferred encoding", logBefore, KClientTimeoutMs)) << logTail();
    sample();
    client.close();

    const std::string written = logFrom(logBefore, 4 * KMiB);
    size_t longest = 0, longestAt = 0;
    for (size_t at = 0; at < written.size();) {
        const size_t end = std::min(written.find('\n', at), written.size());
        if (end - at > longest) {
            longest = end - at;
            longestAt = at;
        }
        at = end + 1;
    }
    note("log " + std::to_string(logSize() - logBefore) + " bytes, longest line " + std::to_string(longest));
    EXPECT_LE(longest, KLongestLogLine)
        << "a log line of " << longest << " bytes: " << written.substr(longestAt, 200) << "...";
    EXPECT_LE(logSize() - logBefore, KEncodingsLogBytes);
    expectRecovered(KEncodingsGrowthKiB);
}

// ---- Keys pressed and never released -----------------------------------------

// 12,000,000 distinct keys, 96 MB of KeyEvents, sent in writes of 1 MiB. One
// in KRealKeyEvery is a key the computer has (a Unicode keysym, typed as its
// character); the others name no key. Before the flood the client presses
// Q, a key of the keyboard.
constexpr int64_t KHeldKeyEvents = 12'000'000;
constexpr int64_t KRealKeyEvery = 1000;
constexpr int64_t KKeyEventBytes = 8;
constexpr int64_t KKeyWriteEvents = 128 * 1024;  // 1 MiB a write
constexpr uint32_t KFirstCodePoint = 0x100;      // the real keys' characters count up from here
constexpr uint32_t KQKeysym = 0x71;
constexpr int KQKeyCode = 12;        // the computer's key code for Q
constexpr uint32_t KWKeysym = 0x77;  // typed once before the baseline
// Resident growth allowed above the engine's start (what the engine must
// keep to), and above the baseline (some five times the 4.5 MiB the bounded
// engine was measured to need); without a bound every press cost some 176
// bytes, 2 GiB for the flood.
constexpr int64_t KHeldKeysOverStartKiB = 200 * KMiB / KKiB;
constexpr int64_t KHeldKeysGrowthKiB = 24 * KMiB / KKiB;
constexpr int KHeldKeysWorkMs = 90'000;  // the engine takes in and acts on the whole flood
constexpr int KHeldKeysRunMs = 150'000;  // the case in its own network

uint32_t floodKeysym(int64_t i) {
    if (i % KRealKeyEvery == KRealKeyEvery - 1)
        return 0x1000000 + KFirstCodePoint + uint32_t(i / KRealKeyEvery);
    return 0x2000000 + uint32_t(i);
}

void putKeyEvent(uint8_t* at, uint32_t keysym, bool littleEndian, bool down = true) {
    at[0] = 4;  // KeyEvent
    at[1] = down ? 1 : 0;
    at[2] = at[3] = 0;
    for (int b = 0; b < 4; ++b)
        at[4 + b] = uint8_t(keysym >> (littleEndian ? 8 * b : 24 - 8 * b));
}

// What the computer was given, from the world's record of posted events.
struct PostedKeys {
    std::string firstRelease;  // the first key-up: "code <n>" or "text <units>"
    size_t mostHeld = 0;       // keys down at once, at most
    size_t downs = 0;
};

// A key as the record names it: its character when it has one, else its code.
std::string keyOf(const std::string& line) {
    const size_t text = line.find("\"text\":[");
    const size_t end = text == std::string::npos ? text : line.find(']', text);
    if (text != std::string::npos && end > text + 8) return "text " + line.substr(text + 8, end - text - 8);
    const size_t code = line.find("\"keyCode\":");
    return "code " + (code == std::string::npos ? std::string("?")
                                                : std::to_string(std::atoi(line.c_str() + code + 10)));
}

// The events posted from offset on.
PostedKeys readPostedKeys(const std::string& path, int64_t offset) {
    PostedKeys out;
    std::ifstream in(path);
    in.seekg(offset);
    std::set<std::string> held;
    for (std::string line; std::getline(in, line);) {
        const bool down = line.rfind("{\"type\":10,", 0) == 0;
        const bool up = line.rfind("{\"type\":11,", 0) == 0;
        if (!down && !up) continue;
        const std::string key = keyOf(line);
        if (down) {
            ++out.downs;
            held.insert(key);
            out.mostHeld = std::max(out.mostHeld, held.size());
        } else {
            if (out.firstRelease.empty()) out.firstRelease = key;
            held.erase(key);
        }
    }
    return out;
}

// A client presses a key of the keyboard, then 12,000,000 distinct keys, and
// releases none: the engine's memory stays bounded, a newcomer gets its
// first picture while the flood goes on and after it, the computer never
// holds more keys than one session may, and the first key it is told to
// release is the one held longest, Q.
TEST_P(BothModes, TwelveMillionHeldKeysStayBoundedAndTheOldestRealKeyGoesUp) {
    // With the caller's rights the engine takes its own priority, as it does
    // on the Mac: 96 MB of input is work for a processor.
    if (handOver()) return testing::rerunInOwnNetwork(KHeldKeysRunMs, testing::NamespaceRights::Caller);
    // The posted events go to a world of the case's own; no X display.
    const std::string world = mScratch + "/world";
    std::filesystem::create_directories(world);
    const std::string events = world + "/events.jsonl";
    {
        // For the engine only: the cases after this one in the process keep
        // their own environment.
        const testing::ScopedEnv engineEnv(
            {{"TAVRO_SIM_DIR", world}, {"HOME", mScratch}, {"DISPLAY", std::nullopt}});
        ASSERT_NO_FATAL_FAILURE(startEngine(false));
    }
    Figures start;
    ASSERT_TRUE(readFigures(mEngine.pid(), &start)) << logTail();
    // One key typed first opens the world's record of posted events, which
    // then stays open: the baseline has its descriptor.
    {
        TabletClient typist(KClientTimeoutMs);
        Connection* typed = nullptr;
        ASSERT_TRUE(openClient(typist, &typed, {0}, true)) << logTail();
        uint8_t keys[2 * KKeyEventBytes];
        putKeyEvent(keys, KWKeysym, tablet(), true);
        putKeyEvent(keys + KKeyEventBytes, KWKeysym, tablet(), false);
        ASSERT_EQ(::send(typed->fd(), keys, sizeof keys, MSG_NOSIGNAL), ssize_t(sizeof keys));
        const auto deadline = Clock::now() + std::chrono::milliseconds(KClientTimeoutMs);
        while (readPostedKeys(events, 0).firstRelease.empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(KSampleMs));
        ASSERT_FALSE(readPostedKeys(events, 0).firstRelease.empty()) << "W was not typed\n" << logTail();
    }
    std::error_code sizeError;
    const int64_t eventsBefore = int64_t(std::filesystem::file_size(events, sizeError));
    ASSERT_NO_FATAL_FAILURE(takeBaseline());

    TabletClient client(KClientTimeoutMs);
    Connection* link = nullptr;
    ASSERT_TRUE(openClient(client, &link, {0}, true)) << logTail();
    E2e::Drain drain(link->fd());

    // The newcomer starts once an eighth of the flood is out; the last
    // eighth waits for its picture (or its failure).
    std::atomic<bool> go{false}, finished{false};
    ::testing::AssertionResult during = ::testing::AssertionFailure() << "no newcomer ran";
    std::thread newcomer([&] {
        while (!go.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(KSampleMs));
        if (mEngine.running()) during = wholeFrame();
        finished = true;
    });

    std::vector<uint8_t> chunk(size_t(KKeyWriteEvents * KKeyEventBytes));
    putKeyEvent(chunk.data(), KQKeysym, tablet());
    ASSERT_EQ(::send(link->fd(), chunk.data(), KKeyEventBytes, MSG_NOSIGNAL), KKeyEventBytes);
    const auto floodStart = Clock::now();
    auto lastSample = floodStart;
    int64_t sent = 0;
    bool broken = false;
    for (int64_t first = 0; first < KHeldKeyEvents && !broken; first += KKeyWriteEvents) {
        if (first >= KHeldKeyEvents / 8) go = true;
        if (first >= KHeldKeyEvents - KHeldKeyEvents / 8) {
            const auto deadline = Clock::now() + std::chrono::milliseconds(KHeldKeysWorkMs);
            while (!finished.load() && Clock::now() < deadline) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(KSampleMs));
            }
        }
        const int64_t count = std::min(KKeyWriteEvents, KHeldKeyEvents - first);
        for (int64_t i = 0; i < count; ++i)
            putKeyEvent(chunk.data() + i * KKeyEventBytes, floodKeysym(first + i), tablet());
        const uint8_t* at = chunk.data();
        int64_t left = count * KKeyEventBytes;
        while (left > 0) {
            pollfd p{link->fd(), POLLOUT, 0};
            ::poll(&p, 1, KSampleMs);
            const ssize_t n = ::send(link->fd(), at, size_t(left), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                broken = true;
                break;
            }
            if (n > 0) {
                at += n;
                left -= n;
                sent += n;
            }
            if (Clock::now() - lastSample >= std::chrono::milliseconds(100)) {
                sample();
                lastSample = Clock::now();
            }
        }
    }
    go = true;
    const int64_t sendMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - floodStart).count();
    ASSERT_FALSE(broken) << "the engine closed the connection after " << mib(sent / KKiB) << " MiB\n"
                         << logTail();

    // The engine has acted on the whole flood once the last real key is
    // down: the record holds every real key's press by then.
    const int64_t realKeys = KHeldKeyEvents / KRealKeyEvery;
    const std::string lastKey = "\"text\":[" + std::to_string(KFirstCodePoint + uint32_t(realKeys - 1)) + "]";
    const auto deadline = Clock::now() + std::chrono::milliseconds(KHeldKeysWorkMs);
    int64_t scanned = 0;
    bool done = false;
    while (!done && Clock::now() < deadline && mEngine.running()) {
        sample();
        std::ifstream in(events, std::ios::binary);
        in.seekg(scanned);
        std::string piece((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        done = piece.find(lastKey) != std::string::npos;
        if (!done && piece.size() > lastKey.size()) scanned += int64_t(piece.size() - lastKey.size());
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(KSampleMs));
    }
    const int64_t workMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - floodStart).count();
    newcomer.join();
    drain.stop();
    link->abort();
    note(mib(sent / KKiB) + " MiB of key presses sent in " + std::to_string(sendMs) + " ms, acted on in " +
         std::to_string(workMs) + " ms; resident at start " + mib(start.rssKiB) + " MiB");
    EXPECT_TRUE(done) << "the last real key did not reach the computer within " << KHeldKeysWorkMs << " ms\n"
                      << logTail();
    EXPECT_TRUE(during) << "while the flood went on\n" << logTail();

    const PostedKeys posted = readPostedKeys(events, eventsBefore);
    note("the computer was given " + std::to_string(posted.downs) + " key presses, at most " +
         std::to_string(posted.mostHeld) + " held");
    EXPECT_EQ(posted.firstRelease, "code " + std::to_string(KQKeyCode));
    EXPECT_LE(posted.mostHeld, Input::KMaxHeldKeys);
    EXPECT_GE(posted.downs, size_t(realKeys + 1));
    if (!mSanitized) {
        EXPECT_LE(mPeak.rssKiB - start.rssKiB, KHeldKeysOverStartKiB)
            << "resident memory grew from " << mib(start.rssKiB) << " MiB at the start to "
            << mib(mPeak.rssKiB) << " MiB";
    }
    expectRecovered(KHeldKeysGrowthKiB);
}

}  // namespace
}  // namespace Tavro
