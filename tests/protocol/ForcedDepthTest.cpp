// A forced colour depth (-Q, -Q !, -Q @) against clients that set their own
// pixel format: the session keeps the format the client decodes in and sends
// it the reduced colours, through every encoding that writes pixels in it.
// Each update is read back as the client reads it and its picture compared,
// pixel by pixel, with the source reduced by the rule alone; a second update
// of a narrow area keeps the dither's phase of the frame.
#include "engine/frame/FrameBus.h"
#include "engine/frame/Image.h"
#include "engine/protocol/RfbProtocol.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/FakeCapture.h"
#include "tests/support/ReducedDepth.h"
#include "tests/support/UpdateDecoder.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace Tavro {
namespace {

using namespace std::chrono_literals;
using ReducedDepth::Mode;
using testing::ClientBytes;
using testing::formatBytes;
using testing::GlobalsGuard;
using testing::SessionRig;

constexpr auto KWait = 5s;  // upper bound of every event wait

// 70 x 21 crosses the 64-pixel ZRLE tile and the 16-pixel Hextile tile:
// ramps in every channel, and noise, so tiles are solid, paletted and raw.
Image makePicture(uint32_t seed) {
    Image picture;
    picture.setProperties(Size{70, 21}, KCaptureFormat);
    uint32_t noise = seed;
    for (int32_t y = 0; y < 21; ++y) {
        for (int32_t x = 0; x < 70; ++x) {
            uint8_t* p = picture.pixel(x, y);
            noise = noise * 1103515245u + 12345u;
            if (y < 7) {
                p[0] = uint8_t(x * 255 / 69);
                p[1] = uint8_t(255 - x * 255 / 69);
                p[2] = uint8_t(y * 40);
            } else if (y < 14) {
                p[0] = p[1] = p[2] = uint8_t(x * 3 + y);  // greys, near-grey steps
            } else {
                p[0] = uint8_t(noise >> 8);
                p[1] = uint8_t(noise >> 16);
                p[2] = uint8_t(noise >> 24);
            }
            p[3] = 0xFF;
        }
    }
    return picture;
}

struct FormatCase {
    const char* name;
    Format format;
};

std::ostream& operator<<(std::ostream& os, const FormatCase& c) {
    return os << c.name;
}

const FormatCase KClientFormats[] = {
    {"Bgrx32", KCaptureFormat},
    {"Rgbx32BigEndian", Format{32, 24, 1, 1, 255, 255, 255, 0, 8, 16, {0, 0, 0}}},
    {"Rgb565", Format{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}}},
    {"Bgr233", Format{8, 8, 0, 1, 7, 7, 3, 0, 3, 6, {0, 0, 0}}},
    {"Rgb222", Format{8, 6, 0, 1, 3, 3, 3, 4, 2, 0, {0, 0, 0}}},  // the format -Q ! and -Q @ advertise
};

struct EncodingCase {
    const char* name;
    int32_t number;
};

std::ostream& operator<<(std::ostream& os, const EncodingCase& c) {
    return os << c.name;
}

const EncodingCase KEncodings[] = {
    {"Raw", 0}, {"CoRRE", 4}, {"Hextile", 5}, {"Zlib", 6}, {"ZlibHex", 8}, {"ZRLE", 16},
};

const Mode KModes[] = {ReducedDepth::KRgb555, ReducedDepth::KRgb222, ReducedDepth::KRgb222Dithered};

// A session past its handshake on a memory link, fed by a scripted capture
// through a real frame bus; the client's picture is kept by a decoder.
class ForcedRig {
public:
    ForcedRig(const Mode& mode, const Format& format, const std::vector<int32_t>& encodings)
        : capture(installPermitCapture(bus)), rig(false, &bus), decoder(false, format) {
        GForcePixelFormat = mode.force;
        GFXDither = mode.dither;
        rig.session->handshakeStage = 4;
        ClientBytes in;
        in.u8(0).raw({0, 0, 0});
        for (uint8_t b : formatBytes(format))
            in.u8(b);
        in.setEncodings(encodings);
        rig.feed(in);
        rig.pump();
    }
    ~ForcedRig() {
        rig.session.reset();
        bus.set(nullptr);
    }

    // The session loop's update step until an update is on the wire (a pass
    // that finds the capture lock taken writes nothing and is called again),
    // then that update read into the client's picture.
    ::testing::AssertionResult update(bool incremental, const Rect& area) {
        rig.session->noteRequest(incremental ? 1 : 0, uint16_t(area.left), uint16_t(area.top),
                                 uint16_t(area.width()), uint16_t(area.height()));
        const size_t from = rig.link->sent().size();
        const auto deadline = std::chrono::steady_clock::now() + KWait;
        while (rig.link->sent().size() == from) {
            if (!rig.session->link) return ::testing::AssertionFailure() << "the session dropped the client";
            if (std::chrono::steady_clock::now() >= deadline)
                return ::testing::AssertionFailure() << "no update within " << KWait.count() << " s";
            rig.session->takeFrame();
            std::vector<Rect>& regions = IProtocol::cleanupVector();
            rig.session->buildUpdateRegions(regions, rig.session->updateIncremental != 0);
            if (!regions.empty()) rig.session->sendVideo(regions);
        }
        RecordSource wire(rig.link->sent(), from);
        DecodedUpdate decoded;
        std::string why;
        if (!decoder.readUpdate(wire, &decoded, &why)) return ::testing::AssertionFailure() << why;
        if (!wire.atEnd()) return ::testing::AssertionFailure() << "bytes after the update";
        return ::testing::AssertionSuccess();
    }

    FrameBus bus;
    FakeCapture* capture;
    SessionRig rig;
    UpdateDecoder decoder;
};

using Case = std::tuple<Mode, FormatCase, EncodingCase>;

class ForcedDepth : public ::testing::TestWithParam<Case> {};

TEST_P(ForcedDepth, TheClientsFormatCarriesTheReducedColoursWholeAndInPieces) {
    GlobalsGuard guard;
    const auto& [mode, client, encoding] = GetParam();
    ForcedRig r(mode, client.format, {encoding.number});
    RfbProtocol& s = *r.rig.session;
    ASSERT_NE(s.link, nullptr);
    ASSERT_TRUE(s.clientFormat.isEqualTo(client.format)) << "the session must keep the client's format";
    ASSERT_EQ(s.preferredEncoding, encoding.number);

    const Image first = makePicture(1);
    ASSERT_TRUE(r.decoder.setScreen(first.size.width, first.size.height));
    ASSERT_TRUE(publishWholeThrough(r.bus, *r.capture, first, std::chrono::milliseconds(KWait)));
    ASSERT_TRUE(r.update(false, first.bounds()));
    const ClientPicture& picture = r.decoder.picture();
    EXPECT_TRUE(ReducedDepth::holdsReduced(picture.pixels.data(), picture.width, client.format, first,
                                           first.bounds(), mode));

    // A change off the frame's origin: the pieces of the next update are
    // narrow and start at odd places.
    Image second;
    second.setProperties(first.size, first.format);
    second.copyFrom(&first);
    const Rect changed{5, 9, 18, 45};
    const Image noise = makePicture(77);
    second.copyFrom(&noise, changed.left, changed.top + 2, changed);
    Region damage;
    damage.addRect(changed);
    ASSERT_TRUE(
        publishThrough(r.bus, *r.capture, second, damage, ScreenMoves{}, std::chrono::milliseconds(KWait)));
    ASSERT_TRUE(r.update(true, second.bounds()));
    EXPECT_TRUE(ReducedDepth::holdsReduced(picture.pixels.data(), picture.width, client.format, second,
                                           second.bounds(), mode));
}

// Every mode, format and encoding (a format of no more bits per channel
// than the mode keeps its own top bits, in pieces as whole), but ZRLE for
// 16-bit formats behind the 8-bit advertised format, which the session
// passes over (below).
std::vector<Case> forcedCases() {
    std::vector<Case> cases;
    for (const Mode& mode : KModes) {
        for (const FormatCase& client : KClientFormats) {
            for (const EncodingCase& encoding : KEncodings) {
                if (encoding.number == 16 && client.format.bitsPerPixel == 16 && mode.force == 2) continue;
                cases.emplace_back(mode, client, encoding);
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Clients, ForcedDepth, ::testing::ValuesIn(forcedCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name + "_" + std::get<2>(info.param).name;
                         });

// ---- a held session through a change of the screen's shape ----------------------
// The capture fits a screen of another shape into the served size: after a
// change the frame is the new screen between black bars (or cropped to the
// whole frame), published whole, and a paint on the screen then changes the
// screen's part alone. A session held in the 2-2-2 format that -Q !
// advertises shows the fitted screen at 2 bits after both, whatever the
// area of the update.

constexpr Size KServed{1024, 768};

struct ShapeRow {
    const char* name;
    Rect screen;  // where the fitted screen lies in the served frame
};

std::ostream& operator<<(std::ostream& os, const ShapeRow& r) {
    return os << r.name;
}

// 333x777, 200x700 and 1280x1024 fitted into 1024x768 between bars;
// 1050x790 cropped to it.
const ShapeRow KShapes[] = {
    {"Narrow333x777", Rect{0, 347, 768, 676}},
    {"Narrow200x700", Rect{0, 402, 768, 621}},
    {"Large1280x1024", Rect{0, 32, 768, 992}},
    {"Cropped1050x790", Rect{0, 0, 768, 1024}},
};

// The served frame: black, with ramps and noise over screen, which cross
// every step of every channel.
Image makeFrame(const Rect& screen, uint32_t seed) {
    Image frame;
    frame.setProperties(KServed, KCaptureFormat);
    uint32_t noise = seed;
    for (int32_t y = 0; y < KServed.height; ++y) {
        for (int32_t x = 0; x < KServed.width; ++x) {
            uint8_t* p = frame.pixel(x, y);
            p[0] = p[1] = p[2] = 0;
            p[3] = 0xFF;
            if (x < screen.left || x >= screen.right || y < screen.top || y >= screen.bottom) continue;
            noise = noise * 1103515245u + 12345u;
            p[0] = uint8_t(x + seed * 40);
            p[1] = uint8_t(y + x / 4);
            p[2] = uint8_t(noise >> 24);
        }
    }
    return frame;
}

using ShapeCase = std::tuple<ShapeRow, EncodingCase>;

class ForcedDepthShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ForcedDepthShapes, AHeldTwoBitSessionShowsTheFittedScreenAfterTheChangeAndAPaint) {
    GlobalsGuard guard;
    const auto& [shape, encoding] = GetParam();
    const Mode& mode = ReducedDepth::KRgb222;
    const Format rgb222{8, 6, 0, 1, 3, 3, 3, 4, 2, 0, {0, 0, 0}};
    ForcedRig r(mode, rgb222, {encoding.number});
    ASSERT_NE(r.rig.session->link, nullptr);
    ASSERT_EQ(r.rig.session->preferredEncoding, encoding.number);
    ASSERT_TRUE(r.decoder.setScreen(KServed.width, KServed.height));
    const ClientPicture& picture = r.decoder.picture();
    const Rect whole{0, 0, KServed.height, KServed.width};

    const Image wide = makeFrame(whole, 1);
    ASSERT_TRUE(publishWholeThrough(r.bus, *r.capture, wide, std::chrono::milliseconds(KWait)));
    ASSERT_TRUE(r.update(false, whole));
    EXPECT_TRUE(ReducedDepth::holdsReduced(picture.pixels.data(), picture.width, rgb222, wide, whole, mode))
        << "before the change";

    const Image fitted = makeFrame(shape.screen, 2);
    ASSERT_TRUE(publishWholeThrough(r.bus, *r.capture, fitted, std::chrono::milliseconds(KWait)));
    ASSERT_TRUE(r.update(true, whole));
    EXPECT_TRUE(ReducedDepth::holdsReduced(picture.pixels.data(), picture.width, rgb222, fitted, whole, mode))
        << "after the change";

    const Image painted = makeFrame(shape.screen, 3);
    Region damage;
    damage.addRect(shape.screen);
    ASSERT_TRUE(
        publishThrough(r.bus, *r.capture, painted, damage, ScreenMoves{}, std::chrono::milliseconds(KWait)));
    ASSERT_TRUE(r.update(true, whole));
    EXPECT_TRUE(
        ReducedDepth::holdsReduced(picture.pixels.data(), picture.width, rgb222, painted, whole, mode))
        << "after a paint on the screen";
}

const EncodingCase KShapeEncodings[] = {{"Raw", 0}, {"Hextile", 5}, {"ZRLE", 16}};

INSTANTIATE_TEST_SUITE_P(Changes, ForcedDepthShapes,
                         ::testing::Combine(::testing::ValuesIn(KShapes),
                                            ::testing::ValuesIn(KShapeEncodings)),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// JPEG keeps every colour of its picture: a client listing it first gets
// the next pixel encoding it lists instead.
TEST(ForcedDepthEncodings, JpegIsPassedOverForTheNextPixelEncoding) {
    GlobalsGuard guard;
    ForcedRig r(ReducedDepth::KRgb555, KCaptureFormat, {21, 16});
    EXPECT_EQ(r.rig.session->preferredEncoding, 16);
}

// ZRLE for a 16-bit client behind the 8-bit 2-2-2 format that -Q ! and -Q @
// advertise: libvncclient would read its compact pixels one byte apart, so
// the client's next encoding is chosen. Behind -Q's 5-6-5 it is ZRLE.
TEST(ForcedDepthEncodings, ZrleForSixteenBitsIsPassedOverBehindTheEightBitFormat) {
    const Format rgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};
    const Format bgr233{8, 8, 0, 1, 7, 7, 3, 0, 3, 6, {0, 0, 0}};
    const struct {
        Mode mode;
        Format format;
        int32_t chosen;
    } cases[] = {
        {ReducedDepth::KRgb222, rgb565, 5},          {ReducedDepth::KRgb222Dithered, rgb565, 5},
        {ReducedDepth::KRgb555, rgb565, 16},         {ReducedDepth::KRgb222, bgr233, 16},
        {ReducedDepth::KRgb222, KCaptureFormat, 16},
    };
    for (const auto& c : cases) {
        GlobalsGuard guard;
        ForcedRig r(c.mode, c.format, {16, 5, 0});
        EXPECT_EQ(r.rig.session->preferredEncoding, c.chosen) << c.mode.name << " " << c.format.bitsPerPixel;
    }
}

}  // namespace
}  // namespace Tavro
