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

    // Rows that span the whole image already lie back to back; others are
    // gathered without padding.
    const size_t stride = converted->stride();
    const uint8_t* row = converted->pixel(rect.left, rect.top);
    const uint8_t* input = row;
    if (rowBytes != stride) {
        std::vector<uint8_t>& raw = scratch(Scratch::Pixels);
        raw.resize(rawBytes);
        uint8_t* dst = raw.data();
        for (int32_t y = rect.top; y < rect.bottom; ++y, row += stride, dst += rowBytes)
            std::memcpy(dst, row, rowBytes);
        input = raw.data();
    }

    // Every byte of this rectangle is out when the flush returns, so nothing
    // pending can land at the head of the next one.
    const DeflateStream::Chunks* chunks = nullptr;
    const int result = mDeflate.flushChunked(input, rawBytes, taskPool(), &chunks);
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
    if (chunks->total > size_t(INT_MAX)) {
        mBroken = true;
        return fail(error, "ZlibEncoder::encodeRect: the compressed body is too large");
    }

    *out << static_cast<unsigned int>(chunks->total);
    for (size_t i = 0; i < chunks->count; ++i) {
        const int bytes = int(chunks->sizes[i]);
        if (out->writeBulk(reinterpret_cast<const char*>(chunks->parts[i].data()), bytes) != bytes) {
            // The client now lacks part of the stream: it cannot follow.
            mBroken = true;
            return fail(error,
                        "ZlibEncoder::encodeRect: the output took fewer bytes than the compressed body");
        }
    }
    return true;
}

}  // namespace Tavro
