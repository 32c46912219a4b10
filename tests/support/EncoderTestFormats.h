#pragma once
// Client pixel formats the encoder tests run through, and the table of them
// that the round-trip tests take as parameters. "Be" marks a big-endian
// format. Fields in Format order: bits per pixel, depth, big-endian, true
// colour, red/green/blue maxima, red/green/blue shifts.

#include "engine/frame/Format.h"

#include <gtest/gtest.h>
#include <string>
#include <tuple>

namespace Tavro {

inline constexpr Format KBgr233{8, 8, 0, 1, 7, 7, 3, 0, 3, 6, {0, 0, 0}};
inline constexpr Format KRgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};
inline constexpr Format KRgb565Be{16, 16, 1, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};
inline constexpr Format KRgb555{16, 15, 0, 1, 31, 31, 31, 10, 5, 0, {0, 0, 0}};
inline constexpr Format KRgb555Be{16, 15, 1, 1, 31, 31, 31, 10, 5, 0, {0, 0, 0}};
inline constexpr Format KBgr24{24, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}};
inline constexpr Format KBgrx32Be{32, 24, 1, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}};
inline constexpr Format KRgbx32{32, 24, 0, 1, 255, 255, 255, 0, 8, 16, {0, 0, 0}};
inline constexpr Format KRgbx32Be{32, 24, 1, 1, 255, 255, 255, 0, 8, 16, {0, 0, 0}};

// A named client format for TEST_P tables; the name becomes part of the
// test's name.
struct FormatCase {
    const char* name;
    Format format;
};

// One format of each pixel size and byte order an encoder must handle.
inline const FormatCase KRoundTripFormats[] = {
    {"Bgr233", KBgr233},
    {"Rgb565", KRgb565},
    {"Rgb565BigEndian", KRgb565Be},
    {"Bgr24", KBgr24},
    {"Bgrx32", KCaptureFormat},
    {"Bgrx32BigEndian", KBgrx32Be},
    {"Rgbx32", KRgbx32},
    {"Rgbx32BigEndian", KRgbx32Be},
};

// Names a round-trip case of (format, little-endian link):
// "Rgb565_BigEndianLink".
inline std::string roundTripName(const ::testing::TestParamInfo<std::tuple<FormatCase, bool>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) ? "_LittleEndianLink" : "_BigEndianLink");
}

}  // namespace Tavro
