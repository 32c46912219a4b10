#pragma once
// Encoding 6 (Zlib): the rectangle's pixels in the client's format, laid out
// as for raw, compressed by one deflate stream that lives as long as the
// encoder (the session's use of the encoding). The client inflates every Zlib
// rectangle of the session with one stream, so every rectangle ends with a
// sync flush and the dictionary carries over.
//
// Thread: the owning session's thread only; no locks. Rows that need
// converting or that do not lie back to back are handed to deflate a band at a
// time; the compressed bytes live in the thread's buffers.

#include "engine/frame/DeflateStream.h"
#include "engine/frame/Encoder.h"

#include <string>

namespace Tavro {

class ZlibEncoder final : public Encoder {
public:
    explicit ZlibEncoder(const EncoderSetup& setup);

    int getEncoding() const override;

    // Writes u32 length (link byte order) and that many bytes of the stream's
    // output for the rectangle, ending with a sync flush. An empty rectangle
    // writes the length 0 and leaves the stream alone.
    // On false *error says why. Nothing was written when the converter
    // refused the client format, the rectangle lies outside the image, or
    // compression failed; when the output took fewer bytes than given the
    // session ends as well. Raw bytes are never sent in place of compressed ones: the
    // client would feed them to its inflate stream and lose step. A failed
    // stream start is retried on the next rectangle; after a failed deflate
    // the stream is out of step with the client and every later call fails.
    bool encodeRect(const Rect& rect, const Image* image, std::string* error) override;

    // True unless the client takes ordered-dithered 8-bit pixels: the
    // rectangle's rows are converted from the captured frame a band at a
    // time as deflate takes them (on the pool thread deflating their chunk),
    // so a session keeps no converted frame and no gathered rectangle.
    bool usesNativeFormat() const override;

private:
    // The rows of the rectangle being deflated, for readRows.
    struct ReadJob {
        const Image* image = nullptr;
        Rect rect;
        size_t rowBytes = 0;               // of one row in the client's format
        const Color* converter = nullptr;  // null: image is in the client's format
        Color::Rows rows = Color::Rows::ByRect;
    };
    // DeflateStream::Reader over a ReadJob: the rest of a row read in place,
    // or a band of rows converted into the calling thread's band.
    static const uint8_t* readRows(void* context, size_t offset, size_t count, size_t* length);

    ReadJob mRead;
    DeflateStream mDeflate;  // started with the first rectangle that has pixels
    bool mBroken = false;    // a deflate call failed; the client's stream cannot follow
};

}  // namespace Tavro
