// Grey tiles: tiling, grey conversion of every pixel layout, the payload
// choice, and a replay of updates, moves, whole rectangles, forgetting and a
// size change through an independent client decoder whose picture must agree
// with the encoder's model of it after every step.

#include "engine/frame/EncoderStore.h"
#include "engine/frame/GrayCoder.h"
#include "engine/frame/GrayEncoder.h"
#include "engine/frame/JpegCompressor.h"
#include "engine/frame/StageShot.h"
#include "tests/support/GrayTileDecoder.h"
#include "tests/support/MemoryLink.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

namespace Tavro {
namespace {

// Channels are named here in red, green, blue order. The byte order in memory is chosen only where
// a pixel is written, such as B, G, R in paintFrame.
struct Rgb {
    uint8_t r, g, b;
};

// The grey value the client must see for a captured pixel.
uint8_t greyOf(Rgb c) {
    // The weights add up to 256, so the shift by 8 maps white to exactly 255 and a pixel with
    // three equal channels to that same value. Tests can therefore pass a grey level v through
    // grey(v) and expect v back. Ink of {30, 30, 40} gives 7970 >> 8 = 31.
    return uint8_t((77u * c.r + 150u * c.g + 29u * c.b) >> 8);
}

// A capture-layout frame painted pixel by pixel; `truth` gets the grey plane.
template <typename Paint>
void paintFrame(Image& image, std::vector<uint8_t>& truth, int w, int h, Paint paint) {
    // The image is sized before pixel() is used. The truth plane is packed with no row padding, so
    // its index is y * w + x whatever the row layout of the image.
    image.setProperties(Size{w, h}, KCaptureFormat);
    truth.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Rgb c = paint(x, y);
            uint8_t* p = image.pixel(x, y);
            // Bytes go down as B, G, R and a fourth byte that carries no colour. Setting that byte
            // to 0x5A instead of 0 makes a conversion that mixes it into the grey disagree with
            // truth.
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 0x5A;
            truth[size_t(y) * size_t(w) + size_t(x)] = greyOf(c);
        }
    }
}

// With equal channels greyOf returns v unchanged, so v is also the truth value. The cast keeps
// only the low byte, so v should lie in 0 to 255.
Rgb grey(int v) {
    return Rgb{uint8_t(v), uint8_t(v), uint8_t(v)};
}

// Dark strokes in 8 x 12 cells on a light, slightly coloured background.
Rgb textAt(int x, int y, unsigned seed) {
    // Every pixel of one 8 x 12 cell gets the same hash, so a cell is one glyph that stays the
    // same for the same seed. The unsigned arithmetic wraps by design.
    const unsigned cell = unsigned(x / 8) * 7919u + unsigned(y / 12) * 104729u + seed * 31u;
    const unsigned glyph = (cell * 2654435761u) >> 20;
    const int cx = x % 8, cy = y % 12;
    // Ink is confined to columns 0 to 5 and rows 2 to 9, which leaves a gap between cells. The
    // glyph has 12 bits, while the bit index runs to 5 + 3 * 3 = 14; indexes 12 to 14 read as 0
    // and stay background. In grey the result has just two levels, 31 and 237.
    const bool ink = cy >= 2 && cy < 10 && cx < 6 && ((glyph >> (cx + (cy % 4) * 3)) & 1);
    return ink ? Rgb{30, 30, 40} : Rgb{236, 238, 240};
}

// Fine detail in 16 grey levels: zstd keeps it, JPEG does poorly, and its
// byte strings rarely repeat, so a frame against a held copy finds it whole.
Rgb detailAt(int x, int y, unsigned seed) {
    const unsigned n =
        (unsigned(x) * 2246822519u + unsigned(y) * 3266489917u + seed * 668265263u) * 374761393u;
    // The top four bits of the hash give 0 to 15, and times 17 that spreads over 0 to 255 in 16
    // even steps: 0, 17, 34 and so on up to 255.
    return grey(int((n >> 28) * 17));
}

// A smooth picture with fine noise: poor for zstd, good for JPEG.
Rgb photoAt(int x, int y, unsigned seed) {
    const unsigned n = (unsigned(x) * 73856093u ^ unsigned(y) * 19349663u ^ seed * 83492791u) * 2654435761u;
    // The waves add at most 60 either way and the noise term runs from -6 to 6, so v stays between
    // 62 and 194 and neither end of the range saturates.
    const double v = 128 + 60 * std::sin(x * 0.07 + seed) * std::cos(y * 0.05) + int((n >> 24) % 13) - 6;
    const int g = std::clamp(int(v), 0, 255);
    // The channels differ on purpose, so a conversion that just copies green is caught. Red at g +
    // 12 and blue at g - 9 add (77 * 12 - 29 * 9) >> 8 = 2, so the true grey is g + 2.
    return Rgb{uint8_t(std::min(255, g + 12)), uint8_t(g), uint8_t(std::max(0, g - 9))};
}

// Peak signal-to-noise ratio in decibels over two planes of the same length; b is read at every
// index of a. An error of 8 levels at each pixel gives 10 * log10(65025 / 64), about 30.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    // Equal planes would divide by zero, so they report 99, which is above any limit used here.
    // Two empty planes take this path too.
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

// Copies the half-open rectangle row by row into a packed plane, the shape that psnr and the JPEG
// compressor take. Nothing is clipped, so r must lie inside the plane.
std::vector<uint8_t> cut(const std::vector<uint8_t>& plane, int planeWidth, const Rect& r) {
    std::vector<uint8_t> out;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x)
            out.push_back(plane[size_t(y) * size_t(planeWidth) + size_t(x)]);
    return out;
}

// The encoder of one session over an in-memory link, with the client decoder
// it is checked against.
class GrayFixture : public ::testing::Test {
protected:
    GrayFixture() : encoder(setup(75)) {}

    // Runs while the fixture is still being constructed, so it may touch only link, which is
    // declared ahead of encoder. Later tests call it again to make a second encoder on the same
    // link.
    EncoderSetup setup(int quality) {
        EncoderSetup s;
        s.out = &link.output();
        s.clientFormat = KGray8Format;
        s.quality = quality;
        return s;
    }

    // Encodes the tiles of rects as one tile set and applies the payloads to
    // the client. Returns the encodings in tile order.
    std::vector<int32_t> update(const Image& image, const std::vector<Rect>& rects) {
        std::vector<Rect> tiles;
        for (const Rect& r : rects)
            encoder.splitRect(r, tiles);
        // One payload comes back per tile, in the same order, and that index is all that pairs
        // them. The checks here are EXPECT, because gtest allows ASSERT only in functions that
        // return void.
        std::vector<Encoder::TilePayload> payloads;
        std::string error;
        EXPECT_TRUE(encoder.encodeTileSet(tiles, &image, payloads, &error)) << error;
        EXPECT_EQ(payloads.size(), tiles.size());
        // The client takes on a new frame size only after the encoder has coded the set and before
        // the first payload of that size is applied.
        if (client.width() != image.size.width || client.height() != image.size.height)
            client.resize(image.size.width, image.size.height);
        std::vector<int32_t> encodings;
        for (size_t i = 0; i < payloads.size(); ++i) {
            encodings.push_back(payloads[i].encoding);
            EXPECT_TRUE(client.applyTile(tiles[i], payloads[i].encoding, payloads[i].bytes, &error))
                << "tile " << i << " encoding " << payloads[i].encoding << ": " << error;
            // This must follow applyTile, since the JPEG check reads the decoded tile back from
            // the client's screen.
            checkPayload(tiles[i], payloads[i]);
        }
        return encodings;
    }

    // Per-kind facts of one payload, judged against the truth plane.
    void checkPayload(const Rect& tile, const Encoder::TilePayload& payload) {
        // Encodings 26 and 27 both carry a zstd frame. In 27 it comes after four bytes naming the
        // reference block, so the header is read from offset 4. The window limit of 1 << 18 is 256
        // KiB, four times a full 256 x 256 tile.
        if (payload.encoding == 26 || payload.encoding == 27) {
            GrayTileDecoder::ZstdFrameInfo info;
            const size_t skip = payload.encoding == 27 ? 4 : 0;
            ASSERT_TRUE(GrayTileDecoder::readZstdHeader(payload.bytes.data() + skip,
                                                        payload.bytes.size() - skip, &info));
            EXPECT_FALSE(info.contentSizeKnown);
            EXPECT_FALSE(info.checksum);
            EXPECT_LE(info.windowSize, 1u << 18);
        }
        // JPEG is the lossy kind, so it is judged by quality instead of equality: at least 30 dB,
        // an average error of roughly 8 levels. It must also take no more than one byte per pixel,
        // the size of the raw grey tile.
        if (payload.encoding == 28) {
            const std::vector<uint8_t> held = cut(client.screen(), client.width(), tile);
            EXPECT_GE(psnr(held, cut(truth, client.width(), tile)), 30.0)
                << "JPEG tile at " << tile.left << "," << tile.top;
            EXPECT_LE(payload.bytes.size(), size_t(tile.area()));
        }
    }

    // The encoder's model equals the client's picture: the same pixels are
    // exact, and there the mirror, the client and the frame agree. After
    // forgetClientState the model may know less than the client holds.
    void expectModelsAgree(bool mayKnowLess = false) {
        const GrayMirror& m = encoder.clientModel();
        ASSERT_EQ(m.width, client.width());
        ASSERT_EQ(m.height, client.height());
        // Both loops stop after five differences, so one wrong tile does not flood the log with
        // thousands of failures.
        int mismatches = 0;
        for (int y = 0; y < m.height && mismatches < 5; ++y) {
            for (int x = 0; x < m.width && mismatches < 5; ++x) {
                const size_t at = size_t(y) * size_t(m.width) + size_t(x);
                const bool known = m.known[at] != 0;
                // Normally known and exact must match in both directions. With mayKnowLess only
                // one direction is required: whatever the encoder calls known must be exact at the
                // client, because a delta against a wrongly known pixel would not decode.
                bool ok = mayKnowLess ? (!known || client.exactAt(x, y)) : known == client.exactAt(x, y);
                if (known) ok = ok && m.grey[at] == client.at(x, y);
                // Compares with the current frame, so call this only after every repainted pixel
                // that the client holds exactly has been sent. Pixels never sent, or last sent as
                // JPEG, are not exact and are left out.
                if (client.exactAt(x, y)) ok = ok && client.at(x, y) == truthAt(x, y);
                if (!ok) {
                    ++mismatches;
                    ADD_FAILURE() << "model and client differ at " << x << "," << y << ": known " << known
                                  << " grey " << int(m.grey[at]) << ", client exact " << client.exactAt(x, y)
                                  << " value " << int(client.at(x, y)) << ", frame " << int(truthAt(x, y));
                }
            }
        }
        // The digest the session audits with is the client's own CRC.
        std::vector<Rect> tiles;
        // Rect's braces take top, left, bottom, right, hence height before width; fromXYWH takes
        // x, y, width, height.
        encoder.splitRect(Rect{0, 0, m.height, m.width}, tiles);
        for (const Rect& t : tiles) {
            const uint32_t held = encoder.heldDigest(t.left, t.top, t.width(), t.height());
            // A digest of 0 says that some pixel of the tile is unknown, so there is nothing to
            // compare. One JPEG pixel is enough to skip the whole tile.
            if (held != 0) {
                EXPECT_EQ(held, client.crcOf(t));
            }
        }
    }

    // Paints the pixels of rect of the current frame anew.
    template <typename Paint>
    void repaint(const Rect& rect, Paint paint) {
        // Changes the frame and truth only. Encoder and client still hold the old pixels until
        // update sends the area, which is how the tests create damage. The fourth byte keeps the
        // value paintFrame gave it.
        for (int y = rect.top; y < rect.bottom; ++y) {
            for (int x = rect.left; x < rect.right; ++x) {
                const Rgb c = paint(x, y);
                uint8_t* p = frame.pixel(x, y);
                p[0] = c.b, p[1] = c.g, p[2] = c.r;
                truth[size_t(y) * size_t(frame.size.width) + size_t(x)] = greyOf(c);
            }
        }
    }

    uint8_t truthAt(int x, int y) const { return truth[size_t(y) * size_t(frame.size.width) + size_t(x)]; }

    // The order of these members matters. The encoder is built with a pointer to the link's
    // output, so link must be constructed before it and, as members are destroyed in reverse, also
    // outlives it.
    MemoryLink link;
    GrayEncoder encoder;
    GrayTileDecoder client;
    Image frame;
    std::vector<uint8_t> truth;
};

// --- tiling ---

struct SplitCase {
    // Becomes the suffix of the test name, so gtest needs it to be unique within the table and
    // made of letters, digits or underscores.
    const char* name;
    Rect rect;
    std::vector<Rect> tiles;
};

// Each case gives a rectangle and the exact list of tiles expected from it, order included.
class GraySplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(GraySplit, CutsIntoTilesFromTheOwnCorner) {
    // Splitting is plain geometry, so a default setup without an output is enough.
    GrayEncoder encoder(EncoderSetup{});
    std::vector<Rect> tiles{Rect{1, 2, 3, 4}};  // appended to, not replaced
    encoder.splitRect(GetParam().rect, tiles);
    std::vector<Rect> want{Rect{1, 2, 3, 4}};
    want.insert(want.end(), GetParam().tiles.begin(), GetParam().tiles.end());
    EXPECT_EQ(tiles, want);
}

// The cases sit around the area of a full tile, 256 * 256 = 65536 pixels. 1000 x 60 is 60000 and
// stays whole despite its length; 257 x 256 is 65792 and is cut, leaving a tile one column wide.
// 600 x 300 gives columns of 256, 256 and 88 and rows of 256 and 44, listed row by row and counted
// from the rectangle's own corner (10, 20), not from the frame's.
const SplitCase KSplitCases[] = {
    {"Exactly256Square", Rect::fromXYWH(0, 0, 256, 256), {Rect::fromXYWH(0, 0, 256, 256)}},
    {"OneColumnTooWide",
     Rect::fromXYWH(0, 0, 257, 256),
     {Rect::fromXYWH(0, 0, 256, 256), Rect::fromXYWH(256, 0, 1, 256)}},
    {"SmallAreaStaysWholeEvenIfLong", Rect::fromXYWH(5, 5, 1000, 60), {Rect::fromXYWH(5, 5, 1000, 60)}},
    {"OffsetGrid600x300",
     Rect::fromXYWH(10, 20, 600, 300),
     {Rect::fromXYWH(10, 20, 256, 256), Rect::fromXYWH(266, 20, 256, 256), Rect::fromXYWH(522, 20, 88, 256),
      Rect::fromXYWH(10, 276, 256, 44), Rect::fromXYWH(266, 276, 256, 44), Rect::fromXYWH(522, 276, 88, 44)}},
};

INSTANTIATE_TEST_SUITE_P(Shapes, GraySplit, ::testing::ValuesIn(KSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- grey conversion ---

struct PackCase {
    const char* name;
    Format format;
};

// Writes a pixel of any layout from 8-bit channels, the way that format stores it.
void storePixel(uint8_t* p, const Format& f, Rgb c) {
    // Scales 0..255 to 0..max and rounds down. Red 200 in Rgb565 becomes 200 * 31 / 255 = 24, and
    // shifted by 11 it is stored as 0xC000.
    const auto channel = [](uint8_t v, uint16_t max) { return uint32_t(v) * max / 255u; };
    // Red is stored for every layout because a grey format keeps its single channel there. Green
    // and blue are added only where the format has them.
    uint32_t v = channel(c.r, f.redMax) << f.redShift;
    if (f.greenMax) v |= channel(c.g, f.greenMax) << f.greenShift;
    if (f.blueMax) v |= channel(c.b, f.blueMax) << f.blueShift;
    // Writes the lowest byte first, whatever the byte order of the machine running the test.
    for (int i = 0; i < f.bitsPerPixel / 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// The grey that format's stored pixel stands for.
uint8_t expectedGrey(const Format& f, Rgb c) {
    // Repeats the rounding of storePixel and then scales back to 0..255, so the expected grey
    // includes the loss of the format. Red 200 returns as 24 * 255 / 31 = 197 from five bits and
    // as 199 from ten; white returns as 255 from every max.
    const auto back = [](uint8_t v, uint16_t max) {
        return max ? (uint32_t(v) * max / 255u) * 255u / max : 0u;
    };
    // A grey format holds one value that needs no weighting; it came from the red channel in
    // storePixel.
    if (f.isGray()) return uint8_t(back(c.r, f.redMax));
    return uint8_t((77u * back(c.r, f.redMax) + 150u * back(c.g, f.greenMax) + 29u * back(c.b, f.blueMax)) >>
                   8);
}

class GrayPack : public ::testing::TestWithParam<PackCase> {};

TEST_P(GrayPack, EveryLayoutGivesTheWeightedGrey) {
    const Format& f = GetParam().format;
    constexpr int W = 45, H = 5;
    Image image;
    image.setProperties(Size{W, H}, f);
    // A fixed seed gives the same colours on every run, so a failing pixel can be reproduced.
    std::mt19937 rng(7);
    std::vector<Rgb> colours(W * H);
    for (int i = 0; i < W * H; ++i) {
        colours[size_t(i)] = Rgb{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        // Every seventh pixel is white, so the largest value of each channel is certain to occur
        // in every layout.
        if (i % 7 == 0) colours[size_t(i)] = Rgb{255, 255, 255};
        storePixel(image.pixel(i % W, i / W), f, colours[size_t(i)]);
    }
    // 39 columns from column 3: vector steps and a tail, rows from 1.
    const Rect rect{1, 3, 4, 42};
    // Starts with three stray bytes. The result must be exactly 39 * 3 = 117 bytes, which shows
    // that packGrayRect replaces the content of out, while splitRect appends. A width of 39 leaves
    // 7 pixels over after steps of 8, 16 or 32.
    std::vector<uint8_t> out(3, 0xEE);
    packGrayRect(image, rect, out);
    ASSERT_EQ(out.size(), size_t(rect.area()));
    for (int y = rect.top; y < rect.bottom; ++y)
        for (int x = rect.left; x < rect.right; ++x)
            ASSERT_EQ(out[size_t(y - rect.top) * size_t(rect.width()) + size_t(x - rect.left)],
                      expectedGrey(f, colours[size_t(y * W + x)]))
                << "pixel " << x << "," << y;
}

// Covers pixels of one, two, three and four bytes, both orders of red and blue, and channels
// narrower and wider than eight bits. In Grey8Max7 a value of 200 is stored as 5 and must come
// back as 5 * 255 / 7 = 182.
const PackCase KPackCases[] = {
    {"CaptureBgrx", KCaptureFormat},
    {"Rgbx", Format{32, 24, 0, 1, 255, 255, 255, 0, 8, 16, {0, 0, 0}}},
    {"TenBitChannels", Format{32, 30, 0, 1, 1023, 1023, 1023, 20, 10, 0, {0, 0, 0}}},
    {"Bgr24", Format{24, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}}},
    {"Rgb565", Format{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}}},
    {"Bgr233", Format{8, 8, 0, 1, 7, 7, 3, 0, 3, 6, {0, 0, 0}}},
    {"Grey8", KGray8Format},
    {"Grey8Max7", Format{8, 3, 0, 1, 7, 0, 0, 0, 0, 0, {0, 0, 0}}},
    {"Grey16Max1023Shift4", Format{16, 16, 0, 1, 1023, 0, 0, 4, 0, 0, {0, 0, 0}}},
};

INSTANTIATE_TEST_SUITE_P(Layouts, GrayPack, ::testing::ValuesIn(KPackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the payload choice ---

struct ChoiceCase {
    const char* name;
    GrayCandidate zstd, delta, jpeg;
    // When this is false the mode in the row is only a filler, as the test does not look at it.
    bool chosen;
    GrayMode mode;
};

class GrayChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(GrayChoice, SmallestUsableCandidateWins) {
    const ChoiceCase& c = GetParam();
    // Starts as Uniform, which no row expects, so a choice that reports success without writing
    // the mode fails the comparison.
    GrayMode mode = GrayMode::Uniform;
    ASSERT_EQ(chooseGrayMode(c.zstd, c.delta, c.jpeg, 1000, &mode), c.chosen);
    if (c.chosen) {
        EXPECT_EQ(mode, c.mode);
    }
}

// The raw size is 1000 in every row. Ties go to zstd, then delta, then JPEG. A JPEG of 1004 is
// refused although it is the smallest, while zstd and delta may exceed the raw size: with 1009
// against 1006 the delta is taken. If JPEG is all there is and it is too big, the choice fails.
const ChoiceCase KChoiceCases[] = {
    {"TieZstdDeltaJpegGoesToZstd", {true, 300}, {true, 300}, {true, 300}, true, GrayMode::Zstd},
    {"TieDeltaJpegGoesToDelta", {true, 400}, {true, 300}, {true, 300}, true, GrayMode::Delta},
    {"JpegSmallest", {true, 400}, {true, 350}, {true, 300}, true, GrayMode::Jpeg},
    {"NoDeltaTriedCountsAsRawPlusOne", {true, 1001}, {}, {true, 1002}, true, GrayMode::Zstd},
    {"JpegAboveRawFallsBackToZstd", {true, 1009}, {}, {true, 1004}, true, GrayMode::Zstd},
    {"JpegAboveRawFallsBackToSmallerDelta", {true, 1009}, {true, 1006}, {true, 1004}, true, GrayMode::Delta},
    {"OnlyJpegAboveRawFails", {}, {}, {true, 1004}, false, GrayMode::Jpeg},
    {"NothingProducedFails", {}, {}, {}, false, GrayMode::Jpeg},
};

INSTANTIATE_TEST_SUITE_P(Sizes, GrayChoice, ::testing::ValuesIn(KChoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- tile sets through the client decoder ---

TEST_F(GrayFixture, UniformTileIsOneByteAndBecomesKnown) {
    paintFrame(frame, truth, 40, 30, [](int x, int y) { return x < 20 && y < 10 ? grey(77) : grey(200); });
    EXPECT_EQ(update(frame, {Rect::fromXYWH(0, 0, 20, 10)}), std::vector<int32_t>{25});
    // Most of this frame was never sent. That is no mismatch, because those pixels are unknown to
    // the encoder and not exact at the client.
    expectModelsAgree();
    EXPECT_NE(encoder.heldDigest(0, 0, 20, 10), 0u);
    EXPECT_EQ(encoder.heldDigest(0, 0, 21, 10), 0u);  // one column was never sent
}

TEST_F(GrayFixture, ReplayKeepsModelEqualToClientAfterEveryStep) {
    // 640 x 400 in six tiles: fine detail at the top left, a picture at the
    // top right, text below, and a flat block at the bottom right.
    const auto scene = [](int x, int y) {
        if (y >= 256) return x >= 512 ? grey(90) : textAt(x, y, 1);
        return x >= 384 ? photoAt(x, y, 1) : detailAt(x, y, 1);
    };
    const Rect full = Rect::fromXYWH(0, 0, 640, 400);
    paintFrame(frame, truth, 640, 400, scene);
    std::vector<int32_t> kinds = update(frame, {full});
    ASSERT_EQ(kinds.size(), 6u);
    // The 640 x 400 frame is cut into columns of 256, 256 and 128 and rows of 256 and 144. Tile 1
    // spans x = 384, where detail meets the picture, so its kind is left open.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 27), 0) << "no reference before the first set";
    EXPECT_EQ(kinds[0], 26);  // detail
    EXPECT_EQ(kinds[2], 28);  // the picture
    EXPECT_EQ(kinds[3], 26);  // text
    EXPECT_EQ(kinds[5], 25);  // the flat block
    expectModelsAgree();

    // Typing: a few cells change; first the damage alone, then its whole
    // tile, which the client holds but for those cells.
    const Rect typed = Rect::fromXYWH(96, 48, 40, 12);
    repaint(typed, [](int x, int y) { return detailAt(x, y, 99); });
    update(frame, {typed});
    expectModelsAgree();
    // Only 24 * 12 = 288 of the tile's 65536 pixels are new. The mirror still holds their previous
    // values, so the whole tile counts as known and can serve as the reference of a delta.
    repaint(Rect::fromXYWH(150, 100, 24, 12), [](int x, int y) { return detailAt(x, y, 98); });
    EXPECT_EQ(update(frame, {Rect::fromXYWH(0, 0, 256, 256)}), std::vector<int32_t>{27});
    expectModelsAgree();

    // Scrolling: the client copies the detail block up by 16 rows and only
    // the uncovered strip is sent.
    encoder.applyMove(0, 16, 0, 0, 384, 240);
    // Rows 16 to 255 move to rows 0 to 239. Encoder and client must make the same move before the
    // next tile set; otherwise a later delta would name a block that the client does not have.
    client.applyMove(0, 16, 0, 0, 384, 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 384; ++x) {
            // Rows are copied from the top down, so row y + 16 is read before its own turn to be
            // overwritten. Going from the bottom up would spread the lowest rows over the block.
            std::memcpy(frame.pixel(x, y), frame.pixel(x, y + 16), 4);
            truth[size_t(y) * 640 + size_t(x)] = truth[size_t(y + 16) * 640 + size_t(x)];
        }
    // The strip at rows 240 to 255 still shows its old content after the copy, so it is painted
    // with a new seed to stand for the uncovered lines.
    repaint(Rect::fromXYWH(0, 240, 384, 16), [](int x, int y) { return detailAt(x, y, 5); });
    update(frame, {Rect::fromXYWH(0, 240, 384, 16)});
    expectModelsAgree();
    // The moved detail is still known: its tile refreshes as a tiny delta.
    link.clearSent();
    std::vector<Encoder::TilePayload> payloads;
    // Calls the encoder directly because update returns only the kinds and the size matters here.
    // The payload must then be given to the client by hand, or the encoder's model would run ahead
    // of it.
    ASSERT_TRUE(encoder.encodeTileSet({Rect::fromXYWH(0, 0, 256, 256)}, &frame, payloads, nullptr));
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].encoding, 27);
    EXPECT_LT(payloads[0].bytes.size(), 1024u) << "against a held copy of 64 KiB";
    std::string error;
    ASSERT_TRUE(
        client.applyTile(Rect::fromXYWH(0, 0, 256, 256), payloads[0].encoding, payloads[0].bytes, &error))
        << error;
    expectModelsAgree();

    // The picture tile went out as JPEG and is unknown: its next change
    // cannot be a delta.
    const Rect picture = Rect::fromXYWH(512, 0, 128, 256);
    EXPECT_EQ(encoder.heldDigest(picture.left, picture.top, picture.width(), picture.height()), 0u);
    repaint(picture, [](int x, int y) { return photoAt(x, y + 3, 2); });
    kinds = update(frame, {picture});
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_NE(kinds[0], 27);
    expectModelsAgree();

    // A whole rectangle outside the tile path: one length-prefixed JPEG,
    // after which the client's copy there is not exact.
    link.clearSent();
    const Rect rect = Rect::fromXYWH(300, 280, 100, 50);
    ASSERT_TRUE(encoder.encodeRect(rect, &frame, &error)) << error;
    size_t used = 0;
    // encodeRect writes to the link and not into payloads. The link was cleared just before, so
    // the body starts at byte 0, and used must reach the end: nothing may follow the JPEG.
    ASSERT_TRUE(client.applyRectBody(rect, link.sent().data(), link.sent().size(), link.isLittleEndian(),
                                     &used, &error))
        << error;
    EXPECT_EQ(used, link.sent().size());
    EXPECT_EQ(encoder.heldDigest(rect.left, rect.top, rect.width(), rect.height()), 0u);
    expectModelsAgree();

    // Forgetting: nothing is known, so the next set has no delta.
    encoder.forgetClientState();
    // The client still holds its exact pixels while the encoder knows none, so only the weaker
    // check can pass here. After the full resend the strict one holds again.
    expectModelsAgree(true);
    kinds = update(frame, {full});
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 27), 0);
    expectModelsAgree();

    // A new frame size: the model restarts with nothing known.
    paintFrame(frame, truth, 500, 300, [](int x, int y) { return detailAt(x, y, 1); });
    // 500 x 300 is 150000 pixels, so it is cut into columns of 256 and 244 and rows of 256 and 44.
    kinds = update(frame, {Rect::fromXYWH(0, 0, 500, 300)});
    EXPECT_EQ(kinds.size(), 4u);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 27), 0);
    expectModelsAgree();
}

TEST_F(GrayFixture, IdenticalTileGoesAsTinyDeltaAndStaysKnown) {
    paintFrame(frame, truth, 256, 256, [](int x, int y) { return detailAt(x, y, 11); });
    const Rect tile = Rect::fromXYWH(0, 0, 256, 256);
    EXPECT_EQ(update(frame, {tile}), std::vector<int32_t>{26});
    std::vector<Rect> tiles{tile};
    std::vector<Encoder::TilePayload> payloads;
    // The frame has not changed since the last set, yet a payload is still expected: leaving out
    // unchanged tiles is not done at this level. The bound of 512 bytes includes the four bytes
    // that name the reference.
    ASSERT_TRUE(encoder.encodeTileSet(tiles, &frame, payloads, nullptr));
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].encoding, 27);
    EXPECT_LT(payloads[0].bytes.size(), 512u) << "against a held copy of 64 KiB";
    std::string error;
    ASSERT_TRUE(client.applyTile(tile, payloads[0].encoding, payloads[0].bytes, &error)) << error;
    expectModelsAgree();
}

TEST_F(GrayFixture, DeltaNamesTheReferenceItWasMadeAgainst) {
    paintFrame(frame, truth, 64, 64, [](int x, int y) { return detailAt(x, y, 4); });
    update(frame, {Rect::fromXYWH(0, 0, 64, 64)});
    // Must be read before the next encode, which brings the mirror up to the new pixels and so
    // changes the digest.
    const uint32_t held = encoder.heldDigest(0, 0, 64, 64);
    repaint(Rect::fromXYWH(0, 0, 8, 8), [](int x, int y) { return detailAt(x, y, 8); });
    std::vector<Encoder::TilePayload> payloads;
    ASSERT_TRUE(encoder.encodeTileSet({Rect::fromXYWH(0, 0, 64, 64)}, &frame, payloads, nullptr));
    ASSERT_EQ(payloads[0].encoding, 27);
    // The four bytes are lowest first, and no byte order of the link comes into it.
    const uint32_t named = uint32_t(payloads[0].bytes[0]) | uint32_t(payloads[0].bytes[1]) << 8 |
                           uint32_t(payloads[0].bytes[2]) << 16 | uint32_t(payloads[0].bytes[3]) << 24;
    EXPECT_EQ(named, held);
    // A client holding something else refuses it rather than decoding garbage.
    GrayTileDecoder stranger;
    // Same size as the real client but nothing was ever applied to it, so the refusal is due to
    // its content and not to its dimensions.
    stranger.resize(64, 64);
    std::string error;
    EXPECT_FALSE(stranger.applyTile(Rect::fromXYWH(0, 0, 64, 64), 27, payloads[0].bytes, &error));
}

// Bytes whose CRC-32 is 0: any prefix, then four bytes steering the CRC
// register to the value that the final inversion turns into 0.
std::vector<uint8_t> bytesWithCrcZero(std::vector<uint8_t> prefix) {
    // The usual table for the reflected CRC-32 that zlib computes, one entry for each value of a
    // byte.
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    // zlib returns the inverted register, so inverting again gives the register as it stands after
    // the prefix. A final result of 0 needs a register of all ones, which is the target.
    uint32_t state = ~uint32_t(crc32(0L, prefix.data(), uInt(prefix.size())));
    uint32_t target = 0xFFFFFFFFu;
    uint8_t index[4];
    for (int i = 3; i >= 0; --i) {
        for (uint32_t k = 0; k < 256; ++k) {
            // One step makes the register table[k] ^ (old >> 8). The shifted part has a zero top
            // byte, so the top byte of the result comes from table[k] alone. Those top bytes are
            // all different, so exactly one k fits. Undoing the step moves the next byte up, and
            // four rounds from the last step back to the first fix all 32 bits.
            if ((table[k] >> 24) == (target >> 24)) {
                index[i] = uint8_t(k);
                target = ((target ^ table[k]) << 8) | k;
                break;
            }
        }
    }
    for (int i = 0; i < 4; ++i) {
        // Picks the byte that makes the table lookup land on index[i], whatever the register
        // holds. After four steps the old register has been shifted out completely, which is why
        // any prefix works.
        const uint8_t b = uint8_t((state ^ index[i]) & 0xFF);
        prefix.push_back(b);
        state = table[(state ^ b) & 0xFF] ^ (state >> 8);
    }
    return prefix;
}

TEST_F(GrayFixture, DigestIsZeroOnlyForWhatTheClientDoesNotHold) {
    // Four prefix bytes and four steering bytes, exactly the eight pixels of the tile below.
    const std::vector<uint8_t> values = bytesWithCrcZero({1, 2, 3, 4});
    ASSERT_EQ(crc32(0L, values.data(), uInt(values.size())), 0u);
    // An 8 x 1 tile of those greys at (4, 2), a frame around it.
    paintFrame(frame, truth, 20, 10, [&](int x, int y) {
        return y == 2 && x >= 4 && x < 12 ? grey(values[size_t(x - 4)]) : grey((x * 13 + y * 7) & 255);
    });
    update(frame, {Rect::fromXYWH(4, 2, 8, 1)});
    expectModelsAgree();
    // 0 is reserved for blocks that are not held, so a held block whose CRC happens to be 0
    // reports 1. An empty block follows the same rule, as the CRC-32 of no bytes is also 0.
    EXPECT_EQ(encoder.heldDigest(4, 2, 8, 1), 1u) << "a held block whose CRC is 0";
    EXPECT_EQ(encoder.heldDigest(4, 2, 9, 1), 0u) << "partly unknown";
    EXPECT_EQ(encoder.heldDigest(4, 2, 0, 1), 1u) << "no pixels inside the mirror";
    EXPECT_EQ(encoder.heldDigest(-1, 2, 8, 1), 0u);
    EXPECT_EQ(encoder.heldDigest(19, 2, 2, 1), 0u) << "leaves the mirror";
    GrayEncoder fresh(setup(75));
    EXPECT_EQ(fresh.heldDigest(0, 0, 1, 1), 0u) << "nothing coded yet";
}

// --- moves ---

struct MoveCase {
    const char* name;
    // All values are in pixels, and the source comes first, as in applyMove.
    int srcX, srcY, dstX, dstY, w, h;
    bool applies;
};

class GrayMove : public GrayFixture, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(GrayMove, MirrorFollowsTheClientsCopy) {
    const MoveCase& c = GetParam();
    paintFrame(frame, truth, 60, 40, [](int x, int y) { return textAt(x * 3, y, 2); });
    update(frame, {Rect::fromXYWH(0, 0, 60, 40)});
    // A JPEG rectangle leaves an unknown patch that must travel too.
    ASSERT_TRUE(encoder.encodeRect(Rect::fromXYWH(10, 10, 9, 9), &frame, nullptr));
    // encodeTileSet hands its bytes back in payloads, so the link holds nothing but this rectangle
    // and its body starts at byte 0.
    ASSERT_TRUE(client.applyRectBody(Rect::fromXYWH(10, 10, 9, 9), link.sent().data(), link.sent().size(),
                                     link.isLittleEndian(), nullptr, nullptr));
    // A copy, since applyMove changes the model in place. A rejected move must leave both planes
    // exactly as they were, and the client is not told of it.
    const GrayMirror before = encoder.clientModel();
    encoder.applyMove(c.srcX, c.srcY, c.dstX, c.dstY, c.w, c.h);
    if (!c.applies) {
        EXPECT_EQ(encoder.clientModel().grey, before.grey);
        EXPECT_EQ(encoder.clientModel().known, before.known);
        return;
    }
    client.applyMove(c.srcX, c.srcY, c.dstX, c.dstY, c.w, c.h);
    const GrayMirror& m = encoder.clientModel();
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 60; ++x) {
            const size_t at = size_t(y) * 60 + size_t(x);
            // The frame itself is not moved here, so truth no longer fits and expectModelsAgree
            // cannot be used. Mirror and client are compared with each other instead, both the
            // known flags and the values.
            ASSERT_EQ(m.known[at] != 0, client.exactAt(x, y)) << x << "," << y;
            if (m.known[at]) {
                ASSERT_EQ(m.grey[at], client.at(x, y)) << x << "," << y;
            }
        }
    }
}

// Moving down by 6, rows 3 to 27 land on rows 9 to 33, so a copy from the top would read rows it
// had already overwritten; moving up needs the opposite order, and a shift within the same rows
// has the problem inside each row. Each accepted source covers at least part of the JPEG patch at
// 10 to 18. A destination of 50 + 15 = 65 columns passes the width of 60, so the whole move is
// refused, not clipped.
const MoveCase KMoveCases[] = {
    {"OverlapDown", 5, 3, 5, 9, 40, 25, true},
    {"OverlapUp", 2, 12, 2, 4, 50, 20, true},
    {"OverlapRightSameRows", 3, 5, 11, 5, 30, 30, true},
    {"Apart", 0, 0, 40, 25, 15, 12, true},
    {"DestinationPartlyOutside", 0, 0, 50, 0, 15, 10, false},
    {"NegativeSource", -1, 0, 5, 5, 10, 10, false},
    {"ZeroHeight", 0, 0, 5, 5, 10, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Copies, GrayMove, ::testing::ValuesIn(KMoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- whole rectangles ---

class GrayRect : public GrayFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(GrayRect, BodyIsLengthThenJpegAtTheCreationQuality) {
    const bool little = GetParam();
    link.setLittleEndian(little);
    EncoderStore store(&link.output(), KGray8Format);
    // Must come before select, because the grey encoder takes its quality when it is made.
    store.setJPEGQuality(40);
    Encoder* made = store.select(25);
    ASSERT_NE(dynamic_cast<GrayEncoder*>(made), nullptr);
    store.setJPEGQuality(90);  // does not reach an existing grey encoder

    paintFrame(frame, truth, 70, 50, [](int x, int y) { return photoAt(x, y, 3); });
    const Rect rect = Rect::fromXYWH(3, 4, 61, 37);
    std::string error;
    ASSERT_TRUE(made->encodeRect(rect, &frame, &error)) << error;

    // Builds the expected body independently from the truth plane. Equal bytes then prove the grey
    // conversion, the rectangle and the quality of 40 all at once.
    JpegCompressor reference;
    reference.quality = 40;
    const std::vector<uint8_t> plane = cut(truth, 70, rect);
    ASSERT_TRUE(reference.compressGray(plane.data(), rect.width(), rect.height(), 0));
    const std::vector<uint8_t>& sent = link.sent();
    ASSERT_EQ(sent.size(), 4 + reference.length);
    // Reads the prefix by hand in the order under test, so the result does not depend on the
    // machine's own byte order.
    const uint32_t length =
        little
            ? uint32_t(sent[0]) | uint32_t(sent[1]) << 8 | uint32_t(sent[2]) << 16 | uint32_t(sent[3]) << 24
            : uint32_t(sent[3]) | uint32_t(sent[2]) << 8 | uint32_t(sent[1]) << 16 | uint32_t(sent[0]) << 24;
    EXPECT_EQ(length, reference.length);
    EXPECT_EQ(0, std::memcmp(sent.data() + 4, reference.buffer, reference.length));
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, GrayRect, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LittleEndian" : "BigEndian"; });

TEST_F(GrayFixture, RectangleOutsideTheFrameWritesNothing) {
    paintFrame(frame, truth, 30, 20, [](int x, int y) { return grey(x * 8 + y); });
    std::string error;
    // Columns 20 to 30 reach one past the last column, 29, while the rows fit. The call must fail
    // before anything is written, length prefix included, since the client would wait for a body
    // that never comes.
    EXPECT_FALSE(encoder.encodeRect(Rect::fromXYWH(20, 10, 11, 5), &frame, &error));
    EXPECT_NE(error.find("outside"), std::string::npos) << error;
    EXPECT_FALSE(encoder.encodeRect(Rect::fromXYWH(0, 0, 5, 5), nullptr, &error));
    EXPECT_TRUE(link.sent().empty());
}

// --- failures ---

TEST_F(GrayFixture, MissingImageFailsWithoutAMessage) {
    // Starts with two entries, so finding it empty afterwards shows that a failed call clears old
    // payloads.
    std::vector<Encoder::TilePayload> payloads(2);
    ::testing::internal::CaptureStderr();
    const bool ok = encoder.encodeTileSet({Rect::fromXYWH(0, 0, 4, 4)}, nullptr, payloads, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(payloads.empty());
    EXPECT_TRUE(encoder.encodeTileSet({}, nullptr, payloads, nullptr)) << "no tiles, nothing to do";
}

TEST_F(GrayFixture, FailedTileFailsTheSetAndLeavesTheModelReset) {
    paintFrame(frame, truth, 64, 32, [](int x, int y) { return textAt(x, y, 1); });
    update(frame, {Rect::fromXYWH(0, 0, 64, 32)});
    // The new size means the encoder has to restart its model, which had the 64 x 32 picture as
    // known.
    paintFrame(frame, truth, 48, 32, [](int x, int y) { return textAt(x, y, 1); });
    std::vector<Encoder::TilePayload> payloads;
    std::string error;
    ::testing::internal::CaptureStderr();
    // The second tile has no width, so nothing can be coded for it. The first tile is good, but
    // the set succeeds or fails as a whole; the message gives the size of the set, 2, not the
    // number of failed tiles.
    const bool ok = encoder.encodeTileSet({Rect::fromXYWH(0, 0, 16, 16), Rect::fromXYWH(16, 0, 0, 16)},
                                          &frame, payloads, &error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "grayscale coder produced nothing for 2 tiles\n");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(payloads.empty());
    const GrayMirror& m = encoder.clientModel();
    EXPECT_EQ(m.width, 48);
    // Every pixel must be unknown, including the 16 x 16 of the good tile. Its payload was never
    // handed out, so marking it known would lead to a delta that the client cannot apply.
    EXPECT_EQ(std::count(m.known.begin(), m.known.end(), 0), 48 * 32) << "the new size starts unknown";
}

TEST_F(GrayFixture, TileOutsideTheFrameIsRefused) {
    paintFrame(frame, truth, 64, 32, [](int x, int y) { return textAt(x, y, 1); });
    std::vector<Encoder::TilePayload> payloads;
    std::string error;
    // The second tile would end at column 76 and row 36 of a 64 x 32 frame. The valid tile before
    // it does not save the set.
    EXPECT_FALSE(encoder.encodeTileSet({Rect::fromXYWH(0, 0, 16, 16), Rect::fromXYWH(60, 20, 16, 16)}, &frame,
                                       payloads, &error));
    EXPECT_NE(error.find("outside"), std::string::npos) << error;
    EXPECT_TRUE(payloads.empty());
}

// --- stage snapshots ---

TEST_F(GrayFixture, SnapshotWritesHeldGreyAndKnownMask) {
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "greysnap-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer,
    // and dir holds the real path afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    setenv("VY_STAGE_DIR", dir.c_str(), 1);
    setenv("VY_STAGE_STRIDE", "1", 1);
    StageShot::resetForTesting();

    encoder.snapshotClientModel("2model", 3);  // nothing coded yet: no files
    EXPECT_TRUE(fs::is_empty(dir));
    // The added 1 keeps every painted value above 0, so a 0 in the snapshot can only mean an
    // unknown pixel. Row 0 starts 1, 11, 21 and row 1 starts 2, 12, 22.
    paintFrame(frame, truth, 6, 2, [](int x, int y) { return grey(10 * x + y + 1); });
    update(frame, {Rect::fromXYWH(0, 0, 3, 2)});
    encoder.snapshotClientModel("2model", 3);

    const auto read = [&](const char* name) {
        // The number 3 passed to the snapshot is padded to six digits in front of the stage name.
        std::ifstream in(dir + "/000003-" + name + ".gray", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    const std::vector<uint8_t> held = read("2model"), mask = read("2model-known");
    // An 8-byte header, then one byte for each of the 6 * 2 pixels. Only the left three columns
    // were sent, so the right half is 0 in both files, and the mask marks known pixels with 255.
    ASSERT_EQ(held.size(), 8u + 12u);
    ASSERT_EQ(mask.size(), 8u + 12u);
    const std::vector<uint8_t> heldRows{1, 11, 21, 0, 0, 0, 2, 12, 22, 0, 0, 0};
    const std::vector<uint8_t> maskRows{255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(held.begin() + 8, held.end()), heldRows);
    EXPECT_EQ(std::vector<uint8_t>(mask.begin() + 8, mask.end()), maskRows);

    // Environment variables belong to the whole process, so they are removed and StageShot is
    // reset before the directory goes; otherwise later tests could still be set to take snapshots.
    unsetenv("VY_STAGE_DIR");
    unsetenv("VY_STAGE_STRIDE");
    StageShot::resetForTesting();
    fs::remove_all(dir);
}

// --- grey frames from the capture back end ---

TEST_F(GrayFixture, EightBitGreyFramesAreCodedAsTheyAre) {
    frame.setProperties(Size{300, 260}, KGray8Format);
    truth.resize(300 * 260);
    for (int y = 0; y < 260; ++y) {
        for (int x = 0; x < 300; ++x) {
            // The green value is stored and expected as it is. Weighting the picture half as a
            // colour would give c.g + 2 and show up at once.
            const Rgb c = x < 150 ? detailAt(x, y, 6) : photoAt(x, y, 6);
            *frame.pixel(x, y) = c.g;
            truth[size_t(y) * 300 + size_t(x)] = c.g;
        }
    }
    // 300 x 260 is 78000 pixels, just over one tile, and gives columns of 256 and 44 and rows of
    // 256 and 4.
    const std::vector<int32_t> kinds = update(frame, {Rect::fromXYWH(0, 0, 300, 260)});
    EXPECT_EQ(kinds.size(), 4u);
    expectModelsAgree();
}

// --- many tiles at once ---

TEST_F(GrayFixture, FullScreenSetsAgreeRepeatedly) {
    // 1000 x 600 gives 12 tiles: every pool thread takes part; the wait
    // callback is the session's, called only from this thread.
    const std::thread::id session = std::this_thread::get_id();
    encoder.waitCallback = [&] { EXPECT_EQ(std::this_thread::get_id(), session); };
    for (unsigned round = 0; round < 4; ++round) {
        paintFrame(frame, truth, 1000, 600, [round](int x, int y) {
            // Blocks of 200 x 150 do not line up with the 256-pixel tiles, so many tiles mix text
            // and picture. The pattern shifts with each round, so areas change between the two and
            // the mirror must both gain and lose known pixels.
            return (x / 200 + y / 150 + int(round)) % 3 == 0 ? photoAt(x, y, round) : textAt(x, y, round % 2);
        });
        const std::vector<int32_t> kinds = update(frame, {Rect::fromXYWH(0, 0, 1000, 600)});
        ASSERT_EQ(kinds.size(), 12u);
        expectModelsAgree();
        // A fatal ASSERT inside expectModelsAgree leaves only that helper, so the loop has to ask
        // for it and stop by itself.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace Tavro
