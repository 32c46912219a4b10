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
    const Image* converted = getConvertedImage(rect, image, error);
    if (!converted) return false;

    // The pixel size comes from the format actually converted into, which is
    // the current client format. Checked here as well as by the converter, so
    // that no format can make the row reads leave the image.
    const Format& format = converted->format;
    const int bytesPerPixel = format.bitsPerPixel / 8;
    if (format.bitsPerPixel % 8 != 0 || bytesPerPixel < 1 || bytesPerPixel > 4) {
        setError(error, "RawEncoder::encodeRect: the client pixel size is not 1 to 4 whole bytes");
        return false;
    }
    if (rect.left < 0 || rect.top < 0 || rect.right > converted->size.width ||
        rect.bottom > converted->size.height ||
        (!converted->borrowed && converted->buffer.size() < converted->byteCount())) {
        setError(error, "RawEncoder::encodeRect: the rectangle lies outside the converted image");
        return false;
    }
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
