#pragma once
// Encoding 0: the rectangle's pixels in the client's format, row after row,
// with no compression. Every client accepts it, so it is also the session's
// fallback. Called only on the owning session's thread.

#include "engine/frame/Encoder.h"

#include <string>

namespace Tavro {

class RawEncoder final : public Encoder {
public:
    explicit RawEncoder(const EncoderSetup& setup);

    int getEncoding() const override;

    // Writes rows top to bottom - 1, each (right - left) x bytes-per-pixel
    // bytes of the converted image from column left, through writeRawData.
    // An empty rectangle writes nothing and succeeds. On false *error says
    // why: the converter refused the client format or the rectangle lies
    // outside the image (nothing written), or the output refused part of a
    // row (the session then ends).
    bool encodeRect(const Rect& rect, const Image* image, std::string* error) override;
};

}  // namespace Tavro
