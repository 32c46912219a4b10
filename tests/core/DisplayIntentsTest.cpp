// Display intents: turning intents to the client's orientation, the trace
// line, and the Server's demand decisions checked against the calls the
// display controller records, under a test clock (steady ms) the test moves.
#include "engine/base/EngineLog.h"
#include "engine/base/Global.h"
#include "engine/core/DisplayIntents.h"
#include "engine/core/Server.h"
#include "engine/link/TcpLinkListener.h"
#include "engine/mac/CaptureFactory.h"
#include "shared/DisplayCodec.h"
#include "shared/DisplayTraceLog.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/LoopbackServerFixture.h"
#include "tests/core/RfbTestClient.h"
#include "tests/support/ProcessHome.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Checks display intents from pure functions up to a real client over loopback. The server tests
// share one path: a fixture helper hands an intent to the server and returns the trace lines it
// printed, while a recorder collects what the display controller was told to do. Clients are
// mostly stood in for by presence records put straight into the registry, and time is an offset
// the test sets by hand, so a grace period passes without waiting. The last two tests work as a
// pair: one starts this same binary again with only the other selected, then reads the log the
// child left.
extern char** environ;

namespace Tavro {
namespace {

namespace fs = std::filesystem;
using testing::ClientThread;
using testing::RfbTestClient;
using testing::spinUntil;

// HOME for the whole program, made before the first trace line creates the
// process's trace log writer.
const fs::path& testHome() {
    return testing::processHome("tavro-intents");
}

// Must name the same place under HOME as the trace log writer uses, since both the in-process log
// and the child's log are found through it.
fs::path traceLogPath(const fs::path& home) {
    return home / "Library" / "Logs" / "Orvane Mirror" / "display-trace.log";
}

std::vector<std::string> readLines(const fs::path& path) {
    // A file that cannot be opened gives an empty list, so callers check the size before they
    // index.
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The mirror flag is no parameter: it keeps the default of DisplayIntent, which the expected
// strings below show as mirror=1.
DisplayIntent makeIntent(bool enabled, int32_t width, int32_t height, bool hidpi, int32_t scale,
                         const std::string& origin = "", uint64_t sequence = 0) {
    DisplayIntent intent;
    intent.enabled = enabled;
    intent.width = width;
    intent.height = height;
    intent.hidpi = hidpi;
    intent.scale = scale;
    intent.origin = origin;
    intent.sequence = sequence;
    return intent;
}

// ---- Turning -----------------------------------------------------------------

struct OrientCase {
    const char* name;
    DisplayIntent in;
    // The client's orientation, not that of the intent; the fields after it are the values
    // expected once the intent is turned.
    bool portrait;
    int32_t width, height;
    bool hidpi;
    int32_t scale;
};

class OrientIntent : public ::testing::TestWithParam<OrientCase> {};

TEST_P(OrientIntent, GivesTheExpectedModeAndScale) {
    const OrientCase& c = GetParam();
    DisplayIntent intent = c.in;
    orientDisplayIntent(intent, c.portrait);
    EXPECT_EQ(intent.width, c.width);
    EXPECT_EQ(intent.height, c.height);
    EXPECT_EQ(intent.hidpi, c.hidpi);
    EXPECT_EQ(intent.scale, c.scale);
    // Turning may touch size, hidpi and scale only, so mirror and enabled are compared with the
    // input.
    EXPECT_EQ(intent.mirror, c.in.mirror);
    EXPECT_EQ(intent.enabled, c.in.enabled);
}

// Preset sizes are not merely swapped but replaced by their counterpart with its own scale:
// 905x676 hidpi turns into 947x1267 at 200, not 676x905. A size is a preset only together with its
// hidpi flag, so 905x676 without hidpi just swaps to 676x905 and keeps its 120. A preset that
// already fits the orientation keeps its size but still gets the preset scale (150 becomes 200),
// while a disabled intent stays untouched.
INSTANTIATE_TEST_SUITE_P(
    Modes, OrientIntent,
    ::testing::Values(
        OrientCase{"DefaultToPortrait", makeIntent(true, 905, 676, true, 200), true, 947, 1267, true, 200},
        OrientCase{"MidHiDpiToPortrait", makeIntent(true, 1056, 789, true, 150), true, 947, 1267, true, 200},
        OrientCase{"LargestToPortrait", makeIntent(true, 1584, 1184, false, 200), true, 1184, 1584, false,
                   100},
        OrientCase{"LargestBackToLandscape", makeIntent(true, 1184, 1584, false, 130), false, 1584, 1184,
                   false, 100},
        OrientCase{"PortraitHiDpiToLandscape", makeIntent(true, 947, 1267, true, 100), false, 1267, 947, true,
                   200},
        OrientCase{"OtherSizeSwapsKeepingScale", makeIntent(true, 1920, 1080, true, 175), true, 1080, 1920,
                   true, 175},
        OrientCase{"LandscapePresetGetsPresetScale", makeIntent(true, 905, 676, true, 150), false, 905, 676,
                   true, 200},
        OrientCase{"AlreadyPortraitOtherSizeKept", makeIntent(true, 800, 1000, false, 90), true, 800, 1000,
                   false, 90},
        OrientCase{"DisabledNeverTurned", makeIntent(false, 905, 676, true, 150), true, 905, 676, true, 150},
        OrientCase{"PresetSizeWrongHiDpiIsNoPreset", makeIntent(true, 905, 676, false, 120), true, 676, 905,
                   false, 120}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Trace line ----------------------------------------------------------------

TEST(DisplayTraceLine, CarriesTimeSequenceSourceEventOriginAndDetail) {
    // The origin is put in front of the given detail, and the sequence comes from the intent.
    EXPECT_EQ(displayTraceLine(1700000000123ull, makeIntent(true, 905, 676, true, 200, "client-init", 3),
                               "desired", "enabled=1,mode=905x676,hidpi=1,mirror=1"),
              "DISPLAY_TRACE:1700000000123|3|server|desired|origin=client-init,enabled=1,mode=905x676,hidpi="
              "1,mirror=1");
    // A default intent has sequence 0 and no origin, which the line shows as "unknown".
    EXPECT_EQ(displayTraceLine(5, DisplayIntent{}, "presence", "cause=x,demand=0"),
              "DISPLAY_TRACE:5|0|server|presence|origin=unknown,cause=x,demand=0");
}

TEST(DisplayTraceLine, OutcomeNames) {
    // The index is the outcome's number. Numbers past 6 fall back to "idle", as 7 does here and -1
    // below.
    const char* names[] = {"idle",    "stored", "applying",   "converged",
                           "blocked", "failed", "superseded", "idle"};
    for (int outcome = 0; outcome < 8; ++outcome)
        EXPECT_STREQ(displayOutcomeName(outcome), names[outcome]);
    EXPECT_STREQ(displayOutcomeName(-1), "idle");
}

// ---- Server decisions ------------------------------------------------------------

class DisplayDemandTest : public testing::LoopbackServerFixture {
protected:
    static void SetUpTestSuite() {
        testHome();
        testing::ensureApplication();
    }

    void SetUp() override {
        useTestPattern(64, 48, false);
        createServer();
        useTestClock();
        // Attached once the server exists, so calls made while it is being created are not in the
        // list.
        server->display().callRecorder = [this](const std::string& call) { calls.push_back(call); };
    }

    void TearDown() override {
        // The recorder writes into this fixture, so the server goes first. The two globals outlive
        // the test and would otherwise change the demand decisions of the next one.
        server.reset();
        GDisplayHelper = false;
        GDisplayStandalone = false;
    }

    // A live presence record that streams (and so owns the display).
    void addStreamingRecord(uint64_t id) {
        SessionPresenceRegistry::Record record;
        record.sessionId = id;
        record.live = true;
        record.state = 1;
        record.revision = server->presence().nextRevision();
        // The key must equal the record's sessionId; adding the same id again replaces the record.
        server->presence().records[id] = record;
    }

    // Applies intent with standard output captured; returns the trace lines.
    std::vector<std::string> apply(const DisplayIntent& intent) {
        ::testing::internal::CaptureStdout();
        // Everything printed during this call is captured, so other output is filtered out below
        // by the line's prefix.
        server->applyDisplayIntent(intent);
        const std::string out = ::testing::internal::GetCapturedStdout();
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < out.size()) {
            const size_t end = out.find('\n', start);
            const std::string line = out.substr(start, end - start);
            if (line.rfind("DISPLAY_TRACE:", 0) == 0) lines.push_back(line);
            // A last piece without a newline ends the loop here; going on would wrap npos + 1 to 0
            // and start over from the beginning.
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return lines;
    }

    // The part of a trace line after its time field.
    static std::string afterTime(const std::string& line) { return line.substr(line.find('|') + 1); }

    std::vector<std::string> calls;
};

TEST_F(DisplayDemandTest, TrayRequestWithoutClientsIsStoredAndTracedButNotRaised) {
    DisplayIntent intent;
    // The text carries enabled, width, height, two flags, scale 200, sequence 5 and the origin, in
    // that order.
    ASSERT_TRUE(decodeDisplayIntent("DISPLAY 1 1267 947 1 1 200 5 dHJheQ", intent));  // origin "tray"
    const std::vector<std::string> lines = apply(intent);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "submit seq=5 origin=tray enabled=1 mode=1267x947 hidpi=1 mirror=1 scale=200"}));
    // Neither a streaming client nor standalone mode asks for the display, so the intent is
    // submitted without a setDemand call.
    EXPECT_EQ(server->display().demand, DemandNone);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(afterTime(lines[0]), "5|server|desired|origin=tray,enabled=1,mode=1267x947,hidpi=1,mirror=1");
    EXPECT_EQ(afterTime(lines[1]),
              "5|server|stored|origin=tray,enabled=0,mode=0x0,mirror=0,reason=no-client");

    // Both lines also reach the trace log file.
    ASSERT_TRUE(DisplayTraceLog::drain(2000));
    const std::vector<std::string> logged = readLines(traceLogPath(testHome()));
    // All tests of this process share one log, so earlier tests may have written to it and only
    // the last two lines are compared.
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[logged.size() - 2], lines[0]);
    EXPECT_EQ(logged.back(), lines[1]);
}

TEST_F(DisplayDemandTest, StaleIntentIsRefusedButStillTraced) {
    apply(makeIntent(true, 1267, 947, true, 200, "tray", 5));
    // Sequence 3 is below the 5 in force, so the request is traced under its own number while the
    // stored size stays 1267x947.
    const std::vector<std::string> lines = apply(makeIntent(true, 905, 676, true, 200, "tray", 3));
    EXPECT_EQ(server->display().intent.sequence, 5u);
    EXPECT_EQ(server->display().intent.width, 1267);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(afterTime(lines[0]), "3|server|desired|origin=tray,enabled=1,mode=905x676,hidpi=1,mirror=1");
    // The trace shows the status of the request in force (5, stored).
    EXPECT_EQ(afterTime(lines[1]).substr(0, 21), "3|server|stored|origi");
}

TEST_F(DisplayDemandTest, EmptyOriginIsTracedAsUnknown) {
    const std::vector<std::string> lines = apply(makeIntent(false, 905, 676, true, 200));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(afterTime(lines[0]), "0|server|desired|origin=unknown,enabled=0,mode=905x676,hidpi=1,mirror=1");
}

TEST_F(DisplayDemandTest, StandaloneDemandIsAlwaysThreeAndRaisedAfterTheIntent) {
    GDisplayStandalone = true;
    apply(makeIntent(true, 905, 676, true, 200, "process-start", 1));
    EXPECT_EQ(server->display().demand, DemandStandalone);
    // Raising comes after the submit, the reverse of lowering, where the demand drops before the
    // intent is stored.
    EXPECT_EQ(calls,
              (std::vector<std::string>{
                  "submit seq=1 origin=process-start enabled=1 mode=905x676 hidpi=1 mirror=1 scale=200",
                  "setDemand 3 no-client"}));
    addStreamingRecord(1);
    // Takes absolute clock time, the fixture's base plus an offset. Neither a client's arrival nor
    // its departure changes a standalone demand, and no grace starts: a deadline of 0 means none
    // is running.
    EXPECT_EQ(server->desiredDisplayDemand(mBase + 10), DemandStandalone);
    server->presence().records.clear();
    EXPECT_EQ(server->desiredDisplayDemand(mBase + 20), DemandStandalone);
    EXPECT_EQ(server->displayReleaseDeadlineMs(), 0);
}

TEST_F(DisplayDemandTest, LastClientGoneKeepsTheDisplayForTheGraceThenReleasesIt) {
    const DisplayIntent intent = makeIntent(true, 905, 676, true, 200, "client-init", 2);
    mNow = 1000;
    addStreamingRecord(7);
    apply(intent);
    EXPECT_EQ(server->display().demand, DemandClient);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "submit seq=2 origin=client-init enabled=1 mode=905x676 hidpi=1 mirror=1 scale=200",
                         "setDemand 2 no-client"}));

    server->presence().records.clear();  // the client is gone
    calls.clear();
    mNow = 2000;
    apply(intent);
    // The grace counts from the first decision that finds no client, at offset 2000, not from the
    // moment the record vanished.
    EXPECT_EQ(server->displayReleaseDeadlineMs(), mBase + 2000 + KDisplayReleaseGraceMs);
    // One millisecond short of the deadline, 2000 + 3000 = 5000. This decision must not push the
    // deadline further out.
    mNow = 4999;
    apply(intent);
    EXPECT_EQ(server->display().demand, DemandClient);
    EXPECT_EQ(calls.size(), 2u);  // only the two submits: the demand stayed

    calls.clear();
    // Exactly at the deadline the grace is already over.
    mNow = 5000;
    const std::vector<std::string> lines = apply(intent);
    EXPECT_EQ(server->display().demand, DemandNone);
    EXPECT_EQ(server->displayReleaseDeadlineMs(), 0);
    // Lowered before the intent is stored.
    EXPECT_EQ(calls,
              (std::vector<std::string>{
                  "setDemand 0 no-client", "release no-client",
                  "submit seq=2 origin=client-init enabled=1 mode=905x676 hidpi=1 mirror=1 scale=200"}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("reason=no-client"), std::string::npos) << lines[1];
}

TEST_F(DisplayDemandTest, ClientComingBackWithinTheGraceKeepsTheDisplayAndEndsTheGrace) {
    const DisplayIntent intent = makeIntent(true, 905, 676, true, 200, "client-init", 2);
    addStreamingRecord(7);
    apply(intent);
    server->presence().records.clear();
    mNow = 100;
    apply(intent);
    EXPECT_NE(server->displayReleaseDeadlineMs(), 0);
    mNow = 2000;
    // Another session id than before: the grace ends for any streaming client, not just the one
    // that left. Offset 2000 is still ahead of the deadline at 3100.
    addStreamingRecord(8);
    calls.clear();
    apply(intent);
    EXPECT_EQ(server->displayReleaseDeadlineMs(), 0);
    EXPECT_EQ(calls.size(), 1u);  // the submit; no demand change, no release
    // The grace starts afresh when this client leaves too.
    server->presence().records.clear();
    mNow = 9000;
    // This call is more than a query: with the client gone it starts the grace itself, without an
    // intent being applied, and sets the deadline to 9000 plus the grace.
    EXPECT_EQ(server->desiredDisplayDemand(mBase + mNow), DemandClient);
    EXPECT_EQ(server->displayReleaseDeadlineMs(), mBase + 9000 + KDisplayReleaseGraceMs);
}

TEST_F(DisplayDemandTest, ClientsEndedByTheHostReleaseWithoutTheGrace) {
    const DisplayIntent intent = makeIntent(true, 905, 676, true, 200, "client-init", 2);
    addStreamingRecord(7);
    apply(intent);
    calls.clear();
    server->disconnectClients();  // ends the presence of every client: the demand goes at once
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "setDemand 0 no-client");
    EXPECT_EQ(server->display().demand, DemandNone);
    // A later intent must neither bring the demand back nor start a grace for clients the host has
    // ended.
    mNow = 10;
    apply(intent);
    EXPECT_EQ(server->display().demand, DemandNone);
    EXPECT_EQ(server->displayReleaseDeadlineMs(), 0);
}

TEST_F(DisplayDemandTest, ReleasedDemandStopsARunningCapture) {
    addStreamingRecord(7);
    apply(makeIntent(true, 905, 676, true, 200, "tray", 1));
    std::unique_ptr<SysCapture> capture = SysCapture::create();
    ASSERT_TRUE(capture && capture->init());
    // The frame bus takes ownership; the local pointer is empty from here on.
    server->frameBus().set(std::move(capture));
    ASSERT_TRUE(server->frameBus().hasCapture);
    apply(makeIntent(true, 905, 676, true, 200, "tray", 2));
    EXPECT_TRUE(server->frameBus().hasCapture);  // still wanted
    server->disconnectClients();
    // The capture is checked only after this further intent, so the test does not say whether the
    // disconnect or the intent stops it.
    apply(makeIntent(true, 905, 676, true, 200, "tray", 3));
    EXPECT_FALSE(server->frameBus().hasCapture);
}

TEST_F(DisplayDemandTest, BarriersRunOnceWhenTheDisplaySettlesOnAnOutcomeOtherThanApplying) {
    std::vector<int> ran;
    server->addDisplayBarrier([&] { ran.push_back(1); });
    server->addDisplayBarrier([&] { ran.push_back(2); });
    server->display().status.settled = true;
    // Outcome 2 is "applying": settled alone is not enough to run the barriers. The next step
    // tries the opposite, a final outcome (3, "converged") that has not settled.
    server->display().status.outcome = 2;
    server->completeDisplayBarriers();
    server->display().status.settled = false;
    server->display().status.outcome = 3;
    server->completeDisplayBarriers();
    EXPECT_TRUE(ran.empty());
    server->display().status.settled = true;
    server->completeDisplayBarriers();
    // Barriers run in the order they were added, and the completion after this finds none left.
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    server->completeDisplayBarriers();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    // A barrier added by a barrier waits for the next completion.
    server->addDisplayBarrier([&] {
        ran.push_back(3);
        server->addDisplayBarrier([&] { ran.push_back(4); });
    });
    server->completeDisplayBarriers();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    // It also leaves no barrier holding a reference to the local list when the test body ends.
    server->stop();  // stop completes the waiting barriers too
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

// A real client over loopback: the display helper waits for the client's
// orientation, the fall-back settles on landscape, tray intents are turned to
// it until an "orientation" intent takes over.
TEST_F(DisplayDemandTest, ClientTimelineFromFallbackToOrientationIntentAndRelease) {
    GDisplayHelper = true;
    ASSERT_TRUE(listenAndStart());
    RfbTestClient client;
    RfbTestClient::ServerInit init;
    RfbTestClient::Update update;
    // The client's blocking calls run on their own thread, because this one must stay free to
    // handle the server's queued calls while it spins.
    ClientThread up([&] { return client.runToFirstUpdate(listener->serverPort(), &init, &update); });
    ASSERT_TRUE(spinUntil([&] { return up.done(); }, 8000));
    up.join();
    ASSERT_TRUE(up.ok());
    // The ready client's streaming record owns the display before its
    // orientation is known; the helper still waits for the orientation. The
    // session's ready event reaches this thread as a queued call, which may
    // still be waiting when the client already holds its first update.
    EXPECT_TRUE(spinUntil([&] { return server->desiredDisplayDemand(mBase + mNow) == DemandClient; }))
        << "demand " << int(server->desiredDisplayDemand(mBase + mNow));
    ASSERT_TRUE(spinUntil([&] { return server->orientationKnown(); }, 5000));  // the 1 s fall-back
    EXPECT_FALSE(server->clientPortrait());
    EXPECT_EQ(server->display().demand, DemandClient);

    // A portrait tray intent is turned to the client's landscape.
    calls.clear();
    // 947x1267 hidpi is a preset, so the turn gives 1267x947 and replaces scale 100 with 200.
    apply(makeIntent(true, 947, 1267, true, 100, "tray", 10));
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "submit seq=10 origin=tray enabled=1 mode=1267x947 hidpi=1 mirror=1 scale=200"}));

    // The sender states the orientation: applied as given, and so are later ones.
    calls.clear();
    apply(makeIntent(true, 676, 905, true, 200, "orientation", 11));
    EXPECT_TRUE(server->clientPortrait());
    // Landscape for a portrait client, yet it is passed on unturned and its scale stays 150;
    // before the orientation intent this preset would have been given 200.
    apply(makeIntent(true, 905, 676, true, 150, "tray", 12));
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "submit seq=11 origin=orientation enabled=1 mode=676x905 hidpi=1 mirror=1 scale=200",
                         "submit seq=12 origin=tray enabled=1 mode=905x676 hidpi=1 mirror=1 scale=150"}));

    // The client leaves: the grace holds the display, then it is released.
    client.close();
    ASSERT_TRUE(spinUntil([&] { return server->sessions().all.empty(); }, 5000));
    mNow = 100;
    // Submitting the intent in force keeps its sequence, so the server makes a new decision
    // without a stale request. This one starts the grace at offset 100.
    apply(server->display().intent);
    EXPECT_EQ(server->display().demand, DemandClient);
    mNow = 100 + KDisplayReleaseGraceMs;
    apply(server->display().intent);
    EXPECT_EQ(server->display().demand, DemandNone);
}

// ---- Exit path ---------------------------------------------------------------------

constexpr const char* KChildHomeVariable = "TAVRO_TEST_TRACE_CHILD_HOME";
// With a 200-character detail each, these lines come to more than a million characters.
constexpr int KChildLines = 5000;

// Runs only inside the child started below: writes trace lines and ends the
// process the way the engine does, without exit handlers.
TEST(DisplayTraceExit, ChildWritesThenExitsNow) {
    const char* home = std::getenv(KChildHomeVariable);
    // In an ordinary run the variable is not set, and the test must not go on, as it ends the
    // whole process.
    if (!home) GTEST_SKIP() << "runs as the child of QueuedLinesSurviveTheEnginesExitPath";
    // Has to come before the first trace line, which fixes where the log is written.
    setenv("HOME", home, 1);
    // Trace lines also go to standard output, where they would flood the parent's. Status 2 tells
    // the parent that this step failed.
    if (!std::freopen("/dev/null", "w", stdout)) exitNow(2);
    // Exit handlers do not run on this path, so the flush must be registered with the engine's own
    // exit before it is taken.
    registerDisplayTraceExitFlush();
    for (int i = 0; i < KChildLines; ++i) {
        // The loop index becomes the sequence, which lets the parent recognise the last line.
        displayTrace(makeIntent(true, 905, 676, true, 200, "tray", uint64_t(i)), "desired",
                     std::string(200, '.'));
    }
    exitNow(0);
}

TEST(DisplayTraceExit, QueuedLinesSurviveTheEnginesExitPath) {
    // Keeps the child from starting a child of its own.
    if (std::getenv(KChildHomeVariable)) GTEST_SKIP();
    // An array rather than a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/tavro-exit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path home = pattern;
    // Set in this process because the child is given its environment as it is at the spawn.
    setenv(KChildHomeVariable, pattern, 1);
    std::string filter = "--gtest_filter=DisplayTraceExit.ChildWritesThenExitsNow";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    pid_t pid = 0;
    // The path leads to the running test binary, so the child holds the same tests and the filter
    // picks one. Errors come back as the return value, not through errno.
    const int spawned = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ);
    // Removed before any assertion can return early, so later tests in this process do not take
    // themselves for the child.
    unsetenv(KChildHomeVariable);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<std::string> lines = readLines(traceLogPath(home));
    // An exact count: no line may be lost, and none written twice.
    ASSERT_EQ(lines.size(), size_t(KChildLines));
    // The last line must carry sequence 4999, which shows that the end of the queue was written
    // before the process ended.
    EXPECT_NE(lines.back().find("|" + std::to_string(KChildLines - 1) + "|server|desired|origin=tray,"),
              std::string::npos);
    fs::remove_all(home);
}

}  // namespace
}  // namespace Tavro
