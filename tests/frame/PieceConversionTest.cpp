// The rectangle encoders that convert the captured frame a piece or a band of
// rows at a time (Zlib, ZRLE, Hextile, CoRRE, raw) against the same encoders fed
// a frame converted whole beforehand: the bytes must not differ, whatever the
// piece, band, tile or chunk edges, and no frame-sized buffer may be made.

#include "engine/base/Global.h"
#include "engine/frame/Color.h"
#include "engine/frame/EncoderStore.h"
#include "engine/frame/TaskPool.h"
#include "engine/protocol/RfbNumbers.h"
#include "tests/frame/AllocationCounter.h"
#include "tests/frame/PoolSetup.h"
#include "tests/support/CountingSink.h"
#include "tests/support/EncoderTestFormats.h"
#include "tests/support/MemoryLink.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace Tavro {
namespace {

// libvncclient's own 16-bit layout: five bits a channel, red lowest.
constexpr Format KRgb555RedLow{16, 15, 0, 1, 31, 31, 31, 0, 5, 10, {0, 0, 0}};

constexpr Size KFrame{600, 400};

// Flat blocks, two-colour stripes, gradients and noise side by side, so that
// every tile kind of every encoding turns up and the rounding of each
// channel matters.
void paintScene(Image& image, Size size = KFrame) {
    image.setProperties(size, KCaptureFormat);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            uint8_t* p = image.pixel(x, y);
            const uint32_t hash = (uint32_t(x) * 2654435761u) ^ (uint32_t(y) * 40503u + 0x9E3779B9u);
            switch ((x / 37 + y / 29) % 4) {
                case 0:
                    p[0] = uint8_t(40 * (x / 100)), p[1] = uint8_t(60 * (y / 70)), p[2] = 200;
                    break;
                case 1:
                    p[0] = uint8_t(hash), p[1] = uint8_t(hash >> 8), p[2] = uint8_t(hash >> 16);
                    break;
                case 2:
                    p[0] = p[1] = p[2] = ((x + y) / 3) % 2 ? 250 : 3;
                    break;
                default:
                    p[0] = uint8_t(3 * x), p[1] = uint8_t(2 * y), p[2] = uint8_t(x + y);
                    break;
            }
            p[3] = uint8_t(hash >> 24);
        }
    }
}

// The store's own factory, for encoders on a test's pool.
class Factory final : public EncoderStore {
public:
    Factory() : EncoderStore(nullptr, KCaptureFormat) {}
    using EncoderStore::createEncoder;
};

// Every piece of rect as the session sends it: announced, then one by one.
// pieces is the caller's list, reused.
void encodePieces(Encoder& encoder, const Rect& rect, const Image& image, std::vector<Rect>& pieces) {
    pieces.clear();
    encoder.splitRect(rect, pieces);
    encoder.prepareRects(pieces, &image);
    for (const Rect& piece : pieces) {
        std::string error;
        EXPECT_TRUE(encoder.encodeRect(piece, &image, &error)) << error;
    }
}

std::vector<uint8_t> encodedBytes(Encoder& encoder, MemoryLink& link, const Rect& rect, const Image& image) {
    link.clearSent();
    std::vector<Rect> pieces;
    encodePieces(encoder, rect, image, pieces);
    return link.sent();
}

struct Shape {
    const char* name;
    Rect rect;
    Rect area;  // the session's conversion area around rect
};

// Rectangles off every band, tile and piece edge; narrow ones inside a
// whole-width area take the whole-row kernels, as the area converted whole
// would give them.
const Shape KShapes[] = {
    {"WholeFrame", Rect{0, 0, 400, 600}, Rect{0, 0, 400, 600}},
    {"WholeWidthRows", Rect{37, 0, 389, 600}, Rect{37, 0, 389, 600}},
    {"Narrow", Rect{5, 3, 395, 590}, Rect{5, 3, 395, 590}},
    {"NarrowInWholeWidthArea", Rect{5, 3, 395, 590}, Rect{0, 0, 400, 600}},
};

const int KEncodings[] = {Rfb::KZlib, Rfb::KZrle, Rfb::KHextile, Rfb::KCorre};

const FormatCase KFormats[] = {
    {"Rgb565", KRgb565},  // whole-row and narrow kernels round differently
    {"Rgb555RedLow", KRgb555RedLow},
    {"Rgbx32", KRgbx32},
    {"Rgbx32BigEndian", KRgbx32Be},
    {"Bgr24", KBgr24},
    {"Bgr233", KBgr233},
};

using Case = std::tuple<int, FormatCase, Shape, int>;

class PieceConversion : public ::testing::TestWithParam<Case> {};

// Twice in a row, so that the deflate streams carry over as well.
TEST_P(PieceConversion, BytesEqualThoseOfTheAreaConvertedWhole) {
    const auto& [encoding, formatCase, shape, threads] = GetParam();
    const Format& format = formatCase.format;
    Image frame;
    paintScene(frame);
    Color whole;
    ASSERT_TRUE(whole.setPixelFormats(format, KCaptureFormat));
    Image converted;
    converted.setProperties(KFrame, format);
    whole.convert(shape.area, &converted, &frame);

    TaskPool pool(threads);
    MemoryLink expectedLink, actualLink;
    Factory factory;
    const std::unique_ptr<Encoder> reference =
        factory.createEncoder(encoding, setupFor(expectedLink, format, pool));
    const std::unique_ptr<Encoder> byPiece =
        factory.createEncoder(encoding, setupFor(actualLink, format, pool));
    ASSERT_TRUE(reference && byPiece);
    ASSERT_TRUE(byPiece->usesNativeFormat());
    byPiece->setConversionArea(shape.area);
    for (int round = 0; round < 2; ++round) {
        const std::vector<uint8_t> expected = encodedBytes(*reference, expectedLink, shape.rect, converted);
        const std::vector<uint8_t> actual = encodedBytes(*byPiece, actualLink, shape.rect, frame);
        ASSERT_FALSE(expected.empty());
        ASSERT_TRUE(actual == expected)
            << "round " << round << ": " << actual.size() << " bytes against " << expected.size();
    }
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    const Shape& shape = std::get<2>(info.param);
    return "Encoding" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name + "_" +
           shape.name + "_" + std::to_string(std::get<3>(info.param)) + "Threads";
}

INSTANTIATE_TEST_SUITE_P(Encodings, PieceConversion,
                         ::testing::Combine(::testing::ValuesIn(KEncodings), ::testing::ValuesIn(KFormats),
                                            ::testing::ValuesIn(KShapes), ::testing::Values(1, 4)),
                         caseName);

// Raw converts 32-bit client pixels band by band.
INSTANTIATE_TEST_SUITE_P(Raw, PieceConversion,
                         ::testing::Combine(::testing::Values(Rfb::KRaw),
                                            ::testing::Values(FormatCase{"Rgbx32", KRgbx32},
                                                              FormatCase{"Rgbx32BigEndian", KRgbx32Be}),
                                            ::testing::ValuesIn(KShapes), ::testing::Values(1, 4)),
                         caseName);

class PieceConversionMemory : public ::testing::TestWithParam<std::tuple<int, FormatCase>> {};

// A whole frame, the first time: no buffer of the calling thread comes near
// the size of the frame in the client's format (pieces and bands are bounded
// whatever the frame), and the store's converter never fills its whole-frame
// image; the second time nothing is allocated.
TEST_P(PieceConversionMemory, KeepsNoConvertedFrame) {
    const auto& [encoding, formatCase] = GetParam();
    CountingSink sink;
    EncoderStore store(&sink, formatCase.format);
    Encoder* encoder = store.select(encoding);
    ASSERT_NE(encoder, nullptr);
    EXPECT_TRUE(encoder->usesNativeFormat());
    Image frame;
    paintScene(frame, Size{600, 1000});
    const size_t frameBytes = frame.byteCount() / 4 * size_t(formatCase.format.bitsPerPixel / 8);

    std::vector<Rect> pieces;
    startCountingAllocations();
    encodePieces(*encoder, frame.bounds(), frame, pieces);
    size_t largest = 0;
    stopCountingAllocations(&largest);
    EXPECT_GT(sink.length(), 0);
    EXPECT_LT(largest, frameBytes / 2);
    EXPECT_FALSE(store.conversion.converter.converted.hasPixels());

    // Its buffers are kept: a frame soon allocates nothing at all. Which
    // pieces this thread codes itself (and so how far its own scratch has
    // grown) depends on the pool's scheduling, so a later frame may still
    // grow it once; an allocation made on every frame never reaches zero.
    long allocations = -1;
    for (int frameNumber = 0; frameNumber < 10 && allocations != 0; ++frameNumber) {
        startCountingAllocations();
        encodePieces(*encoder, frame.bounds(), frame, pieces);
        allocations = stopCountingAllocations();
    }
    EXPECT_EQ(allocations, 0);
}

INSTANTIATE_TEST_SUITE_P(Encodings, PieceConversionMemory,
                         ::testing::Combine(::testing::ValuesIn(KEncodings),
                                            ::testing::Values(FormatCase{"Rgb565", KRgb565},
                                                              FormatCase{"Rgbx32", KRgbx32})),
                         [](const auto& info) {
                             return "Encoding" + std::to_string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Ordered dither is phased by frame position: its 8-bit pixels stay with the
// session's whole-frame conversion.
TEST(PieceConversionDither, EightBitDitheredPixelsAreConvertedBySession) {
    const bool wasDither = GFXDither;
    for (const int encoding : KEncodings) {
        MemoryLink link;
        EncoderStore store(&link.output(), KBgr233);
        Encoder* encoder = store.select(encoding);
        ASSERT_NE(encoder, nullptr);
        GFXDither = true;
        EXPECT_FALSE(encoder->usesNativeFormat()) << encoding;
        GFXDither = false;
        EXPECT_TRUE(encoder->usesNativeFormat()) << encoding;
    }
    GFXDither = wasDither;
}

}  // namespace
}  // namespace Tavro
