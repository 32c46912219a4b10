#include "engine/frame/JpegCompressor.h"
#include "tests/frame/JpegTestDecoder.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace Tavro {
namespace {

using TestJpeg::decode;
using TestJpeg::Decoded;

// A smooth colour image (r, g, b per pixel) that JPEG keeps well.
std::vector<uint8_t> smoothRgb(int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            p[0] = uint8_t(40 + 4 * x);
            p[1] = uint8_t(200 - 3 * y);
            p[2] = uint8_t(90 + 2 * x + y);
        }
    }
    return rgb;
}

// The same pixels in a source layout of the compressor.
std::vector<uint8_t> inLayout(const std::vector<uint8_t>& rgb, JpegCompressor::Source source) {
    const size_t n = rgb.size() / 3;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        switch (source) {
            case JpegCompressor::BGRX:
                out.insert(out.end(), {b, g, r, 0x5A});
                break;
            case JpegCompressor::RGBX:
                out.insert(out.end(), {r, g, b, 0xA5});
                break;
            case JpegCompressor::RGB:
                out.insert(out.end(), {r, g, b});
                break;
            case JpegCompressor::Gray:
                out.push_back(g);
                break;
        }
    }
    return out;
}

int bytesPerPixel(JpegCompressor::Source source) {
    switch (source) {
        case JpegCompressor::BGRX:
        case JpegCompressor::RGBX:
            return 4;
        case JpegCompressor::RGB:
            return 3;
        case JpegCompressor::Gray:
            return 1;
    }
    return 1;
}

struct LayoutCase {
    const char* name;
    JpegCompressor::Source source;
    int hSamp, vSamp;
    int quality;
};

const LayoutCase KLayoutCases[] = {
    {"Bgrx444", JpegCompressor::BGRX, 1, 1, 90}, {"Bgrx422", JpegCompressor::BGRX, 2, 1, 75},
    {"Bgrx420", JpegCompressor::BGRX, 2, 2, 50}, {"Rgbx422", JpegCompressor::RGBX, 2, 1, 85},
    {"Rgb444", JpegCompressor::RGB, 1, 1, 95},   {"Gray", JpegCompressor::Gray, 1, 1, 80},
};

class JpegLayouts : public ::testing::TestWithParam<LayoutCase> {};

// An odd size (not a multiple of any block size) in every source layout comes
// back with the asked sampling, the asked quality's table and its colours in
// the right channels.
TEST_P(JpegLayouts, DecodesWithAskedSamplingQualityAndChannels) {
    const LayoutCase& c = GetParam();
    const int w = 35, h = 39;
    const std::vector<uint8_t> rgb = smoothRgb(w, h);
    const std::vector<uint8_t> src = inLayout(rgb, c.source);

    JpegCompressor compressor;
    compressor.quality = c.quality;
    const size_t stride = size_t(w) * size_t(bytesPerPixel(c.source));
    for (int r = 0; r < h; ++r)
        compressor.rows[size_t(r)] = src.data() + stride * size_t(r);
    ASSERT_TRUE(compressor.runCompress(w, h, c.source, c.hSamp, c.vSamp));

    const Decoded d = decode(compressor.buffer, compressor.length);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_TRUE(TestJpeg::hasQuality(d, c.quality));
    if (c.source == JpegCompressor::Gray) {
        EXPECT_EQ(d.components, 1);
        EXPECT_GT(TestJpeg::psnr(d.pixels.data(), src.data(), src.size()), 35.0);
        return;
    }
    ASSERT_EQ(d.components, 3);
    EXPECT_EQ(d.hSamp[0], c.hSamp);
    EXPECT_EQ(d.vSamp[0], c.vSamp);
    for (int comp = 1; comp < 3; ++comp) {
        EXPECT_EQ(d.hSamp[comp], 1);
        EXPECT_EQ(d.vSamp[comp], 1);
    }
    EXPECT_GT(TestJpeg::psnr(d.pixels.data(), rgb.data(), rgb.size()), 30.0);
}

INSTANTIATE_TEST_SUITE_P(All, JpegLayouts, ::testing::ValuesIn(KLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Noise at quality 100 makes a JPEG several times 64 KiB: it comes out whole
// and the buffer is the smallest multiple of the step that held it.
TEST(JpegCompressor, LargeJpegGrowsBufferInSteps) {
    const int w = 640, h = 400;
    std::vector<uint8_t> noise(size_t(w) * size_t(h));
    std::mt19937 random(7);
    for (uint8_t& v : noise)
        v = uint8_t(random());
    JpegCompressor compressor;
    compressor.quality = 100;
    ASSERT_TRUE(compressor.compressGray(noise.data(), w, h, 0));
    EXPECT_GT(compressor.length, 2 * JpegCompressor::KBufferStep);
    EXPECT_EQ(compressor.capacity % JpegCompressor::KBufferStep, 0u);
    EXPECT_GE(compressor.capacity, compressor.length);
    EXPECT_LT(compressor.capacity - compressor.length, JpegCompressor::KBufferStep);
    const Decoded d = decode(compressor.buffer, compressor.length);
    ASSERT_TRUE(d.ok);
    EXPECT_GT(TestJpeg::psnr(d.pixels.data(), noise.data(), noise.size()), 40.0);
}

// A second compression starts again at the buffer's first byte; a library
// error (an empty image) fails cleanly and leaves the compressor usable.
TEST(JpegCompressor, ReusedAfterSuccessAndAfterLibraryError) {
    std::vector<uint8_t> big(64 * 48, 100), small(8 * 8, 30);
    JpegCompressor compressor;
    ASSERT_TRUE(compressor.compressGray(big.data(), 64, 48, 0));
    const uint8_t* firstBuffer = compressor.buffer;
    const size_t firstLength = compressor.length;

    EXPECT_FALSE(compressor.runCompress(0, 8, JpegCompressor::Gray, 1, 1));
    EXPECT_FALSE(compressor.runCompress(8, 8, JpegCompressor::RGB, 3, 3));  // invalid sampling

    ASSERT_TRUE(compressor.compressGray(small.data(), 8, 8, 0));
    EXPECT_EQ(compressor.buffer, firstBuffer);
    EXPECT_LT(compressor.length, firstLength);
    const Decoded d = decode(compressor.buffer, compressor.length);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 8);
    EXPECT_EQ(d.height, 8);
}

TEST(JpegCompressor, GrayRefusesEmptySizesAndHonoursStride) {
    JpegCompressor compressor;
    const std::vector<uint8_t> plane(64, 1);
    EXPECT_FALSE(compressor.compressGray(plane.data(), 0, 8, 0));
    EXPECT_FALSE(compressor.compressGray(plane.data(), 8, 0, 0));
    EXPECT_EQ(compressor.buffer, nullptr);
    EXPECT_EQ(compressor.length, 0u);

    // 10 x 1100 (taller than the initial row table) packed, then the same
    // pixels with 6 bytes of padding a row: identical JPEGs.
    const int w = 10, h = 1100;
    std::vector<uint8_t> packed(size_t(w) * h), padded(size_t(w + 6) * h, 0xEE);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            packed[size_t(y) * w + x] = padded[size_t(y) * (w + 6) + x] = uint8_t(x * 20 + y);
    ASSERT_TRUE(compressor.compressGray(packed.data(), w, h, 0));
    const std::vector<uint8_t> first(compressor.buffer, compressor.buffer + compressor.length);
    ASSERT_TRUE(compressor.compressGray(padded.data(), w, h, w + 6));
    const std::vector<uint8_t> second(compressor.buffer, compressor.buffer + compressor.length);
    EXPECT_EQ(first, second);
    EXPECT_GE(compressor.rows.size(), size_t(h));
    const Decoded d = decode(first);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.height, h);
}

}  // namespace
}  // namespace Tavro
