#pragma once
// A client's reading of what a session writes, for the protocol tests: every
// server message in the link's byte order, and every update rectangle by its
// encoding, checked as strictly as a client that must stay in step with the
// stream: raw, CopyRect and CoRRE by their sizes, Hextile and ZlibHex tile by
// tile, Zlib and ZRLE inflated through one stream per encoding for the whole
// session (and ZRLE's tiles walked), JPEG bodies decoded to their size,
// named tiles held at their size, grey tiles applied to a grey picture.
// Only bodies that carry no length of their own outside the tablet's mode
// (grey tiles and video) cannot be followed: the reader then gives up on the
// rest of the stream and says so.
//
// Thread: one test thread.
#include "engine/frame/Format.h"
#include "engine/frame/Rect.h"
#include "tests/support/GrayTileDecoder.h"
#include "tests/support/HextileDecoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <turbojpeg.h>
#include <utility>
#include <vector>
#include <zlib.h>

namespace Tavro::testing {

namespace ServerStream {

using Bytes = std::vector<uint8_t>;

inline bool fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
}

// Bytes in the link's byte order; every read fails rather than running past
// the end.
struct Cursor {
    const uint8_t* data;
    size_t size;
    bool little;
    size_t at = 0;

    bool has(size_t n) const { return size - at >= n; }
    bool take(size_t n, const uint8_t** out = nullptr) {
        if (!has(n)) return false;
        if (out) *out = data + at;
        at += n;
        return true;
    }
    bool integer(int width, uint64_t& v) {
        if (!has(size_t(width))) return false;
        v = 0;
        for (int i = 0; i < width; ++i) {
            const int shift = little ? 8 * i : 8 * (width - 1 - i);
            v |= uint64_t(data[at + size_t(i)]) << shift;
        }
        at += size_t(width);
        return true;
    }
    bool u8(uint32_t& v) { return small(1, v); }
    bool u16(uint32_t& v) { return small(2, v); }
    bool u32(uint32_t& v) { return small(4, v); }
    bool small(int width, uint32_t& v) {
        uint64_t wide = 0;
        if (!integer(width, wide)) return false;
        v = uint32_t(wide);
        return true;
    }
};

// One inflate stream of the session, as a client keeps it per encoding.
class Inflater {
public:
    Inflater() { mStarted = inflateInit(&mStream) == Z_OK; }
    ~Inflater() {
        if (mStarted) inflateEnd(&mStream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Everything the body inflates to, into out; false when zlib refuses it.
    bool inflateBody(const uint8_t* data, size_t size, Bytes& out) {
        out.clear();
        if (!mStarted) return false;
        mStream.next_in = const_cast<Bytef*>(data);
        mStream.avail_in = uInt(size);
        uint8_t piece[16384];
        for (;;) {
            mStream.next_out = piece;
            mStream.avail_out = sizeof(piece);
            const int rc = inflate(&mStream, Z_SYNC_FLUSH);
            out.insert(out.end(), piece, piece + (sizeof(piece) - mStream.avail_out));
            if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
            if (mStream.avail_in == 0 && mStream.avail_out != 0) return true;
            if (rc == Z_BUF_ERROR && mStream.avail_out != 0) return false;
        }
    }

private:
    z_stream mStream{};
    bool mStarted = false;
};

// The compressed pixel of ZRLE: three bytes when a 32-bit true-colour
// pixel's channels fit in its low or high three bytes.
inline int cpixelBytes(const Format& f) {
    const int bpp = f.bitsPerPixel / 8;
    if (!f.trueColour || f.bitsPerPixel != 32 || f.depth > 24) return bpp;
    uint64_t bits = 0;
    const struct {
        uint16_t max;
        uint8_t shift;
    } channels[] = {{f.redMax, f.redShift}, {f.greenMax, f.greenShift}, {f.blueMax, f.blueShift}};
    for (const auto& c : channels) {
        if (c.max == 0) continue;
        if (c.shift >= 40) return bpp;
        bits |= uint64_t(c.max) << c.shift;
    }
    const bool lowThree = (bits >> 24) == 0;
    const bool highThree = (bits & 0xFF) == 0 && (bits >> 32) == 0;
    return lowThree || highThree ? 3 : bpp;
}

// A ZRLE run length: bytes of 255 continue it; the value is their sum plus one.
inline bool zrleRun(Cursor& c, size_t& run) {
    run = 1;
    for (;;) {
        uint32_t b = 0;
        if (!c.u8(b)) return false;
        run += b;
        if (b != 255) return true;
    }
}

// Walks the inflated tiles of one ZRLE rectangle; they must use every byte.
inline bool walkZrleTiles(const Bytes& inflated, int w, int h, int cp, std::string* why) {
    Cursor c{inflated.data(), inflated.size(), false};
    for (int ty = 0; ty < h; ty += 64) {
        for (int tx = 0; tx < w; tx += 64) {
            const size_t pixels = size_t(std::min(64, w - tx)) * size_t(std::min(64, h - ty));
            const size_t tw = size_t(std::min(64, w - tx));
            const size_t th = size_t(std::min(64, h - ty));
            uint32_t sub = 0;
            if (!c.u8(sub)) return fail(why, "ZRLE tiles end early");
            bool ok = true;
            if (sub == 0) {
                ok = c.take(pixels * size_t(cp));
            } else if (sub == 1) {
                ok = c.take(size_t(cp));
            } else if (sub <= 16) {
                const size_t bits = sub == 2 ? 1 : sub <= 4 ? 2 : 4;
                ok = c.take(sub * size_t(cp)) && c.take((tw * bits + 7) / 8 * th);
            } else if (sub == 128 || sub >= 130) {
                const uint32_t palette = sub == 128 ? 0 : sub - 128;
                ok = c.take(palette * size_t(cp));
                for (size_t done = 0; ok && done < pixels;) {
                    size_t run = 1;
                    if (palette == 0) {
                        ok = c.take(size_t(cp)) && zrleRun(c, run);
                    } else {
                        uint32_t index = 0;
                        ok = c.u8(index) && (index & 127) < palette && (!(index & 128) || zrleRun(c, run));
                    }
                    done += run;
                    if (ok && done > pixels) return fail(why, "ZRLE run overflows its tile");
                }
            } else {
                return fail(why, "ZRLE subencoding " + std::to_string(sub));
            }
            if (!ok) return fail(why, "ZRLE tile is malformed");
        }
    }
    if (c.at != inflated.size()) return fail(why, "ZRLE rectangle leaves inflated bytes over");
    return true;
}

// The length of a JPEG that starts at data: up to and including its end
// marker; 0 when it is not a whole JPEG.
inline size_t jpegLength(const uint8_t* data, size_t size) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return 0;
    size_t at = 2;
    while (at + 1 < size) {
        if (data[at] != 0xFF) return 0;
        const uint8_t marker = data[at + 1];
        at += 2;
        if (marker == 0xFF) {
            --at;  // fill byte
            continue;
        }
        if (marker == 0xD9) return at;
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
        if (at + 2 > size) return 0;
        at += size_t(data[at]) << 8 | data[at + 1];
        if (marker != 0xDA) continue;
        // Entropy-coded data up to the next marker that is not a stuffed
        // byte or a restart.
        while (at + 1 < size &&
               !(data[at] == 0xFF && data[at + 1] != 0 && (data[at + 1] < 0xD0 || data[at + 1] > 0xD7)))
            ++at;
    }
    return 0;
}

inline bool jpegIs(const uint8_t* data, size_t size, int w, int h) {
    tjhandle handle = tjInitDecompress();
    int jw = 0, jh = 0, subsampling = 0, colourspace = 0;
    const bool ok = handle && tjDecompressHeader3(handle, data, (unsigned long)size, &jw, &jh, &subsampling,
                                                  &colourspace) == 0;
    if (handle) tjDestroy(handle);
    return ok && jw == w && jh == h;
}

inline bool pixelEncoding(int32_t e) {
    return e == 0 || e == 4 || e == 5 || e == 6 || e == 8 || e == 16 || e == 21 || e == 22 || e == 23 ||
           (e >= 25 && e <= 28) || e == 30;
}

// Follows the session's output from its first byte: server messages in the
// link's byte order, each update rectangle by its encoding. The zlib-based
// encodings keep one stream for the session, as the encoders do, so every
// byte the session writes is read exactly once, in order.
class Reader {
public:
    struct Update {
        std::vector<Rect> pixels;  // rectangles that carry pixels
    };

    // tablet: the link is little-endian and the tablet's encodings carry
    // their lengths. screen: the size the client was told.
    Reader(bool tablet, Size screen) : mTablet(tablet), mScreen(screen), mHextile(false), mZlibHex(true) {
        mGrey.resize(screen.width, screen.height);
    }

    // Reads everything written since the last call. format: the client's
    // pixel format now. False with *why at the first malformed message.
    bool readNew(const std::vector<uint8_t>& sent, const Format& format, std::vector<Update>& updates,
                 std::string* why) {
        if (mLost) {
            mPosition = sent.size();
            return true;
        }
        Cursor c{sent.data() + mPosition, sent.size() - mPosition, mTablet};
        while (c.at < c.size && !mLost) {
            const size_t start = c.at;
            if (!readMessage(c, format, updates, why)) {
                *why += " (message at byte " + std::to_string(mPosition + start) + ")";
                return false;
            }
        }
        mPosition = sent.size();
        return true;
    }
    // A body the client cannot delimit went by: the tablet's own encodings
    // carry their length only in the tablet's mode.
    bool lost() const { return mLost; }

private:
    bool readMessage(Cursor& c, const Format& format, std::vector<Update>& updates, std::string* why) {
        uint32_t type = 0, v = 0;
        c.u8(type);
        switch (type) {
            case 0: {
                uint32_t count = 0;
                if (!c.u8(v) || !c.u16(count)) return fail(why, "update header ends early");
                Update update;
                for (uint32_t i = 0; i < count && !mLost; ++i)
                    if (!readRect(c, format, update, why)) return false;
                updates.push_back(std::move(update));
                return true;
            }
            case 3: {  // cut text
                uint32_t length = 0;
                if (!c.take(3) || !c.u32(length) || !c.take(length)) return fail(why, "cut text ends early");
                return true;
            }
            case 250: {
                // An envelope (version, kind, flags, little-endian length,
                // payload); in standard mode too, to a client that listed
                // the extensions.
                const uint8_t* header = nullptr;
                if (!c.take(8, &header)) return fail(why, "envelope header ends early");
                const uint32_t length = uint32_t(header[4]) | uint32_t(header[5]) << 8 |
                                        uint32_t(header[6]) << 16 | uint32_t(header[7]) << 24;
                if (header[0] != 1 || length > 65536 || !c.take(length))
                    return fail(why, "malformed envelope");
                return true;
            }
            case 251:  // lane offer
                if (mTablet) return c.take(11) || fail(why, "lane offer ends early");
                break;
            case 252:
            case 253:  // panel levels
                if (mTablet) return c.take(1) || fail(why, "panel level ends early");
                break;
            default:
                break;
        }
        *why = "unexpected server message type " + std::to_string(type);
        return false;
    }

    bool lengthPrefixed(Cursor& c, const uint8_t** body, uint32_t* length, std::string* why) {
        if (!c.u32(*length) || *length == 0 || !c.take(*length, body))
            return fail(why, "length-prefixed body is malformed");
        return true;
    }

    // A JPEG body: length-prefixed in the tablet's mode, self-delimited otherwise.
    bool jpegBody(Cursor& c, int w, int h, std::string* why) {
        const uint8_t* body = nullptr;
        uint32_t length = 0;
        if (mTablet) {
            if (!lengthPrefixed(c, &body, &length, why)) return false;
        } else {
            body = c.data + c.at;
            length = uint32_t(jpegLength(body, c.size - c.at));
            if (length == 0 || !c.take(length)) return fail(why, "JPEG body has no end");
        }
        if (!jpegIs(body, length, w, h)) return fail(why, "JPEG body is not a JPEG of its rectangle");
        return true;
    }

    bool readRect(Cursor& c, const Format& format, Update& update, std::string* why) {
        uint32_t x = 0, y = 0, w = 0, h = 0, encoding = 0;
        if (!c.u16(x) || !c.u16(y) || !c.u16(w) || !c.u16(h) || !c.u32(encoding))
            return fail(why, "rectangle header ends early");
        const int32_t e = int32_t(encoding);
        const int bpp = format.bitsPerPixel / 8;
        const std::string name =
            "encoding " + std::to_string(e) + " " + std::to_string(w) + "x" + std::to_string(h);
        if (pixelEncoding(e)) {
            if (w == 0 || h == 0 || x + w > uint32_t(mScreen.width) || y + h > uint32_t(mScreen.height))
                return fail(why, name + " rectangle outside the screen");
            update.pixels.push_back(Rect{int32_t(y), int32_t(x), int32_t(y + h), int32_t(x + w)});
        }
        const size_t area = size_t(w) * size_t(h);
        const uint8_t* body = nullptr;
        uint32_t length = 0;
        switch (e) {
            case 0:
                return c.take(area * size_t(bpp)) || fail(why, name + ": raw body ends early");
            case 1:
                return c.take(4) || fail(why, "CopyRect ends early");
            case 4: {
                uint32_t count = 0;
                if (!c.u32(count) || !c.take(size_t(bpp)))
                    return fail(why, name + ": CoRRE header ends early");
                for (uint32_t i = 0; i < count; ++i) {
                    uint32_t sx = 0, sy = 0, sw = 0, sh = 0;
                    if (!c.take(size_t(bpp)) || !c.u8(sx) || !c.u8(sy) || !c.u8(sw) || !c.u8(sh))
                        return fail(why, name + ": CoRRE subrectangles end early");
                    if (sx + sw > w || sy + sh > h) return fail(why, name + ": CoRRE subrectangle outside");
                }
                return true;
            }
            case 5:
            case 8: {
                HextileDecoder& decoder = e == 5 ? mHextile : mZlibHex;
                if (mPicture.width != mScreen.width || mPicture.height != mScreen.height ||
                    mPicture.bytesPerPixel != bpp)
                    mPicture.reset(mScreen.width, mScreen.height, bpp);
                std::string error;
                const long used = decoder.decodeBody(c.data + c.at, c.size - c.at, int(x), int(y), int(w),
                                                     int(h), mTablet, mPicture, &error);
                if (used < 0) return fail(why, name + ": " + error);
                return c.take(size_t(used));
            }
            case 6:
            case 16: {
                if (!lengthPrefixed(c, &body, &length, why)) return false;
                if (!mInflate[e].inflateBody(body, length, mInflated))
                    return fail(why, name + ": does not inflate");
                if (e == 6)
                    return mInflated.size() == area * size_t(bpp) ||
                           fail(why, name + ": inflates to the wrong size");
                return walkZrleTiles(mInflated, int(w), int(h), cpixelBytes(format), why) ||
                       fail(why, name + ": " + *why);
            }
            case 21:
                return jpegBody(c, int(w), int(h), why);
            case 22:
            case 23: {
                uint64_t id = 0;
                if (!c.integer(8, id)) return fail(why, "named tile id ends early");
                if (e == 22) {
                    mTiles[id] = {int(w), int(h)};
                    return jpegBody(c, int(w), int(h), why);
                }
                const auto held = mTiles.find(id);
                return (held != mTiles.end() && held->second == std::pair<int, int>(int(w), int(h))) ||
                       fail(why, "named tile " + std::to_string(id) + " is not held at that size");
            }
            case 25:
            case 26:
            case 27:
            case 28:
            case 30: {
                if (!mTablet) {
                    mLost = true;
                    return true;
                }
                if (!lengthPrefixed(c, &body, &length, why)) return false;
                if (e == 30) return true;
                std::string error;
                const Rect tile{int32_t(y), int32_t(x), int32_t(y + h), int32_t(x + w)};
                return mGrey.applyTile(tile, e, Bytes(body, body + length), &error) ||
                       fail(why, name + ": grey tile: " + error);
            }
            case -222:
                return c.take(12) || fail(why, "desktop configuration ends early");
            case -223:
            case -232:
            case -351:
                return true;
            case -239:
                return c.take(area * size_t(bpp) + size_t((w + 7) / 8) * h) || fail(why, "cursor ends early");
            case -314:
                return c.take(4 + area * 4) || fail(why, "alpha cursor ends early");
            case -350:
                return c.take(102) || fail(why, "update mark ends early");
            default:
                *why = "unknown rectangle encoding " + std::to_string(e);
                return false;
        }
    }

    bool mTablet;
    Size mScreen;
    bool mLost = false;
    size_t mPosition = 0;
    HextileDecoder mHextile;
    HextileDecoder mZlibHex;
    ClientPicture mPicture;
    std::map<int32_t, Inflater> mInflate;
    Bytes mInflated;
    std::map<uint64_t, std::pair<int, int>> mTiles;
    GrayTileDecoder mGrey;
};

// Every pixel of the screen painted exactly once by the rectangles.
inline ::testing::AssertionResult coversScreenOnce(const std::vector<Rect>& rects, Size screen) {
    std::vector<uint8_t> painted(size_t(screen.width) * size_t(screen.height), 0);
    for (const Rect& r : rects)
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x)
                ++painted[size_t(y) * size_t(screen.width) + size_t(x)];
    for (size_t i = 0; i < painted.size(); ++i) {
        if (painted[i] != 1) {
            return ::testing::AssertionFailure()
                   << "pixel (" << i % size_t(screen.width) << "," << i / size_t(screen.width) << ") painted "
                   << int(painted[i]) << " times by " << rects.size() << " rectangles";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace ServerStream

}  // namespace Tavro::testing
