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
// A rectangle whose tile bytes may outgrow a small kept buffer is coded twice
// instead of being held whole: once for the byte count of each tile row,
// then row by row again on the threads that deflate those bytes. Pixels are
// converted into the client's format one tile row at a time, with the
// kernels of the session's conversion area.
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

    // True unless the client takes ordered-dithered 8-bit pixels: the tiles
    // of each row are converted from the captured frame just before they are
    // coded (on the pool thread coding their band), so a session keeps no
    // converted frame.
    bool usesNativeFormat() const override;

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
    // for true-colour 32-bit formats whose colour bits fit in the least or
    // the most significant three bytes, whatever the depth field says (the
    // decoders in use, libvncclient, gtk-vnc and TigerVNC's, read them so),
    // else the whole pixel. False for a pixel size other than 8, 16, 24 or
    // 32 bits.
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
    struct SizeJob;
    template <int B>
    static void runSizes(void* context, size_t index);
    // DeflateStream::Reader over the rectangle being streamed: codes the
    // tile row holding offset into the calling thread's row bytes.
    template <int B>
    static const uint8_t* readTiles(void* context, size_t offset, size_t count, size_t* length);

    // The uncompressed tile bytes of one rectangle whose worst-case bound is
    // at most the kept size, one buffer per thread; also one tile row's bytes
    // of a streamed rectangle. It grows to the bound without writing it, so
    // only the bytes that the tiles take become resident.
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
    // The calling thread's bytes of one tile row, for streamed rectangles.
    static TileBytes& threadRowBytes();

    // Codes and deflates rect row by row (see encodeRect); zlib's result.
    template <int B>
    int streamTiles(const Image& image, const Rect& rect, const DeflateStream::Chunks** chunks);

    // Codes every tile of rect into tiles (grown to the bound of the
    // rectangle); *used is the byte count.
    template <int B>
    void codeTiles(const Image& image, const Rect& rect, TileBytes& tiles, size_t* used);
    // Codes tile rows [firstRow, endRow) of rect at dst; returns the bytes.
    template <int B>
    size_t codeBand(TileCoder& coder, const Image& image, const Rect& rect, int firstRow, int endRow,
                    uint8_t* dst) const;
    template <int B>
    size_t codeTile(TileCoder& coder, const uint8_t* origin, size_t stride, int tw, int th,
                    uint8_t* dst) const;
    template <int B>
    size_t writeRaw(const uint8_t* origin, size_t stride, int tw, int th, uint8_t* dst) const;
    template <int B>
    size_t writePacked(const TileCoder& coder, const uint8_t* origin, size_t stride, int tw, int th,
                       int colours, uint8_t* dst) const;
    template <int B>
    size_t writePaletteRle(const TileCoder& coder, const uint8_t* origin, size_t stride, int tw, int th,
                           int colours, uint8_t* dst) const;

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
    size_t mStride = 0;      // row stride of the image the tiles are read from unconverted, in bytes
    // Converts the tiles of the rectangle being coded from the captured frame
    // (with mRows' kernels), a few at a time, into the coding thread's band;
    // null: the tiles are read from the image as handed in or as converted
    // whole.
    const Color* mConverter = nullptr;
    Color::Rows mRows = Color::Rows::ByRect;
    // The rectangle being streamed: its pixels, its tile rows and where each
    // row's bytes start in its tile bytes ([mTileRows] is their total).
    const Image* mImage = nullptr;
    Rect mRect;
    int mTileRows = 0;
    std::vector<size_t> mRowStarts;
};

}  // namespace Tavro
