#include "engine/frame/ZlibEncoder.h"

#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbNumbers.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Tavro {

ZlibEncoder::ZlibEncoder(const EncoderSetup& setup) : Encoder(setup) {}

int ZlibEncoder::getEncoding() const {
    return Rfb::KZlib;
}

bool ZlibEncoder::encodeRect(const Rect& rect, const Image* image, std::string* error) {
    if (!out) return fail(error, "ZlibEncoder::encodeRect: no output buffer");
    if (rect.isEmpty()) {
        *out << 0u;
        return true;
    }
    if (mBroken) {
        return fail(
            error,
            "ZlibEncoder::encodeRect: the deflate stream failed earlier and is out of step with the client");
    }
    int bytesPerPixel = 0;
    const Image* converted = convertedPixels(rect, image, "ZlibEncoder::encodeRect", &bytesPerPixel, error);
    if (!converted) return false;
    const size_t rowBytes = size_t(rect.width()) * size_t(bytesPerPixel);
    const size_t rawBytes = rowBytes * size_t(rect.height());
    if (rawBytes > size_t(INT_MAX) / 2) {
        return fail(error, "ZlibEncoder::encodeRect: the rectangle is too large for one body");
    }

    // Gather the rows back to back, no padding.
    std::vector<uint8_t>& raw = scratch(Scratch::Pixels);
    raw.resize(rawBytes);
    const size_t stride = converted->stride();
    const uint8_t* row = converted->pixel(rect.left, rect.top);
    uint8_t* dst = raw.data();
    for (int32_t y = rect.top; y < rect.bottom; ++y, row += stride, dst += rowBytes)
        std::memcpy(dst, row, rowBytes);

    // Every byte of this rectangle is out when the flush returns, so nothing
    // pending can land at the head of the next one.
    std::vector<uint8_t>& packed = scratch(Scratch::Compressed);
    size_t produced = 0;
    const int result = mDeflate.flush(raw.data(), rawBytes, packed, &produced);
    if (result != Z_OK && !mDeflate.started()) {
        // Nothing was sent: the start is tried again with the next rectangle.
        return fail(error, "ZlibEncoder::encodeRect: starting the deflate stream failed: " +
                               DeflateStream::describe(result, mDeflate.message(), " (", ")"));
    }
    if (result != Z_OK) {
        mBroken = true;
        return fail(error, "ZlibEncoder::encodeRect: deflate failed: " +
                               DeflateStream::describe(result, mDeflate.message(), " (", ")"));
    }
    if (produced > size_t(INT_MAX)) {
        mBroken = true;
        return fail(error, "ZlibEncoder::encodeRect: the compressed body is too large");
    }

    *out << static_cast<unsigned int>(produced);
    const int bytes = int(produced);
    if (out->writeRawData(reinterpret_cast<const char*>(packed.data()), bytes) != bytes) {
        // The client now lacks part of the stream: it cannot follow.
        mBroken = true;
        return fail(error, "ZlibEncoder::encodeRect: the output took fewer bytes than the compressed body");
    }
    return true;
}

}  // namespace Tavro
