#include "engine/frame/ZlibHexEncoder.h"

#include "engine/frame/HextileEncoder.h"
#include "engine/frame/HextileTile.h"
#include "engine/link/IBuffer.h"

#include <algorithm>
#include <string>

namespace Tavro {

namespace {

// Room for one tile's compressed bytes before deflate asks for more: a tile
// body plus zlib's framing.
constexpr size_t KCompressedReserve = KHextileMaxBody + 64;
// A compressed tile's length travels as 16 bits.
constexpr size_t KMaxCompressedLength = 65535;

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

ZlibHexEncoder::ZlibHexEncoder(const EncoderSetup& setup) : Encoder(setup) {
    mStreams[0] = z_stream{};
    mStreams[1] = z_stream{};
    mTileBody.resize(KHextileMaxBody);
    mCompressed.reserve(KCompressedReserve);
}

ZlibHexEncoder::~ZlibHexEncoder() {
    for (int i = 0; i < 2; ++i) {
        if (mStarted[i]) deflateEnd(&mStreams[i]);
    }
}

int ZlibHexEncoder::getEncoding() const {
    return 8;
}

void ZlibHexEncoder::splitRect(const Rect& rect, std::vector<Rect>& pieces) const {
    HextileEncoder::splitPieces(rect, pieces);
}

int ZlibHexEncoder::startStream(int stream) {
    return deflateInit(&mStreams[stream], Z_DEFAULT_COMPRESSION);
}

int ZlibHexEncoder::deflateStream(int stream, int flush) {
    return deflate(&mStreams[stream], flush);
}

ZlibHexEncoder::Compression ZlibHexEncoder::compressWithStream(int stream, const uint8_t* data, int length,
                                                               std::vector<uint8_t>& output,
                                                               std::string* error) {
    z_stream& z = mStreams[stream];
    if (!mStarted[stream]) {
        z = z_stream{};  // zlib's own allocator
        if (startStream(stream) != Z_OK) return Compression::NotStarted;
        mStarted[stream] = true;
    }

    output.resize(std::max<size_t>(deflateBound(&z, uLong(length)), 64));
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(length);
    size_t produced = 0;
    // A sync flush may not fit the bound (the stream can hold bytes from
    // earlier input): deflate until the input is consumed and nothing is
    // pending, so that no byte of this tile lands at the head of the next.
    for (int pass = 0;; ++pass) {
        z.next_out = output.data() + produced;
        z.avail_out = uInt(output.size() - produced);
        const int result = deflateStream(stream, Z_SYNC_FLUSH);
        // Z_BUF_ERROR on a repeated call only says nothing was left to flush.
        const bool nothingLeft = result == Z_BUF_ERROR && pass > 0 && z.avail_in == 0;
        if (result != Z_OK && result != Z_STREAM_END && !nothingLeft) {
            setError(error, "ZlibHexEncoder::compressWithStream: deflate failed on stream " +
                                std::to_string(stream) + " (zlib " + std::to_string(result) + ")");
            return Compression::Failed;
        }
        produced = output.size() - z.avail_out;
        unsigned pending = 0;
        deflatePending(&z, &pending, nullptr);
        if (nothingLeft || (z.avail_out != 0 && z.avail_in == 0 && pending == 0)) break;
        if (z.avail_out == 0) output.resize(output.size() * 2);
    }
    if (z.avail_in != 0 || produced > KMaxCompressedLength) {
        setError(error, "ZlibHexEncoder::compressWithStream: stream " + std::to_string(stream) +
                            " left input unconsumed or exceeded a 16-bit length");
        return Compression::Failed;
    }
    output.resize(produced);
    return Compression::Compressed;
}

template <typename T>
bool ZlibHexEncoder::writeTiles(const Image& converted, const Rect& rect, int bytesPerPixel, std::string* error) {
    T values[KHextileTileSize * KHextileTileSize];
    HextileTile<T> tile(hextilePaletteCapacity(bytesPerPixel));
    tile.pixels = values;
    HextileCarry carry;
    const uint32_t mask = hextileComparisonMask(converted.format);
    const size_t stride = converted.stride();
    IBuffer& sink = *out;
    auto write = [&](const std::vector<uint8_t>& bytes, int count) {
        if (count <= 0) return true;
        if (sink.writeRawData(reinterpret_cast<const char*>(bytes.data()), count) == count) return true;
        setError(error, "ZlibHexEncoder::encodeRect: the output took fewer bytes than a tile");
        return false;
    };

    for (int32_t y = rect.top; y < rect.bottom; y += KHextileTileSize) {
        tile.height = std::min<int32_t>(KHextileTileSize, rect.bottom - y);
        for (int32_t x = rect.left; x < rect.right; x += KHextileTileSize) {
            tile.width = std::min<int32_t>(KHextileTileSize, rect.right - x);
            hextileLoadTile(converted.pixel(x, y), stride, tile.width, tile.height, bytesPerPixel, mask, values);
            tile.analyze();
            int length = 0;
            const uint8_t subencoding = hextileComposeTile(tile, bytesPerPixel, carry, mTileBody.data(), &length);

            const bool raw = subencoding == KHextileRaw;
            if (!raw && length <= KMaxPlainBody) {
                sink << subencoding;
                if (!write(mTileBody, length)) return false;
                continue;
            }
            switch (compressWithStream(raw ? 0 : 1, mTileBody.data(), length, mCompressed, error)) {
                case Compression::Compressed:
                    sink << uint8_t(raw ? KZlibRaw : subencoding | KZlibHex)
                         << static_cast<unsigned short>(mCompressed.size());
                    if (!write(mCompressed, int(mCompressed.size()))) return false;
                    break;
                case Compression::NotStarted:
                    sink << subencoding;
                    if (!write(mTileBody, length)) return false;
                    break;
                case Compression::Failed:
                    return false;
            }
        }
    }
    return true;
}

bool ZlibHexEncoder::encodeRect(const Rect& rect, const Image* image, std::string* error) {
    if (rect.isEmpty()) return true;
    if (!out) {
        setError(error, "ZlibHexEncoder::encodeRect: no output buffer");
        return false;
    }
    int bytesPerPixel = 0;
    const Image* converted = convertedPixels(rect, image, "ZlibHexEncoder::encodeRect", &bytesPerPixel, error);
    if (!converted) return false;
    return hextileWithPixelWord(bytesPerPixel, [&](auto word) {
        return writeTiles<decltype(word)>(*converted, rect, bytesPerPixel, error);
    });
}

}  // namespace Tavro
