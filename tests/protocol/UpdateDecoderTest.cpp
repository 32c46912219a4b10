// The tests' shared client-side update decoder on hand-built server output:
// the same update in either byte order paints the same picture, a JPEG that
// carries no length is read to its end marker whether or not the source can
// look ahead (and the end finder takes exactly one JPEG however its bytes
// arrive), and what a client could not follow fails the read.
#include "engine/frame/JpegCompressor.h"
#include "tests/support/JpegEndFinder.h"
#include "tests/support/UpdateDecoder.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using Bytes = std::vector<uint8_t>;

// Server output in the link's byte order.
struct Wire {
    bool little = false;
    Bytes bytes;

    Wire& u8(uint32_t v) {
        bytes.push_back(uint8_t(v));
        return *this;
    }
    Wire& integer(uint64_t v, int width) {
        for (int i = 0; i < width; ++i)
            bytes.push_back(uint8_t(v >> (little ? 8 * i : 8 * (width - 1 - i))));
        return *this;
    }
    Wire& u16(uint32_t v) { return integer(v, 2); }
    Wire& u32(uint32_t v) { return integer(v, 4); }
    Wire& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    Wire& update(int rects) { return u8(0).u8(0).u16(uint32_t(rects)); }
    Wire& rect(int x, int y, int w, int h, int32_t encoding) {
        return u16(uint32_t(x)).u16(uint32_t(y)).u16(uint32_t(w)).u16(uint32_t(h)).u32(uint32_t(encoding));
    }
};

// A connection that cannot look ahead: every read takes what it asks for.
class PlainSource final : public ByteSource {
public:
    explicit PlainSource(const Bytes& bytes) : mBytes(bytes) {}
    bool read(uint8_t* data, size_t n) override {
        if (n > mBytes.size() - mPos) return false;
        std::copy_n(mBytes.begin() + long(mPos), n, data);
        mPos += n;
        return true;
    }
    bool atEnd() const { return mPos == mBytes.size(); }

private:
    const Bytes& mBytes;
    size_t mPos = 0;
};

// 32-bit pixels, blue in the first byte, as KCaptureFormat stores them.
Bytes pixels(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values)
        out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 0});
    return out;
}

class ByteOrders : public ::testing::TestWithParam<bool> {};

// A 3 x 2 raw picture, a CopyRect of its top-left pixel pair onto the bottom
// row, and an update mark: the same picture and mark in either byte order.
TEST_P(ByteOrders, RawCopyRectAndMarkDecodeAlike) {
    Wire w{GetParam(), {}};
    w.update(3);
    w.rect(0, 0, 3, 2, 0).raw(pixels({0x010203, 0x040506, 0x070809, 0x0A0B0C, 0x0D0E0F, 0x101112}));
    w.rect(1, 1, 2, 1, 1).u16(0).u16(0);
    w.rect(0, 0, 0, 0, -350).u16(0x4000).u32(7).u16(1).u16(2).u16(3).u16(4).u32(0xABCDEF01);
    for (int i = 1; i < 8; ++i)
        w.u16(0).u16(0).u16(0).u16(0).u32(0);

    UpdateDecoder decoder(GetParam());
    ASSERT_TRUE(decoder.setScreen(3, 2));
    RecordSource source(w.bytes);
    DecodedUpdate update;
    std::string why;
    ASSERT_TRUE(decoder.readUpdate(source, &update, &why)) << why;
    EXPECT_TRUE(source.atEnd());
    EXPECT_EQ(decoder.picture().pixels, pixels({0x010203, 0x040506, 0x070809, 0x0A0B0C, 0x010203, 0x040506}));
    EXPECT_EQ(decoder.rgbAt(2, 1), 0x040506u);
    EXPECT_EQ(update.pixelRects, 2);
    ASSERT_TRUE(update.hasMark);
    EXPECT_EQ(update.mark.flags, 0x4000);
    EXPECT_EQ(update.mark.updateId, 7u);
    EXPECT_EQ(update.mark.filled(), 1);
    EXPECT_EQ(update.mark.checks[0].height, 4);
    EXPECT_EQ(update.mark.checks[0].digest, 0xABCDEF01u);
}

INSTANTIATE_TEST_SUITE_P(Links, ByteOrders, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LittleEndian" : "BigEndian"; });

// A JPEG of noise (stuffed 0xFF bytes included) at the quality, from the
// packed RGB rows it returns in *rgb.
Bytes noisyJpeg(int w, int h, int quality, Bytes* rgb) {
    rgb->resize(size_t(w) * size_t(h) * 3);
    uint32_t seed = 12345;
    for (uint8_t& b : *rgb) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 24);
    }
    JpegCompressor compressor;
    compressor.quality = quality;
    for (int y = 0; y < h; ++y)
        compressor.rows[size_t(y)] = rgb->data() + size_t(y) * size_t(w) * 3;
    if (!compressor.runCompress(w, h, JpegCompressor::RGB, 1, 1)) return {};
    return Bytes(compressor.buffer, compressor.buffer + compressor.length);
}

// The end finder on a real JPEG split into chunks of several sizes and
// followed by the next rectangle's bytes: it takes the JPEG exactly.
TEST(JpegEndFinder, TakesExactlyOneJpegWhateverTheChunking) {
    Bytes rgb;
    Bytes stream = noisyJpeg(40, 24, 100, &rgb);
    ASSERT_FALSE(stream.empty());
    const size_t jpegBytes = stream.size();
    const uint8_t stuffed[] = {0xFF, 0x00};
    ASSERT_NE(std::search(stream.begin(), stream.end(), std::begin(stuffed), std::end(stuffed)), stream.end())
        << "the sample holds no stuffed 0xFF";
    const uint8_t next[] = {0xFF, 0xD8, 0, 0, 0, 21};
    stream.insert(stream.end(), std::begin(next), std::end(next));

    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), stream.size()}) {
        JpegEndFinder finder;
        size_t taken = 0;
        for (size_t at = 0; at < stream.size() && !finder.done() && !finder.bad(); at += chunk)
            taken += finder.feed(stream.data() + at, std::min(chunk, stream.size() - at));
        EXPECT_TRUE(finder.done()) << "chunk " << chunk;
        EXPECT_EQ(taken, jpegBytes) << "chunk " << chunk;
    }

    JpegEndFinder notJpeg;
    const uint8_t raw[] = {0x10, 0x20, 0x30};
    notJpeg.feed(raw, sizeof(raw));
    EXPECT_TRUE(notJpeg.bad());
}

// A JPEG rectangle without a length, then a raw one: the JPEG's body is
// exactly the JPEG, read through a record (look-ahead) or a plain
// connection (byte by byte), and the next rectangle reads on from its end.
TEST(StandardJpeg, BodyEndsAtTheEndMarkerWithOrWithoutLookAhead) {
    constexpr int w = 24, h = 16;
    Bytes rgb;
    const Bytes jpeg = noisyJpeg(w, h, 95, &rgb);
    ASSERT_FALSE(jpeg.empty());

    Wire wire;
    wire.update(2).rect(0, 0, w, h, 21).raw(jpeg).rect(w, 0, 1, 1, 0).raw(pixels({0x334455}));
    for (bool lookAhead : {true, false}) {
        SCOPED_TRACE(lookAhead ? "record" : "plain connection");
        UpdateDecoder decoder;
        ASSERT_TRUE(decoder.setScreen(w + 1, h));
        RecordSource record(wire.bytes);
        PlainSource plain(wire.bytes);
        ByteSource& source = lookAhead ? static_cast<ByteSource&>(record) : plain;
        DecodedUpdate update;
        std::string why;
        ASSERT_TRUE(decoder.readUpdate(source, &update, &why)) << why;
        EXPECT_TRUE(lookAhead ? record.atEnd() : plain.atEnd());
        ASSERT_EQ(update.rects.size(), 2u);
        EXPECT_EQ(update.rects[0].body, jpeg);
        EXPECT_EQ(decoder.rgbAt(w, 0), 0x334455u);
        // Quality 95 keeps the picture near its source, even of noise.
        int64_t error = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint32_t got = decoder.rgbAt(x, y);
                const uint8_t* want = rgb.data() + (size_t(y) * w + size_t(x)) * 3;
                for (int c = 0; c < 3; ++c)
                    error += std::abs(int(got >> (16 - 8 * c) & 0xFF) - int(want[c]));
            }
        }
        EXPECT_LT(double(error) / (w * h * 3), 12.0);
    }
}

// Streams a client cannot follow, each failing the read with its reason.
struct Unreadable {
    const char* name;
    bool tablet;
    Bytes bytes;
    const char* reason;  // part of the failure text
    bool lost;           // the rest of the stream cannot be followed
};

const Unreadable KUnreadable[] = {
    {"PixelsOffTheScreen", false, Wire{}.update(1).rect(2, 0, 2, 1, 0).raw(Bytes(8, 0)).bytes, "outside",
     false},
    {"RawBodyCutShort", false, Wire{}.update(1).rect(0, 0, 2, 1, 0).raw(Bytes(7, 0)).bytes, "ends early",
     false},
    {"NamedTileNeverHeld", true, Wire{true, {}}.update(1).rect(0, 0, 2, 2, 23).integer(5, 8).bytes,
     "not held", false},
    {"UnknownEncoding", false, Wire{}.update(1).rect(0, 0, 1, 1, 77).bytes, "unknown rectangle encoding",
     false},
    {"GreyTileWithoutItsLength", false, Wire{}.update(1).rect(0, 0, 2, 2, 25).u8(9).bytes, "no length", true},
    {"EnvelopeOfAnotherVersion", true, Wire{true, {}}.u8(250).u8(2).u8(1).u16(0).u32(0).bytes,
     "malformed envelope", false},
    {"LaneOfferOutsideTheTabletsMode", false, Wire{}.u8(251).raw(Bytes(11, 0)).bytes,
     "unexpected server message", false},
};

void PrintTo(const Unreadable& c, std::ostream* os) {
    *os << c.name;
}

class UnreadableStreams : public ::testing::TestWithParam<Unreadable> {};

TEST_P(UnreadableStreams, FailTheReadWithTheirReason) {
    const Unreadable& c = GetParam();
    UpdateDecoder decoder(c.tablet);
    ASSERT_TRUE(decoder.setScreen(3, 2));
    RecordSource source(c.bytes);
    ServerMessage message;
    std::string why;
    EXPECT_FALSE(decoder.readMessage(source, &message, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(decoder.lost(), c.lost);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableStreams, ::testing::ValuesIn(KUnreadable),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro
