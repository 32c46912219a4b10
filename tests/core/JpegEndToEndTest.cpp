// JPEG (encoding 21) through the engine program: TavroServer serves its test
// pattern and several clients at once, each in its own 32-bit pixel format,
// ask for encoding 21 only and request full updates over several ticks.
// Every rectangle is read off the wire, decoded with libjpeg and placed into
// the client's picture, which must cover the frame exactly once, in the
// rectangles the encoder cuts, and match the pattern's picture of the tick it
// shows within a minimum PSNR, and every rectangle must be about as faithful
// as libjpeg-turbo's own encode of the true block at the quality and sampling
// its JPEG declares.
//
// Outside the tablet's own protocol mode no length precedes a JPEG: its end
// marker closes the rectangle body, so the client walks the JPEG's segments
// to find where the next rectangle header starts. (The tablet's own mode is
// not run here: it starts the LAN beacon at launch, which broadcasts.)
#include "engine/frame/Image.h"
#include "engine/mac/TestPattern.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/EngineProcess.h"
#include "tests/core/RfbTestClient.h"
#include "tests/frame/JpegTestDecoder.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <turbojpeg.h>
#include <vector>

namespace Tavro {
namespace {

using testing::EngineProcess;
using testing::freePort;
using testing::RfbTestClient;

// The pattern is wider than two tiles and taller than one, and no side is a
// multiple of 8 or 16, so tiles are cut at the frame's edges and JPEG blocks
// are padded.
constexpr int KWidth = 603;
constexpr int KHeight = 365;
constexpr int KTileSide = 256;        // the tiled encoder's largest tile
constexpr int KTicksToSee = 3;        // distinct pattern ticks each client must be shown
constexpr int KMaxUpdates = 60;       // bound on the full updates one client requests
constexpr int KRunDeadlineMs = 6000;  // bound on the updates of one client
constexpr int KReadTimeoutMs = 3000;  // bound on every wait for the engine's bytes
// Minimum PSNR in dB of the assembled picture against the pattern: when
// every JPEG keeps full chroma (the plain encoder at quality 75 measures
// 28.0 dB on this pattern, at 90 34.7 dB, the tiled encoder about 40 dB), and
// when some are subsampled (the pattern's one-pixel colour detail loses much
// to halved chroma: libjpeg-turbo's own 4:2:2 encode of it scores 20.8 dB at
// quality 75 and 21.4 dB at 90).
constexpr double KMinPicturePsnr = 27.0;
constexpr double KMinSubsampledPicturePsnr = 20.0;
// How far below libjpeg-turbo's own encode of the true block, at the quality
// and sampling the received JPEG declares, a rectangle may score.
constexpr double KMaxLossBelowReference = 0.5;

using RectKey = std::tuple<int, int, int, int>;  // x, y, width, height

// PSNR over the colour channels of a block: got holds packed RGB rows of a
// whole picture, want the pattern's picture in the capture layout (blue,
// green, red, unused).
double blockPsnr(const std::vector<uint8_t>& got, const Image& want, int x0, int y0, int w, int h) {
    double sum = 0;
    for (int y = y0; y < y0 + h; ++y) {
        const uint8_t* g = got.data() + (size_t(y) * KWidth + size_t(x0)) * 3;
        const uint8_t* p = want.pixel(x0, y);
        for (int x = 0; x < w; ++x, g += 3, p += 4) {
            for (int c = 0; c < 3; ++c) {
                const double d = double(g[c]) - double(p[2 - c]);
                sum += d * d;
            }
        }
    }
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * 3.0 * double(w) * double(h) / sum);
}

// The quality whose standard luma table the JPEG carries; 0 when none fits.
int qualityOf(const TestJpeg::Decoded& jpeg) {
    for (int q = 1; q <= 100; ++q) {
        if (TestJpeg::hasQuality(jpeg, q)) return q;
    }
    return 0;
}

// The pixel format a client asks for, as the wire lays it out; none keeps
// the server's.
struct ClientFormat {
    const char* name;
    bool set;
    uint8_t format[16];
};
constexpr ClientFormat KServerPixelFormat{"server format", false, {}};
// 32 bits a pixel, depth 24, true colour, maxima 255: red in the low byte,
// and the server's layout stored most significant byte first.
constexpr ClientFormat KRgbxLittle{"32-bit RGBX", true, {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16}};
constexpr ClientFormat KBgrxBig{"32-bit big-endian", true, {32, 24, 1, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0}};

// What one engine configuration must deliver.
struct EngineCase {
    const char* name;
    QStringList args;                   // beyond port and test pattern
    std::vector<ClientFormat> clients;  // served at the same time
    bool tiled;                         // the tiled encoder serves 21 (no -y)
    int quality;                        // every JPEG's quality; 0: the tile analysis decides
    int lumaH;                          // every JPEG's luma sampling across (1: 4:4:4); 0: not checked
    std::vector<std::string> reports;   // the slow-conversion reports the engine must write, once each
};

// Names the case in test output.
void PrintTo(const EngineCase& c, std::ostream* os) {
    *os << c.name;
}

struct ViewerStats {
    int updates = 0;
    std::set<int32_t> phases;
    double worstPicture = 99.0;
    double worstRect = 99.0;
    double worstLoss = -99.0;  // rectangle's PSNR below the reference encode's, dB
};

// One client session: reads, decodes and checks full updates on its own
// thread. Checks end run() with the first failure's text, so that a failing
// client never throws across its thread.
class JpegViewer {
public:
    JpegViewer(uint16_t port, const ClientFormat& format, const EngineCase& engine)
        : mPort(port), mFormat(format), mEngine(engine), mClient(KReadTimeoutMs) {
        mPattern.setSize(Size{KWidth, KHeight});
        mWant.setProperties(Size{KWidth, KHeight}, KCaptureFormat);
        mSeen.setProperties(Size{KWidth, KHeight}, KCaptureFormat);
        mPicture.assign(size_t(KWidth) * KHeight * 3, 0);
        mReference.assign(size_t(KWidth) * KHeight * 3, 0);
        mCover.assign(size_t(KWidth) * KHeight, 0);
        for (int y = 0; y < KHeight; y += KTileSide) {
            for (int x = 0; x < KWidth; x += KTileSide)
                mTiles.insert({x, y, std::min(KTileSide, KWidth - x), std::min(KTileSide, KHeight - y)});
        }
        mTurbo = tjInitCompress();
        mTurboCapacity = tjBufSize(KWidth, KHeight, TJSAMP_444);
        mTurboOut = tjAlloc(int(mTurboCapacity));
    }
    ~JpegViewer() {
        if (mTurbo) tjDestroy(mTurbo);
        tjFree(mTurboOut);
    }

    // "" when every update passed.
    std::string run() {
        if (!mTurbo || !mTurboOut) return "TurboJPEG unavailable";
        RfbTestClient::ServerInit init;
        if (!mClient.connectTo(mPort) || !mClient.handshake(&init)) return "no connection or handshake";
        if (init.width != KWidth || init.height != KHeight) return "ServerInit has another size";
        if (mFormat.set && !mClient.setPixelFormat(mFormat.format)) return "SetPixelFormat not sent";
        if (!mClient.setEncodings({21})) return "SetEncodings not sent";
        QElapsedTimer clock;
        clock.start();
        while (int(stats.phases.size()) < KTicksToSee) {
            if (stats.updates == KMaxUpdates || clock.elapsed() > KRunDeadlineMs) {
                return "only " + std::to_string(stats.phases.size()) + " ticks in " +
                       std::to_string(stats.updates) + " full updates";
            }
            if (!mClient.requestUpdate(false, KWidth, KHeight)) return "request not sent";
            ++stats.updates;
            const std::string failure = readUpdate();
            if (!failure.empty()) return "update " + std::to_string(stats.updates) + ": " + failure;
            const std::string mismatch = checkPicture();
            if (!mismatch.empty()) return "update " + std::to_string(stats.updates) + ": " + mismatch;
        }
        return "";
    }

    ViewerStats stats;

private:
    struct Piece {
        DecodedRect rect;
        TestJpeg::Decoded jpeg;
    };

    static std::string where(const DecodedRect& r) {
        return "rectangle " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) +
               "x" + std::to_string(r.h);
    }

    // Reads one FramebufferUpdate of JPEG rectangles into mPieces and paints
    // them into mPicture, counting how often each pixel is painted.
    std::string readUpdate() {
        DecodedUpdate update;
        std::string why;
        if (!mClient.decodeUpdate(&update, &why)) return "no FramebufferUpdate: " + why;
        std::fill(mCover.begin(), mCover.end(), uint8_t(0));
        mPieces.clear();
        for (DecodedRect& rect : update.rects) {
            Piece piece;
            piece.rect = std::move(rect);
            const auto& r = piece.rect;
            if (r.encoding != 21) return where(r) + " has encoding " + std::to_string(r.encoding);
            if (r.w <= 0 || r.h <= 0 || r.x + r.w > KWidth || r.y + r.h > KHeight)
                return where(r) + " is outside";
            piece.jpeg = TestJpeg::decode(r.body);
            if (!piece.jpeg.ok) return where(r) + ": libjpeg refused the JPEG";
            if (piece.jpeg.width != r.w || piece.jpeg.height != r.h || piece.jpeg.components != 3) {
                return where(r) + ": the JPEG is " + std::to_string(piece.jpeg.width) + "x" +
                       std::to_string(piece.jpeg.height) + " with " + std::to_string(piece.jpeg.components) +
                       " components";
            }
            for (int y = 0; y < r.h; ++y) {
                std::copy_n(piece.jpeg.pixels.data() + size_t(y) * size_t(r.w) * 3, size_t(r.w) * 3,
                            mPicture.data() + (size_t(r.y + y) * KWidth + size_t(r.x)) * 3);
                for (int x = 0; x < r.w; ++x)
                    ++mCover[size_t(r.y + y) * KWidth + size_t(r.x + x)];
            }
            mPieces.push_back(std::move(piece));
        }
        return "";
    }

    // The tick the picture shows (modulo the pattern's period), read from its
    // checkerboard; renders that tick's picture into mWant.
    int32_t phaseOfPicture() {
        for (size_t i = 0; i < size_t(KWidth) * KHeight; ++i) {
            uint8_t* p = mSeen.data() + i * 4;
            p[0] = mPicture[i * 3 + 2];
            p[1] = mPicture[i * 3 + 1];
            p[2] = mPicture[i * 3];
            p[3] = 255;
        }
        const int32_t phase = mPattern.phaseOf(mSeen);
        if (phase >= 0) mPattern.render(uint32_t(phase), mWant.data());
        return phase;
    }

    // PSNR of libjpeg-turbo's own encode of the rectangle's block of mWant,
    // with the quality and luma sampling the received JPEG declares; -1 when
    // that encode fails.
    double referencePsnr(const Piece& piece, int quality) {
        const auto& r = piece.rect;
        const int h = piece.jpeg.hSamp[0], v = piece.jpeg.vSamp[0];
        const int sampling = h == 1 && v == 1 ? TJSAMP_444 : h == 2 && v == 1 ? TJSAMP_422 : TJSAMP_420;
        unsigned long size = mTurboCapacity;
        if (tjCompress2(mTurbo, mWant.pixel(r.x, r.y), r.w, KWidth * 4, r.h, TJPF_BGRX, &mTurboOut, &size,
                        sampling, quality, TJFLAG_NOREALLOC) != 0) {
            return -1;
        }
        const TestJpeg::Decoded decoded = TestJpeg::decode(mTurboOut, size);
        if (!decoded.ok || decoded.width != r.w || decoded.height != r.h) return -1;
        for (int y = 0; y < r.h; ++y) {
            std::copy_n(decoded.pixels.data() + size_t(y) * size_t(r.w) * 3, size_t(r.w) * 3,
                        mReference.data() + (size_t(r.y + y) * KWidth + size_t(r.x)) * 3);
        }
        return blockPsnr(mReference, mWant, r.x, r.y, r.w, r.h);
    }

    std::string checkPicture() {
        if (!std::all_of(mCover.begin(), mCover.end(), [](uint8_t n) { return n == 1; }))
            return "the rectangles do not cover the frame exactly once";
        std::set<RectKey> cut;
        for (const Piece& piece : mPieces)
            cut.insert({piece.rect.x, piece.rect.y, piece.rect.w, piece.rect.h});
        if (cut != (mEngine.tiled ? mTiles : std::set<RectKey>{{0, 0, KWidth, KHeight}}))
            return std::to_string(cut.size()) + " rectangles, not the encoder's cut of the frame";

        const int32_t phase = phaseOfPicture();
        if (phase < 0) return "the picture shows no tick of the pattern";
        stats.phases.insert(phase);
        bool subsampled = false;
        for (const Piece& piece : mPieces) {
            const auto& r = piece.rect;
            const int quality = qualityOf(piece.jpeg);
            if (quality == 0) return where(r) + ": no standard quality table";
            if (mEngine.quality > 0 && quality != mEngine.quality)
                return where(r) + " has quality " + std::to_string(quality);
            const int lumaH = piece.jpeg.hSamp[0], lumaV = piece.jpeg.vSamp[0];
            if (mEngine.lumaH > 0 && (lumaH != mEngine.lumaH || lumaV != 1))
                return where(r) + " has luma sampling " + std::to_string(lumaH) + "x" + std::to_string(lumaV);
            subsampled = subsampled || lumaH != 1 || lumaV != 1;

            const double got = blockPsnr(mPicture, mWant, r.x, r.y, r.w, r.h);
            const double reference = referencePsnr(piece, quality);
            if (reference < 0) return where(r) + ": TurboJPEG could not encode the reference";
            stats.worstRect = std::min(stats.worstRect, got);
            stats.worstLoss = std::max(stats.worstLoss, reference - got);
            if (got < reference - KMaxLossBelowReference) {
                return where(r) + " at tick phase " + std::to_string(phase) + ": " + std::to_string(got) +
                       " dB, libjpeg-turbo's own encode " + std::to_string(reference) + " dB";
            }
        }
        const double picture = blockPsnr(mPicture, mWant, 0, 0, KWidth, KHeight);
        stats.worstPicture = std::min(stats.worstPicture, picture);
        const double minimum = subsampled ? KMinSubsampledPicturePsnr : KMinPicturePsnr;
        if (picture < minimum) {
            return "picture at tick phase " + std::to_string(phase) + ": " + std::to_string(picture) +
                   " dB, below " + std::to_string(minimum);
        }
        return "";
    }

    uint16_t mPort;
    const ClientFormat& mFormat;
    const EngineCase& mEngine;
    RfbTestClient mClient;
    TestPattern mPattern;
    Image mWant;                      // the pattern at the tick shown
    Image mSeen;                      // the picture in the capture layout
    std::vector<uint8_t> mPicture;    // the client's picture, packed RGB
    std::vector<uint8_t> mReference;  // libjpeg-turbo's encode of mWant, decoded, packed RGB
    std::vector<uint8_t> mCover;      // times each pixel was painted by the last update
    std::set<RectKey> mTiles;         // the tiles of the whole frame: 256 x 256 from the top-left
    std::vector<Piece> mPieces;
    tjhandle mTurbo = nullptr;
    unsigned char* mTurboOut = nullptr;  // sized for the whole frame
    unsigned long mTurboCapacity = 0;
};

class JpegEndToEnd : public ::testing::TestWithParam<EngineCase> {
protected:
    static void SetUpTestSuite() { testing::ensureApplication(); }
};

// Full updates over several ticks, to clients in different formats at once:
// each update covers the frame once with the encoder's rectangles and decodes
// to the pattern of its tick.
TEST_P(JpegEndToEnd, FullUpdatesDecodeToThePatternOfTheirTick) {
    const EngineCase& c = GetParam();
    const uint16_t port = freePort();
    QStringList args{"--port", QString::number(port), "--test-pattern",
                     QString("%1x%2").arg(KWidth).arg(KHeight)};
    args << c.args;
    EngineProcess engine(args);
    ASSERT_TRUE(engine.waitForOutput("started server")) << engine.output();

    std::vector<std::unique_ptr<JpegViewer>> viewers;
    std::vector<std::string> failures(c.clients.size());
    for (const ClientFormat& format : c.clients)
        viewers.push_back(std::make_unique<JpegViewer>(port, format, c));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < viewers.size(); ++i)
        threads.emplace_back([&, i] { failures[i] = viewers[i]->run(); });
    for (std::thread& thread : threads)
        thread.join();

    for (size_t i = 0; i < viewers.size(); ++i) {
        const ViewerStats& s = viewers[i]->stats;
        EXPECT_EQ(failures[i], "") << c.clients[i].name << "\n" << engine.output();
        std::printf(
            "[ %s, %s ] %d full updates, %zu ticks; PSNR worst picture %.2f dB, worst rectangle "
            "%.2f dB, at most %.2f dB below the reference encode\n",
            c.name, c.clients[i].name, s.updates, s.phases.size(), s.worstPicture, s.worstRect, s.worstLoss);
    }
    // No rectangle was refused, and the slow conversions announced themselves
    // exactly as expected.
    engine.kill();
    const std::string& err = engine.err();
    EXPECT_EQ(err.find("JPEG compression failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("HyperJPG"), std::string::npos) << err;
    size_t reports = 0;
    for (size_t at = err.find("[enc] "); at != std::string::npos; at = err.find("[enc] ", at + 1))
        ++reports;
    EXPECT_EQ(reports, c.reports.size()) << err;
    for (const std::string& report : c.reports)
        EXPECT_NE(err.find(report + "\n"), std::string::npos) << err;
}

const EngineCase KEngineCases[] = {
    {"Tiled",
     {},
     {KServerPixelFormat, KRgbxLittle, KBgrxBig},
     true,
     0,
     0,
     {"[enc] hyper rgb: no fast path for this frame - 32bpp max(255,255,255) shift(16,8,0) big-endian"}},
    {"Plain", {"-y"}, {KServerPixelFormat, KRgbxLittle}, false, 75, 0, {}},
    {"PlainQuality90FullChroma", {"-y", "-j", "90", "-s", "80"}, {KServerPixelFormat}, false, 90, 1, {}},
};

INSTANTIATE_TEST_SUITE_P(Encoders, JpegEndToEnd, ::testing::ValuesIn(KEngineCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro
