#pragma once
// Encoding 16 (ZRLE): the rectangle is cut into 64 x 64 tiles, each coded as
// raw, solid, packed palette, plain run-length or palette run-length pixels,
// and the bytes of all tiles go through one deflate stream that lives as long
// as the encoder, because the client inflates every ZRLE rectangle of the
// session with a single stream.
//
// Large rectangles are coded in bands of tile rows on the encoder's task
// pool, each band's tiles exactly as the serial walk codes them, and their
// bytes are deflated in parallel chunks of the one stream (DeflateStream).
//
// Thread: the owning session's thread only; no locks. The band tasks of one
// rectangle read the encoder's pixel layout and code with their own thread's
// tile coder.

#include "engine/frame/DeflateStream.h"
#include "engine/frame/Encoder.h"
#include "engine/frame/TightPalette.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {

class ZRLEEncoder final : public Encoder {
public:
    // Allocator of the deflate stream: zlib's own when both functions are
    // null (the normal case); a caller may hand in its own, for instance to
    // account for or refuse zlib's memory.
    using DeflateAllocator = DeflateStream::Allocator;

    explicit ZRLEEncoder(const EncoderSetup& setup);
    ZRLEEncoder(const EncoderSetup& setup, const DeflateAllocator& allocator);

    int getEncoding() const override;

    // Writes u32 length (link byte order) and that many bytes of deflate
    // output holding every tile of rect, ending in a sync flush so the client
    // can inflate the whole rectangle. An empty rect writes the u32 0 alone
    // and leaves the stream untouched. On false nothing was written and
    // *error says why: the conversion failed, the client pixel size is not 1
    // to 4 bytes, or deflate failed (the session then ends the client, since
    // its inflate stream can no longer follow). A failed deflateInit is tried
    // again with the next rectangle.
    bool encodeRect(const Rect& rect, const Image* image, std::string* error) override;

    // The compressed pixel (CPIXEL) of a format: its length in bytes and the
    // index of the first stored byte of a pixel it takes. Three bytes only
    // for true-colour 32-bit formats of depth <= 24 whose colour bits fit in
    // the least or the most significant three bytes, else the whole pixel.
    // False for a pixel size other than 8, 16, 24 or 32 bits.
    static bool cpixelLayout(const Format& format, int* size, int* offset);

    // DeflateStream::flushStream on a started stream: data[0..count) ending
    // with Z_SYNC_FLUSH, all of its output at the start of out (*produced
    // bytes; out only grows), so no output stays pending to land at the head
    // of the next rectangle. firstRoom is the output room of the first call
    // (0: deflateBound plus the flush marker). False with *error when
    // deflate reports an error. A count of 0 produces nothing.
    static bool deflateFlushed(z_stream& stream, const uint8_t* data, size_t count, std::vector<uint8_t>& out,
                               size_t* produced, size_t firstRoom, std::string* error);

private:
    struct TileCoder;
    template <int B>
    struct BandJob;
    template <int B>
    static void runBand(void* context, size_t index);

    // The uncompressed tile bytes of one rectangle, one buffer per thread.
    // It grows to a rectangle's worst-case bound without writing it, so only
    // the bytes that the tiles take (and the first page of each band) become
    // resident: a screen whose tiles code small never commits the rest.
    class TileBytes {
    public:
        // At least count bytes; the contents carry no meaning between uses.
        uint8_t* reserve(size_t count);
        uint8_t* data() { return mData.get(); }

    private:
        std::unique_ptr<uint8_t[]> mData;
        size_t mCapacity = 0;
    };
    static TileBytes& threadTileBytes();

    // Codes every tile of rect into tiles (grown to the bound of the
    // rectangle); *used is the byte count.
    template <int B>
    void codeTiles(const Image& image, const Rect& rect, TileBytes& tiles, size_t* used);
    // Codes tile rows [firstRow, endRow) of rect at dst; returns the bytes.
    template <int B>
    size_t codeBand(TileCoder& coder, const Image& image, const Rect& rect, int firstRow, int endRow,
                    uint8_t* dst) const;
    template <int B>
    size_t codeTile(TileCoder& coder, const uint8_t* origin, int tw, int th, uint8_t* dst) const;
    template <int B>
    size_t writeRaw(const uint8_t* origin, int tw, int th, uint8_t* dst) const;
    template <int B>
    size_t writePacked(const TileCoder& coder, const uint8_t* origin, int tw, int th, int colours,
                       uint8_t* dst) const;
    template <int B>
    size_t writePaletteRle(const TileCoder& coder, const uint8_t* origin, int tw, int th, int colours,
                           uint8_t* dst) const;

    size_t writeSolidTile(uint32_t colour, uint8_t* dst) const;
    static void pushRunLengthRLE(TileCoder& coder, int extra);
    static size_t pushRunLengthPaletteRLE(int extra, uint8_t* dst);
    size_t putCpixel(uint32_t value, uint8_t* dst) const;
    // The calling thread's tile coder, kept for the thread's life.
    static TileCoder& threadCoder();

    DeflateStream mDeflate;  // started with the first rectangle that has pixels
    int mCpixelSize = 0;     // bytes per compressed pixel, 1 to 4
    int mCpixelOffset = 0;   // first stored byte of a pixel that the CPIXEL takes
    uint32_t mMask = 0;      // comparison mask, applied to the value read from stored bytes
    size_t mStride = 0;      // row stride of the converted image, in bytes
};

}  // namespace Tavro
