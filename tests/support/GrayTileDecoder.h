#pragma once
// A client-side model of the grey tile encodings, written from the payload
// layouts alone and decoding with the libraries directly (libzstd with the
// tile it holds as the raw prefix, libjpeg), so that it shares no code with
// the encoder it checks. It keeps the picture the client would show and,
// beside it, where that picture is exact (decoded losslessly) rather than
// approximate (decoded from a JPEG). Test thread only.

#include "engine/frame/Rect.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tavro {

class GrayTileDecoder {
public:
    // Starts a width x height screen of zeros, nothing exact.
    void resize(int32_t width, int32_t height);

    // Applies one tile payload (encoding 25 uniform, 26 zstd, 27 zstd against
    // the held tile after a CRC-32 check, 28 grey JPEG) at tile. False with
    // *error set, and the screen unchanged, when the payload does not decode
    // to exactly the tile's size or the reference check fails.
    bool applyTile(const Rect& tile, int32_t encoding, const std::vector<uint8_t>& bytes, std::string* error);

    // Applies a whole-rectangle body: an unsigned 32-bit length in the given
    // byte order, then that many bytes of a grey JPEG of rect. *consumed gets
    // the bytes used. False with *error on a short or undecodable body.
    bool applyRectBody(const Rect& rect, const uint8_t* body, size_t size, bool littleEndian,
                       size_t* consumed, std::string* error);

    // The client's copy of a block (source and destination may overlap).
    void applyMove(int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t width, int32_t height);

    // CRC-32 (zlib) of the block's bytes as the client shows them.
    uint32_t crcOf(const Rect& rect) const;

    int32_t width() const { return mWidth; }
    int32_t height() const { return mHeight; }
    const std::vector<uint8_t>& screen() const { return mScreen; }
    // Non-zero where the screen holds losslessly decoded bytes.
    const std::vector<uint8_t>& exact() const { return mExact; }
    uint8_t at(int32_t x, int32_t y) const { return mScreen[size_t(y) * size_t(mWidth) + size_t(x)]; }
    bool exactAt(int32_t x, int32_t y) const { return mExact[size_t(y) * size_t(mWidth) + size_t(x)] != 0; }

    // Decodes a greyscale JPEG that must be width x height with one
    // component; *baseline tells whether its frame is baseline sequential.
    static bool decodeGrayJpeg(const uint8_t* data, size_t size, int width, int height,
                               std::vector<uint8_t>& out, bool* baseline, std::string* error);

    // Header facts of one zstd frame.
    struct ZstdFrameInfo {
        bool contentSizeKnown = false;
        bool checksum = false;
        unsigned long long windowSize = 0;
    };
    static bool readZstdHeader(const uint8_t* data, size_t size, ZstdFrameInfo* info);

private:
    void put(const Rect& tile, const std::vector<uint8_t>& pixels, bool exact);

    int32_t mWidth = 0;
    int32_t mHeight = 0;
    std::vector<uint8_t> mScreen;
    std::vector<uint8_t> mExact;
};

}  // namespace Tavro
