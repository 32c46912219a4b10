#pragma once
// Encoding 5, Hextile: each piece is sent as 16 x 16 tiles, each opened by a
// subencoding byte and coded as raw pixels or as a background with
// subrectangles (see HextileTile for the analysis and the tile rules).
//
// Pieces announced by prepareRects are encoded ahead, a window of them at a
// time on the task pool, each piece by the same tile walk as encodeRect's own,
// so the bytes are those of the serial encoder. Each piece is converted into
// the client's format on its own, with the kernels of the session's
// conversion area, into a buffer of the piece's size.
//
// Thread: the owning session's thread only; the encoder takes no locks. The
// tile and its palette live on the stack of whichever thread codes a piece.

#include "engine/frame/Encoder.h"
#include "engine/frame/PieceAhead.h"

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

    void prepareRects(const std::vector<Rect>& pieces, const Image* image) override;

    // True unless the client takes ordered-dithered 8-bit pixels: the
    // encoder converts each piece from the captured frame on its own (pieces
    // coded ahead on the pool thread that codes them), so a session keeps no
    // converted frame.
    bool usesNativeFormat() const override;

private:
    static bool readyAhead(void* owner, const Rect& piece);
    static void codeAhead(void* owner, PieceAhead::Slot& slot);

    PieceAhead mAhead;                       // pieces announced by prepareRects
    const Image* mAheadImage = nullptr;      // their image
    const Color* mAheadConverter = nullptr;  // converts the window's pieces; null: read as they are
    int mBytesPerPixel = 0;                  // of the window's pieces, in the client's format
    PieceBand mBand;                         // a piece converted on the session's thread
};

}  // namespace Tavro
