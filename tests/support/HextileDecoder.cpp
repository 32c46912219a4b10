/*
 * Decodes rectangles of 16 x 16 tiles into a ClientPicture and fails on data a client could not
 * follow. decodeRects reads each header and passes the remaining bytes to decodeBody, which
 * reports how many it used so that the next header can be found. Within a body, compressed tiles
 * go through inflateTile first, and tiles made of subrectangles are built in a local buffer before
 * being copied out. Background and foreground last for one rectangle, but the two inflate streams
 * last as long as the decoder, so bodies must be decoded in the order they were sent. A failure
 * can leave earlier tiles already drawn.
 */
#include "tests/support/HextileDecoder.h"

#include <algorithm>
#include <cstring>

namespace Tavro {

namespace {

constexpr int KTile = 16;
// These are bits of the subencoding byte and can be combined: 2 + 4 + 8 = 14 sends a background, a
// foreground and subrectangles.
constexpr uint8_t KRaw = 1;
constexpr uint8_t KBackground = 2;
constexpr uint8_t KForeground = 4;
constexpr uint8_t KAnySubrects = 8;
constexpr uint8_t KColoured = 16;
constexpr uint8_t KZlibRaw = 32;
constexpr uint8_t KZlibHex = 64;

// Returns false so that bool functions can report and leave in one statement; callers that return
// a count follow it with their own -1.
bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// A cursor over borrowed bytes. Reads advance without checking, so has must be asked first for the
// full amount.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;

    bool has(size_t n) const { return size_t(end - p) >= n; }
    uint32_t pixel(int bpp) {  // stored bytes, first byte least significant
        uint32_t v = 0;
        for (int i = 0; i < bpp; ++i)
            v |= uint32_t(p[i]) << (8 * i);
        p += bpp;
        return v;
    }
    // With width 2, the bytes 01 2C give 300 in big-endian order and 11265 in little-endian order.
    uint32_t number(int width, bool littleEndian) {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i)
            v |= uint32_t(p[i]) << (littleEndian ? 8 * i : 8 * (width - 1 - i));
        p += width;
        return v;
    }
};

// The inverse of Reader::pixel, so stored bytes come out as they went in, whatever the host's byte
// order.
void putPixel(uint8_t* d, uint32_t v, int bpp) {
    for (int i = 0; i < bpp; ++i)
        d[i] = uint8_t(v >> (8 * i));
}

// What the client holds between tiles of one rectangle.
struct Colours {
    // Separate flags are needed because at four bytes per pixel every 32-bit value could be a
    // colour, leaving none to mean "not held".
    bool backgroundValid = false;
    bool foregroundValid = false;
    uint32_t background = 0;
    uint32_t foreground = 0;
};

}  // namespace

HextileDecoder::HextileDecoder(bool zlibHex) : mZlibHex(zlibHex) {
    // Zeroed allocator fields make zlib use its own allocator. inflateInit waits until a stream
    // gets its first tile.
    mInflate[0] = z_stream{};
    mInflate[1] = z_stream{};
}

HextileDecoder::~HextileDecoder() {
    for (int i = 0; i < 2; ++i) {
        // Only a stream that inflateInit has set up may be ended.
        if (mStarted[i]) inflateEnd(&mInflate[i]);
    }
}

bool HextileDecoder::inflateTile(int stream, const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                                 std::string* error) {
    z_stream& z = mInflate[stream];
    if (!mStarted[stream]) {
        if (inflateInit(&z) != Z_OK) return fail(error, "inflateInit failed");
        mStarted[stream] = true;
    }
    // Ample for one tile: at 4 bytes per pixel a raw tile takes 1024 bytes, and the longest
    // hextile body 4 + 4 + 1 + 255 * 6 = 1539.
    out.resize(8192);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int result = inflate(&z, Z_SYNC_FLUSH);
    // Z_STREAM_END fails too, since the same stream has to carry on into later tiles.
    if (result != Z_OK) {
        return fail(error, "inflate on stream " + std::to_string(stream) + " returned " +
                               std::to_string(result) + (z.msg ? std::string(": ") + z.msg : std::string()));
    }
    // All input must be used up. A completely full buffer is refused as well, because it cannot
    // show whether more output was waiting.
    if (z.avail_in != 0 || z.avail_out == 0) {
        return fail(error,
                    "a compressed tile did not inflate completely on stream " + std::to_string(stream));
    }
    out.resize(out.size() - z.avail_out);
    return true;
}

long HextileDecoder::decodeBody(const uint8_t* data, size_t size, int rx, int ry, int rw, int rh,
                                bool littleEndianLink, ClientPicture& picture, std::string* error) {
    const int bpp = picture.bytesPerPixel;
    // The tiles are written without further bounds checks, so the whole rectangle must fit here.
    // An empty one passes and uses no bytes.
    if (rx < 0 || ry < 0 || rw < 0 || rh < 0 || rx + rw > picture.width || ry + rh > picture.height) {
        fail(error, "rectangle outside the picture");
        return -1;
    }
    Reader in{data, data + size};
    Colours colours;
    // Packed by the tile's real width, not by KTile: rows of a tile 5 pixels wide start 5 entries
    // apart.
    uint32_t tile[KTile * KTile];

    // Parses a hextile tile body (after the subencoding byte) into `tile`.
    auto parseBody = [&](Reader& r, uint8_t bits, int tw, int th) -> bool {
        // The optional parts come in a fixed order: background, foreground, subrectangle count,
        // subrectangles. A colour that is not sent keeps its value from an earlier tile of this
        // rectangle.
        if (bits & KBackground) {
            if (!r.has(size_t(bpp))) return fail(error, "tile ends before its background");
            colours.background = r.pixel(bpp);
            colours.backgroundValid = true;
            ++mStats.backgroundsSent;
        } else if (!colours.backgroundValid) {
            return fail(error, "tile relies on a background the client does not hold");
        }
        if (bits & KForeground) {
            if (!r.has(size_t(bpp))) return fail(error, "tile ends before its foreground");
            colours.foreground = r.pixel(bpp);
            colours.foregroundValid = true;
            ++mStats.foregroundsSent;
        }
        // The background covers the whole tile first; subrectangles are then painted in order, so
        // a later one wins where they overlap.
        std::fill(tile, tile + tw * th, colours.background);
        if (!(bits & KAnySubrects)) {
            ++mStats.solidTiles;
            return true;
        }
        if (!r.has(1)) return fail(error, "tile ends before its subrectangle count");
        const int count = *r.p++;
        const bool coloured = (bits & KColoured) != 0;
        // Tested before the loop, so a tile without coloured subrectangles needs a foreground even
        // if its count is 0.
        if (!coloured && !colours.foregroundValid) {
            return fail(error, "tile relies on a foreground the client does not hold");
        }
        for (int i = 0; i < count; ++i) {
            if (!r.has(size_t(coloured ? bpp + 2 : 2))) return fail(error, "tile ends inside a subrectangle");
            const uint32_t colour = coloured ? r.pixel(bpp) : colours.foreground;
            const int xy = *r.p++;
            const int wh = *r.p++;
            // Positions are stored as they are, sizes less one: xy 0x3A and wh 0x21 mean x 3, y
            // 10, width 3, height 2. In a tile only 11 rows high that is refused, as 10 + 2 > 11.
            const int sx = xy >> 4, sy = xy & 15, sw = (wh >> 4) + 1, sh = (wh & 15) + 1;
            if (sx + sw > tw || sy + sh > th) return fail(error, "subrectangle outside its tile");
            for (int yy = sy; yy < sy + sh; ++yy)
                std::fill(tile + yy * tw + sx, tile + yy * tw + sx + sw, colour);
        }
        // The next tile with uncoloured subrectangles must send its foreground again; the
        // background stays valid.
        if (coloured) colours.foregroundValid = false;
        return true;
    };

    for (int ty = 0; ty < rh; ty += KTile) {
        // Tiles run left to right, then down, and those at the right and bottom edges are cut: a
        // width of 40 gives 16, 16 and 8.
        const int th = std::min(KTile, rh - ty);
        for (int tx = 0; tx < rw; tx += KTile) {
            const int tw = std::min(KTile, rw - tx);
            const size_t rawBytes = size_t(tw) * size_t(th) * size_t(bpp);
            if (!in.has(1)) {
                fail(error,
                     "rectangle ends before its tile at " + std::to_string(tx) + "," + std::to_string(ty));
                return -1;
            }
            const uint8_t sub = *in.p++;
            // Plain Hextile refuses bits 32, 64 and 128; ZlibHex refuses only 128.
            const uint8_t unknown = mZlibHex ? 0x80 : 0xE0;
            if (sub & unknown) {
                fail(error, "unknown subencoding bits " + std::to_string(sub));
                return -1;
            }
            const uint8_t* rawPixels = nullptr;
            if (sub & (KZlibRaw | KZlibHex)) {
                const bool zraw = (sub & KZlibRaw) != 0;
                // Compressed raw must stand alone, and a compressed hextile body cannot carry the
                // raw bit: 33, 65 and 96 fail, while 64 + 2 + 8 = 74 passes.
                if ((zraw && sub != KZlibRaw) || (!zraw && (sub & KRaw))) {
                    fail(error, "mixed compressed subencoding " + std::to_string(sub));
                    return -1;
                }
                if (!in.has(2)) {
                    fail(error, "compressed tile ends before its length");
                    return -1;
                }
                const size_t length = in.number(2, littleEndianLink);
                if (!in.has(length)) {
                    fail(error, "compressed tile ends early");
                    return -1;
                }
                // Each kind has its own stream, whose history later tiles of that kind build on.
                // mInflated is overwritten by the next compressed tile, so rawPixels has to be
                // used up within this one.
                if (!inflateTile(zraw ? 0 : 1, in.p, length, mInflated, error)) return -1;
                in.p += length;
                if (zraw) {
                    if (mInflated.size() != rawBytes) {
                        fail(error, "zlib raw tile inflated to " + std::to_string(mInflated.size()) +
                                        " bytes, not " + std::to_string(rawBytes));
                        return -1;
                    }
                    rawPixels = mInflated.data();
                    ++mStats.zlibRawTiles;
                } else {
                    Reader body{mInflated.data(), mInflated.data() + mInflated.size()};
                    if (!parseBody(body, sub, tw, th)) return -1;
                    // A compressed body holds exactly one tile. In the uncompressed case the bytes
                    // that follow belong to the next tile, so no such test applies there.
                    if (body.p != body.end) {
                        fail(error, "zlib hextile body has bytes left over");
                        return -1;
                    }
                    ++mStats.zlibHexTiles;
                }
            } else if (sub & KRaw) {
                // Hextile bits set beside the raw bit have no effect.
                if (!in.has(rawBytes)) {
                    fail(error, "raw tile ends early");
                    return -1;
                }
                rawPixels = in.p;
                in.p += rawBytes;
                ++mStats.rawTiles;
            } else {
                if (!parseBody(in, sub, tw, th)) return -1;
                ++mStats.plainHexTiles;
            }

            if (rawPixels) {
                // The client no longer holds a background or foreground.
                colours = Colours{};
                // Raw pixels are already in stored byte order, so rows are copied without
                // converting them.
                for (int yy = 0; yy < th; ++yy) {
                    std::memcpy(picture.at(rx + tx, ry + ty + yy),
                                rawPixels + size_t(yy) * size_t(tw) * size_t(bpp), size_t(tw) * size_t(bpp));
                }
            } else {
                for (int yy = 0; yy < th; ++yy) {
                    for (int xx = 0; xx < tw; ++xx)
                        putPixel(picture.at(rx + tx + xx, ry + ty + yy), tile[yy * tw + xx], bpp);
                }
            }
        }
    }
    return long(in.p - data);
}

int HextileDecoder::decodeRects(const std::vector<uint8_t>& data, bool littleEndianLink,
                                ClientPicture& picture, std::string* error) {
    Reader in{data.data(), data.data() + data.size()};
    const int32_t encoding = mZlibHex ? 8 : 5;
    int rects = 0;
    // Ends only exactly at the end of the data, so 1 to 11 stray bytes fail as a short header.
    // Empty data gives 0 rectangles.
    while (in.p != in.end) {
        if (!in.has(12)) {
            fail(error, "rectangle header cut short");
            return -1;
        }
        const int x = int(in.number(2, littleEndianLink));
        const int y = int(in.number(2, littleEndianLink));
        const int w = int(in.number(2, littleEndianLink));
        const int h = int(in.number(2, littleEndianLink));
        const int32_t got = int32_t(in.number(4, littleEndianLink));
        if (got != encoding) {
            fail(error, "rectangle of encoding " + std::to_string(got));
            return -1;
        }
        const long used =
            decodeBody(in.p, size_t(in.end - in.p), x, y, w, h, littleEndianLink, picture, error);
        if (used < 0) {
            // decodeBody has already stored its reason; the rectangle's index, counted from 0, is
            // put in front.
            if (error) *error = "rectangle " + std::to_string(rects) + ": " + *error;
            return -1;
        }
        in.p += used;
        ++rects;
    }
    return rects;
}

}  // namespace Tavro
