// Screen streams and display streams over a simulated display (no X): exact
// damage and moves, pictures equal to the world's, failures of each call, the
// person's stop, the display stream's function table and stop
// acknowledgement, and surface lock failures.
#include "platform/capture/CaptureSim.h"
#include "platform/capture/DisplayStream.h"
#include "platform/capture/ScreenCaptureKit.h"
#include "platform/display/DisplaySim.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::capture {
namespace {

using namespace std::chrono_literals;
constexpr uint32_t KId = display::sim::KDefaultDisplayId;
// Both sides are even, so the half-size test can halve them exactly: 792 by 592.
constexpr int KW = 1584, KH = 1184;

// The derived parameterised suites inherit this set-up and share the one static sWorld. gtest runs
// suites one after another, so each suite makes a world of its own and drops it before the next
// suite starts.
class CaptureSim : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::unsetenv("DISPLAY");
        sWorld = std::make_unique<tavro_test::OwnWorld>("capture-sim");
    }
    static void TearDownTestSuite() { sWorld.reset(); }
    static inline std::unique_ptr<tavro_test::OwnWorld> sWorld;
    // Tests leave behind changed pictures, options, pending failures and plugged displays, so both
    // simulations go back to their defaults before each test. The time factor is set to 1 because
    // the tests compare delays with fixed limits in milliseconds.
    void SetUp() override {
        ASSERT_TRUE(sim::reset());
        ASSERT_TRUE(display::sim::reset());
        world::setTimeFactor(1.0);
    }
};

// One received frame, copied out of the sample.
struct Received {
    // Stays -1 when the sample carries no attachments, so a missing status can't be mistaken for
    // one that was delivered.
    int status = -1;
    bool hasAttachments = false;
    std::vector<sck::AttachmentValue> dirty;
    sck::AttachmentValue::Kind dirtyKind = sck::AttachmentValue::Kind::Missing;
    // Packed rows of width pixels with no padding. Empty when the sample had no image or its
    // surface could not be locked; in the second case width, height and lockResult are still
    // filled in.
    std::vector<uint32_t> pixels;
    int width = 0, height = 0;
    bool surface = false;
    int lockResult = 0;
};

// Serves as both the stream's output and its delegate. Callbacks store what they get under the
// mutex and signal the condition variable, on which the test thread waits.
class Recorder : public sck::StreamOutput, public sck::StreamDelegate {
public:
    void didOutputSampleBuffer(sck::Stream&, const sck::SampleBuffer& sample, sck::OutputType) override {
        Received r;
        const sck::FrameInfo* info = sample.attachments();
        r.hasAttachments = info != nullptr;
        if (info) {
            r.status = int(info->status.number);
            r.dirtyKind = info->dirtyRects.kind;
            r.dirty = info->dirtyRects.items;
        }
        if (sck::ImageBuffer* image = sample.imageBuffer()) {
            r.width = image->width();
            r.height = image->height();
            r.surface = image->surface() != nullptr;
            r.lockResult = image->lockBaseAddress(KLockReadOnly);
            // Pixels are read and the lock given back only after a successful lock; a failed one
            // leaves just its code in lockResult for the test to check.
            if (r.lockResult == KSurfaceSuccess) {
                const auto* base = static_cast<const uint8_t*>(image->baseAddress());
                r.pixels.resize(size_t(r.width) * size_t(r.height));
                // Copied row by row because a surface's row may be longer than its pixels: at
                // width 1584 a row holds 6336 bytes of picture, while the next row starts
                // bytesPerRow further on. The packed result can then be compared directly with
                // expectedPicture().
                for (int y = 0; y < r.height; ++y) {
                    std::memcpy(&r.pixels[size_t(y) * size_t(r.width)],
                                base + size_t(y) * image->bytesPerRow(), size_t(r.width) * 4);
                }
                image->unlockBaseAddress(KLockReadOnly);
            }
        }
        // Taken only after the pixels are copied, so a test waiting on or reading earlier frames
        // isn't held up by the copying.
        std::lock_guard lock(mutex);
        frames.push_back(std::move(r));
        changed.notify_all();
    }
    void didStopWithError(sck::Stream&, const sck::Error* error) override {
        std::lock_guard lock(mutex);
        // A stop without an error is stored as 1, since 0 means that no stop has been reported.
        stopCode = error ? error->code : 1;
        changed.notify_all();
    }
    // Waits for frame number n (0-based).
    bool waitFrames(size_t n, std::chrono::milliseconds limit = 3s) {
        std::unique_lock lock(mutex);
        // n is compared with the number of frames received, so waitFrames(2) returns true once
        // frame(1) can be read. On timeout it returns false, which one test uses to show that no
        // further frame came.
        return changed.wait_for(lock, limit, [&] { return frames.size() >= n; });
    }
    // Returns a copy, because a later push_back may move the vector's elements once the mutex is
    // released. An index not yet received throws from at().
    Received frame(size_t i) {
        std::lock_guard lock(mutex);
        return frames.at(i);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Received> frames;
    long stopCode = 0;
};

// Waits for a completion with a deadline.
struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    long code = 0;
    // Turns the callback into state that can be waited on: a null error is stored as code 0, any
    // other error as its own code.
    sck::Completion completion() {
        return [this](const sck::Error* error) {
            std::lock_guard lock(mutex);
            called = true;
            code = error ? error->code : 0;
            done.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds limit = 3s) {
        std::unique_lock lock(mutex);
        // The predicate looks at called, so a completion that ran before the wait began still
        // counts and its notification isn't missed. The result is false if the limit passes first,
        // and code then keeps its initial 0.
        return done.wait_for(lock, limit, [&] { return called; });
    }
};

struct Running {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<sck::Stream> stream;
    dispatch::Queue queue = dispatch::Queue::serial("test.samples");
};

// Returns only when the first frame has been recorded, so callers can read frame(0) at once and
// expect their next change in frame(1). It returns void because gtest's ASSERT macros need that; a
// failed one leaves this helper, not the calling test.
void startStream(Running& run, int width = KW, int height = KH) {
    sck::StreamConfiguration config;
    config.width = width;
    config.height = height;
    config.minimumFrameInterval = 0.005;
    // The recorder is given here as the delegate, which hears of stops, and again below as the
    // output, which receives the samples on run.queue.
    run.stream = sck::Stream::create(sck::ContentFilter(sck::ShareableDisplay{KId}), config, run.recorder);
    ASSERT_TRUE(run.stream);
    sck::Error error;
    ASSERT_TRUE(run.stream->addStreamOutput(run.recorder, sck::OutputType::Screen, run.queue, &error));
    Wait started;
    run.stream->startCapture(started.completion());
    ASSERT_TRUE(started.wait());
    ASSERT_EQ(started.code, 0);
    ASSERT_TRUE(run.recorder->waitFrames(1));
}

void stopStream(Running& run) {
    Wait stopped;
    run.stream->stopCapture(stopped.completion());
    ASSERT_TRUE(stopped.wait());
}

display::Rect rectOf(const sck::AttachmentValue& v) {
    return v.rect;
}

TEST_F(CaptureSim, FirstFrameWholeThenExactlyTheFilledRectangle) {
    Running run;
    startStream(run);
    const Received first = run.recorder->frame(0);
    EXPECT_EQ(first.status, sck::KFrameComplete);
    ASSERT_EQ(first.dirty.size(), 1u);
    EXPECT_EQ(rectOf(first.dirty[0]).size.width, KW);
    EXPECT_EQ(first.pixels, sim::expectedPicture(KId, KW, KH));

    // The four numbers are left, top, right and bottom, while the reported rectangle has an origin
    // and a size: 133 - 100 gives width 33 and 70 - 50 gives height 20.
    ASSERT_TRUE(sim::fill(KId, {100, 50, 133, 70}, 0xFF00FF00));
    ASSERT_TRUE(run.recorder->waitFrames(2));
    const Received second = run.recorder->frame(1);
    ASSERT_EQ(second.dirty.size(), 1u);
    const display::Rect r = rectOf(second.dirty[0]);
    EXPECT_EQ(r.origin.x, 100);
    EXPECT_EQ(r.origin.y, 50);
    EXPECT_EQ(r.size.width, 33);
    EXPECT_EQ(r.size.height, 20);
    // Although only 33 by 20 pixels are reported as damage, the delivered picture is the whole
    // screen with the fill in it.
    EXPECT_EQ(second.pixels, sim::expectedPicture(KId, KW, KH));

    // Nothing happens: nothing is delivered.
    EXPECT_FALSE(run.recorder->waitFrames(3, 300ms));
    stopStream(run);
}

TEST_F(CaptureSim, BlankFrameAndScaledDelivery) {
    Running run;
    startStream(run, KW / 2, KH / 2);
    EXPECT_EQ(run.recorder->frame(0).width, KW / 2);
    EXPECT_EQ(run.recorder->frame(0).pixels, [] {
        const std::vector<uint32_t> full = sim::expectedPicture(KId, KW, KH);
        std::vector<uint32_t> half(size_t(KW / 2) * (KH / 2));
        // Half-size delivery is expected to take every second pixel of every second row, without
        // blending. Pixel (3, 5) of the small picture, index 5 * 792 + 3 = 3963, comes from (6,
        // 10) of the full one, index 10 * 1584 + 6 = 15846.
        for (int y = 0; y < KH / 2; ++y) {
            for (int x = 0; x < KW / 2; ++x)
                half[size_t(y) * (KW / 2) + x] = full[size_t(2 * y) * KW + 2 * x];
        }
        return half;
    }());
    ASSERT_TRUE(sim::blank(KId));
    ASSERT_TRUE(run.recorder->waitFrames(2));
    const Received blank = run.recorder->frame(1);
    EXPECT_EQ(blank.status, sck::KFrameBlank);
    // The blank sample still counts as a frame and has a status, but the recorder got no picture
    // from it.
    EXPECT_TRUE(blank.pixels.empty());
    stopStream(run);
}

TEST_F(CaptureSim, PersonsStopReachesTheDelegateOnce) {
    Running run;
    startStream(run);
    ASSERT_TRUE(sim::stopStreams(KId, sck::KUserStopped, "The user stopped the stream."));
    std::unique_lock lock(run.recorder->mutex);
    // The delegate is called on another thread, so the test waits for stopCode to leave 0.
    // wait_for gives up the mutex while it sleeps, which lets didStopWithError() take it.
    ASSERT_TRUE(run.recorder->changed.wait_for(lock, 3s, [&] { return run.recorder->stopCode != 0; }));
    EXPECT_EQ(run.recorder->stopCode, sck::KUserStopped);
}

// One way of describing a frame: arrange alters the default options, and the other fields say what
// the recorder should then find in the first frame.
struct AttachmentCase {
    const char* name;
    void (*arrange)(sim::DisplayOptions&);
    bool hasAttachments;
    sck::AttachmentValue::Kind dirtyKind;
    size_t dirtyCount;  // of the first frame
};

// Absent attachments and an absent dirtyRects key both read as Missing; hasAttachments tells them
// apart. A value of the wrong type keeps its own kind with no items, and OtherElement yields an
// array with one item more than Plain.
const AttachmentCase KAttachmentCases[] = {
    {"Plain", [](sim::DisplayOptions&) {}, true, sck::AttachmentValue::Kind::Array, 1},
    {"None", [](sim::DisplayOptions& o) { o.noAttachments = true; }, false,
     sck::AttachmentValue::Kind::Missing, 0},
    {"NoDirty", [](sim::DisplayOptions& o) { o.omit = {"dirtyRects"}; }, true,
     sck::AttachmentValue::Kind::Missing, 0},
    {"NotArray", [](sim::DisplayOptions& o) { o.dirtyRectsNotArray = true; }, true,
     sck::AttachmentValue::Kind::Number, 0},
    {"OtherElement", [](sim::DisplayOptions& o) { o.otherElement = true; }, true,
     sck::AttachmentValue::Kind::Array, 2},
};

class Attachments : public CaptureSim, public ::testing::WithParamInterface<AttachmentCase> {};

TEST_P(Attachments, DescribeTheFrameAsAsked) {
    const AttachmentCase& c = GetParam();
    sim::DisplayOptions options;
    c.arrange(options);
    // Set before the stream starts, because the expectations are about frame(0), which has already
    // been delivered when startStream() returns.
    ASSERT_TRUE(sim::setDisplayOptions(KId, options));
    Running run;
    startStream(run);
    const Received first = run.recorder->frame(0);
    EXPECT_EQ(first.hasAttachments, c.hasAttachments);
    EXPECT_EQ(first.dirtyKind, c.dirtyKind);
    EXPECT_EQ(first.dirty.size(), c.dirtyCount);
    stopStream(run);
}

INSTANTIATE_TEST_SUITE_P(Each, Attachments, ::testing::ValuesIn(KAttachmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureSim, SurfacelessFramesAndLockFailures) {
    sim::DisplayOptions options;
    options.surfaceless = true;
    // One failure is asked for: the first frame's lock uses it up, and the second frame's lock
    // succeeds.
    options.failLocks = 1;
    ASSERT_TRUE(sim::setDisplayOptions(KId, options));
    Running run;
    startStream(run);
    EXPECT_FALSE(run.recorder->frame(0).surface);
    EXPECT_EQ(run.recorder->frame(0).lockResult, KSurfaceLockFailed);
    ASSERT_TRUE(sim::fill(KId, {0, 0, 4, 4}, 0xFF0000FF));
    ASSERT_TRUE(run.recorder->waitFrames(2));
    EXPECT_EQ(run.recorder->frame(1).lockResult, KSurfaceSuccess);
    // The first frame's pixels were lost to the failed lock, yet the second holds the complete
    // picture and not just the 4 by 4 fill.
    EXPECT_EQ(run.recorder->frame(1).pixels, sim::expectedPicture(KId, KW, KH));
    stopStream(run);
}

// A call by name, the failure to plant for it, and the outcome: whether its completion arrives
// within the 1 s wait, and with which code. Rows that don't complete expect 0, the value Wait
// starts with.
struct CallCase {
    const char* call;
    sim::Failure failure;
    bool completes;  // within 1 s
    long code;
};

// A call can miss the limit in two ways here: by a failure that never answers, or by a delay of
// 6000, well beyond the 1 s the test waits.
const CallCase KCallCases[] = {
    {"shareableContent", {-3801, "denied", 0, false, 1}, true, -3801},
    {"shareableContent", {0, "", 0, true, 1}, false, 0},
    {"startCapture", {-3802, "refused", 0, false, 1}, true, -3802},
    {"startCapture", {0, "", 6000, false, 1}, false, 0},
    {"updateConfiguration", {-3805, "bad", 0, false, 1}, true, -3805},
    {"stopCapture", {0, "", 0, true, 1}, false, 0},
};

class Calls : public CaptureSim, public ::testing::WithParamInterface<CallCase> {};

TEST_P(Calls, FailOrHangAsTheWorldSays) {
    const CallCase& c = GetParam();
    Running run;
    // Updating and stopping need a stream that already runs. It is started before the failure is
    // planted, so the set-up itself goes through undisturbed.
    if (std::string(c.call) != "shareableContent" && std::string(c.call) != "startCapture") startStream(run);
    ASSERT_TRUE(sim::setFailure(c.call, c.failure));
    Wait wait;
    const std::string call = c.call;
    if (call == "shareableContent") {
        sck::getShareableContent(
            [&wait](std::shared_ptr<const sck::ShareableContent>, std::shared_ptr<const sck::Error> e) {
                std::lock_guard lock(wait.mutex);
                wait.called = true;
                wait.code = e ? e->code : 0;
                wait.done.notify_all();
            });
    } else if (call == "startCapture") {
        // No output is added and the configuration is the default one, since this case looks only
        // at the completion and not at frames.
        run.stream = sck::Stream::create(sck::ContentFilter(sck::ShareableDisplay{KId}), {}, run.recorder);
        run.stream->startCapture(wait.completion());
    } else if (call == "updateConfiguration") {
        run.stream->updateConfiguration({}, wait.completion());
    } else {
        run.stream->stopCapture(wait.completion());
    }
    EXPECT_EQ(wait.wait(1s), c.completes);
    EXPECT_EQ(wait.code, c.code);
    // The failure was used up: the next call works.
    if (call == "shareableContent") {
        Wait again;
        sck::getShareableContent([&again](std::shared_ptr<const sck::ShareableContent> content,
                                          std::shared_ptr<const sck::Error>) {
            std::lock_guard lock(again.mutex);
            // called becomes true only if the content lists exactly the default display. A wrong
            // answer therefore shows up as a timeout of again.wait().
            again.called = content && content->displays.size() == 1 && content->displays[0].displayID == KId;
            again.done.notify_all();
        });
        EXPECT_TRUE(again.wait());
    }
}

// startCapture and shareableContent each occur twice in the table, and gtest needs unique names,
// so the outcome is added: startCaptureFails and startCaptureHangs.
INSTANTIATE_TEST_SUITE_P(Each, Calls, ::testing::ValuesIn(KCallCases), [](const auto& info) {
    return std::string(info.param.call) + (info.param.completes ? "Fails" : "Hangs");
});

// Display streams.
struct Table {
    cgds::CreateWithDispatchQueueFn create = nullptr;
    cgds::StartFn start = nullptr;
    cgds::StopFn stop = nullptr;
    cgds::UpdateGetRectsFn rects = nullptr;
    cgds::UpdateGetMovedRectsDeltaFn delta = nullptr;
    const char* showCursorKey = nullptr;
};

// Looks up the functions by name, as a program without a link-time dependency would, and returns
// true only if every entry was found. Without a framework handle it returns before touching the
// table.
bool resolve(Table* t) {
    void* handle = cgds::frameworkOpen(cgds::KFrameworkPath, cgds::KOpenLazy | cgds::KOpenNoLoad);
    if (!handle) return false;
    t->create = reinterpret_cast<cgds::CreateWithDispatchQueueFn>(
        cgds::frameworkSymbol(handle, cgds::KCreateWithDispatchQueueName));
    t->start = reinterpret_cast<cgds::StartFn>(cgds::frameworkSymbol(handle, cgds::KStartName));
    t->stop = reinterpret_cast<cgds::StopFn>(cgds::frameworkSymbol(handle, cgds::KStopName));
    t->rects =
        reinterpret_cast<cgds::UpdateGetRectsFn>(cgds::frameworkSymbol(handle, cgds::KUpdateGetRectsName));
    t->delta = reinterpret_cast<cgds::UpdateGetMovedRectsDeltaFn>(
        cgds::frameworkSymbol(handle, cgds::KUpdateGetMovedRectsDeltaName));
    // This symbol is the address of a variable that holds the string pointer, so it is read
    // through once; the function symbols above are used as addresses directly. The null check must
    // come before that read.
    if (void* key = cgds::frameworkSymbol(handle, cgds::KShowCursorKeyName))
        t->showCursorKey = *static_cast<const char* const*>(key);
    return t->create && t->start && t->stop && t->rects && t->delta && t->showCursorKey;
}

TEST_F(CaptureSim, FunctionTablePresentOrMissing) {
    Table t;
    EXPECT_TRUE(resolve(&t));
    EXPECT_STREQ(t.showCursorKey, "kCGDisplayStreamShowCursor");
    sim::Options options;
    // Taking away a single symbol is enough to make resolve() fail, as it needs all of them.
    options.missingSymbols = {cgds::KStopName};
    ASSERT_TRUE(sim::setOptions(options));
    EXPECT_FALSE(resolve(&t));
    options = {};
    options.framework = false;
    ASSERT_TRUE(sim::setOptions(options));
    EXPECT_EQ(cgds::frameworkOpen(cgds::KFrameworkPath, cgds::KOpenLazy), nullptr);
}

// Each handler call adds one entry to statuses, dirty, moved and deltas, so the same index in all
// four describes the same update. The mutex guards every field.
struct CgFrames {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> statuses;
    std::vector<std::vector<display::Rect>> dirty, moved;
    std::vector<std::pair<double, double>> deltas;
    bool deep = false;
};

// The handler holds its own share of frames and its own copy of the table, so it doesn't depend on
// the test's locals while the stream keeps it.
cgds::FrameHandler recordInto(std::shared_ptr<CgFrames> frames, const Table& t) {
    return [frames, t](int status, uint64_t, Surface* surface, const cgds::Update* update) {
        std::lock_guard lock(frames->mutex);
        frames->statuses.push_back(status);
        size_t n = 0;
        const display::Rect* d = t.rects(update, cgds::KUpdateDirtyRects, &n);
        frames->dirty.emplace_back(d, d + n);
        const display::Rect* m = t.rects(update, cgds::KUpdateMovedRects, &n);
        frames->moved.emplace_back(m, m + n);
        double dx = 0, dy = 0;
        t.delta(update, &dx, &dy);
        frames->deltas.emplace_back(dx, dy);
        // Updates without a surface leave deep as it was, so it tells the format of the last
        // surface seen.
        if (surface) frames->deep = surface->pixelFormat() == KPixelFormatL10R;
        frames->changed.notify_all();
    };
}

TEST_F(CaptureSim, DisplayStreamReportsNineMovesWithTheirDeltaAndAcknowledgesItsStop) {
    Table t;
    ASSERT_TRUE(resolve(&t));
    sim::Options options;
    // Delays the stopped status, so that the test can tell the return of stop() from the
    // acknowledgement that arrives later through the handler.
    options.stopAckMs = 300;
    ASSERT_TRUE(sim::setOptions(options));
    auto frames = std::make_shared<CgFrames>();
    const dispatch::Queue queue = dispatch::Queue::serial("test.cgds");
    cgds::DisplayStream* stream =
        t.create(KId, KW, KH, int32_t(KPixelFormatL10R), nullptr, queue, recordInto(frames, t));
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(t.start(stream), 0);
    {
        std::unique_lock lock(frames->mutex);
        // The opening frame is awaited first, so the moves below happen on a stream that is
        // already delivering.
        ASSERT_TRUE(frames->changed.wait_for(lock, 3s, [&] { return frames->statuses.size() >= 1; }));
        EXPECT_TRUE(frames->deep);
    }
    // Nine strips, each 20 rows high and 40 rows apart, move up by 40: the first from y 100 to 60,
    // the last from y 420 to 380. From the second on, each lands where the strip before it came
    // from.
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(sim::move(KId, {0, 100 + 40 * i, 500, 120 + 40 * i}, 0, -40));
    {
        std::unique_lock lock(frames->mutex);
        // Counts rectangles and not frames, since one update may carry several moves. The nine may
        // come in anything from one frame to nine.
        ASSERT_TRUE(frames->changed.wait_for(lock, 3s, [&] {
            size_t moves = 0;
            for (const auto& m : frames->moved)
                moves += m.size();
            return moves >= 9;
        }));
        std::vector<display::Rect> all;
        for (size_t i = 0; i < frames->moved.size(); ++i) {
            if (!frames->moved[i].empty()) {
                // An update has one delta for all its moved rectangles, so it is checked once for
                // each update that has any.
                EXPECT_EQ(frames->deltas[i], std::make_pair(0.0, -40.0));
            }
            all.insert(all.end(), frames->moved[i].begin(), frames->moved[i].end());
        }
        ASSERT_EQ(all.size(), 9u);
        EXPECT_EQ(all[0].origin.y, 100);  // a moved rectangle is its source
        EXPECT_EQ(all[0].size.width, 500);
        EXPECT_EQ(all[8].origin.y, 100 + 40 * 8);
    }
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(t.stop(stream), 0);
    {
        std::unique_lock lock(frames->mutex);
        // back() is valid here because the opening frame was awaited above, so statuses isn't
        // empty.
        ASSERT_TRUE(frames->changed.wait_for(
            lock, 3s, [&] { return frames->statuses.back() == cgds::KStatusStopped; }));
    }
    // The acknowledgement was set to 300 ms; 250 ms leaves room for timer inaccuracy while still
    // ruling out an immediate one.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);
    cgds::release(stream);
}

TEST_F(CaptureSim, TenBitRefusedWhenTheWorldSaysSo) {
    Table t;
    ASSERT_TRUE(resolve(&t));
    sim::Options options;
    options.tenBit = false;
    ASSERT_TRUE(sim::setOptions(options));
    auto frames = std::make_shared<CgFrames>();
    const dispatch::Queue queue = dispatch::Queue::serial("test.cgds");
    EXPECT_EQ(t.create(KId, KW, KH, int32_t(KPixelFormatL10R), nullptr, queue, recordInto(frames, t)),
              nullptr);
    // The same request with another pixel format succeeds, which shows that the format alone
    // caused the refusal. This stream is never started, so it is released without a stop.
    cgds::DisplayStream* stream =
        t.create(KId, KW, KH, int32_t(KPixelFormatBGRA), nullptr, queue, recordInto(frames, t));
    ASSERT_NE(stream, nullptr);
    cgds::release(stream);
}

// A world that denies screen recording (either of its two answers) gives a
// capture nothing, as the system does: the shareable content fails with the
// declined code and no display stream is made; granted again, both work.
struct DenialCase {
    const char* name;
    bool (*deny)(bool denied);
};

const DenialCase KDenialCases[] = {
    {"ScreenRecordingOff",
     [](bool denied) {
         return display::sim::update([denied](display::sim::World& w) { w.screenRecording = !denied; });
     }},
    {"PermissionNever",
     [](bool denied) {
         world::Json permissions = world::Json::object();
         permissions.set("screenCapture", denied ? "never" : "granted");
         return world::write("permissions.json", permissions);
     }},
};

class ScreenRecordingDenied : public CaptureSim, public ::testing::WithParamInterface<DenialCase> {};

TEST_P(ScreenRecordingDenied, GivesNoContentUntilGranted) {
    Table t;
    ASSERT_TRUE(resolve(&t));
    const dispatch::Queue queue = dispatch::Queue::serial("test.cgds");
    auto frames = std::make_shared<CgFrames>();
    // Denied first, then granted within the same test, so the second pass shows that the
    // permission was the cause and the case ends with it restored.
    for (const bool denied : {true, false}) {
        ASSERT_TRUE(GetParam().deny(denied));
        Wait wait;
        bool listed = false;
        sck::getShareableContent(
            [&](std::shared_ptr<const sck::ShareableContent> content, std::shared_ptr<const sck::Error> e) {
                std::lock_guard lock(wait.mutex);
                listed = content && !content->displays.empty();
                wait.code = e ? e->code : 0;
                wait.called = true;
                wait.done.notify_all();
            });
        ASSERT_TRUE(wait.wait(1s));
        EXPECT_EQ(wait.code, denied ? sck::KUserDeclined : 0) << "denied " << denied;
        EXPECT_EQ(listed, !denied);
        cgds::DisplayStream* stream =
            t.create(KId, KW, KH, int32_t(KPixelFormatBGRA), nullptr, queue, recordInto(frames, t));
        // Making the display stream must agree with the content list: null while denied, a stream
        // once granted.
        EXPECT_EQ(stream != nullptr, !denied) << "denied " << denied;
        if (stream) cgds::release(stream);
    }
}

INSTANTIATE_TEST_SUITE_P(Each, ScreenRecordingDenied, ::testing::ValuesIn(KDenialCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureSim, UnpluggedDisplayStopsItsDisplayStream) {
    display::sim::SimDisplay extra;
    extra.id = 5;
    ASSERT_TRUE(display::sim::plug(extra));
    Table t;
    ASSERT_TRUE(resolve(&t));
    auto frames = std::make_shared<CgFrames>();
    const dispatch::Queue queue = dispatch::Queue::serial("test.cgds");
    cgds::DisplayStream* stream =
        t.create(5, 640, 480, int32_t(KPixelFormatBGRA), nullptr, queue, recordInto(frames, t));
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(t.start(stream), 0);
    ASSERT_TRUE(display::sim::unplug(5));
    std::unique_lock lock(frames->mutex);
    EXPECT_TRUE(frames->changed.wait_for(lock, 3s, [&] {
        // No frame was awaited before the display was unplugged, so statuses may still be empty
        // and must be checked before back() is called.
        return !frames->statuses.empty() && frames->statuses.back() == cgds::KStatusStopped;
    }));
    // The handler takes this mutex too, so it is given up before the release; otherwise a late
    // update would block on it.
    lock.unlock();
    cgds::release(stream);
}

}  // namespace
}  // namespace platform::capture
