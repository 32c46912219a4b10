#include "engine/frame/EncoderStore.h"
#include "engine/frame/ZlibEncoder.h"
#include "tests/frame/AllocationCounter.h"
#include "tests/support/CorreDecoder.h"
#include "tests/support/CountingSink.h"
#include "tests/support/EncoderTestFormats.h"
#include "tests/support/MemoryLink.h"
#include "tests/support/RawReference.h"

#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>
#include <zlib.h>

namespace {
// Faults injected into the encoder's zlib calls. This executable's own
// definitions of deflateInit_, deflate and deflateBound take the place of
// zlib's for the encoder; each passes on to zlib's unless told otherwise.
bool gFailInit = false;
bool gFailDeflate = false;
unsigned long gBoundOverride = 0;  // 0: zlib's own bound
int gDeflateCalls = 0;

template <typename F>
F realZlib(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
int deflateInit_(z_streamp stream, int level, const char* version, int size) {
    if (gFailInit) return Z_MEM_ERROR;
    static auto real = realZlib<int (*)(z_streamp, int, const char*, int)>("deflateInit_");
    return real(stream, level, version, size);
}
int deflate(z_streamp stream, int flush) {
    ++gDeflateCalls;
    if (gFailDeflate) return Z_STREAM_ERROR;
    static auto real = realZlib<int (*)(z_streamp, int)>("deflate");
    return real(stream, flush);
}
uLong deflateBound(z_streamp stream, uLong sourceLength) {
    if (gBoundOverride) return gBoundOverride;
    static auto real = realZlib<uLong (*)(z_streamp, uLong)>("deflateBound");
    return real(stream, sourceLength);
}
}

namespace Tavro {
namespace {

const std::vector<uint8_t> KSyncMarker{0x00, 0x00, 0xFF, 0xFF};

bool endsWithSyncMarker(const std::vector<uint8_t>& sent) {
    return sent.size() >= 4 && std::equal(KSyncMarker.begin(), KSyncMarker.end(), sent.end() - 4);
}

// A session's encoder on an in-memory link with the client's side beside it:
// one inflate stream for the connection and the picture it paints.
class ZlibSession : public ::testing::Test {
protected:
    void SetUp() override {
        gFailInit = gFailDeflate = false;
        gBoundOverride = 0;
        gDeflateCalls = 0;
    }
    void TearDown() override { SetUp(); }

    // Encodes rect and decodes its body; false (with a failure) when either fails.
    ::testing::AssertionResult sendAndDecode(const Rect& rect, const Image& frame) {
        std::string error;
        const size_t before = link.sent().size();
        if (!encoder->encodeRect(rect, &frame, &error))
            return ::testing::AssertionFailure() << "encode: " << error;
        WireReader wire(link.sent(), before, false);
        if (!decoder.decode(wire, rect, client, &error)) return ::testing::AssertionFailure() << error;
        if (wire.position() != link.sent().size())
            return ::testing::AssertionFailure() << "bytes after the body";
        return ::testing::AssertionSuccess();
    }

    // The rectangle's pixels as they should reach the client (capture layout).
    std::vector<uint8_t> sourceRows(const Image& frame, const Rect& rect) const {
        std::vector<uint8_t> rows;
        for (int y = rect.top; y < rect.bottom; ++y)
            rows.insert(rows.end(), frame.pixel(rect.left, y), frame.pixel(rect.right, y));
        return rows;
    }
    std::vector<uint8_t> clientRows(const Rect& rect) {
        std::vector<uint8_t> rows;
        for (int y = rect.top; y < rect.bottom; ++y)
            rows.insert(rows.end(), client.at(rect.left, y), client.at(rect.right, y));
        return rows;
    }

    MemoryLink link;
    EncoderStore store{&link.output(), KCaptureFormat};
    Encoder* encoder = store.select(6);
    ZlibDecoder decoder;
    ClientPicture client{200, 150, 4};
    SceneSequence scene{200, 150, 11};
};

TEST_F(ZlibSession, EmptyRectangleWritesALengthOfZeroAndLeavesTheStreamAlone) {
    ASSERT_EQ(encoder->getEncoding(), 6);
    std::string error;
    ASSERT_TRUE(encoder->encodeRect(Rect{3, 0, 3, 9}, nullptr, &error)) << error;
    EXPECT_EQ(link.sent(), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(gDeflateCalls, 0);
    // The stream starts with the first real rectangle: its header comes there.
    scene.next();
    ASSERT_TRUE(sendAndDecode(Rect::fromXYWH(4, 5, 30, 20), scene.frame()));
    EXPECT_EQ(link.sent()[8], 0x78);
}

TEST_F(ZlibSession, OnlyTheFirstRectangleCarriesTheStreamHeaderAndEachEndsWithASyncFlush) {
    scene.next();
    const Rect rects[] = {Rect::fromXYWH(0, 0, 60, 40), Rect::fromXYWH(70, 30, 50, 50),
                          Rect::fromXYWH(1, 149, 199, 1)};
    for (size_t i = 0; i < std::size(rects); ++i) {
        const size_t before = link.sent().size();
        ASSERT_TRUE(sendAndDecode(rects[i], scene.frame())) << i;
        const uint8_t first = link.sent()[before + 4];
        const uint8_t second = link.sent()[before + 5];
        // A zlib header: method 8, and the two bytes a multiple of 31.
        const bool header = (first & 0x0F) == 8 && (first << 8 | second) % 31 == 0;
        EXPECT_EQ(header, i == 0) << i;
        EXPECT_TRUE(endsWithSyncMarker(link.sent())) << i;
    }
}

TEST_F(ZlibSession, RowsAreGatheredWithoutPaddingWhateverTheImageWidth) {
    scene.next();
    const Rect rect = Rect::fromXYWH(131, 7, 3, 2);
    ASSERT_TRUE(sendAndDecode(rect, scene.frame()));  // inflates to exactly 4 x 3 x 2 bytes
    EXPECT_EQ(clientRows(rect), sourceRows(scene.frame(), rect));
}

TEST_F(ZlibSession, SecondIdenticalRectangleCostsFarLessThroughTheKeptHistory) {
    scene.next();
    const Rect rect = Rect::fromXYWH(100, 50, 60, 40);  // the photo-like area: little repeats within it
    ASSERT_TRUE(sendAndDecode(rect, scene.frame()));
    const size_t first = link.sent().size();
    ASSERT_TRUE(sendAndDecode(rect, scene.frame()));
    const size_t second = link.sent().size() - first;
    EXPECT_LT(second * 10, first) << first << " then " << second;
}

TEST_F(ZlibSession, PixelSizeFollowsTheClientFormatWithinOneStream) {
    scene.next();
    const Rect rect = Rect::fromXYWH(10, 10, 40, 30);
    ASSERT_TRUE(sendAndDecode(rect, scene.frame()));
    store.setClientFormat(KRgb565);
    client = ClientPicture(200, 150, 2);
    const size_t before = link.sent().size();
    ASSERT_TRUE(sendAndDecode(rect, scene.frame()));  // 2 bytes per pixel, same inflate stream
    EXPECT_GT(link.sent().size(), before + 4);
}

// Sending raw bytes after a failed start would feed the client's inflate
// stream with what it cannot read: the rectangle fails, nothing is written,
// and the start is tried again with the next rectangle.
TEST_F(ZlibSession, FailedStreamStartWritesNothingAndIsRetried) {
    scene.next();
    gFailInit = true;
    std::string error;
    EXPECT_FALSE(encoder->encodeRect(Rect::fromXYWH(0, 0, 8, 8), &scene.frame(), &error));
    EXPECT_EQ(error.rfind("ZlibEncoder::encodeRect", 0), 0u) << error;
    EXPECT_TRUE(link.sent().empty());
    gFailInit = false;
    ASSERT_TRUE(sendAndDecode(Rect::fromXYWH(0, 0, 8, 8), scene.frame()));
    EXPECT_EQ(link.sent()[4], 0x78);
}

// After deflate fails the stream holds state the client never saw: that
// rectangle and every later one fail without writing.
TEST_F(ZlibSession, FailedDeflateWritesNothingAndTheStreamStaysRefused) {
    scene.next();
    ASSERT_TRUE(sendAndDecode(Rect::fromXYWH(0, 0, 8, 8), scene.frame()));
    const size_t sent = link.sent().size();
    gFailDeflate = true;
    std::string error;
    EXPECT_FALSE(encoder->encodeRect(Rect::fromXYWH(0, 0, 8, 8), &scene.frame(), &error));
    EXPECT_NE(error.find("deflate"), std::string::npos) << error;
    gFailDeflate = false;
    error.clear();
    EXPECT_FALSE(encoder->encodeRect(Rect::fromXYWH(8, 0, 8, 8), &scene.frame(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(link.sent().size(), sent);
}

// With less output room than the rectangle needs, deflate is called again
// until all of it is out, so nothing pending lands in the next rectangle.
TEST_F(ZlibSession, TooLittleOutputRoomStillSendsEveryByteOfTheRectangle) {
    scene.next();
    gBoundOverride = 8;
    const Rect photo = Rect::fromXYWH(100, 50, 66, 75);
    ASSERT_TRUE(sendAndDecode(photo, scene.frame()));
    EXPECT_GT(gDeflateCalls, 1);
    EXPECT_TRUE(endsWithSyncMarker(link.sent()));
    gBoundOverride = 0;
    ASSERT_TRUE(sendAndDecode(Rect::fromXYWH(0, 0, 50, 50), scene.frame()));
    EXPECT_EQ(clientRows(photo), sourceRows(scene.frame(), photo));
}

// --- many frames through one stream, decoded by the reference decoder ---

class ZlibRoundTrip : public ::testing::TestWithParam<std::tuple<FormatCase, bool>> {};

// Expected pixels come from the raw encoder converting the same rectangles.
TEST_P(ZlibRoundTrip, ThirtyFourFramesDecodePixelExactlyThroughOneStream) {
    const auto& [fc, littleEndian] = GetParam();
    const int bpp = fc.format.bitsPerPixel / 8;
    MemoryLink link;
    link.setLittleEndian(littleEndian);
    EncoderStore store(&link.output(), fc.format);
    Encoder* encoder = store.select(6);
    RawReference reference(fc.format);
    std::vector<Rect> pieces;
    encoder->splitRect(Rect::fromXYWH(0, 0, 300, 300), pieces);
    ASSERT_EQ(pieces.size(), 1u);  // rectangles go whole

    SceneSequence scene(200, 150, 23);
    ZlibDecoder decoder;
    ClientPicture client(200, 150, bpp), expected(200, 150, bpp);
    size_t position = 0;
    long long rawBytes = 0;
    for (int frame = 0; frame < 34; ++frame) {
        for (const Rect& rect : scene.next()) {
            std::string error;
            ASSERT_TRUE(encoder->encodeRect(rect, &scene.frame(), &error)) << error;
            WireReader wire(link.sent(), position, littleEndian);
            ASSERT_TRUE(decoder.decode(wire, rect, client, &error)) << "frame " << frame << ": " << error;
            position = wire.position();
            ASSERT_EQ(position, link.sent().size()) << "frame " << frame << ": bytes left after the body";

            const uint8_t* rows = reference.rows(rect, scene.frame(), &error);
            ASSERT_TRUE(rows) << error;
            expected.putRows(rect, rows);
            rawBytes += rect.area() * bpp;
        }
        ASSERT_EQ(client.firstDifference(expected), "") << "frame " << frame;
    }
    EXPECT_LT(link.sent().size(), size_t(rawBytes));  // the noisy photo areas keep the ratio modest
}

INSTANTIATE_TEST_SUITE_P(Formats, ZlibRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(KRoundTripFormats), ::testing::Bool()),
                         roundTripName);

// --- steady state ---

TEST(ZlibSteadyState, EncodingFramesAllocatesNothing) {
    CountingSink sink;
    EncoderStore store(&sink, KRgb565);
    Encoder* encoder = store.select(6);
    SceneSequence scene(200, 150, 5);
    scene.next();
    const Rect rects[] = {scene.frame().bounds(), Rect::fromXYWH(3, 4, 17, 9),
                          Rect::fromXYWH(0, 149, 200, 1)};
    for (const Rect& rect : rects)
        ASSERT_TRUE(encoder->encodeRect(rect, &scene.frame(), nullptr));

    startCountingAllocations();
    bool ok = true;
    for (int i = 0; i < 60; ++i)
        ok = encoder->encodeRect(rects[i % 3], &scene.frame(), nullptr) && ok;
    const long allocations = stopCountingAllocations();
    EXPECT_TRUE(ok);
    EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace Tavro
