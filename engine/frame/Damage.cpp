#include "engine/frame/Damage.h"

#include "engine/frame/Image.h"
#include "shared/ByteCompare.h"

#include <algorithm>
#include <utility>

namespace Tavro {
namespace {

// Whether an image's pixels cover width * height * bytes per pixel. Borrowed
// memory carries no length, so its lender's word is taken for it.
bool coversItsSize(const Image& image) {
    return image.borrowed != nullptr || image.buffer.size() >= image.byteCount();
}

// Stretches of at most this many blocks are compared block by block.
constexpr size_t KLinearSpan = 8;

Rect wholeOf(const Image& image) {
    return Rect{0, 0, image.size.height, image.size.width};
}

// Right edge of a run ending before block column `last`, clipped to the image.
int32_t rightEdge(int32_t last, int32_t width) {
    return int32_t(std::min<int64_t>(int64_t(last) * Damage::KBlock, width));
}

}  // namespace

Region Damage::detectChanges(const Image* previous, const Image* now) {
    Region result;
    if (!now) return result;
    if (!previous || previous->size.width != now->size.width || previous->size.height != now->size.height) {
        result.addRect(wholeOf(*now));
        return result;
    }
    const int32_t width = now->size.width;
    const int32_t height = now->size.height;
    if (width <= 0 || height <= 0 || now->format.bitsPerPixel < 8) return result;
    // Rows are compared as width * bpp bytes of both images at the same
    // offsets, so both must have pixels of the same size laid out in memory
    // they own or borrow in full.
    if (!previous->hasPixels() || !now->hasPixels() || previous->bytesPerPixel() != now->bytesPerPixel() ||
        !coversItsSize(*previous) || !coversItsSize(*now)) {
        result.addRect(wholeOf(*now));
        return result;
    }

    const size_t bpp = size_t(now->bytesPerPixel());
    const size_t rowBytes = size_t(width) * bpp;
    const int32_t columns = width / KBlock + (width % KBlock != 0);
    changed.resize(size_t(columns));
    open.clear();
    current.clear();

    const uint8_t* prevBase = previous->data();
    const uint8_t* nowBase = now->data();
    for (int32_t y0 = 0, band = 0; y0 < height; y0 += KBlock, ++band) {
        const int32_t y1 = std::min(height, y0 + KBlock);
        scanBand(prevBase, nowBase, y0, y1, rowBytes, bpp);

        current.clear();
        for (int32_t c = 0; c < columns;) {
            if (!changed[size_t(c)]) {
                ++c;
                continue;
            }
            const int32_t start = c;
            while (c < columns && changed[size_t(c)])
                ++c;
            current.push_back(Run{start, c, band});
        }
        closeRuns(result, y0, width);
        std::swap(open, current);
    }
    for (const Run& run : open)
        result.addRect(Rect{run.band * KBlock, run.first * KBlock, height, rightEdge(run.last, width)});
    open.clear();
    return result;
}

void Damage::scanBand(const uint8_t* prevBase, const uint8_t* nowBase, int32_t y0, int32_t y1,
                      size_t rowBytes, size_t bpp) {
    std::fill(changed.begin(), changed.end(), uint8_t(0));
    const size_t columns = changed.size();
    const size_t blockBytes = size_t(KBlock) * bpp;
    size_t setCount = 0;
    for (int32_t y = y0; y < y1 && setCount < columns; ++y) {
        const uint8_t* p = prevBase + size_t(y) * rowBytes;
        const uint8_t* n = nowBase + size_t(y) * rowBytes;
        if (ColorSIMD::bytesWithin(p, n, rowBytes, tolerance)) continue;
        // Look only at the stretches of blocks not yet known to have changed;
        // on the first differing row of a band that is the whole row, already
        // known to differ.
        for (size_t c = 0; c < columns;) {
            if (changed[c]) {
                ++c;
                continue;
            }
            size_t end = c + 1;
            while (end < columns && !changed[end])
                ++end;
            setCount += markBlocks(p, n, c, end, blockBytes, rowBytes, c == 0 && end == columns);
            c = end;
        }
    }
}

size_t Damage::markBlocks(const uint8_t* p, const uint8_t* n, size_t first, size_t last, size_t blockBytes,
                          size_t rowBytes, bool knownToDiffer) {
    const size_t offset = first * blockBytes;
    const size_t len = std::min(last * blockBytes, rowBytes) - offset;
    if (!knownToDiffer && ColorSIMD::bytesWithin(p + offset, n + offset, len, tolerance)) return 0;
    if (last - first <= KLinearSpan) {
        // Short stretches are cheaper block by block than by halving.
        size_t set = 0;
        for (size_t c = first; c < last; ++c) {
            const size_t at = c * blockBytes;
            const size_t blockLen = std::min(blockBytes, rowBytes - at);
            if (!ColorSIMD::bytesWithin(p + at, n + at, blockLen, tolerance)) {
                changed[c] = 1;
                ++set;
            }
        }
        return set;
    }
    // Halving finds k changed blocks among m with about 2k log2(m / KLinearSpan)
    // comparisons plus the short stretches, instead of m: a changed row is
    // usually changed in a few blocks only.
    const size_t mid = first + (last - first) / 2;
    const size_t left = markBlocks(p, n, first, mid, blockBytes, rowBytes, false);
    // When the left half is alike, the difference lies in the right half.
    return left + markBlocks(p, n, mid, last, blockBytes, rowBytes, left == 0);
}

void Damage::closeRuns(Region& out, int32_t bandTop, int32_t width) {
    size_t i = 0;
    size_t j = 0;
    while (i < open.size()) {
        if (j < current.size()) {
            Run& fresh = current[j];
            const Run& old = open[i];
            if (fresh.first == old.first && fresh.last == old.last) {
                fresh.band = old.band;  // the same columns go on: one taller rectangle
                ++i;
                ++j;
                continue;
            }
            if (fresh.first < old.first) {
                ++j;  // starts fresh in this band
                continue;
            }
        }
        const Run& ended = open[i++];
        out.addRect(Rect{ended.band * KBlock, ended.first * KBlock, bandTop, rightEdge(ended.last, width)});
    }
}

}  // namespace Tavro
