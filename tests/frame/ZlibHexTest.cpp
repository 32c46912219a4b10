#include "engine/frame/EncoderStore.h"
#include "engine/frame/ZlibHexEncoder.h"
#include "tests/support/HextileDecoder.h"
#include "tests/support/MemoryLink.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace Tavro {
namespace {

constexpr Format KGrey8 = KGray8Format;
constexpr Format KRgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};

// Tile kinds of 16 x 16 pixels, as 32-bit values (the grey kinds use the low byte).
enum class Kind { Solid, TwoColour, FiveSingles, Noise };

uint32_t tilePixel(Kind kind, int x, int y) {
    const uint32_t A = 0x00101010, B = 0x00808080, C = 0x00F0F0F0;
    switch (kind) {
        case Kind::Solid:
            return A;
        case Kind::TwoColour:
            return (x == 3 && y < 4) || (x == 9 && y == 9) ? B : A;
        case Kind::FiveSingles:  // background A, five 1 x 1 subrectangles in B and C
            if ((x == 2 && y == 2) || (x == 10 && y == 5) || (x == 12 && y == 12)) return B;
            if ((x == 6 && y == 2) || (x == 3 && y == 9)) return C;
            return A;
        case Kind::Noise: {  // every byte scrambled: deflate cannot shrink it
            uint32_t h = uint32_t(x) * 0x9E3779B1u ^ uint32_t(y + 1) * 0x85EBCA77u;
            h = (h ^ (h >> 15)) * 0x2C1B3C6Du;
            h = (h ^ (h >> 12)) * 0x297A2D39u;
            return h ^ (h >> 15);
        }
    }
    return 0;
}

void fillTiles(Image& image, const Format& format, const std::vector<Kind>& tiles) {
    image.setProperties(Size{16 * int(tiles.size()), 16}, format);
    const int bpp = format.bitsPerPixel / 8;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < image.size.width; ++x) {
            const uint32_t v = tilePixel(tiles[size_t(x / 16)], x % 16, y);
            for (int i = 0; i < bpp; ++i)
                image.pixel(x, y)[i] = uint8_t(v >> (8 * i));
        }
    }
}

// Decodes a body of the whole image and checks it against the image itself
// (client format = image format, so nothing is converted).
void expectDecodes(HextileDecoder& decoder, const std::vector<uint8_t>& body, const Image& image,
                   bool littleEndian) {
    ClientPicture picture;
    picture.reset(image.size.width, image.size.height, image.bytesPerPixel());
    std::string error;
    ASSERT_EQ(decoder.decodeBody(body.data(), body.size(), 0, 0, image.size.width, image.size.height,
                                 littleEndian, picture, &error),
              long(body.size()))
        << error;
    EXPECT_EQ(picture.pixels, image.buffer);
}

std::vector<uint8_t> encodeZlibHex(const Format& format, const Image& image, bool littleEndian = false) {
    MemoryLink link;
    link.setLittleEndian(littleEndian);
    EncoderStore store(&link.output(), format);
    Encoder* encoder = store.select(8);
    EXPECT_EQ(encoder->getEncoding(), 8);
    std::string error;
    EXPECT_TRUE(encoder->encodeRect(image.bounds(), &image, &error)) << error;
    return link.sent();
}

// --- worked payloads ---

TEST(ZlibHexPayload, SolidTileIsSentPlainWithItsBackground) {
    Image image;
    fillTiles(image, KCaptureFormat, {Kind::Solid});
    EXPECT_EQ(encodeZlibHex(KCaptureFormat, image), (std::vector<uint8_t>{2, 0x10, 0x10, 0x10, 0x00}));
}

// Five coloured 1 x 1 subrectangles at one byte per pixel: count + 5 x 3 =
// 16 bytes, plus 1 when the background is specified.
TEST(ZlibHexPayload, BodiesAbove16BytesGoThroughStreamOne) {
    Image carried;
    fillTiles(carried, KGrey8, {Kind::Solid, Kind::FiveSingles});
    const std::vector<uint8_t> plain = encodeZlibHex(KGrey8, carried);
    ASSERT_EQ(plain.size(), 2u + 1 + 16);
    EXPECT_EQ(plain[2], 8 | 16);  // background carried from the solid tile
    EXPECT_EQ(plain[3], 5);
    HextileDecoder plainDecoder(true);
    expectDecodes(plainDecoder, plain, carried, false);

    Image alone;
    fillTiles(alone, KGrey8, {Kind::FiveSingles});
    const std::vector<uint8_t> packed = encodeZlibHex(KGrey8, alone);
    ASSERT_GE(packed.size(), 3u);
    EXPECT_EQ(packed[0], 64 | 16 | 8 | 2);
    EXPECT_EQ(size_t(packed[1]) << 8 | packed[2], packed.size() - 3);  // u16 length, big-endian link
    EXPECT_EQ(packed[3], 0x78);  // the stream's first bytes: the zlib header
    HextileDecoder decoder(true);
    expectDecodes(decoder, packed, alone, false);
    EXPECT_EQ(decoder.stats().zlibHexTiles, 1);
}

class ZlibHexRawTile : public ::testing::TestWithParam<bool> {};

// Noise does not compress: the tile still goes through stream 0, longer than
// its 1,024 raw bytes, with its length in the link's byte order.
TEST_P(ZlibHexRawTile, IsCompressedEvenWhenLongerThanRaw) {
    const bool littleEndian = GetParam();
    Image image;
    fillTiles(image, KCaptureFormat, {Kind::Noise});
    const std::vector<uint8_t> body = encodeZlibHex(KCaptureFormat, image, littleEndian);
    ASSERT_GE(body.size(), 3u);
    EXPECT_EQ(body[0], 32);
    const size_t length = littleEndian ? body[1] | size_t(body[2]) << 8 : size_t(body[1]) << 8 | body[2];
    EXPECT_EQ(length, body.size() - 3);
    EXPECT_GT(length, 1024u);
    HextileDecoder decoder(true);
    expectDecodes(decoder, body, image, littleEndian);
}

INSTANTIATE_TEST_SUITE_P(LinkOrders, ZlibHexRawTile, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "LittleEndian" : "BigEndian");
});

TEST(ZlibHexPayload, TileAfterACompressedRawTileSpecifiesItsBackgroundAgain) {
    Image image;
    fillTiles(image, KCaptureFormat, {Kind::Solid, Kind::Noise, Kind::TwoColour});
    const std::vector<uint8_t> body = encodeZlibHex(KCaptureFormat, image);
    ASSERT_GT(body.size(), 8u);
    ASSERT_EQ(body[5], 32);
    const size_t third = 8 + (size_t(body[6]) << 8 | body[7]);
    ASSERT_LT(third, body.size());
    EXPECT_EQ(body[third], 2 | 4 | 8);  // same background as the first tile, sent again
    HextileDecoder decoder(true);       // strict: fails on a background it does not hold
    expectDecodes(decoder, body, image, false);
    EXPECT_EQ(decoder.stats().backgroundsSent, 2);
}

// Both streams carry on across a change of client format; raw tiles then
// hold 2 bytes per pixel.
TEST(ZlibHexFormatSwitch, RawTilesFollowTheNewPixelSize) {
    Image source;
    fillTiles(source, KCaptureFormat, {Kind::Noise, Kind::FiveSingles});
    MemoryLink link;
    EncoderStore store(&link.output(), KCaptureFormat);
    Encoder* encoder = store.select(8);
    HextileDecoder decoder(true);
    std::string error;
    ASSERT_TRUE(encoder->encodeRect(source.bounds(), &source, &error)) << error;
    expectDecodes(decoder, link.sent(), source, false);

    store.setClientFormat(KRgb565);
    link.clearSent();
    ASSERT_TRUE(encoder->encodeRect(source.bounds(), &source, &error)) << error;
    ClientPicture picture;
    picture.reset(32, 16, 2);
    ASSERT_EQ(
        decoder.decodeBody(link.sent().data(), link.sent().size(), 0, 0, 32, 16, false, picture, &error),
        long(link.sent().size()))
        << error;
    EXPECT_EQ(decoder.stats().zlibRawTiles, 2);
    // The raw tile inflated to 16 x 16 x 2 bytes (the decoder checks the
    // size); its pixels are the frame in 5-6-5.
    MemoryLink rawLink;
    EncoderStore rawStore(&rawLink.output(), KRgb565);
    ASSERT_TRUE(rawStore.select(0)->encodeRect(source.bounds(), &source, &error));
    EXPECT_EQ(picture.pixels, rawLink.sent());
}

TEST(ZlibHexFailures, EmptyPieceWritesNothingAndRefusedFormatFailsCleanly) {
    MemoryLink link;
    EncoderStore store(&link.output(), KCaptureFormat);
    Encoder* encoder = store.select(8);
    Image image;
    fillTiles(image, KCaptureFormat, {Kind::Noise});
    std::string error;
    EXPECT_TRUE(encoder->encodeRect(Rect{3, 0, 3, 16}, &image, &error));
    store.setClientFormat(Format{40, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}});
    EXPECT_FALSE(encoder->encodeRect(image.bounds(), &image, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(link.sent().empty());
}

// --- zlib failures, made on purpose ---

class FaultyZlibHex final : public ZlibHexEncoder {
public:
    using ZlibHexEncoder::ZlibHexEncoder;

    int startFailures = 0;     // the next starts that fail
    int failingDeflate = -1;   // index of the deflate call that fails
    unsigned outputLimit = 0;  // bytes one deflate call may produce; 0: no limit
    int deflateCalls = 0;

protected:
    int startStream(int stream) override {
        if (startFailures > 0) {
            --startFailures;
            return Z_MEM_ERROR;
        }
        return ZlibHexEncoder::startStream(stream);
    }
    int deflateStream(int stream, int flush) override {
        if (deflateCalls++ == failingDeflate) return Z_STREAM_ERROR;
        z_stream& z = mStreams[stream];
        if (outputLimit == 0 || z.avail_out <= outputLimit)
            return ZlibHexEncoder::deflateStream(stream, flush);
        const uInt room = z.avail_out;
        z.avail_out = outputLimit;
        const int result = ZlibHexEncoder::deflateStream(stream, flush);
        z.avail_out = room - (outputLimit - z.avail_out);
        return result;
    }
};

struct FaultFixture {
    MemoryLink link;
    FaultyZlibHex encoder{EncoderSetup{&link.output(), KCaptureFormat, nullptr}};
    HextileDecoder decoder{true};
    Image image;
};

// A stream that cannot start has sent the client nothing: its tile goes
// uncompressed and the stream is started on its next tile.
TEST(ZlibHexFailures, StreamThatCannotStartSendsTilesPlainAndStartsLater) {
    FaultFixture f;
    f.encoder.startFailures = 2;
    fillTiles(f.image, KCaptureFormat, {Kind::Noise, Kind::FiveSingles, Kind::Noise, Kind::FiveSingles});
    std::string error;
    ASSERT_TRUE(f.encoder.encodeRect(f.image.bounds(), &f.image, &error)) << error;
    expectDecodes(f.decoder, f.link.sent(), f.image, false);
    const HextileDecoder::Stats& stats = f.decoder.stats();
    EXPECT_EQ(stats.rawTiles, 1);       // stream 0 failed to start
    EXPECT_EQ(stats.plainHexTiles, 1);  // stream 1 failed to start
    EXPECT_EQ(stats.zlibRawTiles, 1);
    EXPECT_EQ(stats.zlibHexTiles, 1);
}

// Once the client inflates a stream, a deflate error cannot be hidden by an
// uncompressed tile: the rectangle fails and the session ends.
TEST(ZlibHexFailures, DeflateErrorFailsTheRectangle) {
    FaultFixture f;
    f.encoder.failingDeflate = 1;
    fillTiles(f.image, KCaptureFormat, {Kind::Noise, Kind::Noise});
    std::string error;
    EXPECT_FALSE(f.encoder.encodeRect(f.image.bounds(), &f.image, &error));
    EXPECT_NE(error.find("deflate failed on stream 0"), std::string::npos) << error;
}

// Each deflate call may produce only 7 bytes: the encoder must keep calling
// until the tile's sync flush is wholly out, or the next tile would start
// with this one's tail.
TEST(ZlibHexFailures, DeflateOutputInSmallStepsStillEndsEveryTile) {
    FaultFixture f;
    f.encoder.outputLimit = 7;
    fillTiles(f.image, KCaptureFormat,
              {Kind::Noise, Kind::FiveSingles, Kind::Noise, Kind::TwoColour, Kind::FiveSingles});
    for (int round = 0; round < 3; ++round) {
        f.link.clearSent();
        std::string error;
        ASSERT_TRUE(f.encoder.encodeRect(f.image.bounds(), &f.image, &error)) << error;
        expectDecodes(f.decoder, f.link.sent(), f.image, false);
    }
    EXPECT_GT(f.encoder.deflateCalls, 6 * 2 * 3);
    EXPECT_EQ(f.decoder.stats().zlibRawTiles, 6);
}

}  // namespace
}  // namespace Tavro
