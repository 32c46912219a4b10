// The colour effects of update rectangles: grey mode, night mode and the
// colour matrix. Whole-width rectangles are one contiguous run handed to a
// kernel; narrower ones one run per row.

#include "engine/base/Global.h"
#include "engine/frame/Color.h"
#include "engine/frame/ColorSIMD.h"

#include <cstring>

namespace Tavro {
namespace {

// The rectangle lies inside the image and the image holds all its bytes.
bool covers(const Image& image, const Rect& r) {
    if (r.isEmpty() || r.left < 0 || r.top < 0 || r.right > image.size.width ||
        r.bottom > image.size.height) {
        return false;
    }
    if (!image.hasPixels()) return false;
    return image.borrowed != nullptr || image.buffer.size() >= image.byteCount();
}

// Calls run(pixels, count) once for a whole-width rectangle, else once per row.
template <typename Run>
void forEachRun(const Rect& r, Image* image, const Run& run) {
    const int w = r.width();
    if (r.left == 0 && w == image->size.width) {
        run(image->pixel(0, r.top), size_t(w) * size_t(r.height()));
        return;
    }
    for (int y = r.top; y < r.bottom; ++y)
        run(image->pixel(r.left, y), size_t(w));
}

// Grey value of one source pixel by its size.
inline unsigned greyOf(const uint8_t* p, int bytes) {
    switch (bytes) {
        case 4:
        case 3:
            return (unsigned(p[0]) + 2u * p[1] + p[2]) >> 2;
        case 1:
            return p[0];
        default:
            return 0;
    }
}

inline uint32_t scaledChannel(unsigned e, unsigned max, unsigned shift) {
    return shift < 32 ? (e * max / 255) << shift : 0u;
}

// Every channel c = (p >> shift) & max becomes (F * c) >> 8 in place.
inline uint32_t scaleChannels(uint32_t p, const Format& f, unsigned factor) {
    auto one = [&](unsigned max, unsigned shift) -> uint32_t {
        if (max == 0 || shift >= 32) return 0;
        const uint32_t c = (p >> shift) & max;
        return ((factor * c) >> 8) << shift;
    };
    return one(f.redMax, f.redShift) | one(f.greenMax, f.greenShift) | one(f.blueMax, f.blueShift);
}

// The byte each of red, green and blue occupies in a pixel of `bytes` bytes,
// when every channel is a whole byte of its own (maximum 255, shift a multiple
// of 8 inside the pixel, the three apart).
struct GreyLanes {
    int byteOf[3] = {2, 1, 0};  // red, green, blue
};

bool channelBytes(const Format& f, int bytes, GreyLanes* lanes) {
    const unsigned maxima[3] = {f.redMax, f.greenMax, f.blueMax};
    const unsigned shifts[3] = {f.redShift, f.greenShift, f.blueShift};
    for (int c = 0; c < 3; ++c) {
        if (maxima[c] != 255 || shifts[c] % 8 != 0 || int(shifts[c] / 8) >= bytes) return false;
        const int lowFirst = int(shifts[c] / 8);
        lanes->byteOf[c] = f.bigEndian ? bytes - 1 - lowFirst : lowFirst;
    }
    const int* b = lanes->byteOf;
    return b[0] != b[1] && b[0] != b[2] && b[1] != b[2];
}

}  // namespace

void Color::applyGrayMode(const Rect& rect, Image* dest, const Image* source, bool red, bool green,
                          bool blue) {
    if (!dest || !source || !covers(*dest, rect) || !covers(*source, rect)) return;
    const int w = rect.width();
    const int sb = source->bytesPerPixel();
    const int db = dest->bytesPerPixel();
    const Format& df = dest->format;

    // The grey goes into the channels the flags name at the destination's own
    // positions: a client whose red sits in byte 0 gets "red" in byte 0.
    GreyLanes lanes;
    const bool byteChannels = (db == 3 || db == 4) && channelBytes(df, db, &lanes);
    // The four-byte kernel writes bytes 0, 1 and 2 and sets byte 3 to 255; it
    // serves every destination whose channels fill bytes 0 to 2 in any order.
    const bool kernel =
        db == 4 && byteChannels && lanes.byteOf[0] < 3 && lanes.byteOf[1] < 3 && lanes.byteOf[2] < 3;
    bool atByte[4] = {false, false, false, false};
    if (byteChannels) {
        atByte[lanes.byteOf[0]] = red;
        atByte[lanes.byteOf[1]] = green;
        atByte[lanes.byteOf[2]] = blue;
    }
    if (kernel && sb == 4 && rect.left == 0 && w == dest->size.width && w == source->size.width) {
        ColorSIMD::grayChannels(source->pixel(0, rect.top), dest->pixel(0, rect.top),
                                size_t(w) * size_t(rect.height()), atByte[2], atByte[1], atByte[0]);
        return;
    }
    const bool greyDest = df.greenMax == 0 && df.blueMax == 0;
    for (int y = rect.top; y < rect.bottom; ++y) {
        const uint8_t* s = source->pixel(rect.left, y);
        uint8_t* d = dest->pixel(rect.left, y);
        if (kernel && sb == 4) {
            ColorSIMD::grayChannels(s, d, size_t(w), atByte[2], atByte[1], atByte[0]);
            continue;
        }
        for (int x = 0; x < w; ++x) {
            const unsigned e = greyOf(s + x * sb, sb);
            uint8_t* p = d + x * db;
            if (byteChannels) {
                // Bytes that carry no channel are set as the kernel sets them.
                for (int i = 0; i < db; ++i)
                    p[i] = atByte[i] ? uint8_t(e)
                           : (i == lanes.byteOf[0] || i == lanes.byteOf[1] || i == lanes.byteOf[2]) ? 0
                                                                                                    : 255;
                continue;
            }
            switch (db) {
                case 4:
                case 3:
                case 2: {
                    // Channels chosen by the flags, scaled to their maxima, stored
                    // in the image's byte order as the converter stores them.
                    const uint32_t v = (red ? scaledChannel(e, df.redMax, df.redShift) : 0u) |
                                       (green ? scaledChannel(e, df.greenMax, df.greenShift) : 0u) |
                                       (blue ? scaledChannel(e, df.blueMax, df.blueShift) : 0u);
                    for (int i = 0; i < db; ++i)
                        p[df.bigEndian ? db - 1 - i : i] = uint8_t(v >> (8 * i));
                    break;
                }
                case 1:
                    if (greyDest) {
                        p[0] = uint8_t(e);
                    } else {
                        p[0] = uint8_t(scaledChannel(e, df.redMax, df.redShift) |
                                       scaledChannel(e, df.greenMax, df.greenShift) |
                                       scaledChannel(e, df.blueMax, df.blueShift));
                    }
                    break;
                default:
                    break;
            }
        }
    }
}

void Color::applyNightMode(const Rect& rect, Image* image) {
    const int level = GFXNightLevel;
    if (level >= 100 || !image || !covers(*image, rect)) return;
    const unsigned factor = (256u * unsigned(level < 2 ? 1 : level) + 48u) / 100u;
    const Format& f = image->format;
    const int bytes = image->bytesPerPixel();
    const bool greyPixels = f.greenMax == 0 && f.blueMax == 0;
    forEachRun(rect, image, [&](uint8_t* p, size_t n) {
        if (level == 50) {
            switch (bytes) {
                case 4:
                    ColorSIMD::applyNightMode32(p, n);
                    break;
                case 3:
                    ColorSIMD::applyNightMode24(p, n);
                    break;
                case 2:
                    ColorSIMD::applyNightMode16(p, n, f);
                    break;
                case 1:
                    greyPixels ? ColorSIMD::applyNightMode8(p, n) : ColorSIMD::applyNightMode8Color(p, n, f);
                    break;
                default:
                    break;
            }
            return;
        }
        switch (bytes) {
            case 4:
                ColorSIMD::applyNightMode32Scaled(p, n, uint16_t(factor));
                break;
            case 3:
                ColorSIMD::applyNightMode24Scaled(p, n, uint16_t(factor));
                break;
            case 2:
                for (size_t i = 0; i < n; ++i) {
                    const uint32_t v =
                        scaleChannels(uint32_t(p[2 * i]) | uint32_t(p[2 * i + 1]) << 8, f, factor);
                    p[2 * i] = uint8_t(v);
                    p[2 * i + 1] = uint8_t(v >> 8);
                }
                break;
            case 1:
                if (greyPixels) {
                    ColorSIMD::applyNightMode8Scaled(p, n, uint16_t(factor));
                } else {
                    for (size_t i = 0; i < n; ++i)
                        p[i] = uint8_t(scaleChannels(p[i], f, factor));
                }
                break;
            default:
                break;
        }
    });
}

void Color::applyColorMatrix(const Rect& rect, Image* image) {
    if (!image || image->format.bitsPerPixel < 32 || image->format.bitsPerPixel > 39 || !covers(*image, rect))
        return;
    ColorSIMD::ColorMatrix m;
    std::memcpy(m.m, GColorMatrixCoeffs, sizeof m.m);
    bool diagonal = true;
    for (int k = 0; k < 12; ++k) {
        if (k != 0 && k != 5 && k != 10 && m.m[k] != 0.0f) diagonal = false;
    }
    forEachRun(rect, image, [&](uint8_t* p, size_t n) {
        if (diagonal) {
            ColorSIMD::applyColorMatrixScale32(p, n, m.m[0], m.m[5], m.m[10]);
        } else {
            ColorSIMD::applyColorMatrix32(p, n, m);
        }
    });
}

}  // namespace Tavro
