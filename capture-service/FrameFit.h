#pragma once
// Frame fitting: how a captured image of sw x sh pixels becomes a frame of
// W x H pixels. The rule picks a source window, a content rectangle inside
// the frame and a filter (area or bilinear), fills the rest of the frame with
// black and converts to BGRA32 or Gray8, all in integer arithmetic. The GPU
// reduction runs the same rule with the same parameters, so both give the
// same bytes; scaleDamage maps damage rectangles along the same rule.
//
// Threads: the free functions are pure. A FrameFitter is used by one thread
// at a time (the capture source's queue).

#include "shared/DirtyRects.h"
#include "shared/FitRule.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tavro {

// The outcome of fitting, laid out as the GPU kernel's 52-byte parameter block.
struct FitParams {
    int32_t srcX = 0;  // source window, in source pixels
    int32_t srcY = 0;
    int32_t srcW = 0;
    int32_t srcH = 0;
    int32_t contentX = 0;  // content rectangle, in frame pixels
    int32_t contentY = 0;
    int32_t contentW = 0;
    int32_t contentH = 0;
    int32_t dstW = 0;  // frame size
    int32_t dstH = 0;
    uint32_t grayscale = 0;  // 1: Gray8 output
    uint32_t bilinear = 0;   // 1: bilinear filter, 0: area filter
    uint32_t dstStride = 0;  // bytes per frame row

    friend bool operator==(const FitParams&, const FitParams&) = default;
};
static_assert(sizeof(FitParams) == 52, "the reduction kernel's parameter block");

// Chooses the rule for sw x sh into W x H (all positive) and fills *params
// (gray and dstStride copied in).
FitRule chooseFit(int32_t sw, int32_t sh, int32_t width, int32_t height, bool gray, uint32_t dstStride,
                  FitParams* params);

// The area filter's taps on one axis for content index i of n over a window
// of N source pixels: the first source pixel, the tap count (1 to 16) and
// 8-bit weights that sum to 256.
struct AreaTaps {
    int32_t first = 0;
    int32_t count = 0;
    uint16_t weight[16] = {};
};
AreaTaps areaTaps(int32_t i, int32_t N, int32_t n);

// The bilinear filter's two source pixels and the weight (0..255) of the
// second for content index i of n over a window of N.
struct BilinearTaps {
    int32_t low = 0;
    int32_t high = 0;
    int32_t weight = 0;
};
BilinearTaps bilinearTaps(int32_t i, int32_t N, int32_t n);

// BT.601 luma in 8-bit integers.
constexpr uint8_t lumaOf(uint32_t b, uint32_t g, uint32_t r) {
    return uint8_t((77 * r + 150 * g + 29 * b) >> 8);
}

// A 10-bit channel as the GPU texture reads it: v x 255 / 1023 to the nearest.
constexpr uint8_t tenBitTo8(uint32_t v) {
    return uint8_t((v * 255u + 511u) / 1023u);
}

// Maps OS damage of an sw x sh grab into the W x H frame along the fit rule;
// rectangles are joined with DirtyRects::add and, unless the result is all,
// clamped to the frame (empty ones dropped).
DirtyRects scaleDamage(const DirtyRects& damage, int32_t sw, int32_t sh, int32_t width, int32_t height);

// Source pixels for the CPU fit.
enum class SourceFormat {
    BGRA8,  // bytes B, G, R, A
    L10R,   // 32-bit little-endian words: blue bits 0-9, green 10-19, red 20-29
};

// The CPU fit: owns the per-axis tap tables and row scratch of the last fit,
// rebuilt only when the sizes change, so a steady stream of frames allocates
// nothing.
class FrameFitter {
public:
    // Writes the W x H frame (rows of dstStride bytes, BGRA32 or Gray8) from
    // the sw x sh source. Same-size BGRA8 into BGRA32 copies every byte,
    // alpha included; every other case writes alpha 255.
    void fit(const uint8_t* src, size_t srcStride, SourceFormat format, int32_t sw, int32_t sh, uint8_t* dst,
             size_t dstStride, int32_t width, int32_t height, bool gray);

private:
    void prepare(int32_t sw, int32_t sh, int32_t width, int32_t height);
    const uint8_t* sourceRow(const uint8_t* src, size_t srcStride, SourceFormat format, int32_t y);
    const uint16_t* areaRow(const uint8_t* src, size_t srcStride, SourceFormat format, int32_t y);
    const uint8_t* bilinearRow(const uint8_t* src, size_t srcStride, SourceFormat format, int32_t y);
    void fitArea(const uint8_t* src, size_t srcStride, SourceFormat format, uint8_t* dst, size_t dstStride,
                 bool gray);
    void fitBilinear(const uint8_t* src, size_t srcStride, SourceFormat format, uint8_t* dst,
                     size_t dstStride, bool gray);
    void fitDirect(const uint8_t* src, size_t srcStride, SourceFormat format, uint8_t* dst, size_t dstStride,
                   bool gray);

    // Key of the prepared tables.
    int32_t mSw = 0, mSh = 0, mW = 0, mH = 0;
    FitRule mRule = FitRule::Same;
    FitParams mParams;
    bool mSingleTap = false;  // every area tap is one source pixel of weight 256

    std::vector<AreaTaps> mColArea;  // per content column
    std::vector<AreaTaps> mRowArea;  // per content row
    std::vector<BilinearTaps> mColLin;
    std::vector<BilinearTaps> mRowLin;
    std::vector<int32_t> mColMap;     // single-tap source column per content column
    std::vector<uint16_t> mColPairs;  // column weights in pairs, eight lanes per pair

    // 10-bit source rows converted to 8-bit BGRA, one row at a time.
    std::vector<uint8_t> mConverted;
    // Horizontally filtered source rows, a ring tagged by source row: area
    // rows hold four 16-bit channel sums per pixel, bilinear rows three 8-bit
    // channels. 17 rows hold the (at most 16) row taps of one frame row.
    static constexpr int KRing = 17;
    std::vector<uint16_t> mAreaRing;
    std::vector<uint8_t> mLinRing;
    int32_t mRingTag[KRing] = {};
};

// Gray8 from BGRA pixels with the luma rule; SSE2 or AVX2 where the processor
// has it (chosen once), the same bytes either way.
void lumaRow(const uint8_t* bgra, uint8_t* gray, size_t count);

}  // namespace Tavro
