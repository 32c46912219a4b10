#include "engine/frame/ZRLEEncoder.h"

#include "engine/frame/TaskPool.h"
#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbNumbers.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace Tavro {

namespace {

constexpr int KTileSize = 64;  // tile edge, in pixels
// Columns converted at a time when the client's format differs from the
// frame's: four tiles.
constexpr int32_t KConvertWidth = 4 * KTileSize;
constexpr int KPaletteCapacity = 127;  // most colours a palette tile can carry
constexpr int KMaxPackedColours = 16;  // most colours a packed palette tile can carry
// Tile bytes kept from the start; a rectangle that may need more is streamed.
constexpr size_t KReservedBytes = 262144;
// Plain run-length form of the worst 64 x 64 tile: the subencoding byte, then
// a 4-byte CPIXEL and one length byte for every pixel.
constexpr size_t KRleWorstBytes = 1 + size_t(KTileSize) * KTileSize * 5;
// Most bytes a coded tile takes beyond tw x th x CPIXEL size: the subencoding
// byte and a palette of 127 four-byte CPIXELs (palette run-length tiles take
// at most one byte per pixel after their palette).
constexpr size_t KTileOverhead = 1 + size_t(KPaletteCapacity) * 4;
constexpr uint64_t KNoCost = 4294967295u;  // a tile cost that was not computed
// Least pixels of a rectangle whose tiles are coded in bands on the pool.
constexpr int64_t KBandPixels = 128 * 1024;

static_assert(std::endian::native == std::endian::little,
              "pixel values are read from their stored bytes as little-endian words");

// The value of a stored pixel, its first stored byte least significant.
template <int B>
inline uint32_t readPixel(const uint8_t* p) {
    if constexpr (B == 1) {
        return p[0];
    } else if constexpr (B == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    } else if constexpr (B == 3) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    } else {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
}

// Red, green and blue bits of a format as one value; a channel shifted past
// bit 63 marks every bit, so such a format fits nowhere.
uint64_t colourBits(const Format& f) {
    uint64_t bits = 0;
    const struct {
        uint16_t max;
        uint8_t shift;
    } channels[] = {{f.redMax, f.redShift}, {f.greenMax, f.greenShift}, {f.blueMax, f.blueShift}};
    for (const auto& c : channels) {
        if (c.max == 0) continue;
        bits |= c.shift < 48 ? uint64_t(c.max) << c.shift : ~uint64_t(0);
    }
    return bits;
}

// The mask every compared, counted or written pixel value is ANDed with, in
// the value read from the stored bytes. Four-byte pixels always compare their
// most significant byte whole.
uint32_t comparisonMask(const Format& f, int bytesPerPixel) {
    const uint32_t bits = uint32_t(colourBits(f));
    switch (bytesPerPixel) {
        case 1:
            return bits & 0xFFu;
        case 2: {
            const uint32_t m = bits & 0xFFFFu;
            return f.bigEndian ? ((m & 0xFFu) << 8 | m >> 8) : m;
        }
        case 3:
            return bits & 0xFFFFFFu;
        default: {
            const uint32_t m = bits | 0xFF000000u;
            return f.bigEndian ? __builtin_bswap32(m) : m;
        }
    }
}

// Appends a run's length L as L - 1 in bytes of 255 and one final byte
// below 255; returns the bytes written.
inline size_t putRunLength(int extra, uint8_t* dst) {
    size_t n = 0;
    while (extra >= 255) {
        dst[n++] = 255;
        extra -= 255;
    }
    dst[n++] = uint8_t(extra);
    return n;
}

// Bytes that coding tile rows [0, rows) of a rectangle w pixels wide may take.
size_t bandBound(int32_t w, int rows, int cpixelSize) {
    const size_t columns = size_t(w + KTileSize - 1) / KTileSize;
    return size_t(rows) * (size_t(KTileSize) * size_t(w) * size_t(cpixelSize) + columns * KTileOverhead);
}

}  // namespace

// The palette and plain run-length form of the tile being coded.
struct ZRLEEncoder::TileCoder {
    TightPalette palette{KPaletteCapacity};
    std::vector<uint8_t> rle = std::vector<uint8_t>(KRleWorstBytes);  // rleUsed bytes in use
    size_t rleUsed = 0;
};

// One rectangle's bands: band i codes tile rows [first(i), first(i + 1)) at
// its bound's offset in tiles.
template <int B>
struct ZRLEEncoder::BandJob {
    const ZRLEEncoder* encoder = nullptr;
    const Image* image = nullptr;
    Rect rect;
    int tileRows = 0;
    size_t bands = 0;
    uint8_t* tiles = nullptr;
    size_t used[TaskPool::KMaxThreads] = {};

    int first(size_t band) const { return int(size_t(tileRows) * band / bands); }
    size_t offset(size_t band) const { return bandBound(rect.width(), first(band), encoder->mCpixelSize); }
};

template <int B>
void ZRLEEncoder::runBand(void* context, size_t index) {
    BandJob<B>& job = *static_cast<BandJob<B>*>(context);
    job.used[index] = job.encoder->template codeBand<B>(threadCoder(), *job.image, job.rect, job.first(index),
                                                        job.first(index + 1), job.tiles + job.offset(index));
}

ZRLEEncoder::TileCoder& ZRLEEncoder::threadCoder() {
    thread_local TileCoder coder;
    return coder;
}

uint8_t* ZRLEEncoder::TileBytes::reserve(size_t count) {
    if (count > mCapacity) {
        mData.reset();
        // Default-initialised: nothing is written until a tile is coded.
        mData.reset(new uint8_t[count]);
        mCapacity = count;
    }
    return mData.get();
}

ZRLEEncoder::TileBytes& ZRLEEncoder::threadTileBytes() {
    thread_local TileBytes bytes;
    return bytes;
}

ZRLEEncoder::ZRLEEncoder(const EncoderSetup& setup) : ZRLEEncoder(setup, DeflateAllocator{}) {}

ZRLEEncoder::ZRLEEncoder(const EncoderSetup& setup, const DeflateAllocator& allocator)
    : Encoder(setup), mDeflate(Z_DEFAULT_COMPRESSION, allocator) {
    threadCoder();
    threadTileBytes().reserve(KReservedBytes);
}

int ZRLEEncoder::getEncoding() const {
    return Rfb::KZrle;
}

bool ZRLEEncoder::usesNativeFormat() const {
    return convertsPiecesItself();
}

bool ZRLEEncoder::cpixelLayout(const Format& format, int* size, int* offset) {
    const int bytesPerPixel = pixelBytes(format);
    if (bytesPerPixel == 0) return false;
    int n = bytesPerPixel;
    int first = 0;
    if (bytesPerPixel == 4 && format.trueColour) {
        const uint64_t bits = colourBits(format);
        if (bits <= 0xFFFFFFu) {
            // The three least significant bytes: stored first in little-endian.
            n = 3;
            first = format.bigEndian ? 1 : 0;
        } else if (bits <= 0xFFFFFFFFu && (bits & 0xFFu) == 0) {
            // The three most significant bytes: stored first in big-endian.
            n = 3;
            first = format.bigEndian ? 0 : 1;
        }
    }
    if (size) *size = n;
    if (offset) *offset = first;
    return true;
}

bool ZRLEEncoder::encodeRect(const Rect& rect, const Image* image, std::string* error) {
    if (!out) return fail(error, "ZRLEEncoder::encodeRect: no output buffer");
    // No tiles: the length 0 and no data; the stream is not touched.
    if (rect.isEmpty()) {
        *out << static_cast<unsigned int>(0);
        return true;
    }
    int bytesPerPixel = 0;
    const Color* converter = bandConverter(rect, image, "ZRLEEncoder::encodeRect", &bytesPerPixel, error);
    if (!converter) return false;
    const Image* pixels = image;
    if (convertsByPiece(*converter)) {
        // The tiles are converted a few at a time just before they are
        // coded (codeBand).
        mConverter = converter;
        mRows = rowsFor(rect, *image);
    } else {
        pixels = convertedPixels(rect, image, "ZRLEEncoder::encodeRect", &bytesPerPixel, error);
        if (!pixels) return false;
        mConverter = nullptr;
        mStride = pixels->stride();
    }

    // CPIXEL comes from the format actually converted into, which is the
    // current client format; its pixel size was checked above.
    const Format& format = mConverter ? mConverter->destFormat : pixels->format;
    cpixelLayout(format, &mCpixelSize, &mCpixelOffset);
    mMask = comparisonMask(format, bytesPerPixel);

    // A failed start is tried again with the next rectangle; nothing is
    // written, so the client's stream is still whole.
    if (const int started = mDeflate.start(); started != Z_OK) {
        return fail(error, "ZRLEEncoder::encodeRect: deflateInit failed (" +
                               DeflateStream::describe(started, mDeflate.message(), ": ", "") + ")");
    }

    // A rectangle whose tiles may take more than the kept tile bytes is coded
    // twice instead: once for the byte count of each tile row, then row by
    // row again as deflate takes the bytes, on the thread deflating them, so
    // that its tile bytes never lie whole in memory.
    const DeflateStream::Chunks* chunks = nullptr;
    int result = Z_OK;
    const int tileRows = (rect.height() + KTileSize - 1) / KTileSize;
    if (bandBound(rect.width(), tileRows, mCpixelSize) <= KReservedBytes) {
        TileBytes& tiles = threadTileBytes();
        size_t used = 0;
        switch (bytesPerPixel) {
            case 1:
                codeTiles<1>(*pixels, rect, tiles, &used);
                break;
            case 2:
                codeTiles<2>(*pixels, rect, tiles, &used);
                break;
            case 3:
                codeTiles<3>(*pixels, rect, tiles, &used);
                break;
            default:
                codeTiles<4>(*pixels, rect, tiles, &used);
                break;
        }
        result = mDeflate.flushChunked(tiles.data(), used, taskPool(), &chunks);
    } else {
        switch (bytesPerPixel) {
            case 1:
                result = streamTiles<1>(*pixels, rect, &chunks);
                break;
            case 2:
                result = streamTiles<2>(*pixels, rect, &chunks);
                break;
            case 3:
                result = streamTiles<3>(*pixels, rect, &chunks);
                break;
            default:
                result = streamTiles<4>(*pixels, rect, &chunks);
                break;
        }
    }
    if (result != Z_OK) {
        return fail(error, "ZRLEEncoder::deflateFlushed: deflate failed (" +
                               DeflateStream::describe(result, mDeflate.message(), ": ", "") + ")");
    }
    if (chunks->total > size_t(INT_MAX)) {
        return fail(error, "ZRLEEncoder::encodeRect: the compressed rectangle is too long for one body");
    }
    *out << static_cast<unsigned int>(chunks->total);
    for (size_t i = 0; i < chunks->count; ++i) {
        const int bytes = int(chunks->sizes[i]);
        if (out->writeBulk(reinterpret_cast<const char*>(chunks->parts[i].data()), bytes) != bytes) {
            return fail(error,
                        "ZRLEEncoder::encodeRect: the output took fewer bytes than the compressed data");
        }
    }
    return true;
}

bool ZRLEEncoder::deflateFlushed(z_stream& stream, const uint8_t* data, size_t count,
                                 std::vector<uint8_t>& out, size_t* produced, size_t firstRoom,
                                 std::string* error) {
    const int result = DeflateStream::flushStream(stream, data, count, out, produced, firstRoom);
    if (result == Z_OK) return true;
    return fail(error, "ZRLEEncoder::deflateFlushed: deflate failed (" +
                           DeflateStream::describe(result, stream.msg, ": ", "") + ")");
}

// Tile rows [first(i), first(i + 1)) of the rectangle being streamed: band i
// counts the bytes of each of its rows.
struct ZRLEEncoder::SizeJob {
    const ZRLEEncoder* encoder = nullptr;
    size_t* sizes = nullptr;  // row r's byte count goes to sizes[r]
    int tileRows = 0;
    size_t bands = 0;

    int first(size_t band) const { return int(size_t(tileRows) * band / bands); }
};

ZRLEEncoder::TileBytes& ZRLEEncoder::threadRowBytes() {
    thread_local TileBytes bytes;
    return bytes;
}

template <int B>
void ZRLEEncoder::runSizes(void* context, size_t index) {
    const SizeJob& job = *static_cast<const SizeJob*>(context);
    const ZRLEEncoder& encoder = *job.encoder;
    uint8_t* row = threadRowBytes().reserve(bandBound(encoder.mRect.width(), 1, encoder.mCpixelSize));
    TileCoder& coder = threadCoder();
    for (int r = job.first(index); r < job.first(index + 1); ++r)
        job.sizes[r] = encoder.codeBand<B>(coder, *encoder.mImage, encoder.mRect, r, r + 1, row);
}

template <int B>
const uint8_t* ZRLEEncoder::readTiles(void* context, size_t offset, size_t count, size_t* length) {
    const ZRLEEncoder& encoder = *static_cast<const ZRLEEncoder*>(context);
    const size_t* starts = encoder.mRowStarts.data();
    // The row holding offset: the last whose start is not past it.
    const int r = int(std::upper_bound(starts, starts + encoder.mTileRows + 1, offset) - starts) - 1;
    uint8_t* row = threadRowBytes().reserve(bandBound(encoder.mRect.width(), 1, encoder.mCpixelSize));
    const size_t used = encoder.codeBand<B>(threadCoder(), *encoder.mImage, encoder.mRect, r, r + 1, row);
    const size_t at = offset - starts[r];
    *length = std::min(count, used - at);
    return row + at;
}

template <int B>
int ZRLEEncoder::streamTiles(const Image& image, const Rect& rect, const DeflateStream::Chunks** chunks) {
    mImage = &image;
    mRect = rect;
    mTileRows = (rect.height() + KTileSize - 1) / KTileSize;
    // Grows only: row r's count lands at [r + 1], then the counts become
    // starts.
    if (mRowStarts.size() < size_t(mTileRows) + 1) mRowStarts.resize(size_t(mTileRows) + 1);
    TaskPool* pool = taskPool();
    SizeJob job;
    job.encoder = this;
    job.sizes = mRowStarts.data() + 1;
    job.tileRows = mTileRows;
    job.bands = rect.area() >= KBandPixels ? std::min<size_t>(size_t(pool->threads()), size_t(mTileRows)) : 1;
    if (job.bands <= 1) {
        runSizes<B>(&job, 0);
    } else {
        pool->run(&ZRLEEncoder::runSizes<B>, &job, job.bands);
    }
    mRowStarts[0] = 0;
    for (int r = 0; r < mTileRows; ++r)
        mRowStarts[size_t(r) + 1] += mRowStarts[size_t(r)];
    const int result = mDeflate.flushChunkedFrom(&ZRLEEncoder::readTiles<B>, this,
                                                 mRowStarts[size_t(mTileRows)], pool, chunks);
    mImage = nullptr;
    return result;
}

template <int B>
void ZRLEEncoder::codeTiles(const Image& image, const Rect& rect, TileBytes& tiles, size_t* used) {
    const int tileRows = (rect.height() + KTileSize - 1) / KTileSize;
    // The buffer only grows; its bytes past *used carry no meaning.
    tiles.reserve(bandBound(rect.width(), tileRows, mCpixelSize));
    TaskPool* pool = taskPool();
    const size_t bands =
        rect.area() >= KBandPixels ? std::min<size_t>(size_t(pool->threads()), size_t(tileRows)) : 1;
    if (bands <= 1) {
        *used = codeBand<B>(threadCoder(), image, rect, 0, tileRows, tiles.data());
        return;
    }
    BandJob<B> job;
    job.encoder = this;
    job.image = &image;
    job.rect = rect;
    job.tileRows = tileRows;
    job.bands = bands;
    job.tiles = tiles.data();
    pool->run(&ZRLEEncoder::runBand<B>, &job, bands);
    // Each band was coded at its bound's offset: close the gaps.
    size_t n = job.used[0];
    for (size_t band = 1; band < bands; ++band) {
        std::memmove(tiles.data() + n, tiles.data() + job.offset(band), job.used[band]);
        n += job.used[band];
    }
    *used = n;
}

template <int B>
size_t ZRLEEncoder::codeBand(TileCoder& coder, const Image& image, const Rect& rect, int firstRow, int endRow,
                             uint8_t* dst) const {
    size_t n = 0;
    const int32_t width = rect.width();
    for (int32_t y = rect.top + firstRow * KTileSize; y < rect.top + endRow * KTileSize && y < rect.bottom;
         y += KTileSize) {
        const int th = std::min(KTileSize, rect.bottom - y);
        if (!mConverter) {
            const uint8_t* row = image.pixel(rect.left, y);
            for (int32_t x = 0; x < width; x += KTileSize)
                n += codeTile<B>(coder, row + size_t(x) * B, mStride, std::min(KTileSize, width - x), th,
                                 dst + n);
            continue;
        }
        // A few tiles of the row at a time: the band each coding thread keeps
        // stays a few tiles large however wide the rectangle is. Every part is
        // converted with the kernels of the whole rectangle, so the values are
        // those of one conversion.
        PieceBand& band = threadBand();
        for (int32_t left = 0; left < width; left += KConvertWidth) {
            const int32_t partWidth = std::min(KConvertWidth, width - left);
            convertPiece(*mConverter, mRows, Rect{y, rect.left + left, y + th, rect.left + left + partWidth},
                         image, band);
            const size_t stride = size_t(partWidth) * B;
            for (int32_t x = 0; x < partWidth; x += KTileSize) {
                n += codeTile<B>(coder, band.bytes.data() + size_t(x) * B, stride,
                                 std::min(KTileSize, partWidth - x), th, dst + n);
            }
        }
    }
    return n;
}

template <int B>
size_t ZRLEEncoder::codeTile(TileCoder& coder, const uint8_t* origin, size_t stride, int tw, int th,
                             uint8_t* dst) const {
    const int k = mCpixelSize;
    const uint32_t mask = mMask;
    TightPalette& palette = coder.palette;
    uint8_t* rle = coder.rle.data();
    palette.clear();
    rle[0] = 128;
    coder.rleUsed = 1;

    // One pass builds the palette (runs inserted with their length) and the
    // plain run-length form together; both change at the same pixels.
    uint32_t run = readPixel<B>(origin) & mask;
    coder.rleUsed += putCpixel(run, rle + coder.rleUsed);
    int count = 1;
    bool paletteValid = true;
    const uint8_t* row = origin;
    for (int y = 0; y < th; ++y, row += stride) {
        for (int x = y == 0 ? 1 : 0; x < tw; ++x) {
            const uint32_t p = readPixel<B>(row + size_t(x) * B) & mask;
            if (p == run) {
                ++count;
                continue;
            }
            if (paletteValid && palette.insert(run, count) == 0) paletteValid = false;
            pushRunLengthRLE(coder, count - 1);
            coder.rleUsed += putCpixel(p, rle + coder.rleUsed);
            run = p;
            count = 1;
        }
    }
    if (paletteValid && palette.insert(run, count) == 0) paletteValid = false;
    pushRunLengthRLE(coder, count - 1);
    const int colours = paletteValid ? palette.numColours() : 0;

    if (colours == 1) return writeSolidTile(palette.colour(0), dst);

    const uint64_t rawCost = uint64_t(tw) * uint64_t(th) * uint64_t(k) + 1;
    uint64_t packedCost = KNoCost;
    if (colours >= 2 && colours <= KMaxPackedColours) {
        const int rowBytes = colours == 2 ? (tw + 7) / 8 : colours <= 4 ? (tw + 3) / 4 : (tw + 1) / 2;
        packedCost = uint64_t(colours) * uint64_t(k) + uint64_t(rowBytes) * uint64_t(th) + 1;
    }
    const uint64_t rleCost = coder.rleUsed;

    // Ties go to raw, then to packed palette.
    enum class Kind { Raw, Packed, Rle } best = Kind::Raw;
    uint64_t bestCost = rawCost;
    if (packedCost < bestCost) {
        best = Kind::Packed;
        bestCost = packedCost;
    }
    if (rleCost < bestCost) best = Kind::Rle;

    switch (best) {
        case Kind::Raw:
            return writeRaw<B>(origin, stride, tw, th, dst);
        case Kind::Packed:
            return writePacked<B>(coder, origin, stride, tw, th, colours, dst);
        case Kind::Rle:
            break;
    }
    if (colours > KMaxPackedColours && rleCost > uint64_t(colours) * uint64_t(k) + 16) {
        return writePaletteRle<B>(coder, origin, stride, tw, th, colours, dst);
    }
    std::memcpy(dst, rle, coder.rleUsed);
    return coder.rleUsed;
}

template <int B>
size_t ZRLEEncoder::writeRaw(const uint8_t* origin, size_t stride, int tw, int th, uint8_t* dst) const {
    // Raw tiles copy the CPIXEL bytes of each pixel as stored, unmasked.
    size_t n = 0;
    dst[n++] = 0;
    const uint8_t* row = origin;
    if (mCpixelSize == B) {
        const size_t rowBytes = size_t(tw) * B;
        for (int y = 0; y < th; ++y, row += stride, n += rowBytes)
            std::memcpy(dst + n, row, rowBytes);
        return n;
    }
    const int k = mCpixelSize;
    for (int y = 0; y < th; ++y, row += stride) {
        const uint8_t* p = row + mCpixelOffset;
        for (int x = 0; x < tw; ++x, p += B, n += size_t(k))
            std::memcpy(dst + n, p, size_t(k));
    }
    return n;
}

template <int B>
size_t ZRLEEncoder::writePacked(const TileCoder& coder, const uint8_t* origin, size_t stride, int tw, int th,
                                int colours, uint8_t* dst) const {
    const TightPalette& palette = coder.palette;
    size_t n = 0;
    dst[n++] = uint8_t(colours);
    for (int i = 0; i < colours; ++i)
        n += putCpixel(palette.colour(i), dst + n);
    const int bits = colours == 2 ? 1 : colours <= 4 ? 2 : 4;
    uint32_t lastColour = palette.colour(0);
    uint32_t lastIndex = 0;
    const uint8_t* row = origin;
    for (int y = 0; y < th; ++y, row += stride) {
        uint32_t acc = 0;
        int filled = 0;
        for (int x = 0; x < tw; ++x) {
            const uint32_t p = readPixel<B>(row + size_t(x) * B) & mMask;
            if (p != lastColour) {
                lastColour = p;
                lastIndex = uint32_t(palette.indexOf(p));
            }
            acc = acc << bits | lastIndex;
            filled += bits;
            if (filled == 8) {
                dst[n++] = uint8_t(acc);
                acc = 0;
                filled = 0;
            }
        }
        // Every row ends on a whole byte, the indices most significant first.
        if (filled > 0) dst[n++] = uint8_t(acc << (8 - filled));
    }
    return n;
}

template <int B>
size_t ZRLEEncoder::writePaletteRle(const TileCoder& coder, const uint8_t* origin, size_t stride, int tw,
                                    int th, int colours, uint8_t* dst) const {
    const TightPalette& palette = coder.palette;
    size_t n = 0;
    dst[n++] = uint8_t(128 + colours);
    for (int i = 0; i < colours; ++i)
        n += putCpixel(palette.colour(i), dst + n);

    uint32_t run = readPixel<B>(origin) & mMask;
    int count = 1;
    auto emit = [&] {
        const uint8_t index = uint8_t(palette.indexOf(run));
        if (count == 1) {
            dst[n++] = index;
        } else {
            dst[n++] = uint8_t(index | 128);
            n += pushRunLengthPaletteRLE(count - 1, dst + n);
        }
    };
    const uint8_t* row = origin;
    for (int y = 0; y < th; ++y, row += stride) {
        for (int x = y == 0 ? 1 : 0; x < tw; ++x) {
            const uint32_t p = readPixel<B>(row + size_t(x) * B) & mMask;
            if (p == run) {
                ++count;
                continue;
            }
            emit();
            run = p;
            count = 1;
        }
    }
    emit();
    return n;
}

size_t ZRLEEncoder::writeSolidTile(uint32_t colour, uint8_t* dst) const {
    dst[0] = 1;
    return 1 + putCpixel(colour, dst + 1);
}

void ZRLEEncoder::pushRunLengthRLE(TileCoder& coder, int extra) {
    coder.rleUsed += putRunLength(extra, coder.rle.data() + coder.rleUsed);
}

size_t ZRLEEncoder::pushRunLengthPaletteRLE(int extra, uint8_t* dst) {
    return putRunLength(extra, dst);
}

size_t ZRLEEncoder::putCpixel(uint32_t value, uint8_t* dst) const {
    // The CPIXEL is the value's bytes from mCpixelOffset on, in stored order.
    const uint32_t v = value >> (8 * mCpixelOffset);
    switch (mCpixelSize) {
        case 1:
            dst[0] = uint8_t(v);
            return 1;
        case 2:
            dst[0] = uint8_t(v);
            dst[1] = uint8_t(v >> 8);
            return 2;
        case 3:
            dst[0] = uint8_t(v);
            dst[1] = uint8_t(v >> 8);
            dst[2] = uint8_t(v >> 16);
            return 3;
        default:
            std::memcpy(dst, &v, 4);
            return 4;
    }
}

}  // namespace Tavro
