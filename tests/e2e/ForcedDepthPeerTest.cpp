// The engine's forced colour depth (-Q, -Q !, -Q @) against real viewers
// that set their own pixel format: TavroServer serves the test pattern,
// vnc_probe (libvncclient) asks for 32-, 16- and 8-bit formats, the
// server's own among them, in every encoding it shares with the engine, and
// TigerVNC's viewer draws on an Xvfb of its own in full colour and in its
// 256-colour format. Every picture must decode to the pattern with each
// channel reduced to the forced depth (5 bits, or 2 with or without the
// ordered dither) in the viewer's own format, pixel for pixel.
//
// libvncclient decodes a 16-bit ZRLE rectangle with a decoder that reads
// every compact pixel one byte apart whenever the server's ServerInit format
// has a green maximum of 31 or less. -Q therefore advertises 5-6-5, whose
// green maximum is 63, and ZRLE reaches every 16-bit client; behind the
// 8-bit format of -Q ! and -Q @ no ZRLE bytes decode alike in libvncclient
// and in the decoders that follow the standard, so a 16-bit client asking
// for ZRLE alone gets raw rectangles there.
#include "tests/e2e/PeerImages.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/PeerPrograms.h"
#include "tests/e2e/XDesktop.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/ReducedDepth.h"

#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {
namespace {

using namespace std::chrono_literals;
using ReducedDepth::Mode;

// Odd on purpose: neither side is a multiple of 16 or 64.
constexpr int32_t KWidth = 803;
constexpr int32_t KHeight = 601;
constexpr const char* KPatternArg = "803x601";
constexpr int KStartMs = 10'000;         // a program coming up
constexpr int KProbeTimeoutMs = 15'000;  // one vnc_probe run, enforced by the probe too
constexpr int KViewerMs = 10'000;        // the viewer drawing the whole pattern
constexpr int KProbeFrames = 3;          // the whole first frame, then incremental updates

// The engine's arguments for each mode.
std::vector<std::string> modeArgs(const Mode& mode) {
    if (mode.force == 1) return {"-Q"};
    return {"-Q", mode.dither ? "@" : "!"};
}

const Mode KModes[] = {ReducedDepth::KRgb555, ReducedDepth::KRgb222, ReducedDepth::KRgb222Dithered};

// ---- expected pixels ------------------------------------------------------------

// How a viewer draws a channel value v of maximum max back into 0..255.
enum class DrawBack { VncProbe, Tigervnc };

uint8_t drawBack(uint32_t v, uint32_t max, DrawBack how) {
    if (max == 255) return uint8_t(v);
    return how == DrawBack::VncProbe ? uint8_t((v * 255 + max / 2) / max) : uint8_t(v * 255 / max);
}

// What a viewer in a format of the given maxima draws for the pattern's
// channel c at (x, y). A format the mode reduces gets the reduced value;
// one with no more bits per channel keeps its own top bits.
uint8_t expectedChannel(uint8_t c, uint32_t max, const Mode& mode, bool reduced, int32_t x, int32_t y,
                        DrawBack how) {
    const uint32_t v =
        reduced ? ReducedDepth::channel(c, max, mode, x, y) : uint32_t(c) >> (8 - std::bit_width(max));
    return drawBack(v, max, how);
}

struct Maxima {
    uint32_t red, green, blue;
};

bool reduces(const Mode& mode, const Maxima& m) {
    auto over = [&](uint32_t max) { return unsigned(std::bit_width(max)) > mode.bits; };
    return over(m.red) || over(m.green) || over(m.blue);
}

// reduced: the picture holds the reduced colours (else each channel's own
// top bits).
::testing::AssertionResult showsReducedPattern(TestPattern& pattern, const Image& frame, const Maxima& maxima,
                                               const Mode& mode, bool reduced, DrawBack how) {
    PatternMatch match;
    std::string error;
    const bool ok = matchPatternBy(
        pattern, frame,
        [&](int32_t x, int32_t y, uint8_t* bgra) {
            bgra[0] = expectedChannel(bgra[0], maxima.blue, mode, reduced, x, y, how);
            bgra[1] = expectedChannel(bgra[1], maxima.green, mode, reduced, x, y, how);
            bgra[2] = expectedChannel(bgra[2], maxima.red, mode, reduced, x, y, how);
        },
        &match, &error);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error;
}

// ---- the harness ------------------------------------------------------------------

class ForcedDepthPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!KTavroServer || ::access(KTavroServer, X_OK) != 0) FAIL() << "TavroServer is not built";
        char pattern[] = "/tmp/tavro-forced-depth-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mScratch = pattern;
        const std::string world = mScratch + "/world";
        ASSERT_TRUE(std::filesystem::create_directory(world));
        std::filesystem::permissions(world, std::filesystem::perms::owner_all);
        ::setenv("TAVRO_SIM_DIR", world.c_str(), 1);
        // The engine serves the test pattern and must see no X server: an
        // earlier test's viewer display, named in DISPLAY by its Xvfb, is
        // gone or taken by another server by now.
        ::unsetenv("DISPLAY");
        mPattern.setSize(Size{KWidth, KHeight});
    }

    void TearDown() override {
        for (auto& probe : mProbes)
            probe->terminate();
        if (mViewer.running()) mViewer.terminate();
        if (HasFailure()) std::cerr << "engine log:\n" << mServer.log() << "\n";
        if (mServer.running()) mServer.terminate();
        mViewerX.reset();
        ::unsetenv("DISPLAY");
        ::unsetenv("TAVRO_SIM_DIR");
        if (!mScratch.empty() && !HasFailure()) {
            std::error_code ignored;
            std::filesystem::remove_all(mScratch, ignored);
        }
    }

    std::string file(const std::string& name) const { return mScratch + "/" + name; }

    void startEngine(const Mode& mode) {
        std::string error;
        mPort = freeLoopbackPort(&error);
        ASSERT_GT(mPort, 0) << error;
        std::vector<std::string> args{KTavroServer, "--port", std::to_string(mPort), "-T", KPatternArg};
        for (const std::string& a : modeArgs(mode))
            args.push_back(a);
        ASSERT_TRUE(mServer.start(args, file("server.log"), &error)) << error;
        ASSERT_TRUE(waitForListen(mServer, mPort, KStartMs, &error)) << error << "\n" << mServer.log();
    }

    std::string target() const { return "127.0.0.1:" + std::to_string(mPort); }

    ChildProcess& startProbe(const std::string& tag, const std::string& encoding, const std::string& format,
                             int frames) {
        mProbes.push_back(std::make_unique<ChildProcess>());
        ChildProcess& probe = *mProbes.back();
        std::string error;
        EXPECT_TRUE(probe.start(
            {KVncProbe, "--encodings", encoding, "--format", format, "--frames", std::to_string(frames),
             "--out", file(tag), "--timeout-ms", std::to_string(KProbeTimeoutMs), target()},
            file(tag + ".log"), &error))
            << error;
        return probe;
    }

    std::string mScratch;
    ChildProcess mServer, mViewer;
    std::vector<std::unique_ptr<ChildProcess>> mProbes;
    std::unique_ptr<tavro_test::Xvfb> mViewerX;
    TestPattern mPattern;
    int mPort = 0;
};

// ---- libvncclient at 32, 16 and 8 bits per pixel ------------------------------------

struct ProbeFormat {
    const char* name;
    const char* spec;  // vnc_probe --format
    int bitsPerPixel;
    Maxima maxima;
};

std::ostream& operator<<(std::ostream& os, const ProbeFormat& f) {
    return os << f.name;
}

const ProbeFormat KProbeFormats[] = {
    {"Rgb888", "32:le-rgb", 32, {255, 255, 255}},
    {"Rgb565", "16:565le", 16, {31, 63, 31}},  // the format -Q advertises
    {"Rgb555", "16:15:le:31,31,31:10,5,0", 16, {31, 31, 31}},
    {"Rgb332", "8:332", 8, {7, 7, 3}},
    {"Rgb222", "8:6:le:3,3,3:4,2,0", 8, {3, 3, 3}},  // the format -Q ! and -Q @ advertise
};

// The encoding a request for ZRLE alone gets.
int zrleServedAs(const Mode& mode, const ProbeFormat& format) {
    return format.bitsPerPixel == 16 && mode.force == 2 ? 0 : 16;
}

using ProbeCase = std::tuple<Mode, ProbeFormat>;

class ForcedDepthProbe : public ForcedDepthPeer, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ForcedDepthProbe, EveryEncodingDecodesToThePatternAtTheReducedDepth) {
    if (!KVncProbe || ::access(KVncProbe, X_OK) != 0) FAIL() << "vnc_probe (libvncclient) is not built";
    const auto& [mode, format] = GetParam();
    ASSERT_NO_FATAL_FAILURE(startEngine(mode));
    // A format the mode does not reduce keeps each channel's own top bits,
    // in the whole first frame as in the narrower updates after it. Under
    // the dither, 8-bit pixels are dithered to their own bits, as the
    // reduction dithers.
    const bool reduced = reduces(mode, format.maxima) || (mode.dither && format.bitsPerPixel == 8);
    const int frames = KProbeFrames;
    const std::vector<std::string> encodings{"raw", "corre", "hextile", "zlib", "zrle"};
    // One probe at a time: the engine keeps few places for one host.
    for (const std::string& encoding : encodings) {
        SCOPED_TRACE(encoding);
        ChildProcess& probe = startProbe(encoding, encoding, format.spec, frames);
        int status = -1;
        ASSERT_TRUE(probe.waitExit(KProbeTimeoutMs + 5'000, &status)) << "vnc_probe hangs";
        ASSERT_EQ(status, 0) << "vnc_probe failed:\n" << probe.log();
        for (int f = 0; f < frames; ++f) {
            const std::string path = file(encoding + "-" + std::to_string(f) + ".ppm");
            Image frame;
            std::string error;
            ASSERT_TRUE(readPpm(path, &frame, &error)) << error;
            EXPECT_TRUE(
                showsReducedPattern(mPattern, frame, format.maxima, mode, reduced, DrawBack::VncProbe))
                << path;
        }
    }
    const std::string log = mServer.log();
    const auto count = [&log](const std::string& needle) {
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    };
    // Each probe's session says whether it reduces the format, and which
    // encoding it chose: the ZRLE probe's ZRLE, or raw where ZRLE would be
    // read apart.
    EXPECT_EQ(count("    reducing to "), reduces(mode, format.maxima) ? encodings.size() : 0u);
    const bool zrle = zrleServedAs(mode, format) == 16;
    EXPECT_EQ(count("    preferred encoding: 16 (ZRLE)"), zrle ? 1u : 0u);
    EXPECT_EQ(count("    preferred encoding: 0"), zrle ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ForcedDepthProbe,
                         ::testing::Combine(::testing::ValuesIn(KModes), ::testing::ValuesIn(KProbeFormats)),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// ---- TigerVNC's viewer ------------------------------------------------------------------

struct ViewerColour {
    const char* name;
    std::vector<std::string> options;  // the viewer's colour options
    Maxima maxima;                     // of the format it then asks for
    const char* asked;                 // the engine's line for that format
};

std::ostream& operator<<(std::ostream& os, const ViewerColour& c) {
    return os << c.name;
}

const ViewerColour KViewerColours[] = {
    {"FullColour", {"-FullColor=1"}, {255, 255, 255}, "    rgb max: (255,255,255)"},
    {"TwoHundredFiftySixColours", {"-FullColor=0", "-LowColorLevel=2"}, {7, 7, 3}, "    rgb max: (7,7,3)"},
};

using ViewerCase = std::tuple<Mode, ViewerColour>;

class ForcedDepthViewer : public ForcedDepthPeer, public ::testing::WithParamInterface<ViewerCase> {
protected:
    // The viewer's window on its own Xvfb, read as a pattern-sized image;
    // false while there is no such window yet.
    bool viewerPicture(Image* out, std::string* error) {
        Picture window;
        if (!viewerWindowPicture(mViewerX->name(), KWidth, KHeight, &window, error)) return false;
        out->setProperties(Size{KWidth, KHeight}, KCaptureFormat);
        for (int32_t row = 0; row < KHeight; ++row) {
            for (int32_t col = 0; col < KWidth; ++col) {
                const uint32_t argb = window.at(col, row);
                uint8_t* p = out->pixel(col, row);
                p[0] = uint8_t(argb);
                p[1] = uint8_t(argb >> 8);
                p[2] = uint8_t(argb >> 16);
                p[3] = 255;
            }
        }
        return true;
    }
};

TEST_P(ForcedDepthViewer, TigervncViewerDrawsThePatternAtTheReducedDepth) {
    TAVRO_REQUIRE_TOOLS("Xvfb", "xwd", "xdotool", "xtigervncviewer");
    const auto& [mode, colour] = GetParam();
    ASSERT_NO_FATAL_FAILURE(startEngine(mode));
    mViewerX = std::make_unique<tavro_test::Xvfb>(KWidth + 96, KHeight + 96);
    ASSERT_TRUE(mViewerX->ok()) << "the viewer's Xvfb did not start";
    std::vector<std::string> argv{toolPath("xtigervncviewer"),
                                  "-display",
                                  mViewerX->name(),
                                  "-SecurityTypes",
                                  "None",
                                  "-geometry",
                                  "+0+0",
                                  "-AutoSelect=0"};
    argv.insert(argv.end(), colour.options.begin(), colour.options.end());
    argv.insert(argv.end(), {"-PreferredEncoding=ZRLE", target()});
    std::string error;
    ASSERT_TRUE(mViewer.start(argv, file("viewer.log"), &error)) << error;

    // The viewer draws its first updates as they come: poll its window until
    // it shows a whole phase of the pattern at the reduced depth.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KViewerMs);
    std::string last;
    for (;;) {
        ASSERT_TRUE(mViewer.running()) << "the viewer ended:\n" << mViewer.log();
        Image picture;
        if (viewerPicture(&picture, &last)) {
            const ::testing::AssertionResult shown =
                showsReducedPattern(mPattern, picture, colour.maxima, mode, true, DrawBack::Tigervnc);
            if (shown) break;
            last = shown.message();
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the viewer does not show the pattern: " << last;
        std::this_thread::sleep_for(50ms);
    }
    const std::string log = mServer.log();
    EXPECT_NE(log.find(colour.asked), std::string::npos);
    EXPECT_NE(log.find("    reducing to "), std::string::npos) << "the viewer's format is reduced";
    EXPECT_NE(log.find("preferred encoding: 16 (ZRLE)"), std::string::npos);
}

// The 256-colour format carries no more than 5 bits a channel: under -Q it
// keeps its plain conversion, which the low-colour mirror tests cover.
std::vector<ViewerCase> viewerCases() {
    std::vector<ViewerCase> cases;
    for (const Mode& mode : KModes) {
        for (const ViewerColour& colour : KViewerColours) {
            if (reduces(mode, colour.maxima)) cases.emplace_back(mode, colour);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Modes, ForcedDepthViewer, ::testing::ValuesIn(viewerCases()),
                         [](const ::testing::TestParamInfo<ViewerCase>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace Tavro::E2e
