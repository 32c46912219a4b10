/*
 * Turns one rectangle of a frame into a JPEG and writes it to the session's output. encodeRect
 * checks the rectangle, settles quality and chroma sampling, and passes both to compressPixels,
 * which takes the grey, native or generic path. The result stays in the compressor's buffer until
 * writeJpeg sends it, so output starts only after a compression has succeeded. Scratch planes
 * belong to the thread and the row table to the compressor, and both are reused from one rectangle
 * to the next.
 */
#include "engine/frame/JPGEncoder.h"

#include "engine/base/EngineLog.h"
#include "engine/base/Global.h"
#include "engine/frame/ColorSIMD.h"
#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbNumbers.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>

namespace Tavro {

namespace {

constexpr const char* KTag = "[enc] ";
// Rectangles below this many pixels get at least KSmallQuality and full chroma.
constexpr int64_t KSmallArea = 4096;
constexpr int KSmallQuality = 90;

std::atomic<bool> gReportedHyper{false};
std::atomic<bool> gReportedPlain{false};

// Per-thread scratch planes of the plain encoder, kept for the thread's life.
thread_local std::vector<uint8_t> tGrayData;
thread_local std::vector<uint8_t> tRgbData;

enum class Native { None, Bgrx, Rgbx };

// Names the byte order in memory, not the order within the word: in a little-endian 32-bit word,
// red at shift 16 and blue at 0 put blue in the first byte, hence Bgrx. Any other maxima, shifts
// or byte order give None, which sends the image to the per-pixel conversion.
Native classify(const Format& f) {
    if (f.bitsPerPixel != 32 || f.bigEndian || f.redMax != 255 || f.greenMax != 255 || f.blueMax != 255)
        return Native::None;
    if (f.redShift == 16 && f.greenShift == 8 && f.blueShift == 0) return Native::Bgrx;
    if (f.redShift == 0 && f.greenShift == 8 && f.blueShift == 16) return Native::Rgbx;
    return Native::None;
}

bool fullMono() {
    return GFXMono && GFXMonoR && GFXMonoG && GFXMonoB;
}

// One pixel as an integer: native words at 32 and 16 bits (swapped when the
// format is big-endian), 3 bytes least significant first at 24, else a byte.
template <int Bpp>
uint32_t readPixel(const uint8_t* p, bool bigEndian) {
    if constexpr (Bpp == 4) {
        uint32_t v;
        // Copying the bytes avoids a cast that would demand an aligned address; rows of a borrowed
        // frame promise no alignment.
        std::memcpy(&v, p, 4);
        return bigEndian ? __builtin_bswap32(v) : v;
    } else if constexpr (Bpp == 3) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    } else if constexpr (Bpp == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return bigEndian ? __builtin_bswap16(v) : v;
    } else {
        return p[0];
    }
}

// Maps a channel to 0..255, rounding down: with max 31, a value of 16 gives 16 * 255 / 31 = 131
// and 31 gives 255. A max of 0 marks an absent channel and returns 0 instead of dividing by zero.
inline uint32_t scale8(uint32_t pixel, uint32_t shift, uint32_t max) {
    return max ? ((pixel >> shift) & max) * 255 / max : 0;
}

// Calls emit(r, g, b), each scaled to 0..255, for every pixel of rect, rows
// from the top, each row from the left. A format with one channel (green and
// blue maxima 0) gives its value as all three.
template <int Bpp, typename Emit>
void forEachRgb(const Rect& rect, const Image& image, Emit& emit) {
    const Format& f = image.format;
    const bool single = f.greenMax == 0 && f.blueMax == 0;
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
        // The step of Bpp must equal the image's bytes per pixel, since pixel() locates the row
        // start with that size; forEachRgbByDepth keeps the two matched.
        const uint8_t* p = image.pixel(rect.left, y);
        for (int32_t x = rect.left; x < rect.right; ++x, p += Bpp) {
            const uint32_t v = readPixel<Bpp>(p, f.bigEndian);
            const uint32_t r = scale8(v, f.redShift, f.redMax);
            if (single) {
                emit(r, r, r);
            } else {
                emit(r, scale8(v, f.greenShift, f.greenMax), scale8(v, f.blueShift, f.blueMax));
            }
        }
    }
}

// forEachRgb with the pixel size picked once for the rectangle.
template <typename Emit>
void forEachRgbByDepth(const Rect& rect, const Image& image, Emit emit) {
    switch (image.bytesPerPixel()) {
        case 4:
            forEachRgb<4>(rect, image, emit);
            break;
        case 3:
            forEachRgb<3>(rect, image, emit);
            break;
        case 2:
            forEachRgb<2>(rect, image, emit);
            break;
        default:
            forEachRgb<1>(rect, image, emit);
            break;
    }
}

// One luminance byte per pixel; a one-channel format keeps its value, as the
// weights add up to 256.
void grayByDepth(const Rect& rect, const Image& image, uint8_t* dst) {
    // The lambda holds dst by reference and emit is passed on by reference, so the write position
    // carries over from row to row and the plane has no gaps. White gives 256 * 255 >> 8 = 255;
    // pure red gives 77 * 255 >> 8 = 76.
    forEachRgbByDepth(rect, image, [&dst](uint32_t r, uint32_t g, uint32_t b) {
        *dst++ = uint8_t((77 * r + 150 * g + 29 * b) >> 8);
    });
}

// Three bytes per pixel: red, green, blue.
void rgbByDepth(const Rect& rect, const Image& image, uint8_t* dst) {
    forEachRgbByDepth(rect, image, [&dst](uint32_t r, uint32_t g, uint32_t b) {
        dst[0] = uint8_t(r);
        dst[1] = uint8_t(g);
        dst[2] = uint8_t(b);
        dst += 3;
    });
}

}  // namespace

void reportGenericConversion(const Format& f, const char* label) {
    std::atomic<bool>& flag = (label && label[0] == 'h') ? gReportedHyper : gReportedPlain;
    // exchange returns the previous value, so of several threads arriving together just one sees
    // false and logs.
    if (flag.exchange(true)) return;
    const auto number = [](unsigned value) { return std::to_string(value); };
    logErr(std::string(KTag) + (label ? label : "") + ": no fast path for this frame - " +
           std::to_string(int(f.bitsPerPixel)) + "bpp max(" + number(f.redMax) + "," + number(f.greenMax) +
           "," + number(f.blueMax) + ") shift(" + number(f.redShift) + "," + number(f.greenShift) + "," +
           number(f.blueShift) + ")" + (f.bigEndian ? " big-endian" : ""));
}

JPGEncoder::JPGEncoder(const EncoderSetup& setup) : Encoder(setup), mQuality(setup.quality) {
    mCompressor.quality = std::clamp(setup.quality, 1, 100);
}

int JPGEncoder::getEncoding() const {
    return Rfb::KJpeg;
}

// compressPixels reads pixels in the image's own format; the client's format only decides whether
// the result is grey.
bool JPGEncoder::usesNativeFormat() const {
    return true;
}

void JPGEncoder::setQuality(int32_t quality) {
    mQuality = quality;
    mCompressor.quality = std::clamp(quality, 1, 100);
}

// bytesPerPixel() rounds down, so an 18-bit pixel would be read as 2 bytes and lose its top bits.
bool JPGEncoder::usableDepth(const Image& image) {
    return image.format.bitsPerPixel >= 16 && image.format.bitsPerPixel != 18;
}

bool JPGEncoder::wantsGrey(const Format& clientFormat) {
    return GVyMode && (clientFormat.isGray() || fullMono());
}

bool JPGEncoder::compressPixels(JpegCompressor& compressor, const Rect& rect, const Image& image,
                                const Format& clientFormat, const PathChoice& choice,
                                std::vector<uint8_t>& grayData, std::vector<uint8_t>& rgbData) {
    const int w = rect.width();
    const int h = rect.height();
    const Native native = classify(image.format);

    // Grey is tested before the native layouts, because a BGRX or RGBX frame must still become a
    // one-channel JPEG for such a client.
    if (wantsGrey(clientFormat)) {
        grayData.resize(size_t(w) * size_t(h));
        uint8_t* dst = grayData.data();
        if (native != Native::None) {
            // dst advances by w, not by the image's width, so the plane is packed and w is also
            // the stride given to compressGray.
            for (int32_t y = rect.top; y < rect.bottom; ++y, dst += w) {
                const uint8_t* src = image.pixel(rect.left, y);
                if (native == Native::Bgrx)
                    ColorSIMD::convertBGRA32toGrayscale8_255(src, dst, size_t(w));
                else
                    ColorSIMD::convertRGBA32toGrayscale8_255(src, dst, size_t(w));
            }
        } else {
            reportGenericConversion(image.format, choice.greyLabel);
            grayByDepth(rect, image, dst);
        }
        return compressor.compressGray(grayData.data(), w, h, w);
    }

    // runCompress refuses a row table shorter than the height, so it grows first. The entries
    // point into the frame itself, whose pixels must stay put and unchanged until runCompress
    // returns.
    if (native != Native::None) {
        // Rows straight from the frame: no copy, no conversion.
        if (compressor.rows.size() < size_t(h)) compressor.rows.resize(size_t(h));
        for (int r = 0; r < h; ++r)
            compressor.rows[size_t(r)] = image.pixel(rect.left, rect.top + r);
        return compressor.runCompress(w, h,
                                      native == Native::Bgrx ? JpegCompressor::BGRX : JpegCompressor::RGBX,
                                      choice.nativeHSamp, choice.nativeVSamp);
    }

    reportGenericConversion(image.format, choice.rgbLabel);
    // The resize may move the plane, so the row pointers are taken only afterwards.
    rgbData.resize(size_t(w) * size_t(h) * 3);
    rgbByDepth(rect, image, rgbData.data());
    if (compressor.rows.size() < size_t(h)) compressor.rows.resize(size_t(h));
    for (int r = 0; r < h; ++r)
        compressor.rows[size_t(r)] = rgbData.data() + size_t(r) * size_t(w) * 3;
    // The generic path keeps full chroma whatever sampling choice holds; those fields apply to the
    // native path alone.
    return compressor.runCompress(w, h, JpegCompressor::RGB, 1, 1);
}

bool JPGEncoder::writeJpeg(const uint8_t* bytes, size_t length, std::string* error) {
    // writeRawData takes the length as an int, so a longer body could not be passed or compared
    // correctly.
    if (length > size_t(INT_MAX)) return fail(error, "JPGEncoder::writeJpeg: JPEG too large for the link");
    if (GVyMode) *out << static_cast<unsigned int>(length);
    if (out->writeRawData(reinterpret_cast<const char*>(bytes), int(length)) != int(length)) {
        return fail(error, "JPGEncoder::writeJpeg: the output refused the JPEG bytes");
    }
    return true;
}

bool JPGEncoder::encodeRect(const Rect& rect, const Image* image, std::string* error) {
    const int w = rect.width();
    const int h = rect.height();
    if (w <= 0 || h <= 0 || !image || !usableDepth(*image)) {
        return fail(error, "JPGEncoder::encodeRect: empty rectangle or unusable pixel depth");
    }
    if (!out || !image->hasPixels() || !rect.liesWithin(image->size)) {
        return fail(error, "JPGEncoder::encodeRect: rectangle outside the image or no output");
    }

    // Works on a copy, so the raise for small rectangles ends with this one and mQuality keeps the
    // requested value. A 64x63 rectangle has 4032 pixels, so 40 becomes 90 while 95 stays; 64x64
    // is exactly 4096 and keeps 40.
    int quality = mQuality;
    const int64_t area = int64_t(w) * h;
    if (area < KSmallArea && quality < KSmallQuality) quality = KSmallQuality;
    mCompressor.quality = std::clamp(quality, 1, 100);

    // Starts from subsampled chroma: 2x2 luma sampling (4:2:0) when GJPGChroma420 is set, else 2x1
    // (4:2:2).
    PathChoice choice{"jpg grey", "jpg rgb", 2, GJPGChroma420 ? 2 : 1};
    // A negative threshold (the engine's default, no -s given) means the
    // person never asked for subsampling: chroma stays full.
    const bool neverSubsample = GJPGChroma < 0;
    // A positive threshold is the quality from which chroma stays full: at 80, quality 85 gets 1x1
    // and 75 stays subsampled. A threshold of 0 matches neither threshold test, so only GFXMono or
    // a small area then gives full chroma.
    if (GFXMono || area < KSmallArea || neverSubsample ||
        (GJPGChroma > 0 && mCompressor.quality >= GJPGChroma)) {
        choice.nativeHSamp = 1;
        choice.nativeVSamp = 1;
    }

    if (!mCompressor.ready() ||
        !compressPixels(mCompressor, rect, *image, clientFormat, choice, tGrayData, tRgbData)) {
        logErr("JPEG compression failed for rectangle " + std::to_string(rect.left) + "," +
               std::to_string(rect.top) + " " + std::to_string(w) + "x" + std::to_string(h));
        return fail(error, "JPGEncoder::encodeRect: JPEG compression failed");
    }
    // The bytes still belong to the compressor and the next compression overwrites them, so they
    // are written out before returning.
    return writeJpeg(mCompressor.buffer, mCompressor.length, error);
}

}  // namespace Tavro
