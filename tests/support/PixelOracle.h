#pragma once
// Per-pixel reference models for checking rectangle lists and screen copies.
// Deliberately naive (one counter or value per pixel) so that they share no
// logic with the code they check. Test thread only.

#include "engine/frame/Rect.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Tavro {

// How many rectangles cover each pixel of a window of the plane (origin at
// originX, originY). Pixels outside the window are ignored, so size it to
// hold every rectangle of interest.
class CoverageMap {
public:
    CoverageMap(int32_t originX, int32_t originY, int32_t width, int32_t height);

    void paint(const Rect& rect);
    void paint(const std::vector<Rect>& rects);
    // Every pixel of rect loses its coverage.
    void erase(const Rect& rect);

    bool covers(int32_t x, int32_t y) const { return count(x, y) > 0; }
    int count(int32_t x, int32_t y) const;
    int64_t coveredPixels() const;
    int maxCount() const;

    // Same covered pixels (counts ignored).
    bool sameCoverage(const CoverageMap& other) const;
    // Every pixel covered by other is covered here.
    bool includes(const CoverageMap& other) const;
    // First pixel where coverage differs, for failure messages; "" when none.
    std::string firstDifference(const CoverageMap& other) const;

private:
    int32_t mX;
    int32_t mY;
    int32_t mWidth;
    int32_t mHeight;
    std::vector<uint16_t> mCounts;  // row-major
};

// A picture of distinct 32-bit values, one per pixel, on a screen of
// width x height. Copies read the whole source block before writing, as a
// client applying a copy within its own screen does.
class PixelPicture {
public:
    PixelPicture(int32_t width, int32_t height);

    // Fills every pixel with a value never used before by this picture.
    void fillFresh();
    // Gives every pixel of rect (clipped to the screen) a fresh value.
    void repaintFresh(const Rect& rect);
    // Copies the block whose top-left pixel is (srcX, srcY) to dst. Both
    // blocks must lie inside the screen (the test checks that first).
    void copyBlock(int32_t srcX, int32_t srcY, const Rect& dst);
    // Takes the pixels of rect (clipped to the screen) from other.
    void takeFrom(const PixelPicture& other, const Rect& rect);

    uint32_t at(int32_t x, int32_t y) const { return mPixels[size_t(y) * mWidth + x]; }
    int32_t width() const { return mWidth; }
    int32_t height() const { return mHeight; }
    // First pixel where the pictures differ; "" when none.
    std::string firstDifference(const PixelPicture& other) const;

private:
    int32_t mWidth;
    int32_t mHeight;
    uint32_t mNext = 1;
    std::vector<uint32_t> mPixels;
    std::vector<uint32_t> mBlock;  // copyBlock staging
};

// Clip a rectangle to 0..width x 0..height.
Rect clipRect(const Rect& r, int32_t width, int32_t height);

// A random rectangle with corners inside 0..width x 0..height and sides of at
// least 1 pixel.
Rect randomRect(std::mt19937& rng, int32_t width, int32_t height, int32_t maxSide);

}  // namespace Tavro
