// The capture service program against a harness that plays the engine, over
// a simulated display: command line and exit codes, start-up, the capture
// socket protocol (SegmentMapped, GrabCount, FramePublished, several
// messages per read, split messages, a stalled reader), the three ways to
// stop, segment replacement and its failure, the blind warning, the
// rotation hold, the cursor block, stream restarts and descriptors.
#include "capture-service/FrameSink.h"
#include "platform/capture/ScreenCaptureKit.h"
#include "platform/world/World.h"
#include "shared/DebugEvent.h"
#include "tests/capture-service/ServiceTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Tavro::test {
namespace {

namespace csim = platform::capture::sim;
namespace dsim = platform::display::sim;
using Frame = FrameShm::Consumer::Frame;
using Stream = CaptureHarness::Stream;

constexpr uint32_t KDisplay = dsim::KDefaultDisplayId;
constexpr int32_t KW = dsim::KDefaultWidth;
constexpr int32_t KH = dsim::KDefaultHeight;

uint64_t publishCount(const FrameShm::Layout* segment) {
    return std::atomic_ref<const uint64_t>(segment->header.publishCount).load();
}

// Changes the simulated display's picture over and over from a thread of
// its own, alternating two colours in a rectangle, until destroyed.
class Filler {
public:
    explicit Filler(std::chrono::milliseconds every, csim::PixelRect rect = {100, 100, 300, 200})
        : mThread([this, every, rect] {
              uint32_t n = 0;
              while (!mStop.load()) {
                  csim::fill(KDisplay, rect, (++n & 1) ? 0xFF20A040u : 0xFF802010u);
                  std::unique_lock lock(mMutex);
                  mWake.wait_for(lock, every, [&] { return mStop.load(); });
              }
          }) {}
    ~Filler() {
        mStop = true;
        mWake.notify_all();
        mThread.join();
    }

private:
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::condition_variable mWake;
    std::thread mThread;
};

// Frame bytes (B, G, R, A) against the world's ARGB picture.
::testing::AssertionResult frameShows(const Frame& frame, const std::vector<uint32_t>& argb) {
    if (frame.pixels != 0 || size_t(frame.width) * frame.height != argb.size()) {
        return ::testing::AssertionFailure()
               << "frame " << frame.width << "x" << frame.height << " pixels " << frame.pixels;
    }
    for (uint32_t y = 0; y < frame.height; ++y) {
        const uint8_t* row = frame.data + size_t(y) * frame.stride;
        for (uint32_t x = 0; x < frame.width; ++x) {
            const uint32_t w = argb[size_t(y) * frame.width + x];
            const uint8_t* p = row + size_t(x) * 4;
            if (p[0] != uint8_t(w) || p[1] != uint8_t(w >> 8) || p[2] != uint8_t(w >> 16) ||
                p[3] != uint8_t(w >> 24)) {
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

bool damageCovers(const Frame& frame, int32_t x, int32_t y) {
    if (frame.dirty.all) return true;
    for (int i = 0; i < frame.dirty.count; ++i) {
        const DirtyRect& r = frame.dirty.rects[i];
        if (x >= r.x1 && x < r.x2 && y >= r.y1 && y < r.y2) return true;
    }
    return false;
}

class CaptureService : public ::testing::Test {
protected:
    void TearDown() override {
        // Stops a service still running, shows what it said when the test
        // failed, and fails the test when a sanitizer reported in it (also
        // at its exit).
        if (h.running() && h.connection() >= 0) h.send({CaptureMsg::KShutdown, 0});
        h.waitExit(5s, nullptr);
        for (const std::string& line : h.lines(Stream::Err)) {
            EXPECT_FALSE(isSanitizerReport(line)) << line;
        }
        if (!HasFailure()) return;
        for (const std::string& line : h.lines(Stream::Any))
            std::cerr << "  service: " << line << "\n";
    }
    void start(CaptureServiceOptions o = serviceOptions()) {
        std::string error;
        ASSERT_TRUE(h.start(o, &error)) << error;
    }
    // Started, with its first frame taken.
    void startWithFirstFrame(CaptureServiceOptions o = serviceOptions()) {
        ASSERT_NO_FATAL_FAILURE(start(o));
        ASSERT_TRUE(h.waitFrame(&first, 5s));
    }
    void expectExit(int code) {
        int status = -2;
        ASSERT_TRUE(h.waitExit(10s, &status)) << "the service did not exit";
        EXPECT_EQ(status, code);
    }
    // Takes frames until one for which pred holds (true, *out) or the deadline.
    template <typename Pred>
    bool waitFrameWhere(Pred pred, std::chrono::milliseconds timeout, Frame* out) {
        return h.waitMessages(
            [&](const auto&) {
                Frame f;
                if (!h.take(&f) || !pred(f)) return false;
                *out = f;
                return true;
            },
            timeout);
    }
    // The value of the latest GrabCount received (0 before the first).
    uint32_t lastGrabCount() const {
        uint32_t value = 0;
        for (const CaptureMsg& m : h.received()) {
            if (m.kind == CaptureMsg::KGrabCount) value = m.value;
        }
        return value;
    }
    std::vector<uint32_t> framePublishedValues() const {
        std::vector<uint32_t> values;
        for (const CaptureMsg& m : h.received()) {
            if (m.kind == CaptureMsg::KFramePublished) values.push_back(m.value);
        }
        return values;
    }

    OwnWorld world;
    CaptureHarness h;
    Frame first;
};

// --- Command line and exit codes ---------------------------------------------------

struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    const char* line;  // on standard error
};

class Refused : public CaptureService, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, PrintsWhyAndExitsWithOne) {
    CaptureServiceOptions o = serviceOptions();
    o.useRawArgs = true;
    o.rawArgs = GetParam().args;
    o.expectConnection = false;
    ASSERT_NO_FATAL_FAILURE(start(o));
    ASSERT_NO_FATAL_FAILURE(expectExit(1));
    EXPECT_TRUE(h.waitLine(GetParam().line, 2s, Stream::Err))
        << ::testing::PrintToString(h.lines(Stream::Err));
}

const std::string KUsage =
    "Usage: TavroCaptureService <socket_path> <shm_name> <virtual_cursor> <hide_cursor> <backend> "
    "<fps_limit> "
    "<os_damage> <alt_scale> [-D|--display id]";

INSTANTIATE_TEST_SUITE_P(
    Lines, Refused,
    ::testing::Values(
        RefusedCase{"NoArguments", {}, KUsage.c_str()},
        RefusedCase{"SevenArguments", {"/tmp/x", "/shm.1", "0", "0", "auto", "0", "0"}, KUsage.c_str()},
        RefusedCase{"StraySingle", {"--probe"}, KUsage.c_str()},
        RefusedCase{"BackendCgx",
                    {"/tmp/x", "/shm.1", "0", "0", "cgx", "0", "0", "0"},
                    "unknown capture backend 'cgx' (expected auto, sck, or cgds)"},
        RefusedCase{"Backend10",
                    {"/tmp/x", "/shm.1", "0", "0", "10", "0", "0", "0"},
                    "unknown capture backend '10' (expected auto, sck, or cgds)"},
        RefusedCase{"BackendEmpty",
                    {"/tmp/x", "/shm.1", "0", "0", "", "0", "0", "0"},
                    "unknown capture backend '' (expected auto, sck, or cgds)"},
        RefusedCase{"NoListener",
                    {"/tmp/TavroSocketNobodyListens", "/shm.1", "0", "0", "auto", "0", "0", "0"},
                    "failed to connect to main process"},
        RefusedCase{"SocketPathOf104Bytes",
                    {"/tmp/" + std::string(99, 'p'), "/shm.1", "0", "0", "auto", "0", "0", "0"},
                    "socket path is longer than 103 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureService, SocketPathOf103BytesConnects) {
    CaptureServiceOptions o = serviceOptions();
    const std::string stem = "/tmp/TavroSocketLong" + std::to_string(::getpid()) + "_";
    o.socketPath = stem + std::string(103 - stem.size(), 'x');
    ASSERT_EQ(o.socketPath.size(), 103u);
    ASSERT_NO_FATAL_FAILURE(start(o));
    EXPECT_TRUE(h.waitMessage(CaptureMsg::KSegmentMapped, 5s));
}

struct UnmappableCase {
    const char* name;
    bool anotherUser;  // the segment exists but belongs to another user
};

class Unmappable : public CaptureService, public ::testing::WithParamInterface<UnmappableCase> {};

TEST_P(Unmappable, SegmentExitsWithOne) {
    CaptureServiceOptions o = serviceOptions();
    if (GetParam().anotherUser) {
        if (::geteuid() != 0) GTEST_SKIP() << "handing a segment to another user needs root";
        o.segmentOwner = 65534;
    } else {
        o.shmArgument = "/TavroShmNoSuchSegment" + std::to_string(::getpid());
    }
    ASSERT_NO_FATAL_FAILURE(start(o));
    const std::string name = o.shmArgument.empty() ? h.segmentName() : o.shmArgument;
    ASSERT_NO_FATAL_FAILURE(expectExit(1));
    EXPECT_TRUE(h.waitLine("failed to map frame shared memory " + name, 2s, Stream::Err));
    if (GetParam().anotherUser) {
        EXPECT_TRUE(h.waitLine("frame segment " + name + " belongs to another user", 2s, Stream::Err));
    }
    EXPECT_TRUE(h.waitSocketClosed(2s));
    EXPECT_EQ(h.count(CaptureMsg::KSegmentMapped), 0u);
}

INSTANTIATE_TEST_SUITE_P(Segments, Unmappable,
                         ::testing::Values(UnmappableCase{"Missing", false},
                                           UnmappableCase{"AnotherUsers", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Start-up ------------------------------------------------------------------

TEST_F(CaptureService, StartsWithSegmentMappedThenGrabCountAndItsLines) {
    ASSERT_NO_FATAL_FAILURE(start());
    CaptureMsg beat;
    ASSERT_TRUE(h.waitMessage(CaptureMsg::KGrabCount, 3s, &beat));
    ASSERT_GE(h.received().size(), 2u);
    EXPECT_EQ(h.received()[0], (CaptureMsg{CaptureMsg::KSegmentMapped, 1}));
    // The first tick beats at once, not a beat interval later.
    const size_t beatAt =
        size_t(std::find(h.received().begin(), h.received().end(), beat) - h.received().begin());
    EXPECT_LT(h.receivedAt()[beatAt] - h.receivedAt()[0], 400ms);
    ASSERT_TRUE(h.waitLine("CAPTURE_INFO:open|", 5s, Stream::Out));

    const std::vector<std::string> out = h.lines(Stream::Out);
    if (::geteuid() == 0) {
        EXPECT_GE(Lines::indexOf(out, "helper priority raised (was "), 0);
    }
    EXPECT_GE(Lines::indexOf(out, "InitScale: 100%"), 0);
    EXPECT_GE(Lines::indexOf(out, "InitRes: 1584x1184"), 0);
    EXPECT_GE(Lines::indexOf(out, "surface is 10-bit, damage tolerance 0 (colour)"), 0);
    const int debug = Lines::indexOf(out, "DEBUG_EVENT:helperInit|");
    ASSERT_GE(debug, 0);
    VyScreen::Snapshot snap;
    ASSERT_TRUE(VyScreen::readDebugSnapshot(out[size_t(debug)], &snap));
    EXPECT_EQ(snap.subject, KDisplay);
    ASSERT_EQ(snap.displays.size(), 1u);
    EXPECT_EQ(snap.displays[0].pixelW, KW);
    EXPECT_EQ(snap.displays[0].pixelH, KH);
    EXPECT_TRUE(snap.displays[0].main);
    EXPECT_EQ(snap.displays[0].label, "helperInit");

    const std::vector<CaptureInfo> infos = captureInfos(out);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].event, "open");
    EXPECT_EQ(infos[0].display, KDisplay);
    EXPECT_EQ(infos[0].target, 0u);
    EXPECT_EQ(infos[0].width, KW);
    EXPECT_EQ(infos[0].height, KH);
    EXPECT_EQ(infos[0].scale, 1.0);
}

// Each beat's time is taken as it arrives, by a reader that stands for the
// engine and runs at a real-time priority where the system allows it: at
// normal priority on a busy machine the reader may wake late for one beat
// and on time for the next, and measure a gap the service never made. The
// first beat it reads may have waited for it and counts for no gap.
TEST_F(CaptureService, GrabCountComesAtMostEveryHalfSecond) {
    ASSERT_NO_FATAL_FAILURE(start());
    const size_t from = h.received().size();
    const auto beatsSinceFrom = [from](const std::vector<CaptureMsg>& all) {
        return std::count_if(all.begin() + std::ptrdiff_t(std::min(from, all.size())), all.end(),
                             [](const CaptureMsg& m) { return m.kind == CaptureMsg::KGrabCount; });
    };
    bool received = false;
    std::thread reader([&] {
        sched_param realTime{};
        realTime.sched_priority = 10;
        ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realTime);
        received =
            h.waitMessages([&](const std::vector<CaptureMsg>& all) { return beatsSinceFrom(all) >= 5; }, 6s);
    });
    reader.join();
    ASSERT_TRUE(received);
    std::vector<std::chrono::steady_clock::time_point> beats;
    for (size_t i = from; i < h.received().size(); ++i) {
        if (h.received()[i].kind == CaptureMsg::KGrabCount) beats.push_back(h.receivedAt()[i]);
    }
    ASSERT_GE(beats.size(), 5u);
    for (size_t i = 2; i < beats.size(); ++i) {
        const auto gap = beats[i] - beats[i - 1];
        EXPECT_GE(gap, 450ms) << "beat " << i;
        EXPECT_LE(gap, 800ms) << "beat " << i;
    }
}

TEST_F(CaptureService, TargetDisplayOptionIsPrintedAndFollowed) {
    dsim::SimDisplay second;
    second.id = 7;
    second.modes = {dsim::Mode{800, 600, 1.0, 60}};
    second.x = 1584;
    ASSERT_TRUE(dsim::plug(second));
    CaptureServiceOptions o = serviceOptions();
    o.extraArgs = {"-D", "7"};
    o.requestWidth = 800;
    o.requestHeight = 600;
    ASSERT_NO_FATAL_FAILURE(start(o));
    ASSERT_TRUE(h.waitLine("CAPTURE_INFO:open|", 5s, Stream::Out));
    EXPECT_TRUE(h.waitLine("Target display ID: 7", 1s, Stream::Out));
    const std::vector<CaptureInfo> infos = captureInfos(h.lines(Stream::Out));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].display, 7u);
    EXPECT_EQ(infos[0].target, 7u);
    EXPECT_EQ(infos[0].width, 800);
    Frame frame;
    ASSERT_TRUE(h.waitFrame(&frame, 5s));
    EXPECT_TRUE(frameShows(frame, csim::expectedPicture(7, 800, 600)));
}

TEST_F(CaptureService, GoneTargetDisplayFallsBackToTheMainDisplay) {
    CaptureServiceOptions o = serviceOptions();
    o.extraArgs = {"--display", "42"};
    ASSERT_NO_FATAL_FAILURE(start(o));
    EXPECT_TRUE(
        h.waitLine("requested display 42 is gone, capturing main display 1 instead", 5s, Stream::Out));
    Frame frame;
    ASSERT_TRUE(h.waitFrame(&frame, 5s));
    EXPECT_TRUE(frameShows(frame, csim::expectedPicture(KDisplay, KW, KH)));
}

// --- Frames ----------------------------------------------------------------------

TEST_F(CaptureService, FramesShowThePictureWithTheirDamage) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    EXPECT_EQ(first.seq, 1u);
    EXPECT_TRUE(first.flags & FrameShm::KFlagFull);
    EXPECT_TRUE(frameShows(first, csim::expectedPicture(KDisplay, KW, KH)));
    std::vector<uint32_t> before = csim::expectedPicture(KDisplay, KW, KH);

    ASSERT_TRUE(csim::fill(KDisplay, {30, 40, 90, 75}, 0xFF3366CCu));
    Frame next;
    ASSERT_TRUE(h.waitFrame(&next, 5s));
    const std::vector<uint32_t> after = csim::expectedPicture(KDisplay, KW, KH);
    EXPECT_TRUE(frameShows(next, after));
    EXPECT_FALSE(next.dirty.all);
    for (int32_t y = 0; y < KH; ++y) {
        for (int32_t x = 0; x < KW; ++x) {
            const size_t at = size_t(y) * KW + size_t(x);
            if (after[at] != before[at]) {
                ASSERT_TRUE(damageCovers(next, x, y)) << x << "," << y;
            }
        }
    }
}

TEST_F(CaptureService, FramePublishedOnlyForPublishedGrabs) {
    world.setSystemVersion("14.0");  // ScreenCaptureKit reports blank frames
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    ASSERT_TRUE(h.waitMessage(CaptureMsg::KFramePublished, 2s));
    const uint64_t published = publishCount(h.segment());

    // A blank frame is written (flags full and blank) without a message.
    ASSERT_TRUE(csim::blank(KDisplay));
    ASSERT_TRUE(h.waitMessages([&](const auto&) { return publishCount(h.segment()) > published; }, 5s));
    Frame blank;
    ASSERT_TRUE(h.take(&blank));
    EXPECT_EQ(blank.flags & (FrameShm::KFlagFull | FrameShm::KFlagBlank),
              FrameShm::KFlagFull | FrameShm::KFlagBlank);

    // A change is published; the same change again is grabbed but, since
    // it changes no pixel, not published.
    ASSERT_TRUE(csim::fill(KDisplay, {10, 10, 20, 20}, 0xFFFFFFFFu));
    Frame next;
    ASSERT_TRUE(h.waitFrame(&next, 5s));
    ASSERT_TRUE(h.waitMessageValue(CaptureMsg::KFramePublished, 2, 2s));
    ASSERT_TRUE(h.waitMessage(CaptureMsg::KGrabCount, 2s));  // a beat after that grab
    const uint32_t grabs = lastGrabCount();
    const uint64_t publishedBefore = publishCount(h.segment());
    ASSERT_TRUE(csim::fill(KDisplay, {10, 10, 20, 20}, 0xFFFFFFFFu));
    ASSERT_TRUE(h.waitMessages([&](const auto&) { return lastGrabCount() > grabs; }, 5s));
    ASSERT_TRUE(h.waitMessage(CaptureMsg::KGrabCount, 2s));  // the sink is done with it
    EXPECT_EQ(publishCount(h.segment()), publishedBefore);
    EXPECT_EQ(framePublishedValues(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(CaptureService, GrayRequestsAndRequestsWithoutASize) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    // Without a size, the request changes the pixel format (and interval) only.
    ASSERT_TRUE(h.writeRequest(0, 0, FrameShm::Pixels::Gray8, 20000));
    Filler filler(40ms);
    Frame gray;
    ASSERT_TRUE(waitFrameWhere([](const Frame& f) { return f.pixels == uint32_t(FrameShm::Pixels::Gray8); },
                               5s, &gray));
    EXPECT_EQ(gray.width, uint32_t(KW));
    EXPECT_EQ(gray.height, uint32_t(KH));
    EXPECT_EQ(gray.stride, uint32_t(KW));

    ASSERT_TRUE(h.writeRequest(792, 592, FrameShm::Pixels::BGRA32, 0));
    Frame half;
    ASSERT_TRUE(waitFrameWhere([](const Frame& f) { return f.width != uint32_t(KW); }, 5s, &half));
    EXPECT_EQ(half.width, 792u);
    EXPECT_EQ(half.height, 592u);
    EXPECT_EQ(half.pixels, uint32_t(FrameShm::Pixels::BGRA32));
}

TEST_F(CaptureService, RequestBeyondTheSlotsIsRefusedOnceWithStreamRestarted) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    ASSERT_TRUE(h.writeRequest(65536, 65536, FrameShm::Pixels::BGRA32, 0));
    ASSERT_TRUE(h.waitMessage(CaptureMsg::KStreamRestarted, 3s));
    Filler filler(30ms);
    h.pump(500ms);
    EXPECT_EQ(h.countLines("frame 65536x65536 does not fit the ", Stream::Err), 1u);
    EXPECT_EQ(h.count(CaptureMsg::KStreamRestarted), 1u);
    EXPECT_EQ(h.count(CaptureMsg::KFramePublished), 1u);
}

// --- Messages --------------------------------------------------------------------

TEST_F(CaptureService, SeveralMessagesInOneWriteAreAllHandled) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    ASSERT_TRUE(h.newSegment(KW, KH, {}, false));
    const CaptureMsg burst[] = {
        {CaptureMsg::KNewSegment, 2}, {8, 0}, {77, 5}, {CaptureMsg::KRestartStream, 0}};
    ASSERT_TRUE(h.sendBytes(burst, sizeof(burst)));
    ASSERT_TRUE(h.waitMessageValue(CaptureMsg::KSegmentMapped, 2, 5s));
    EXPECT_TRUE(h.waitMessage(CaptureMsg::KStreamRestarted, 10s));
    EXPECT_TRUE(h.waitLine("stream restarted successfully", 2s, Stream::Out));
}

TEST_F(CaptureService, ShutdownFollowedByMoreInTheSameReadHandlesAllThenStops) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    ASSERT_TRUE(h.newSegment(KW, KH, {}, false));
    const CaptureMsg burst[] = {{CaptureMsg::KShutdown, 0}, {CaptureMsg::KNewSegment, 2}};
    ASSERT_TRUE(h.sendBytes(burst, sizeof(burst)));
    ASSERT_NO_FATAL_FAILURE(expectExit(0));
    EXPECT_EQ(h.count(CaptureMsg::KSegmentMapped), 2u);
    EXPECT_TRUE(h.waitLine("received SHUTDOWN from main process", 1s, Stream::Out));
    EXPECT_TRUE(h.waitLine("stopped capture", 1s, Stream::Out));
}

TEST_F(CaptureService, AMessageSplitIntoSingleBytesIsReassembled) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    ASSERT_TRUE(h.newSegment(KW, KH, {}, false));
    const CaptureMsg msg{CaptureMsg::KNewSegment, 2};
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&msg);
    for (size_t i = 0; i < sizeof(msg); ++i) {
        ASSERT_TRUE(h.sendBytes(bytes + i, 1));
        h.pump(20ms);  // each byte arrives in a read of its own
    }
    EXPECT_TRUE(h.waitMessageValue(CaptureMsg::KSegmentMapped, 2, 5s));
}

// How many 8-byte sends a unix stream socket with the default send buffer
// takes before it refuses more; the service's socket has the same default.
size_t messagesASocketTakes() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    size_t taken = 0;
    const CaptureMsg msg{};
    while (::send(pair[0], &msg, sizeof(msg), MSG_NOSIGNAL) == ssize_t(sizeof(msg)))
        ++taken;
    ::close(pair[0]);
    ::close(pair[1]);
    return taken;
}

TEST_F(CaptureService, AStalledReaderLosesNoMessageAndGetsNoHalfOne) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    ASSERT_TRUE(h.waitMessage(CaptureMsg::KFramePublished, 2s));
    // Replacements that cannot be mapped, each answered at once with
    // SegmentFailed, while the engine reads nothing: more answers than the
    // socket takes, so the service has to keep a tail and send it when the
    // engine reads again.
    const size_t capacity = messagesASocketTakes();
    ASSERT_GT(capacity, 0u);
    const size_t asked = capacity + CaptureMsgSender::KMaxQueued / 2;
    std::vector<CaptureMsg> burst;
    for (size_t i = 0; i < asked; ++i)
        burst.push_back({CaptureMsg::KNewSegment, uint32_t(1000 + i)});
    ASSERT_TRUE(h.sendBytes(burst.data(), burst.size() * sizeof(CaptureMsg)));
    ASSERT_TRUE(h.waitLineCount("could not map replacement segment ", asked, 10s, Stream::Err));

    ASSERT_TRUE(h.waitMessages(
        [&](const std::vector<CaptureMsg>&) { return h.count(CaptureMsg::KSegmentFailed) >= asked; }, 10s));
    h.pump(100ms);
    EXPECT_EQ(h.count(CaptureMsg::KSegmentFailed), asked);
    for (const CaptureMsg& m : h.received()) {
        const bool known = m.kind == CaptureMsg::KFramePublished || m.kind == CaptureMsg::KSegmentMapped ||
                           m.kind == CaptureMsg::KGrabCount || m.kind == CaptureMsg::KSegmentFailed;
        ASSERT_TRUE(known) << "kind " << m.kind << " value " << m.value;
        if (m.kind == CaptureMsg::KSegmentFailed) ASSERT_EQ(m.value, 0u);
    }

    // The stream carries on in order once a segment can be mapped again.
    ASSERT_TRUE(h.newSegment(KW, KH));
    ASSERT_TRUE(h.waitMessageValue(CaptureMsg::KSegmentMapped, h.generation(), 5s));
    ASSERT_TRUE(csim::fill(KDisplay, {0, 0, 32, 32}, 0xFF0000FFu));
    Frame frame;
    ASSERT_TRUE(h.waitFrame(&frame, 5s));
    ASSERT_TRUE(h.waitMessageValue(CaptureMsg::KFramePublished, 2, 5s));
    EXPECT_EQ(framePublishedValues(), (std::vector<uint32_t>{1, 2}));
}

// --- Stopping ----------------------------------------------------------------------

struct StopCase {
    const char* name;
    int how;  // 0 Shutdown, 1 end of file, 2 SIGTERM, 3 SIGHUP
    const char* line;
};

class Stops : public CaptureService, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stops, ExitWithZeroAfterStoppingCapture) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    h.signal(SIGINT);  // ignored
    if (GetParam().how == 0) {
        ASSERT_TRUE(h.send({CaptureMsg::KShutdown, 0}));
    }
    if (GetParam().how == 1) h.closeConnection();
    if (GetParam().how == 2) h.signal(SIGTERM);
    if (GetParam().how == 3) h.signal(SIGHUP);
    ASSERT_NO_FATAL_FAILURE(expectExit(0));
    if (*GetParam().line) {
        EXPECT_TRUE(h.waitLine(GetParam().line, 1s, Stream::Out));
    }
    EXPECT_TRUE(h.waitLine("stopped capture", 1s, Stream::Out));
}

INSTANTIATE_TEST_SUITE_P(Ways, Stops,
                         ::testing::Values(StopCase{"Shutdown", 0, "received SHUTDOWN from main process"},
                                           StopCase{"EndOfFile", 1, "socket closed by main process"},
                                           StopCase{"Sigterm", 2, ""}, StopCase{"Sighup", 3, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Segment replacement -------------------------------------------------------------

TEST_F(CaptureService, NewSegmentReplacesTheGenerationAfterTheLastDot) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    ASSERT_TRUE(h.newSegment(KW, KH));
    ASSERT_TRUE(h.waitMessageValue(CaptureMsg::KSegmentMapped, 2, 5s));
    ASSERT_TRUE(csim::fill(KDisplay, {0, 0, 32, 32}, 0xFF00FF00u));
    Frame frame;
    ASSERT_TRUE(h.waitFrame(&frame, 5s));
    EXPECT_EQ(frame.seq, 1u);  // the sequence starts again in the new segment
    EXPECT_TRUE(frameShows(frame, csim::expectedPicture(KDisplay, KW, KH)));
}

TEST_F(CaptureService, NewSegmentAppendsTheGenerationToADotlessName) {
    CaptureServiceOptions o = serviceOptions();
    o.segmentName = "/TavroShmTestDotless" + std::to_string(::getpid());
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame(o));
    ASSERT_TRUE(h.newSegment(KW, KH, o.segmentName + ".2"));
    ASSERT_TRUE(h.waitMessageValue(CaptureMsg::KSegmentMapped, 2, 5s));
    EXPECT_TRUE(h.waitLine("frame segment generation 2 mapped", 2s, Stream::Out));
}

TEST_F(CaptureService, FailedNewSegmentAnswersSegmentFailedAndPublishesNothing) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    ASSERT_TRUE(h.send({CaptureMsg::KNewSegment, 7}));  // no such segment
    ASSERT_TRUE(h.waitMessage(CaptureMsg::KSegmentFailed, 5s));
    const std::string base = h.segmentName().substr(0, h.segmentName().rfind('.'));
    EXPECT_TRUE(h.waitLine("could not map replacement segment " + base + ".7", 1s, Stream::Err));
    const uint32_t grabsAtFailure = lastGrabCount();
    {
        Filler filler(30ms);
        h.pump(1200ms);
    }
    EXPECT_EQ(h.count(CaptureMsg::KFramePublished), 1u);
    EXPECT_GT(lastGrabCount(), grabsAtFailure);  // grabs go on, unpublished

    // A later replacement brings publishing back.
    ASSERT_TRUE(h.newSegment(KW, KH));
    ASSERT_TRUE(h.waitMessageValue(CaptureMsg::KSegmentMapped, 2, 5s));
    ASSERT_TRUE(csim::fill(KDisplay, {0, 0, 32, 32}, 0xFF0000FFu));
    Frame frame;
    ASSERT_TRUE(h.waitFrame(&frame, 5s));
    // The frame can be taken from the segment before its message is read.
    const auto twoPublished = [](const std::vector<CaptureMsg>& received) {
        return std::count_if(received.begin(), received.end(),
                             [](const CaptureMsg& m) { return m.kind == CaptureMsg::KFramePublished; }) >= 2;
    };
    EXPECT_TRUE(h.waitMessages(twoPublished, 5s));
    EXPECT_EQ(h.count(CaptureMsg::KFramePublished), 2u);
}

TEST_F(CaptureService, NewSegmentStormWhileFramesFlow) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    Filler filler(5ms, {0, 0, KW, KH});
    for (uint32_t generation = 2; generation <= 21; ++generation) {
        ASSERT_TRUE(h.newSegment(KW, KH));
        CaptureMsg answer;
        ASSERT_TRUE(h.waitMessages(
            [&](const std::vector<CaptureMsg>& all) {
                return std::any_of(all.begin(), all.end(), [&](const CaptureMsg& m) {
                    return (m.kind == CaptureMsg::KSegmentMapped && m.value == generation) ||
                           m.kind == CaptureMsg::KSegmentFailed;
                });
            },
            5s));
        ASSERT_EQ(h.count(CaptureMsg::KSegmentFailed), 0u);
    }
    Frame frame;
    ASSERT_TRUE(h.waitFrame(&frame, 5s));
    EXPECT_EQ(frame.width, uint32_t(KW));
}

// --- Blind warning ----------------------------------------------------------------

struct BlindCase {
    const char* name;
    bool tinySlots;        // grabs arrive but none fits the segment
    bool locksFail;        // no grab arrives at all
    bool noRecording;      // screen recording not granted
    const char* expected;  // the line's distinctive part
    const char* absent;    // a part it must not have
};

class BlindWarning : public CaptureService, public ::testing::WithParamInterface<BlindCase> {};

TEST_P(BlindWarning, PrintedOnceTwoSecondsAfterTheSourceWasAdopted) {
    const BlindCase& c = GetParam();
    if (c.locksFail) {
        csim::DisplayOptions options;
        options.failLocks = -1;
        ASSERT_TRUE(csim::setDisplayOptions(KDisplay, options));
    }
    CaptureServiceOptions o = serviceOptions();
    if (c.tinySlots) {
        o.slotWidth = 64;
        o.slotHeight = 64;
    }
    ASSERT_NO_FATAL_FAILURE(start(o));
    if (c.noRecording) {
        // Denied before the stream starts, the system makes none at all:
        // the permission goes once the source is running.
        ASSERT_TRUE(h.waitLine(" on display " + std::to_string(KDisplay) + " at ", 5s, Stream::Out));
        ASSERT_TRUE(dsim::update([](dsim::World& w) { w.screenRecording = false; }));
    }
    Filler filler(50ms);
    std::string line;
    ASSERT_TRUE(h.waitLine(c.expected, 5s, Stream::Err, &line));
    EXPECT_EQ(line.find(c.absent), std::string::npos) << line;
    h.pump(1500ms);
    EXPECT_EQ(h.countLines(c.expected, Stream::Err), 1u);
    EXPECT_EQ(h.count(CaptureMsg::KFramePublished), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, BlindWarning,
    ::testing::Values(BlindCase{"GrabsNonePublished", true, false, false,
                                "and none were published - damage detection (", "Screen Recording"},
                      BlindCase{"NoGrab", false, true, false, "no frame from CGDisplayStream after ",
                                "Screen Recording"},
                      BlindCase{"NoGrabNotGranted", false, true, true,
                                "ms - Screen Recording is not granted to this process", "delivered"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Rotation hold ------------------------------------------------------------------

TEST_F(CaptureService, FramesOfTheOtherOrientationAreHeldOnlyAfterThePanelTurned) {
    // A portrait panel over the landscape display from the start is the
    // display's shape, not a turn: frames are published at once, the
    // stream's first one included.
    CaptureServiceOptions o = serviceOptions();
    o.requestWidth = uint32_t(KH);
    o.requestHeight = uint32_t(KW);
    ASSERT_NO_FATAL_FAILURE(start(o));
    Filler filler(40ms);
    Frame frame;
    ASSERT_TRUE(h.waitFrame(&frame, 5s));
    EXPECT_EQ(frame.width, uint32_t(KH));
    const auto flowing = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFrameWhere([](const Frame&) { return true; }, 2s, &frame));
    EXPECT_LT(std::chrono::steady_clock::now() - flowing, 1500ms) << "frames are held";

    // Landscape matches. Then the panel turns to portrait: the display's
    // landscape frames are held for 2.5 s and the first after is whole.
    // (The sink reads the panel before the writer reads its size: the
    // second landscape frame is the first known to have met the landscape
    // panel.)
    ASSERT_TRUE(h.writeRequest(KW, KH, FrameShm::Pixels::BGRA32, 0));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(waitFrameWhere([](const Frame& f) { return f.width == uint32_t(KW); }, 3s, &frame));
    ASSERT_TRUE(h.writeRequest(KH, KW, FrameShm::Pixels::BGRA32, 0));
    auto turned = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFrameWhere([](const Frame& f) { return f.width == uint32_t(KH); }, 6s, &frame));
    EXPECT_GE(std::chrono::steady_clock::now() - turned, 2500ms);
    EXPECT_TRUE(frame.flags & FrameShm::KFlagFull);
    EXPECT_GE(lastGrabCount(), 2u);  // grabs were dropped meanwhile

    // Turned back, matching again: published at once, whole.
    ASSERT_TRUE(h.writeRequest(KW, KH, FrameShm::Pixels::BGRA32, 0));
    const auto matched = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFrameWhere([](const Frame& f) { return f.width == uint32_t(KW); }, 3s, &frame));
    EXPECT_LT(std::chrono::steady_clock::now() - matched, 1500ms);
    EXPECT_TRUE(frame.flags & FrameShm::KFlagFull);
    ASSERT_TRUE(waitFrameWhere([](const Frame& f) { return f.width == uint32_t(KW); }, 3s, &frame));

    // Turned once more, and a new source while its frames are held: that
    // source's first frame is published (a held one could not come before
    // 2.5 s), whole.
    ASSERT_TRUE(h.writeRequest(KH, KW, FrameShm::Pixels::BGRA32, 0));
    turned = std::chrono::steady_clock::now();
    // Held: between two heartbeats after the turn, grabs came and nothing
    // was published.
    const size_t since = h.received().size();
    uint32_t firstBeat = 0, secondBeat = 0;
    size_t publishedBetween = 0;
    ASSERT_TRUE(h.waitMessages(
        [&](const std::vector<CaptureMsg>& all) {
            size_t beats = 0;
            publishedBetween = 0;
            for (size_t i = since; i < all.size(); ++i) {
                if (all[i].kind == CaptureMsg::KGrabCount) {
                    (++beats == 1 ? firstBeat : secondBeat) = all[i].value;
                    if (beats == 2) return true;
                } else if (all[i].kind == CaptureMsg::KFramePublished && beats == 1) {
                    ++publishedBetween;
                }
            }
            return false;
        },
        2s));
    EXPECT_GT(secondBeat, firstBeat) << "no grabs while held";
    EXPECT_EQ(publishedBetween, 0u) << "frames were not held";
    h.take(&frame);  // one that met the panel before it turned, if any
    ASSERT_TRUE(h.send({CaptureMsg::KRestartStream, 0}));
    ASSERT_TRUE(waitFrameWhere([](const Frame& f) { return f.width == uint32_t(KH); }, 6s, &frame));
    EXPECT_LT(std::chrono::steady_clock::now() - turned, 2500ms);
    EXPECT_TRUE(frame.flags & FrameShm::KFlagFull);
    EXPECT_TRUE(h.waitLine("stream restarted successfully", 1s, Stream::Out));
}

// --- Cursor block -----------------------------------------------------------------

struct CursorCase {
    const char* name;
    int32_t width, height;
    int32_t hotX, hotY;  // pixels
    double scale;
    bool none, failDraw;
    bool valid;
};

const CursorCase KCursors[] = {
    {"Plain16", 16, 16, 3, 4, 1.0, false, false, true},
    {"Retina32", 32, 32, 7, 9, 2.0, false, false, true},
    {"Largest256", 256, 256, 255, 0, 1.0, false, false, true},
    {"Wide257", 257, 16, 0, 0, 1.0, false, false, false},
    {"Tall257", 16, 257, 0, 0, 1.0, false, false, false},
    {"NoCursor", 16, 16, 0, 0, 1.0, true, false, false},
    {"DrawingFails", 16, 16, 0, 0, 1.0, false, true, false},
};

TEST_F(CaptureService, CursorBlockFollowsTheSystemCursorSeed) {
    ASSERT_NO_FATAL_FAILURE(start());
    FrameShm::CursorBlock& block = h.segment()->cursor;
    const auto valid = [&] { return std::atomic_ref<uint32_t>(block.valid).load(); };
    const auto seq = [&] { return std::atomic_ref<uint64_t>(block.seq).load(); };
    ASSERT_TRUE(h.waitMessages([&](const auto&) { return valid() == 1 && seq() == 1; }, 5s));

    uint64_t expectedSeq = 1;
    int32_t seed = 1;
    for (const CursorCase& c : KCursors) {
        SCOPED_TRACE(c.name);
        dsim::SimCursor cursor;
        cursor.width = c.width;
        cursor.height = c.height;
        cursor.hotX = c.hotX;
        cursor.hotY = c.hotY;
        cursor.scale = c.scale;
        cursor.none = c.none;
        cursor.failDraw = c.failDraw;
        cursor.seed = ++seed;
        cursor.argb.resize(size_t(c.width) * size_t(c.height));
        for (size_t i = 0; i < cursor.argb.size(); ++i)
            cursor.argb[i] = 0x80000000u | uint32_t(i * 2654435761u) >> 8;
        ASSERT_TRUE(dsim::setCursor(cursor));
        if (c.valid) ++expectedSeq;
        ASSERT_TRUE(h.waitMessages(
            [&](const auto&) { return valid() == (c.valid ? 1u : 0u) && seq() == expectedSeq; }, 3s));
        if (!c.valid) continue;
        FrameShm::CursorImage image;
        std::vector<uint8_t> pixels;
        ASSERT_TRUE(h.readCursor(&image, &pixels));
        EXPECT_EQ(image.width, uint32_t(c.width));
        EXPECT_EQ(image.height, uint32_t(c.height));
        EXPECT_EQ(image.hotX, c.hotX);
        EXPECT_EQ(image.hotY, c.hotY);
        for (size_t i = 0; i < cursor.argb.size(); ++i) {
            const uint32_t w = cursor.argb[i];
            ASSERT_EQ(std::memcmp(&pixels[i * 4], &w, 4), 0) << "pixel " << i;  // B, G, R, A
        }
    }

    // Another image under an unchanged seed writes nothing.
    dsim::SimCursor shown;
    shown.seed = ++seed;
    ASSERT_TRUE(dsim::setCursor(shown));
    ++expectedSeq;
    ASSERT_TRUE(h.waitMessages([&](const auto&) { return valid() == 1 && seq() == expectedSeq; }, 3s));
    dsim::SimCursor same = shown;
    same.width = 8;
    same.height = 8;
    ASSERT_TRUE(dsim::setCursor(same));
    h.pump(400ms);
    EXPECT_EQ(seq(), expectedSeq);
    EXPECT_EQ(std::atomic_ref<uint32_t>(block.width).load(), 16u);
}

// --- Streams --------------------------------------------------------------------------

TEST_F(CaptureService, RestartStreamRebuildsADisplayStreamSource) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    ASSERT_TRUE(h.send({CaptureMsg::KRestartStream, 0}));
    ASSERT_TRUE(h.waitMessage(CaptureMsg::KStreamRestarted, 10s));
    EXPECT_TRUE(h.waitLine("received RESTART_STREAM, restarting capture stream...", 1s, Stream::Out));
    EXPECT_TRUE(h.waitLine("stream restarted successfully", 1s, Stream::Out));
    const std::vector<CaptureInfo> infos = captureInfos(h.lines(Stream::Out));
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[1].event, "rebuild");
    EXPECT_EQ(infos[1].frameSeq, 1u);
    Frame frame;
    ASSERT_TRUE(h.waitFrame(&frame, 5s));  // published whole again
    EXPECT_TRUE(frame.flags & FrameShm::KFlagFull);
}

TEST_F(CaptureService, StreamThatEndsByItselfIsRebuiltByTheTick) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    ASSERT_TRUE(csim::stopStreams(KDisplay, -1, "gone"));
    ASSERT_TRUE(h.waitMessage(CaptureMsg::KStreamRestarted, 10s));
    EXPECT_TRUE(h.waitLine("CAPTURE_INFO:cgStopped|1", 1s, Stream::Out));
    EXPECT_TRUE(h.waitLine("capture stream stopped, restarting on display 1", 1s, Stream::Out));
    EXPECT_TRUE(h.waitLine("capture stream recovered on display 1", 1s, Stream::Out));
    EXPECT_EQ(h.countLines("CAPTURE_INFO:cgStopped|"), 1u);
}

TEST_F(CaptureService, PersonsStopIsReportedOnceAndNotFought) {
    world.setSystemVersion("14.4");
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    ASSERT_TRUE(h.waitLine("started ScreenCaptureKit on display 1", 2s, Stream::Out));
    ASSERT_TRUE(csim::stopStreams(KDisplay, platform::capture::sck::KUserStopped, "stopped by the person"));
    ASSERT_TRUE(h.waitMessage(CaptureMsg::KUserStopped, 5s));
    h.pump(1s);
    EXPECT_EQ(h.count(CaptureMsg::KUserStopped), 1u);
    EXPECT_EQ(h.count(CaptureMsg::KStreamRestarted), 0u);
    EXPECT_TRUE(h.waitLine("ScreenCaptureKit stopped: stopped by the person", 1s, Stream::Err));
    EXPECT_EQ(h.countLines("sharing stopped from the system's controls; telling the server", Stream::Out),
              1u);
    EXPECT_EQ(h.countLines("capture stream stopped, restarting"), 0u);
}

TEST_F(CaptureService, MissingDisplayStreamFunctionsFallBackToScreenCaptureKit) {
    csim::Options options;
    options.missingSymbols = {"CGDisplayStreamStop"};
    ASSERT_TRUE(csim::setOptions(options));
    CaptureServiceOptions o = serviceOptions();
    o.backend = "cgds";
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame(o));
    const std::vector<std::string> all = h.lines(Stream::Any);
    EXPECT_GE(Lines::indexOf(all, "capturing through CGDisplayStream, as asked"), 0);
    EXPECT_GE(Lines::indexOf(all, "CGDisplayStream symbols missing; path unavailable"), 0);
    EXPECT_GE(Lines::indexOf(all, "CGDisplayStream would not start; capturing through ScreenCaptureKit"), 0);
    EXPECT_GE(Lines::indexOf(all, "surface is 8-bit"), 0);
}

TEST_F(CaptureService, FailedOpenIsRetriedUntilASourceStarts) {
    csim::Failure failure;
    failure.error = -3801;
    failure.times = 2;  // the display stream, then ScreenCaptureKit, once each
    ASSERT_TRUE(csim::setFailure("displayStreamStart", failure));
    ASSERT_TRUE(csim::setFailure("startCapture", failure));
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    EXPECT_GE(h.countLines("could not open a capture stream, retrying", Stream::Err), 1u);
}

TEST_F(CaptureService, FailedRestartIsRetriedHalfASecondLater) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    csim::Failure failure;
    failure.error = -3801;
    failure.times = 1;  // the display stream, then ScreenCaptureKit, once each
    ASSERT_TRUE(csim::setFailure("displayStreamStart", failure));
    ASSERT_TRUE(csim::setFailure("startCapture", failure));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.send({CaptureMsg::KRestartStream, 0}));
    ASSERT_TRUE(h.waitLine("failed to restart stream, will retry", 5s, Stream::Err));
    ASSERT_TRUE(h.waitLineCount("CAPTURE_INFO:open|", 2, 5s, Stream::Out));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 450ms);
    Frame frame;
    ASSERT_TRUE(h.waitFrame(&frame, 5s));  // the new stream's first frame, whole
    EXPECT_TRUE(frame.flags & FrameShm::KFlagFull);
    EXPECT_EQ(h.count(CaptureMsg::KStreamRestarted), 0u);
}

// A display that goes away is said to be lost once, not again at every
// retry of the open or every display check, and capture comes back with it.
TEST_F(CaptureService, LostDisplayIsReportedOnceAndCaptureReturnsWithIt) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    const dsim::World withDisplay = dsim::read();
    // A failure that changes nothing counts the opens' shareable-content
    // queries down: once it is used up, eight opens have been tried (3.5 s
    // of retries, so periodic display checks have looked as well).
    csim::Failure counter;
    counter.times = 8;
    ASSERT_TRUE(csim::setFailure("shareableContent", counter));
    ASSERT_TRUE(dsim::unplug(KDisplay));
    const auto counted = [] {
        platform::world::Json root;
        platform::world::read(csim::KWorldFile, &root);
        return !root["failures"]["shareableContent"].isObject();
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!counted()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "fewer than eight opens were tried";
        h.pump(50ms);
    }
    ASSERT_TRUE(dsim::write(withDisplay));
    Frame frame;
    ASSERT_TRUE(h.waitFrame(&frame, 10s)) << "capture did not come back with the display";
    EXPECT_TRUE(frame.flags & FrameShm::KFlagFull);
    EXPECT_EQ(frame.width, uint32_t(KW));
    EXPECT_EQ(frame.height, uint32_t(KH));

    // Every failed open said its lines before the one that worked.
    EXPECT_EQ(h.countLines("capture stream stopped, restarting on display"), 1u);
    EXPECT_EQ(h.countLines("could not restart capture on display 0, will retry", Stream::Err), 1u);
    // The rebuild that failed said what it tried; the retries that failed
    // the same way said nothing.
    EXPECT_EQ(h.countLines("no shareable display for 0", Stream::Err), 1u);
    EXPECT_EQ(h.countLines("could not open a capture stream, retrying", Stream::Err), 0u);
    // The checks say the display is gone once for each display they were
    // capturing (the lost one, then none), not at every check.
    EXPECT_GE(h.countLines("invalid display! (original ", Stream::Err), 1u);
    EXPECT_LE(h.countLines("invalid display! (original " + std::to_string(KDisplay) + ", main 0)"), 1u);
    EXPECT_LE(h.countLines("invalid display! (original 0, main 0)"), 1u);
}

// --- Descriptors ------------------------------------------------------------------

TEST_F(CaptureService, EveryDescriptorIsCloseOnExec) {
    ASSERT_NO_FATAL_FAILURE(startWithFirstFrame());
    ASSERT_TRUE(h.waitLine("CAPTURE_INFO:open|", 5s, Stream::Out));
    const std::string dir = "/proc/" + std::to_string(h.pid()) + "/fdinfo";
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int checked = 0;
    while (const dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd <= 2) continue;
        std::ifstream info(dir + "/" + e->d_name);
        std::string key;
        std::string flags;
        while (info >> key && key != "flags:") {
        }
        ASSERT_TRUE(info >> flags) << "fd " << fd;
        EXPECT_TRUE(std::stoul(flags, nullptr, 8) & 02000000) << "fd " << fd << " flags " << flags;
        ++checked;
    }
    ::closedir(d);
    EXPECT_GE(checked, 3);  // socket, segment, event descriptors at least
}

// The rotation hold's decisions, one grab at a time: frames of the other
// orientation are held back only after the panel turned.
TEST(RotationHold, DropsAfterAPanelTurnThenPublishesWholeOnExpiryAndOnMatchingAgain) {
    using Write = Service::RotationHold::Write;
    Service::RotationHold hold;
    const double landscape = 1584.0 / 1184.0, portrait = 1184.0 / 1584.0, narrow = 333.0 / 777.0;
    const uint64_t s = 1000000000ull;
    struct Step {
        double frame, panel;
        uint64_t t;
        Write expected;
    } steps[] = {
        // A narrow display under a wide panel that never turned: its shape.
        {narrow, landscape, 1 * s, Write::Plain},
        {narrow, landscape, 2 * s, Write::Plain},
        {landscape, landscape, 2 * s, Write::Plain},  // matching
        {landscape, 0, 2 * s, Write::Plain},          // no panel
        // The panel turns (past an unknown one): the old orientation is held.
        {1.01, portrait, 2 * s, Write::Plain},      // square enough
        {landscape, portrait, 2 * s, Write::Drop},  // the hold starts
        {landscape, portrait, 4 * s, Write::Drop},
        {landscape, portrait, 4 * s + s / 2 - 1, Write::Drop},
        {landscape, portrait, 4 * s + s / 2, Write::Full},  // 2.5 s: expired, whole
        {landscape, portrait, 5 * s, Write::Plain},         // after expiry
        {portrait, portrait, 6 * s, Write::Full},           // matching again: whole
        {portrait, portrait, 7 * s, Write::Plain},
        {landscape, portrait, 7 * s, Write::Plain},  // the display turned, not the panel
        {portrait, landscape, 0, Write::Drop},       // a turn again; a capture time of 0 counts as 1
        {landscape, landscape, 8 * s, Write::Full},  // a hold that never expired
        {portrait, landscape, 9 * s, Write::Plain},  // matched since: no turn pending
    };
    for (const Step& step : steps) {
        EXPECT_EQ(hold.decide(step.frame, step.panel, step.t), step.expected) << step.t;
    }
}

}  // namespace
}  // namespace Tavro::test
