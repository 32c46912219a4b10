/*
 * Encodes screen rectangles as JPEG tiles, with quality and chroma chosen per tile from a sampled
 * look at its pixels. A rectangle is split and converted to the client's format, then each tile
 * passes through analyze and compressHyper, on the pool or one after another, and the finished
 * JPEGs are written in tile order or handed back as payloads. Scratch lists and analysis tables
 * are thread-local, so pool workers never share them, while the batch a worker reads is reached
 * through members set before the pool starts. The debug path instead marks a copy of each tile and
 * writes it at once.
 */
#include "engine/frame/HyperJPGEncoder.h"

#include "engine/base/EngineLog.h"
#include "engine/base/Global.h"
#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbNumbers.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace Tavro {

namespace {

constexpr int32_t KTileSide = 256;
// The limit is on area, not on side length: 1024 x 64 is exactly 65,536 pixels and stays whole,
// although it is wider than a tile.
constexpr int64_t KWholeLimit = 65536;  // pixels; larger rectangles are tiled
constexpr int64_t KSmallArea = 4096;    // pixels; below: quality 100, no scan
constexpr int KMaxColours = 256;
constexpr size_t KHashSlots = 1024;  // power of two, four times the colour limit

// Per-thread scratch planes of the tiled encoder's compressions.
thread_local std::vector<uint8_t> tHyperGrayData;
thread_local std::vector<uint8_t> tHyperRgbData;
// Per-thread JPEG list of encodeRect and encodeTileSet, and encodeRect's tiles.
thread_local std::vector<std::vector<uint8_t>> tBytes;
thread_local std::vector<Rect> tTiles;

// Per-thread analysis state. The distinct-colour set is an open-addressing
// table of colour + 1 (0 = empty slot); tPalette lists the colours found and
// tPaletteSlots their slots, so emptying touches only the used slots.
struct AnalysisState {
    // Keys are 64 bits wide so that colour 0xFFFFFFFF plus one does not wrap to 0, the mark of an
    // empty slot.
    uint64_t hash[KHashSlots] = {};
    uint32_t palette[KMaxColours + 1] = {};
    uint16_t paletteSlots[KMaxColours + 1] = {};
    int paletteCount = 0;
    // Never 0 while a scan runs. Entries newly added to blockGen are 0, so they read as untouched.
    uint32_t blockEpoch = 0;
    std::vector<uint32_t> blockGen;    // epoch of the analysis that last touched the block
    std::vector<int32_t> blockCounts;  // length of the block's current run, 0 after a mismatch
    std::vector<uint32_t> blockFirst;  // colour of the block's current run
};
thread_local AnalysisState tState;

bool fullMono() {
    return GFXMono && GFXMonoR && GFXMonoG && GFXMonoB;
}

void logTileFailure(const Rect& tile) {
    logErr("HyperJPG compression failed for tile " + std::to_string(tile.left) + "," +
           std::to_string(tile.top) + " " + std::to_string(tile.width()) + "x" +
           std::to_string(tile.height()));
}

// True when the colour was new and recorded; false when already known.
// Sets overflow instead of recording a 257th colour.
bool recordColour(AnalysisState& s, uint32_t colour, bool& overflow) {
    // Multiplicative hash cut to the low ten bits, then linear probing. At most 256 of the 1,024
    // slots are ever filled, so the probe loop is certain to meet an empty one.
    size_t slot = (colour * 2654435761u) & (KHashSlots - 1);
    const uint64_t key = uint64_t(colour) + 1;
    while (s.hash[slot] != 0) {
        if (s.hash[slot] == key) return false;
        slot = (slot + 1) & (KHashSlots - 1);
    }
    // Tested after the lookup, so a full palette still recognises its own colours: an area with
    // exactly 256 colours does not overflow.
    if (s.paletteCount >= KMaxColours) {
        overflow = true;
        return false;
    }
    s.hash[slot] = key;
    s.palette[s.paletteCount] = colour;
    s.paletteSlots[s.paletteCount] = uint16_t(slot);
    ++s.paletteCount;
    return true;
}

// Must run before paletteCount is lost or changed, since the slot list is the sole record of which
// table entries are in use.
void clearColours(AnalysisState& s) {
    for (int i = 0; i < s.paletteCount; ++i)
        s.hash[s.paletteSlots[i]] = 0;
    s.paletteCount = 0;
}

// Scales a channel to 0..255 with rounding: 16 of 31 gives (4080 + 15) / 31 = 132. A channel the
// format lacks (max 0) gives 0 instead of dividing by zero.
inline uint32_t to8(uint32_t value, uint32_t max) {
    return max ? (value * 255 + max / 2) / max : 0;
}

struct ScanResult {
    int distinct = 0;  // P
    int grey = 0;      // G
    int flat = 0;      // F
};

// Samples every step-th pixel of every step-th row. Needs blockEpoch already advanced, the block
// vectors sized for area and the colour set empty; analyze arranges all three. Reads pixel memory
// without bounds checks, so area must lie within the image.
template <int Bpp>
ScanResult scan(const Image& image, const Rect& area, int step, AnalysisState& s) {
    const Format& f = image.format;
    const uint32_t mask = uint32_t(f.redMax) << f.redShift | uint32_t(f.greenMax) << f.greenShift |
                          uint32_t(f.blueMax) << f.blueShift;
    const bool bytes255 = f.redMax == 255 && f.greenMax == 255 && f.blueMax == 255;
    const int blocksPerRow = (area.width() + 7) / 8;
    const uint32_t epoch = s.blockEpoch;
    ScanResult result;
    bool overflow = false;

    // The break further down leaves just the inner loop; the overflow test here ends the rows too.
    for (int32_t row = area.top; row < area.bottom && !overflow; row += step) {
        const uint8_t* line = image.pixel(0, row);
        const int blockRow = ((row - area.top) / 8) * blocksPerRow;
        for (int32_t col = area.left; col < area.right; col += step) {
            uint32_t pixel;
            if constexpr (Bpp == 4) {
                std::memcpy(&pixel, line + size_t(col) * 4, 4);
            } else {
                uint16_t p16;
                std::memcpy(&p16, line + size_t(col) * 2, 2);
                pixel = p16;
            }
            const uint32_t colour = pixel & mask;

            // Blocks are counted from the corner of area, not of the image: with area.left 100,
            // column 117 falls in block column 2.
            const size_t block = size_t(blockRow + (col - area.left) / 8);
            // Extends the block's current run, or starts one when the block is new to this epoch
            // or its last sample was a mismatch. Samples A A B C C C leave counts 1, 2, 0, 1, 2,
            // 3: the mismatching B resets the run but does not open one itself.
            if (s.blockGen[block] == epoch && s.blockCounts[block] != 0) {
                ++s.blockCounts[block];
                if (colour != s.blockFirst[block]) s.blockCounts[block] = 0;
            } else {
                s.blockGen[block] = epoch;
                s.blockFirst[block] = colour;
                s.blockCounts[block] = 1;
            }

            uint32_t r = (colour >> f.redShift) & f.redMax;
            uint32_t g = (colour >> f.greenShift) & f.greenMax;
            uint32_t b = (colour >> f.blueShift) & f.blueMax;
            if (!bytes255) {
                r = to8(r, f.redMax);
                g = to8(g, f.greenMax);
                b = to8(b, f.blueMax);
            }
            // Grey means that each pair of channels is within 8 levels. All three pairs are
            // needed: 100, 106, 109 passes the first two but fails on red against blue. Grey
            // samples skip recordColour, so P counts only the other colours and greys cannot cause
            // an overflow.
            const auto near = [](uint32_t x, uint32_t y) { return (x > y ? x - y : y - x) <= 8; };
            if (near(r, g) && near(g, b) && near(r, b)) {
                ++result.grey;
                continue;
            }
            recordColour(s, colour, overflow);
            if (overflow) break;
        }
    }

    // After an overflow the block runs are incomplete, so no flat blocks are reported. P = 257
    // therefore always comes with F = 0.
    if (overflow) {
        result.distinct = KMaxColours + 1;
        result.flat = 0;
        return result;
    }
    result.distinct = s.paletteCount;
    const size_t blocks = size_t(blocksPerRow) * size_t((area.height() + 7) / 8);
    for (size_t i = 0; i < blocks; ++i) {
        // A block is flat when its last run reached three equal samples, even if an earlier sample
        // differed. The epoch test skips counts left by previous scans.
        if (s.blockGen[i] == epoch && s.blockCounts[i] >= 3) ++result.flat;
    }
    return result;
}

}  // namespace

HyperJPGEncoder::HyperJPGEncoder(const EncoderSetup& setup) : JPGEncoder(setup) {
    // Looks waitCallback up on each call, so a callback set or replaced after construction still
    // takes effect.
    mIdle = [this] {
        if (waitCallback) waitCallback();
    };
}

HyperJPGEncoder::~HyperJPGEncoder() = default;

int HyperJPGEncoder::getEncoding() const {
    return Rfb::KJpeg;
}

void HyperJPGEncoder::splitRect(const Rect& rect, std::vector<Rect>& pieces) const {
    if (rect.area() <= KWholeLimit) {
        pieces.push_back(rect);
        return;
    }
    // A 600 x 300 rectangle (180,000 pixels) gives columns of 256, 256 and 88 and rows of 256 and
    // 44, six tiles in all.
    for (int32_t top = rect.top; top < rect.bottom; top += KTileSide) {
        for (int32_t left = rect.left; left < rect.right; left += KTileSide) {
            pieces.push_back(Rect{top, left, std::min(top + KTileSide, rect.bottom),
                                  std::min(left + KTileSide, rect.right)});
        }
    }
}

// Markers are drawn on encodeRect's path alone; encodeTileSet has no debug branch.
bool HyperJPGEncoder::canEncodeTileSet() const {
    return !GDebugHyper;
}

HyperJPGEncoder::Complexity HyperJPGEncoder::analyze(const Rect& rect, const Image& image,
                                                     bool greyShortcut) {
    Complexity result;
    const int64_t W = rect.width();
    const int64_t H = rect.height();
    const int64_t E = rect.area();
    if (E < KSmallArea) return result;  // quality 100, full chroma, score 0
    const Format& f = image.format;
    // A format with no green and no blue field carries a single channel, so counting colours would
    // tell nothing about chroma.
    if (greyShortcut && (fullMono() || (f.greenMax == 0 && f.blueMax == 0))) {
        result.quality = 95;
        return result;
    }
    // scan reads memory directly, so depth and bounds are settled here. There is no error result:
    // the defaults (quality 100, full chroma) are returned, and compressHyper does its own checks.
    if ((f.bitsPerPixel != 16 && f.bitsPerPixel != 32) || !image.hasPixels() || !rect.liesWithin(image.size))
        return result;

    Rect area = rect;
    // Larger rectangles are judged by their middle. Each side loses an eighth rounded down, so the
    // area cannot become empty and A stays positive for the divisions below.
    if (E > 10000) {
        area.left += int32_t(W / 8);
        area.right -= int32_t(W / 8);
        area.top += int32_t(H / 8);
        area.bottom -= int32_t(H / 8);
    }
    // A 256 x 256 tile is trimmed to 192 x 192 = 36,864 pixels and takes step 4: 48 x 48 samples,
    // four in each 8 x 8 block. From step 8 on a block receives at most one sample, so F is 0.
    const int64_t A = area.area();
    int step;
    if (E <= 10000)
        step = A <= 5000 ? 1 : 2;
    else
        step = A <= 100000 ? 4 : A <= 500000 ? 8 : 16;

    AnalysisState& s = tState;
    // Must match the block grid that scan computes from the same area, or its indices would run
    // past the vectors.
    const size_t blocks = size_t((area.width() + 7) / 8) * size_t((area.height() + 7) / 8);
    // A new epoch invalidates the old block entries without clearing them. When the counter wraps
    // to 0, old stamps could match again, so they are wiped and counting restarts at 1.
    if (++s.blockEpoch == 0) {
        std::fill(s.blockGen.begin(), s.blockGen.end(), 0u);
        s.blockEpoch = 1;
    }
    if (s.blockGen.size() < blocks) {
        s.blockGen.resize(blocks, 0u);
        s.blockCounts.resize(blocks, 0);
        s.blockFirst.resize(blocks, 0u);
    }
    clearColours(s);
    const ScanResult scanned =
        f.bitsPerPixel == 32 ? scan<4>(image, area, step, s) : scan<2>(image, area, step, s);
    // scan has already copied the count into its result, so the table can be emptied for this
    // thread's next analysis.
    clearColours(s);

    const int P = scanned.distinct;
    const int F = scanned.flat;
    const float areaF = float(A);
    // Colours per pixel are tiny on large tiles, at most 256 / 36,864 = 0.007 for a 256 x 256 one.
    // The floors of 0.3 and 0.2 are what lift a colourful tile without flat blocks into the lower
    // quality steps.
    float g = float(std::min(P, KMaxColours)) / areaF;
    if (P == KMaxColours + 1 && F == 0)
        g = std::max(g, 0.3f);
    else if (E > 50000 && P > 100 && F == 0)
        g = std::max(g, 0.2f);
    const float q = float(scanned.grey) / areaF;
    float score = g;
    if (q > 0.4f) score *= 1.0f - 0.3f * q;
    if (P < 100 && E > 20000) score *= 0.6f;

    // N counts the blocks of the whole rectangle, while F comes from the trimmed area. For a 256 x
    // 256 tile that is 1,024 against at most 576, so m does not exceed 0.5625.
    const int64_t N = (H / 8) * (W / 8);
    if (N > 0 && F > 0) {
        const float m = float(F) / float(N);
        // The first matching case wins, so the order matters. Flat content lowers the score and so
        // keeps quality high: 30 colours with 200 flat blocks of 1,024 give m = 0.195 and a factor
        // of 0.2.
        if (P <= 49 && m > 0.1f) {
            score *= 0.2f;
        } else if (P <= 249 && (E <= 50000 ? m > 0.2f : m > 0.3f)) {
            score *= m > 0.4f ? 0.3f : m > 0.3f ? 0.4f : 0.5f;
        } else if (P <= 149 && E <= 50000 && m > 0.3f) {
            score *= 0.3f;
        } else if (P <= 199 && m > 0.15f) {
            score *= 0.6f;
        } else if (P < 100 && m > 0.05f) {
            score *= 0.5f;
        }
    }

    const int64_t longer = std::max(W, H);
    const int64_t shorter = std::min(W, H);
    if (P <= 49 && E > 10000 && score < 0.1f && longer > 2 * shorter) score = std::max(score, 0.15f);
    // Caps the score of small tiles. A 120 x 80 tile that overflowed has 0.3 and is cut to 0.25,
    // which gives quality 85 with full chroma.
    if (E < 50000) {
        if (longer <= 63)
            score = std::min(score, 0.15f);
        else if (longer <= 127)
            score = std::min(score, 0.25f);
    }

    result.score = score;
    // Both limits are strict: a score of exactly 0.25 gets 85, and exactly 0.15 gets 95. Chroma is
    // halved only when no flat block was found.
    if (score > 0.25f && F == 0) {
        result.quality = q >= 0.3f ? 80 : 75;
        result.halfWidthChroma = true;
    } else if (score > 0.15f) {
        result.quality = 85;
    } else {
        result.quality = 95;
    }
    return result;
}

// Touches no members that change, just the caller's compressor and this thread's scratch planes,
// which is what lets several workers run it at once on one encoder.
bool HyperJPGEncoder::compressHyper(JpegCompressor& compressor, const Rect& rect, const Image& image,
                                    const Complexity& complexity, std::vector<uint8_t>& output) const {
    const int w = rect.width();
    const int h = rect.height();
    if (w <= 0 || h <= 0 || image.format.bitsPerPixel < 16 || !image.hasPixels() ||
        !rect.liesWithin(image.size))
        return false;
    int quality = complexity.quality;
    // Holds small tiles at 90 or more even when the caller supplies its own Complexity; analyze
    // itself already gives them 100.
    if (int64_t(w) * h < KSmallArea && quality < 90) quality = 90;
    compressor.quality = std::clamp(quality, 1, 100);
    const PathChoice choice{"hyper grey", "hyper rgb", complexity.halfWidthChroma ? 2 : 1, 1};
    if (!compressor.ready() ||
        !compressPixels(compressor, rect, image, clientFormat, choice, tHyperGrayData, tHyperRgbData))
        return false;
    // Copied out because the same compressor, and its buffer, serves the next tile.
    output.assign(compressor.buffer, compressor.buffer + compressor.length);
    return true;
}

bool HyperJPGEncoder::compressTiles(const std::vector<Rect>& tiles, const Image& image, bool parallel,
                                    std::vector<std::vector<uint8_t>>& outputs) {
    if (parallel && tiles.size() >= 2) {
        // Jobs find the tiles through these members. Naming tTiles inside a job would give the
        // worker's own list, not the caller's. Both pointers must stay valid until map returns.
        mBatchTiles = &tiles;
        mBatchImage = &image;
        mJobs.clear();
        for (size_t i = 0; i < tiles.size(); ++i) {
            // Captures stay within std::function's inline storage: no allocation per tile.
            mJobs.push_back([this, i](JpegCompressor& compressor, std::vector<uint8_t>& out) {
                const Rect& tile = (*mBatchTiles)[i];
                const Complexity complexity = analyze(tile, *mBatchImage, mGreyShortcut);
                return compressHyper(compressor, tile, *mBatchImage, complexity, out);
            });
        }
        const bool ok = mPool.map(mJobs, outputs, mIdle);
        // The jobs kept in mJobs are unusable from here on; the next batch rebuilds them after
        // setting the pointers again.
        mBatchTiles = nullptr;
        mBatchImage = nullptr;
        if (!ok)
            logErr("HyperJPG parallel compression failed for " + std::to_string(tiles.size()) + " tiles");
        return ok;
    }

    // Resizing keeps the buffers of earlier calls for reuse. On a failure the later entries may
    // still hold old data, so outputs counts only when the result is true.
    outputs.resize(tiles.size());
    for (size_t i = 0; i < tiles.size(); ++i) {
        const Rect& tile = tiles[i];
        const Complexity complexity = analyze(tile, image, mGreyShortcut);
        if (!compressHyper(mSerialCompressor, tile, image, complexity, outputs[i])) {
            logTileFailure(tile);
            return false;
        }
    }
    return true;
}

const Image* HyperJPGEncoder::sourceFor(const Rect& bounds, const Image* image, std::string* error) {
    // Grey-only clients are compressed straight from the original image, so bounds plays no part
    // for them.
    if (clientFormat.isGray()) return image;
    const Image* converted = getConvertedImage(bounds, image, error);
    if (!converted) logErr("HyperJPG: Failed to get converted image");
    return converted;
}

bool HyperJPGEncoder::writeTiles(const std::vector<std::vector<uint8_t>>& jpegs, std::string* error) {
    for (const std::vector<uint8_t>& jpeg : jpegs) {
        if (!writeJpeg(jpeg.data(), jpeg.size(), error)) return false;
    }
    return true;
}

bool HyperJPGEncoder::encodeRect(const Rect& rect, const Image* image, std::string* error) {
    if (!image || !out || rect.isEmpty()) {
        return fail(error, "HyperJPGEncoder::encodeRect: empty rectangle, no image or no output");
    }
    std::vector<Rect>& tiles = tTiles;
    tiles.clear();
    splitRect(rect, tiles);
    const Image* source = sourceFor(rect, image, error);
    if (!source) return false;
    if (!usableDepth(*source) || !source->hasPixels() || !rect.liesWithin(source->size)) {
        return fail(error,
                    "HyperJPGEncoder::encodeRect: rectangle outside the image or unusable pixel depth");
    }
    if (GDebugHyper) return encodeDebug(tiles, *source, error);

    std::vector<std::vector<uint8_t>>& jpegs = tBytes;
    // Every tile is compressed before the first byte is written, so a compression failure leaves
    // the output untouched.
    if (!compressTiles(tiles, *source, mParallel, jpegs)) {
        return fail(error, "HyperJPGEncoder::encodeRect: JPEG compression failed");
    }
    return writeTiles(jpegs, error);
}

bool HyperJPGEncoder::encodeTileSet(const std::vector<Rect>& tiles, const Image* image,
                                    std::vector<TilePayload>& payloads, std::string* error) {
    payloads.clear();
    if (tiles.empty()) return true;
    if (!image) return fail(error, "HyperJPGEncoder::encodeTileSet: no image");
    // The union of all tiles lets one conversion serve the whole set. The tiles keep their image
    // coordinates.
    Rect bounds = tiles.front();
    for (const Rect& tile : tiles) {
        bounds.left = std::min(bounds.left, tile.left);
        bounds.top = std::min(bounds.top, tile.top);
        bounds.right = std::max(bounds.right, tile.right);
        bounds.bottom = std::max(bounds.bottom, tile.bottom);
    }
    const Image* source = sourceFor(bounds, image, error);
    if (!source) return false;
    std::vector<std::vector<uint8_t>>& jpegs = tBytes;
    jpegs.clear();
    if (!compressTiles(tiles, *source, mParallel, jpegs)) {
        return fail(error, "HyperJPGEncoder::encodeTileSet: JPEG compression failed");
    }
    payloads.resize(tiles.size());
    for (size_t i = 0; i < tiles.size(); ++i) {
        payloads[i].encoding = getEncoding();
        // Swapping hands the JPEG over without copying it. The payloads are sized only after
        // compression succeeded, so a failure returns an empty list.
        payloads[i].bytes.swap(jpegs[i]);
    }
    return true;
}

namespace {

// One pixel value from full (255) or zero channel levels, in the image's
// format, keeping the bits outside the colour fields from keep.
uint32_t markerPixel(const Format& f, int r, int g, int b, uint32_t keep) {
    // Rounds a level to the field's range: 255 with max 31 gives 8,032 / 255 = 31, and 0 gives 0.
    const auto channel = [](int level, uint32_t max, uint32_t shift) {
        return ((uint32_t(level) * max + 127) / 255) << shift;
    };
    const uint32_t fields = uint32_t(f.redMax) << f.redShift | uint32_t(f.greenMax) << f.greenShift |
                            uint32_t(f.blueMax) << f.blueShift;
    uint32_t value = channel(r, f.redMax, f.redShift) | channel(g, f.greenMax, f.greenShift) |
                     channel(b, f.blueMax, f.blueShift);
    // Shifts 0, 5 and 11 sum to 16, so the spare bits are kept; shifts 0, 8 and 16 sum to 24, so
    // they are left zero.
    if (f.bitsPerPixel == 32 && f.redShift + f.greenShift + f.blueShift < 24) value |= keep & ~fields;
    return value;
}

// Paints a black 4 x 4 square with a coloured 2 x 2 centre at the top-left, clipped to the image.
// The first pixel is read before anything is drawn, because its spare bits go into the marker
// pixels. Pixels other than 4 bytes are written as 2, so the caller admits 16 and 32 bits alone.
void drawMarker(Image& image, float score) {
    const Format& f = image.format;
    const int bpp = image.bytesPerPixel();
    uint32_t first = 0;
    if (bpp == 4) {
        std::memcpy(&first, image.data(), 4);
        if (f.bigEndian) first = __builtin_bswap32(first);
    }
    int r = 0, g = 0, b = 0;
    // Cyan above 0.25, white above 0.15, green above 0.05, otherwise the centre stays black. The
    // upper two limits are those analyze uses for quality.
    if (score > 0.25f)
        g = b = 255;
    else if (score > 0.15f)
        r = g = b = 255;
    else if (score > 0.05f)
        g = 255;
    const uint32_t black = markerPixel(f, 0, 0, 0, first);
    const uint32_t colour = markerPixel(f, r, g, b, first);
    const int side = 4;
    for (int y = 0; y < side && y < image.size.height; ++y) {
        for (int x = 0; x < side && x < image.size.width; ++x) {
            const bool centre = x >= 1 && x <= 2 && y >= 1 && y <= 2;
            uint32_t value = centre ? colour : black;
            uint8_t* p = image.pixel(x, y);
            if (bpp == 4) {
                if (f.bigEndian) value = __builtin_bswap32(value);
                std::memcpy(p, &value, 4);
            } else {
                uint16_t v16 = uint16_t(value);
                if (f.bigEndian) v16 = __builtin_bswap16(v16);
                std::memcpy(p, &v16, 2);
            }
        }
    }
}

}  // namespace

bool HyperJPGEncoder::encodeDebug(const std::vector<Rect>& tiles, const Image& image, std::string* error) {
    if (!mDebugImage) {
        mDebugImage = std::make_unique<Image>();
        mDebugImage->setProperties(Size{0, 0}, KCaptureFormat);
    }
    std::vector<std::vector<uint8_t>>& scratch = tBytes;
    scratch.resize(1);
    for (const Rect& tile : tiles) {
        // Scores the unmarked source, so the marker cannot influence the settings it reports.
        const Complexity complexity = analyze(tile, image, mGreyShortcut);
        const Size size{tile.width(), tile.height()};
        if (!(mDebugImage->size == size) || !mDebugImage->format.isEqualTo(image.format))
            mDebugImage->setProperties(size, image.format);
        // Rect takes top, left, bottom, right, hence height before width. The tile moves to the
        // origin of the copy, and the source image is never drawn on.
        mDebugImage->copyFrom(&image, tile.left, tile.top, Rect{0, 0, size.height, size.width});
        const int bits = image.format.bitsPerPixel;
        if (size.width >= 2 && size.height >= 2 && (bits == 16 || bits == 32))
            drawMarker(*mDebugImage, complexity.score);
        if (!compressHyper(mSerialCompressor, Rect{0, 0, size.height, size.width}, *mDebugImage, complexity,
                           scratch[0])) {
            logTileFailure(tile);
            return fail(error, "HyperJPGEncoder::encodeRect: JPEG compression failed for a debug tile");
        }
        if (!writeJpeg(scratch[0].data(), scratch[0].size(), error)) return false;
    }
    return true;
}

}  // namespace Tavro
