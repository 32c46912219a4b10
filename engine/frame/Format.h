#pragma once
// The pixel format, laid out as the protocol's PIXEL_FORMAT record.

#include <cstdint>

namespace Tavro {

struct Format {
    uint8_t bitsPerPixel = 32;  // 8, 16, 24 or 32
    uint8_t depth = 24;         // significant bits
    uint8_t bigEndian = 0;      // non-zero: most significant byte first
    uint8_t trueColour = 1;     // non-zero: pixels are composed from the channels
    uint16_t redMax = 255;
    uint16_t greenMax = 255;
    uint16_t blueMax = 255;
    uint8_t redShift = 16;
    uint8_t greenShift = 8;
    uint8_t blueShift = 0;
    uint8_t padding[3] = {0, 0, 0};  // ignored

    // Compares the ten fields, never the padding.
    bool isEqualTo(const Format& other) const {
        return bitsPerPixel == other.bitsPerPixel && depth == other.depth && bigEndian == other.bigEndian &&
               trueColour == other.trueColour && redMax == other.redMax && greenMax == other.greenMax &&
               blueMax == other.blueMax && redShift == other.redShift && greenShift == other.greenShift &&
               blueShift == other.blueShift;
    }
    bool operator==(const Format& other) const { return isEqualTo(other); }

    // One channel: red carries the grey value, green and blue maxima are 0.
    bool isGray() const { return greenMax == 0 && blueMax == 0 && redMax != 0; }
    int bytesPerPixel() const { return bitsPerPixel / 8; }
};
static_assert(sizeof(Format) == 16, "Format mirrors the 16-byte PIXEL_FORMAT record");

// The capture layout: bytes blue, green, red and an ignored fourth byte.
inline constexpr Format KCaptureFormat{32, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}};
// 8-bit grey frames a capture back end may deliver.
inline constexpr Format KGray8Format{8, 8, 0, 1, 255, 0, 0, 0, 0, 0, {0, 0, 0}};

}  // namespace Tavro
