// Hextile and CoRRE pieces announced ahead are coded at once on the task
// pool: the bytes are those of the serial encoder whatever the number of
// threads, the order of the calls or the conversion the pieces need.

#include "engine/frame/CorreEncoder.h"
#include "engine/frame/HextileEncoder.h"
#include "engine/frame/TaskPool.h"
#include "tests/frame/PoolSetup.h"
#include "tests/support/CorreDecoder.h"
#include "tests/support/EncoderTestFormats.h"
#include "tests/support/MemoryLink.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace Tavro {
namespace {

constexpr int32_t KWidth = 700;
constexpr int32_t KHeight = 300;

// The frame in the client's format, as the session hands it to the encoder.
Image converted(const Image& frame, const Format& format) {
    Color converter;
    EXPECT_TRUE(converter.setPixelFormats(format, frame.format));
    Image out;
    out.setProperties(frame.size, format);
    if (converter.path == Color::Same) {
        out.copyFrom(&frame);
    } else {
        converter.convert(frame.bounds(), &out, &frame);
    }
    return out;
}

// A fresh encoder of the given encoding (5 Hextile, 4 CoRRE).
std::unique_ptr<Encoder> makeEncoder(int encoding, const EncoderSetup& setup) {
    if (encoding == 4) return std::make_unique<CorreEncoder>(setup);
    return std::make_unique<HextileEncoder>(setup);
}

using PreparedParam = std::tuple<int, FormatCase>;

class PreparedPieces : public ::testing::TestWithParam<PreparedParam> {};

TEST_P(PreparedPieces, PiecesCodedAheadAreTheSerialBytes) {
    const int encoding = std::get<0>(GetParam());
    const Format& format = std::get<1>(GetParam()).format;
    TaskPool pool(8);
    TaskPool single(1);
    SceneSequence scene(KWidth, KHeight, 17);
    for (int frame = 0; frame < 12; ++frame) {
        const std::vector<Rect>& damage = scene.next();
        const Image source = converted(scene.frame(), format);
        MemoryLink ahead, serial;
        ahead.setLittleEndian(frame % 2 == 0);
        serial.setLittleEndian(frame % 2 == 0);
        const auto parallel = makeEncoder(encoding, setupFor(ahead, format, pool));
        const auto plain = makeEncoder(encoding, setupFor(serial, format, single));
        std::vector<Rect> pieces;
        for (const Rect& rect : damage)
            parallel->splitRect(rect, pieces);
        parallel->prepareRects(pieces, &source);
        std::string error;
        for (const Rect& piece : pieces) {
            ASSERT_TRUE(parallel->encodeRect(piece, &source, &error)) << error;
            ASSERT_TRUE(plain->encodeRect(piece, &source, &error)) << error;
        }
        ASSERT_EQ(ahead.sent(), serial.sent()) << "frame " << frame << ", " << pieces.size() << " pieces";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PreparedPieces,
                         ::testing::Combine(::testing::Values(5, 4), ::testing::ValuesIn(KRoundTripFormats)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == 4 ? "CoRRE_" : "Hextile_") +
                                    std::get<1>(info.param).name;
                         });

// Calls out of the announced order, another image, and pieces that the
// encoder must convert itself all fall back to coding each piece when asked.
TEST(PreparedPiecesFallback, OtherCallsStillGiveTheSerialBytes) {
    TaskPool pool(4);
    TaskPool single(1);
    SceneSequence scene(KWidth, KHeight, 5);
    scene.next();
    const Image& frame = scene.frame();
    const Image copy = converted(frame, frame.format);

    struct Case {
        const char* name;
        Format format;              // the client's; not the frame's means converting
        std::vector<size_t> order;  // indexes of the pieces asked for
        const Image* asked;         // the image of the calls
    } cases[] = {
        {"SkipsOne", KCaptureFormat, {0, 2, 1, 3}, &frame},
        {"AnotherImage", KCaptureFormat, {0, 1, 2}, &copy},
        {"Converting", KRgb565, {0, 1, 2, 3}, &frame},
    };
    for (int encoding : {5, 4}) {
        for (const Case& c : cases) {
            MemoryLink ahead, serial;
            const auto parallel = makeEncoder(encoding, setupFor(ahead, c.format, pool));
            const auto plain = makeEncoder(encoding, setupFor(serial, c.format, single));
            std::vector<Rect> pieces;
            parallel->splitRect(frame.bounds(), pieces);
            ASSERT_GE(pieces.size(), 4u);
            parallel->prepareRects(pieces, &frame);
            std::string error;
            for (size_t index : c.order) {
                ASSERT_TRUE(parallel->encodeRect(pieces[index], c.asked, &error)) << c.name << ": " << error;
                ASSERT_TRUE(plain->encodeRect(pieces[index], c.asked, &error)) << c.name << ": " << error;
            }
            EXPECT_EQ(ahead.sent(), serial.sent()) << encoding << " " << c.name;
        }
    }
}

}  // namespace
}  // namespace Tavro
