#pragma once
// Encoding 0: the rectangle's pixels in the client's format, row after row,
// with no compression. Every client accepts it, so it is also the session's
// fallback. Called only on the owning session's thread.

#include "engine/frame/Encoder.h"

#include <cstddef>
#include <string>

namespace Tavro {

class RawEncoder final : public Encoder {
public:
    // Bytes of client pixels converted at a time: the encoder converts a
    // rectangle it is handed in another format band by band into one buffer
    // of this size (at least one row of the frame), writing each band before
    // converting the next.
    static constexpr size_t KBandBytes = 256 * 1024;

    explicit RawEncoder(const EncoderSetup& setup);

    int getEncoding() const override;

    // Writes rows top to bottom - 1, each (right - left) x bytes-per-pixel
    // bytes of the frame converted into the client's format, from column
    // left. An empty rectangle writes nothing and succeeds. On false *error
    // says why: the converter refused the client format or the rectangle
    // lies outside the image (nothing written), or the output refused part
    // of a row (the session then ends).
    bool encodeRect(const Rect& rect, const Image* image, std::string* error) override;

    // True for 32-bit client formats: the session then hands raw the frame
    // as captured and the encoder converts it a band at a time, each band
    // still in cache when the link copies it out, so a session keeps no
    // converted frame. Sending 4 bytes a pixel outweighs converting them.
    // For smaller client pixels the conversion is the larger share of an
    // update, and the session's converted frame lets a client that asks for
    // an unchanged screen again be served without converting it again.
    // Effects are applied by the session either way.
    bool usesNativeFormat() const override;

private:
    // Writes rect's rows of pixels (rowBytes each): one bulk write when they
    // lie back to back, else row by row.
    bool writeRows(const Rect& rect, const Image& pixels, size_t rowBytes, std::string* error);

    Image mBand;  // one band of converted rows, the frame's width; kept between calls
};

}  // namespace Tavro
