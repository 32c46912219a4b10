#include "engine/frame/RawEncoder.h"

#include "engine/link/IBuffer.h"

#include <climits>
#include <cstddef>
#include <string>

namespace Tavro {

namespace {

void setError(std::string* error, const char* text) {
    if (error) *error = text;
}

}  // namespace

RawEncoder::RawEncoder(const EncoderSetup& setup) : Encoder(setup) {}

int RawEncoder::getEncoding() const {
    return 0;
}

bool RawEncoder::encodeRect(const Rect& rect, const Image* image, std::string* error) {
    // No rows, or rows of no bytes: the body is empty.
    if (rect.isEmpty()) return true;
    if (!out) {
        setError(error, "RawEncoder::encodeRect: no output buffer");
        return false;
    }
    int bytesPerPixel = 0;
    const Image* converted = convertedPixels(rect, image, "RawEncoder::encodeRect", &bytesPerPixel, error);
    if (!converted) return false;
    const size_t rowBytes = size_t(rect.width()) * size_t(bytesPerPixel);
    if (rowBytes > size_t(INT_MAX)) {
        setError(error, "RawEncoder::encodeRect: a row is too long for one write");
        return false;
    }

    const size_t stride = converted->stride();
    const uint8_t* row = converted->pixel(rect.left, rect.top);
    for (int32_t y = rect.top; y < rect.bottom; ++y, row += stride) {
        if (out->writeRawData(reinterpret_cast<const char*>(row), int(rowBytes)) != int(rowBytes)) {
            setError(error, "RawEncoder::encodeRect: the output took fewer bytes than a row");
            return false;
        }
    }
    return true;
}

}  // namespace Tavro
