#include "engine/frame/RawEncoder.h"

#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbNumbers.h"

#include <climits>
#include <cstddef>
#include <string>

namespace Tavro {

RawEncoder::RawEncoder(const EncoderSetup& setup) : Encoder(setup) {}

int RawEncoder::getEncoding() const {
    return Rfb::KRaw;
}

bool RawEncoder::encodeRect(const Rect& rect, const Image* image, std::string* error) {
    // No rows, or rows of no bytes: the body is empty.
    if (rect.isEmpty()) return true;
    int bytesPerPixel = 0;
    const Image* converted = convertedPixels(rect, image, "RawEncoder::encodeRect", &bytesPerPixel, error);
    if (!converted) return false;
    const size_t rowBytes = size_t(rect.width()) * size_t(bytesPerPixel);
    if (rowBytes > size_t(INT_MAX)) {
        return fail(error, "RawEncoder::encodeRect: a row is too long for one write");
    }

    const size_t stride = converted->stride();
    const uint8_t* row = converted->pixel(rect.left, rect.top);
    // Rows spanning the whole image lie back to back: one write hands the
    // link the whole body, which it can send straight from the image.
    const size_t bodyBytes = rowBytes * size_t(rect.height());
    if (rowBytes == stride && bodyBytes <= size_t(INT_MAX)) {
        if (out->writeBulk(reinterpret_cast<const char*>(row), int(bodyBytes)) != int(bodyBytes)) {
            return fail(error, "RawEncoder::encodeRect: the output took fewer bytes than the rectangle");
        }
        return true;
    }
    for (int32_t y = rect.top; y < rect.bottom; ++y, row += stride) {
        if (out->writeRawData(reinterpret_cast<const char*>(row), int(rowBytes)) != int(rowBytes)) {
            return fail(error, "RawEncoder::encodeRect: the output took fewer bytes than a row");
        }
    }
    return true;
}

}  // namespace Tavro
