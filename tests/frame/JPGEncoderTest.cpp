/*
 * Encodes images of known colours with JPGEncoder, collects the output in a MemoryLink, decodes it
 * again and compares headers and pixels with what was asked for. fillImage paints the colours of
 * sourceRgb in a chosen pixel format, while expectedRgb and expectedGrey compute the reference for
 * the same rectangle. The encoder's behaviour depends on global options as well as on its setup,
 * so the tests set those globals before encoding and the JpegOptions fixture puts them back.
 * Further tests cover refused input, creation through EncoderStore and allocation in the steady
 * state.
 */
#include "engine/base/Global.h"
#include "engine/frame/EncoderStore.h"
#include "engine/frame/JPGEncoder.h"
#include "tests/frame/AllocationCounter.h"
#include "tests/frame/JpegTestDecoder.h"
#include "tests/support/MemoryLink.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using TestJpeg::decode;
using TestJpeg::Decoded;

// The last fields before the padding are the red, green and blue maxima and then their shifts. Red
// at shift 0 puts the bytes in memory as red, green, blue, unused.
constexpr Format KRgbx32{32, 24, 0, 1, 255, 255, 255, 0, 8, 16, {0, 0, 0}};
// The shifts place red at bit 16, but the word is stored high byte first, so memory holds unused,
// red, green, blue.
constexpr Format KBgrx32BigEndian{32, 24, 1, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}};
constexpr Format KRgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};
constexpr Format KBgr24{24, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}};
// Green and blue have a maximum of 0, which marks a client that shows one channel only. It serves
// here as a client format, not as an image format.
constexpr Format KGrey32{32, 8, 0, 1, 255, 0, 0, 16, 0, 0, {0, 0, 0}};
constexpr Format KBgr233{8, 8, 0, 1, 7, 7, 3, 0, 3, 6, {0, 0, 0}};
// 18 bits do not fill whole bytes, so fillImage cannot write this format.
constexpr Format KOdd18{18, 18, 0, 1, 63, 63, 63, 12, 6, 0, {0, 0, 0}};

// Smooth colours (for x, y below 256), so JPEG keeps them within a few levels.
void sourceRgb(int x, int y, uint8_t& r, uint8_t& g, uint8_t& b) {
    // At x = 128 red is 40 + 80 = 120. For coordinates up to 255 the three channels stay between
    // 40 and 220, so the casts do not wrap.
    r = uint8_t(40 + x * 160 / 256);
    g = uint8_t(220 - y * 150 / 256);
    b = uint8_t(60 + (x + y) * 100 / 512);
}

// Fills an image of any true-colour format with the source colours.
void fillImage(Image& image, int w, int h, const Format& f) {
    image.setProperties(Size{w, h}, f);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t r, g, b;
            sourceRgb(x, y, r, g, b);
            // Each channel is scaled from 0..255 to its maximum, rounding down, and then shifted
            // into place. Red 120 with a maximum of 31 gives 3720 / 255 = 14, so narrow formats
            // lose some accuracy before JPEG does.
            const uint32_t v = (uint32_t(r) * f.redMax / 255) << f.redShift |
                               (f.greenMax ? (uint32_t(g) * f.greenMax / 255) << f.greenShift : 0) |
                               (f.blueMax ? (uint32_t(b) * f.blueMax / 255) << f.blueShift : 0);
            uint8_t* p = image.pixel(x, y);
            const int n = f.bitsPerPixel / 8;
            // Bytes go out low first, or high first for big-endian words: with 4 bytes, byte 0 is
            // then v >> 24. Three-byte pixels ignore the flag.
            for (int i = 0; i < n; ++i)
                p[i] = uint8_t(v >> (8 * ((f.bigEndian && n != 3) ? n - 1 - i : i)));
        }
    }
}

// Expected decoded RGB of a rectangle of the source at 8 bits.
std::vector<uint8_t> expectedRgb(const Rect& rect) {
    std::vector<uint8_t> rgb;
    // Coordinates are those of the whole image, so an encoder that started at the wrong row or
    // column would produce different colours.
    for (int y = rect.top; y < rect.bottom; ++y) {
        for (int x = rect.left; x < rect.right; ++x) {
            uint8_t r, g, b;
            sourceRgb(x, y, r, g, b);
            rgb.insert(rgb.end(), {r, g, b});
        }
    }
    return rgb;
}

std::vector<uint8_t> expectedGrey(const Rect& rect) {
    std::vector<uint8_t> grey;
    for (int y = rect.top; y < rect.bottom; ++y) {
        for (int x = rect.left; x < rect.right; ++x) {
            uint8_t r, g, b;
            sourceRgb(x, y, r, g, b);
            // The weights add up to 256, so the shift by 8 keeps the result within 0..255. For
            // 100, 200, 100 the sum is 40600, which gives 158.
            grey.push_back(uint8_t((77 * r + 150 * g + 29 * b) >> 8));
        }
    }
    return grey;
}

// Restores every option global the tests touch.
class JpegOptions : public ::testing::Test {
protected:
    void SetUp() override { save(); }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT has left the test body, so changed options do
        // not reach the next test.
        GVyMode = mVy, GJPGChroma = mChroma, GJPGChroma420 = m420;
        GFXMono = mMono, GFXMonoR = mR, GFXMonoG = mG, GFXMonoB = mB;
    }
    void save() {
        mVy = GVyMode, mChroma = GJPGChroma, m420 = GJPGChroma420;
        mMono = GFXMono, mR = GFXMonoR, mG = GFXMonoG, mB = GFXMonoB;
    }
    // The setup keeps a pointer to the link's output, so the link must outlive the encoder. The
    // tests declare the link first for that reason.
    static EncoderSetup setupFor(MemoryLink& link, const Format& client, int quality) {
        EncoderSetup setup;
        setup.out = &link.output();
        setup.clientFormat = client;
        setup.quality = quality;
        return setup;
    }

private:
    bool mVy, m420, mMono, mR, mG, mB;
    int32_t mChroma;
};

struct ChromaCase {
    const char* name;
    int w, h;
    int quality;
    // In the table, -1 keeps full chroma at any quality and 0 subsamples even at quality 100. With
    // 80, quality 85 stays full and 75 is subsampled. Small rectangles and the mono effect stay
    // full regardless.
    int32_t chromaThreshold;
    bool chroma420;
    bool mono;  // grey mode on for red only (no grey path)
    Format image;
    int expectQuality;
    // Sampling factors of the first component against 1x1 for the other two: 1,1 is 4:4:4, 2,1 is
    // 4:2:2 and 2,2 is 4:2:0.
    int expectH, expectV;
};

// The first two rows sit on either side of the small-rectangle limit: 63x64 is raised from quality
// 50 to 90 with full chroma, while 64x64 keeps 50 and is subsampled.
const ChromaCase KChromaCases[] = {
    {"Small63x64RaisedTo90Full", 63, 64, 50, 0, false, false, KCaptureFormat, 90, 1, 1},
    {"Block64x64Stays50Sub422", 64, 64, 50, 0, false, false, KCaptureFormat, 50, 2, 1},
    {"Block64x64Sub420", 64, 64, 50, 0, true, false, KCaptureFormat, 50, 2, 2},
    {"SmallAbove90Kept", 40, 30, 95, 0, false, false, KCaptureFormat, 95, 1, 1},
    {"ThresholdReachedFull", 200, 100, 85, 80, false, false, KCaptureFormat, 85, 1, 1},
    {"ThresholdMissedSub", 200, 100, 75, 80, false, false, KCaptureFormat, 75, 2, 1},
    {"MonoEffectFull", 200, 100, 60, 0, true, true, KCaptureFormat, 60, 1, 1},
    {"NativeRgbx422", 120, 70, 70, 0, false, false, KRgbx32, 70, 2, 1},
    {"QualityClampedTo100", 120, 70, 250, 0, false, false, KCaptureFormat, 100, 2, 1},
    {"QualityClampedTo1", 120, 70, -5, 0, false, false, KCaptureFormat, 1, 2, 1},
    // No -s: the engine's default threshold -1 never subsamples, as its help says.
    {"DefaultThresholdNeverSubsamples", 200, 100, 50, -1, false, false, KCaptureFormat, 50, 1, 1},
    {"DefaultThresholdIgnores420", 200, 100, 50, -1, true, false, KCaptureFormat, 50, 1, 1},
};

class JpegChroma : public JpegOptions, public ::testing::WithParamInterface<ChromaCase> {};

// Quality and sampling are read back from the JPEG's own DQT and SOF0; the
// rectangle sits away from the frame origin so the row table must start at
// its left and top.
TEST_P(JpegChroma, HeadersCarryQualityAndSampling) {
    const ChromaCase& c = GetParam();
    // With this mode off no length comes first, so the sent bytes can be decoded from the start.
    GVyMode = false;
    GJPGChroma = c.chromaThreshold;
    GJPGChroma420 = c.chroma420;
    GFXMono = c.mono, GFXMonoR = true, GFXMonoG = false, GFXMonoB = false;
    Image image;
    // With the rectangle at (9,5), 4 columns remain to its right and 2 rows below it, so its
    // stride differs from the image's.
    fillImage(image, c.w + 13, c.h + 7, c.image);
    MemoryLink link;
    JPGEncoder encoder(setupFor(link, KCaptureFormat, 75));
    // This replaces the 75 from the setup, and out-of-range values are clamped here: 250 becomes
    // 100 and -5 becomes 1.
    encoder.setQuality(c.quality);
    const Rect rect = Rect::fromXYWH(9, 5, c.w, c.h);
    std::string error;
    ASSERT_TRUE(encoder.encodeRect(rect, &image, &error)) << error;

    const Decoded d = decode(link.sent());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, c.w);
    EXPECT_EQ(d.height, c.h);
    ASSERT_EQ(d.components, 3);
    EXPECT_TRUE(TestJpeg::hasQuality(d, c.expectQuality));
    EXPECT_EQ(d.hSamp[0], c.expectH);
    EXPECT_EQ(d.vSamp[0], c.expectV);
    // Sampling factors are at least 1, so a product of 1 means that all four are 1.
    EXPECT_EQ(d.hSamp[1] * d.vSamp[1] * d.hSamp[2] * d.vSamp[2], 1);
    // Quality 1 discards too much for a useful colour comparison. The mono case is included and
    // must still match the unaltered colours, so the effect changes only the sampling here.
    if (c.expectQuality >= 50) {
        const std::vector<uint8_t> want = expectedRgb(rect);
        EXPECT_GT(TestJpeg::psnr(d.pixels.data(), want.data(), want.size()), 30.0);
    }
}

INSTANTIATE_TEST_SUITE_P(All, JpegChroma, ::testing::ValuesIn(KChromaCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Outside the tablet's mode the body is exactly one JPEG; inside it a 32-bit
// length in the link's byte order comes first.
TEST_F(JpegOptions, LengthPrefixOnlyInTabletMode) {
    Image image;
    fillImage(image, 80, 60, KCaptureFormat);
    const Rect rect{0, 0, 60, 80};
    // Mode 0 sends no prefix, mode 1 a little-endian one and mode 2 a big-endian one.
    for (int mode = 0; mode < 3; ++mode) {
        GVyMode = mode > 0;
        MemoryLink link;
        link.setLittleEndian(mode == 1);
        JPGEncoder encoder(setupFor(link, KCaptureFormat, 80));
        ASSERT_TRUE(encoder.encodeRect(rect, &image, nullptr));
        const std::vector<uint8_t>& body = link.sent();
        ASSERT_GT(body.size(), 8u);
        size_t start = 0;
        if (GVyMode) {
            const uint32_t length = mode == 1 ? uint32_t(body[0]) | uint32_t(body[1]) << 8 |
                                                    uint32_t(body[2]) << 16 | uint32_t(body[3]) << 24
                                              : uint32_t(body[3]) | uint32_t(body[2]) << 8 |
                                                    uint32_t(body[1]) << 16 | uint32_t(body[0]) << 24;
            // The prefix does not count its own 4 bytes. A JPEG of 1000 bytes makes a body of
            // 1004, and its prefix reads E8 03 00 00 in mode 1 and 00 00 03 E8 in mode 2.
            EXPECT_EQ(length, body.size() - 4) << "mode " << mode;
            start = 4;
        }
        // A JPEG starts with the marker FF D8 and ends with FF D9, so these four checks show that
        // nothing surrounds it after the prefix.
        EXPECT_EQ(body[start], 0xFF);
        EXPECT_EQ(body[start + 1], 0xD8);
        EXPECT_EQ(body[body.size() - 2], 0xFF);
        EXPECT_EQ(body.back(), 0xD9);
        EXPECT_TRUE(decode(body.data() + start, body.size() - start).ok);
    }
}

// The grey path needs the tablet's mode and either a grey-only client or the
// mono effect on all three channels.
TEST_F(JpegOptions, GreyJpegOnlyForGreyClientsOrFullMonoInTabletMode) {
    struct Case {
        const char* name;
        bool vy;
        Format client;
        bool mono, r, g, b;
        Format image;
        int components;
    };
    const Case cases[] = {
        {"GreyClient", true, KGrey32, false, false, false, false, KCaptureFormat, 1},
        {"GreyClientRgbxFrame", true, KGrey32, false, false, false, false, KRgbx32, 1},
        {"FullMono", true, KCaptureFormat, true, true, true, true, KCaptureFormat, 1},
        {"MonoTwoChannels", true, KCaptureFormat, true, true, true, false, KCaptureFormat, 3},
        {"GreyClientOutsideTabletMode", false, KGrey32, false, false, false, false, KCaptureFormat, 3},
    };
    for (const Case& c : cases) {
        GVyMode = c.vy;
        GFXMono = c.mono, GFXMonoR = c.r, GFXMonoG = c.g, GFXMonoB = c.b;
        Image image;
        fillImage(image, 70, 66, c.image);
        MemoryLink link;
        link.setLittleEndian(true);
        JPGEncoder encoder(setupFor(link, c.client, 90));
        const Rect rect = Rect::fromXYWH(3, 2, 64, 64);
        ASSERT_TRUE(encoder.encodeRect(rect, &image, nullptr)) << c.name;
        // In the tablet's mode the 4 length bytes are skipped, as the decoder expects the JPEG
        // itself.
        const size_t start = c.vy ? 4 : 0;
        const Decoded d = decode(link.sent().data() + start, link.sent().size() - start);
        ASSERT_TRUE(d.ok) << c.name;
        EXPECT_EQ(d.components, c.components) << c.name;
        if (d.components == 1) {
            const std::vector<uint8_t> want = expectedGrey(rect);
            EXPECT_GT(TestJpeg::psnr(d.pixels.data(), want.data(), want.size()), 35.0) << c.name;
        }
    }
}

// Every non-native layout goes through the generic path: colours stay right
// (big-endian words included) and the slow path is reported once per
// process. Other cases of this program take a generic path too, so the
// report is read from a process of its own (a death test's, started afresh),
// whose first generic rectangle is the first case's.
TEST_F(JpegOptions, GenericPathsDecodeRightAndReportOnce) {
    struct Case {
        const char* name;
        Format image;
        bool greyPath;
        // The 16-bit cases get a lower limit because their 5 and 6 bit channels have already lost
        // accuracy in fillImage.
        double minPsnr;
    };
    const Case cases[] = {
        {"Rgb565", KRgb565, false, 28.0},
        {"Bgr24", KBgr24, false, 32.0},
        {"Bgrx32BigEndian", KBgrx32BigEndian, false, 32.0},
        {"Rgb565Grey", KRgb565, true, 28.0},
    };
    const Rect rect = Rect::fromXYWH(1, 1, 48, 38);
    const auto encode = [&](const Case& c, MemoryLink& link) {
        // The grey path needs this mode together with the grey client chosen below; either one
        // alone would give a colour JPEG.
        GVyMode = c.greyPath;
        Image image;
        fillImage(image, 50, 40, c.image);
        JPGEncoder encoder(setupFor(link, c.greyPath ? KGrey32 : KCaptureFormat, 95));
        return encoder.encodeRect(rect, &image, nullptr);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends, so a second report from one of the later cases would
    // make it fail.
    EXPECT_EXIT(
        {
            for (const Case& c : cases) {
                MemoryLink link;
                // A failed encode ends the child with code 1, which the expected code 0 rejects.
                // _Exit does not promise to flush streams, hence the explicit flush before the
                // successful exit.
                if (!encode(c, link)) std::_Exit(1);
            }
            std::fflush(nullptr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^\\[enc\\] jpg rgb: no fast path for this frame - 16bpp max\\(31,63,31\\) shift\\(11,5,0\\)\n$");

    ::testing::internal::CaptureStderr();
    // This second run, in the test's own process, checks the colours. Whether the report appears
    // here depends on which tests ran earlier, so the captured text is discarded.
    for (const Case& c : cases) {
        MemoryLink link;
        ASSERT_TRUE(encode(c, link)) << c.name;
        const size_t start = c.greyPath ? 4 : 0;
        const Decoded d = decode(link.sent().data() + start, link.sent().size() - start);
        ASSERT_TRUE(d.ok) << c.name;
        EXPECT_EQ(d.hSamp[0], 1) << c.name << ": generic path is always 4:4:4";
        const std::vector<uint8_t> want = c.greyPath ? expectedGrey(rect) : expectedRgb(rect);
        // psnr reads as many bytes as want holds, so a shorter decoded image has to stop the test
        // first.
        ASSERT_EQ(d.pixels.size(), want.size()) << c.name;
        EXPECT_GT(TestJpeg::psnr(d.pixels.data(), want.data(), want.size()), c.minPsnr) << c.name;
    }
    ::testing::internal::GetCapturedStderr();
}

// Unusable inputs are refused with nothing written; a compression the library
// rejects (taller than a JPEG can be) prints its line and writes nothing.
TEST_F(JpegOptions, RefusalsWriteNothing) {
    // With the length prefix switched on, a prefix sent ahead of a failed compression would show
    // up as sent bytes.
    GVyMode = true;
    MemoryLink link;
    JPGEncoder encoder(setupFor(link, KCaptureFormat, 75));
    Image eight, odd, frame;
    fillImage(eight, 16, 16, KBgr233);
    // Only the size and format are set, because the format is refused whatever the pixels hold.
    odd.setProperties(Size{16, 16}, KOdd18);
    fillImage(frame, 16, 16, KCaptureFormat);

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(encoder.encodeRect(Rect{0, 0, 16, 16}, &eight, nullptr));
    EXPECT_FALSE(encoder.encodeRect(Rect{0, 0, 16, 16}, &odd, nullptr));
    // Top and bottom are both 0, so the rectangle has no rows.
    EXPECT_FALSE(encoder.encodeRect(Rect{0, 0, 0, 16}, &frame, nullptr));
    // It would end at 8 + 16 = 24 in an image of 16x16.
    EXPECT_FALSE(encoder.encodeRect(Rect::fromXYWH(8, 8, 16, 16), &frame, nullptr));  // leaves the image
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(link.sent().empty());

    Image tall;
    tall.setProperties(Size{1, 70000}, KCaptureFormat);
    ::testing::internal::CaptureStderr();
    std::string error;
    // One column of 70000 rows lies within the image, so the encoder's own checks let it through.
    // The library then rejects it, since a JPEG header stores the height in 16 bits, at most
    // 65535.
    EXPECT_FALSE(encoder.encodeRect(Rect{0, 0, 70000, 1}, &tall, &error));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "JPEG compression failed for rectangle 0,0 1x70000\n");
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(link.sent().empty());
    // The encoder is still usable afterwards.
    EXPECT_TRUE(encoder.encodeRect(Rect{0, 0, 16, 16}, &frame, nullptr));
}

// The store makes the plain encoder for 21 and passes quality changes on.
TEST_F(JpegOptions, StoreCreatesItAndForwardsQuality) {
    GVyMode = false;
    // The fixture does not save this option, so the test keeps it itself. It is put back right
    // after select(), before an ASSERT could leave the test.
    const bool hyper = GJPGHyper;
    GJPGHyper = false;
    MemoryLink link;
    EncoderStore store(&link.output(), KCaptureFormat);
    // The quality is set before the encoder exists, so the 40 read back below shows that the store
    // remembers it and applies it on creation.
    store.setJPEGQuality(40);
    auto* encoder = dynamic_cast<JPGEncoder*>(store.select(21));
    GJPGHyper = hyper;
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->getEncoding(), 21);
    EXPECT_TRUE(encoder->usesNativeFormat());
    EXPECT_EQ(encoder->quality(), 40);
    // The encoder already created must receive the change, clamped from 0 to 1.
    store.setJPEGQuality(0);
    EXPECT_EQ(encoder->quality(), 1);
    store.setJPEGQuality(77);
    Image image;
    // 96x80 is above the small-rectangle limit; otherwise quality 77 would be raised to 90 and the
    // table check would fail.
    fillImage(image, 96, 80, KCaptureFormat);
    ASSERT_TRUE(encoder->encodeRect(Rect{0, 0, 80, 96}, &image, nullptr));
    const Decoded d = decode(link.sent());
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(TestJpeg::hasQuality(d, 77));
}

// After the first rectangle has grown the buffers, the native, grey and
// generic paths allocate nothing per rectangle (libjpeg's own work memory
// aside, which it takes with malloc).
TEST_F(JpegOptions, SteadyStateAllocatesNothing) {
    struct Case {
        const char* name;
        bool vy;
        Format client;
        Format image;
    };
    const Case cases[] = {
        {"Native", false, KCaptureFormat, KCaptureFormat},
        {"Grey", true, KGrey32, KCaptureFormat},
        {"Generic", false, KCaptureFormat, KBgr24},
    };
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        GVyMode = c.vy;
        Image image;
        fillImage(image, 200, 150, c.image);
        MemoryLink link;
        JPGEncoder encoder(setupFor(link, c.client, 80));
        const Rect rect{0, 0, 150, 200};
        // These rectangles are the same as the counted one, so the buffers have already reached
        // the size it needs.
        ASSERT_TRUE(encoder.encodeRect(rect, &image, nullptr));
        ASSERT_TRUE(encoder.encodeRect(rect, &image, nullptr));
        link.clearSent();
        startCountingAllocations();
        // The result is stored and checked only after counting stops, because a test macro may
        // allocate for its message.
        const bool ok = encoder.encodeRect(rect, &image, nullptr);
        const long allocations = stopCountingAllocations();
        link.clearSent();
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(allocations, 0) << c.name;
    }
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace Tavro
