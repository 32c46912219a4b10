#pragma once
// Conversion of image rectangles into a client's pixel format, and the colour
// effects (grey, night, colour matrix) applied to update rectangles.
//
// Threads: a converter serves one thread at a time (an encoder's or a
// session's thread). The static effect operations keep no state and may run
// on several session threads at once on different images. Option globals are
// read without locks: the option parser sets them before any session starts.

#include "engine/frame/Format.h"
#include "engine/frame/Image.h"
#include "engine/frame/Rect.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Tavro {

class Color {
public:
    // How one pair of formats is converted, chosen once per pair.
    enum ConversionPath : uint32_t {
        Same = 0,        // source and destination formats are identical
        Grey = 1,        // grey destination fed from 32-bit pixels
        Lookup8 = 2,     // 8-bit true-colour source, one 256-entry table
        Lookup16 = 3,    // 16-bit source, one 65,536-entry table
        Channels32 = 4,  // 32-bit source, one table per channel
    };

    // Which kernels convert a rectangle (see convert).
    enum class Rows { ByRect, Whole, Part };

    // A colour depth that conversions from 32-bit sources hold every picture
    // to, whatever the destination format could carry: each channel keeps
    // its top `bits` bits (with `dither`, after the ordered dither of
    // Dither.h phased by the pixel's image position) and is rescaled, to the
    // nearest step, to the destination channel's maximum. A destination
    // channel of `bits` bits or fewer keeps its own top bits.
    struct Reduction {
        uint8_t bits = 0;  // 1..8; 0: no reduction
        bool dither = false;
        bool operator==(const Reduction&) const = default;
        // Whether it changes conversions into dest: some channel of dest
        // has more than `bits` bits. Otherwise dest already holds no more
        // colours, and the plain conversion stands.
        bool changes(const Format& dest) const;
    };

    // The depth the forced-format option asks for (GForcePixelFormat 1: 5
    // bits, 2: 2 bits, ordered-dithered while GFXDither is set; else none).
    static Reduction forcedReduction();

    // The format a session advertises in its ServerInit: the capture layout;
    // under GForcePixelFormat 1 the 16-bit 5-6-5 layout (which carries the
    // 5-bit colours with a green maximum above 31, so that decoders that take
    // a 16-bit server format of green maximum 31 or less for one of one-byte
    // compact pixels read ZRLE right); under 2 the 8-bit 2-2-2 layout.
    static Format advertisedFormat();

    Color();
    virtual ~Color();
    Color(const Color&) = delete;
    Color& operator=(const Color&) = delete;

    // Whether a pixel format can be converted from or into safely: 8, 16, 24
    // or 32 bits per pixel, and every channel with a non-zero maximum lies
    // inside the pixel (shift + bit length of the maximum <= bits per pixel).
    // A client's format is outside input: the session checks it with this
    // before it converts anything and ends a client whose format fails.
    // On false, *error (when not null) says why, naming the operation first.
    static bool validateFormat(const Format& format, std::string* error);

    // Chooses the path for converting source pixels into destination pixels
    // and builds its tables. Destination first, source second. Returns at once
    // when both equal the stored pair. Returns false, with the converter left
    // unconfigured (convert then writes nothing), when either format fails
    // validateFormat or the source has a bits-per-pixel other than 8, 16 or 32
    // and differs from the destination.
    bool setPixelFormats(const Format& dest, const Format& source, std::string* error = nullptr);

    // Converts the rectangle of source into the same positions of dest. dest
    // has the destination format, source the source format. Writes nothing
    // when unconfigured, for an empty rectangle, or when the rectangle does
    // not lie inside both images or an image's format does not match.
    // rows picks the kernels: ByRect those for rect itself, Whole those that
    // a rectangle of whole image rows takes (they keep each channel's top
    // bits in some 8- and 16-bit layouts where the narrow tables round), Part
    // those of a narrower rectangle. A frame converted piece by piece, each
    // piece with the choice its enclosing area would make, so takes the
    // values of one conversion of that area. Ordered dither, phased by the
    // pixel's position, is not converted piece by piece: it takes ByRect for
    // Whole unless rect spans whole rows.
    void convert(const Rect& rect, Image* dest, const Image* source, Rows rows = Rows::ByRect) const;

    // The reduction the next setPixelFormats builds its path with (none by
    // default; reset() keeps it). A path built with another reduction counts
    // as changed. Under a reduction that changes the destination, even equal
    // formats are converted (the path is never Same) and no kernel of the
    // plain conversion is used; the tables hold the reduced values, and a
    // dithered reduction goes through the 8-bit dither kernel and a
    // 256-entry table. Under an undithered reduction that leaves a
    // destination from 32-bit pixels as it is, every rectangle takes the
    // kernels of whole rows and the tables keep each channel's top bits, so
    // the picture does not depend on the area an update converts.
    void setReduction(const Reduction& reduction) { mReduction = reduction; }
    const Reduction& reduction() const { return mReduction; }

    // Back to unconfigured: tables emptied and their memory released,
    // `converted` emptied (0 x 0, capture layout, no pixels).
    void reset();

    // Grey values for the rectangle from source into dest: the channels whose
    // flag is set receive the grey value in 24- and 32-bit (and 16-bit colour)
    // destinations; 8-bit colour destinations get all three channels.
    static void applyGrayMode(const Rect& rect, Image* dest, const Image* source, bool red, bool green,
                              bool blue);
    // Dims the rectangle in place by GFXNightLevel (per cent).
    static void applyNightMode(const Rect& rect, Image* image);
    // Applies GColorMatrixCoeffs to the rectangle of a 32-bit image in place.
    static void applyColorMatrix(const Rect& rect, Image* image);

    // The chosen path; Encoder::getConvertedImage reads it (Same: no conversion).
    ConversionPath path = Same;
    bool configured = false;
    std::vector<uint32_t> pixelTable16;  // 65,536 destination pixels under Lookup16
    std::vector<uint32_t> pixelTable8;   // 256 destination pixels under Lookup8
    // Per-channel entries already shifted into place under Channels32; a
    // destination pixel is the OR of three entries.
    std::vector<uint32_t> redTable;
    std::vector<uint32_t> greenTable;
    std::vector<uint32_t> blueTable;
    Format sourceFormat = KCaptureFormat;
    Format destFormat = KCaptureFormat;
    // Conversion target owned here and sized by Encoder::getConvertedImage.
    Image converted;

private:
    void convertGrey(const Rect& rect, Image* dest, const Image* source) const;
    void convertGreyReduced(const Rect& rect, Image* dest, const Image* source) const;
    void convertTables(const Rect& rect, Image* dest, const Image* source, Rows rows) const;
    bool convertWholeWidth(const Rect& rect, Image* dest, const Image* source, Rows rows) const;

    Reduction mReduction;         // see setReduction
    Reduction mBuiltWith;         // the reduction the configured path was built with
    bool mReducing = false;       // the path applies mBuiltWith
    bool mReducedDither = false;  // ... by dithering into mDitherLayout, then pixelTable8
    bool mTopBits = false;        // mBuiltWith leaves the destination as it is: see setReduction
    Format mDitherLayout;         // 8-bit layout of the dithered channel values
};

}  // namespace Tavro
