// The engine mirroring X screens of every depth and visual class Xvfb
// offers: each test starts its own Xvfb at that depth (an odd width, so the
// server pads its rows), paints a grid of distinct colours on the root, runs
// TavroServer on it and checks that a libvncclient client (vnc_probe, 32 bits
// per pixel) shows what `xwd -root` reads from the X server, each channel
// within one step once both are reduced to the screen's own bits. A
// colormapped screen must follow a cell whose colour changes (which X
// reports as no damage). A screen the capture cannot convert ends the
// engine at once with one line naming its depth and visual class.
//
// A missing tool or program fails the tests (scripts/install-deps installs
// every tool).

#include "engine/frame/Image.h"
#include "tests/e2e/PeerImages.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/PeerPrograms.h"
#include "tests/e2e/XDepthPainter.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/FreePort.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {
namespace {

using namespace std::chrono_literals;

constexpr int32_t KWidth = 333;  // odd: 16- and 8-bit rows are padded by the server
constexpr int32_t KHeight = 207;
constexpr int KStartMs = 10'000;  // a program coming up
constexpr int KMirrorMs = 8'000;  // a client catching up with a change
constexpr int KProbeLifeMs = 60'000;

#define REQUIRE_BUILT(path, what) \
    if (!(path) || ::access((path), X_OK) != 0) FAIL() << what << " is not built";

// `xwd -root` as the X server holds it: raw pixel values in the screen's
// layout and, for colormapped screens, the colormap.
struct RawScreen {
    int width = 0, height = 0;
    int bitsPerPixel = 0;
    int visualClass = 0;
    uint32_t masks[3] = {};  // red, green, blue
    int bitsPerRgb = 0;
    std::vector<uint32_t> pixels;
    std::vector<uint16_t> colours;  // red, green, blue per pixel value (3 x ncolours)
};

bool readRawScreen(RawScreen* out, std::string* error) {
    std::string dump;
    if (tavro_test::runTool({"xwd", "-root", "-silent"}, &dump) != 0 || dump.size() < 100) {
        *error = "xwd -root failed";
        return false;
    }
    const auto* h = reinterpret_cast<const uint8_t*>(dump.data());
    using tavro_test::be32;
    const uint32_t headerSize = be32(h), format = be32(h + 8);
    out->width = int(be32(h + 16));
    out->height = int(be32(h + 20));
    const bool msbFirst = be32(h + 28) != 0;
    out->bitsPerPixel = int(be32(h + 44));
    const uint32_t bytesPerLine = be32(h + 48);
    out->visualClass = int(be32(h + 52));
    for (int i = 0; i < 3; ++i)
        out->masks[i] = be32(h + 56 + 4 * i);
    out->bitsPerRgb = int(be32(h + 68));
    const uint32_t colours = be32(h + 76);
    const int bytes = out->bitsPerPixel / 8;
    const size_t offset = headerSize + size_t(colours) * 12;
    if (format != 2 || (bytes != 1 && bytes != 2 && bytes != 4) ||
        dump.size() < offset + size_t(bytesPerLine) * size_t(out->height)) {
        *error = "an xwd dump this reader does not know";
        return false;
    }
    out->colours.assign(size_t(colours) * 3, 0);
    for (uint32_t i = 0; i < colours; ++i) {
        const uint8_t* c = h + headerSize + size_t(i) * 12;
        const uint32_t pixel = be32(c);
        if (pixel >= colours) continue;
        for (int k = 0; k < 3; ++k)
            out->colours[size_t(pixel) * 3 + size_t(k)] = uint16_t(c[4 + 2 * k] << 8 | c[5 + 2 * k]);
    }
    out->pixels.resize(size_t(out->width) * size_t(out->height));
    for (int y = 0; y < out->height; ++y) {
        const uint8_t* row = h + offset + size_t(y) * bytesPerLine;
        for (int x = 0; x < out->width; ++x) {
            const uint8_t* p = row + size_t(x) * size_t(bytes);
            uint32_t v = 0;
            for (int i = 0; i < bytes; ++i)
                v = msbFirst ? v << 8 | p[i] : v | uint32_t(p[i]) << (8 * i);
            out->pixels[size_t(y) * size_t(out->width) + size_t(x)] = v;
        }
    }
    return true;
}

constexpr int KTrueColor = 4;

// Empty when every pixel of the client's picture (0xFFRRGGBB words, the
// screen's size) is the screen's within one step of the screen's bits per
// channel; otherwise the count of bad pixels and the first of them.
std::string screenDifference(const RawScreen& screen, const Image& got) {
    if (got.size.width != screen.width || got.size.height != screen.height)
        return "the client's picture is " + std::to_string(got.size.width) + "x" +
               std::to_string(got.size.height);
    int64_t bad = 0;
    std::string first;
    for (int y = 0; y < screen.height; ++y) {
        for (int x = 0; x < screen.width; ++x) {
            const uint32_t raw = screen.pixels[size_t(y) * size_t(screen.width) + size_t(x)];
            const uint8_t* p = got.pixel(x, y);
            const int client[3] = {p[2], p[1], p[0]};
            bool ok = true;
            for (int k = 0; k < 3 && ok; ++k) {
                int bits = 0, truth = 0;
                if (screen.visualClass == KTrueColor) {
                    const uint32_t mask = screen.masks[k];
                    bits = __builtin_popcount(mask);
                    truth = int((raw & mask) >> __builtin_ctz(mask));
                } else {
                    bits = 16;
                    truth =
                        raw * 3 + 2 < screen.colours.size() ? screen.colours[size_t(raw) * 3 + size_t(k)] : 0;
                    if (screen.bitsPerRgb > 0 && screen.bitsPerRgb < 16) {
                        truth >>= 16 - screen.bitsPerRgb;
                        bits = screen.bitsPerRgb;
                    }
                }
                // Both to the screen's bits (at most the client's 8).
                const int common = std::min(bits, 8);
                const int a = truth >> (bits - common);
                const int b = client[k] >> (8 - common);
                ok = std::abs(a - b) <= 1;
            }
            if (ok) continue;
            if (bad++ == 0) {
                char text[128];
                std::snprintf(text, sizeof text, "first at %d,%d: screen 0x%X, client %02X%02X%02X", x, y,
                              raw, client[0], client[1], client[2]);
                first = text;
            }
        }
    }
    return bad == 0 ? std::string() : std::to_string(bad) + " pixels differ, " + first;
}

class XDepth : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRO_REQUIRE_TOOLS("Xvfb", "xwd", "xprop");
        REQUIRE_BUILT(KTavroServer, "TavroServer");
        char pattern[] = "/tmp/tavro-xdepth-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mScratch = pattern;
        const std::string world = mScratch + "/world";
        ASSERT_TRUE(std::filesystem::create_directory(world));
        std::filesystem::permissions(world, std::filesystem::perms::owner_all);
        ::setenv("TAVRO_SIM_DIR", world.c_str(), 1);
    }

    void TearDown() override {
        for (ChildProcess* child : {&mProbe, &mServer})
            if (child->running()) child->terminate();
        mPainter.reset();
        mX.reset();
        ::unsetenv("TAVRO_SIM_DIR");
        std::error_code ignored;
        if (!mScratch.empty()) std::filesystem::remove_all(mScratch, ignored);
    }

    std::string file(const std::string& name) const { return mScratch + "/" + name; }

    void startX(int depth, const std::vector<std::string>& extra) {
        mX = std::make_unique<tavro_test::Xvfb>(KWidth, KHeight, extra, depth);
        ASSERT_TRUE(mX->ok()) << "Xvfb at depth " << depth << " did not start";
        mPainter = std::make_unique<XPainter>(mX->name());
        ASSERT_TRUE(mPainter->ok());
    }

    void startEngine() {
        mPort = Tavro::testing::freeServerPort();
        std::string error;
        ASSERT_TRUE(mServer.start({KTavroServer, "--port", std::to_string(mPort), "-R",
                                   std::to_string(KWidth), std::to_string(KHeight)},
                                  file("server.log"), &error))
            << error;
        ASSERT_TRUE(waitForListen(mServer, mPort, KStartMs, &error)) << error << "\n" << mServer.log();
    }

    void startProbe() {
        REQUIRE_BUILT(KVncProbe, "vnc_probe (libvncclient)");
        std::string error;
        ASSERT_TRUE(mProbe.start({KVncProbe, "--encodings", "raw", "--format", "32:le-rgb", "--frames",
                                  "1000000", "--overwrite", "--out", file("probe"), "--timeout-ms",
                                  std::to_string(KProbeLifeMs), "127.0.0.1:" + std::to_string(mPort)},
                                 file("probe.log"), &error))
            << error;
    }

    // The probe's latest picture matches the screen within KMirrorMs.
    void expectMirrored(const std::string& step) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KMirrorMs);
        std::string last;
        for (;;) {
            RawScreen screen;
            Image got;
            std::string error;
            ASSERT_TRUE(readRawScreen(&screen, &error)) << error;
            if (!mProbe.running()) {
                FAIL() << "vnc_probe ended: " << mProbe.log() << "\nengine log:\n" << mServer.log();
            } else if (!readPpm(file("probe.ppm"), &got, &error)) {
                last = error;
            } else {
                last = screenDifference(screen, got);
                if (last.empty()) return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                FAIL() << "after " << step << " the client does not show the screen: " << last
                       << "\nengine log:\n"
                       << mServer.log();
            }
            std::this_thread::sleep_for(30ms);
        }
    }

    std::string mScratch;
    std::unique_ptr<tavro_test::Xvfb> mX;
    std::unique_ptr<XPainter> mPainter;
    ChildProcess mServer, mProbe;
    int mPort = 0;
};

struct DepthRow {
    const char* name;
    int depth;
    std::vector<std::string> xvfb;  // further Xvfb arguments (-cc: the default visual class)
    bool shm = true;                // false: the grab goes through XGetSubImage
};

std::ostream& operator<<(std::ostream& out, const DepthRow& row) {
    return out << row.name;
}

const DepthRow KDepths[] = {
    {"Depth16", 16, {}},
    {"Depth15", 15, {}},
    {"Depth24", 24, {}},
    {"Depth30", 30, {}},
    {"Depth8PseudoColor", 8, {}},
    {"Depth8TrueColor", 8, {"-cc", "4"}},
    {"Depth8StaticGray", 8, {"-cc", "0"}},
    {"Depth16WithoutShm", 16, {}, false},
    {"Depth8PseudoColorWithoutShm", 8, {}, false},
};

class XDepthMirror : public XDepth, public ::testing::WithParamInterface<DepthRow> {};

TEST_P(XDepthMirror, ClientShowsTheScreenWithinOneStepOfItsBits) {
    const DepthRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startX(row.depth, row.xvfb));
    std::string error;
    ASSERT_TRUE(mPainter->paintGrid(12, &error)) << error;
    if (!row.shm) {
        std::FILE* world = std::fopen(file("world/capture.json").c_str(), "w");
        ASSERT_NE(world, nullptr);
        std::fputs("{\"shm\": false}\n", world);
        std::fclose(world);
    }
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(startProbe());
    ASSERT_NO_FATAL_FAILURE(expectMirrored("connecting"));
    // Changes after the first picture come through the damage path: the
    // whole screen, then a small area away from the screen's edges, in a
    // colour the grid has (a colormap that gains a colour is taken whole).
    ASSERT_TRUE(mPainter->paintGrid(7, &error)) << error;
    ASSERT_NO_FATAL_FAILURE(expectMirrored("painting another grid"));
    ASSERT_TRUE(mPainter->fillRect(101, 51, 37, 23, 0xFFFF, 0, 0, &error)) << error;
    expectMirrored("filling a small rectangle");
}

INSTANTIATE_TEST_SUITE_P(Screens, XDepthMirror, ::testing::ValuesIn(KDepths),
                         [](const auto& info) { return std::string(info.param.name); });

// X reports no damage when a colormap cell changes colour: the client still
// gets the new colour.
TEST_F(XDepth, ColormappedScreenFollowsAChangedCell) {
    ASSERT_NO_FATAL_FAILURE(startX(8, {}));
    std::string error;
    ASSERT_TRUE(mPainter->paintGrid(6, &error)) << error;
    ASSERT_TRUE(mPainter->paintWritableCell(40, 30, 120, 90, 0x2000, 0x9000, 0xE000, &error)) << error;
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(startProbe());
    ASSERT_NO_FATAL_FAILURE(expectMirrored("connecting"));
    ASSERT_TRUE(mPainter->recolourWritableCell(0xF000, 0x1000, 0x4000, &error)) << error;
    ASSERT_NO_FATAL_FAILURE(expectMirrored("recolouring a cell"));
    Image got;
    ASSERT_TRUE(readPpm(file("probe.ppm"), &got, &error)) << error;
    const uint8_t* p = got.pixel(100, 70);
    EXPECT_EQ(p[2], 0xF0);
    EXPECT_EQ(p[1], 0x10);
    EXPECT_EQ(p[0], 0x40);
}

// A screen the capture cannot convert: one line naming it, status 1, and no
// start of serving.
TEST_F(XDepth, ScreenTheCaptureRefusesEndsTheEngineWithOneLine) {
    struct Case {
        int depth;
        const char* named;
    };
    for (const Case& c : {Case{24, "depth 24 DirectColor"}, Case{16, "depth 16 DirectColor"}}) {
        ASSERT_NO_FATAL_FAILURE(startX(c.depth, {"-cc", "5"}));
        mPort = Tavro::testing::freeServerPort();
        std::string error;
        ASSERT_TRUE(
            mServer.start({KTavroServer, "--port", std::to_string(mPort)}, file("server.log"), &error))
            << error;
        int status = -1;
        ASSERT_TRUE(mServer.waitExit(KStartMs, &status)) << "the engine still runs:\n" << mServer.log();
        EXPECT_EQ(status, 1);
        const std::string log = mServer.log();
        const std::string line =
            "[host] X display " + mX->name() + " is " + c.named + ", which cannot be captured: ";
        const size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "said more than once:\n" << log;
        EXPECT_NE(log.find("; stopping\n", at), std::string::npos) << log;
        EXPECT_EQ(log.find("started server"), std::string::npos) << log;
        EXPECT_EQ(log.find("loaded plugin"), std::string::npos) << "a capture back end was made:\n" << log;
        mPainter.reset();
        mX.reset();
    }
}

}  // namespace
}  // namespace Tavro::E2e
