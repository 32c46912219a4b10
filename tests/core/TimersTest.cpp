// The server's update and check-restart ticks: the display status judged
// against the intent (with a scripted display back end), the back end that
// stops while the display is wanted, the capture target that follows the
// virtual display, the capture watch (size changes, a stop by the system)
// and the capture rebuild with its attempts, whose pauses go through a test
// pause function instead of sleeping.
#include "engine/base/Global.h"
#include "engine/core/CaptureTargetText.h"
#include "engine/core/Server.h"
#include "engine/link/TcpLinkListener.h"
#include "engine/mac/CaptureFactory.h"
#include "shared/DisplayTraceLog.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/LoopbackServerFixture.h"
#include "tests/core/RfbTestClient.h"
#include "tests/support/ProcessHome.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using testing::ClientThread;
using testing::RfbTestClient;
using testing::spinUntil;

// HOME for the trace log, made before the first trace line.
void useTestHome() {
    testing::processHome("tavro-timers");
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A display back end whose reports the test scripts.
class ScriptedDisplay final : public SysDisplay {
public:
    bool isRunning() const override { return running; }
    bool pollStatus() override {
        if (reports.empty()) return false;
        current = reports.front();
        reports.pop_front();
        return true;
    }
    DisplayStatus status() const override { return current; }
    CaptureTarget virtualTarget() const override { return target; }
    bool start() override {
        ++starts;
        running = runsAfterStart;
        return true;
    }
    bool submit(const DisplayIntent& intent) override {
        handed = intent;
        ++applies;
        return true;
    }
    DisplayIntent intent() const override { return handed; }
    void stop() override {
        running = false;
        ++stops;
    }

    bool running = true;
    bool runsAfterStart = true;  // false: a helper that dies at once
    int starts = 0;
    std::deque<DisplayStatus> reports;
    DisplayStatus current;
    CaptureTarget target{false, 9, L"Tablet"};
    DisplayIntent handed;
    int applies = 0;
    int stops = 0;
};

// A capture back end that produces no frames and counts the queries the
// ticks make. Only the main thread reads the counters.
class CountingCapture final : public SysCapture {
public:
    explicit CountingCapture(Size size, bool initOk = true) : mSize(size), mInitOk(initOk) {}
    bool init() override { return mInitOk; }
    void clean() override {}
    Size getResolution() override {
        ++resolutionReads;
        return mSize;
    }
    bool captureRect(const Rect&, Image*) override { return false; }
    bool captureScreen(Image*) override { return false; }
    Region getDamagedRegion() override { return Region(); }
    bool hasCursorChanged() override { return false; }
    void getCursorPos(int32_t& x, int32_t& y) override { x = y = 0; }
    double getScaleFactor() const override { return 1.0; }
    bool hasResolutionChangeSys() override {
        ++sysQueries;
        return sysChange;
    }

    std::atomic<int> resolutionReads{0};
    std::atomic<int> sysQueries{0};
    bool sysChange = false;

private:
    Size mSize;
    bool mInitOk;
};

// The maker behind SysCapture::create() in the restart tests: the first
// gFailures back ends fail their init; the rest succeed at gNextSize.
int gCreated = 0;
int gFailures = 0;
Size gNextSize{32, 24};
std::unique_ptr<SysCapture> makeCountingCapture() {
    ++gCreated;
    return std::make_unique<CountingCapture>(gNextSize, gCreated > gFailures);
}

DisplayIntent wantedIntent() {
    DisplayIntent intent;
    intent.sequence = 3;
    intent.origin = "tray";
    intent.enabled = true;
    intent.width = 1267;
    intent.height = 947;
    intent.hidpi = true;
    intent.mirror = true;
    intent.scale = 200;
    return intent;
}

// A report that answers wantedIntent() with a matching display.
DisplayStatus matchingReport(int32_t outcome) {
    DisplayStatus r;
    r.revision = 3;
    r.settled = outcome != 2;
    r.outcome = outcome;
    r.enabled = true;
    r.width = 1267;
    r.height = 947;
    r.hidpi = true;
    r.mirror = true;
    r.scale = 200;
    r.virtualId = 9;
    r.targetId = 4;
    r.generation = 2;
    r.topologySignature = 77;
    r.physicalCount = 1;
    r.activeCount = 2;
    return r;
}

class Timers : public testing::LoopbackServerFixture {
protected:
    static void SetUpTestSuite() {
        useTestHome();
        testing::ensureApplication();
    }

    void SetUp() override {
        useTestPattern(64, 48, false);
        GCaptureResizeW = 0;
        GCaptureResizeH = 0;
        GCaptureTarget.store(CaptureTarget{});
        gCreated = 0;
        gFailures = 0;
        gNextSize = Size{32, 24};
        createServer();
        server->setPauseFunction([this](int ms) { pauses.push_back(ms); });
        display = new ScriptedDisplay();
        DisplayController& controller = server->display();
        controller.backend.reset(display);
        controller.intent = wantedIntent();
        controller.demand = DemandClient;
        controller.status.revision = 3;
        controller.status.settled = false;
        controller.status.outcome = 2;
        QObject::connect(server.get(), &Server::displayStateChanged, [this] { ++stateChanges; });
    }

    void TearDown() override {
        server.reset();
        GCaptureResizeW = 0;
        GCaptureResizeH = 0;
        GCaptureTarget.store(CaptureTarget{});
        installCaptureFactory();
    }

    // A capture back end is made off the main thread: serves events until
    // the one a tick began has reached the bus (or failed).
    void awaitCaptureStart() {
        if (!server->captureStarting()) return;
        EXPECT_TRUE(spinUntil([this] { return !server->captureStarting(); }, 10000));
    }

    // One update tick, and the capture start it began; returns what they
    // wrote to standard output.
    std::string tick() {
        ::testing::internal::CaptureStdout();
        QMetaObject::invokeMethod(server.get(), "onUpdate");
        awaitCaptureStart();
        return ::testing::internal::GetCapturedStdout();
    }

    // The ticks take the capture lock with a try-lock and skip the back end
    // while the bus's producer thread holds it (it does on every pass, idle
    // ones too). A test that needs a tick to reach the back end ticks until
    // ran(output so far) holds, serving no events in between, for at most
    // timeoutMs; returns the ticks' output. A skipped tick changes nothing,
    // so what the test counts stays exact.
    std::string tickUntil(const std::function<bool(const std::string&)>& ran, int timeoutMs = 5000) {
        std::string out;
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            out += tick();
            if (ran(out) || clock.elapsed() > timeoutMs) return out;
            std::this_thread::yield();
        }
    }

    // One check-restart tick and the capture start it began; standard
    // output and error.
    void checkRestart(std::string* out, std::string* err) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        QMetaObject::invokeMethod(server.get(), "onCheckRestart");
        awaitCaptureStart();
        *out = ::testing::internal::GetCapturedStdout();
        *err = ::testing::internal::GetCapturedStderr();
    }

    // Check-restart ticks until one reaches the back end (a pending
    // request always writes a line), as tickUntil does.
    void checkRestartServed(std::string* out, std::string* err, int timeoutMs = 5000) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            checkRestart(out, err);
            if (!out->empty() || !err->empty() || clock.elapsed() > timeoutMs) return;
            std::this_thread::yield();
        }
    }

    // Hands the bus a counting capture of size; returns it (owned by the bus).
    CountingCapture* putCapture(Size size) {
        auto capture = std::make_unique<CountingCapture>(size);
        CountingCapture* raw = capture.get();
        server->frameBus().set(std::move(capture));
        return raw;
    }

    const DisplayStatus& status() { return server->display().status; }

    ScriptedDisplay* display = nullptr;  // owned by the display controller
    std::vector<int> pauses;
    std::vector<std::string> calls;  // what the display controller was asked
    int stateChanges = 0;
};

// ---- Judging a report ------------------------------------------------------

struct JudgeCase {
    const char* name;
    void (*change)(DisplayStatus& report, DisplayIntent& intent);
    int32_t outcome;
    const char* reason;
    bool settled;
    int32_t redispatchAfter;  // starting from 1
};

const JudgeCase KJudgeCases[] = {
    {"ApplyingAndMatchingConverges", [](DisplayStatus&, DisplayIntent&) {}, 3, "", true, 0},
    {"IdleAndMatchingConverges", [](DisplayStatus& r, DisplayIntent&) { r.outcome = 0; }, 3, "", true, 0},
    {"MismatchWithHoldIsBlocked",
     [](DisplayStatus& r, DisplayIntent&) {
         r.width = 1056;
         r.held = "mirror-held-by-user";
     },
     4, "mirror-held-by-user", true, 0},
    {"MismatchWithoutHoldFails", [](DisplayStatus& r, DisplayIntent&) { r.scale = 100; }, 5,
     "readback-mismatch", true, 1},
    {"ConvergedButMismatchedFails",
     [](DisplayStatus& r, DisplayIntent&) {
         r.outcome = 3;
         r.mirror = false;
     },
     5, "readback-mismatch", true, 1},
    {"ConvergedAndMatchingStaysAsReported",
     [](DisplayStatus& r, DisplayIntent&) {
         r.outcome = 3;
         r.outcomeReason = "as-reported";
     },
     3, "as-reported", true, 0},
    {"BothDisabledMatchWhateverTheSize",
     [](DisplayStatus& r, DisplayIntent& intent) {
         intent.enabled = false;
         r.enabled = false;
         r.width = 1;
         r.height = 2;
     },
     3, "", true, 0},
    {"BlockedStaysAsReported",
     [](DisplayStatus& r, DisplayIntent&) {
         r.outcome = 4;
         r.outcomeReason = "user-hold";
     },
     4, "user-hold", true, 0},
    {"OlderSequenceIsShownAsApplying", [](DisplayStatus& r, DisplayIntent&) { r.revision = 2; }, 2,
     "older-revision", false, 1},
    {"OlderEpochIsShownAsApplying", [](DisplayStatus& r, DisplayIntent&) { r.epoch = 7; }, 2,
     "older-ownership", false, 1},
};

class JudgeReport : public Timers, public ::testing::WithParamInterface<JudgeCase> {};

TEST_P(JudgeReport, GivesTheExpectedOutcome) {
    const JudgeCase& c = GetParam();
    DisplayStatus report = matchingReport(2);
    c.change(report, server->display().intent);
    display->reports.push_back(report);
    server->display().retryCount = 1;
    tick();
    EXPECT_EQ(status().outcome, c.outcome);
    EXPECT_EQ(status().outcomeReason, c.reason);
    EXPECT_EQ(status().settled, c.settled);
    EXPECT_EQ(status().revision, 3u);
    EXPECT_EQ(status().epoch, 0u);
    EXPECT_EQ(server->display().retryCount, c.redispatchAfter);
    EXPECT_EQ(stateChanges, 1);
}

INSTANTIATE_TEST_SUITE_P(Reports, JudgeReport, ::testing::ValuesIn(KJudgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Timers, ChangedStatusIsTracedAnnouncedAndCompletesBarriersOnceForTwoIdenticalReports) {
    bool barrierRan = false;
    server->addDisplayBarrier([&] { barrierRan = true; });
    display->reports.push_back(matchingReport(2));
    display->reports.push_back(matchingReport(2));
    const std::string first = tick();
    const std::string second = tick();
    EXPECT_TRUE(barrierRan);
    EXPECT_EQ(stateChanges, 1);
    EXPECT_TRUE(second.empty()) << second;
    EXPECT_EQ(count(first, "DISPLAY_TRACE:"), 1u) << first;
    const size_t at = first.find("DISPLAY_TRACE:");
    ASSERT_NE(at, std::string::npos);
    const std::string trace = first.substr(at, first.find('\n', at) - at);
    EXPECT_EQ(trace.substr(trace.find('|') + 1),
              "3|server|converged|origin=tray,enabled=1,mode=1267x947,hidpi=1,mirror=1,virtual=9,target=4,"
              "generation=2,signature=77,physical=1,active=2,epoch=0,reason=none");
    EXPECT_NE(
        first.find("[Server] display state changed underneath us: enabled=1 mirror=1 virtual=9 target=4 "
                   "outcome=converged reason=none\n"),
        std::string::npos)
        << first;
}

TEST_F(Timers, OlderReportAfterTheCurrentOneSettledChangesNothing) {
    display->reports.push_back(matchingReport(2));
    tick();
    ASSERT_EQ(status().outcome, 3);
    DisplayStatus older = matchingReport(5);
    older.revision = 2;
    display->reports.push_back(older);
    const std::string out = tick();
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_EQ(status().outcome, 3);
    EXPECT_EQ(stateChanges, 1);
}

TEST_F(Timers, BackEndThatStopsWhileWantedIsRedispatchedOnceThenFails) {
    display->running = false;
    display->runsAfterStart = false;
    tick();
    EXPECT_EQ(display->starts, 1);
    EXPECT_EQ(display->applies, 1);
    EXPECT_EQ(server->display().retryCount, 1);
    EXPECT_EQ(status().outcome, 2);

    const std::string out = tick();
    EXPECT_EQ(display->applies, 1);
    EXPECT_EQ(status().outcome, 5);
    EXPECT_EQ(status().outcomeReason, "backend-exited");
    EXPECT_TRUE(status().settled);
    EXPECT_NE(out.find("outcome=failed reason=backend-exited"), std::string::npos) << out;

    // After a converged outcome a later stop is re-dispatched once more,
    // and fails once that restart is spent too.
    display->running = true;
    DisplayStatus report = matchingReport(2);
    report.epoch = server->display().epoch;
    display->reports.push_back(report);
    tick();
    ASSERT_EQ(status().outcome, 3);
    EXPECT_EQ(server->display().retryCount, 0);
    display->running = false;
    tick();
    EXPECT_EQ(display->applies, 2);
    EXPECT_EQ(status().outcome, 2);
    tick();
    EXPECT_EQ(display->applies, 2);
    EXPECT_EQ(status().outcomeReason, "backend-exited");
}

TEST_F(Timers, BackEndThatStopsWhileNotWantedIsLeftAlone) {
    server->display().demand = DemandNone;
    display->running = false;
    tick();
    tick();
    EXPECT_EQ(display->applies, 0);
    EXPECT_EQ(status().outcome, 2);
}

TEST_F(Timers, TrayRequestTimelineFromDemandToConvergedIsTracedToOutputAndLog) {
    DisplayController& controller = server->display();
    controller.callRecorder = [&](const std::string& call) { calls.push_back(call); };
    controller.demand = DemandNone;
    controller.status = DisplayStatus{};
    // A live streaming record wants the display.
    SessionPresenceRegistry::Record record;
    record.sessionId = 4;
    record.live = true;
    record.state = 1;
    server->presence().records[4] = record;

    DisplayIntent intent = wantedIntent();
    intent.sequence = 5;
    ::testing::internal::CaptureStdout();
    server->applyDisplayIntent(intent);
    const std::string applied = ::testing::internal::GetCapturedStdout();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "submit seq=5 origin=tray enabled=1 mode=1267x947 hidpi=1 mirror=1 scale=200");
    EXPECT_EQ(calls[1], "setDemand 2 no-client");
    EXPECT_EQ(display->applies, 1);  // handed over once the demand is raised
    EXPECT_NE(applied.find("|5|server|desired|origin=tray,enabled=1,mode=1267x947,hidpi=1,mirror=1\n"),
              std::string::npos)
        << applied;

    DisplayStatus report = matchingReport(2);
    report.revision = 5;
    display->reports.push_back(report);
    const std::string ticked = tick();
    EXPECT_EQ(status().outcome, 3);
    const size_t at = ticked.find("DISPLAY_TRACE:");
    ASSERT_NE(at, std::string::npos) << ticked;
    const std::string line = ticked.substr(at, ticked.find('\n', at) - at);
    EXPECT_NE(line.find("|5|server|converged|origin=tray,enabled=1,mode=1267x947,"), std::string::npos)
        << line;

    ASSERT_TRUE(DisplayTraceLog::drain(2000));
    std::ifstream log(std::string(std::getenv("HOME")) + "/Library/Logs/Orvane Mirror/display-trace.log");
    std::string logged, last;
    while (std::getline(log, logged))
        last = logged;
    EXPECT_EQ(last, line);
}

// ---- Capture target ----------------------------------------------------------

struct DescribeCase {
    const char* name;
    CaptureTarget target;
    const char* text;
};

const DescribeCase KDescribeCases[] = {
    {"MainDisplay", CaptureTarget{true, 4, L"ignored"}, "primary"},
    {"NonAsciiName", CaptureTarget{false, 4, L"\u00c9cran \u2192 2"}, "?cran ? 2"},
    {"UnnamedId", CaptureTarget{false, 5, L""}, "display 5"},
};

class Describe : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(Describe, PrintsTheTarget) {
    EXPECT_EQ(describe(GetParam().target), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Targets, Describe, ::testing::ValuesIn(KDescribeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Timers, CaptureFollowsTheVirtualDisplayAndReturnsToTheMainDisplay) {
    CountingCapture* before = putCapture(Size{64, 48});
    display->reports.push_back(matchingReport(2));
    const std::string out = tick();
    EXPECT_NE(out.find("[Server] capture switch: primary -> Tablet\n"), std::string::npos) << out;
    EXPECT_NE(out.find("restarting capture for display switch..."), std::string::npos) << out;
    EXPECT_NE(out.find("capture restarted for Tablet"), std::string::npos) << out;
    EXPECT_EQ(pauses, std::vector<int>{500});
    const CaptureTarget now = GCaptureTarget.load();
    EXPECT_FALSE(now.primary);
    EXPECT_EQ(now.displayId, 9u);
    EXPECT_NE(server->frameBus().capture.get(), static_cast<SysCapture*>(before));

    // A disabled display sends capture back to the main display.
    DisplayStatus off = matchingReport(2);
    off.enabled = false;
    server->display().intent.enabled = false;
    display->reports.push_back(off);
    const std::string back = tick();
    EXPECT_NE(back.find("[Server] capture switch: Tablet -> primary\n"), std::string::npos) << back;
    EXPECT_TRUE(GCaptureTarget.load().primary);
}

TEST_F(Timers, SwitchToTheSameTargetRestartsNothing) {
    putCapture(Size{64, 48});
    const CaptureTarget same{false, 9, L"Tablet"};
    GCaptureTarget.store(same);
    server->display().virtualTarget = CaptureTarget{false, 9, L"Tablet"};
    ::testing::internal::CaptureStdout();
    server->syncCaptureToDisplay();
    GCaptureTarget.store(CaptureTarget{true, 3, L"a"});
    server->display().virtualTarget = CaptureTarget{true, 8, L"b"};
    server->syncCaptureToDisplay();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_TRUE(pauses.empty());
}

// ---- Capture watch -------------------------------------------------------------

struct WatchCase {
    const char* name;
    bool resize;          // a capture resize is configured
    bool flag;            // the back end set resolutionChanged
    bool sysChange;       // the system reports a size change
    int sysQueries;       // expected hasResolutionChangeSys calls
    int resolutionReads;  // expected getResolution calls
};

const WatchCase KWatchCases[] = {
    {"FlagIsFollowed", false, true, false, 0, 1},
    {"SystemChangeIsFollowed", false, false, true, 1, 1},
    {"NoChangeReadsNothing", false, false, false, 1, 0},
    {"ResizeIgnoresTheScreensOwnSize", true, true, true, 0, 0},
};

class CaptureWatch : public Timers, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(CaptureWatch, ReadsTheSizeOnlyWhenItIsFollowed) {
    const WatchCase& c = GetParam();
    server->display().backend.reset();  // the capture watch runs without a display back end too
    if (c.resize) {
        GCaptureResizeW = 32;
        GCaptureResizeH = 24;
    }
    CountingCapture* capture = putCapture(Size{64, 48});
    capture->resolutionChanged = c.flag;
    capture->sysChange = c.sysChange;
    // The watch ran when it cleared the flag or, without one, asked the system.
    const std::string out = tickUntil([&](const std::string&) {
        return c.flag ? !capture->resolutionChanged : capture->sysQueries.load() > 0;
    });
    EXPECT_FALSE(capture->resolutionChanged);
    EXPECT_EQ(capture->sysQueries.load(), c.sysQueries);
    EXPECT_EQ(capture->resolutionReads.load(), c.resolutionReads);
    EXPECT_TRUE(out.empty()) << out;
}

INSTANTIATE_TEST_SUITE_P(Sizes, CaptureWatch, ::testing::ValuesIn(KWatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Timers, CaptureWatchLeavesABackEndBeingReplacedAlone) {
    CountingCapture* capture = putCapture(Size{64, 48});
    capture->resolutionChanged = true;
    capture->sharingStopped = true;
    server->frameBus().switching.store(1);
    const std::string out = tick();
    server->frameBus().switching.store(0);
    EXPECT_TRUE(capture->resolutionChanged);
    EXPECT_TRUE(capture->sharingStopped.load());
    EXPECT_EQ(out.find("sharing was stopped"), std::string::npos) << out;
}

// The system stopping the share ends every client, with or without a resize.
class SystemStop : public Timers, public ::testing::WithParamInterface<bool> {};

TEST_P(SystemStop, DisconnectsEveryClient) {
    server->display().backend.reset();
    ASSERT_TRUE(listenAndStart());
    EXPECT_EQ(server->updateTimer()->interval(), Server::KIdleUpdateIntervalMs);
    if (GetParam()) {
        GCaptureResizeW = 32;
        GCaptureResizeH = 24;
    }
    RfbTestClient a, b;
    RfbTestClient::ServerInit init;
    RfbTestClient::Update update;
    ClientThread up(
        [&] { return a.runToFirstUpdate(port, &init, &update) && b.runToFirstUpdate(port, &init, &update); });
    ASSERT_TRUE(spinUntil([&] { return up.done(); }, 8000));
    up.join();
    ASSERT_TRUE(up.ok());
    ASSERT_TRUE(spinUntil([&] { return server->sessions().ready.size() == 2; }));
    EXPECT_EQ(server->updateTimer()->interval(), Server::KUpdateIntervalMs);
    {
        std::lock_guard<std::mutex> lock(server->frameBus().captureMutex);
        ASSERT_NE(server->frameBus().capture, nullptr);
        server->frameBus().capture->sharingStopped = true;
    }
    const std::string out = tickUntil(
        [](const std::string& out) { return out.find("sharing was stopped") != std::string::npos; });
    EXPECT_NE(out.find("[Server] sharing was stopped from the system's controls; disconnecting\n"),
              std::string::npos)
        << out;
    ClientThread closed([&] { return a.waitForClose() && b.waitForClose(); });
    ASSERT_TRUE(spinUntil([&] { return closed.done(); }, 8000));
    closed.join();
    EXPECT_TRUE(closed.ok());
    ASSERT_TRUE(spinUntil([&] { return server->sessions().all.empty(); }, 8000));
    EXPECT_EQ(server->updateTimer()->interval(), Server::KIdleUpdateIntervalMs);
}

INSTANTIATE_TEST_SUITE_P(Resize, SystemStop, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "WithResize" : "WithoutResize");
});

// ---- Check-restart tick ----------------------------------------------------------

TEST_F(Timers, RestartRequestRebuildsAfterFailedAttemptsAndAnnouncesTheNewSize) {
    CountingCapture* old = putCapture(Size{64, 48});
    old->rebuildRequested = true;
    SysCapture::setFactory(&makeCountingCapture);
    gFailures = 3;
    std::string out, err;
    checkRestartServed(&out, &err);
    EXPECT_EQ(out,
              "\nrestarting capture plugin\ncreating capture plugin\nrestarted!\n"
              "resolution changed during restart: 64x48 -> 32x24\n\n");
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(gCreated, 4);
    EXPECT_EQ(pauses, (std::vector<int>{250, 250, 250}));
    ASSERT_NE(server->frameBus().capture, nullptr);
    EXPECT_FALSE(server->frameBus().capture->rebuildRequested);

    // No request pending: nothing happens.
    checkRestart(&out, &err);
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_EQ(gCreated, 4);
}

// A rebuilt back end of the same size, or one that knows no size yet (its
// display is gone, so it has no frame), announces no size change.
TEST_F(Timers, RestartWithTheSameSizeOrNoSizeDoesNotAnnounceOne) {
    for (const Size next : {Size{32, 24}, Size{0, 0}}) {
        SCOPED_TRACE(std::to_string(next.width) + "x" + std::to_string(next.height));
        putCapture(Size{32, 24})->rebuildRequested = true;
        SysCapture::setFactory(&makeCountingCapture);
        gNextSize = next;
        std::string out, err;
        checkRestartServed(&out, &err);
        EXPECT_EQ(out, "\nrestarting capture plugin\ncreating capture plugin\nrestarted!\n\n");
        EXPECT_TRUE(pauses.empty());
    }
}

TEST_F(Timers, RestartGivesUpAfterTwentyAttemptsAndAMissingBackEndWithoutClientsIsLeft) {
    putCapture(Size{64, 48})->rebuildRequested = true;
    SysCapture::setFactory(&makeCountingCapture);
    gFailures = 1000;
    std::string out, err;
    checkRestartServed(&out, &err);
    EXPECT_EQ(gCreated, 20);
    EXPECT_EQ(pauses, std::vector<int>(19, 250));
    EXPECT_EQ(err, "cannot create capture plugin - will try again\n");
    EXPECT_FALSE(server->frameBus().hasCapture);

    checkRestart(&out, &err);
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(gCreated, 20);
}

TEST_F(Timers, MissingBackEndWithAClientIsTriedOncePerTick) {
    ASSERT_TRUE(listenAndStart());
    SysCapture::setFactory(&makeCountingCapture);
    gFailures = 1000;
    RfbTestClient client;
    RfbTestClient::ServerInit init;
    ::testing::internal::CaptureStderr();
    // The client finishes its setup and the session is ready before the
    // ticks are read: a session still in its handshake writes its own lines
    // to the streams the ticks are captured from.
    ClientThread handshake([&] {
        return client.connectTo(listener->serverPort()) && client.handshake(&init) &&
               client.setEncodingsRaw() && client.requestUpdate(false, 1, 1);
    });
    ASSERT_TRUE(spinUntil([&] { return handshake.done() && server->sessions().ready.size() == 1; }, 8000));
    handshake.join();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(handshake.ok());
    const int before = gCreated;

    std::string out, err;
    checkRestart(&out, &err);
    EXPECT_EQ(out, "\ncapture plugin is missing - trying to build one\ncreating capture plugin\n");
    EXPECT_EQ(err, "cannot create capture plugin - will try again\n");
    EXPECT_EQ(gCreated, before + 1);
    EXPECT_TRUE(pauses.empty());

    gFailures = 0;
    checkRestart(&out, &err);
    EXPECT_EQ(gCreated, before + 2);
    EXPECT_TRUE(server->frameBus().hasCapture);
    EXPECT_NE(out.find("restarted!\nresolution changed during restart: 0x0 -> 32x24\n"), std::string::npos)
        << out;
}

}  // namespace
}  // namespace Tavro
