/*
 * Turns captured pixels into 8-bit grey and one grey tile into its shortest payload. packGrayRect
 * writes the tight rows that codeTile later reads; codeTile answers a tile of one value at once,
 * and otherwise builds zstd, delta and JPEG candidates in separate buffers, lets chooseGrayMode
 * compare their sizes and copies the winner out. The zstd context, the JPEG compressor and the
 * output buffers are reused from tile to tile, so a coder must stay on its own thread and a
 * candidate's bytes last only until the next tile.
 */
#include "engine/frame/GrayCoder.h"

#include "engine/frame/ColorSIMD.h"
#include "engine/frame/Image.h"
#include "engine/frame/Rect.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <zlib.h>
#include <zstd.h>

namespace Tavro {

namespace {

// One channel of a pixel word; a shift past the word gives 0.
inline uint32_t channelOf(uint32_t pixel, unsigned shift, uint32_t max) {
    return shift < 32 ? (pixel >> shift) & max : 0;
}

// A channel scaled to 0..255 (a channel with maximum 0 gives 0).
inline uint32_t scaled(uint32_t pixel, unsigned shift, uint32_t max) {
    // The division rounds down, and a full channel reaches exactly 255: a 5-bit value of 16 with
    // maximum 31 gives 16 * 255 / 31 = 131, and 31 gives 255.
    return max ? channelOf(pixel, shift, max) * 255u / max : 0;
}

// A pixel of BytesPerPixel bytes: a native word at 4 and 2, three bytes least
// significant first at 3, one byte otherwise.
template <int BytesPerPixel>
inline uint32_t readPixel(const uint8_t* p) {
    if constexpr (BytesPerPixel == 4) {
        uint32_t v;
        // memcpy keeps the read valid when the row does not start on a 4-byte boundary.
        std::memcpy(&v, p, 4);
        return v;
    } else if constexpr (BytesPerPixel == 3) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    } else if constexpr (BytesPerPixel == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    } else {
        return p[0];
    }
}

// Handles the layouts that packGrayRect has no direct path for. The pixel size is a template
// argument, so the choice of how to read a pixel is made once per rectangle and not inside the
// loop.
template <int BytesPerPixel>
void packSlow(const Image& image, const Rect& rect, uint8_t* dst) {
    const Format& f = image.format;
    const size_t stride = image.stride();
    constexpr size_t step = size_t(BytesPerPixel);
    const uint8_t* row = image.data() + size_t(rect.top) * stride + size_t(rect.left) * step;
    const int w = rect.width();
    // A one-channel format is described by its red fields, so that channel is scaled and the
    // colour weights are skipped.
    if (f.isGray()) {
        for (int y = rect.top; y < rect.bottom; ++y, row += stride) {
            const uint8_t* p = row;
            for (int x = 0; x < w; ++x, p += step)
                *dst++ = uint8_t(scaled(readPixel<BytesPerPixel>(p), f.redShift, f.redMax));
        }
        return;
    }
    // The weights 77, 150 and 29 add up to 256, so white stays 255 after the shift and the sum
    // cannot overflow a byte. Pure red gives 77 * 255 >> 8 = 76.
    for (int y = rect.top; y < rect.bottom; ++y, row += stride) {
        const uint8_t* p = row;
        for (int x = 0; x < w; ++x, p += step) {
            const uint32_t v = readPixel<BytesPerPixel>(p);
            const uint32_t r = scaled(v, f.redShift, f.redMax);
            const uint32_t g = scaled(v, f.greenShift, f.greenMax);
            const uint32_t b = scaled(v, f.blueShift, f.blueMax);
            *dst++ = uint8_t((77u * r + 150u * g + 29u * b) >> 8);
        }
    }
}

thread_local std::unique_ptr<GrayCoder> gThreadCoder;  // this thread's coder, made on first use

}  // namespace

void packGrayRect(const Image& image, const Rect& rect, std::vector<uint8_t>& out) {
    const int w = rect.width();
    const int h = rect.height();
    if (w <= 0 || h <= 0) {
        out.clear();
        return;
    }
    out.resize(size_t(w) * size_t(h));
    const Format& f = image.format;
    uint8_t* dst = out.data();
    const size_t stride = image.stride();

    // The kernels expect fixed byte positions with full 8-bit channels. In a little-endian word,
    // shifts 16, 8, 0 put blue in the first byte and shifts 0, 8, 16 put red there; other shifts
    // go on to the general loop.
    if (f.bitsPerPixel == 32 && !f.bigEndian && f.redMax == 255 && f.greenMax == 255 && f.blueMax == 255) {
        const bool bgrx = f.redShift == 16 && f.greenShift == 8 && f.blueShift == 0;
        const bool rgbx = f.redShift == 0 && f.greenShift == 8 && f.blueShift == 16;
        if (bgrx || rgbx) {
            const uint8_t* row = image.data() + size_t(rect.top) * stride + size_t(rect.left) * 4;
            // row advances by the image stride and dst by the width, which drops any row padding
            // from the output.
            for (int y = 0; y < h; ++y, row += stride, dst += w) {
                if (bgrx)
                    ColorSIMD::convertBGRA32toGrayscale8_255(row, dst, size_t(w));
                else
                    ColorSIMD::convertRGBA32toGrayscale8_255(row, dst, size_t(w));
            }
            return;
        }
    }
    // 8-bit grey frames of the capture back end are already the answer.
    if (f.bitsPerPixel == 8 && f.isGray() && f.redMax == 255 && f.redShift == 0) {
        // With maximum 255 and shift 0, scaling would return each byte unchanged (v * 255 / 255),
        // so the rows are copied as they are.
        const uint8_t* row = image.data() + size_t(rect.top) * stride + size_t(rect.left);
        for (int y = 0; y < h; ++y, row += stride, dst += w)
            std::memcpy(dst, row, size_t(w));
        return;
    }
    switch (f.bitsPerPixel) {
        case 32:
            packSlow<4>(image, rect, dst);
            break;
        case 24:
            packSlow<3>(image, rect, dst);
            break;
        case 16:
            packSlow<2>(image, rect, dst);
            break;
        default:
            packSlow<1>(image, rect, dst);
            break;
    }
}

// Ties go to the earlier kind: zstd 900, delta 900 and JPEG 1000 bytes for a tile of 4096 pixels
// choose zstd. The mode is written only when the result is true.
bool chooseGrayMode(const GrayCandidate& zstd, const GrayCandidate& delta, const GrayCandidate& jpeg,
                    size_t pixelCount, GrayMode* mode) {
    const auto sizeOf = [pixelCount](const GrayCandidate& c) { return c.ok ? c.size : pixelCount + 1; };
    const size_t z = sizeOf(zstd), d = sizeOf(delta), j = sizeOf(jpeg);
    if (zstd.ok && z <= d && z <= j) {
        *mode = GrayMode::Zstd;
    } else if (delta.ok && d <= j) {
        *mode = GrayMode::Delta;
    } else if (jpeg.ok && j <= pixelCount) {
        *mode = GrayMode::Jpeg;
    } else if (zstd.ok || delta.ok) {
        // A JPEG that came out larger than the raw pixels is unusable, yet it
        // may have outbid the lossless frames above: keep the smaller of those.
        *mode = zstd.ok && (!delta.ok || zstd.size <= delta.size) ? GrayMode::Zstd : GrayMode::Delta;
    } else {
        // Reached when neither lossless frame exists and the JPEG is absent or larger than the raw
        // pixels.
        return false;
    }
    return true;
}

GrayCoder::GrayCoder() {
    mZstd = ZSTD_createCCtx();
    if (!mZstd) return;
    // These parameters stay with the context for its whole life, because the compress methods
    // reset the session only and not the parameters.
    const bool set = !ZSTD_isError(ZSTD_CCtx_setParameter(mZstd, ZSTD_c_compressionLevel, KZstdLevel)) &&
                     !ZSTD_isError(ZSTD_CCtx_setParameter(mZstd, ZSTD_c_windowLog, KZstdWindowLog)) &&
                     !ZSTD_isError(ZSTD_CCtx_setParameter(mZstd, ZSTD_c_checksumFlag, 0)) &&
                     !ZSTD_isError(ZSTD_CCtx_setParameter(mZstd, ZSTD_c_contentSizeFlag, 0));
    if (!set) {
        // Frames with other settings would not be what the client expects:
        // without the context every tile falls to its JPEG candidate.
        ZSTD_freeCCtx(mZstd);
        // Both compress methods test for null first, so this merely withdraws their candidates.
        // Uniform tiles need no context and are still coded.
        mZstd = nullptr;
    }
}

GrayCoder::~GrayCoder() {
    // ZSTD_freeCCtx accepts null, which is what a failed setup leaves here.
    ZSTD_freeCCtx(mZstd);
}

// The reference must not be handed to another thread: the coder has no lock and dies with the
// thread that made it.
GrayCoder& GrayCoder::forThisThread() {
    if (!gThreadCoder) gThreadCoder = std::make_unique<GrayCoder>();
    return *gThreadCoder;
}

bool GrayCoder::compressZstd(const uint8_t* pixels, size_t count, size_t* size) {
    if (!mZstd) return false;
    const size_t bound = ZSTD_compressBound(count);
    // The buffer grows to the largest bound seen and never shrinks, so the frame's length is the
    // returned size, not the vector's.
    if (mZstdOut.size() < bound) mZstdOut.resize(bound);
    if (ZSTD_isError(ZSTD_CCtx_reset(mZstd, ZSTD_reset_session_only))) return false;
    const size_t written = ZSTD_compress2(mZstd, mZstdOut.data(), bound, pixels, count);
    if (ZSTD_isError(written)) return false;
    *size = written;
    return true;
}

// The reference must hold count bytes and stay unchanged until compression returns, since zstd
// reads it in place.
bool GrayCoder::compressDelta(const uint8_t* pixels, const uint8_t* reference, size_t count, size_t* size) {
    if (!mZstd) return false;
    const size_t bound = ZSTD_compressBound(count);
    // The first four bytes are kept free for the CRC, and the frame is written behind them.
    if (mDeltaOut.size() < bound + 4) mDeltaOut.resize(bound + 4);
    if (ZSTD_isError(ZSTD_CCtx_reset(mZstd, ZSTD_reset_session_only))) return false;
    // The prefix is referenced, not copied, and holds for this frame only.
    if (ZSTD_isError(ZSTD_CCtx_refPrefix(mZstd, reference, count))) return false;
    const size_t written = ZSTD_compress2(mZstd, mDeltaOut.data() + 4, bound, pixels, count);
    if (ZSTD_isError(written)) return false;
    // The client checks that it holds this reference before decoding.
    const uLong crc = crc32(0L, reference, uInt(count));
    // The CRC goes out lowest byte first: 0x11223344 becomes 44 33 22 11. The four bytes count
    // towards the size, so the delta competes with its full payload length.
    for (int i = 0; i < 4; ++i)
        mDeltaOut[size_t(i)] = uint8_t(crc >> (8 * i));
    *size = written + 4;
    return true;
}

bool GrayCoder::codeTile(const uint8_t* pixels, int width, int height, const uint8_t* reference, int quality,
                         std::vector<uint8_t>& payload, GrayMode* mode) {
    payload.clear();
    if (width <= 0 || height <= 0 || !pixels) return false;
    const size_t n = size_t(width) * size_t(height);

    const uint8_t first = pixels[0];
    // A tile of one pixel leaves an empty range, for which all_of is true, so it is coded as
    // uniform.
    if (std::all_of(pixels + 1, pixels + n, [first](uint8_t v) { return v == first; })) {
        payload.push_back(first);
        *mode = GrayMode::Uniform;
        return true;
    }

    // A candidate that is not tried or fails keeps ok false, for example the delta when there is
    // no reference.
    GrayCandidate zstd, delta, jpeg;
    zstd.ok = compressZstd(pixels, n, &zstd.size);
    if (reference) delta.ok = compressDelta(pixels, reference, n, &delta.size);
    mJpeg.quality = std::clamp(quality, 1, 100);
    if (mJpeg.compressGray(pixels, width, height, width)) {
        jpeg.ok = true;
        jpeg.size = mJpeg.length;
    }

    GrayMode chosen;
    if (!chooseGrayMode(zstd, delta, jpeg, n, &chosen)) return false;
    const uint8_t* bytes = chosen == GrayMode::Zstd    ? mZstdOut.data()
                           : chosen == GrayMode::Delta ? mDeltaOut.data()
                                                       : mJpeg.buffer;
    const size_t size = chosen == GrayMode::Zstd    ? zstd.size
                        : chosen == GrayMode::Delta ? delta.size
                                                    : jpeg.size;
    // The bytes are copied because the next tile coded on this thread overwrites the candidate
    // buffers. On the failure paths payload is still empty from the clear at the top.
    payload.assign(bytes, bytes + size);
    *mode = chosen;
    return true;
}

}  // namespace Tavro
