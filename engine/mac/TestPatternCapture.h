#pragma once
// A capture back end that captures nothing: it serves the deterministic
// TestPattern picture, so that the whole update path (frame bus, damage,
// encoders, sessions, clients) runs without a screen or screen-recording
// permission. The capture factory makes it when the test-pattern option is
// on (GTestPattern, sized GTestPatternW x GTestPatternH).
//
// Ticks come at most every KTickNs, driven by getDamagedRegion: each tick
// advances the tick counter, which moves the checkerboard one pixel up and to
// the left, and reports the whole frame as damaged until a capture has drawn
// the new picture. The frame bus asks for damage before it captures, so the
// frame published with a tick's whole-frame damage already shows that tick.
// A capture draws the picture of the current tick straight into the frame:
// the back end keeps no picture of its own besides the generator's layers.
//
// A received frame shows the picture of its tick modulo
// TestPattern::KPeriodTicks; TestPattern::phaseOf() recovers it (see
// TestPattern.h), and tick() says how far the counter has gone.
//
// Threads: the frame bus producer thread calls the SysCapture operations
// with the bus's capture mutex held, as do the server's ticks and the
// sessions; tick() may be read from any thread.

#include "engine/frame/Image.h"
#include "engine/frame/Rect.h"
#include "engine/frame/Region.h"
#include "engine/frame/SysCapture.h"
#include "engine/mac/TestPattern.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Tavro {

class TestPatternCapture final : public SysCapture {
public:
    // Reads a steady clock in nanoseconds.
    using NowNs = int64_t (*)();
    // Time between ticks, nanoseconds.
    static constexpr int64_t KTickNs = 100'000'000;

    // A pattern of width x height pixels (a dimension below 1 is taken as 0
    // and draws nothing). now defaults to the steady clock; the last tick is
    // the creation time. Allocates nothing until init().
    TestPatternCapture(int32_t width, int32_t height, NowNs now = nullptr);
    ~TestPatternCapture() override;

    // Allocates the generator's fixed layers (width * height * 4 bytes).
    // Always true.
    bool init() override;
    // Holds no system resources: does nothing.
    void clean() override;
    // The pattern size.
    Size getResolution() override;
    // Draws rows rect.top .. min(rect.bottom, height) - 1 of columns
    // rect.left .. rect.right - 1 into image, packed from its first byte.
    // False, image untouched, when the columns leave the pattern, rect.top is
    // negative, or the image is not 32-bit or too small for the rows copied.
    bool captureRect(const Rect& rect, Image* image) override;
    // Draws the whole pattern into image, first giving it the pattern's size
    // and format when its size or format differs or it has no pixels. False
    // only for a null image.
    bool captureScreen(Image* image) override;
    // Whole frame on a tick and until the next capture; otherwise empty.
    Region getDamagedRegion() override;
    // The pattern has a cursor of its own only in place: no picture (the
    // base's captureCursor), never a change, and the pointer always at the
    // centre of the pattern. The system's cursor plays no part.
    bool hasCursorChanged() override;
    void getCursorPos(int32_t& x, int32_t& y) override;
    // The native size stays the base's 0 x 0: the pattern is no display, so
    // client positions are used as they come (no resize mapping), the cursor
    // scale is 1.0 and the pattern's pointer counts as outside the capture.
    double getScaleFactor() const override;  // always 1.0
    bool hasResolutionChangeSys() override;  // false: the size is fixed
    // Between ticks there is nothing to draw: true unless a tick is still to
    // be drawn.
    bool captureUnchanged() override;

    // Ticks since creation. Any thread.
    uint32_t tick() const { return mTick.load(std::memory_order_acquire); }

private:
    // Sizes the generator when init() has not run.
    void prepare();
    Rect wholeFrame() const { return Rect{0, 0, mSize.height, mSize.width}; }

    Size mSize;                      // fixed at creation
    NowNs mNow;                      // never null
    TestPattern mGenerator;          // sized by the first prepare
    bool mSized = false;             // mGenerator has mSize
    std::atomic<uint32_t> mTick{0};  // advanced by getDamagedRegion
    bool mDirty = true;              // no capture has drawn the current tick yet
    int64_t mLastTickNs = 0;         // mNow() at the last tick
};

}  // namespace Tavro
