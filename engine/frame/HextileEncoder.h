#pragma once
// Encoding 5, Hextile: each piece is sent as 16 x 16 tiles, each opened by a
// subencoding byte and coded as raw pixels or as a background with
// subrectangles (see HextileTile for the analysis and the tile rules).
//
// Thread: the owning session's thread only; the encoder takes no locks and
// keeps no state between calls (the tile and its palette live on the stack).

#include "engine/frame/Encoder.h"

#include <string>
#include <vector>

namespace Tavro {

class HextileEncoder final : public Encoder {
public:
    explicit HextileEncoder(const EncoderSetup& setup);
    ~HextileEncoder() override;

    int getEncoding() const override;

    // Writes the piece's tiles, rows of tiles from the top, each row from the
    // left; the background and foreground carry over only within this call.
    // An empty piece writes nothing and succeeds. On false *error says why:
    // the converter refused the client format, the piece lies outside the
    // image (nothing written), or the output refused bytes.
    bool encodeRect(const Rect& rect, const Image* image, std::string* error) override;

    // Appends the pieces of rect (see splitPieces).
    void splitRect(const Rect& rect, std::vector<Rect>& pieces) const override;

    // The cut that Hextile and ZlibHex share: a rectangle at most 2048 pixels
    // wide and of at most 16,384 pixels stays whole; a larger one is cut into
    // strips of 65,536 / min(width, 2048) rows, each strip into columns of
    // min(width, 2048) pixels, strips from the top and columns from the left,
    // so that every piece holds at most 65,536 pixels.
    static void splitPieces(const Rect& rect, std::vector<Rect>& pieces);
};

}  // namespace Tavro
