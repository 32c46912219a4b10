#pragma once
// A scriptable capture back end for tests of the frame bus and its readers.
//
// The test scripts frames (whole pictures with their damage and moves, single
// painted rectangles, or a generator that changes the screen per frame), the
// pacing (no frame wait, free running, a permit per frame, or a fixed period),
// capture failures and the pointer geometry; the fake counts and logs every
// call the producer makes so that tests can wait for them.
//
// Threads: the frame bus producer calls the SysCapture operations; the test
// thread calls the scripting and observing methods. One mutex guards all
// state; waitForFrame waits without holding it.

#include "engine/frame/Image.h"
#include "engine/frame/Rect.h"
#include "engine/frame/Region.h"
#include "engine/frame/ScreenMoves.h"
#include "engine/frame/SysCapture.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace Tavro {

class FakeCapture : public SysCapture {
public:
    // The producer's calls, counted and logged.
    enum class Op {
        FrameWaitSupported,
        SetFrameInterval,
        WaitForFrame,
        GetDamagedRegion,
        GetMovedRegions,
        CaptureScreen,
        PointerGeometry,
    };
    static constexpr size_t KOpCount = 7;
    static constexpr size_t KLogLimit = 256;  // calls kept in the call log

    enum class Pacing {
        None,     // frameWaitSupported() is false: the bus paces by the interval
        FreeRun,  // a new frame is always pending
        Permits,  // each frame needs a permit (addPermits); waits up to ms for one
        Period,   // a new frame every period; waits up to ms for the next
    };

    // Makes the next frame from the current screen: changes it in place and
    // fills damage and moves (both start empty). False: nothing changed.
    using Generator = std::function<bool(Image& screen, Region& damage, ScreenMoves& moves)>;

    // destroyed, when given, is incremented by the destructor.
    explicit FakeCapture(std::atomic<int>* destroyed = nullptr);
    ~FakeCapture() override;

    // ---- scripting (test thread) ----
    // Queues a frame: the screen becomes picture, reported with damage and moves.
    void pushFrame(const Image& picture, const Region& damage, const ScreenMoves& moves = ScreenMoves{});
    // Queues a frame: the last queued picture with rect filled with colour
    // (capture layout, 0x00RRGGBB), damage = rect. The first picture is a
    // size x size black screen when nothing was queued before.
    void pushPaint(Size size, const Rect& rect, uint32_t colour, const ScreenMoves& moves = ScreenMoves{});
    // Replaces the queue: every capture asks the generator for the next frame.
    void setGenerator(Generator generator);
    void setPacing(Pacing pacing, std::chrono::microseconds period = std::chrono::microseconds(1000));
    void addPermits(int count);
    // captureScreen returns false while set.
    void setCaptureFails(bool fails);
    // captureLost answers lost from now on (frames are still given when
    // asked: the bus must not publish them while it is lost).
    void setLost(bool lost);
    // pointerGeometry copies geometry and returns result from now on.
    void setPointerGeometry(const PointerGeometry& geometry, bool result);
    // captureScreenArea copies only the area it is given (as a back end that
    // can do so does) and checks the image against the screen afterwards;
    // off (the default), it copies the whole screen as the base does.
    void setPartialCopies(bool on);

    // A position reader for PointerGeometry::read, fed by setPointerPosition.
    static bool readPointerPosition(int32_t* x, int32_t* y);
    static void setPointerPosition(int32_t x, int32_t y, bool ok);
    static int pointerReads();  // calls of readPointerPosition so far

    // ---- observing (test thread) ----
    int calls(Op op) const;
    // Waits until op has been called at least count times; false on time-out.
    bool waitCalls(Op op, int count, std::chrono::milliseconds timeout) const;
    std::vector<Op> callLog() const;         // the first KLogLimit calls
    std::vector<int64_t> intervals() const;  // setFrameIntervalUs arguments
    std::vector<int32_t> waitTimes() const;  // waitForFrame arguments (the first KLogLimit)
    // With partial copies: the areas asked for, the pixels copied in them,
    // and the captures after which the image differed from the screen.
    int areaCaptures() const;
    int64_t areaPixels() const;
    int staleCaptures() const;

    // Test pictures in the capture layout.
    static void fill(Image& image, Size size, uint32_t colour);
    static void paint(Image& image, const Rect& rect, uint32_t colour);

    // ---- SysCapture ----
    bool init() override { return true; }
    void clean() override {}
    Size getResolution() override;
    bool captureRect(const Rect& rect, Image* image) override;
    bool captureScreen(Image* image) override;
    bool captureScreenArea(Image* image, const Region& area) override;
    void setFrameIntervalUs(int64_t us) override;
    bool frameWaitSupported() const override;
    bool waitForFrame(int32_t ms) override;
    Region getDamagedRegion() override;
    ScreenMoves getMovedRegions() override;
    bool hasCursorChanged() override { return false; }
    void getCursorPos(int32_t& x, int32_t& y) override;
    bool pointerGeometry(PointerGeometry& geometry) override;
    double getScaleFactor() const override { return 1.0; }
    bool hasResolutionChangeSys() override { return false; }
    bool captureLost() override;

private:
    struct Shot {
        Image picture;
        Region damage;
        ScreenMoves moves;
    };

    // Counts and logs one call; the caller holds mMutex.
    void note(Op op) const;

    mutable std::mutex mMutex;                 // guards everything below
    mutable std::condition_variable mChanged;  // calls counted, permits added
    mutable std::array<int, KOpCount> mCalls{};
    mutable std::vector<Op> mLog;
    std::vector<int64_t> mIntervals;
    std::vector<int32_t> mWaitTimes;

    std::deque<Shot> mShots;
    Image mTail;  // picture after every queued shot
    Generator mGenerator;
    Image mScreen;   // the current screen
    Region mDamage;  // damage of the frame being captured
    ScreenMoves mMoves;
    Pacing mPacing = Pacing::Permits;
    std::chrono::microseconds mPeriod{1000};
    std::chrono::steady_clock::time_point mNextTick{};
    int mPermits = 0;
    bool mCaptureFails = false;
    bool mLost = false;
    bool mPartialCopies = false;
    int mAreaCaptures = 0;
    int64_t mAreaPixels = 0;
    int mStaleCaptures = 0;
    PointerGeometry mGeometry;
    bool mGeometryResult = false;
    bool mGeometrySet = false;
    std::atomic<int>* mDestroyed = nullptr;
};

class FrameBus;

// Fills bus's frame pool and gives bus a FakeCapture that needs a permit for
// each frame; returns the capture, which bus owns. Called on the test thread
// before the bus runs.
FakeCapture* installPermitCapture(FrameBus& bus);

// Scripts picture (with its damage and moves) as capture's next frame, grants
// it one permit and waits up to wait for bus, which owns capture, to publish
// it. True once published. Called on the test thread.
bool publishThrough(FrameBus& bus, FakeCapture& capture, const Image& picture, const Region& damage,
                    const ScreenMoves& moves, std::chrono::milliseconds wait);
// The same with the whole picture as damage and no moves.
bool publishWholeThrough(FrameBus& bus, FakeCapture& capture, const Image& picture,
                         std::chrono::milliseconds wait);

}  // namespace Tavro
