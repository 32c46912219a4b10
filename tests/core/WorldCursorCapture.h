#pragma once
// A still 64 x 48 screen under the simulated world's system cursor and
// pointer, for the tests of the server's cursor pass and pointer feed: the
// cursor's picture and seed are the world's (as the capture back end reads
// them, engine/mac/MacCursor.h), and the pointer is the world's pointer
// taken as screen pixels once it was placed, else the screen's centre.
//
// Threads: as any capture back end (the frame bus producer, the server's
// ticks, the pointer feed for the position reader).
#include "engine/frame/Format.h"
#include "engine/frame/SysCapture.h"
#include "engine/mac/MacCursor.h"
#include "platform/display/Display.h"
#include "platform/display/DisplaySim.h"

#include <cmath>
#include <memory>

namespace Tavro::testing {

class WorldCursorCapture final : public SysCapture {
public:
    static constexpr Size KSize{64, 48};
    static std::unique_ptr<SysCapture> make() { return std::make_unique<WorldCursorCapture>(); }

    bool init() override { return true; }
    void clean() override {}
    Size getResolution() override { return KSize; }
    bool captureRect(const Rect&, Image*) override { return false; }
    bool captureScreen(Image* image) override {
        if (!image) return false;
        if (!(image->size == KSize) || !image->hasPixels()) image->setProperties(KSize, KCaptureFormat);
        return true;
    }
    Region getDamagedRegion() override {
        Region damage;
        if (mFirst) damage.addRect(Rect{0, 0, KSize.height, KSize.width});
        mFirst = false;
        return damage;
    }
    bool captureCursor(Image* image, std::vector<uint8_t>& mask, int32_t& hotX, int32_t& hotY) override {
        return readSystemCursor(image, mask, hotX, hotY);
    }
    bool hasCursorChanged() override {
        const int32_t seed = platform::display::currentCursorSeed();
        const bool changed = mSeedKnown && seed != mSeed;
        mSeed = seed;
        mSeedKnown = true;
        return changed;
    }
    void getCursorPos(int32_t& x, int32_t& y) override { readPointer(&x, &y); }
    bool pointerGeometry(PointerGeometry& geometry) override {
        geometry.originX = 0;
        geometry.originY = 0;
        geometry.native = KSize;
        geometry.read = &readPointer;
        geometry.scale = 1.0;
        return true;
    }
    uint64_t getCursorSeed() const override {
        return cursorSeedIdentity(platform::display::currentCursorSeed());
    }
    double getScaleFactor() const override { return 1.0; }
    Size getNativeResolution() const override { return KSize; }
    bool hasResolutionChangeSys() override { return false; }

private:
    static bool readPointer(int32_t* x, int32_t* y) {
        if (!platform::display::sim::pointerPlaced()) {
            *x = KSize.width / 2;
            *y = KSize.height / 2;
            return true;
        }
        platform::display::Point where;
        if (!platform::display::pointerLocation(&where)) return false;
        *x = int32_t(std::trunc(where.x));
        *y = int32_t(std::trunc(where.y));
        return true;
    }

    bool mFirst = true;
    int32_t mSeed = 0;
    bool mSeedKnown = false;
};

}  // namespace Tavro::testing
