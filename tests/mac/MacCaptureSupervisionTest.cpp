// Supervision of the capture service: a killed service is restarted in place,
// a silent one is asked once to rebuild its stream and, left unanswered, the
// back end asks to be rebuilt; and, with the fake service, what the real one
// never does: no connection, an ignored Shutdown, a replacement segment
// refused or acknowledged for the wrong generation, an unprompted
// SegmentFailed, no frame at all under automatic choice, split and
// coalesced messages, an impostor on the socket, a program that cannot run.
#include "platform/capture/CaptureSim.h"
#include "tests/mac/MacCaptureFixture.h"

#include <csignal>
#include <gtest/gtest.h>

namespace Tavro::test {
namespace {

using Stream = CapturedOutput::Stream;

class Supervision : public CaptureTest {
protected:
    TempFolder folder;
    std::unique_ptr<MacCapture> capture;
    Image frame;

    void TearDown() override {
        capture.reset();
        CaptureTest::TearDown();
    }
    void startReal() {
        capture = makeCapture(TAVRO_CAPTURE_SERVICE_BIN);
        ASSERT_TRUE(capture->init()) << output.text();
    }
    void startFake(const std::string& words, CaptureBackend backend = CaptureSck) {
        capture = makeCapture(fakeService(folder, words), backend);
        ASSERT_TRUE(capture->init()) << output.text();
    }
    // One producer round as the frame bus runs it, then the server's tick.
    void round() {
        capture->captureLost();
        capture->waitForFrame(10);
        lastStep = busStep(*capture, frame);
        const bool changed = capture->hasResolutionChangeSys() || capture->resolutionChanged;
        if (changed && capture->getResolution() == Size{0, 0}) ++unsizedChanges;
    }
    BusStep lastStep;
    int unsizedChanges = 0;  // rounds that would have told the sessions 0 x 0
    // Runs rounds until pred holds.
    bool roundsUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
        return eventually(
            [&] {
                round();
                return pred();
            },
            timeout);
    }
    bool roundsUntilLine(const std::string& needle, std::chrono::milliseconds timeout) {
        return roundsUntil([&] { return output.count(needle) > 0; }, timeout);
    }
    // The seconds a line printed right after prefix ("... for 2.004s ..."); -1
    // without such a line.
    double secondsIn(const std::string& prefix) const {
        const long at = output.find(prefix);
        if (at < 0) return -1;
        const std::string line = output.lines()[size_t(at)];
        return std::atof(line.c_str() + line.find(prefix) + prefix.size());
    }
};

// --- The real service ------------------------------------------------------

TEST_F(Supervision, KilledServiceIsRestartedInPlaceAndFramesGoOn) {
    startReal();
    const pid_t first = capture->servicePid();
    const std::string segment = capture->segmentName();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(roundsUntilLine("helper restart successful: 1584x1184@1x (seq ", 5s));
    EXPECT_EQ(output.count("RESTARTING HELPER PROCESS"), 1u);
    EXPECT_NE(capture->servicePid(), first);
    EXPECT_GT(capture->servicePid(), 0);
    EXPECT_EQ(capture->segmentName(), segment);
    EXPECT_FALSE(capture->rebuildRequested);
    EXPECT_TRUE(capture->resolutionChanged);
    // The restarted service's frame is served.
    ASSERT_TRUE(roundsUntil([&] { return frame.size == Size{1584, 1184}; }, 2s));
}

TEST_F(Supervision, SilentServiceGetsOneRestartStreamThenTheBackEndAsksToBeRebuilt) {
    startReal();
    ASSERT_TRUE(roundsUntil([&] { return capture->heartbeatSeen(); }, 3s));
    const pid_t pid = capture->servicePid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(roundsUntilLine("has not spoken for", 4s));
    EXPECT_EQ(output.count("    asking it to rebuild its stream..."), 1u);
    EXPECT_EQ(output.count("and heartbeats every 500ms"), 1u);
    ASSERT_TRUE(roundsUntil([&] { return capture->rebuildRequested; }, 5s));
    // The waits as the back end measured them, from what it last heard (a
    // heartbeat or frame before the stop, up to a heartbeat period earlier)
    // and from its request: not before 2 s of silence, not before 3 s
    // without an answer.
    EXPECT_GE(secondsIn("has not spoken for "), 2.0);
    EXPECT_GE(secondsIn("capture helper ignored a stream restart for "), 3.0);
    EXPECT_EQ(output.count("capture helper ignored a stream restart for ", Stream::Err), 1u);
    EXPECT_EQ(output.count("    asking it to rebuild its stream..."), 1u);
    // Nothing more is tried once it has given up.
    for (int i = 0; i < 20; ++i)
        round();
    EXPECT_EQ(output.count("has not spoken for"), 1u);
    ::kill(pid, SIGCONT);
}

TEST_F(Supervision, ServiceAnsweringAfterRestartStreamIsKept) {
    startReal();
    ASSERT_TRUE(roundsUntil([&] { return capture->heartbeatSeen(); }, 3s));
    const pid_t pid = capture->servicePid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(roundsUntilLine("has not spoken for", 4s));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_TRUE(roundsUntilLine("capture helper is answering again", 3s));
    EXPECT_TRUE(output.waitFor("received RESTART_STREAM, restarting capture stream...", 2s));
    // Past the 3 s the back end would have waited for an answer.
    for (auto until = std::chrono::steady_clock::now() + 3500ms; std::chrono::steady_clock::now() < until;)
        round();
    EXPECT_FALSE(capture->rebuildRequested);
    EXPECT_EQ(capture->servicePid(), pid);
    EXPECT_EQ(output.count("asking it to rebuild its stream"), 1u);
}

// --- No display online ------------------------------------------------------

constexpr const char* KLost = "cannot capture: no display is online; waiting for one";
constexpr const char* KResumed = "capture resumed: 1584x1184";

// A start with no display online does not wait for a frame that cannot
// come: the one service is left to wait for a display, and its first frame
// ends the loss with the size the sessions must learn.
TEST_F(Supervision, StartWithNoDisplayLeavesTheServiceWaitingForOne) {
    ASSERT_TRUE(platform::display::sim::unplug(platform::display::sim::KDefaultDisplayId));
    capture = makeCapture(TAVRO_CAPTURE_SERVICE_BIN);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(capture->init()) << output.text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(capture->captureLost());
    EXPECT_EQ(capture->getResolution(), (Size{0, 0}));
    const pid_t service = capture->servicePid();
    ASSERT_GT(service, 0);
    // The service tries its opens; nothing is served.
    ASSERT_TRUE(roundsUntilLine("could not open a capture stream, retrying", 5s));
    EXPECT_FALSE(lastStep.captured);

    // The display's return restarts the service's stream (which it reports)
    // before the first frame: no change is reported until there is a size.
    ASSERT_TRUE(platform::display::sim::plug(platform::display::sim::SimDisplay{}));
    ASSERT_TRUE(roundsUntil([&] { return lastStep.captured; }, 5s));
    EXPECT_EQ(unsizedChanges, 0);
    EXPECT_EQ(frame.size, (Size{1584, 1184}));
    EXPECT_FALSE(capture->captureLost());
    EXPECT_TRUE(capture->resolutionChanged);
    EXPECT_EQ(capture->getResolution(), (Size{1584, 1184}));
    EXPECT_EQ(capture->servicePid(), service);
    EXPECT_EQ(output.count(KLost, Stream::Err), 1u);
    EXPECT_EQ(output.count(KResumed, Stream::Out), 1u);
    for (const char* never : {"no frame received from ScreenCaptureKit", "RESTARTING HELPER PROCESS"})
        EXPECT_EQ(output.count(never), 0u) << never;
}

// The display goes away while frames are served: the loss is said once, the
// last frame is served no more, nor one captured before the loss that was
// still waiting in the segment; a service that dies meanwhile is started
// again without waiting for a frame; the display's return ends the loss.
TEST_F(Supervision, LostDisplayIsSaidOnceAndNothingCapturedBeforeIsServed) {
    startReal();
    ASSERT_TRUE(roundsUntil([&] { return lastStep.captured; }, 3s));
    ASSERT_TRUE(
        platform::capture::sim::fill(platform::display::sim::KDefaultDisplayId, {0, 0, 64, 64}, 0xFF2080C0u));
    FrameShm::Layout* segment = capture->segment();
    ASSERT_TRUE(
        eventually([&] { return std::atomic_ref<int32_t>(segment->header.latest).load() != -1; }, 3s));
    ASSERT_TRUE(platform::display::sim::unplug(platform::display::sim::KDefaultDisplayId));
    ASSERT_TRUE(eventually([&] { return capture->captureLost(); }, 3s));
    for (int i = 0; i < 20; ++i) {
        round();
        ASSERT_FALSE(lastStep.captured) << "round " << i;
    }
    EXPECT_FALSE(capture->captureScreen(&frame));
    EXPECT_EQ(output.count(KLost, Stream::Err), 1u);
    EXPECT_EQ(output.count("capture resumed"), 0u);

    const pid_t first = capture->servicePid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(roundsUntil([&] { return capture->servicePid() > 0 && capture->servicePid() != first; }, 5s));
    EXPECT_TRUE(capture->captureLost());
    EXPECT_FALSE(capture->rebuildRequested);
    EXPECT_EQ(output.count("helper restarted but no frame received yet"), 0u);

    ASSERT_TRUE(platform::display::sim::plug(platform::display::sim::SimDisplay{}));
    ASSERT_TRUE(roundsUntil([&] { return lastStep.captured; }, 5s));
    EXPECT_FALSE(capture->captureLost());
    EXPECT_EQ(frame.pixel(0, 0)[0], 0xC0);  // the picture the display came back with
    EXPECT_EQ(output.count(KLost, Stream::Err), 1u);
    EXPECT_EQ(output.count(KResumed, Stream::Out), 1u);
}

// --- The fake service ------------------------------------------------------

TEST_F(Supervision, ServiceThatNeverConnectsIsKilledAndInitFails) {
    capture = makeCapture(fakeService(folder, "noconnect"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(capture->init());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
    EXPECT_EQ(output.count("helper failed to connect within timeout", Stream::Err), 1u);
    EXPECT_EQ(output.count("failed to send SHUTDOWN, sending SIGKILL...", Stream::Out), 1u);
    EXPECT_EQ(output.count("helper process terminated", Stream::Out), 1u);
    EXPECT_EQ(output.count("failed to spawn helper process", Stream::Err), 1u);
    EXPECT_EQ(capture->segmentName(), "");
    EXPECT_EQ(capture->socketFolder(), "");
}

TEST_F(Supervision, ServiceIgnoringShutdownIsKilledAfterThreeSeconds) {
    startFake("once,ignore-shutdown");
    const pid_t pid = capture->servicePid();
    const auto start = std::chrono::steady_clock::now();
    capture.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(output.waitFor("fake service: Shutdown", 1s));
    EXPECT_EQ(output.count("helper didn't exit within 3 seconds, sending SIGKILL...", Stream::Out), 1u);
    EXPECT_EQ(output.count("helper process terminated"), 1u);
    EXPECT_NE(::kill(pid, 0), 0);
}

struct ReopenCase {
    const char* name;
    const char* words;
    const char* line;  // what the back end says of the refused replacement
};

std::ostream& operator<<(std::ostream& os, const ReopenCase& c) {
    return os << c.name;
}

const ReopenCase KReopenCases[] = {
    {"AckForAnOlderGeneration", "publish,ack-old", "helper did not ACK Reopen 2"},
    {"SegmentFailed", "publish,segfail", "helper gave up during Reopen"},
};

class RefusedReplacement : public Supervision, public ::testing::WithParamInterface<ReopenCase> {};

// The service stays alive (its answers keep it "alive") but never maps the
// new segment: it is restarted on the new name and frames resume from there.
TEST_P(RefusedReplacement, RestartsTheServiceOnTheNewSegment) {
    startFake(GetParam().words);
    const pid_t first = capture->servicePid();
    EXPECT_FALSE(capture->setResize(1600, 1200));
    EXPECT_EQ(output.count(GetParam().line, Stream::Err), 1u);
    EXPECT_EQ(output.count("setResize: shared memory cannot hold 1600x1200", Stream::Err), 1u);
    const std::string second = capture->segmentName();
    ASSERT_EQ(second.substr(second.size() - 2), ".2");
    ASSERT_TRUE(roundsUntil([&] { return frame.size == Size{1600, 1200}; }, 5s));
    EXPECT_NE(capture->servicePid(), first);
    const std::vector<std::string> args = commandLine(capture->servicePid());
    ASSERT_GE(args.size(), 5u);
    EXPECT_EQ(args[3], second);  // after the fake program and its words
    EXPECT_EQ(output.count("helper restart successful: 1600x1200"), 1u);
    EXPECT_FALSE(capture->rebuildRequested);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedReplacement, ::testing::ValuesIn(KReopenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Supervision, SegmentFailedFromALiveServiceRestartsItAfterOneSecond) {
    startFake("publish,heartbeat,fail-once=" + folder.path() + "/failed");
    const pid_t first = capture->servicePid();
    ASSERT_TRUE(roundsUntilLine("capture helper cannot continue and is exiting", 3s));
    ASSERT_TRUE(roundsUntilLine("helper restart successful: ", 3s));
    EXPECT_EQ(output.count("waiting for the capture helper to exit...", Stream::Out), 1u);
    EXPECT_NE(capture->servicePid(), first);
    const uint64_t before = capture->publishedCount();
    EXPECT_TRUE(roundsUntil([&] { return capture->publishedCount() > before + 3; }, 2s));
}

TEST_F(Supervision, NoFrameUnderAutomaticChoiceFallsBackToDisplayStreams) {
    capture = makeCapture(fakeService(folder, "publish-cgds,heartbeat"), CaptureSck);
    ASSERT_TRUE(capture->init()) << output.text();
    EXPECT_EQ(output.count("no frame received from ScreenCaptureKit for 5000ms", Stream::Err), 1u);
    EXPECT_EQ(output.count("restarting helper with CGDisplayStream...", Stream::Err), 1u);
    EXPECT_EQ(output.count("activated CGDisplayStream fallback", Stream::Out), 1u);
    EXPECT_EQ(capture->backend(), int(CaptureCgds));
    const std::vector<std::string> args = commandLine(capture->servicePid());
    ASSERT_GE(args.size(), 8u);
    EXPECT_EQ(args[6], "cgds");
}

TEST_F(Supervision, NoFrameWithTheBackendAskedForFailsWithoutFallback) {
    GCaptureBackend = CaptureSck;
    capture = makeCapture(fakeService(folder, "publish-cgds,heartbeat"), CaptureSck);
    EXPECT_FALSE(capture->init());
    EXPECT_EQ(output.count("capturing through sck as asked"), 1u);
    EXPECT_EQ(output.count("fallback"), 0u);
}

struct FramingCase {
    const char* name;
    const char* words;
};

std::ostream& operator<<(std::ostream& os, const FramingCase& c) {
    return os << c.name;
}

const FramingCase KFramingCases[] = {
    {"ByteByByte", "publish,split"},
    {"ThreeInOneWrite", "publish,coalesce"},
};

class Framing : public Supervision, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, EveryMessageIsReadWhole) {
    startFake(GetParam().words);
    ASSERT_TRUE(roundsUntil([&] { return capture->publishedCount() >= 10; }, 5s));
    const bool coalesced = std::string(GetParam().words).find("coalesce") != std::string::npos;
    // SegmentMapped, then one or three messages per frame, nothing torn.
    // (A read may stop between the messages of one write.)
    const int64_t perFrame = coalesced ? 3 : 1;
    const int64_t extra =
        int64_t(capture->messageCount()) - 1 - int64_t(capture->publishedCount()) * perFrame;
    EXPECT_LE(std::abs(extra), perFrame - 1);
    if (coalesced) {
        EXPECT_TRUE(capture->resolutionChanged);
    }
    EXPECT_FALSE(capture->sharingStopped.load());
    EXPECT_FALSE(capture->rebuildRequested);
    EXPECT_EQ(output.count("fake service: end of file"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Framing, ::testing::ValuesIn(KFramingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Supervision, ImpostorConnectingFirstIsRefused) {
    startFake("impostor,once");
    EXPECT_GE(capture->refusedConnections(), 1);
    EXPECT_EQ(output.count("fake service: impostor connected"), 1u);
    // Its claim never reached the back end.
    for (int i = 0; i < 5; ++i)
        round();
    EXPECT_FALSE(capture->sharingStopped.load());
    EXPECT_EQ(output.count("sharing stopped"), 0u);
}

TEST_F(Supervision, ServiceThatCannotBeExecutedReportsItAndInitFailsEarly) {
    const std::string path = folder.path() + "/TavroCaptureService";
    {
        std::ofstream bad(path);
        bad << "\x7f"
            << "ELF not really a program";
    }
    ::chmod(path.c_str(), 0700);
    capture = makeCapture(path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(capture->init());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(output.waitFor("exec failed: Exec format error", 1s, Stream::Err));
    EXPECT_EQ(output.count("failed to spawn helper process", Stream::Err), 1u);
}

TEST_F(Supervision, MissingServiceProgramFailsInit) {
    capture = makeCapture(folder.path() + "/nothing-here");
    EXPECT_FALSE(capture->init());
    EXPECT_EQ(
        output.count("helper not found or not executable: " + folder.path() + "/nothing-here", Stream::Err),
        1u);
}

TEST_F(Supervision, SizeNoSegmentCanHoldIsNotKeptAndFramesGoOn) {
    startFake("publish");
    EXPECT_FALSE(capture->setResize(65536, 65536));
    EXPECT_EQ(output.count("setResize: shared memory cannot hold 65536x65536", Stream::Err), 1u);
    // The segment in use was never given up: no rebuild is asked for.
    EXPECT_FALSE(capture->rebuildRequested);
    EXPECT_EQ(output.count("rebuilding the capture plugin", Stream::Err), 0u);
    const uint64_t before = capture->publishedCount();
    const uint64_t seq = capture->frameSequence();
    EXPECT_TRUE(roundsUntil([&] { return capture->frameSequence() > seq + 3; }, 3s));
    EXPECT_GT(capture->publishedCount(), before);
}

}  // namespace
}  // namespace Tavro::test
