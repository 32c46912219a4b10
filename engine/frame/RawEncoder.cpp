#include "engine/frame/RawEncoder.h"

#include "engine/base/Global.h"
#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbNumbers.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <string>

namespace Tavro {

RawEncoder::RawEncoder(const EncoderSetup& setup) : Encoder(setup) {}

int RawEncoder::getEncoding() const {
    return Rfb::KRaw;
}

bool RawEncoder::usesNativeFormat() const {
    return pixelBytes(clientFormat) == 4;
}

bool RawEncoder::encodeRect(const Rect& rect, const Image* image, std::string* error) {
    // No rows, or rows of no bytes: the body is empty.
    if (rect.isEmpty()) return true;
    int bytesPerPixel = 0;
    Color* converter = bandConverter(rect, image, "RawEncoder::encodeRect", &bytesPerPixel, error);
    if (!converter) return false;
    const size_t rowBytes = size_t(rect.width()) * size_t(bytesPerPixel);
    if (rowBytes > size_t(INT_MAX)) {
        return fail(error, "RawEncoder::encodeRect: a row is too long for one write");
    }
    // The ordered dither of 8-bit destinations is phased by each pixel's row
    // in the frame; that conversion keeps the whole-frame route.
    if (converter->path == Color::Same || (GFXDither && bytesPerPixel == 1)) {
        const Image* converted = convertedPixels(rect, image, "RawEncoder::encodeRect", nullptr, error);
        if (!converted) return false;
        return writeRows(rect, *converted, rowBytes, error);
    }

    // Bands of whole rows of the frame's width, so that a band of a
    // whole-width rectangle takes the same conversion route (and gives the
    // same bytes) as the whole rectangle would.
    const Size size = image->size;
    const size_t frameRowBytes = size_t(size.width) * size_t(bytesPerPixel);
    const int32_t bandRows = int32_t(std::clamp<size_t>(KBandBytes / frameRowBytes, 1, size_t(size.height)));
    if (!(mBand.size == Size{size.width, bandRows}) || !mBand.format.isEqualTo(converter->destFormat) ||
        !mBand.hasPixels()) {
        mBand.setProperties(Size{size.width, bandRows}, converter->destFormat);
    }
    // Each band takes the kernels of the session's conversion area, as the
    // area converted whole would give it.
    const Color::Rows kernels = rowsFor(rect, *image);
    Image view;  // the band's rows of the frame, borrowed
    view.format = image->format;
    for (int32_t top = rect.top; top < rect.bottom; top += bandRows) {
        const int32_t rows = std::min(bandRows, rect.bottom - top);
        view.size = Size{size.width, rows};
        view.borrowed = const_cast<uint8_t*>(image->pixel(0, top));
        const Rect band{0, rect.left, rows, rect.right};
        converter->convert(band, &mBand, &view, kernels);
        if (!writeRows(band, mBand, rowBytes, error)) return false;
    }
    return true;
}

bool RawEncoder::writeRows(const Rect& rect, const Image& pixels, size_t rowBytes, std::string* error) {
    const size_t stride = pixels.stride();
    const uint8_t* row = pixels.pixel(rect.left, rect.top);
    // Rows spanning the whole image lie back to back: one write hands the
    // link the whole block, which it can send straight from the image.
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
