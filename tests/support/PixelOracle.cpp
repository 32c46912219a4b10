/*
 * Models rectangles and screen copies one pixel at a time. Rectangles are half-open: the left and
 * top edges belong to them, the right and bottom do not, so adjacent ones share no pixel.
 * CoverageMap takes plane coordinates and subtracts its origin to index its counts, while
 * PixelPicture labels pixels from a running counter so that a misplaced copy shows up as a wrong
 * value. Both comparisons scan row by row, so the pixel reported is the topmost, then the
 * leftmost.
 */
#include "tests/support/PixelOracle.h"

#include <algorithm>

namespace Tavro {

CoverageMap::CoverageMap(int32_t originX, int32_t originY, int32_t width, int32_t height)
    : mX(originX), mY(originY), mWidth(width), mHeight(height), mCounts(size_t(width) * size_t(height), 0) {}

void CoverageMap::paint(const Rect& rect) {
    // Clips to the window. With mX 10 and mWidth 5, a rect from 8 to 12 touches x 10 and 11,
    // stored in columns 0 and 1. A rect wholly outside leaves an empty range, so the loops do
    // nothing.
    const int32_t top = std::max(rect.top, mY), bottom = std::min(rect.bottom, mY + mHeight);
    const int32_t left = std::max(rect.left, mX), right = std::min(rect.right, mX + mWidth);
    for (int32_t y = top; y < bottom; ++y) {
        for (int32_t x = left; x < right; ++x)
            ++mCounts[size_t(y - mY) * mWidth + (x - mX)];
    }
}

void CoverageMap::paint(const std::vector<Rect>& rects) {
    for (const Rect& r : rects)
        paint(r);
}

void CoverageMap::erase(const Rect& rect) {
    // Resets to 0 however many rectangles were painted there, so it does not undo a single
    // paint().
    const int32_t top = std::max(rect.top, mY), bottom = std::min(rect.bottom, mY + mHeight);
    const int32_t left = std::max(rect.left, mX), right = std::min(rect.right, mX + mWidth);
    for (int32_t y = top; y < bottom; ++y) {
        for (int32_t x = left; x < right; ++x)
            mCounts[size_t(y - mY) * mWidth + (x - mX)] = 0;
    }
}

int CoverageMap::count(int32_t x, int32_t y) const {
    // Reading outside the window gives 0 instead of a bad index; includes() and firstDifference()
    // rely on this when the two windows differ.
    if (x < mX || y < mY || x >= mX + mWidth || y >= mY + mHeight) return 0;
    return mCounts[size_t(y - mY) * mWidth + (x - mX)];
}

int64_t CoverageMap::coveredPixels() const {
    return std::count_if(mCounts.begin(), mCounts.end(), [](uint16_t c) { return c > 0; });
}

int CoverageMap::maxCount() const {
    return mCounts.empty() ? 0 : *std::max_element(mCounts.begin(), mCounts.end());
}

bool CoverageMap::sameCoverage(const CoverageMap& other) const {
    return firstDifference(other).empty();
}

bool CoverageMap::includes(const CoverageMap& other) const {
    // Scanning other's window is enough, as other covers nothing beyond it. A pixel it covers
    // outside this window counts as missing here.
    for (int32_t y = other.mY; y < other.mY + other.mHeight; ++y) {
        for (int32_t x = other.mX; x < other.mX + other.mWidth; ++x) {
            if (other.covers(x, y) && !covers(x, y)) return false;
        }
    }
    return true;
}

std::string CoverageMap::firstDifference(const CoverageMap& other) const {
    // Spans both windows, so coverage that lies in just one of them is still found: x ranges 0..10
    // and 5..20 are scanned as 0..20.
    const int32_t top = std::min(mY, other.mY), bottom = std::max(mY + mHeight, other.mY + other.mHeight);
    const int32_t left = std::min(mX, other.mX), right = std::max(mX + mWidth, other.mX + other.mWidth);
    for (int32_t y = top; y < bottom; ++y) {
        for (int32_t x = left; x < right; ++x) {
            if (covers(x, y) != other.covers(x, y)) {
                return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") covered " +
                       std::to_string(covers(x, y)) + " vs " + std::to_string(other.covers(x, y));
            }
        }
    }
    return {};
}

PixelPicture::PixelPicture(int32_t width, int32_t height)
    : mWidth(width), mHeight(height), mPixels(size_t(width) * size_t(height), 0) {}

void PixelPicture::fillFresh() {
    // A 3 x 2 picture gets 1 to 6, and a second call 7 to 12. Each picture has its own counter, so
    // two of equal size filled alike start out equal.
    for (uint32_t& p : mPixels)
        p = mNext++;
}

void PixelPicture::repaintFresh(const Rect& rect) {
    const Rect r = clipRect(rect, mWidth, mHeight);
    for (int32_t y = r.top; y < r.bottom; ++y) {
        for (int32_t x = r.left; x < r.right; ++x)
            mPixels[size_t(y) * mWidth + x] = mNext++;
    }
}

void PixelPicture::copyBlock(int32_t srcX, int32_t srcY, const Rect& dst) {
    const int32_t w = dst.right - dst.left, h = dst.bottom - dst.top;
    if (w <= 0 || h <= 0) return;
    // Staging keeps overlapping copies right. Moving three pixels of the row 1 2 3 4 from x 0 to x
    // 1 must give 1 1 2 3; writing directly from left to right would give 1 1 1 1.
    mBlock.resize(size_t(w) * size_t(h));
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x)
            mBlock[size_t(y) * w + x] = at(srcX + x, srcY + y);
    }
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            mPixels[size_t(dst.top + y) * mWidth + dst.left + x] = mBlock[size_t(y) * w + x];
        }
    }
}

void PixelPicture::takeFrom(const PixelPicture& other, const Rect& rect) {
    // Clips to this picture's size only, so other must also contain the clipped area: at() checks
    // no bounds.
    const Rect r = clipRect(rect, mWidth, mHeight);
    for (int32_t y = r.top; y < r.bottom; ++y) {
        for (int32_t x = r.left; x < r.right; ++x)
            mPixels[size_t(y) * mWidth + x] = other.at(x, y);
    }
}

std::string PixelPicture::firstDifference(const PixelPicture& other) const {
    // Walks this picture's size, so other must be at least as wide and as high.
    for (int32_t y = 0; y < mHeight; ++y) {
        for (int32_t x = 0; x < mWidth; ++x) {
            if (at(x, y) != other.at(x, y)) {
                return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") " +
                       std::to_string(at(x, y)) + " vs " + std::to_string(other.at(x, y));
            }
        }
    }
    return {};
}

Rect clipRect(const Rect& r, int32_t width, int32_t height) {
    // Rect's fields run top, left, bottom, right. A rect wholly outside collapses to an empty one:
    // with width 100, left 120 and right 150 both become 100.
    return Rect{std::clamp(r.top, 0, height), std::clamp(r.left, 0, width), std::clamp(r.bottom, 0, height),
                std::clamp(r.right, 0, width)};
}

Rect randomRect(std::mt19937& rng, int32_t width, int32_t height, int32_t maxSide) {
    // maxSide, width and height must be at least 1, or the distribution's range would be reversed.
    std::uniform_int_distribution<int32_t> wDist(1, std::min(maxSide, width));
    std::uniform_int_distribution<int32_t> hDist(1, std::min(maxSide, height));
    const int32_t w = wDist(rng), h = hDist(rng);
    // Drawn after the size so that the rect fits: with width 100 and w 30, x is 0 to 70 and the
    // right edge at most 100.
    const int32_t x = std::uniform_int_distribution<int32_t>(0, width - w)(rng);
    const int32_t y = std::uniform_int_distribution<int32_t>(0, height - h)(rng);
    return Rect::fromXYWH(x, y, w, h);
}

}  // namespace Tavro
