/*
 * Reference decoders for CoRRE and Zlib rectangles, and a generator of changing frames to encode.
 * Each decoder reads a rectangle's body through a WireReader, which moves forward as fields are
 * taken, and paints the result into a ClientPicture; a false return comes with a reason in error.
 * SceneSequence draws into one frame it keeps, and each step returns the rectangles it painted.
 */
#include "tests/support/CorreDecoder.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace Tavro {

namespace {

// Callers that don't want the reason may pass null.
void fail(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

// --- WireReader ---

bool WireReader::u8(uint8_t& value) {
    if (mPos + 1 > mBytes.size()) return false;
    value = mBytes[mPos++];
    return true;
}

bool WireReader::u32(uint32_t& value) {
    // A failed read leaves the position where it was.
    if (mPos + 4 > mBytes.size()) return false;
    const uint8_t* p = &mBytes[mPos];
    // Bytes 01 02 03 04 read as 0x04030201 in little-endian order and as 0x01020304 otherwise.
    value = mLittleEndian
                ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
    mPos += 4;
    return true;
}

bool WireReader::take(size_t count, const uint8_t** data) {
    // Compares with what is left instead of adding count to mPos, since a huge count from the wire
    // could wrap the sum. The pointer handed out points into mBytes; nothing is copied.
    if (count > mBytes.size() - mPos) return false;
    *data = mBytes.data() + mPos;
    mPos += count;
    return true;
}

// --- CoRRE ---

bool decodeCorre(WireReader& wire, const Rect& rect, ClientPicture& picture, std::string* error) {
    const size_t bpp = size_t(picture.bytesPerPixel);
    uint32_t count = 0;
    const uint8_t* background = nullptr;
    if (!wire.u32(count) || !wire.take(bpp, &background)) {
        fail(error, "CoRRE: body ends before the background");
        return false;
    }
    // The background goes down first because subrectangles paint over it, and later ones over
    // earlier ones.
    picture.fill(rect, background);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* pixel = nullptr;
        uint8_t x = 0, y = 0, w = 0, h = 0;
        if (!wire.take(bpp, &pixel) || !wire.u8(x) || !wire.u8(y) || !wire.u8(w) || !wire.u8(h)) {
            fail(error, "CoRRE: body ends inside subrectangle " + std::to_string(i));
            return false;
        }
        // The bytes are promoted to int, so 200 + 100 compares as 300 and does not wrap to 44.
        if (x + w > rect.width() || y + h > rect.height()) {
            fail(error, "CoRRE: subrectangle " + std::to_string(i) + " leaves the rectangle");
            return false;
        }
        picture.fill(Rect::fromXYWH(rect.left + x, rect.top + y, w, h), pixel);
    }
    return true;
}

// --- Zlib ---

ZlibDecoder::ZlibDecoder() : mStream(new z_stream{}) {
    // The zeroed z_stream has null allocator hooks, which makes zlib use its own defaults.
    inflateInit(mStream);
}

ZlibDecoder::~ZlibDecoder() {
    inflateEnd(mStream);
    delete mStream;
}

// One inflate stream runs through all rectangles given to this decoder, and later bodies may refer
// back to earlier output. Bodies must therefore be decoded in the order they were compressed, with
// none left out.
bool ZlibDecoder::decode(WireReader& wire, const Rect& rect, ClientPicture& picture, std::string* error) {
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    if (!wire.u32(length) || !wire.take(length, &data)) {
        fail(error, "Zlib: body shorter than its length");
        return false;
    }
    const size_t expected = size_t(rect.area()) * size_t(picture.bytesPerPixel);
    // Returns before inflate, which reports Z_BUF_ERROR when it can make no progress.
    if (expected == 0) {
        if (length != 0) fail(error, "Zlib: an empty rectangle carries data");
        return length == 0;
    }
    // One spare byte shows a body that inflates to more than the rectangle.
    mPixels.assign(expected + 1, 0);
    mStream->next_in = const_cast<Bytef*>(data);
    mStream->avail_in = length;
    mStream->next_out = mPixels.data();
    mStream->avail_out = uInt(mPixels.size());
    const int result = inflate(mStream, Z_SYNC_FLUSH);
    // Z_STREAM_END is refused too: the stream has to stay open for the next rectangle.
    if (result != Z_OK) {
        fail(error, "Zlib: inflate returned " + std::to_string(result));
        return false;
    }
    // A 10 x 10 rectangle at 4 bytes per pixel expects 400 bytes in a 401-byte buffer. A good body
    // leaves one output byte free; one that is too long fills it and produces 401.
    const size_t produced = mPixels.size() - mStream->avail_out;
    if (produced != expected || mStream->avail_in != 0) {
        fail(error, "Zlib: body inflated to " + std::to_string(produced) + " bytes for " +
                        std::to_string(expected) + " (" + std::to_string(mStream->avail_in) +
                        " input bytes left)");
        return false;
    }
    picture.putRows(rect, mPixels.data());
    return true;
}

// --- SceneSequence ---

SceneSequence::SceneSequence(int32_t width, int32_t height, uint32_t seed) : mState(seed | 1) {
    mFrame.setProperties(Size{width, height}, KCaptureFormat);
}

namespace {
// A xorshift generator: the same seed and the same order of draws repeat the same scenes.
uint32_t step(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}
}  // namespace

// Sides are at least 1 and at most the frame's, and the position keeps the rectangle on the frame:
// width 100 with w 30 gives x from 0 to 70. Both limits and both frame sides must be positive, or
// the remainder divides by zero.
Rect SceneSequence::randomRect(int32_t maxW, int32_t maxH) {
    const int32_t w = 1 + int32_t(step(mState) % uint32_t(std::min(maxW, mFrame.size.width)));
    const int32_t h = 1 + int32_t(step(mState) % uint32_t(std::min(maxH, mFrame.size.height)));
    const int32_t x = int32_t(step(mState) % uint32_t(mFrame.size.width - w + 1));
    const int32_t y = int32_t(step(mState) % uint32_t(mFrame.size.height - h + 1));
    return Rect::fromXYWH(x, y, w, h);
}

void SceneSequence::paintSolid(const Rect& rect, uint32_t bgrx) {
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
        for (int32_t x = rect.left; x < rect.right; ++x)
            std::memcpy(mFrame.pixel(x, y), &bgrx, 4);
    }
}

// Dark strokes of "glyphs" on a light page, in lines 12 pixels apart: few
// colours, long runs, many small blocks.
void SceneSequence::paintText(const Rect& rect) {
    const uint32_t paper = 0x00F8F8F8u;
    const uint32_t inks[3] = {0x00101010u, 0x00A03020u, 0x002050C0u};
    paintSolid(rect, paper);
    const uint32_t ink = inks[step(mState) % 3];
    // A glyph is 5 x 8 pixels in a cell 6 wide. The loop bounds keep it inside rect, so one under
    // 11 high or 7 wide gets only paper.
    for (int32_t line = rect.top + 2; line + 8 < rect.bottom; line += 12) {
        for (int32_t x = rect.left + 1; x + 5 < rect.right; x += 6) {
            const uint32_t glyph = step(mState);
            if ((glyph & 7) == 0) continue;  // a space
            for (int32_t gy = 0; gy < 8; ++gy) {
                for (int32_t gx = 0; gx < 5; ++gx) {
                    // The 40 pixels reuse 29 random bits, which also keeps the shift below 32: row
                    // 5, column 4 is number 29 and takes bit 0 again.
                    if (glyph >> ((gy * 5 + gx) % 29) & 1)
                        std::memcpy(mFrame.pixel(x + gx, line + gy), &ink, 4);
                }
            }
        }
    }
}

// A smooth gradient with noise in the low bits and a varying fourth byte.
void SceneSequence::paintPhoto(const Rect& rect) {
    const uint32_t phase = step(mState) & 0xFF;
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
        for (int32_t x = rect.left; x < rect.right; ++x) {
            const uint32_t noise = step(mState);
            uint8_t* p = mFrame.pixel(x, y);
            // Sums wrap at 256, so the gradients repeat. In the third byte, y 100 with no phase or
            // noise gives 255 - 300 = -45, stored as 211.
            p[0] = uint8_t(x * 3 + phase + (noise & 7));
            p[1] = uint8_t(y * 2 + x + ((noise >> 3) & 7));
            p[2] = uint8_t(255 - y * 3 + phase + ((noise >> 6) & 15));
            p[3] = uint8_t(noise >> 24);
        }
    }
}

// The returned list is a member that the next call clears, so use it before stepping on.
const std::vector<Rect>& SceneSequence::next() {
    ++mIndex;
    mDamage.clear();
    const Rect whole = mFrame.bounds();
    if (mIndex == 0) {
        paintText(whole);
        paintPhoto(Rect::fromXYWH(whole.right / 2, whole.bottom / 3, whole.right / 3, whole.bottom / 2));
        mDamage.push_back(whole);
        return mDamage;
    }
    // Tested before the switch, so step 20 repaints everything although 20 % 4 is 0. The text lies
    // inside the photo, so one whole-frame rectangle covers both.
    if (mIndex % 10 == 0) {
        paintPhoto(whole);
        paintText(randomRect(whole.right / 2, whole.bottom / 2));
        mDamage.push_back(whole);
        return mDamage;
    }
    switch (mIndex % 4) {
        case 0: {  // a pane of text redrawn
            const Rect r = randomRect(150, 60);
            paintText(r);
            mDamage.push_back(r);
            break;
        }
        case 1: {  // a picture scrolled in, beside a solid bar
            const Rect r = randomRect(140, 140);
            paintPhoto(r);
            mDamage.push_back(r);
            const Rect bar = randomRect(whole.right, 9);
            paintSolid(bar, step(mState) & 0x00FFFFFFu);
            mDamage.push_back(bar);
            break;
        }
        case 2: {  // solid blocks
            for (int i = 0; i < 3; ++i) {
                const Rect r = randomRect(130, 90);
                // Unlike the bar and the caret, these keep all 32 random bits, so the fourth byte
                // varies as well. Blocks may overlap, and so may their damage rectangles.
                paintSolid(r, step(mState));
                mDamage.push_back(r);
            }
            break;
        }
        default: {  // a caret blink and a few single pixels
            const Rect caret = randomRect(2, 14);
            paintSolid(caret, step(mState) & 0x00FFFFFFu);
            mDamage.push_back(caret);
            for (int i = 0; i < 4; ++i) {
                const Rect dot = randomRect(1, 1);
                paintSolid(dot, step(mState));
                mDamage.push_back(dot);
            }
            break;
        }
    }
    return mDamage;
}

}  // namespace Tavro
