/*
 * Decodes ZRLE rectangles into an image: a length-prefixed zlib body is cut out, inflated whole,
 * then read as a row of tiles that are painted one after another. One inflate stream serves all
 * rectangles, so they must be decoded in the order they were sent. The pixel format sets how many
 * bytes a colour takes in the data and where those bytes land in a stored pixel. Failures return
 * false with a text, and tiles painted before the failure stay in the image.
 */
#include "tests/support/ZrleDecoder.h"

#include <algorithm>
#include <cstring>

namespace Tavro {

namespace {

constexpr int KTile = 64;

bool fail(std::string* error, const std::string& text) {
    if (error) *error = "ZrleDecoder: " + text;
    return false;
}

}  // namespace

ZrleDecoder::ZrleDecoder(const Format& format) {
    setFormat(format);
}

void ZrleDecoder::setFormat(const Format& format) {
    mFormat = format;
    mBytesPerPixel = format.bitsPerPixel / 8;
    // The whole pixel is the default, which the early returns below leave in place.
    mCpixelSize = mBytesPerPixel;
    mCpixelFirst = 0;
    // Three bytes by the colour bits alone, as the decoders in use read
    // them, whatever the depth field says.
    if (!format.trueColour || format.bitsPerPixel != 32) return;
    // The bits the channels use; a channel of maximum 0 uses none, and one
    // shifted past the pixel leaves the pixel whole.
    uint64_t bits = 0;
    // With maxima of 255 and shifts 16, 8 and 0 the bits are 0xFFFFFF, so the low three bytes are
    // kept; with shifts 24, 16 and 8 they are 0xFFFFFF00 and the high three are. Bits that fit
    // both ways count as low.
    const struct {
        uint16_t max;
        uint8_t shift;
    } channels[] = {{format.redMax, format.redShift},
                    {format.greenMax, format.greenShift},
                    {format.blueMax, format.blueShift}};
    for (const auto& c : channels) {
        if (c.max == 0) continue;
        if (c.shift >= 40) return;
        bits |= uint64_t(c.max) << c.shift;
    }
    const bool lowThree = (bits >> 24) == 0;
    const bool highThree = (bits & 0xFF) == 0 && (bits >> 32) == 0;
    if (!lowThree && !highThree) return;
    mCpixelSize = 3;
    // A pixel value V is stored in the format's byte order; the three bytes
    // kept are V's low three (lowThree) or high three.
    if (lowThree) {
        mCpixelFirst = format.bigEndian ? 1 : 0;
    } else {
        mCpixelFirst = format.bigEndian ? 0 : 1;
    }
}

ZrleDecoder::~ZrleDecoder() {
    if (mStarted) inflateEnd(&mInflate);
}

bool ZrleDecoder::decodeRect(const std::vector<uint8_t>& data, size_t* pos, bool littleEndianLink,
                             const Rect& rect, Image& frame, std::string* error) {
    // Cleared before the first check, so a failed call leaves nothing of the previous rectangle
    // behind.
    mInflated.clear();
    mKinds.clear();
    mCompressed.clear();
    if (*pos + 4 > data.size()) return fail(error, "no room for the length");
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t byte = data[*pos + size_t(i)];
        length |= littleEndianLink ? byte << (8 * i) : byte << (8 * (3 - i));
    }
    *pos += 4;
    if (*pos + length > data.size()) return fail(error, "the body is shorter than its length");
    mCompressed.assign(data.begin() + long(*pos), data.begin() + long(*pos + length));
    *pos += length;
    // An empty rectangle must have length 0 and never reaches the inflate stream.
    if (rect.isEmpty()) {
        return length == 0 ? true : fail(error, "an empty rectangle carries data");
    }
    if (length == 0) return fail(error, "a rectangle with pixels carries no data");
    // The only bounds check on the image: the tile code writes through raw pointers, stepping by
    // this decoder's pixel size, and relies on both having been checked here.
    if (frame.format.bitsPerPixel != mFormat.bitsPerPixel || rect.left < 0 || rect.top < 0 ||
        rect.right > frame.size.width || rect.bottom > frame.size.height) {
        return fail(error, "the frame does not hold the rectangle");
    }
    if (!inflateBody(error)) return false;

    size_t at = 0;
    const size_t stride = frame.stride();
    for (int y = rect.top; y < rect.bottom; y += KTile) {
        // Tiles at the right and bottom edges are cut to what remains: a width of 100 gives tiles
        // of 64 and 36.
        const int th = std::min(KTile, rect.bottom - y);
        for (int x = rect.left; x < rect.right; x += KTile) {
            const int tw = std::min(KTile, rect.right - x);
            if (!decodeTile(&at, frame.pixel(x, y), stride, tw, th, error)) return false;
        }
    }
    if (at != mInflated.size()) {
        return fail(error, std::to_string(mInflated.size() - at) + " inflated bytes after the last tile");
    }
    return true;
}

bool ZrleDecoder::inflateBody(std::string* error) {
    // Set up once and kept, since later rectangles may refer back to data inflated for earlier
    // ones.
    if (!mStarted) {
        mInflate = z_stream{};
        if (inflateInit(&mInflate) != Z_OK) return fail(error, "inflateInit failed");
        mStarted = true;
    }
    mInflate.next_in = mCompressed.data();
    mInflate.avail_in = uInt(mCompressed.size());
    uint8_t chunk[16384];
    // Inflate until all input is used and inflate has room to spare, so that
    // every byte the rectangle's data holds is out.
    for (;;) {
        mInflate.next_out = chunk;
        mInflate.avail_out = sizeof chunk;
        const int rc = inflate(&mInflate, Z_SYNC_FLUSH);
        mInflated.insert(mInflated.end(), chunk, chunk + (sizeof chunk - mInflate.avail_out));
        if (rc == Z_STREAM_END) return fail(error, "the zlib stream ended");
        // Not an error here: when the output exactly filled the last chunk, the loop goes round
        // once more and inflate finds nothing left to do.
        if (rc == Z_BUF_ERROR && mInflate.avail_in == 0) break;
        if (rc != Z_OK) {
            return fail(error, std::string("inflate failed: ") + (mInflate.msg ? mInflate.msg : "?"));
        }
        if (mInflate.avail_in == 0 && mInflate.avail_out != 0) break;
    }
    return true;
}

// Gathers the bytes in the order they came, first byte lowest; this is no pixel value. storePixel
// writes them back in the same order, so 10 20 30 is stored as 10 20 30 whatever the byte order.
bool ZrleDecoder::readCpixel(size_t* at, uint32_t* cpixel) {
    if (*at + size_t(mCpixelSize) > mInflated.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < mCpixelSize; ++i)
        v |= uint32_t(mInflated[*at + size_t(i)]) << (8 * i);
    *at += size_t(mCpixelSize);
    *cpixel = v;
    return true;
}

void ZrleDecoder::storePixel(uint8_t* dst, uint32_t cpixel) const {
    // Zeroes the byte that a three-byte colour does not supply.
    std::memset(dst, 0, size_t(mBytesPerPixel));
    for (int i = 0; i < mCpixelSize; ++i)
        dst[mCpixelFirst + i] = uint8_t(cpixel >> (8 * i));
}

bool ZrleDecoder::decodeTile(size_t* at, uint8_t* origin, size_t stride, int tw, int th, std::string* error) {
    if (*at >= mInflated.size()) return fail(error, "the data ends before a tile");
    const int kind = mInflated[(*at)++];
    mKinds.push_back(uint8_t(kind));
    const size_t bpp = size_t(mBytesPerPixel);
    // Counts pixels row by row within the tile, so a run carries on into the next row: in a tile
    // 64 wide, index 130 is row 2, column 2.
    auto pixelAt = [&](int index) { return origin + size_t(index / tw) * stride + size_t(index % tw) * bpp; };
    const int total = tw * th;

    if (kind == 0) {
        for (int i = 0; i < total; ++i) {
            uint32_t c;
            if (!readCpixel(at, &c)) return fail(error, "raw tile cut short");
            storePixel(pixelAt(i), c);
        }
        return true;
    }
    if (kind == 1) {
        uint32_t c;
        if (!readCpixel(at, &c)) return fail(error, "solid tile cut short");
        for (int i = 0; i < total; ++i)
            storePixel(pixelAt(i), c);
        return true;
    }

    // The largest palette is 127 entries, from kind 255.
    uint32_t palette[128];
    int paletteSize = 0;
    // Kinds 17 to 127 and 129 are refused; 128 has plain runs and no palette.
    if (kind >= 2 && kind <= 16) {
        paletteSize = kind;
    } else if (kind >= 130) {
        paletteSize = kind - 128;
    } else if (kind != 128) {
        return fail(error, "unknown subencoding " + std::to_string(kind));
    }
    for (int i = 0; i < paletteSize; ++i) {
        if (!readCpixel(at, &palette[i])) return fail(error, "palette cut short");
    }

    if (kind <= 16) {
        const int bits = kind == 2 ? 1 : kind <= 4 ? 2 : 4;
        for (int y = 0; y < th; ++y) {
            // Starting at 8 makes each row begin on a fresh byte: 10 pixels of 2 bits take 3
            // bytes, and the last 4 bits are dropped.
            int bitPos = 8;
            uint8_t byte = 0;
            for (int x = 0; x < tw; ++x) {
                if (bitPos == 8) {
                    if (*at >= mInflated.size()) return fail(error, "packed rows cut short");
                    byte = mInflated[(*at)++];
                    bitPos = 0;
                }
                // The leftmost pixel sits in the highest bits: at 2 bits each, 0xB4 gives 2, 3, 1,
                // 0.
                const int index = (byte >> (8 - bits - bitPos)) & ((1 << bits) - 1);
                bitPos += bits;
                if (index >= paletteSize) return fail(error, "packed index past the palette");
                storePixel(origin + size_t(y) * stride + size_t(x) * bpp, palette[index]);
            }
        }
        return true;
    }

    // A length is 1 plus its bytes, up to and including the first that is not 255: 255, 44 means
    // 300, and 256 is sent as 255, 0.
    auto readLength = [&](int* length) {
        int sum = 1;
        for (;;) {
            if (*at >= mInflated.size()) return false;
            const int b = mInflated[(*at)++];
            sum += b;
            if (b != 255) break;
        }
        *length = sum;
        return true;
    };
    int done = 0;
    while (done < total) {
        uint32_t colour;
        int length = 1;
        if (kind == 128) {
            if (!readCpixel(at, &colour)) return fail(error, "run colour cut short");
            if (!readLength(&length)) return fail(error, "run length cut short");
        } else {
            if (*at >= mInflated.size()) return fail(error, "palette run cut short");
            const int index = mInflated[(*at)++];
            // The top bit says that a length follows: 0x85 is a run of entry 5, 0x05 a single
            // pixel of it.
            if ((index & 127) >= paletteSize) return fail(error, "run index past the palette");
            colour = palette[index & 127];
            if ((index & 128) && !readLength(&length)) return fail(error, "run length cut short");
        }
        // Checked before painting, so no run writes outside its tile.
        if (done + length > total) return fail(error, "a run overflows its tile");
        for (int i = 0; i < length; ++i)
            storePixel(pixelAt(done + i), colour);
        done += length;
    }
    return true;
}

}  // namespace Tavro
