#include "platform/capture/XPixelFormat.h"

#include <cstdio>
#include <cstring>

namespace platform::capture::x11 {
namespace {

// Channels wider than this are refused: their tables would outgrow their use.
constexpr int KMaxChannelBits = 16;

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

int bitCount(uint32_t v) {
    return __builtin_popcount(v);
}

inline uint32_t opaque(uint32_t r, uint32_t g, uint32_t b) {
    return 0xFF000000u | r << 16 | g << 8 | b;
}

// The pixel value of bytes bytes at p in the given byte order.
inline uint32_t readPixel(const uint8_t* p, int bytes, bool msbFirst) {
    uint32_t v = 0;
    if (msbFirst) {
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | p[i];
    } else {
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | p[i];
    }
    return v;
}

}  // namespace

std::string visualClassName(VisualClass visualClass) {
    switch (visualClass) {
        case VisualClass::XStaticGray:
            return "StaticGray";
        case VisualClass::XGrayScale:
            return "GrayScale";
        case VisualClass::XStaticColor:
            return "StaticColor";
        case VisualClass::XPseudoColor:
            return "PseudoColor";
        case VisualClass::XTrueColor:
            return "TrueColor";
        case VisualClass::XDirectColor:
            return "DirectColor";
    }
    return "visual class " + std::to_string(int(visualClass));
}

std::string describe(const PixelLayout& layout) {
    return "depth " + std::to_string(layout.depth) + " " + visualClassName(layout.visualClass);
}

bool PixelConverter::channel(uint32_t mask, const char* name, Channel* out, std::string* why) const {
    const auto refuse = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    if (mask == 0) return refuse(std::string("its ") + name + " mask is empty");
    const int shift = __builtin_ctz(mask);
    const uint32_t max = mask >> shift;
    if ((max & (max + 1)) != 0)
        return refuse(std::string("its ") + name + " mask " + hex(mask) + " is not one run of bits");
    const int bits = bitCount(max);
    if (bits > KMaxChannelBits)
        return refuse(std::string("its ") + name + " channel has " + std::to_string(bits) +
                      " bits, more than " + std::to_string(KMaxChannelBits));
    out->shift = shift;
    out->max = max;
    out->to8.resize(size_t(max) + 1);
    for (uint32_t v = 0; v <= max; ++v) {
        // Narrow channels to the nearest 8-bit value, so both ends stay
        // ends; wide ones keep their top 8 bits.
        out->to8[v] = bits <= 8 ? uint8_t((v * 255 * 2 + max) / (2 * max)) : uint8_t(v >> (bits - 8));
    }
    return true;
}

uint32_t PixelConverter::trueColour(uint32_t p) const {
    return opaque(mRed.to8[(p >> mRed.shift) & mRed.max], mGreen.to8[(p >> mGreen.shift) & mGreen.max],
                  mBlue.to8[(p >> mBlue.shift) & mBlue.max]);
}

void PixelConverter::fillTable() {
    if (mKind == Kind::Table8) {
        mTable.assign(256, 0xFF000000u);
        if (!mColormapped)
            for (uint32_t p = 0; p < 256; ++p)
                mTable[p] = trueColour(p);
        return;
    }
    mTable.assign(65536, 0xFF000000u);
    for (uint32_t w = 0; w < 65536; ++w) {
        // w is the word as a little-endian load reads the two bytes.
        const uint32_t p = mMsbFirst ? ((w & 0xFF) << 8 | w >> 8) : w;
        mTable[w] = trueColour(p);
    }
}

bool PixelConverter::setup(const PixelLayout& layout, std::string* why) {
    mKind = Kind::None;
    mColormapped = false;
    mTable.clear();
    mTable.shrink_to_fit();
    const auto refuse = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    const int bpp = layout.bitsPerPixel;
    if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return refuse("it has " + std::to_string(bpp) + " bits per pixel, not 8, 16, 24 or 32");
    if (layout.depth < 1 || layout.depth > bpp)
        return refuse("its depth does not fit its " + std::to_string(bpp) + "-bit pixels");
    mBytes = bpp / 8;
    mMsbFirst = layout.msbFirst;

    switch (layout.visualClass) {
        case VisualClass::XStaticGray:
        case VisualClass::XGrayScale:
        case VisualClass::XStaticColor:
        case VisualClass::XPseudoColor:
            if (bpp != 8)
                return refuse("colormapped screens are captured with at most 8 bits of index, this one has " +
                              std::to_string(layout.depth));
            mColormapped = true;
            mKind = Kind::Table8;
            fillTable();
            return true;
        case VisualClass::XDirectColor:
            return refuse("its colours go through a colormap per channel, which the capture does not follow");
        case VisualClass::XTrueColor:
            break;
        default:
            return refuse("X defines no such visual class");
    }

    if (!channel(layout.redMask, "red", &mRed, why) || !channel(layout.greenMask, "green", &mGreen, why) ||
        !channel(layout.blueMask, "blue", &mBlue, why))
        return false;
    const uint32_t all = layout.redMask | layout.greenMask | layout.blueMask;
    if (bitCount(all) != bitCount(layout.redMask) + bitCount(layout.greenMask) + bitCount(layout.blueMask))
        return refuse("its channel masks " + hex(layout.redMask) + ", " + hex(layout.greenMask) + " and " +
                      hex(layout.blueMask) + " overlap");
    if (bpp < 32 && (all >> bpp) != 0)
        return refuse("its channel masks reach beyond its " + std::to_string(bpp) + "-bit pixels");

    if (bpp == 32 && !mMsbFirst && layout.redMask == 0xFF0000u && layout.greenMask == 0xFF00u &&
        layout.blueMask == 0xFFu) {
        mKind = Kind::Bgrx;
    } else if (bpp == 8) {
        mKind = Kind::Table8;
        fillTable();
    } else if (bpp == 16) {
        mKind = Kind::Table16;
        fillTable();
    } else {
        mKind = Kind::Wide;
    }
    return true;
}

void PixelConverter::setColormap(const ColormapCell* cells, int count) {
    if (!mColormapped) return;
    if (count > KMaxCells) count = KMaxCells;
    for (int i = 0; i < KMaxCells; ++i) {
        // 16-bit X colour values to 8 bits: the top byte, as X's own 8-bit
        // visuals hold them.
        mTable[size_t(i)] =
            i < count ? opaque(cells[i].red >> 8, cells[i].green >> 8, cells[i].blue >> 8) : 0xFF000000u;
    }
}

void PixelConverter::convertRow(const uint8_t* src, uint32_t* dst, int width) const {
    switch (mKind) {
        case Kind::None:
            return;
        case Kind::Bgrx:
            for (int x = 0; x < width; ++x) {
                uint32_t v;
                std::memcpy(&v, src + size_t(x) * 4, 4);
                dst[x] = v | 0xFF000000u;
            }
            return;
        case Kind::Table8: {
            const uint32_t* table = mTable.data();
            for (int x = 0; x < width; ++x)
                dst[x] = table[src[x]];
            return;
        }
        case Kind::Table16: {
            const uint32_t* table = mTable.data();
            for (int x = 0; x < width; ++x) {
                uint16_t w;
                std::memcpy(&w, src + size_t(x) * 2, 2);
                dst[x] = table[w];
            }
            return;
        }
        case Kind::Wide:
            for (int x = 0; x < width; ++x)
                dst[x] = trueColour(readPixel(src + size_t(x) * size_t(mBytes), mBytes, mMsbFirst));
            return;
    }
}

}  // namespace platform::capture::x11
