// The tablet-mode test client's reading of FramebufferUpdates: rectangle
// bodies by encoding, and the client's picture they paint.
#include "tests/support/TabletClient.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace Tavro::testing {
namespace {

constexpr size_t KMaxBody = 64u << 20;    // longest rectangle body the client accepts
constexpr int KMaxSide = 16384;           // largest screen side the client models

// Rounds to nearest rather than down: a 5-bit 16 of 31 gives (16 * 255 + 15) / 31 = 132. Clamping
// value to max first keeps the result within 255.
uint8_t scale8(uint32_t value, uint32_t max) {
    if (max == 0) return 0;
    return uint8_t((std::min(value, max) * 255u + max / 2) / max);
}

}  // namespace

// Starts at the padding byte, so the message type must already be consumed. The first failing read
// ends the update, and the rectangles read before it stay in update->rects.
bool TabletClient::readUpdate(Update* update) {
    *update = Update{};
    uint8_t pad = 0;
    uint16_t count = 0;
    if (!readU8(&pad) || !readU16(&count)) return false;
    update->rects.reserve(count);
    for (int i = 0; i < count; ++i) {
        Rectangle rect;
        uint16_t x = 0, y = 0, w = 0, h = 0;
        uint32_t encoding = 0;
        if (!readU16(&x) || !readU16(&y) || !readU16(&w) || !readU16(&h) || !readU32(&encoding)) return false;
        rect.x = x;
        rect.y = y;
        rect.w = w;
        rect.h = h;
        // Pseudo-encodings are negative but travel as unsigned words: 0xFFFFFF22 becomes -222
        // here, which is what the switch in readRectangle compares with.
        rect.encoding = int32_t(encoding);
        if (!readRectangle(rect, update))
            return fail("rectangle " + std::to_string(i) + " (encoding " + std::to_string(rect.encoding) +
                        "): " + mError);
        // Stored after its body is read, because readRectangle fills in fields such as bodyBytes
        // and tileId on this local copy first.
        update->rects.push_back(rect);
    }
    return true;
}

// Must consume exactly the bytes that belong to the encoding, since nothing else marks where the
// next rectangle header begins. One byte too many or too few would turn the rest of the update
// into nonsense.
bool TabletClient::readRectangle(Rectangle& rect, Update* update) {
    switch (rect.encoding) {
        case 1: {  // CopyRect
            uint16_t sx = 0, sy = 0;
            if (!readU16(&sx) || !readU16(&sy)) return false;
            rect.bodyBytes = 4;
            copyRect(sx, sy, rect);
            ++update->pixelRects;
            return true;
        }
        // The new size is in the rectangle header. The 12 body bytes are read just to keep the
        // stream in step.
        case -222: {  // desktop configuration
            uint8_t body[12];
            if (!receive(body, 12)) return false;
            rect.bodyBytes = 12;
            resizeScreen(rect.w, rect.h);
            update->resized = true;
            return true;
        }
        case -223:
            resizeScreen(rect.w, rect.h);
            update->resized = true;
            return true;
        case -350: {  // update mark
            UpdateMark& mark = update->mark;
            if (!readU16(&mark.flags) || !readU32(&mark.updateId)) return false;
            for (CheckRecord& c : mark.checks) {
                if (!readU16(&c.x) || !readU16(&c.y) || !readU16(&c.w) || !readU16(&c.h) || !readU32(&c.digest))
                    return false;
            }
            // 102 is 2 bytes of flags and 4 of id, then eight checks of 12 bytes (four 16-bit
            // fields and a 32-bit digest).
            rect.bodyBytes = 102;
            update->hasMark = true;
            return true;
        }
        case -239: {  // rich cursor: pixels in the client format, then the mask
            const size_t bpp = size_t(std::max(1, mFormat[0] / 8));
            CursorShape shape{rect.encoding, rect.x, rect.y, rect.w, rect.h, {}, {}};
            shape.pixels.resize(size_t(rect.w) * size_t(rect.h) * bpp);
            // One mask bit a pixel, with each row padded to whole bytes: a cursor 10 wide takes 2
            // bytes a row. Sizing it as w * h / 8 would leave the stream out of step for such
            // widths.
            shape.mask.resize(size_t((rect.w + 7) / 8) * size_t(rect.h));
            if (!receive(shape.pixels.data(), shape.pixels.size()) || !receive(shape.mask.data(), shape.mask.size()))
                return false;
            rect.bodyBytes = shape.pixels.size() + shape.mask.size();
            mCursor = std::move(shape);
            update->hasCursor = true;
            return true;
        }
        // These pixels are 4 bytes each whatever the client's pixel format is, unlike those of the
        // rich cursor above.
        case -314: {  // alpha cursor
            uint32_t zero = 0;
            if (!readU32(&zero)) return false;
            CursorShape shape{rect.encoding, rect.x, rect.y, rect.w, rect.h, {}, {}};
            shape.pixels.resize(size_t(rect.w) * size_t(rect.h) * 4);
            if (!receive(shape.pixels.data(), shape.pixels.size())) return false;
            rect.bodyBytes = 4 + shape.pixels.size();
            mCursor = std::move(shape);
            update->hasCursor = true;
            return true;
        }
        // The position is in the header's x and y, so there is no body to read.
        case -232:
        case -351:
            update->hasPointer = true;
            update->pointerX = rect.x;
            update->pointerY = rect.y;
            update->pointerEncoding = rect.encoding;
            return true;
        case 22: {  // new named tile: the id, then the body of a JPEG piece
            if (!readU64(&rect.tileId)) return false;
            HeldTile tile;
            tile.w = rect.w;
            tile.h = rect.h;
            // The body is decoded as encoding 21 while rect.encoding stays 22. The tile is stored
            // after a successful decode, so a broken body does not replace an older tile of the
            // same id.
            if (!readPixelBody(rect, 21, &tile.pixels)) return false;
            mTiles[rect.tileId] = std::move(tile);
            ++update->pixelRects;
            return true;
        }
        case 23: {  // held named tile
            if (!readU64(&rect.tileId)) return false;
            const auto held = mTiles.find(rect.tileId);
            if (held == mTiles.end()) return fail("named tile " + std::to_string(rect.tileId) + " is not held");
            // paint() indexes the held pixels by the rectangle's width and height, so a larger
            // rectangle would read past the end of the tile.
            if (held->second.w != rect.w || held->second.h != rect.h)
                return fail("named tile " + std::to_string(rect.tileId) + " has another size");
            paint(rect, held->second.pixels);
            ++update->pixelRects;
            return true;
        }
        default:
            ++update->pixelRects;
            return readPixelBody(rect, rect.encoding, nullptr);
    }
}

// Decodes one body to packed 0x00RRGGBB pixels, paints them and, when tilePixels is given, hands
// them over. The grey encodings return early without filling tilePixels, which is sound because
// the one caller that passes it asks for encoding 21.
bool TabletClient::readPixelBody(const Rectangle& rect, int32_t encoding, std::vector<uint32_t>* tilePixels) {
    if (rect.w <= 0 || rect.h <= 0) return fail("empty pixel rectangle");
    std::vector<uint32_t> pixels;
    switch (encoding) {
        case 0:
            if (!readRaw(rect, pixels)) return false;
            break;
        case 21: {
            std::vector<uint8_t> jpeg;
            // Refused before reading: the first bytes of the JPEG would otherwise be taken for a
            // length.
            if (!mLittle) return fail("JPEG bodies carry no length outside the tablet's mode");
            if (!readLengthPrefixed(jpeg) || !decodeJpeg(rect, jpeg, pixels)) return false;
            break;
        }
        case 25:
        case 26:
        case 27:
        case 28: {
            std::vector<uint8_t> payload;
            if (!readLengthPrefixed(payload)) return false;
            std::string why;
            // Rect takes top, left, bottom, right, hence y before x.
            const Rect tile{rect.y, rect.x, rect.y + rect.h, rect.x + rect.w};
            if (!mGrey.applyTile(tile, encoding, payload, &why)) return fail("grey tile: " + why);
            // The grey model is updated first and the colour picture then copied from it, so the
            // two agree over this tile.
            paintFromGrey(rect);
            return true;
        }
        default:
            return fail("encoding " + std::to_string(encoding) + " is not decoded by this client");
    }
    // Painting comes before the hand-over, because the move below leaves pixels empty.
    paint(rect, pixels);
    if (tilePixels) *tilePixels = std::move(pixels);
    return true;
}

// Reads w * h pixels in the client's format. mFormat holds the 16 wire bytes of that format: bits
// per pixel at 0, the big-endian flag at 2, the channel maxima at 4 to 9 and the shifts at 10 to
// 12.
bool TabletClient::readRaw(const Rectangle& rect, std::vector<uint32_t>& pixels) {
    const int bpp = mFormat[0] / 8;
    if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 3) return fail("raw: unusable pixel size");
    const size_t bytes = size_t(rect.w) * size_t(rect.h) * size_t(bpp);
    mScratch.resize(bytes);
    if (!receive(mScratch.data(), bytes)) return false;
    const bool big = mFormat[2] != 0;
    // The maxima are stored high byte first whatever the pixels' own byte order is: bytes 0 and 31
    // give 31.
    const uint32_t maxR = uint32_t(mFormat[4] << 8 | mFormat[5]);
    const uint32_t maxG = uint32_t(mFormat[6] << 8 | mFormat[7]);
    const uint32_t maxB = uint32_t(mFormat[8] << 8 | mFormat[9]);
    pixels.resize(size_t(rect.w) * size_t(rect.h));
    for (size_t i = 0; i < pixels.size(); ++i) {
        const uint8_t* p = mScratch.data() + i * size_t(bpp);
        uint32_t v = 0;
        // Assembles the pixel from its bytes. Little-endian 00 F8 gives 0xF800; with shift 11 and
        // maximum 31 the red channel is 31, which scales to 255.
        for (int b = 0; b < bpp; ++b)
            v |= uint32_t(p[b]) << (big ? 8 * (bpp - 1 - b) : 8 * b);
        const uint32_t r = scale8((v >> mFormat[10]) & maxR, maxR);
        // A format with no green or blue maximum repeats the red channel, so it shows as grey
        // instead of red.
        const uint32_t g = maxG ? scale8((v >> mFormat[11]) & maxG, maxG) : r;
        const uint32_t bl = maxB ? scale8((v >> mFormat[12]) & maxB, maxB) : r;
        pixels[i] = r << 16 | g << 8 | bl;
    }
    return true;
}

bool TabletClient::readLengthPrefixed(std::vector<uint8_t>& bytes) {
    uint32_t length = 0;
    if (!readU32(&length)) return false;
    // Checked before the resize, so a corrupt length fails here instead of asking for up to 4 GiB.
    if (length == 0 || length > KMaxBody) return fail("body of " + std::to_string(length) + " bytes");
    bytes.resize(length);
    return receive(bytes.data(), length);
}

bool TabletClient::decodeJpeg(const Rectangle& rect, const std::vector<uint8_t>& jpeg,
                              std::vector<uint32_t>& pixels) {
    tjhandle handle = tjInitDecompress();
    if (!handle) return fail("JPEG: no decompressor");
    int w = 0, h = 0, subsampling = 0, colourspace = 0;
    bool ok = tjDecompressHeader3(handle, jpeg.data(), (unsigned long)jpeg.size(), &w, &h, &subsampling,
                                  &colourspace) == 0;
    // The library can scale a picture to fit the size it is asked for, which would hide a JPEG of
    // the wrong size, so the header is compared first.
    if (ok && (w != rect.w || h != rect.h)) {
        tjDestroy(handle);
        return fail("JPEG of " + std::to_string(w) + "x" + std::to_string(h) + " for a " + std::to_string(rect.w) +
                    "x" + std::to_string(rect.h) + " rectangle");
    }
    std::vector<uint8_t> rgb(size_t(rect.w) * size_t(rect.h) * 3);
    // A pitch of w * 3 means rows without padding, which the flat 3 * i index below relies on.
    ok = ok && tjDecompress2(handle, jpeg.data(), (unsigned long)jpeg.size(), rgb.data(), rect.w, rect.w * 3,
                             rect.h, TJPF_RGB, 0) == 0;
    tjDestroy(handle);
    if (!ok) return fail("JPEG: does not decode");
    pixels.resize(size_t(rect.w) * size_t(rect.h));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint32_t(rgb[3 * i]) << 16 | uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
    return true;
}

// Clips pixel by pixel. The source index is built from the rectangle's own width, so a part cut
// off at an edge does not shift the rest.
void TabletClient::paint(const Rectangle& rect, const std::vector<uint32_t>& pixels) {
    for (int y = 0; y < rect.h; ++y) {
        const int sy = rect.y + y;
        if (sy < 0 || sy >= mHeight) continue;
        for (int x = 0; x < rect.w; ++x) {
            const int sx = rect.x + x;
            if (sx < 0 || sx >= mWidth) continue;
            mScreen[size_t(sy) * size_t(mWidth) + size_t(sx)] = pixels[size_t(y) * size_t(rect.w) + size_t(x)];
        }
    }
}

void TabletClient::paintFromGrey(const Rectangle& rect) {
    for (int y = rect.y; y < std::min(rect.y + rect.h, mHeight); ++y) {
        for (int x = rect.x; x < std::min(rect.x + rect.w, mWidth); ++x) {
            const uint32_t v = mGrey.at(x, y);
            mScreen[size_t(y) * size_t(mWidth) + size_t(x)] = v << 16 | v << 8 | v;
        }
    }
}

// Drops the old picture: every pixel becomes black. The grey model takes the same clamped size, so
// one pair of coordinates fits both.
void TabletClient::resizeScreen(int width, int height) {
    mWidth = std::clamp(width, 0, KMaxSide);
    mHeight = std::clamp(height, 0, KMaxSide);
    mScreen.assign(size_t(mWidth) * size_t(mHeight), 0);
    mGrey.resize(mWidth, mHeight);
}

// A copy that reaches past the screen at either end is ignored without failing; its body is
// already consumed, so the stream stays in step.
void TabletClient::copyRect(int srcX, int srcY, const Rectangle& dst) {
    if (dst.w <= 0 || dst.h <= 0) return;
    if (srcX + dst.w > mWidth || srcY + dst.h > mHeight || dst.x + dst.w > mWidth || dst.y + dst.h > mHeight)
        return;
    // Source and destination may overlap, so the block is lifted out whole before any of it is
    // painted.
    std::vector<uint32_t> block(size_t(dst.w) * size_t(dst.h));
    for (int y = 0; y < dst.h; ++y)
        std::memcpy(&block[size_t(y) * size_t(dst.w)], &mScreen[size_t(srcY + y) * size_t(mWidth) + size_t(srcX)],
                    size_t(dst.w) * sizeof(uint32_t));
    paint(dst, block);
    // The grey model makes the same move, or it would no longer match the colour picture there.
    mGrey.applyMove(srcX, srcY, dst.x, dst.y, dst.w, dst.h);
}

}  // namespace Tavro::testing
