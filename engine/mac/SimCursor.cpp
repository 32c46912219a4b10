#include "engine/mac/SimCursor.h"

#include "engine/frame/Cursor.h"

#include <atomic>
#include <mutex>

namespace Tavro {
namespace {

constexpr int32_t KArrowWidth = 12;
constexpr int32_t KArrowHeight = 16;
constexpr uint8_t KShadowAlpha = 96;

// The arrow's body: a right triangle under the diagonal from the tip.
bool arrowBody(int32_t x, int32_t y) {
    return y >= 0 && y < 14 && x >= 0 && x <= (y * 2) / 3;
}

std::mutex gShapeMutex;              // guards gShape and gHaveShape
SimCursor::Shape gShape;             // the current picture when gHaveShape
bool gHaveShape = false;             // false: the default arrow
std::atomic<uint64_t> gSeed{0};      // advanced by every change of the picture
std::atomic<bool> gIsPlaced{false};  // a test placed the pointer
std::atomic<int64_t> gPlaced{0};     // x << 32 | y as placed by a test
std::atomic<int64_t> gDefault{0};    // x << 32 | y when nothing is placed

int64_t pack(int32_t x, int32_t y) {
    return int64_t((uint64_t(uint32_t(x)) << 32) | uint64_t(uint32_t(y)));
}

void unpack(int64_t value, int32_t* x, int32_t* y) {
    *x = int32_t(uint32_t(uint64_t(value) >> 32));
    *y = int32_t(uint32_t(uint64_t(value)));
}

}  // namespace

SimCursor::Shape SimCursor::defaultShape() {
    Shape shape;
    shape.size = Size{KArrowWidth, KArrowHeight};
    shape.pixels.assign(size_t(KArrowWidth) * KArrowHeight * 4, 0);
    for (int32_t y = 0; y < KArrowHeight; ++y) {
        for (int32_t x = 0; x < KArrowWidth; ++x) {
            uint8_t* p = shape.pixels.data() + (size_t(y) * KArrowWidth + size_t(x)) * 4;
            if (arrowBody(x, y)) {
                const bool edge = !arrowBody(x - 1, y) || !arrowBody(x + 1, y) || !arrowBody(x, y - 1) ||
                                  !arrowBody(x, y + 1);
                const uint8_t grey = edge ? 255 : 0;
                p[0] = p[1] = p[2] = grey;
                p[3] = 255;
            } else if (arrowBody(x - 1, y - 1)) {
                p[3] = KShadowAlpha;  // black shadow, partly transparent
            }
        }
    }
    buildCursorMask(shape.pixels.data(), KArrowWidth, KArrowHeight, shape.mask);
    return shape;
}

bool SimCursor::setShape(const Shape& shape) {
    if (shape.size.width < 0 || shape.size.height < 0) return false;
    const size_t pixels = size_t(shape.size.width) * size_t(shape.size.height);
    if (shape.pixels.size() != pixels * 4) return false;
    const size_t maskBytes = cursorMaskRowBytes(shape.size.width) * size_t(shape.size.height);
    if (!shape.mask.empty() && shape.mask.size() != maskBytes) return false;
    std::lock_guard<std::mutex> lock(gShapeMutex);
    gShape = shape;
    if (gShape.mask.empty())
        buildCursorMask(gShape.pixels.data(), shape.size.width, shape.size.height, gShape.mask);
    gHaveShape = true;
    gSeed.fetch_add(1);
    return true;
}

void SimCursor::resetShape() {
    std::lock_guard<std::mutex> lock(gShapeMutex);
    gHaveShape = false;
    gShape = Shape{};
    gSeed.fetch_add(1);
}

uint64_t SimCursor::seed() {
    return gSeed.load();
}

bool SimCursor::copyShape(Image* image, std::vector<uint8_t>& mask, int32_t& hotX, int32_t& hotY) {
    if (!image) return false;
    std::lock_guard<std::mutex> lock(gShapeMutex);
    if (!gHaveShape) {
        gShape = defaultShape();
        gHaveShape = true;  // the arrow, kept so that it is built once
    }
    image->setProperties(gShape.size, KCursorFormat);
    if (!gShape.pixels.empty()) std::copy(gShape.pixels.begin(), gShape.pixels.end(), image->data());
    mask = gShape.mask;
    hotX = gShape.hotX;
    hotY = gShape.hotY;
    return true;
}

void SimCursor::setPosition(int32_t x, int32_t y) {
    gPlaced.store(pack(x, y));
    gIsPlaced.store(true);
}

void SimCursor::clearPosition() {
    gIsPlaced.store(false);
}

bool SimCursor::placed() {
    return gIsPlaced.load();
}

void SimCursor::setDefaultPosition(int32_t x, int32_t y) {
    gDefault.store(pack(x, y));
}

bool SimCursor::readPosition(int32_t* x, int32_t* y) {
    unpack(gIsPlaced.load() ? gPlaced.load() : gDefault.load(), x, y);
    return true;
}

}  // namespace Tavro
