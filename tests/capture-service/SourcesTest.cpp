// The two capture sources over the simulated capture world: which source
// makeMacSource starts (the fallback orders on macOS 13 and 14), the grabs a
// ScreenCaptureKit source makes of each kind of sample, the display-stream
// source's depth, colour space, damage, moves and stops, and that no sink
// runs once stop() has returned.
#include "capture-service/CgdsSource.h"
#include "capture-service/MacSource.h"
#include "capture-service/SckSource.h"
#include "platform/capture/ScreenCaptureKit.h"
#include "platform/world/World.h"
#include "tests/capture-service/ServiceTestSupport.h"

#include <atomic>
#include <cmath>
#include <thread>

namespace Tavro::test {
namespace {

namespace csim = platform::capture::sim;
namespace dsim = platform::display::sim;
using platform::display::Rect;
using Status = FrameShm::CaptureStatus;

// The expected lines below spell these defaults out: "on display 1 at 1584x1184" and the clamps at
// 1584 and 1184 hold only while the simulated world's default display keeps that id and size.
constexpr uint32_t KDisplay = dsim::KDefaultDisplayId;
constexpr int32_t KW = dsim::KDefaultWidth;
constexpr int32_t KH = dsim::KDefaultHeight;

// Parameters for one capture of the simulated display. Backend 0 lets the system version choose, 1
// asks for ScreenCaptureKit and 2 for CGDisplayStream. The captured and native sizes are equal, so
// expected rectangles are in native pixels and no downscaling enters into them.
MacSourceParams params(uint32_t backend, uint32_t display = KDisplay) {
    MacSourceParams p;
    p.displayID = display;
    p.width = KW;
    p.height = KH;
    p.nativeWidth = KW;
    p.nativeHeight = KH;
    p.showCursor = false;
    // About 60 frames a second. The interval test passes the same 16667 to wantInterval and
    // expects no restart, so the two values must change together.
    p.intervalUs = 16667;
    p.backend = backend;
    return p;
}

// What reached a source's sink and trace hook.
struct Seen {
    // A grab reduced to what may be kept after the sink returns: surface and pixels become mere
    // presence flags, so no test reads frame memory that the source may have taken back.
    struct Copy {
        Status status;
        bool hasSurface, hasPixels, full, blank;
        int32_t width, height, nativeWidth, nativeHeight;
        double contentAspect;
        DirtyRects dirty;
        MoveList moves;
    };
    // Guards both lists. The hooks append from whatever thread the source calls them on while the
    // test thread waits and reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Copy> grabs;
    std::vector<Status> traces;

    // Both hooks capture this object by pointer, so it has to stay alive until the source's stop()
    // has returned. Call it before start(), or the first frame may pass unseen.
    void install(IMacSource& source) {
        source.setSink([this](const Grab& g) {
            {
                std::lock_guard lock(mutex);
                grabs.push_back({g.status, g.surface != nullptr, g.pixels != nullptr, g.full, g.blank,
                                 g.width, g.height, g.nativeWidth, g.nativeHeight, g.contentAspect, g.dirty,
                                 g.moves});
            }
            // Notified after the inner block has released the mutex, so a woken waiter can take it
            // at once.
            changed.notify_all();
            return true;
        });
        // Keeps only the status; the hook's first argument is dropped. Samples that never become a
        // grab can be seen here alone.
        source.setTrace([this](uint64_t, Status status) {
            {
                std::lock_guard lock(mutex);
                traces.push_back(status);
            }
            changed.notify_all();
        });
    }
    size_t grabCount() {
        std::lock_guard lock(mutex);
        return grabs.size();
    }
    // n counts from installation, not from this call: after the first frame a test waits for 2 to
    // see one more. The condition is checked before sleeping, so a grab that came earlier is not
    // missed.
    bool waitGrabs(size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return grabs.size() >= n; });
    }
    // Searches the whole history, so a status traced before the call satisfies it at once. Use it
    // only for a status the test has not already provoked.
    bool waitTrace(Status status, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, timeout, [&] { return std::find(traces.begin(), traces.end(), status) != traces.end(); });
    }
    // Needs at least one grab, since back() on an empty vector is undefined; callers wait with
    // waitGrabs first. It returns a copy, so the result stays valid while further grabs grow the
    // vector.
    Copy last() {
        std::lock_guard lock(mutex);
        return grabs.back();
    }
};

// Common ground of the source tests: a fresh simulated world, the service's lines caught
// in-process, and helpers. A failed ASSERT in a helper only leaves the helper, so callers wrap the
// calls in ASSERT_NO_FATAL_FAILURE to end the test as well.
class Sources : public ::testing::Test {
protected:
    // Starts source with seen's hooks and waits for its first (whole) frame.
    static void startWithFirstGrab(IMacSource& source, Seen& seen) {
        seen.install(source);
        ASSERT_TRUE(source.start());
        ASSERT_TRUE(seen.waitGrabs(1));
    }
    // The next frame's pixels cannot be locked: traced, not grabbed.
    static void expectLockFailureTraced(Seen& seen, bool surfaceless) {
        csim::DisplayOptions o;
        o.surfaceless = surfaceless;
        o.failLocks = 1;
        // Set before the fill, because the fill is what brings the next frame and that frame has
        // to meet the failing lock.
        ASSERT_TRUE(csim::setDisplayOptions(KDisplay, o));
        ASSERT_TRUE(csim::fill(KDisplay, {0, 0, 8, 8}, 0xFF445566u));
        ASSERT_TRUE(seen.waitTrace(Status::LockFailed));
    }

    // Declared before lines, so the world is ready before lines are collected, and on the way out
    // the log sink is removed before the world is reset.
    OwnWorld world;
    Lines lines;
};

// --- makeMacSource ------------------------------------------------------------------

struct OrderCase {
    const char* name;
    const char* version;
    uint32_t backend;
    bool sckFails, cgdsFails;
    const char* made;                  // source name, or "" for none
    // Substrings to look for, not whole lines; each must turn up in either the output or the error
    // list.
    std::vector<const char*> ordered;  // lines in this order
    // Counts failed ScreenCaptureKit starts, not all of them: a case where it starts at the first
    // try has 0. Auto14BothFail has 2, because ScreenCaptureKit is tried first and once more after
    // CGDisplayStream fails too; Auto13BothFail has 1, as it is only the fallback there.
    size_t sckAttempts;
};

class Fallback : public Sources, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(Fallback, StartsTheSourcesInOrder) {
    const OrderCase& c = GetParam();
    // Has to come before makeMacSource, which chooses the order by the version it reads.
    world.setSystemVersion(c.version);
    csim::Failure failure;
    // This code and the description below reappear in the expected lines ("error -3801" and
    // "refused"), so a change here has to be made there too.
    failure.error = -3801;
    failure.description = "refused";
    if (c.sckFails) {
        ASSERT_TRUE(csim::setFailure("startCapture", failure));
    }
    if (c.cgdsFails) {
        ASSERT_TRUE(csim::setFailure("displayStreamStart", failure));
    }
    std::unique_ptr<IMacSource> source = makeMacSource(params(c.backend));
    if (*c.made) {
        ASSERT_TRUE(source);
        EXPECT_STREQ(source->name(), c.made);
    } else {
        EXPECT_FALSE(source);
    }
    const std::vector<std::string> err = lines.err();
    // Output and error lines interleave; check the order within the list that holds each.
    int previousOut = -1, previousErr = -1;
    // Each line's index must be greater than that of the previous expected line in the same list.
    // Starting from -1 lets a match at index 0 pass. Lines in different lists are not compared
    // with each other, since nothing records their relative order.
    for (const char* expected : c.ordered) {
        const int inOut = Lines::indexOf(lines.out(), expected);
        const int inErr = Lines::indexOf(err, expected);
        ASSERT_TRUE(inOut >= 0 || inErr >= 0) << "missing: " << expected;
        // A text found in both lists is judged by its place in the output list only.
        if (inOut >= 0) {
            EXPECT_GT(inOut, previousOut) << expected;
            previousOut = inOut;
        } else {
            EXPECT_GT(inErr, previousErr) << expected;
            previousErr = inErr;
        }
    }
    EXPECT_EQ(lines.count("failed to start ScreenCaptureKit: refused"), c.sckAttempts);
    if (source) source->stop();
}

const char* const KAuto13 = "macOS 13 : Auto selects CGDisplayStream (ScreenCaptureKit from 14)";
const char* const KSckToCgds = "ScreenCaptureKit would not start; capturing through CGDisplayStream";
const char* const KCgdsToSck = "CGDisplayStream would not start; capturing through ScreenCaptureKit";
const char* const KCgdsFailed = "failed to start CGDisplayStream: error -3801";

// Below version 14 the automatic choice begins with CGDisplayStream, from 14 with
// ScreenCaptureKit. A backend that was asked for only goes first: the other is still tried when it
// fails. The case names become test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Systems, Fallback,
    ::testing::Values(
        OrderCase{"Auto13", "13.6", 0, false, false, "CGDisplayStream", {KAuto13}, 0},
        OrderCase{"AutoUnreadable",
                  "",
                  0,
                  false,
                  false,
                  "CGDisplayStream",
                  {"macOS 0 : Auto selects CGDisplayStream (ScreenCaptureKit from 14)"},
                  0},
        OrderCase{"Auto14",
                  "14.1",
                  0,
                  false,
                  false,
                  "ScreenCaptureKit",
                  {"started ScreenCaptureKit on display 1"},
                  0},
        OrderCase{"Auto13DisplayStreamFails",
                  "13.6",
                  0,
                  false,
                  true,
                  "ScreenCaptureKit",
                  {KAuto13, KCgdsFailed, KCgdsToSck},
                  0},
        OrderCase{"Auto14ScreenCaptureKitFails", "14.1", 0, true, false, "CGDisplayStream", {KSckToCgds}, 1},
        OrderCase{"Auto14BothFail", "14.1", 0, true, true, "", {KSckToCgds, KCgdsFailed, KCgdsToSck}, 2},
        OrderCase{"Auto13BothFail", "13.6", 0, true, true, "", {KAuto13, KCgdsFailed, KCgdsToSck}, 1},
        OrderCase{"AskedScreenCaptureKit",
                  "13.6",
                  1,
                  false,
                  false,
                  "ScreenCaptureKit",
                  {"capturing through ScreenCaptureKit, as asked"},
                  0},
        OrderCase{"AskedScreenCaptureKitFails",
                  "14.1",
                  1,
                  true,
                  false,
                  "CGDisplayStream",
                  {"capturing through ScreenCaptureKit, as asked", KSckToCgds},
                  1},
        OrderCase{"AskedDisplayStream",
                  "14.1",
                  2,
                  false,
                  false,
                  "CGDisplayStream",
                  {"capturing through CGDisplayStream, as asked"},
                  0},
        OrderCase{"AskedDisplayStreamFails",
                  "14.1",
                  2,
                  false,
                  true,
                  "ScreenCaptureKit",
                  {"capturing through CGDisplayStream, as asked", KCgdsFailed, KCgdsToSck},
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- ScreenCaptureKit samples -----------------------------------------------------------

struct SampleCase {
    const char* name;
    csim::DisplayOptions options;
    // The op after the first frame: 'f' fill of fillRect, 'e' a fill that
    // changes nothing, 'b' blank, 'i' idle.
    char op;
    csim::PixelRect fillRect;
    // Expected: a grab (else a trace status).
    bool grab;
    // Serves both outcomes: for a grab it is the status the grab must carry, otherwise the status
    // that must reach the trace hook.
    Status trace;
    // Damage covers the whole frame. The rectangle list is then expected to be empty, so the test
    // still compares its length.
    bool all;
    std::vector<DirtyRect> rects;
    bool full;
    // 0 when the content has the frame's own shape; otherwise the content's width divided by its
    // height.
    double aspect;
    bool surface;
};

// Lets a table entry change a few options and keep the defaults for the rest. It takes a plain
// function pointer, so the lambdas passed in cannot capture anything.
csim::DisplayOptions withOptions(void (*edit)(csim::DisplayOptions&)) {
    csim::DisplayOptions o;
    edit(o);
    return o;
}

// Damage is widened outward to even edges: Fill's {11, 21, 50, 41} becomes {10, 20, 50, 42}. An
// empty dirty list still makes a grab, with no damage, while a missing list or one that is not an
// array makes the whole frame damaged, since nothing tells what changed. A sample without
// attachments, status or image makes no grab and is traced as NoImage.
const SampleCase KSamples[] = {
    {"Fill", {}, 'f', {11, 21, 50, 41}, true, Status::Complete, false, {{10, 20, 50, 42}}, false, 0, true},
    {"EmptyDirtyArray", {}, 'e', {}, true, Status::Complete, false, {}, false, 0, true},
    {"NoDirtyAttachment",
     withOptions([](csim::DisplayOptions& o) { o.omit = {"dirtyRects"}; }),
     'f',
     {0, 0, 8, 8},
     true,
     Status::Complete,
     true,
     {},
     true,
     0,
     true},
    {"DirtyNotAnArray",
     withOptions([](csim::DisplayOptions& o) { o.dirtyRectsNotArray = true; }),
     'f',
     {0, 0, 8, 8},
     true,
     Status::Complete,
     true,
     {},
     true,
     0,
     true},
    {"ContentScaleTwo",
     withOptions([](csim::DisplayOptions& o) {
         // The two scales must cancel out: the filled {21, 7, 31, 17} comes back at the same
         // place, only widened to {20, 6, 32, 18}.
         o.dirtyScale = 2;
         o.contentScale = 2;
     }),
     'f',
     {21, 7, 31, 17},
     true,
     Status::Complete,
     false,
     {{20, 6, 32, 18}},
     false,
     0,
     true},
    {"ContentOriginTimesScaleFactor",
     withOptions([](csim::DisplayOptions& o) {
         o.hasContentRect = true;
         // The origin is multiplied by the scale factor: (8, 4) times 2 moves the filled {0, 0,
         // 10, 10} to {16, 8, 26, 18}. The size equals the frame's, so the aspect stays 0.
         const double r[4] = {8, 4, 1584, 1184};
         std::copy(r, r + 4, o.contentRect);
         o.scaleFactor = 2;
     }),
     'f',
     {0, 0, 10, 10},
     true,
     Status::Complete,
     false,
     {{16, 8, 26, 18}},
     false,
     0,
     true},
    {"DictionariesAndAnOtherElement",
     withOptions([](csim::DisplayOptions& o) {
         // Rectangles given as dictionaries are read like the others, and the foreign element is
         // skipped: one rectangle remains and the frame is not marked full.
         o.dictionaryRects = true;
         o.otherElement = true;
     }),
     'f',
     {4, 4, 8, 8},
     true,
     Status::Complete,
     false,
     {{4, 4, 8, 8}},
     false,
     0,
     true},
    {"WideContentInAFourThreeFrame",
     withOptions([](csim::DisplayOptions& o) {
         o.hasContentRect = true;
         // 1600 by 900 is about 1.78, while the 1584 by 1184 frame is about 1.34, so the content's
         // own aspect has to be reported. The origin is zero and leaves the damage where it was.
         const double r[4] = {0, 0, 1600, 900};
         std::copy(r, r + 4, o.contentRect);
     }),
     'f',
     {0, 0, 8, 8},
     true,
     Status::Complete,
     false,
     {{0, 0, 8, 8}},
     false,
     1600.0 / 900.0,
     true},
    {"Blank", {}, 'b', {}, true, Status::Blank, true, {}, true, 0, false},
    {"Idle", {}, 'i', {}, false, Status::Incomplete, false, {}, false, 0, false},
    {"Surfaceless",
     withOptions([](csim::DisplayOptions& o) { o.surfaceless = true; }),
     'f',
     {0, 0, 8, 8},
     true,
     Status::Complete,
     false,
     {{0, 0, 8, 8}},
     false,
     0,
     false},
    {"NoAttachments",
     withOptions([](csim::DisplayOptions& o) { o.noAttachments = true; }),
     'f',
     {0, 0, 8, 8},
     false,
     Status::NoImage,
     false,
     {},
     false,
     0,
     false},
    {"NoStatus",
     withOptions([](csim::DisplayOptions& o) { o.noStatus = true; }),
     'f',
     {0, 0, 8, 8},
     false,
     Status::NoImage,
     false,
     {},
     false,
     0,
     false},
    {"NoImage",
     withOptions([](csim::DisplayOptions& o) { o.noImage = true; }),
     'f',
     {0, 0, 8, 8},
     false,
     Status::NoImage,
     false,
     {},
     false,
     0,
     false},
};

class SckSamples : public Sources, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(SckSamples, BecomeGrabsOrTraces) {
    const SampleCase& c = GetParam();
    world.setSystemVersion("14.0");
    // Built directly rather than through makeMacSource, so a failed start fails the test instead
    // of falling back to the other source.
    SckSource source(params(1));
    Seen seen;
    seen.install(source);
    ASSERT_TRUE(source.start());
    // The first frame is whole; the case's options apply from the next one.
    ASSERT_TRUE(seen.waitGrabs(1));
    ASSERT_TRUE(csim::setDisplayOptions(KDisplay, c.options));
    if (c.op == 'f') {
        ASSERT_TRUE(csim::fill(KDisplay, c.fillRect, 0xFF112233u));
    }
    if (c.op == 'e') {
        ASSERT_TRUE(csim::fill(KDisplay, {0, 0, 0, 0}, 0xFF112233u));
    }
    if (c.op == 'b') {
        ASSERT_TRUE(csim::blank(KDisplay));
    }
    if (c.op == 'i') {
        ASSERT_TRUE(csim::idle(KDisplay));
    }
    if (c.grab) {
        // The first whole frame plus the one caused by the operation above.
        ASSERT_TRUE(seen.waitGrabs(2));
        const Seen::Copy g = seen.last();
        EXPECT_EQ(g.status, c.trace);
        EXPECT_EQ(g.blank, c.op == 'b');
        EXPECT_EQ(g.dirty.all, c.all);
        EXPECT_EQ(g.full, c.full);
        EXPECT_EQ(g.hasSurface, c.surface);
        // This source gives pixels only when the sample has no surface, and a blank frame gives
        // neither.
        EXPECT_EQ(g.hasPixels, !c.surface && c.op != 'b');
        EXPECT_EQ(g.width, KW);
        EXPECT_EQ(g.nativeWidth, KW);
        EXPECT_EQ(g.moves.count, 0u);
        EXPECT_NEAR(g.contentAspect, c.aspect, 1e-9);
        // Fatal on a mismatch, so the loop below never indexes past the expected rectangles.
        ASSERT_EQ(size_t(g.dirty.count), c.rects.size());
        for (size_t i = 0; i < c.rects.size(); ++i)
            EXPECT_EQ(g.dirty.rects[i], c.rects[i]) << i;
    } else {
        ASSERT_TRUE(seen.waitTrace(c.trace));
        // Checked after the trace has arrived: the count still being 1 shows that the sample did
        // not become a grab as well.
        EXPECT_EQ(seen.grabCount(), 1u);
    }
    source.stop();
}

INSTANTIATE_TEST_SUITE_P(Kinds, SckSamples, ::testing::ValuesIn(KSamples),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sources, SurfacelessSampleThatCannotBeLockedIsTraced) {
    world.setSystemVersion("14.0");
    SckSource source(params(1));
    Seen seen;
    ASSERT_NO_FATAL_FAILURE(startWithFirstGrab(source, seen));
    // A sample with a surface is handed over without pixels, so it is made surfaceless to bring
    // the pixel lock into play.
    ASSERT_NO_FATAL_FAILURE(expectLockFailureTraced(seen, true));
    source.stop();
}

// The conversion alone, without a stream. The rectangle is scaled, shifted by the origin times the
// scale factor, then rounded outward. In the first case x 10.2 times 2 is 20.4, down to 20, and
// the right edge 15.2 times 2 is 30.4, up to 31. In the third, 1 plus 3 times 2 gives 7.
TEST(SckDirtyPixels, ScaledMovedAndWidened) {
    const struct {
        Rect r;
        double contentScale, scaleFactor;
        platform::display::Point origin;
        // converted is the outward-rounded result itself; aligned is the same rectangle once the
        // damage set has moved its edges out to even pixels: top 7 becomes 6, right edge 31
        // becomes 32.
        DirtyRect converted, aligned;
    } cases[] = {
        {{{10.2, 3.7}, {5, 5}}, 2, 1, {0, 0}, {20, 7, 31, 18}, {20, 6, 32, 18}},
        {{{10.2, 3.7}, {5, 5}}, 0, 1, {0, 0}, {10, 3, 16, 9}, {10, 2, 16, 10}},  // a scale of 0 reads as 1
        {{{1, 1}, {2, 2}}, 1, 2, {3, 5}, {7, 11, 9, 13}, {6, 10, 10, 14}},
        {{{0, 0}, {1583.5, 1183.5}}, 1, 1, {0, 0}, {0, 0, 1584, 1184}, {0, 0, 1584, 1184}},
    };
    for (const auto& c : cases) {
        const DirtyRect converted = sckDirtyPixels(c.r, c.contentScale, c.scaleFactor, c.origin);
        EXPECT_EQ(converted, c.converted);
        DirtyRects set;
        set.add(converted);
        set.alignTo(KW, KH, 0);
        ASSERT_EQ(set.count, 1);
        EXPECT_EQ(set.rects[0], c.aligned);
    }
}

TEST_F(Sources, WantedDisplayNotListedStartsOnTheFirstDisplay) {
    world.setSystemVersion("14.0");
    // No display 9 exists in this world. The start succeeds on another display, so the id has to
    // be read back from the source and not taken from the parameters.
    SckSource source(params(1, 9));
    ASSERT_TRUE(source.start());
    EXPECT_EQ(source.displayID(), KDisplay);
    source.stop();
}

struct StopErrorCase {
    const char* name;
    long code;
    bool user;
};

class SckStopped : public Sources, public ::testing::WithParamInterface<StopErrorCase> {};

TEST_P(SckStopped, SetsStoppedAndTheUserFlagOnlyForThePersonsStop) {
    world.setSystemVersion("14.0");
    SckSource source(params(1));
    Seen seen;
    seen.install(source);
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(source.running());
    ASSERT_TRUE(csim::stopStreams(KDisplay, GetParam().code, "why"));
    // The stop arrives asynchronously, so this wait comes before the flags are read. It relies on
    // the source setting them before it writes the line.
    ASSERT_TRUE(lines.wait("ScreenCaptureKit stopped: why", 5s));
    EXPECT_TRUE(source.stopped());
    EXPECT_EQ(source.userStopped(), GetParam().user);
    EXPECT_FALSE(source.running());
    // A display stream that ended by itself is expected to answer the same 3.
    EXPECT_EQ(source.acquire(nullptr), 3);
    source.stop();
}

INSTANTIATE_TEST_SUITE_P(Errors, SckStopped,
                         ::testing::Values(StopErrorCase{"Person", platform::capture::sck::KUserStopped,
                                                         true},
                                           StopErrorCase{"Other", -3815, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stopping without a start must neither set stopped() nor write anything. Both sources run under
// the same line capture, so the two empty lists at the end speak for both.
TEST_F(Sources, StopOfANeverStartedSourceOnlyReleases) {
    SckSource sck(params(1));
    sck.stop();
    EXPECT_FALSE(sck.stopped());
    EXPECT_FALSE(sck.running());
    CgdsSource cgds(params(2));
    cgds.stop();
    EXPECT_FALSE(cgds.stopped());
    EXPECT_TRUE(lines.out().empty());
    EXPECT_TRUE(lines.err().empty());
}

// --- No sink call after stop() ----------------------------------------------------------

class NoSinkAfterStop : public Sources, public ::testing::WithParamInterface<uint32_t> {};

// A painter thread keeps frames coming while sources are started and stopped in four rounds. A
// sink call that begins after stop() has returned is counted in late, which must stay 0.
TEST_P(NoSinkAfterStop, EvenWithFramesStreaming) {
    world.setSystemVersion("14.0");
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    std::atomic<int> delivered{0};
    std::atomic<bool> quit{false};
    std::thread painter([&] {
        uint32_t n = 0;
        while (!quit.load()) {
            // The shift leaves 24 bits, so the scattered colour never touches the top byte, which
            // stays 0xFF. The colour changes from pass to pass so that the fills keep producing
            // frames.
            csim::fill(KDisplay, {0, 0, 64, 64}, 0xFF000000u | (++n * 2654435761u >> 8));
            std::this_thread::sleep_for(2ms);
        }
    });
    for (int round = 0; round < 4; ++round) {
        std::unique_ptr<IMacSource> source = GetParam() == 1
                                                 ? std::unique_ptr<IMacSource>(new SckSource(params(1)))
                                                 : std::unique_ptr<IMacSource>(new CgdsSource(params(2)));
        // Cleared before the new sink is set: the round before left it true, and this round's
        // first grabs would otherwise count as late.
        stopped = false;
        source->setSink([&](const Grab&) {
            if (stopped.load()) ++late;
            ++delivered;
            std::this_thread::sleep_for(1ms);  // a sink still at work when stop() begins
            return true;
        });
        ASSERT_TRUE(source->start());
        const int before = delivered.load();
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        // Stops only once frames are really flowing, after three more grabs, so that stop() meets
        // a busy sink. The 3 s deadline keeps a silent stream from hanging the test.
        while (delivered.load() < before + 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        source->stop();
        stopped = true;
        // The painter still fills about every 2 ms and the source object still exists, so a call
        // that slipped past stop() has time to show up.
        std::this_thread::sleep_for(50ms);
        source.reset();
    }
    quit = true;
    painter.join();
    EXPECT_EQ(late.load(), 0);
    // Four rounds of three grabs make 12, so the test still passes if one round got none (9), but
    // not if the streams hardly ran, when a late count of 0 would prove nothing.
    EXPECT_GT(delivered.load(), 8);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoSinkAfterStop, ::testing::Values(1u, 2u), [](const auto& info) {
    return info.param == 1 ? "ScreenCaptureKit" : "DisplayStream";
});

// --- Display streams ---------------------------------------------------------------------

struct DepthCase {
    const char* name;
    bool eightBitVariable;
    bool tenBitRefused;
    bool deep;
    const char* line;
};

class CgdsDepth : public Sources, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(CgdsDepth, TenBitUnlessRefusedOrAskedForEight) {
    const DepthCase& c = GetParam();
    if (c.eightBitVariable) ::setenv("VY_CAPTURE_8BIT", "", 1);
    if (c.tenBitRefused) {
        csim::Options o;
        // The simulated system now refuses ten-bit streams. start() must still succeed, with an
        // eight-bit one.
        o.tenBit = false;
        ASSERT_TRUE(csim::setOptions(o));
    }
    CgdsSource source(params(2));
    Seen seen;
    seen.install(source);
    // Kept in a variable so that the environment variable is removed before the assertion can
    // leave the test; otherwise it would carry over into later tests.
    const bool started = source.start();
    ::unsetenv("VY_CAPTURE_8BIT");
    ASSERT_TRUE(started);
    EXPECT_EQ(source.deepSurface(), c.deep);
    if (*c.line) {
        EXPECT_EQ(lines.count(c.line), 1u);
    }
    // Exactly one such line, so a refused ten-bit attempt must not announce itself as started.
    EXPECT_EQ(lines.count("started CGDisplayStream on display 1 at 1584x1184"), 1u);
    ASSERT_TRUE(seen.waitGrabs(1));
    // Unlike the ScreenCaptureKit source, this one gives the surface and its locked pixels
    // together.
    EXPECT_TRUE(seen.last().hasSurface && seen.last().hasPixels);
    source.stop();
}

INSTANTIATE_TEST_SUITE_P(Depths, CgdsDepth,
                         ::testing::Values(DepthCase{"TenBit", false, false, true,
                                                     "capturing 10 bits per channel"},
                                           DepthCase{"EightBitAsked", true, false, false, ""},
                                           DepthCase{"TenBitRefused", false, true, false,
                                                     "10-bit capture refused, falling back to 8-bit"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sources, DisplayStreamNamesTheColourSpace) {
    const struct {
        bool has;
        const char* name;
        const char* line;  // "" when none
    } cases[] = {
        {true, "Display P3", "capturing in the display's colour space (Display P3)"},
        {true, "", "capturing in the display's colour space (unnamed profile)"},
        {false, "", ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(dsim::update([&](dsim::World& w) {
            w.displays[0].hasColorSpace = c.has;
            w.displays[0].colorSpace = c.name;
        }));
        // Takes the log sink over from the fixture's lines, so each case counts from zero. Its
        // destructor removes the sink altogether, so the fixture's lines receives nothing more in
        // this test.
        Lines caseLines;
        CgdsSource source(params(2));
        ASSERT_TRUE(source.start());
        // Looks for the common beginning first, which also proves that no such line appears for a
        // display without a colour space.
        EXPECT_EQ(caseLines.count("capturing in the display's colour space"), *c.line ? 1u : 0u) << c.name;
        if (*c.line) {
            EXPECT_EQ(caseLines.count(c.line), 1u);
        }
        source.stop();
    }
}

TEST_F(Sources, DisplayStreamThatEndsByItselfReportsOnceAndOwnStopNever) {
    CgdsSource source(params(2));
    Seen seen;
    ASSERT_NO_FATAL_FAILURE(startWithFirstGrab(source, seen));
    ASSERT_TRUE(csim::stopStreams(KDisplay, -1, "gone"));
    ASSERT_TRUE(seen.waitTrace(Status::Stopped));
    // Waited for separately, because the trace and the line need not arrive at the same moment.
    ASSERT_TRUE(lines.wait("CAPTURE_INFO:cgStopped|1", 2s));
    EXPECT_TRUE(source.stopped());
    EXPECT_EQ(source.acquire(nullptr), 3);
    source.stop();

    CgdsSource second(params(2));
    ASSERT_TRUE(second.start());
    second.stop();
    // stopped() tells of a stream that ended without being asked to, so the owner's own stop()
    // leaves it false.
    EXPECT_FALSE(second.stopped());
    // Counted over both sources: the one line belongs to the first, and the second's stop added
    // none.
    EXPECT_EQ(lines.count("CAPTURE_INFO:cgStopped|"), 1u);
}

TEST_F(Sources, DisplayStreamTracesIdleFramesAndFailedLocks) {
    CgdsSource source(params(2));
    Seen seen;
    ASSERT_NO_FATAL_FAILURE(startWithFirstGrab(source, seen));
    ASSERT_TRUE(csim::idle(KDisplay));
    ASSERT_TRUE(seen.waitTrace(Status::Incomplete));
    // The surface is kept here: this source locks the pixels even when there is one, so the
    // failure shows without removing it.
    ASSERT_NO_FATAL_FAILURE(expectLockFailureTraced(seen, false));
    source.stop();
}

TEST_F(Sources, DisplayStreamIntervalChangeRestartsAndAFailedRestartMarksItStopped) {
    CgdsSource source(params(2));
    ASSERT_TRUE(source.start());
    source.wantInterval(16667);  // unchanged: nothing
    EXPECT_EQ(lines.count("started CGDisplayStream"), 1u);
    source.wantInterval(33333);
    // Read straight after the call without waiting, so wantInterval must have finished the restart
    // by the time it returns.
    EXPECT_EQ(lines.count("started CGDisplayStream"), 2u);
    EXPECT_FALSE(source.stopped());
    csim::Failure failure;
    failure.error = -1;
    // Set only now, so the first start and the restart above succeed and just the next one fails.
    ASSERT_TRUE(csim::setFailure("displayStreamStart", failure));
    source.wantInterval(50000);
    EXPECT_TRUE(source.stopped());
    source.stop();
}

// A stop acknowledged only after the source gave up waiting (2 s) and was
// destroyed, or restarted: the late acknowledgement must touch nothing.
class LateStopAck : public Sources, public ::testing::WithParamInterface<bool> {};

TEST_P(LateStopAck, FindsNoSourceOrOnlyALaterStart) {
    csim::Options o;
    // Longer than the 2 s that the source waits, so stop() gives up and returns about a second
    // before the acknowledgement arrives.
    o.stopAckMs = 3000;
    ASSERT_TRUE(csim::setOptions(o));
    auto source = std::make_unique<CgdsSource>(params(2));
    Seen seen;
    ASSERT_NO_FATAL_FAILURE(startWithFirstGrab(*source, seen));
    // Taken before stop(), because the acknowledgement's 3 s run from there. Sleeping until 3.5 s
    // after this point leaves half a second of margin, however long stop() itself took.
    const auto stopAt = std::chrono::steady_clock::now();
    source->stop();
    EXPECT_EQ(lines.count("CGDisplayStream did not acknowledge the stop; releasing it anyway"), 1u);
    const bool restart = GetParam();
    if (restart) {
        ASSERT_TRUE(source->start());
    } else {
        source.reset();
    }
    // The acknowledgement comes 3 s after the stop.
    std::this_thread::sleep_until(stopAt + 3500ms);
    // The late acknowledgement must not be taken for a stream that ended by itself, neither by a
    // destroyed source nor by the stream started since.
    EXPECT_EQ(lines.count("CAPTURE_INFO:cgStopped|"), 0u);
    if (restart) {
        EXPECT_FALSE(source->stopped());
        // One more grab than this after the fill shows that the new stream still delivers and was
        // not ended by the old one's acknowledgement.
        const size_t before = seen.grabCount();
        ASSERT_TRUE(csim::fill(KDisplay, {0, 0, 8, 8}, 0xFF0A0B0Cu));
        EXPECT_TRUE(seen.waitGrabs(before + 1));
        // Back to a prompt acknowledgement, so the last stop() does not wait out its 2 s again.
        o.stopAckMs = 0;
        ASSERT_TRUE(csim::setOptions(o));
        source->stop();
    }
}

INSTANTIATE_TEST_SUITE_P(Then, LateStopAck, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Restarted" : "Destroyed"; });

TEST_F(Sources, NineMovesOfOneFrameKeepEightAndDamageTheNinth) {
    CgdsSource source(params(2));
    Seen seen;
    ASSERT_NO_FATAL_FAILURE(startWithFirstGrab(source, seen));
    // Nine moves in one update of the world, so they travel in one frame.
    ASSERT_TRUE(platform::world::update(csim::KWorldFile, [](platform::world::Json& root) {
        platform::world::Json displays = root["displays"];
        platform::world::Json entry = displays[std::to_string(KDisplay)];
        platform::world::Json ops = entry["ops"];
        for (int i = 0; i < 9; ++i) {
            platform::world::Json op = platform::world::Json::object();
            op.set("seq", 1000 + i);
            op.set("kind", "move");
            platform::world::Json rect = platform::world::Json::array();
            // The source rectangle as left, top, right, bottom. For i = 8 it is {320, 200, 340,
            // 220}, and dy of -100 puts its destination at {320, 100, 340, 120}.
            for (const int v : {40 * i, 200, 40 * i + 20, 220})
                rect.push(v);
            op.set("rect", rect);
            op.set("dx", 0);
            op.set("dy", -100);
            ops.push(op);
        }
        entry.set("ops", ops);
        displays.set(std::to_string(KDisplay), entry);
        root.set("displays", displays);
    }));
    ASSERT_TRUE(seen.waitGrabs(2));
    const Seen::Copy g = seen.last();
    ASSERT_EQ(g.moves.count, 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        // A move record holds the destination, not the source, followed by the delta: the top 200
        // less 100 gives 100.
        EXPECT_EQ(g.moves.moves[i], (MoveRecord{int32_t(40 * i), 100, int32_t(40 * i + 20), 120, 0, -100}))
            << i;
    }
    // The ninth: its destination and its source as damage.
    ASSERT_EQ(g.dirty.count, 2);
    EXPECT_EQ(g.dirty.rects[0], (DirtyRect{320, 100, 340, 120}));
    EXPECT_EQ(g.dirty.rects[1], (DirtyRect{320, 200, 340, 220}));
    EXPECT_FALSE(g.full);
    source.stop();
}

// --- The display stream's damage and moves, rectangle by rectangle -------------------------

struct UpdateCase {
    const char* name;
    bool haveRects, haveDelta;
    // Origin and size as the stream reports them, with fractions allowed. Dirty and refreshed
    // rectangles both end up as damage, and moved ones are given at their source.
    std::vector<Rect> dirty, refreshed, moved;
    // One delta for all moved rectangles, rounded to whole pixels: (0.4, -39.6) counts as (0,
    // -40). A zero delta, or haveDelta being false, drops the moves without adding damage.
    double dx, dy;
    bool all;
    std::vector<DirtyRect> damage;
    std::vector<MoveRecord> moves;
};

// One more than a grab keeps. The ninth starts at x 320, so it turns into damage at its
// destination {320, 260, 340, 280} and its source {320, 300, 340, 320}.
std::vector<Rect> nineMoves() {
    std::vector<Rect> moved;
    for (int i = 0; i < 9; ++i)
        moved.push_back({{40.0 * i, 300}, {20, 20}});
    return moved;
}

// What is left of nineMoves() under a delta of (0, -40): tops move from 300 to 260, and i stops at
// 7.
std::vector<MoveRecord> eightMoves() {
    std::vector<MoveRecord> moves;
    for (int i = 0; i < 8; ++i)
        moves.push_back({40 * i, 260, 40 * i + 20, 280, 0, -40});
    return moves;
}

// Damage is rounded outward, widened to even edges and clamped: {3.5, 7.2} sized 10 by 10 becomes
// {2, 6, 14, 18}, and a rectangle wholly outside vanishes. In the crossing case the second move
// lands on the first one's source at y 100, so the result would depend on the order; both become
// damage, and the shared rectangle is listed once. A move whose destination lies off the surface
// damages only its source, and the other move of that update is kept.
const UpdateCase KUpdates[] = {
    {"NoUpdate", false, false, {}, {}, {}, 0, 0, true, {}, {}},
    {"NothingListed", true, true, {}, {}, {}, 0, 0, false, {}, {}},
    {"DirtyWidenedToEvenPixels",
     true,
     true,
     {{{3.5, 7.2}, {10, 10}}},
     {},
     {},
     0,
     0,
     false,
     {{2, 6, 14, 18}},
     {}},
    {"RefreshedToo",
     true,
     true,
     {{{0, 0}, {4, 4}}},
     {{{100, 100}, {4, 4}}},
     {},
     0,
     0,
     false,
     {{0, 0, 4, 4}, {100, 100, 104, 104}},
     {}},
    {"EmptyRectanglesIgnored", true, true, {{{5, 5}, {0, 9}}}, {{{5, 5}, {9, -1}}}, {}, 0, 0, false, {}, {}},
    {"ClampedToTheSurface",
     true,
     true,
     {{{1580, 1180}, {40, 40}}, {{-30, -30}, {10, 10}}},
     {},
     {},
     0,
     0,
     false,
     {{1580, 1180, 1584, 1184}},
     {}},
    {"MoveUp", true, true, {}, {}, {{{0, 100}, {500, 200}}}, 0, -40, false, {}, {{0, 60, 500, 260, 0, -40}}},
    {"DeltaRounded",
     true,
     true,
     {},
     {},
     {{{0, 100}, {10, 10}}},
     0.4,
     -39.6,
     false,
     {},
     {{0, 60, 10, 70, 0, -40}}},
    {"NoDelta", true, true, {}, {}, {{{0, 100}, {10, 10}}}, 0, 0, false, {}, {}},
    {"DeltaFunctionMissing", true, false, {}, {}, {{{0, 100}, {10, 10}}}, 0, -40, false, {}, {}},
    {"NinthMoveBecomesDamage",
     true,
     true,
     {},
     {},
     nineMoves(),
     0,
     -40,
     false,
     {{320, 260, 340, 280}, {320, 300, 340, 320}},
     eightMoves()},
    {"CrossingMovesBecomeDamage",
     true,
     true,
     {},
     {},
     {{{0, 100}, {10, 10}}, {{0, 140}, {10, 10}}},
     0,
     -40,
     false,
     {{0, 60, 10, 70}, {0, 100, 10, 110}, {0, 140, 10, 150}},
     {}},
    {"MoveLeavingTheSurfaceBecomesDamage",
     true,
     true,
     {},
     {},
     {{{0, 10}, {10, 10}}, {{100, 500}, {10, 10}}},
     0,
     -40,
     false,
     {{0, 10, 10, 20}},
     {{100, 460, 110, 470, 0, -40}}},
};

// Needs no simulated world: applyCgdsUpdate is called directly with plain rectangles.
class CgdsUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(CgdsUpdate, GivesTheGrabsDamageAndMoves) {
    const UpdateCase& c = GetParam();
    CgdsUpdateRects u;
    u.haveRects = c.haveRects;
    u.haveDelta = c.haveDelta;
    // Only pointers and counts are passed, so the vectors must outlive the call; they belong to
    // the test's parameter. An empty vector may give a null pointer, always with a count of 0.
    u.dirty = c.dirty.data();
    u.dirtyCount = c.dirty.size();
    u.refreshed = c.refreshed.data();
    u.refreshedCount = c.refreshed.size();
    u.moved = c.moved.data();
    u.movedCount = c.moved.size();
    u.dx = c.dx;
    u.dy = c.dy;
    Grab grab;
    applyCgdsUpdate(u, KW, KH, grab);
    EXPECT_EQ(grab.dirty.all, c.all);
    // Compared with the same expectation as dirty.all: without update rectangles both are set, and
    // listed damage leaves both false.
    EXPECT_EQ(grab.full, c.all);
    ASSERT_EQ(size_t(grab.dirty.count), c.damage.size());
    for (size_t i = 0; i < c.damage.size(); ++i)
        EXPECT_EQ(grab.dirty.rects[i], c.damage[i]) << i;
    ASSERT_EQ(grab.moves.count, c.moves.size());
    for (size_t i = 0; i < c.moves.size(); ++i)
        EXPECT_EQ(grab.moves.moves[i], c.moves[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Updates, CgdsUpdate, ::testing::ValuesIn(KUpdates),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro::test
