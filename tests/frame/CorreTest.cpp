/*
 * Tests the CoRRE encoder on how it cuts rectangles into pieces, the exact bytes of its bodies,
 * the pieces it refuses and its memory use once warm. Apart from the splitting tests, the encoder
 * comes from an EncoderStore tied to one output and one client format, and encodeRect adds one
 * body per piece to that output. Expected results come from hand-worked byte lists, from a decoder
 * compared with raw encoding, or from referenceBody, a slow search written separately here. Where
 * several bodies share a link, the test keeps a running position to tell where the next one
 * starts.
 */
#include "engine/frame/Color.h"
#include "engine/frame/CorreEncoder.h"
#include "engine/frame/EncoderStore.h"
#include "tests/frame/AllocationCounter.h"
#include "tests/support/CorreDecoder.h"
#include "tests/support/CountingSink.h"
#include "tests/support/EncoderTestFormats.h"
#include "tests/support/MemoryLink.h"
#include "tests/support/RawReference.h"

#include <algorithm>
#include <cstddef>
#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>

namespace Tavro {
namespace {

// An image already in the client's format (so nothing is converted): each
// value gives a pixel's stored bytes, the first byte least significant.
Image clientImage(const Format& format, int w, int h, const std::vector<uint32_t>& values) {
    // Values go in row order with no padding between rows, so there may be at most w * h of them;
    // fewer leave the remaining pixels as setProperties made them. With four bytes per pixel,
    // 0x11223344 is stored as 44 33 22 11. For a big-endian format the value is therefore the
    // byte-swapped colour: 0x3412 stores 12 34.
    Image image;
    image.setProperties(Size{w, h}, format);
    const int bpp = format.bitsPerPixel / 8;
    size_t i = 0;
    for (uint32_t value : values) {
        for (int b = 0; b < bpp; ++b)
            image.buffer[i * size_t(bpp) + size_t(b)] = uint8_t(value >> (8 * b));
        ++i;
    }
    return image;
}

// --- splitting ---

struct SplitCase {
    // Becomes the test's name suffix through the lambda at instantiation, so it must be unique in
    // the table and use only characters googletest accepts in names.
    const char* name;
    Rect rect;
    std::vector<Rect> pieces;
};

// Pieces are at most 128 on a side, and the remainder forms the last column or row: 300 gives 128,
// 128, 44 and 257 gives 128, 128, 1. The braced rectangles list top, left, bottom, right, so the
// last case has no rows but 130 columns; it is still cut at column 128 and not dropped.
const SplitCase KSplits[] = {
    {"Rect300x200",
     Rect::fromXYWH(0, 0, 300, 200),
     {Rect::fromXYWH(0, 0, 128, 128), Rect::fromXYWH(128, 0, 128, 128), Rect::fromXYWH(256, 0, 44, 128),
      Rect::fromXYWH(0, 128, 128, 72), Rect::fromXYWH(128, 128, 128, 72), Rect::fromXYWH(256, 128, 44, 72)}},
    {"Whole128x128", Rect::fromXYWH(7, 9, 128, 128), {Rect::fromXYWH(7, 9, 128, 128)}},
    {"Wide129x1", Rect::fromXYWH(0, 0, 129, 1), {Rect::fromXYWH(0, 0, 128, 1), Rect::fromXYWH(128, 0, 1, 1)}},
    {"Tall1x257Offset",
     Rect::fromXYWH(5, 3, 1, 257),
     {Rect::fromXYWH(5, 3, 1, 128), Rect::fromXYWH(5, 131, 1, 128), Rect::fromXYWH(5, 259, 1, 1)}},
    {"NoRowsWide", Rect{4, 0, 4, 130}, {Rect{4, 0, 4, 128}, Rect{4, 128, 4, 130}}},
};

class CorreSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CorreSplit, PiecesComeInRowStripsLeftToRight) {
    MemoryLink link;
    CorreEncoder encoder(EncoderSetup{&link.output(), KRgb565, nullptr});
    // The 1x1 rectangle already in the list must still come first afterwards, which shows that
    // splitRect adds to the caller's list.
    std::vector<Rect> pieces{Rect::fromXYWH(1, 1, 1, 1)};  // appended to, never cleared
    encoder.splitRect(GetParam().rect, pieces);
    std::vector<Rect> expected{Rect::fromXYWH(1, 1, 1, 1)};
    expected.insert(expected.end(), GetParam().pieces.begin(), GetParam().pieces.end());
    EXPECT_EQ(pieces, expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CorreSplit, ::testing::ValuesIn(KSplits),
                         [](const auto& info) { return std::string(info.param.name); });

// --- worked payloads (big-endian link) ---

struct PayloadCase {
    const char* name;
    Format format;
    int w, h;
    // Row order, in the form clientImage takes: the low byte of each value is the pixel's first
    // stored byte.
    std::vector<uint32_t> pixels;
    std::vector<uint8_t> payload;
};

// A body is a four-byte count, the background pixel, then for each subrectangle its pixel and one
// byte each for x, y, width and height. The count follows the link's byte order, while pixels
// follow the client format. In the 3x3 case, 0 0 0 2 is the count, 0 the background, 1 1 0 1 3 a
// 1x3 of colour 1 at (1,0), and 1 2 0 1 1 the single pixel at (2,0).
const PayloadCase KPayloads[] = {
    {"OnePixelIsCountZeroAndItsPixel",
     KCaptureFormat,
     1,
     1,
     {0x11223344},
     {0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}},
    // Background 0 (top-left of a small piece); at (1,0) the vertical 1x3 beats
    // the horizontal 2x1, and the pixel left at (2,0) becomes its own 1x1.
    {"VerticalBeatsHorizontal3x3",
     KBgr233,
     3,
     3,
     {0, 1, 1, 0, 1, 0, 0, 1, 0},
     {0, 0, 0, 2, 0, 1, 1, 0, 1, 3, 1, 2, 0, 1, 1}},
    // Horizontal 2x1 and vertical 1x2 tie: the vertical one is sent.
    {"TieTakesVertical3x2", KBgr233, 3, 2, {0, 1, 1, 0, 1, 0}, {0, 0, 0, 2, 0, 1, 1, 0, 1, 2, 1, 2, 0, 1, 1}},
    // 16 pixels: the top-left colour is background although 9 holds 15 of them.
    {"SmallPieceTakesTopLeft4x4",
     KBgr233,
     4,
     4,
     {5, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
     {0, 0, 0, 2, 5, 9, 1, 0, 3, 4, 9, 0, 1, 1, 3}},
    // 17 pixels: the sampled majority is background.
    {"SeventeenPixelsTakeTheMajority",
     KBgr233,
     17,
     1,
     {5, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
     {0, 0, 0, 1, 9, 5, 0, 0, 1, 1}},
    // Bit 15 lies outside every colour field: the piece is solid and the bit
    // is cleared in what is sent.
    {"Rgb555UnusedBitIgnored", KRgb555, 2, 2, {0x1234, 0x9234, 0x9234, 0x1234}, {0, 0, 0, 0, 0x34, 0x12}},
    {"Rgb555BigEndianUnusedBitIgnored",
     KRgb555Be,
     2,
     2,
     {0x3412, 0x3492, 0x3492, 0x3412},
     {0, 0, 0, 0, 0x12, 0x34}},
    // The top byte of a 32-bit pixel is always compared.
    {"TopByteOf32BitsCounts",
     KCaptureFormat,
     2,
     1,
     {0x00102030, 0xFF102030},
     {0, 0, 0, 1, 0x30, 0x20, 0x10, 0x00, 0x30, 0x20, 0x10, 0xFF, 1, 0, 1, 1}},
    // Eight 8-byte subrectangles (72 bytes with the header) against 64 raw
    // bytes: still sent as subrectangles.
    {"CheckerboardLargerThanRaw", KCaptureFormat, 4, 2, {1, 2, 1, 2, 2, 1, 2, 1}, {0, 0, 0, 4, 1, 0, 0, 0,
                                                                                   2, 0, 0, 0, 1, 0, 1, 1,
                                                                                   2, 0, 0, 0, 3, 0, 1, 1,
                                                                                   2, 0, 0, 0, 0, 1, 1, 1,
                                                                                   2, 0, 0, 0, 2, 1, 1, 1}},
};

class CorrePayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(CorrePayload, BodyIsExactly) {
    const PayloadCase& c = GetParam();
    MemoryLink link;
    EncoderStore store(&link.output(), c.format);
    Encoder* encoder = store.select(4);
    // The expected bytes describe this encoding's layout only, so the case stops here if the store
    // hands back an encoder for another one.
    ASSERT_EQ(encoder->getEncoding(), 4);
    const Image source = clientImage(c.format, c.w, c.h, c.pixels);
    std::string error;
    ASSERT_TRUE(encoder->encodeRect(source.bounds(), &source, &error)) << error;
    EXPECT_EQ(link.sent(), c.payload);
}

INSTANTIATE_TEST_SUITE_P(Cases, CorrePayload, ::testing::ValuesIn(KPayloads),
                         [](const auto& info) { return std::string(info.param.name); });

// A piece inside a larger image is read at its own coordinates, and the
// subrectangles are relative to the piece.
TEST(CorrePayloadPlacement, SubrectanglesAreRelativeToThePiece) {
    MemoryLink link;
    // Turns round the count alone: one subrectangle is sent as 1 0 0 0, where the big-endian cases
    // above would have 0 0 0 1.
    link.setLittleEndian(true);
    EncoderStore store(&link.output(), KBgr233);
    Encoder* encoder = store.select(4);
    // The 3 is value 16, which in rows of six is column 4, row 2. Taking away the piece's origin
    // (2,1) gives the (2,1) expected in the body.
    Image image =
        clientImage(KBgr233, 6, 4, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 3, 7, 7, 7, 7, 7, 7, 7});
    std::string error;
    ASSERT_TRUE(encoder->encodeRect(Rect::fromXYWH(2, 1, 3, 2), &image, &error)) << error;
    // Piece rows (7,7,7), (7,7,3): background 7, one 1x1 of colour 3 at (2,1).
    EXPECT_EQ(link.sent(), (std::vector<uint8_t>{1, 0, 0, 0, 7, 3, 2, 1, 1, 1}));
}

TEST(CorrePayloadSize, Checkerboard128HasOneSubrectanglePerOddPixel) {
    MemoryLink link;
    EncoderStore store(&link.output(), KCaptureFormat);
    Encoder* encoder = store.select(4);
    Image image;
    image.setProperties(Size{128, 128}, KCaptureFormat);
    // Touching pixels always differ, so no subrectangle can grow beyond 1x1. The background
    // samples fall 32 apart on even squares, and the corners add two of each colour, so 0x11 wins
    // and the 8192 odd pixels are sent.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            image.pixel(x, y)[0] = uint8_t((x + y) & 1 ? 0xEE : 0x11);
    std::string error;
    ASSERT_TRUE(encoder->encodeRect(image.bounds(), &image, &error)) << error;
    // Four bytes of count, four of background, then eight per subrectangle: a four-byte pixel and
    // four coordinate bytes.
    ASSERT_EQ(link.sent().size(), 4u + 4u + 8192u * 8u);
    WireReader wire(link.sent(), 0, false);
    uint32_t count = 0;
    ASSERT_TRUE(wire.u32(count));
    EXPECT_EQ(count, 8192u);
    ClientPicture decoded(128, 128, 4);
    // The first reader has already moved past the count, and the decoder needs to read the body
    // from its start.
    WireReader body(link.sent(), 0, false);
    ASSERT_TRUE(decodeCorre(body, image.bounds(), decoded, &error)) << error;
    EXPECT_EQ(decoded.pixels, image.buffer);
}

// --- pieces the encoder must refuse or treat specially ---

TEST(CorreEdges, EmptyPieceSendsCountZeroAndAZeroPixel) {
    MemoryLink link;
    EncoderStore store(&link.output(), KRgb565);
    Encoder* encoder = store.select(4);
    Image image = clientImage(KRgb565, 5, 4, {});
    std::string error;
    // This rectangle has five columns but no rows; the next has four rows but no columns and is
    // given no image at all. Each body is four count bytes and one two-byte pixel, twelve bytes in
    // total.
    ASSERT_TRUE(encoder->encodeRect(Rect{2, 0, 2, 5}, &image, &error)) << error;
    ASSERT_TRUE(encoder->encodeRect(Rect{0, 3, 4, 3}, nullptr, &error)) << error;
    EXPECT_EQ(link.sent(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(CorreEdges, PiecesOneByteCannotAddressOrOutsideTheImageFailWithoutWriting) {
    MemoryLink link;
    EncoderStore store(&link.output(), KCaptureFormat);
    Encoder* encoder = store.select(4);
    Image image;
    image.setProperties(Size{300, 4}, KCaptureFormat);
    // The first piece lies inside the 300-pixel image and is refused for its width alone, as 256
    // does not fit in a byte. The third and fourth are small enough but reach one column past the
    // right edge and one before the left.
    const Rect refused[] = {Rect::fromXYWH(0, 0, 256, 1), Rect::fromXYWH(0, 0, 301, 1),
                            Rect::fromXYWH(299, 3, 2, 1), Rect::fromXYWH(-1, 0, 2, 2)};
    for (const Rect& rect : refused) {
        std::string error;
        EXPECT_FALSE(encoder->encodeRect(rect, &image, &error));
        EXPECT_FALSE(error.empty());
    }
    // Checked after all four refusals: a count or pixel written before the failure was noticed
    // would leave the client reading the next body from the wrong place.
    EXPECT_TRUE(link.sent().empty());
    // 255 is the widest piece one coordinate byte carries.
    std::string error;
    EXPECT_TRUE(encoder->encodeRect(Rect::fromXYWH(0, 0, 255, 4), &image, &error)) << error;
}

// --- many frames through one encoder, decoded by the reference decoder ---

class CorreRoundTrip : public ::testing::TestWithParam<std::tuple<FormatCase, bool>> {};

// Expected pixels come from the raw encoder converting the same pieces, so the
// picture holds what the client would have after raw updates.
TEST_P(CorreRoundTrip, ThirtyFourFramesDecodePixelExactly) {
    const auto& [fc, littleEndian] = GetParam();
    const int bpp = fc.format.bitsPerPixel / 8;
    MemoryLink link;
    link.setLittleEndian(littleEndian);
    EncoderStore store(&link.output(), fc.format);
    Encoder* encoder = store.select(4);
    RawReference reference(fc.format);
    SceneSequence scene(200, 150, 77);
    // Both pictures live through all frames and only damaged pieces are written to them, as on a
    // real client, so a wrong pixel stays visible until something covers it.
    ClientPicture client(200, 150, bpp), expected(200, 150, bpp);
    std::vector<Rect> pieces;
    size_t position = 0;
    for (int frame = 0; frame < 34; ++frame) {
        const std::vector<Rect>& damage = scene.next();
        // splitRect appends, so without this the pieces of earlier frames would be encoded again.
        pieces.clear();
        for (const Rect& rect : damage)
            encoder->splitRect(rect, pieces);
        for (const Rect& piece : pieces) {
            std::string error;
            ASSERT_TRUE(encoder->encodeRect(piece, &scene.frame(), &error)) << error;
            WireReader wire(link.sent(), position, littleEndian);
            ASSERT_TRUE(decodeCorre(wire, piece, client, &error)) << "frame " << frame << ": " << error;
            position = wire.position();
            // The decoder must stop exactly where the encoder did. Surplus bytes would otherwise
            // be taken for the start of the next piece and show up as a confusing failure there.
            ASSERT_EQ(position, link.sent().size()) << "frame " << frame << ": bytes left after the body";

            const uint8_t* rows = reference.rows(piece, scene.frame(), &error);
            ASSERT_TRUE(rows) << error;
            expected.putRows(piece, rows);
        }
        // Compares the whole picture and not just the damage, so a subrectangle painted outside
        // its piece is caught too.
        ASSERT_EQ(client.firstDifference(expected), "") << "frame " << frame;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CorreRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(KRoundTripFormats), ::testing::Bool()),
                         roundTripName);

// --- the search against a plain reading of the algorithm ---

// Straightforward CoRRE body of one piece of an image in the client's
// format: masked values, a grid-sampled background (first sampled among the
// most frequent), row-order search with the horizontal and vertical
// candidates, the count big-endian.
std::vector<uint8_t> referenceBody(const Image& image, const Rect& piece) {
    const int bpp = image.format.bitsPerPixel / 8;
    const uint32_t mask = CorreEncoder::comparisonMask(image.format);
    const int w = piece.width(), h = piece.height();
    // A masked copy that the search can paint over. The piece must hold at least one pixel, since
    // v[0] is read below.
    std::vector<uint32_t> v(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = image.pixel(piece.left + x, piece.top + y);
            uint32_t value = 0;
            for (int b = 0; b < bpp; ++b)
                value |= uint32_t(p[b]) << (8 * b);
            v[size_t(y) * size_t(w) + size_t(x)] = value & mask;
        }
    }
    auto at = [&](int x, int y) -> uint32_t& { return v[size_t(y) * size_t(w) + size_t(x)]; };
    uint32_t background = v[0];
    if (w * h > 16) {
        // A 128x128 piece is sampled every 32 pixels and a 77x31 one every 7. For thin pieces the
        // quarter rounds down to 0, so the lower limit of 2 also keeps the loops advancing.
        const int step = std::max(2, std::min(w / 4, h / 4));
        std::vector<std::pair<uint32_t, int>> counts;
        auto count = [&](uint32_t value) {
            for (auto& entry : counts) {
                if (entry.first == value) {
                    ++entry.second;
                    return;
                }
            }
            counts.emplace_back(value, 1);
        };
        for (int y = 0; y < h; y += step)
            for (int x = 0; x < w; x += step)
                count(at(x, y));
        if (w >= 2 && h >= 2) {
            // The grid has already counted (0,0), so the top-left pixel weighs twice. Dropping
            // this repeat could change which colour wins a close vote.
            count(at(0, 0));
            count(at(w - 1, 0));
            count(at(0, h - 1));
            count(at(w - 1, h - 1));
        }
        int best = 0;
        for (const auto& entry : counts) {
            // A strict comparison keeps the colour sampled first on a tie; the order of counts is
            // the order of sampling.
            if (entry.second > best) {
                best = entry.second;
                background = entry.first;
            }
        }
    }
    std::vector<uint8_t> subrects;
    uint32_t found = 0;
    auto putPixel = [&](std::vector<uint8_t>& out, uint32_t value) {
        for (int b = 0; b < bpp; ++b)
            out.push_back(uint8_t(value >> (8 * b)));
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t c = at(x, y);
            // Also passes over pixels of subrectangles already found, because those are painted
            // with the background below.
            if (c == background) continue;
            int hLimit = x, vLimit = x, hHeight = 0, rows = 0;
            bool hOpen = true;
            // Walks down while the column keeps colour c. The horizontal candidate keeps the first
            // row's full width for as many rows as reach it; the vertical one takes every row at
            // the narrowest run seen. Row runs of 3, 3, 1 give 3x2 against 1x3, so the horizontal
            // one is sent.
            for (int j = y; j < h && at(x, j) == c; ++j, ++rows) {
                int end = x;
                while (end + 1 < w && at(end + 1, j) == c)
                    ++end;
                if (j == y) {
                    hLimit = vLimit = end;
                    hHeight = 1;
                    continue;
                }
                vLimit = std::min(vLimit, end);
                if (hOpen && end >= hLimit)
                    ++hHeight;
                else
                    hOpen = false;
            }
            // Strictly greater, so equal areas go to the vertical candidate, as in the 3x2 payload
            // case.
            const bool horizontal = (hLimit - x + 1) * hHeight > (vLimit - x + 1) * rows;
            const int rw = (horizontal ? hLimit : vLimit) - x + 1, rh = horizontal ? hHeight : rows;
            putPixel(subrects, c);
            subrects.insert(subrects.end(), {uint8_t(x), uint8_t(y), uint8_t(rw), uint8_t(rh)});
            ++found;
            // Painting the area stops later runs at its edge, so subrectangles never overlap and
            // no pixel is sent twice.
            for (int fy = y; fy < y + rh; ++fy)
                for (int fx = x; fx < x + rw; ++fx)
                    at(fx, fy) = background;
        }
    }
    // Always big-endian, which matches only a link left at its default order, as in CorreSearch.
    std::vector<uint8_t> body{uint8_t(found >> 24), uint8_t(found >> 16), uint8_t(found >> 8),
                              uint8_t(found)};
    putPixel(body, background);
    body.insert(body.end(), subrects.begin(), subrects.end());
    return body;
}

class CorreSearch : public ::testing::TestWithParam<FormatCase> {};

// Scenes of text, photographs and solid areas, already in the client's
// format, cut into 128 x 128 pieces and odd-sized ones: every body is the
// plain search's, byte for byte, whether the piece is coded when asked or
// coded ahead.
TEST_P(CorreSearch, BodiesEqualThePlainSearch) {
    const Format& format = GetParam().format;
    SceneSequence scene(300, 200, 11);
    Color converter;
    ASSERT_TRUE(converter.setPixelFormats(format, KCaptureFormat));
    Image image;
    for (int frame = 0; frame < 4; ++frame) {
        scene.next();
        image.setProperties(scene.frame().size, format);
        // Encoder and referenceBody then read the same bytes, and a mismatch can only come from
        // the search or the body layout, not from colour conversion.
        converter.convert(scene.frame().bounds(), &image, &scene.frame());
        std::vector<Rect> pieces;
        CorreEncoder(EncoderSetup{}).splitRect(image.bounds(), pieces);
        // Unlike the 128-pixel cuts, these begin at odd places and have odd shapes; the
        // one-pixel-wide piece has no corner samples and uses the smallest grid step.
        pieces.push_back(Rect::fromXYWH(3, 5, 77, 31));
        pieces.push_back(Rect::fromXYWH(150, 60, 1, 90));
        for (const bool ahead : {false, true}) {
            MemoryLink link;
            EncoderStore store(&link.output(), format);
            Encoder* encoder = store.select(4);
            // Announces the whole list first; encodeRect is then called for the same pieces in the
            // same order and has to give the same bytes.
            if (ahead) encoder->prepareRects(pieces, &image);
            size_t position = 0;
            for (const Rect& piece : pieces) {
                std::string error;
                ASSERT_TRUE(encoder->encodeRect(piece, &image, &error)) << error;
                const std::vector<uint8_t> body(link.sent().begin() + std::ptrdiff_t(position),
                                                link.sent().end());
                position = link.sent().size();
                ASSERT_TRUE(body == referenceBody(image, piece))
                    << "frame " << frame << " piece " << piece.left << "," << piece.top << " ahead " << ahead;
            }
        }
    }
}

// The round-trip formats, and 15-bit colour, whose unused top bit the
// mask clears.
const FormatCase KSearchFormats[] = {
    {"Bgr233", KBgr233},
    {"Rgb565", KRgb565},
    {"Rgb565BigEndian", KRgb565Be},
    {"Rgb555", KRgb555},
    {"Rgb555BigEndian", KRgb555Be},
    {"Bgr24", KBgr24},
    {"Bgrx32", KCaptureFormat},
    {"Bgrx32BigEndian", KBgrx32Be},
    {"Rgbx32", KRgbx32},
    {"Rgbx32BigEndian", KRgbx32Be},
};

INSTANTIATE_TEST_SUITE_P(Formats, CorreSearch, ::testing::ValuesIn(KSearchFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// --- steady state ---

TEST(CorreSteadyState, EncodingFramesAllocatesNothing) {
    CountingSink sink;
    EncoderStore store(&sink, KRgb565);
    Encoder* encoder = store.select(4);
    SceneSequence scene(200, 150, 5);
    scene.next();
    std::vector<Rect> pieces;
    encoder->splitRect(scene.frame().bounds(), pieces);
    auto encodeAll = [&] {
        bool ok = true;
        // encodeRect stands left of && so that a failure does not skip the remaining pieces.
        for (const Rect& piece : pieces)
            ok = encoder->encodeRect(piece, &scene.frame(), nullptr) && ok;
        return ok;
    };
    // The first pass lets the encoder grow its buffers before counting starts; allocations are
    // allowed here.
    ASSERT_TRUE(encodeAll());
    const long long warmBytes = sink.length();

    startCountingAllocations();
    bool ok = true;
    // Results are gathered in a flag, because an ASSERT that returned early would leave allocation
    // counting switched on.
    for (int i = 0; i < 20; ++i)
        ok = encodeAll() && ok;
    const long allocations = stopCountingAllocations();
    EXPECT_TRUE(ok);
    EXPECT_EQ(allocations, 0);
    // One warm pass and 20 counted ones over the same frame, each of which must produce the same
    // number of bytes.
    EXPECT_EQ(sink.length(), 21 * warmBytes);
}

}  // namespace
}  // namespace Tavro
