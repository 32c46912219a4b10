#include "engine/frame/ZlibEncoder.h"

#include "engine/link/IBuffer.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Tavro {

namespace {

// Added to deflateBound's figure: room for the sync-flush marker and for
// output a previous call may have left pending, so one deflate call normally
// finishes the rectangle.
constexpr size_t KFlushSlack = 64;
// Output room added each time deflate fills the buffer (bytes).
constexpr size_t KGrowStep = 64 * 1024;

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

std::string zlibReason(int code, const z_stream& stream) {
    std::string reason = "zlib error " + std::to_string(code);
    if (stream.msg) reason += std::string(" (") + stream.msg + ")";
    return reason;
}

}  // namespace

ZlibEncoder::ZlibEncoder(const EncoderSetup& setup) : Encoder(setup) {}

ZlibEncoder::~ZlibEncoder() {
    if (mStarted) deflateEnd(&mStream);
}

int ZlibEncoder::getEncoding() const {
    return 6;
}

bool ZlibEncoder::startStream(std::string* error) {
    mStream = z_stream{};  // zlib's own allocator
    const int result = deflateInit(&mStream, Z_DEFAULT_COMPRESSION);
    if (result != Z_OK) {
        setError(error, "ZlibEncoder::encodeRect: starting the deflate stream failed: " +
                            zlibReason(result, mStream));
        mStream = z_stream{};
        return false;
    }
    mStarted = true;
    return true;
}

bool ZlibEncoder::encodeRect(const Rect& rect, const Image* image, std::string* error) {
    if (!out) {
        setError(error, "ZlibEncoder::encodeRect: no output buffer");
        return false;
    }
    if (rect.isEmpty()) {
        *out << 0u;
        return true;
    }
    if (mBroken) {
        setError(error, "ZlibEncoder::encodeRect: the deflate stream failed earlier and is out of step with the client");
        return false;
    }
    int bytesPerPixel = 0;
    const Image* converted = convertedPixels(rect, image, "ZlibEncoder::encodeRect", &bytesPerPixel, error);
    if (!converted) return false;
    const size_t rowBytes = size_t(rect.width()) * size_t(bytesPerPixel);
    const size_t rawBytes = rowBytes * size_t(rect.height());
    if (rawBytes > size_t(INT_MAX) / 2) {
        setError(error, "ZlibEncoder::encodeRect: the rectangle is too large for one body");
        return false;
    }

    // Gather the rows back to back, no padding.
    std::vector<uint8_t>& raw = scratch(Scratch::Pixels);
    raw.resize(rawBytes);
    const size_t stride = converted->stride();
    const uint8_t* row = converted->pixel(rect.left, rect.top);
    uint8_t* dst = raw.data();
    for (int32_t y = rect.top; y < rect.bottom; ++y, row += stride, dst += rowBytes)
        std::memcpy(dst, row, rowBytes);

    if (!mStarted && !startStream(error)) return false;

    // Compress with a sync flush, calling deflate until it leaves output room
    // unused: only then is every byte of this rectangle out, and nothing
    // pending can land at the head of the next one.
    std::vector<uint8_t>& packed = scratch(Scratch::Compressed);
    const size_t bound = size_t(deflateBound(&mStream, uLong(rawBytes))) + KFlushSlack;
    // Grown with headroom: the bound moves by a few bytes once the stream has
    // history, which must not cost a reallocation on the next rectangle.
    if (packed.size() < bound) packed.resize(bound + bound / 16);
    mStream.next_in = raw.data();
    mStream.avail_in = uInt(rawBytes);
    size_t produced = 0;
    for (;;) {
        mStream.next_out = packed.data() + produced;
        mStream.avail_out = uInt(packed.size() - produced);
        const int result = deflate(&mStream, Z_SYNC_FLUSH);
        produced = packed.size() - mStream.avail_out;
        if (result != Z_OK && result != Z_STREAM_END) {
            mBroken = true;
            mStream.next_in = nullptr;
            mStream.avail_in = 0;
            setError(error, "ZlibEncoder::encodeRect: deflate failed: " + zlibReason(result, mStream));
            return false;
        }
        if (mStream.avail_out != 0) break;
        if (produced + KGrowStep > size_t(INT_MAX)) {
            mBroken = true;
            setError(error, "ZlibEncoder::encodeRect: the compressed body is too large");
            return false;
        }
        packed.resize(packed.size() + KGrowStep);
    }
    mStream.next_in = nullptr;
    mStream.next_out = nullptr;

    *out << static_cast<unsigned int>(produced);
    const int bytes = int(produced);
    if (out->writeRawData(reinterpret_cast<const char*>(packed.data()), bytes) != bytes) {
        // The client now lacks part of the stream: it cannot follow.
        mBroken = true;
        setError(error, "ZlibEncoder::encodeRect: the output took fewer bytes than the compressed body");
        return false;
    }
    return true;
}

}  // namespace Tavro
