/*
 * Encodes screen content as grey in two ways: a whole rectangle becomes one length-prefixed JPEG
 * written to the output, and a set of tiles becomes one payload each, coded as jobs on a pool. A
 * mirror of the client's picture links successive calls: tiles sent without loss are stored in it
 * and serve later as delta references, while JPEG areas are marked unknown. Screen moves shift the
 * mirror in the same way. The calls must therefore follow the order in which the client applies
 * the data, or the mirror stops matching what the client shows.
 */
#include "engine/frame/GrayEncoder.h"

#include "engine/base/EngineLog.h"
#include "engine/frame/HyperJPGEncoder.h"
#include "engine/frame/StageShot.h"
#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbNumbers.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <zlib.h>

namespace Tavro {

namespace {

// Encoding number of the whole-rectangle body (a length-prefixed grey JPEG).

// The image can be read as packed rows of whole-byte pixels: it has its
// pixels, all of them, at 8, 16, 24 or 32 bits each.
bool readable(const Image& image) {
    const int bits = image.format.bitsPerPixel;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
    if (!image.hasPixels()) return false;
    // The length of buffer says nothing about a borrowed image, so there hasPixels() alone
    // decides.
    return image.borrowed || image.buffer.size() >= image.byteCount();
}

// Rows and columns of rect inside a width x height plane; empty when none.
Rect clipTo(const Rect& rect, int32_t width, int32_t height) {
    // A rectangle wholly outside the plane comes out with right <= left or bottom <= top, so
    // callers must test the result with isEmpty(). Columns 90 to 110 against a width of 100 become
    // 90 to 100.
    Rect c;
    c.top = std::max(rect.top, 0);
    c.left = std::max(rect.left, 0);
    c.bottom = std::min(rect.bottom, height);
    c.right = std::min(rect.right, width);
    return c;
}

// The JPEG quality of one grey tile: what the tiled JPEG analysis gives the
// tile, asked without its grey shortcut so that grey content is still scanned
// (small tiles get 100).
int tileQuality(const Rect& tile, const Image& image) {
    return HyperJPGEncoder::analyze(tile, image, false).quality;
}

}  // namespace

// --- GrayMirror ---

void GrayMirror::reset(int32_t newWidth, int32_t newHeight) {
    // Negative sizes become 0. grey and known are parallel arrays with one byte per pixel, and
    // starting with known all 0 means that no tile has a reference until lossless tiles have been
    // stored.
    width = std::max(newWidth, 0);
    height = std::max(newHeight, 0);
    const size_t count = size_t(width) * size_t(height);
    grey.assign(count, 0);
    known.assign(count, 0);
}

// A single unknown pixel is enough to refuse the rectangle, because a delta needs every byte of
// its reference to match the client's. The bounds are tested before known is indexed.
bool GrayMirror::holdsExactly(const Rect& rect) const {
    if (empty() || rect.isEmpty() || rect.top < 0 || rect.left < 0 || rect.right > width ||
        rect.bottom > height)
        return false;
    const size_t w = size_t(rect.width());
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
        const uint8_t* row = known.data() + size_t(y) * size_t(width) + size_t(rect.left);
        if (std::find(row, row + w, uint8_t(0)) != row + w) return false;
    }
    return true;
}

// Does no bounds check of its own, so call it only after holdsExactly() accepted the same
// rectangle.
void GrayMirror::copyOut(const Rect& rect, std::vector<uint8_t>& out) const {
    const size_t w = size_t(rect.width());
    out.resize(w * size_t(rect.height()));
    uint8_t* dst = out.data();
    for (int32_t y = rect.top; y < rect.bottom; ++y, dst += w)
        std::memcpy(dst, grey.data() + size_t(y) * size_t(width) + size_t(rect.left), w);
}

// rows is packed at the tile's full width even where the tile sticks out of the mirror, so the
// source offset skips the clipped part: a tile with left -2 is read from its third column on.
void GrayMirror::store(const Rect& tile, const uint8_t* rows) {
    if (empty()) return;
    const Rect c = clipTo(tile, width, height);
    if (c.isEmpty()) return;
    const size_t tileWidth = size_t(tile.width());
    const size_t w = size_t(c.width());
    for (int32_t y = c.top; y < c.bottom; ++y) {
        const size_t at = size_t(y) * size_t(width) + size_t(c.left);
        std::memcpy(grey.data() + at, rows + size_t(y - tile.top) * tileWidth + size_t(c.left - tile.left),
                    w);
        std::memset(known.data() + at, 1, w);
    }
}

// Only the flags are cleared. The old grey values may stay, since they count for nothing where
// known is 0. Clipping matters here because encodeRect does not resize the mirror to its image.
void GrayMirror::markUnknown(const Rect& rect) {
    if (empty()) return;
    const Rect c = clipTo(rect, width, height);
    if (c.isEmpty()) return;
    for (int32_t y = c.top; y < c.bottom; ++y)
        std::memset(known.data() + size_t(y) * size_t(width) + size_t(c.left), 0, size_t(c.width()));
}

// --- GrayEncoder ---

GrayEncoder::GrayEncoder(const EncoderSetup& setup) : Encoder(setup), mBench(std::make_unique<Bench>()) {
    mBench->rectQuality = setup.quality;
    // waitCallback is looked up at each call, so it may be set or changed after construction. The
    // lambda holds this, so it must not outlive the encoder.
    mIdle = [this] {
        if (waitCallback) waitCallback();
    };
}

GrayEncoder::~GrayEncoder() = default;

int GrayEncoder::getEncoding() const {
    return Rfb::KGrayJpeg;
}

// Appends to pieces without clearing it. Tiles are listed row by row from the top left, and the
// last column and row are cut to fit: a width of two and a half tile sides gives three columns,
// the last half as wide.
void GrayEncoder::splitRect(const Rect& rect, std::vector<Rect>& pieces) const {
    if (rect.area() <= KMaxWholeArea) {
        pieces.push_back(rect);
        return;
    }
    // 64-bit steps: a rectangle near the coordinate limit must not wrap.
    for (int64_t y = rect.top; y < rect.bottom; y += KTileSide) {
        for (int64_t x = rect.left; x < rect.right; x += KTileSide) {
            Rect tile;
            tile.top = int32_t(y);
            tile.left = int32_t(x);
            tile.bottom = int32_t(std::min<int64_t>(y + KTileSide, rect.bottom));
            tile.right = int32_t(std::min<int64_t>(x + KTileSide, rect.right));
            pieces.push_back(tile);
        }
    }
}

// All checks and the compression come before the first write, so up to that point a failure leaves
// both the output and the mirror untouched.
bool GrayEncoder::encodeRect(const Rect& rect, const Image* image, std::string* error) {
    if (!image) return fail(error, "GrayEncoder::encodeRect: no image");
    if (!out) return fail(error, "GrayEncoder::encodeRect: no output buffer");
    if (!readable(*image)) return fail(error, "GrayEncoder::encodeRect: the image has no readable pixels");
    if (!rect.isEmpty() && !rect.liesWithin(image->size)) {
        return fail(error, "GrayEncoder::encodeRect: rectangle " + describe(rect) + " lies outside the " +
                               std::to_string(image->size.width) + "x" + std::to_string(image->size.height) +
                               " image");
    }

    std::vector<uint8_t>& grey = scratch(Scratch::Packed);
    packGrayRect(*image, rect, grey);
    JpegCompressor& jpeg = GrayCoder::forThisThread().jpeg();
    // The compressor is shared with codeTile on this thread, which leaves its own tile quality
    // behind, so the quality must be set before each use.
    jpeg.quality = std::clamp(mBench->rectQuality, 1, 100);
    if (!jpeg.compressGray(grey.data(), rect.width(), rect.height(), rect.width())) {
        return fail(error, "GrayEncoder::encodeRect: JPEG compression of " + describe(rect) + " failed");
    }
    // writeRawData takes and returns an int, so a longer JPEG has to be refused before its length
    // prefix goes out.
    if (jpeg.length > size_t(INT_MAX)) {
        return fail(error, "GrayEncoder::encodeRect: the JPEG is too long for one write");
    }
    *out << static_cast<unsigned int>(jpeg.length);
    if (out->writeRawData(reinterpret_cast<const char*>(jpeg.buffer), int(jpeg.length)) != int(jpeg.length)) {
        return fail(error, "GrayEncoder::encodeRect: the output took fewer bytes than the JPEG");
    }
    // The client now shows decoded JPEG pixels, which may differ from the source, so this area can
    // no longer serve as a delta reference.
    mBench->mirror.markUnknown(rect);
    return true;
}

// Works in three steps: this thread packs the tiles and copies their references, the pool codes
// them, and this thread then updates the mirror. Jobs never touch the mirror, so it needs no lock.
// All references are copied before any tile of the set is stored, so tiles of one set should not
// overlap: a later one could be coded against bytes that an earlier one has replaced on the
// client.
bool GrayEncoder::encodeTileSet(const std::vector<Rect>& tiles, const Image* image,
                                std::vector<TilePayload>& payloads, std::string* error) {
    payloads.clear();
    if (tiles.empty()) return true;
    if (!image) return fail(error, "GrayEncoder::encodeTileSet: no image");
    if (!readable(*image)) return fail(error, "GrayEncoder::encodeTileSet: the image has no readable pixels");
    // The whole set is checked before the slots or the mirror change, so one bad tile rejects the
    // call without side effects on them.
    for (const Rect& tile : tiles) {
        if (!tile.isEmpty() && !tile.liesWithin(image->size)) {
            return fail(error, "GrayEncoder::encodeTileSet: tile " + describe(tile) + " lies outside the " +
                                   std::to_string(image->size.width) + "x" +
                                   std::to_string(image->size.height) + " image");
        }
    }

    Bench& bench = *mBench;
    // A new image size resets the mirror, and the tiles of this call are then coded without a
    // delta.
    GrayMirror& mirror = bench.mirror;
    if (image->size.width != mirror.width || image->size.height != mirror.height)
        mirror.reset(image->size.width, image->size.height);

    const size_t count = tiles.size();
    // Slots are kept between calls so that their pixel storage is reused; tileCount tells how many
    // belong to this set. The vector must not be resized while jobs run, because each job holds a
    // reference into it.
    if (bench.slots.size() < count) bench.slots.resize(count);
    bench.tileCount = count;
    bench.jobs.clear();
    for (size_t i = 0; i < count; ++i) {
        Slot& slot = bench.slots[i];
        slot.tile = tiles[i];
        packGrayRect(*image, slot.tile, slot.pixels);
        slot.hasReference = mirror.holdsExactly(slot.tile);
        if (slot.hasReference)
            mirror.copyOut(slot.tile, slot.reference);
        else
            slot.reference.clear();
        // Slots carry values from the previous set. Starting from the lossy state means that a
        // tile enters the mirror only when its job reported a lossless kind in this call.
        slot.mode = GrayMode::Jpeg;
        slot.lossless = false;
        // Captures fit std::function's own storage: no allocation per job.
        bench.jobs.emplace_back(
            [this, i](JpegCompressor&, std::vector<uint8_t>& payload) { return runTileJob(i, payload); });
    }

    // Jobs read the image through this pointer, so it has to be set before map() starts them. It
    // is cleared afterwards because the image belongs to the caller.
    bench.image = image;
    // The pool runs a single job on this thread by itself.
    const bool ok = bench.pool.map(bench.jobs, bench.outputs, mIdle);
    bench.image = nullptr;
    // On this path payloads is still empty and the mirror has not taken in any of these tiles.
    if (!ok || bench.outputs.size() != count) {
        const std::string text = "grayscale coder produced nothing for " + std::to_string(count) + " tiles";
        logErr(text);
        return fail(error, text);
    }

    payloads.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const Slot& slot = bench.slots[i];
        // The kind is added to the base number, so a delta tile (kind 2) goes out as 27.
        payloads[i].encoding = KGrayTileEncoding + int32_t(slot.mode);
        payloads[i].bytes = std::move(bench.outputs[i]);
        // The mirror changes before the client has received anything, so the payloads must then be
        // delivered; if they are dropped, forgetClientState() is needed before the next tile set.
        if (slot.lossless)
            mirror.store(slot.tile, slot.pixels.data());
        else
            mirror.markUnknown(slot.tile);
    }
    return true;
}

// May run on a pool thread. It writes only to its own slot and payload and reads the shared image,
// so jobs do not disturb each other. The compressor comes from the running thread's coder, not
// from the one the pool passes to the job.
bool GrayEncoder::runTileJob(size_t index, std::vector<uint8_t>& payload) {
    Slot& slot = mBench->slots[index];
    if (slot.tile.isEmpty() || slot.pixels.empty()) return false;
    const int quality = tileQuality(slot.tile, *mBench->image);
    GrayMode mode;
    if (!GrayCoder::forThisThread().codeTile(slot.pixels.data(), slot.tile.width(), slot.tile.height(),
                                             slot.hasReference ? slot.reference.data() : nullptr, quality,
                                             payload, &mode)) {
        return false;
    }
    slot.mode = mode;
    if (mode != GrayMode::Jpeg) {
        // Every lossless kind leaves the client with the tile's exact bytes.
        slot.lossless = true;
    }
    return true;
}

// Keeps the mirror's size and grey values and drops only the flags, so the next tile set is coded
// without deltas and fills the mirror again.
void GrayEncoder::forgetClientState() {
    GrayMirror& mirror = mBench->mirror;
    std::fill(mirror.known.begin(), mirror.known.end(), uint8_t(0));
}

// Repeats on the mirror a block copy made on the client's picture. The known flags travel with the
// values, so an unknown source pixel makes its destination unknown too. A move that does not fit
// wholly inside the mirror changes nothing.
void GrayEncoder::applyMove(int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t width,
                            int32_t height) {
    GrayMirror& mirror = mBench->mirror;
    if (width <= 0 || height <= 0 || mirror.empty()) return;
    if (srcX < 0 || srcY < 0 || dstX < 0 || dstY < 0) return;
    const int64_t w = mirror.width, h = mirror.height;
    // The sums are made in 64 bits because a coordinate plus a width can exceed the 32-bit range.
    if (int64_t(srcX) + width > w || int64_t(dstX) + width > w || int64_t(srcY) + height > h ||
        int64_t(dstY) + height > h) {
        return;
    }
    const size_t stride = size_t(mirror.width);
    const auto moveRow = [&](int32_t row) {
        const size_t from = size_t(srcY + row) * stride + size_t(srcX);
        const size_t to = size_t(dstY + row) * stride + size_t(dstX);
        // When source and destination lie on the same row they can overlap within it, which memcpy
        // does not allow.
        std::memmove(mirror.grey.data() + to, mirror.grey.data() + from, size_t(width));
        std::memmove(mirror.known.data() + to, mirror.known.data() + from, size_t(width));
    };
    // Overlapping blocks: copy the rows that are about to be overwritten first.
    if (dstY > srcY) {
        // With srcY 0, dstY 2 and height 10, row 9 is copied to row 11 first. Going from the top,
        // row 0 would overwrite row 2 before row 2 had been copied.
        for (int32_t row = height - 1; row >= 0; --row)
            moveRow(row);
    } else {
        for (int32_t row = 0; row < height; ++row)
            moveRow(row);
    }
}

// Gives a checksum of the block when the mirror knows all of it, and 0 when it does not or when
// the block leaves the mirror.
uint32_t GrayEncoder::heldDigest(int32_t x, int32_t y, int32_t width, int32_t height) const {
    const GrayMirror& mirror = mBench->mirror;
    if (x < 0 || y < 0 || mirror.empty() || int64_t(x) + width > mirror.width ||
        int64_t(y) + height > mirror.height) {
        return 0;
    }
    // An empty block inside the bounds has nothing that could be missing, so it counts as held.
    if (width <= 0 || height <= 0) return 1;
    const Rect rect = Rect::fromXYWH(x, y, width, height);
    if (!mirror.holdsExactly(rect)) return 0;
    // Chaining the rows gives the same CRC as one pass over the tightly packed block, so the
    // result does not depend on the mirror's width. Apart from the 0 case it equals the CRC that a
    // delta payload carries for the same reference.
    uLong crc = crc32(0L, Z_NULL, 0);
    for (int32_t row = y; row < y + height; ++row)
        crc = crc32(crc, mirror.grey.data() + size_t(row) * size_t(mirror.width) + size_t(x), uInt(width));
    // 0 means "not held", so a true CRC of 0 is reported as 1.
    return crc ? uint32_t(crc) : 1u;
}

void GrayEncoder::snapshotClientModel(const char* stage, uint32_t frame) const {
    const GrayMirror& mirror = mBench->mirror;
    if (mirror.empty() || !stage) return;
    const size_t count = mirror.grey.size();
    std::vector<uint8_t> held(count), mask(count);
    for (size_t i = 0; i < count; ++i) {
        // Unknown pixels are drawn as 0, which looks the same as true black; the second picture,
        // with 255 for known and 0 for unknown, tells the two apart.
        held[i] = mirror.known[i] ? mirror.grey[i] : 0;
        mask[i] = mirror.known[i] ? 255 : 0;
    }
    StageShot::writeGray(stage, frame, held.data(), mirror.width, mirror.height, mirror.width);
    const std::string knownStage = std::string(stage) + "-known";
    StageShot::writeGray(knownStage.c_str(), frame, mask.data(), mirror.width, mirror.height, mirror.width);
}

}  // namespace Tavro
