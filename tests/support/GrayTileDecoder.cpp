/*
 * Applies client-side grey tile payloads to a held picture, keeping one grey byte and one
 * exactness flag per pixel in two row-major arrays that share an index. resize has to come first,
 * because it sets the width behind every index. A payload is decoded into a temporary buffer and
 * reaches the screen through put only once its checks have passed, so a failed decode leaves the
 * picture as it was. Delta tiles read the held pixels back as their reference, so payloads and
 * moves must be applied in the order they were sent.
 */
#include "tests/support/GrayTileDecoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <zlib.h>
#include <zstd.h>

namespace Tavro {

namespace {

// mgr must stay the first member: libjpeg hands back only a pointer to it, and onJpegError casts
// that pointer to the whole struct.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return, so this formats the message and jumps back to
// the setjmp in decodeGrayJpeg.
void onJpegError(j_common_ptr info) {
    JpegError* e = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, e->text);
    longjmp(e->jump, 1);
}

// Replaces libjpeg's default output to stderr. Warnings vanish here, and only errors, which arrive
// through error_exit, fail the decode.
void quiet(j_common_ptr) {}

void fail(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

void GrayTileDecoder::resize(int32_t width, int32_t height) {
    mWidth = width;
    mHeight = height;
    mScreen.assign(size_t(width) * size_t(height), 0);
    mExact.assign(size_t(width) * size_t(height), 0);
}

// pixels is packed tile.width() bytes per row, while the screen's rows are mWidth apart. The tile
// must already be known to lie on the screen and pixels to hold its full area, since neither is
// checked here.
void GrayTileDecoder::put(const Rect& tile, const std::vector<uint8_t>& pixels, bool exact) {
    const int32_t w = tile.width();
    for (int32_t y = tile.top; y < tile.bottom; ++y) {
        for (int32_t x = tile.left; x < tile.right; ++x) {
            const size_t at = size_t(y) * size_t(mWidth) + size_t(x);
            mScreen[at] = pixels[size_t(y - tile.top) * size_t(w) + size_t(x - tile.left)];
            mExact[at] = exact ? 1 : 0;
        }
    }
}

uint32_t GrayTileDecoder::crcOf(const Rect& rect) const {
    // zlib's starting value. Feeding the rows one after another gives the same CRC as a single
    // call over the packed block.
    uLong crc = crc32(0L, Z_NULL, 0);
    for (int32_t y = rect.top; y < rect.bottom; ++y)
        crc = crc32(crc, mScreen.data() + size_t(y) * size_t(mWidth) + size_t(rect.left), uInt(rect.width()));
    return uint32_t(crc);
}

bool GrayTileDecoder::applyTile(const Rect& tile, int32_t encoding, const std::vector<uint8_t>& bytes,
                                std::string* error) {
    // The right and bottom edges are exclusive: on a screen 100 wide, right == 100 is accepted and
    // 101 is refused.
    if (tile.isEmpty() || tile.left < 0 || tile.top < 0 || tile.right > mWidth || tile.bottom > mHeight) {
        fail(error, "tile outside the client screen");
        return false;
    }
    const size_t n = size_t(tile.width()) * size_t(tile.height());
    std::vector<uint8_t> pixels;
    switch (encoding) {
        case 25:
            if (bytes.size() != 1) {
                fail(error, "uniform payload of " + std::to_string(bytes.size()) + " bytes");
                return false;
            }
            // The single payload byte is the grey value of all n pixels.
            pixels.assign(n, bytes[0]);
            put(tile, pixels, true);
            return true;
        case 26:
        case 27: {
            const uint8_t* frame = bytes.data();
            size_t frameSize = bytes.size();
            std::vector<uint8_t> reference;
            if (encoding == 27) {
                if (bytes.size() < 4) {
                    fail(error, "delta payload shorter than its CRC");
                    return false;
                }
                // The CRC is stored least significant byte first whatever the link's order: 78 56
                // 34 12 reads as 0x12345678.
                const uint32_t wanted = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 |
                                        uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
                // Checked before decoding, because a delta against different pixels would yield a
                // wrong picture. The held tile may itself come from a JPEG; a matching CRC stands
                // for both sides holding the same bytes, so the result still counts as exact.
                if (crcOf(tile) != wanted) {
                    fail(error, "delta reference CRC does not match the held tile");
                    return false;
                }
                // The prefix has to be one contiguous block, so the tile's rows are gathered out
                // of the wider screen.
                reference.resize(n);
                for (int32_t y = tile.top; y < tile.bottom; ++y)
                    std::memcpy(reference.data() + size_t(y - tile.top) * size_t(tile.width()),
                                mScreen.data() + size_t(y) * size_t(mWidth) + size_t(tile.left),
                                size_t(tile.width()));
                frame += 4;
                frameSize -= 4;
            }
            ZSTD_DCtx* dctx = ZSTD_createDCtx();
            // zstd keeps only a pointer to the prefix and uses it for the next frame alone, so
            // reference must stay alive and unchanged until the decompression below is done.
            if (encoding == 27) ZSTD_DCtx_refPrefix(dctx, reference.data(), reference.size());
            // The spare byte lets a frame that is one byte too long decode and be reported by its
            // size. A still longer one ends in a zstd error, and a short one fails the got != n
            // test.
            pixels.resize(n + 1);
            const size_t got = ZSTD_decompressDCtx(dctx, pixels.data(), pixels.size(), frame, frameSize);
            ZSTD_freeDCtx(dctx);
            if (ZSTD_isError(got) || got != n) {
                fail(error, std::string("zstd frame did not decode to the tile: ") +
                                (ZSTD_isError(got) ? ZSTD_getErrorName(got) : std::to_string(got).c_str()));
                return false;
            }
            pixels.resize(n);
            put(tile, pixels, true);
            return true;
        }
        case 28: {
            bool baseline = false;
            if (!decodeGrayJpeg(bytes.data(), bytes.size(), tile.width(), tile.height(), pixels, &baseline,
                                error))
                return false;
            if (!baseline) {
                fail(error, "tile JPEG is not baseline");
                return false;
            }
            // JPEG is lossy, so these pixels are marked approximate, replacing any earlier exact
            // flags.
            put(tile, pixels, false);
            return true;
        }
        default:
            fail(error, "unknown grey tile encoding " + std::to_string(encoding));
            return false;
    }
}

bool GrayTileDecoder::applyRectBody(const Rect& rect, const uint8_t* body, size_t size, bool littleEndian,
                                    size_t* consumed, std::string* error) {
    if (size < 4) {
        fail(error, "rectangle body shorter than its length");
        return false;
    }
    const uint32_t length =
        littleEndian
            ? uint32_t(body[0]) | uint32_t(body[1]) << 8 | uint32_t(body[2]) << 16 | uint32_t(body[3]) << 24
            : uint32_t(body[3]) | uint32_t(body[2]) << 8 | uint32_t(body[1]) << 16 | uint32_t(body[0]) << 24;
    // size is at least 4 here, so the subtraction cannot wrap, whereas 4 + length could where
    // size_t has 32 bits. A 10-byte body may announce 6 bytes but not 7.
    if (size - 4 < length) {
        fail(error, "rectangle body shorter than its JPEG length " + std::to_string(length));
        return false;
    }
    std::vector<uint8_t> pixels;
    bool baseline = false;
    if (!decodeGrayJpeg(body + 4, length, rect.width(), rect.height(), pixels, &baseline, error))
        return false;
    put(rect, pixels, false);
    // Written on success only; bytes after the JPEG are left for the caller.
    if (consumed) *consumed = 4 + size_t(length);
    return true;
}

void GrayTileDecoder::applyMove(int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t width,
                                int32_t height) {
    // Through a copy of the block, so overlap needs no thought.
    std::vector<uint8_t> screen(size_t(width) * size_t(height)), exact(screen.size());
    // The exactness flags travel with their pixels, so a moved lossless area stays exact. Both
    // blocks must lie on the screen, as the indices are used as given.
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const size_t from = size_t(srcY + y) * size_t(mWidth) + size_t(srcX + x);
            screen[size_t(y) * size_t(width) + size_t(x)] = mScreen[from];
            exact[size_t(y) * size_t(width) + size_t(x)] = mExact[from];
        }
    }
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const size_t to = size_t(dstY + y) * size_t(mWidth) + size_t(dstX + x);
            mScreen[to] = screen[size_t(y) * size_t(width) + size_t(x)];
            mExact[to] = exact[size_t(y) * size_t(width) + size_t(x)];
        }
    }
}

bool GrayTileDecoder::decodeGrayJpeg(const uint8_t* data, size_t size, int width, int height,
                                     std::vector<uint8_t>& out, bool* baseline, std::string* error) {
    jpeg_decompress_struct info;
    JpegError jerr;
    // Fills in the default handlers, so the two overrides have to come after it.
    info.err = jpeg_std_error(&jerr.mgr);
    jerr.mgr.error_exit = onJpegError;
    jerr.mgr.output_message = quiet;
    jerr.text[0] = 0;
    // Set before the first libjpeg call that can raise an error. A later error lands here with a
    // non-zero result and its message in jerr.text.
    if (setjmp(jerr.jump)) {
        jpeg_destroy_decompress(&info);
        fail(error, std::string("libjpeg: ") + jerr.text);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        fail(error, "no JPEG header");
        return false;
    }
    // Checked before out is sized or any row is decoded, so the row loop can rely on width x
    // height bytes being enough.
    if (int(info.image_width) != width || int(info.image_height) != height || info.num_components != 1 ||
        info.jpeg_color_space != JCS_GRAYSCALE) {
        const std::string text = "JPEG is " + std::to_string(info.image_width) + "x" +
                                 std::to_string(info.image_height) + " with " +
                                 std::to_string(info.num_components) + " components, wanted grey " +
                                 std::to_string(width) + "x" + std::to_string(height);
        jpeg_destroy_decompress(&info);
        fail(error, text);
        return false;
    }
    // True for a frame that is neither progressive nor arithmetic-coded; known as soon as the
    // header has been read.
    if (baseline) *baseline = !info.progressive_mode && !info.arith_code;
    info.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&info);
    out.resize(size_t(width) * size_t(height));
    while (info.output_scanline < info.output_height) {
        // One byte per pixel, so each scanline is decoded straight into its place in out.
        JSAMPROW row = out.data() + size_t(info.output_scanline) * size_t(width);
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

bool GrayTileDecoder::readZstdHeader(const uint8_t* data, size_t size, ZstdFrameInfo* info) {
    // Frame header by hand: magic, descriptor byte, window descriptor.
    if (size < 6 || data[0] != 0x28 || data[1] != 0xB5 || data[2] != 0x2F || data[3] != 0xFD) return false;
    const uint8_t descriptor = data[4];
    const bool singleSegment = (descriptor & 0x20) != 0;
    // A content size field is present when the descriptor's top two bits are non-zero, or always
    // in a single-segment frame.
    info->contentSizeKnown = (descriptor >> 6) != 0 || singleSegment;
    info->checksum = (descriptor & 0x04) != 0;
    info->windowSize = 0;
    // A single-segment frame has no window byte, so windowSize stays 0 for it.
    if (!singleSegment) {
        // The upper five bits are the exponent, the lower three add eighths: 0x4A gives exponent 9
        // and mantissa 2, so 524288 + 2 * 65536 = 655360 bytes.
        const unsigned exponent = data[5] >> 3, mantissa = data[5] & 7;
        const unsigned long long base = 1ull << (10 + exponent);
        info->windowSize = base + base / 8 * mantissa;
    }
    return true;
}

}  // namespace Tavro
