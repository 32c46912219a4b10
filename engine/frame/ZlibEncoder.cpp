#include "engine/frame/ZlibEncoder.h"

#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbNumbers.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace Tavro {

namespace {

// Bytes of client pixels converted at a time for deflate, at least one row.
constexpr size_t KReadBytes = 128 * 1024;

}  // namespace

ZlibEncoder::ZlibEncoder(const EncoderSetup& setup) : Encoder(setup) {}

int ZlibEncoder::getEncoding() const {
    return Rfb::KZlib;
}

bool ZlibEncoder::usesNativeFormat() const {
    return convertsPiecesItself();
}

const uint8_t* ZlibEncoder::readRows(void* context, size_t offset, size_t count, size_t* length) {
    const ReadJob& job = *static_cast<const ReadJob*>(context);
    const int32_t row = int32_t(offset / job.rowBytes);
    const size_t column = offset % job.rowBytes;
    const int32_t top = job.rect.top + row;
    if (!job.converter) {
        *length = std::min(count, job.rowBytes - column);
        return job.image->pixel(job.rect.left, top) + column;
    }
    const int32_t rows =
        int32_t(std::clamp<size_t>(KReadBytes / job.rowBytes, 1, size_t(job.rect.bottom - top)));
    PieceBand& band = threadBand();
    convertPiece(*job.converter, job.rows, Rect{top, job.rect.left, top + rows, job.rect.right}, *job.image,
                 band);
    *length = std::min(count, size_t(rows) * job.rowBytes - column);
    return band.bytes.data() + column;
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
    const Color* converter = bandConverter(rect, image, "ZlibEncoder::encodeRect", &bytesPerPixel, error);
    if (!converter) return false;
    const bool byPiece = convertsByPiece(*converter);
    const Image* pixels =
        byPiece ? image : convertedPixels(rect, image, "ZlibEncoder::encodeRect", &bytesPerPixel, error);
    if (!pixels) return false;
    const size_t rowBytes = size_t(rect.width()) * size_t(bytesPerPixel);
    const size_t rawBytes = rowBytes * size_t(rect.height());
    if (rawBytes > size_t(INT_MAX) / 2) {
        return fail(error, "ZlibEncoder::encodeRect: the rectangle is too large for one body");
    }

    // Every byte of this rectangle is out when the flush returns, so nothing
    // pending can land at the head of the next one. Rows already in the
    // client's format that lie back to back are deflated where they are;
    // others are handed to deflate a band of rows at a time, converted, or a
    // row at a time in place.
    const DeflateStream::Chunks* chunks = nullptr;
    int result = Z_OK;
    if (!byPiece && rowBytes == pixels->stride()) {
        result = mDeflate.flushChunked(pixels->pixel(rect.left, rect.top), rawBytes, taskPool(), &chunks);
    } else {
        mRead = ReadJob{pixels, rect, rowBytes, byPiece ? converter : nullptr,
                        byPiece ? rowsFor(rect, *image) : Color::Rows::ByRect};
        result = mDeflate.flushChunkedFrom(&ZlibEncoder::readRows, &mRead, rawBytes, taskPool(), &chunks);
    }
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
