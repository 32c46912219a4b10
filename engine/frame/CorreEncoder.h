#pragma once
// Encoding 4 (CoRRE): each piece of at most 128 x 128 pixels is sent as a
// background colour and a list of solid subrectangles with one-byte
// coordinates. The encoder never falls back to raw pixels and puts no limit on
// the number of subrectangles.
//
// Thread: the owning session's thread only; no locks. The working copy lives
// in the thread's scratch buffers, the subrectangle and colour lists in the
// encoder (their capacity is kept between pieces); pieces coded ahead use the
// lists and scratch of the pool thread that codes them.

#include "engine/frame/Encoder.h"
#include "engine/frame/Format.h"
#include "engine/frame/PieceAhead.h"
#include "engine/frame/Rect.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Tavro {

class CorreEncoder final : public Encoder {
public:
    // Largest piece side splitRect produces (the wire would allow 255).
    static constexpr int32_t KMaxPiece = 128;

    explicit CorreEncoder(const EncoderSetup& setup);
    ~CorreEncoder() override;

    int getEncoding() const override;

    // Writes u32 subrectangle count (link byte order), the background pixel,
    // then per subrectangle its pixel and x, y, width, height as one byte each,
    // relative to the piece. Pixels are masked to their colour bits (plus the
    // whole top byte at 32 bits per pixel) and keep the client's byte order.
    // A piece with no rows or columns is sent as count 0 and a zero pixel.
    // On false *error says why: the converter refused the client format, the
    // piece lies outside the image or is larger than one byte can address
    // (nothing written), or the output took fewer bytes than given (the
    // session then ends).
    bool encodeRect(const Rect& rect, const Image* image, std::string* error) override;

    // Cuts rect into pieces of at most 128 x 128: strips of 128 rows from the
    // top, each strip from left to right; remainders go last.
    void splitRect(const Rect& rect, std::vector<Rect>& pieces) const override;

    // The mask applied to every pixel value (stored bytes read with the first
    // byte least significant) before it is compared, counted or written.
    static uint32_t comparisonMask(const Format& format);

    // Pieces announced here are coded ahead on the task pool, a window at a
    // time, each exactly as encodeRect codes it when asked.
    void prepareRects(const std::vector<Rect>& pieces, const Image* image) override;

    // True unless the client takes ordered-dithered 8-bit pixels: each piece
    // is converted from the captured frame on its own, into a buffer of the
    // piece's size, with the kernels of the session's conversion area (on the
    // pool thread that codes it when coded ahead), so a session keeps no
    // converted frame.
    bool usesNativeFormat() const override;

private:
    // False when the output took fewer bytes than given.
    template <typename T, int B>
    bool encodePiece(const Image& converted, const Rect& rect, uint32_t mask);
    // The piece's background, and its subrectangles and their colours; any
    // thread (its working copy is the thread's scratch).
    template <typename T, int B>
    static T findSubrects(const Image& converted, const Rect& rect, uint32_t mask,
                          std::vector<Rect>& subrects, std::vector<uint32_t>& colours);
    // The body after the count: the background, then each subrectangle.
    template <typename T, int B, typename Bytes>
    static void packPayload(T background, const std::vector<Rect>& subrects,
                            const std::vector<uint32_t>& colours, Bytes& packed);
    static bool readyAhead(void* owner, const Rect& piece);
    static void codeAhead(void* owner, PieceAhead::Slot& slot);

    PieceAhead mAhead;                       // pieces announced by prepareRects
    const Image* mAheadImage = nullptr;      // their image
    const Color* mAheadConverter = nullptr;  // converts the window's pieces; null: read as they are
    int mAheadBytesPerPixel = 0;             // of the window's pieces, in the client's format
    PieceBand mBand;                         // a piece converted on the session's thread

    std::vector<Rect> mSubrects;     // piece coordinates, in the order found
    std::vector<uint32_t> mColours;  // the colour of each entry of mSubrects
};

}  // namespace Tavro
