// A session's preparation of the cursors and pointer positions the server
// broadcasts: rich cursors in every client pixel format (decoded back and
// compared with the source), premultiplied alpha cursors, the identity check,
// rescaling, format and encoding changes, and the pending pointer record.
#include "engine/base/Global.h"
#include "engine/frame/Cursor.h"
#include "engine/protocol/RfbProtocol.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/ReducedDepth.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using testing::ClientBytes;
using testing::formatBytes;
using testing::SessionRig;

// Restores the option globals the preparation reads.
class CursorGlobals {
public:
    // The constructor only records the current values and sets no defaults, so a test has to
    // assign each option it depends on, after declaring the guard. An assignment made before the
    // guard would be saved as the original value.
    CursorGlobals()
        : mBasic(GCursorBasic),
          mBroadcast(GCursorPosBroadcast),
          mResizeCursor(GCaptureResizeCursor),
          mNight(GFXNight),
          mMono(GFXMono),
          mMatrix(GFXColorMatrix),
          mVy(GVyMode),
          mForce(GForcePixelFormat),
          mDither(GFXDither) {}
    // Running the restore in a destructor covers a failing ASSERT too, since that returns from the
    // test body early and would otherwise leave changed options to the tests that follow.
    ~CursorGlobals() {
        GCursorBasic = mBasic;
        GCursorPosBroadcast = mBroadcast;
        GCaptureResizeCursor = mResizeCursor;
        GFXNight = mNight;
        GFXMono = mMono;
        GFXColorMatrix = mMatrix;
        GVyMode = mVy;
        GForcePixelFormat = mForce;
        GFXDither = mDither;
    }

private:
    // An option added here has to appear in three places: this list, the constructor's
    // initialisers and the destructor. The members initialise in declaration order, which the
    // initialiser list follows.
    bool mBasic, mBroadcast, mResizeCursor, mNight, mMono, mMatrix, mVy;
    int32_t mForce;
    bool mDither;
};

// A w x h cursor with distinct colours, opaque where (x + y) % 3 != 0 and
// half transparent elsewhere; mask from the alpha.
std::shared_ptr<CursorSnapshot> makeCursor(int w, int h, int hotX = 1, int hotY = 2, uint64_t seed = 0) {
    auto s = std::make_shared<CursorSnapshot>();
    s->size = Size{w, h};
    s->pixels.resize(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &s->pixels[(size_t(y) * w + x) * 4];
            // The bytes are blue, green, red, alpha, and the casts wrap the colours at 256: at x =
            // 7 the blue value 270 becomes 14. Blue depends on the column, green on the row and
            // red on both, so a swapped channel or a shifted row shows up in the comparisons.
            p[0] = uint8_t(x * 37 + 11);
            p[1] = uint8_t(y * 53 + 7);
            p[2] = uint8_t((x + y) * 29 + 3);
            p[3] = (x + y) % 3 != 0 ? 255 : 128;
        }
    }
    // The mask is derived from the finished alpha bytes, so this has to follow the loop. A test
    // that edits pixels afterwards keeps the old mask unless it rebuilds it.
    buildCursorMask(s->pixels.data(), w, h, s->mask);
    s->hotX = hotX;
    s->hotY = hotY;
    // The default seed 0 is used where cursors should be compared by their pixels; the identity
    // test passes 77 to have the seed decide instead.
    s->seed = seed;
    return s;
}

// A client pixel format, named for the test's output.
struct ClientFormat {
    const char* name;
    Format format;
};

// Reads pixel i of packed pixels in format f back to 8-bit red, green, blue.
void decodePixel(const std::vector<uint8_t>& pixels, size_t i, const Format& f, int rgb[3]) {
    // The format must have whole-byte pixels, as all formats in this file do; Packed24 gives 3
    // bytes per pixel, with no padding between pixels.
    const int bpp = f.bitsPerPixel / 8;
    uint32_t v = 0;
    for (int b = 0; b < bpp; ++b) {
        const uint8_t byte = pixels[i * size_t(bpp) + size_t(b)];
        // Byte order decides which byte is most significant. With two big-endian bytes the first
        // is shifted by 8 and the second by 0; in little-endian order it is the reverse.
        v |= f.bigEndian ? uint32_t(byte) << (8 * (bpp - 1 - b)) : uint32_t(byte) << (8 * b);
    }
    const uint16_t maxima[3] = {f.redMax, f.greenMax, f.blueMax};
    const uint8_t shifts[3] = {f.redShift, f.greenShift, f.blueShift};
    // Multiplying before dividing keeps the integer scaling accurate: a 5-bit 16 becomes 16 * 255
    // / 31 = 131, and the maximum 31 becomes exactly 255. Each channel maximum has to be nonzero.
    for (int c = 0; c < 3; ++c)
        rgb[c] = int((v >> shifts[c]) & maxima[c]) * 255 / maxima[c];
}

// A session past the handshake that announced encodings.
struct CursorRig {
    // GVyMode is read here, for both the session and the client bytes, so a test has to set it
    // before building the rig. The format and the encodings go through the session's own message
    // handling rather than being written into its fields.
    explicit CursorRig(const std::vector<int32_t>& encodings, const Format* format = nullptr) : rig(GVyMode) {
        rig.session->handshakeStage = 4;
        ClientBytes bytes(GVyMode);
        // Without a format the session keeps its default, which the tests below see as four bytes
        // per pixel. With one, the message is its type 0, three padding bytes and the format
        // itself, ahead of the encodings in the same input.
        if (format) {
            bytes.u8(0).u8(0).u8(0).u8(0);
            for (uint8_t b : formatBytes(*format))
                bytes.u8(b);
        }
        bytes.setEncodings(encodings);
        rig.feed(bytes);
        rig.pump();
    }
    RfbProtocol& s() { return *rig.session; }
    SessionRig rig;
};

// Each entry lists bits per pixel, depth, the big-endian and true-colour flags, three maxima,
// three shifts and padding. The forced depth test picks entries 0 and 4 by index, so a new format
// belongs at the end, or those indices have to change with it.
const ClientFormat KFormats[] = {
    {"Bgrx32", Format{32, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}}},
    {"Rgbx32", Format{32, 24, 0, 1, 255, 255, 255, 0, 8, 16, {0, 0, 0}}},
    {"BigEndian32", Format{32, 24, 1, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}}},
    {"Packed24", Format{24, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}}},
    {"Rgb565", Format{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}}},
    {"Rgb555BigEndian", Format{16, 15, 1, 1, 31, 31, 31, 10, 5, 0, {0, 0, 0}}},
    {"Bgr233", Format{8, 8, 0, 1, 7, 7, 3, 0, 3, 6, {0, 0, 0}}},
};

class RichCursorFormats : public ::testing::TestWithParam<ClientFormat> {};

TEST_P(RichCursorFormats, PixelsDecodeToTheSourceColoursAndTheMaskIsKept) {
    CursorGlobals guard;
    GCursorBasic = false;
    const Format& f = GetParam().format;
    CursorRig c({0, -239}, &f);
    // Everything below decodes with f, so the test stops here if the session did not take the
    // format over; otherwise each pixel would fail for a misleading reason.
    ASSERT_TRUE(c.s().clientFormat.isEqualTo(f));
    const auto cursor = makeCursor(9, 5);
    c.s().prepareCursor(cursor);
    ASSERT_TRUE(c.s().cursorPending);
    EXPECT_FALSE(c.s().cursorPendingAlpha);
    EXPECT_EQ(c.s().cursorPendingWidth, 9);
    EXPECT_EQ(c.s().cursorPendingHeight, 5);
    EXPECT_EQ(c.s().cursorPendingHotX, 1);
    EXPECT_EQ(c.s().cursorPendingHotY, 2);
    // The size is that of tightly packed rows: Packed24 needs 9 * 5 * 24 / 8 = 135 bytes.
    ASSERT_EQ(c.s().pendingCursorPixels.size(), size_t(9 * 5 * f.bitsPerPixel / 8));
    EXPECT_EQ(c.s().pendingCursorMask, cursor->mask);
    for (size_t i = 0; i < 45; ++i) {
        int rgb[3];
        decodePixel(c.s().pendingCursorPixels, i, f, rgb);
        const uint8_t* src = &cursor->pixels[i * 4];
        // The snapshot stores blue first, while decodePixel returns red first, hence the reversed
        // indices.
        const int expected[3] = {src[2], src[1], src[0]};
        const int maxima[3] = {f.redMax, f.greenMax, f.blueMax};
        // The tolerance is one step of the channel plus one for rounding: 2 for a maximum of 255,
        // 9 for 31 and 86 for 3. A source value of 200 held as 24 of 31 reads back as 197, well
        // inside the 9.
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_LE(std::abs(rgb[ch] - expected[ch]), 255 / maxima[ch] + 1)
                << "pixel " << i << " channel " << ch;
    }
}

// The generator turns each entry's name into part of the test name, so names have to be unique and
// made of characters googletest accepts there.
INSTANTIATE_TEST_SUITE_P(Formats, RichCursorFormats, ::testing::ValuesIn(KFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// A forced colour depth reaches the rich cursor too, in the client's own
// format, also when that is the cursor's format.
TEST(RichCursorForcedDepth, PixelsHoldTheReducedColoursInTheClientsFormat) {
    const auto cursor = makeCursor(9, 5);
    // The unreduced cursor is wrapped as an image in the cursor format, because holdsReduced
    // compares the client's pixels with a source image.
    Image source;
    source.setProperties(cursor->size, KCursorFormat);
    source.buffer = cursor->pixels;
    for (const ReducedDepth::Mode& mode :
         {ReducedDepth::KRgb555, ReducedDepth::KRgb222, ReducedDepth::KRgb222Dithered}) {
        // Entry 0 has the default four-byte layout and entry 4 is 16-bit, so both the path without
        // a layout change and the converting path have to apply the reduction.
        for (const Format& f : {KFormats[0].format, KFormats[4].format}) {
            SCOPED_TRACE(std::string(mode.name) + " at " + std::to_string(f.bitsPerPixel) + " bpp");
            // A guard inside the loop puts the options back after every combination, so no mode
            // starts with the settings of the one before it.
            CursorGlobals guard;
            GCursorBasic = false;
            GForcePixelFormat = mode.force;
            GFXDither = mode.dither;
            CursorRig c({0, -239}, &f);
            ASSERT_TRUE(c.s().clientFormat.isEqualTo(f));
            c.s().prepareCursor(cursor);
            ASSERT_TRUE(c.s().cursorPending);
            ASSERT_EQ(c.s().pendingCursorPixels.size(), size_t(9 * 5 * f.bitsPerPixel / 8));
            EXPECT_EQ(c.s().pendingCursorMask, cursor->mask);
            EXPECT_TRUE(ReducedDepth::holdsReduced(c.s().pendingCursorPixels.data(), 9, f, source,
                                                   source.bounds(), mode));
        }
    }
}

TEST(AlphaCursor, PremultipliedRgbaOrSourceOrderInTheTabletMode) {
    CursorGlobals guard;
    GCursorBasic = false;
    const auto cursor = makeCursor(4, 3);
    for (const bool vy : {false, true}) {
        // This has to come before the rig, whose constructor hands the mode to the session and to
        // the client bytes.
        GVyMode = vy;
        // Both cursor kinds are offered with -239 listed first, and the alpha cursor is still the
        // one chosen. CursorKinds lists them the other way round with the same result.
        CursorRig c({0, -239, -314});
        c.s().prepareCursor(cursor);
        ASSERT_TRUE(c.s().cursorPending);
        EXPECT_TRUE(c.s().cursorPendingAlpha);
        // An alpha cursor carries its shape in the fourth byte, so no separate mask goes with it.
        EXPECT_TRUE(c.s().pendingCursorMask.empty());
        std::vector<uint8_t> expected(cursor->pixels.size());
        // The count is in pixels, 4 * 3 = 12, not bytes. Since this expectation comes from the
        // engine's own function, the spot check below works the value out by hand.
        premultiplyCursor(cursor->pixels.data(), 12, expected.data(), vy);
        EXPECT_EQ(c.s().pendingCursorPixels, expected) << "tablet mode " << vy;
        // Spot check one half-transparent pixel: (0, 0) has alpha 128.
        const uint8_t* p = cursor->pixels.data();
        // Adding 127 rounds the division by 255 to nearest. Pixel (0, 0) has blue 11 and red 3, so
        // the first byte is 1535 / 255 = 6 in tablet mode and 511 / 255 = 2 otherwise.
        EXPECT_EQ(c.s().pendingCursorPixels[0], uint8_t((p[vy ? 0 : 2] * 128 + 127) / 255));
        EXPECT_EQ(c.s().pendingCursorPixels[3], 128);
    }
}

TEST(AlphaCursor, FiltersKeepTheAlphaBytes) {
    CursorGlobals guard;
    GCursorBasic = false;
    GFXMono = true;  // grey mode writes 255 into the fourth byte
    const auto cursor = makeCursor(5, 4);
    CursorRig c({-314});
    c.s().prepareCursor(cursor);
    ASSERT_TRUE(c.s().cursorPending);
    // The source mixes alpha 128 and 255, so a filter that overwrote the fourth byte with 255
    // would be caught at pixel 0 already.
    for (size_t i = 0; i < 20; ++i)
        EXPECT_EQ(c.s().pendingCursorPixels[i * 4 + 3], cursor->pixels[i * 4 + 3]);
}

struct FilterCase {
    const char* name;
    // The first two flags choose the filter, alpha chooses encoding -314 over -239, and convert
    // makes the client ask for 16-bit pixels instead of the default format.
    bool night, mono, alpha, convert;
};

class CursorFilters : public ::testing::TestWithParam<FilterCase> {};

// The display filters change what the client gets, never the snapshot that
// every session of the broadcast shares.
TEST_P(CursorFilters, ApplyToThePendingCursorOnlyAndLeaveTheSharedSnapshot) {
    CursorGlobals guard;
    const FilterCase& fc = GetParam();
    GCursorBasic = false;
    const Format rgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};
    const auto cursor = makeCursor(7, 5);
    // A copy of the pixels is taken before any session sees the cursor, so that a filter working
    // in place on the shared snapshot would be noticed.
    const std::vector<uint8_t> original = cursor->pixels;
    CursorRig plain({fc.alpha ? -314 : -239}, fc.convert ? &rgb565 : nullptr);
    // The baseline is prepared before the filter options are assigned. Moving it below them would
    // filter both results alike and make the final inequality fail.
    plain.s().prepareCursor(cursor);
    GFXNight = fc.night;
    GFXMono = fc.mono;
    CursorRig filtered({fc.alpha ? -314 : -239}, fc.convert ? &rgb565 : nullptr);
    filtered.s().prepareCursor(cursor);
    ASSERT_TRUE(filtered.s().cursorPending);
    EXPECT_EQ(cursor->pixels, original);
    EXPECT_EQ(filtered.s().pendingCursorPixels.size(), plain.s().pendingCursorPixels.size());
    // Only a difference is required here, not particular colours; the equal size shows that
    // filtering leaves the pixel layout alone.
    EXPECT_NE(filtered.s().pendingCursorPixels, plain.s().pendingCursorPixels);
}

const FilterCase KFilters[] = {
    {"NightRich", true, false, false, false}, {"NightRichConverted", true, false, false, true},
    {"GreyRich", false, true, false, false},  {"GreyRichConverted", false, true, false, true},
    {"NightAlpha", true, false, true, false}, {"GreyAlpha", false, true, true, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, CursorFilters, ::testing::ValuesIn(KFilters),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CursorKinds, ThreeSessionsGetAlphaRichOrNothing) {
    CursorGlobals guard;
    GCursorBasic = false;
    const auto cursor = makeCursor(6, 6);
    const Format rgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};
    // Each rig announces a different set: alpha and rich, rich only, or a position encoding with
    // no cursor shape. One shared snapshot then serves all three sessions.
    CursorRig alpha({0, -314, -239});
    CursorRig rich({0, -239}, &rgb565);
    CursorRig none({0, -232});
    for (CursorRig* c : {&alpha, &rich, &none})
        c->s().prepareCursor(cursor);
    EXPECT_TRUE(alpha.s().cursorPending && alpha.s().cursorPendingAlpha);
    EXPECT_EQ(alpha.s().pendingCursorPixels.size(), 6u * 6 * 4);
    EXPECT_TRUE(rich.s().cursorPending && !rich.s().cursorPendingAlpha);
    EXPECT_EQ(rich.s().pendingCursorPixels.size(), 6u * 6 * 2);
    EXPECT_FALSE(none.s().cursorPending);

    // With rich cursors forced, the alpha client gets a rich cursor.
    GCursorBasic = true;
    // The same encodings as in the first rig now give a rich cursor, so the changed outcome comes
    // from GCursorBasic alone.
    CursorRig basic({0, -314, -239});
    basic.s().prepareCursor(cursor);
    EXPECT_TRUE(basic.s().cursorPending && !basic.s().cursorPendingAlpha);
    // An alpha-only client gets nothing then.
    CursorRig alphaOnly({0, -314});
    alphaOnly.s().prepareCursor(cursor);
    EXPECT_FALSE(alphaOnly.s().cursorPending);
}

TEST(CursorKinds, NothingBeforeTheHandshakeEnds) {
    CursorRig c({0, -239});
    // The rig has already taken the client's encodings at stage 4, so stepping back to 3 leaves
    // the handshake stage as the only reason to refuse the cursor.
    c.s().handshakeStage = 3;
    c.s().prepareCursor(makeCursor(3, 3));
    EXPECT_FALSE(c.s().cursorPending);
}

TEST(CursorIdentityCheck, SameCursorOncePerSessionUntilForcedOrChanged) {
    CursorGlobals guard;
    CursorRig c({0, -239});
    auto cursor = makeCursor(8, 8);
    c.s().prepareCursor(cursor);
    ASSERT_TRUE(c.s().cursorPending);
    c.s().cursorPending = false;  // the writer sent it

    // This is a new object with equal contents, so the check has to compare what the snapshot
    // holds and not its address.
    c.s().prepareCursor(makeCursor(8, 8));  // same pixels, hot spot and size
    EXPECT_FALSE(c.s().cursorPending);

    // Only the green byte of one pixel differs: still a new cursor.
    auto greener = makeCursor(8, 8);
    // Pixel 4 is (4, 0), whose green byte goes from 7 to 23. Alpha and mask stay the same, so a
    // comparison that skipped colour channels would miss the change.
    greener->pixels[4 * 4 + 1] ^= 0x10;
    c.s().prepareCursor(greener);
    EXPECT_TRUE(c.s().cursorPending);
    c.s().cursorPending = false;

    auto forced = makeCursor(8, 8);
    // With the pixels last prepared, nothing but the force flag can make this cursor pending.
    forced->pixels = greener->pixels;
    forced->force = true;  // a scale change
    c.s().prepareCursor(forced);
    EXPECT_TRUE(c.s().cursorPending);
    c.s().cursorPending = false;

    // A seed names the cursor: same seed, same cursor, whatever the pixels.
    c.s().prepareCursor(makeCursor(8, 8, 1, 2, 77));
    EXPECT_TRUE(c.s().cursorPending);
    c.s().cursorPending = false;
    auto sameSeed = makeCursor(8, 8, 1, 2, 77);
    // The blue byte of pixel 0 goes from 11 to 244, a change that would count as a new cursor if
    // the seed did not decide.
    sameSeed->pixels[0] ^= 0xFF;
    c.s().prepareCursor(sameSeed);
    EXPECT_FALSE(c.s().cursorPending);
    // A moved hot spot is a new cursor.
    c.s().prepareCursor(makeCursor(8, 8, 3, 2, 77));
    EXPECT_TRUE(c.s().cursorPending);
}

struct RescaleCase {
    const char* name;
    std::vector<int32_t> encodings;
    Format format;
    double factor;
    // Size and hot spot apply to both axes, so all cases are square with the hot spot on the
    // diagonal.
    int size, hot;
    int expectSize, expectHot;
};

class CursorRescale : public ::testing::TestWithParam<RescaleCase> {};

TEST_P(CursorRescale, ScalesPixelsMaskAndHotSpotInsideTheBuffers) {
    CursorGlobals guard;
    GCursorBasic = false;
    GCaptureResizeCursor = true;
    const RescaleCase& rc = GetParam();
    CursorRig c(rc.encodings, &rc.format);
    // The factor has to be in place before prepareCursor, which does the scaling; the rig has
    // prepared no cursor yet.
    c.s().cursorScaleFactor = rc.factor;
    const auto cursor = makeCursor(rc.size, rc.size, rc.hot, rc.hot);
    c.s().prepareCursor(cursor);
    ASSERT_TRUE(c.s().cursorPending);
    const bool alpha = c.s().cursorPendingAlpha;
    EXPECT_EQ(c.s().cursorPendingWidth, rc.expectSize);
    EXPECT_EQ(c.s().cursorPendingHeight, rc.expectSize);
    EXPECT_EQ(c.s().cursorPendingHotX, rc.expectHot);
    EXPECT_EQ(c.s().cursorPendingHotY, rc.expectHot);
    // Alpha cursors take four bytes per pixel whatever format the client chose, whereas rich ones
    // follow the client's format.
    const int bpp = alpha ? 4 : rc.format.bitsPerPixel / 8;
    EXPECT_EQ(c.s().pendingCursorPixels.size(), size_t(rc.expectSize) * rc.expectSize * bpp);
    if (!alpha) {
        // The mask has to be resized with the pixels, since its row length follows the scaled
        // width and not the original one.
        EXPECT_EQ(c.s().pendingCursorMask.size(), cursorMaskRowBytes(rc.expectSize) * rc.expectSize);
    }
    // What was prepared is remembered before rescaling: the same cursor is
    // not prepared again.
    EXPECT_EQ(c.s().preparedCursor.width, rc.size);
    c.s().cursorPending = false;
    // The repeat has the original size. Had the session remembered the scaled size instead, the
    // two would never match and the cursor would be prepared on every call.
    c.s().prepareCursor(makeCursor(rc.size, rc.size, rc.hot, rc.hot));
    EXPECT_FALSE(c.s().cursorPending);
}

const Format K32{32, 24, 0, 1, 255, 255, 255, 16, 8, 0, {0, 0, 0}};
const Format K565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}};
const Format K233{8, 8, 0, 1, 7, 7, 3, 0, 3, 6, {0, 0, 0}};
// Expected sizes and hot spots are rounded to nearest: at 1.5 a hot spot of 3 gives 4.5 and
// becomes 5. The size has a floor of one pixel, so 8 * 0.01 still yields 1, while the hot spot may
// drop to 0 and so stays inside the cursor.
const RescaleCase KRescales[] = {
    {"AlphaHalf", {-314}, K32, 0.5, 32, 4, 16, 2},
    {"RichHalf", {-239}, K32, 0.5, 32, 4, 16, 2},
    {"Rich16BitHalf", {-239}, K565, 0.5, 32, 4, 16, 2},
    {"Rich8BitGrow", {-239}, K233, 1.5, 10, 3, 15, 5},
    {"Rich16BitGrow", {-239}, K565, 2.0, 7, 3, 14, 6},
    {"NearOneUnchanged", {-314}, K32, 1.005, 32, 4, 32, 4},
    {"TinyStaysOnePixel", {-239}, K565, 0.01, 8, 4, 1, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, CursorRescale, ::testing::ValuesIn(KRescales),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CursorRescale16Bit, PicksWholeConvertedPixels) {
    CursorGlobals guard;
    GCaptureResizeCursor = true;
    CursorRig plain({-239}, &K565);
    CursorRig scaled({-239}, &K565);
    // Only this session gets a factor; the other one supplies the unscaled converted pixels to
    // compare with.
    scaled.s().cursorScaleFactor = 0.5;
    const auto cursor = makeCursor(8, 6);
    plain.s().prepareCursor(cursor);
    scaled.s().prepareCursor(cursor);
    ASSERT_EQ(scaled.s().pendingCursorPixels.size(), 4u * 3 * 2);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            for (int b = 0; b < 2; ++b) {
                // At half size, pixel (x, y) has to equal (2x, 2y) of the unscaled cursor in both
                // its bytes. For (1, 1) that compares bytes 10 and 11 with bytes 36 and 37;
                // scaling that assumed four bytes per pixel would mix neighbouring pixels.
                EXPECT_EQ(scaled.s().pendingCursorPixels[size_t((y * 4 + x) * 2 + b)],
                          plain.s().pendingCursorPixels[size_t((2 * y * 8 + 2 * x) * 2 + b)]);
            }
        }
    }
}

TEST(CursorChanges, PendingRichCursorFollowsANewPixelFormat) {
    CursorGlobals guard;
    CursorRig c({0, -239});
    c.s().prepareCursor(makeCursor(5, 5));
    ASSERT_EQ(c.s().pendingCursorPixels.size(), 5u * 5 * 4);
    // The client switches to 16 bits before the cursor went out: the pending
    // cursor must be in the new format, or the rectangle's byte count would
    // not match what the client reads.
    ClientBytes bytes;
    bytes.u8(0).u8(0).u8(0).u8(0);
    for (uint8_t b : formatBytes(K565))
        bytes.u8(b);
    c.rig.feed(bytes);
    c.rig.pump();
    ASSERT_TRUE(c.s().clientFormat.isEqualTo(K565));
    ASSERT_TRUE(c.s().cursorPending);
    // No second prepareCursor call is made: the session itself turns the pending 100 bytes into 50
    // while handling the format message.
    EXPECT_EQ(c.s().pendingCursorPixels.size(), 5u * 5 * 2);
}

TEST(CursorChanges, NewEncodingsPrepareTheKeptCursorForTheNewKind) {
    CursorGlobals guard;
    GCursorBasic = false;
    CursorRig c({0, -239});
    c.s().prepareCursor(makeCursor(5, 5));
    // Clearing the flag as if the cursor had been sent means that a pending cursor further down
    // can only come from the new encodings. The identity check must not suppress it, although the
    // cursor itself is unchanged.
    c.s().cursorPending = false;
    c.rig.feed(ClientBytes().setEncodings({0, -314, -351}));
    c.rig.pump();
    EXPECT_TRUE(c.s().cursorPending);
    EXPECT_TRUE(c.s().cursorPendingAlpha);
    EXPECT_EQ(c.s().pointerMarkAccepted.load(), 1);
    // A client that drops cursor shapes gets none.
    c.rig.feed(ClientBytes().setEncodings({0}));
    c.rig.pump();
    // The alpha cursor prepared above was never written, so dropping the encodings also has to
    // withdraw what is still pending.
    EXPECT_FALSE(c.s().cursorPending);
    EXPECT_EQ(c.s().pointerMarkAccepted.load(), 0);
}

TEST(CursorWire, RichCursorRectangleCarriesPixelsThenMask) {
    CursorGlobals guard;
    CursorRig c({0, -239});
    const auto cursor = makeCursor(10, 2, 3, 1);
    c.s().prepareCursor(cursor);
    // Bytes already sent by the session are dropped, so that offset 0 below is the start of the
    // rectangle.
    c.rig.link->clearSent();
    // The two flags select the cursor and the pointer position in that order; the pointer tests
    // pass them the other way round.
    c.s().writePendingCursorAndPointer(c.s().link->output(), true, false);
    c.s().link->output().flush();
    const std::vector<uint8_t>& sent = c.rig.link->sent();
    // That is a 12-byte rectangle header, 80 bytes of pixels and 4 of mask: a row of 10 pixels
    // needs 10 bits, padded to 2 bytes. The offsets 12 and 92 below follow from this.
    ASSERT_EQ(sent.size(), 12u + 10 * 2 * 4 + 2 * 2);
    EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 12),
              (std::vector<uint8_t>{0, 3, 0, 1, 0, 10, 0, 2, 0xFF, 0xFF, 0xFF, 0x11}));
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 12, sent.begin() + 92), cursor->pixels);
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 92, sent.end()), cursor->mask);
    EXPECT_FALSE(c.s().cursorPending);
}

// ---- pointer positions ----

TEST(PointerPosition, OutsideBecomes65535AndUnchangedPositionsAreNotRepended) {
    CursorGlobals guard;
    GCursorPosBroadcast = true;
    CursorRig c({0, -239, -232});
    // The first pair is the position to send and lies outside here. The result is 65535 on both
    // axes, the largest value a 16-bit wire coordinate can hold.
    c.s().notePointerPosition(-1, -1, 5000, 5000);
    ASSERT_TRUE(c.s().pointerPending);
    EXPECT_EQ(c.s().pointerPendingX, 65535);
    EXPECT_EQ(c.s().pointerPendingY, 65535);
    c.s().writePendingCursorAndPointer(c.s().link->output(), false, true);
    EXPECT_FALSE(c.s().pointerPending);
    // Writing clears the pending flag and also remembers the position as sent, outside marker
    // included.
    EXPECT_EQ(c.s().pointerSentX, 65535);
    c.s().notePointerPosition(10, 20, 10, 20);
    EXPECT_TRUE(c.s().pointerPending);
    EXPECT_EQ(c.s().pointerPendingX, 10);
    EXPECT_EQ(c.s().pointerPendingY, 20);
}

TEST(PointerPosition, GatesOnCapabilityDatagramModeAndPositionEncoding) {
    CursorGlobals guard;
    GCursorPosBroadcast = true;
    CursorRig noPos({0, -239});
    noPos.s().notePointerPosition(1, 2, 1, 2);
    EXPECT_FALSE(noPos.s().pointerPending);
    CursorRig noCursor({0, -232});
    noCursor.s().notePointerPosition(1, 2, 1, 2);
    EXPECT_FALSE(noCursor.s().pointerPending);
    CursorRig datagram({0, -239, -232});
    // This client announced everything needed, so the datagram flag alone has to hold the position
    // back.
    datagram.s().pointerByDatagram = true;
    datagram.s().notePointerPosition(1, 2, 1, 2);
    EXPECT_FALSE(datagram.s().pointerPending);
    // The global option is switched off last, because it would suppress the positions in the
    // earlier cases too and hide whether their own gates work.
    GCursorPosBroadcast = false;
    CursorRig off({0, -239, -232});
    off.s().notePointerPosition(1, 2, 1, 2);
    EXPECT_FALSE(off.s().pointerPending);
}

TEST(PointerPosition, EchoOfTheClientsOwnPointerIsMarkedOnlyForMarkReaders) {
    CursorGlobals guard;
    GCursorPosBroadcast = true;
    for (const bool marks : {false, true}) {
        std::vector<int32_t> encodings = {0, -239, -232};
        if (marks) encodings.push_back(-351);
        CursorRig c(encodings);
        // The client's own PointerEvent to (30, 40); the input stand-in maps
        // it unchanged.
        c.rig.feed(ClientBytes().u8(5).u8(0).u16(30).u16(40));
        c.rig.pump();
        ASSERT_TRUE(c.s().clientPointerSeen);
        c.s().notePointerPosition(30, 40, 30, 40);
        EXPECT_EQ(c.s().pointerPendingClientOriginated, marks);
        // The first server position uses up the echo record, also for a client that cannot read
        // marks; otherwise a later position could be taken for an echo.
        EXPECT_FALSE(c.s().clientPointerSeen);
        // The next server position is not an echo any more.
        c.s().notePointerPosition(31, 40, 31, 40);
        EXPECT_FALSE(c.s().pointerPendingClientOriginated);
        // The wire rectangle: -351 only for the echo and only with -351.
        c.rig.link->clearSent();
        c.s().notePointerPosition(32, 40, 30, 40);
        c.s().writePendingCursorAndPointer(c.s().link->output(), false, true);
        c.s().link->output().flush();
        const std::vector<uint8_t>& sent = c.rig.link->sent();
        ASSERT_EQ(sent.size(), 12u);
        // Byte 11 is the lowest byte of the encoding number. It is 0x18 for -232 and would be 0xA1
        // for -351, so it is enough to tell the two rectangles apart.
        EXPECT_EQ(sent[11], uint8_t(-232 & 0xFF));
    }
}

}  // namespace
}  // namespace Tavro
