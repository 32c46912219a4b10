// The converter under a forced colour depth: every client format, the
// capture layout included, gets only the reduced depth's values (5 bits a
// channel, or 2 with or without the ordered dither), rescaled to its own
// channel maxima; formats that carry no more than that keep their own top
// bits; the reduction is part of what a converter is set up with.
#include "engine/frame/Color.h"
#include "tests/frame/ColorReference.h"
#include "tests/frame/ColorTestSupport.h"
#include "tests/support/ReducedDepth.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using ColorTest::fmt;
using ReducedDepth::Mode;

// 37 x 9: wider than the dither kernel's 16-pixel vector step, not a
// multiple of 4, so every dither phase and the per-pixel tail are crossed.
constexpr Size KSize{37, 9};
constexpr Rect KWhole{0, 0, 9, 37};
constexpr Rect KNarrow{2, 3, 8, 30};  // top, left, bottom, right: phases off the image origin

Color::Reduction reductionOf(const Mode& m) {
    return Color::Reduction{uint8_t(m.bits), m.dither};
}

struct ReduceCase {
    const char* name;
    Format dest;
    Mode mode;
    Rect rect;
};

std::ostream& operator<<(std::ostream& os, const ReduceCase& c) {
    return os << c.name;
}

const ReduceCase KReduceCases[] = {
    {"Capture32Rgb555Whole", KCaptureFormat, ReducedDepth::KRgb555, KWhole},
    {"Capture32Rgb555Narrow", KCaptureFormat, ReducedDepth::KRgb555, KNarrow},
    {"Capture32Rgb222Whole", KCaptureFormat, ReducedDepth::KRgb222, KWhole},
    {"Capture32Rgb222DitheredWhole", KCaptureFormat, ReducedDepth::KRgb222Dithered, KWhole},
    {"Capture32Rgb222DitheredNarrow", KCaptureFormat, ReducedDepth::KRgb222Dithered, KNarrow},
    {"Bgr32BigEndianRgb555Narrow", fmt(32, 24, true, true, 255, 255, 255, 0, 8, 16), ReducedDepth::KRgb555,
     KNarrow},
    {"Rgb24Rgb222DitheredWhole", fmt(24, 24, false, true, 255, 255, 255, 0, 8, 16),
     ReducedDepth::KRgb222Dithered, KWhole},
    // Green loses a bit, red and blue keep their own five.
    {"Rgb565Rgb555Whole", ColorTest::KRgb565, ReducedDepth::KRgb555, KWhole},
    {"Rgb565BigEndianRgb222Narrow", fmt(16, 16, true, true, 31, 63, 31, 11, 5, 0), ReducedDepth::KRgb222,
     KNarrow},
    {"Rgb565Rgb222DitheredWhole", ColorTest::KRgb565, ReducedDepth::KRgb222Dithered, KWhole},
    // Red and green lose a bit, blue keeps its two.
    {"Rgb332Rgb222Whole", ColorTest::KRgb332, ReducedDepth::KRgb222, KWhole},
    {"Rgb332Rgb222DitheredNarrow", ColorTest::KRgb332, ReducedDepth::KRgb222Dithered, KNarrow},
    {"Grey8Rgb555Whole", KGray8Format, ReducedDepth::KRgb555, KWhole},
    {"Grey8Rgb222DitheredNarrow", KGray8Format, ReducedDepth::KRgb222Dithered, KNarrow},
    {"Grey32Rgb222DitheredNarrow", fmt(32, 24, false, true, 255, 0, 0, 16, 0, 0),
     ReducedDepth::KRgb222Dithered, KNarrow},
    {"TenBitChannelsRgb555Narrow", fmt(32, 30, false, true, 1023, 1023, 1023, 20, 10, 0),
     ReducedDepth::KRgb555, KNarrow},
};

class ColorReduction : public ::testing::TestWithParam<ReduceCase> {};

TEST_P(ColorReduction, EveryChannelHoldsTheReducedValueOnEveryKernelVariant) {
    const ReduceCase& c = GetParam();
    Image source;
    ColorTest::fillImage(source, KSize, KCaptureFormat, 71);
    for (const ColorTest::Variant& v : ColorTest::KVariants) {
        ColorTest::ForcedCpu cpu(v);
        if (!cpu.supported()) continue;
        SCOPED_TRACE(v.name);
        Color converter;
        converter.setReduction(reductionOf(c.mode));
        ASSERT_TRUE(converter.setPixelFormats(c.dest, KCaptureFormat));
        EXPECT_NE(converter.path, Color::Same);
        Image dest;
        dest.setProperties(KSize, c.dest);
        converter.convert(c.rect, &dest, &source);
        EXPECT_TRUE(ReducedDepth::holdsReduced(dest.data(), KSize.width, c.dest, source, c.rect, c.mode));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ColorReduction, ::testing::ValuesIn(KReduceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A ramp through every 8-bit value of each channel comes out in exactly
// 2^bits values per channel, none further from its source than one step of
// the reduced depth (two where the dither moves it a step on).
TEST(ColorReductionRamp, AFullRampKeepsExactlyTheReducedNumberOfValues) {
    Image ramp;
    ramp.setProperties(Size{256, 4}, KCaptureFormat);
    for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 256; ++x) {
            uint8_t* p = ramp.pixel(x, y);
            p[0] = uint8_t(255 - x);
            p[1] = uint8_t(x);
            p[2] = uint8_t((x * 7) & 0xFF);  // every value once, in another order
            p[3] = 0xFF;
        }
    }
    for (const Mode& mode : {ReducedDepth::KRgb555, ReducedDepth::KRgb222, ReducedDepth::KRgb222Dithered}) {
        SCOPED_TRACE(mode.name);
        Color converter;
        converter.setReduction(reductionOf(mode));
        ASSERT_TRUE(converter.setPixelFormats(KCaptureFormat, KCaptureFormat));
        Image out;
        out.setProperties(ramp.size, KCaptureFormat);
        converter.convert(ramp.bounds(), &out, &ramp);
        std::set<int> values[3];
        const int top = (1 << mode.bits) - 1;
        const int step = (255 + top - 1) / top * (mode.dither ? 2 : 1);
        for (int32_t y = 0; y < 4; ++y) {
            for (int32_t x = 0; x < 256; ++x) {
                for (int ch = 0; ch < 3; ++ch) {
                    const int got = out.pixel(x, y)[ch];
                    values[ch].insert(got);
                    ASSERT_LE(std::abs(got - int(ramp.pixel(x, y)[ch])), step)
                        << "channel " << ch << " at (" << x << "," << y << ")";
                }
            }
        }
        for (const std::set<int>& v : values)
            EXPECT_EQ(v.size(), size_t(1) << mode.bits);
    }
}

// A format that carries no more bits than the reduction holds already no
// more colours: each channel keeps its own top bits (dithered to them under
// the dither), in a narrow rectangle as in a whole one, on every kernel
// variant, also in a layout that no kernel takes. Without the reduction a
// narrow rectangle of these formats rounds instead.
TEST(ColorReductionUnchanged, FormatsWithinTheDepthKeepTheirTopBitsInEveryRectangle) {
    struct Case {
        const char* name;
        Format dest;
        Mode mode;
    };
    const Case cases[] = {
        {"Rgb555", ColorTest::KRgb555, ReducedDepth::KRgb555},
        {"Bgr555", fmt(16, 15, false, true, 31, 31, 31, 0, 5, 10), ReducedDepth::KRgb555},
        {"Rgb332UnderRgb555", ColorTest::KRgb332, ReducedDepth::KRgb555},
        {"Rgb222", ColorTest::KRgb222, ReducedDepth::KRgb222},
        {"Rgb222Dithered", ColorTest::KRgb222, ReducedDepth::KRgb222Dithered},
    };
    Image source;
    ColorTest::fillImage(source, KSize, KCaptureFormat, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColorTest::DitherSwitch dither(c.mode.dither);
        EXPECT_FALSE(reductionOf(c.mode).changes(c.dest));
        for (const ColorTest::Variant& v : ColorTest::KVariants) {
            ColorTest::ForcedCpu cpu(v);
            if (!cpu.supported()) continue;
            SCOPED_TRACE(v.name);
            for (const Rect& rect : {KWhole, KNarrow}) {
                Color converter;
                converter.setReduction(reductionOf(c.mode));
                ASSERT_TRUE(converter.setPixelFormats(c.dest, KCaptureFormat));
                Image dest;
                dest.setProperties(KSize, c.dest);
                converter.convert(rect, &dest, &source);
                EXPECT_TRUE(
                    ReducedDepth::holdsReduced(dest.data(), KSize.width, c.dest, source, rect, c.mode))
                    << (rect.left == 0 ? "whole" : "narrow");
            }
        }
    }
}

// The reduction is part of the set-up: changing it rebuilds the path for
// the same pair of formats, in both directions.
TEST(ColorReductionSetup, ChangingTheReductionRebuildsForTheSameFormats) {
    Image source;
    ColorTest::fillImage(source, KSize, KCaptureFormat, 9);
    Color converter;
    Image out;
    out.setProperties(KSize, KCaptureFormat);

    ASSERT_TRUE(converter.setPixelFormats(KCaptureFormat, KCaptureFormat));
    EXPECT_EQ(converter.path, Color::Same);

    converter.setReduction(reductionOf(ReducedDepth::KRgb222Dithered));
    ASSERT_TRUE(converter.setPixelFormats(KCaptureFormat, KCaptureFormat));
    converter.convert(KWhole, &out, &source);
    EXPECT_TRUE(ReducedDepth::holdsReduced(out.data(), KSize.width, KCaptureFormat, source, KWhole,
                                           ReducedDepth::KRgb222Dithered));

    converter.setReduction(reductionOf(ReducedDepth::KRgb555));
    ASSERT_TRUE(converter.setPixelFormats(KCaptureFormat, KCaptureFormat));
    converter.convert(KWhole, &out, &source);
    EXPECT_TRUE(ReducedDepth::holdsReduced(out.data(), KSize.width, KCaptureFormat, source, KWhole,
                                           ReducedDepth::KRgb555));

    converter.setReduction(Color::Reduction{});
    ASSERT_TRUE(converter.setPixelFormats(KCaptureFormat, KCaptureFormat));
    EXPECT_EQ(converter.path, Color::Same);
}

}  // namespace
}  // namespace Tavro
