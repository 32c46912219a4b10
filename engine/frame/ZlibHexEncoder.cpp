/*
 * Writes a rectangle as hextile tiles, deflating raw tiles and the longer tile bodies. encodeRect
 * converts the pixels and picks a pixel word type, writeTiles has each tile built in mTileBody and
 * decides how it goes out, and compressWithStream fills mCompressed from one of two deflate
 * streams. Both buffers are reused from tile to tile, so a tile must be written before the next is
 * built. The streams carry their history across tiles, so compressed bytes must be sent in the
 * order they were produced.
 */
#include "engine/frame/ZlibHexEncoder.h"

#include "engine/frame/HextileEncoder.h"
#include "engine/frame/HextileTile.h"
#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbNumbers.h"

#include <algorithm>
#include <string>

namespace Tavro {

namespace {

// Room for one tile's compressed bytes: the output room the deflate stream
// asks for a whole tile body (deflate's bound, room for the flush marker and
// headroom), so that the buffer never grows.
constexpr size_t KCompressedReserve = 2 * KHextileMaxBody;
// A compressed tile's length travels as 16 bits.
constexpr size_t KMaxCompressedLength = 65535;

// The encoder and stream whose deflateStream makes a flush's deflate calls.
struct DeflateTarget {
    ZlibHexEncoder* encoder;
    int stream;
};

}  // namespace

ZlibHexEncoder::ZlibHexEncoder(const EncoderSetup& setup) : Encoder(setup) {
    // Resized rather than reserved, because the tile builder writes through data() and the bytes
    // must already exist.
    mTileBody.resize(KHextileMaxBody);
    mCompressed.reserve(KCompressedReserve);
}

int ZlibHexEncoder::getEncoding() const {
    return Rfb::KZlibHex;
}

void ZlibHexEncoder::splitRect(const Rect& rect, std::vector<Rect>& pieces) const {
    HextileEncoder::splitPieces(rect, pieces);
}

int ZlibHexEncoder::startStream(int stream) {
    return mStreams[stream].start();
}

int ZlibHexEncoder::deflateStream(int stream, int flush) {
    return deflate(&mStreams[stream].zstream(), flush);
}

ZlibHexEncoder::Compression ZlibHexEncoder::compressWithStream(int stream, const uint8_t* data, int length,
                                                               std::vector<uint8_t>& output,
                                                               std::string* error) {
    // The start goes through startStream, so that it can be made to fail.
    if (!mStreams[stream].started() && startStream(stream) != Z_OK) return Compression::NotStarted;

    // Every deflate call goes through deflateStream, for the same reason.
    DeflateTarget target{this, stream};
    // The encoder and stream number arrive through the context pointer. It points at target on
    // this stack frame, so it is valid only while flush runs.
    const DeflateStream::DeflateCall call = [](void* context, int flush) {
        const DeflateTarget& to = *static_cast<DeflateTarget*>(context);
        return to.encoder->deflateStream(to.stream, flush);
    };
    size_t produced = 0;
    const int result = mStreams[stream].flush(data, size_t(length), output, &produced, 0, call, &target);
    if (result != Z_OK) {
        fail(error, "ZlibHexEncoder::compressWithStream: deflate failed on stream " + std::to_string(stream) +
                        " (zlib " + std::to_string(result) + ")");
        return Compression::Failed;
    }
    // The length goes out as an unsigned short, where 65536 would wrap to 0. The stream has
    // already taken in the tile by now, so falling back to the uncompressed form would leave the
    // client's inflate stream behind.
    if (produced > KMaxCompressedLength) {
        fail(error, "ZlibHexEncoder::compressWithStream: stream " + std::to_string(stream) +
                        " left input unconsumed or exceeded a 16-bit length");
        return Compression::Failed;
    }
    // writeTiles sends size() as the tile's length, so the buffer is cut to what this call
    // produced.
    output.resize(produced);
    return Compression::Compressed;
}

template <typename T>
bool ZlibHexEncoder::writeTiles(const Image& converted, const Rect& rect, int bytesPerPixel,
                                std::string* error) {
    IBuffer& sink = *out;
    auto write = [&](const std::vector<uint8_t>& bytes, int count) {
        // A tile may have no body at all; its subencoding byte is then the whole tile.
        if (count <= 0) return true;
        if (sink.writeRawData(reinterpret_cast<const char*>(bytes.data()), count) == count) return true;
        return fail(error, "ZlibHexEncoder::encodeRect: the output took fewer bytes than a tile");
    };
    return hextileEachTile<T>(
        converted, rect, bytesPerPixel, mTileBody.data(), [&](uint8_t subencoding, int length) {
            const bool raw = subencoding == KHextileRaw;
            // A hextile body of 16 bytes goes out plain and one of 17 goes to stream 1. A raw tile
            // goes to stream 0 however short it is.
            if (!raw && length <= KMaxPlainBody) {
                sink << subencoding;
                return write(mTileBody, length);
            }
            switch (compressWithStream(raw ? 0 : 1, mTileBody.data(), length, mCompressed, error)) {
                case Compression::Compressed:
                    // A compressed raw tile is marked by 32 alone. Other tiles keep their hextile
                    // bits, which the client needs to read the inflated body: subencoding 2
                    // becomes 66.
                    sink << uint8_t(raw ? KZlibRaw : subencoding | KZlibHex)
                         << static_cast<unsigned short>(mCompressed.size());
                    return write(mCompressed, int(mCompressed.size()));
                case Compression::NotStarted:
                    sink << subencoding;
                    return write(mTileBody, length);
                case Compression::Failed:
                    return false;
            }
            return false;
        });
}

bool ZlibHexEncoder::encodeRect(const Rect& rect, const Image* image, std::string* error) {
    // Tested before the conversion, so an empty rectangle succeeds even with a null image.
    if (rect.isEmpty()) return true;
    int bytesPerPixel = 0;
    const Image* converted =
        convertedPixels(rect, image, "ZlibHexEncoder::encodeRect", &bytesPerPixel, error);
    if (!converted) return false;
    return hextileWithPixelWord(bytesPerPixel, [&](auto word) {
        return writeTiles<decltype(word)>(*converted, rect, bytesPerPixel, error);
    });
}

}  // namespace Tavro
