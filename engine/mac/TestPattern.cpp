#include "engine/mac/TestPattern.h"

#include "shared/CpuFeatures.h"

#include <algorithm>
#include <cstring>
#include <immintrin.h>
#include <limits>

namespace Tavro {

namespace {

// Tile colours, by tile index modulo 8.
constexpr uint32_t KPalette[8] = {
    TestPattern::pixelOf(255, 0, 0),      // red
    TestPattern::pixelOf(0, 255, 0),      // green
    TestPattern::pixelOf(0, 0, 255),      // blue
    TestPattern::pixelOf(255, 255, 0),    // yellow
    TestPattern::pixelOf(255, 0, 255),    // magenta
    TestPattern::pixelOf(0, 255, 255),    // cyan
    TestPattern::pixelOf(128, 128, 128),  // grey
    TestPattern::pixelOf(255, 128, 0),    // orange
};

constexpr uint32_t KCheckerLight = TestPattern::pixelOf(200, 200, 200);
constexpr uint32_t KCheckerDark = TestPattern::pixelOf(50, 50, 50);

// A frame grey at or above this green level reads as the light square.
constexpr uint8_t KLightThreshold = 125;

// Scrambles a 32-bit value (xorshift over a fixed seed); unsigned wrap-around.
uint32_t mix(uint32_t v) {
    uint32_t t = v ^ 0xBC614Eu;
    t ^= t << 13;
    t ^= t >> 17;
    t ^= t << 5;
    return t;
}

// Red, green and blue from bytes 0, 1 and 2 of a mixed value.
uint32_t mixedColour(uint32_t m) {
    return TestPattern::pixelOf(m & 0xFF, (m >> 8) & 0xFF, (m >> 16) & 0xFF);
}

bool within(uint32_t v, uint32_t low, uint32_t high) {
    return v >= low && v <= high;
}

// One pixel of the blend below, for row tails.
inline void blendPixel(const uint32_t* overlay, const uint32_t* checker, uint8_t* out, int32_t i) {
    const uint32_t o = overlay[i];
    const uint32_t m = 0u - (o >> 31);
    const uint32_t v = (o & m) | (checker[i] & ~m);
    std::memcpy(out + size_t(i) * 4, &v, 4);
}

// out[i] = overlay[i] when it is opaque, else checker[i]. Four pixels per
// step (SSE2 is part of x86-64), the rest one by one.
void blendRowSse2(const uint32_t* overlay, const uint32_t* checker, uint8_t* out, int32_t count) {
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(overlay + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(checker + i));
        const __m128i m = _mm_srai_epi32(o, 31);
        const __m128i v = _mm_or_si128(_mm_and_si128(m, o), _mm_andnot_si128(m, c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(i) * 4), v);
    }
    for (; i < count; ++i)
        blendPixel(overlay, checker, out, i);
}

// The same, eight pixels per step. The tail stays in this function: jumping
// into the SSE2 code with the upper vector halves in use would stall it.
__attribute__((target("avx2"))) void blendRowAvx2(const uint32_t* overlay, const uint32_t* checker,
                                                  uint8_t* out, int32_t count) {
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(overlay + i));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(checker + i));
        const __m256i v = _mm256_blendv_epi8(c, o, _mm256_srai_epi32(o, 31));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + size_t(i) * 4), v);
    }
    _mm256_zeroupper();
    for (; i < count; ++i)
        blendPixel(overlay, checker, out, i);
}

}  // namespace

bool TestPattern::lowHalf(uint32_t tick, int32_t c) {
    // The sum is read as a signed 32-bit value and the remainder keeps its
    // sign, so a negative sum (ticks past 2^31) always counts as low.
    const int32_t s = int32_t(tick + uint32_t(c));
    return s % 64 < 32;
}

void TestPattern::setSize(Size size) {
    mSize = size;
    if (size.width < 1 || size.height < 1) {
        std::vector<uint32_t>().swap(mOverlay);
        std::vector<uint32_t>().swap(mCheckerRows[0]);
        std::vector<uint32_t>().swap(mCheckerRows[1]);
        return;
    }
    const int32_t w = size.width;
    const int32_t h = size.height;
    const uint32_t uw = uint32_t(w);
    mOverlay.assign(size_t(w) * size_t(h), 0);
    mCheckerRows[0].assign(size_t(w), 0);
    mCheckerRows[1].assign(size_t(w), 0);

    const uint32_t tilesPerRow = (uw + 79) / 80;
    for (int32_t y = 0; y < h; ++y) {
        const uint32_t uy = uint32_t(y);
        uint32_t* row = mOverlay.data() + size_t(y) * size_t(w);
        const bool tileRow = within(uy % 80, 10, 69);
        const uint32_t tileBase = tilesPerRow * (uy / 80);
        const uint32_t noiseRow = (uy / 16 % 7) * 5;
        const bool stripeRow = y > 100 && y < h - 100;
        const uint32_t q = uy / 12 % 11;
        const bool gridRow = within(uy % 12, 2, 9);
        const bool lineRow = uy % 37 == 0;
        const uint32_t lineRowColour = mixedColour(mix(uy * 48271u));
        const bool columnLineRows = y > 50 && y < h - 50;

        for (int32_t x = 0; x < w; ++x) {
            const uint32_t ux = uint32_t(x);
            uint32_t colour = 0;  // 0: the checkerboard shows through

            // Colour tiles with a 10-pixel gutter.
            if (tileRow && within(ux % 80, 10, 69)) colour = KPalette[(ux / 80 + tileBase) % 8];

            // Ramps: grey, red, green and blue bands of 8 rows.
            if (y <= 31 && x <= 255) {
                const uint32_t a = ((ux / 8) * 255) / 31;
                switch (y / 8) {
                    case 0:
                        colour = pixelOf(a, a, a);
                        break;
                    case 1:
                        colour = pixelOf(a, 0, 0);
                        break;
                    case 2:
                        colour = pixelOf(0, a, 0);
                        break;
                    default:
                        colour = pixelOf(0, 0, a);
                        break;
                }
            }

            // Noise blocks of 16 x 16, then diagonal stripes over them.
            const uint32_t k = (ux / 16 % 5) * 3 + noiseRow;
            if ((k * 163) % 256 <= 23) colour = mixedColour(mix((uy * uw + ux) * 2654435761u));
            if (stripeRow && (ux + uy) % 48 >= 40) {
                const uint32_t m = mix((uy + ux) * 1664525u - ((ux + uy) / 48) * 79897200u);
                colour = pixelOf((m & 0xFF) % 128 + 100, ((m >> 8) & 0xFF) % 128 + 50,
                                 ((m >> 16) & 0xFF) % 64 + 150);
            }

            // Grid cells of 8 x 8 inside 12 x 12 steps.
            const uint32_t p = ux / 12 % 13;
            if (((45u - 15u * (7u * p + 11u * q)) % 256) <= 14 && gridRow && within(ux % 12, 2, 9)) {
                colour = mixedColour(mix(q * 1103515245u - p * 291350072u));
            }

            // Lines, kept 50 pixels away from the edges.
            if (lineRow && x > 50 && x < w - 50) colour = lineRowColour;
            if (ux % 41 == 0 && columnLineRows) colour = mixedColour(mix(ux * 16807u));

            row[x] = colour;
        }
    }
}

void TestPattern::render(uint32_t tick, uint8_t* pixels) {
    renderRect(tick, Rect{0, 0, mSize.height, mSize.width}, pixels);
}

void TestPattern::renderRect(uint32_t tick, const Rect& rect, uint8_t* out) {
    const int32_t w = mSize.width;
    const int32_t h = mSize.height;
    if (w < 1 || h < 1 || !out || rect.isEmpty() || rect.left < 0 || rect.top < 0 || rect.right > w ||
        rect.bottom > h)
        return;
    // A square is light where the row's and the column's half bits differ.
    for (int32_t x = 0; x < w; ++x) {
        const bool column = lowHalf(tick, x);
        mCheckerRows[0][size_t(x)] = column ? KCheckerLight : KCheckerDark;
        mCheckerRows[1][size_t(x)] = column ? KCheckerDark : KCheckerLight;
    }
    const bool avx2 = ColorSIMD::cpu().avx2;
    const int32_t columns = rect.right - rect.left;
    const size_t stride = size_t(columns) * 4;
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
        const uint32_t* overlay = mOverlay.data() + size_t(y) * size_t(w) + size_t(rect.left);
        const uint32_t* checker = mCheckerRows[lowHalf(tick, y) ? 1 : 0].data() + size_t(rect.left);
        uint8_t* row = out + size_t(y - rect.top) * stride;
        if (avx2) {
            blendRowAvx2(overlay, checker, row, columns);
        } else {
            blendRowSse2(overlay, checker, row, columns);
        }
    }
}

int32_t TestPattern::phaseOf(const Image& frame) const {
    const int32_t w = mSize.width;
    const int32_t h = mSize.height;
    if (w < 1 || h < 1 || !(frame.size == mSize) || frame.format.bitsPerPixel != 32 || !frame.hasPixels()) {
        return -1;
    }
    // Rows 0..63 hold every row phase; their checkerboard pixels decide.
    const int32_t rows = std::min(h, 64);
    std::vector<uint8_t> light;  // the frame's reading of each checkerboard pixel
    std::vector<int32_t> at;     // y * w + x of each
    for (int32_t y = 0; y < rows; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const size_t index = size_t(y) * size_t(w) + size_t(x);
            if (mOverlay[index] != 0) continue;
            at.push_back(int32_t(index));
            light.push_back(frame.pixel(x, y)[1] >= KLightThreshold ? 1 : 0);
        }
    }
    if (at.empty()) return -1;

    int32_t best = -1;
    size_t bestMisses = std::numeric_limits<size_t>::max();
    bool tied = false;
    for (uint32_t phase = 0; phase < KPeriodTicks; ++phase) {
        size_t misses = 0;
        for (size_t i = 0; i < at.size() && misses <= bestMisses; ++i) {
            const int32_t x = at[i] % w;
            const int32_t y = at[i] / w;
            const bool expectLight = lowHalf(phase, y) != lowHalf(phase, x);
            if (expectLight != (light[i] != 0)) ++misses;
        }
        if (misses < bestMisses) {
            best = int32_t(phase);
            bestMisses = misses;
            tied = false;
        } else if (misses == bestMisses) {
            tied = true;
        }
    }
    // A frame of this pattern misreads few pixels; anything else misreads
    // about half of them.
    if (tied || bestMisses > at.size() / 8) return -1;
    return best;
}

}  // namespace Tavro
