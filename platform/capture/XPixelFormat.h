#pragma once
// How an X screen lays out its pixels, and their conversion into the
// capture's picture: opaque 32-bit BGRA (bytes blue, green, red, 255).
//
// TrueColor screens of 8, 16, 24 or 32 bits per pixel are converted by
// their channel masks, in either image byte order: each channel is scaled to
// 8 bits to the nearest (a 5-bit 31 becomes 255, a 6-bit 32 becomes 130), a
// channel wider than 8 bits keeps its top 8 bits. Colormapped screens
// (StaticGray, GrayScale, StaticColor, PseudoColor) of up to 8 bits go
// through the colours of their colormap, which the owner hands in and keeps
// current. DirectColor and every other layout are refused with the reason.
//
// The conversion is chosen once (setup) and its tables are made there;
// converting a row allocates nothing. The plain BGRX layout (24 or 32 bits
// deep, masks 0xFF0000, 0xFF00, 0xFF, least significant byte first) is a
// copy with the alpha byte set.
//
// Not thread-safe while setup or setColormap runs; convertRow may run on
// several threads at once otherwise.

#include <cstdint>
#include <string>
#include <vector>

namespace platform::capture::x11 {

// X's visual classes, by X's own numbers (named apart from Xlib's macros
// of the same names).
enum class VisualClass : int {
    XStaticGray = 0,
    XGrayScale = 1,
    XStaticColor = 2,
    XPseudoColor = 3,
    XTrueColor = 4,
    XDirectColor = 5,
};

// "TrueColor", "PseudoColor", ...; "visual class N" for a number X does not
// define.
std::string visualClassName(VisualClass visualClass);

// The screen's default visual and the ZPixmap format of its depth.
struct PixelLayout {
    int depth = 0;
    int bitsPerPixel = 0;  // of a ZPixmap image at that depth
    VisualClass visualClass = VisualClass::XTrueColor;
    uint32_t redMask = 0, greenMask = 0, blueMask = 0;  // TrueColor and DirectColor
    bool msbFirst = false;                              // the image byte order
    int colormapSize = 0;                               // cells of the visual's colormap
};

// The words a screen is named by: "depth 16 TrueColor".
std::string describe(const PixelLayout& layout);

// One colormap cell as X reports it: 16-bit channels.
struct ColormapCell {
    uint16_t red = 0, green = 0, blue = 0;
};

class PixelConverter {
public:
    // The most colormap cells a converted screen has (8 bits of index).
    static constexpr int KMaxCells = 256;

    // Chooses the conversion for layout and makes its tables. False when the
    // layout cannot be converted; *why then says why in words that follow
    // "cannot be captured: " (and the converter converts nothing).
    bool setup(const PixelLayout& layout, std::string* why);

    bool ready() const { return mKind != Kind::None; }
    // The screen's pixels are colormap indices (setColormap gives their
    // colours; until then they are black).
    bool colormapped() const { return mColormapped; }
    // The plain layout: convertRow is a copy with the alpha byte set.
    bool plainBgrx() const { return mKind == Kind::Bgrx; }
    int bytesPerPixel() const { return mBytes; }

    // Colormapped layouts: the colours of cells 0 to count - 1; any further
    // index is black. Does nothing for other layouts.
    void setColormap(const ColormapCell* cells, int count);

    // Converts width pixels of the screen's layout at src into dst.
    void convertRow(const uint8_t* src, uint32_t* dst, int width) const;

private:
    enum class Kind { None, Bgrx, Table8, Table16, Wide };

    // One TrueColor channel: its place in the pixel value and its 8-bit
    // value for every raw value.
    struct Channel {
        int shift = 0;
        uint32_t max = 0;
        std::vector<uint8_t> to8;  // max + 1 entries
    };

    bool channel(uint32_t mask, const char* name, Channel* out, std::string* why) const;
    uint32_t trueColour(uint32_t pixel) const;
    // 24- and 32-bit TrueColor pixels other than plain BGRX.
    template <int Bytes, bool MsbFirst>
    void convertWide(const uint8_t* src, uint32_t* dst, int width) const;
    // The same when every channel has 8 bits or more.
    template <int Bytes, bool MsbFirst>
    void topBits(const uint8_t* src, uint32_t* dst, int width) const;
    void fillTable();

    Kind mKind = Kind::None;
    bool mColormapped = false;
    bool mMsbFirst = false;
    bool mTopBits = false;  // Wide: every channel 8 bits or wider
    int mBytes = 0;
    Channel mRed, mGreen, mBlue;
    // Table8: the picture pixel for every byte; Table16: for every 16-bit
    // word as it lies in memory (the byte order is folded in).
    std::vector<uint32_t> mTable;
};

}  // namespace platform::capture::x11
