// Client messages: what each one changes in the session and what reaches
// the input adapter, the hub, the platform input and the server.
#include "tests/link/LoopbackPeer.h"
#include "tests/protocol/ProtocolTestSupport.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/socket.h>

namespace Tavro {
namespace {

using testing::ClientBytes;
using testing::GlobalsGuard;
using testing::SessionRig;
using Lines = std::vector<std::string>;

// Input calls after the adapter's own "init".
Lines inputCallsAfterInit(const SessionRig& rig) {
    // Works on a copy of the record, so a test can call this more than once and still compare
    // against the rig's full log.
    Lines calls = rig.inputCalls();
    // Takes off one "init" and only at the front; the empty() check has to come first because
    // front() on an empty vector is undefined. A later "init" stays in the list, which the gesture
    // test relies on when a second adapter starts on the same hub.
    if (!calls.empty() && calls.front() == "init") calls.erase(calls.begin());
    return calls;
}

// ---- SetPixelFormat ----------------------------------------------------

struct FormatCase {
    // Doubles as the test name suffix, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    bool vyMode;
    int32_t force;
    // The sixteen bytes in wire order: bits per pixel, depth, big-endian flag, true-colour flag,
    // three 16-bit maxima, three shifts, padding. The rows write thirteen values and the language
    // fills the last three with zero. For example 0, 31, 0, 63, 0, 31, 11, 5, 0 reads as maxima
    // 31, 63, 31 and shifts 11, 5, 0.
    uint8_t format[16];
    // May be nullptr only in a row that ends the session, where the check is then skipped; the
    // other path hands the pointer to hasLine without testing it.
    const char* line;  // expected standard-output line (a refusal's, when it ends)
    bool accepted;
    bool ends;        // the session ends (the format cannot be served)
    Format expected;  // clientFormat afterwards when accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to live in the same namespace as
// the struct. Without it a failing case would be printed as a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const FormatCase& c) {
    return os << c.name;
}

// Many rows differ from an accepted one by a single property. Eight332 has maxima 7, 7, 3, which
// is 3+3+2 = 8 bits; EightBitNineBits raises blue to 7 and needs 9. EightBitChannelOutside keeps
// 3+3+2 but puts red at shift 6, so it covers bits 6 to 8 of an 8-bit pixel. In ShiftBeyond32Bits
// red would cover bits 30 to 37, and in MaximumWiderThan16Bits a maximum of 0xFFFF at shift 11
// reaches bit 26 of a 16-bit pixel. Grey has a red maximum only.
const FormatCase KFormatCases[] = {
    {"Rgb565",
     false,
     0,
     {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0},
     "    pixel format accepted!",
     true,
     false,
     Format{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {}}},
    {"ServerFormat",
     false,
     0,
     {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0},
     "    pixel format accepted, no conversion needed!",
     true,
     false,
     KCaptureFormat},
    {"MaximaBigEndianInTabletMode",
     true,
     0,
     {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0},
     "    pixel format accepted!",
     true,
     false,
     Format{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {}}},
    {"Eight332",
     false,
     0,
     {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 5, 2, 0},
     "    pixel format accepted!",
     true,
     false,
     Format{8, 8, 0, 1, 7, 7, 3, 5, 2, 0, {}}},
    {"Grey",
     false,
     0,
     {8, 8, 0, 1, 0, 255, 0, 0, 0, 0, 0, 0, 0},
     "    grayscale mode detected, red channel only",
     true,
     false,
     KGray8Format},
    {"EightBitNineBits",
     false,
     0,
     {8, 8, 0, 1, 0, 7, 0, 7, 0, 7, 5, 2, 0},
     "    invalid 8-bit color depth configuration (total bits: 9)",
     false,
     true,
     {}},
    {"TwelveBits",
     false,
     0,
     {12, 12, 0, 1, 0, 15, 0, 15, 0, 15, 8, 4, 0},
     "    unsupported format",
     false,
     true,
     {}},
    {"Palette",
     false,
     0,
     {12, 8, 0, 0, 0, 7, 0, 7, 0, 3, 5, 2, 0},
     "    palette-based (indexed color) formats not supported",
     false,
     true,
     {}},
    {"ColourMap8",
     false,
     0,
     {8, 8, 0, 0, 0, 7, 0, 7, 0, 3, 5, 2, 0},
     "    palette-based (indexed color) formats not supported",
     false,
     true,
     {}},
    {"AllMaximaZero32",
     false,
     0,
     {32, 24, 0, 1, 0, 0, 0, 0, 0, 0, 16, 8, 0},
     "    pixel format has no colour channel",
     false,
     true,
     {}},
    // A forced colour depth keeps the format the client decodes in.
    {"ForcedRgb555KeepsTheClientsFormat",
     false,
     1,
     {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0},
     "    reducing to 15-bit color (5-5-5) in the client's format (-Q flag)",
     true,
     false,
     Format{32, 24, 0, 1, 255, 255, 255, 16, 8, 0, {}}},
    {"ForcedRgb222KeepsTheClientsFormat",
     false,
     2,
     {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0},
     "    reducing to 6-bit color (2-2-2) in the client's format (-Q ! flag)",
     true,
     false,
     Format{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {}}},
    {"ForcedRgb555OfA555Client",
     false,
     1,
     {16, 15, 0, 1, 0, 31, 0, 31, 0, 31, 10, 5, 0},
     "    pixel format accepted!",
     true,
     false,
     Format{16, 15, 0, 1, 31, 31, 31, 10, 5, 0, {}}},
    // Formats that pass the size checks but whose channels leave the pixel.
    {"ShiftBeyond32Bits",
     false,
     0,
     {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 30, 8, 0},
     nullptr,
     false,
     true,
     {}},
    // An unused channel's shift means nothing; masks and conversions would
    // shift by it, so it is cleared (here 40, beyond the pixel).
    {"UnusedChannelShiftCleared",
     false,
     0,
     {32, 24, 0, 1, 0, 255, 0, 255, 0, 0, 16, 8, 40},
     "    pixel format accepted!",
     true,
     false,
     Format{32, 24, 0, 1, 255, 255, 0, 16, 8, 0, {}}},
    {"NoColourChannel",
     false,
     0,
     {16, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xd1, 0x70, 0x1d},
     "    pixel format has no colour channel",
     false,
     true,
     {}},
    {"EightBitChannelOutside", false, 0, {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 6, 3, 0}, nullptr, false, true, {}},
    {"MaximumWiderThan16Bits",
     false,
     0,
     {16, 16, 0, 1, 0xFF, 0xFF, 0, 63, 0, 31, 11, 5, 0},
     nullptr,
     false,
     true,
     {}},
};

// Holds no state: each case builds its own rig in the test body, so no format carries over from
// one row to the next.
class SetPixelFormat : public ::testing::TestWithParam<FormatCase> {};

// Sends one SetPixelFormat followed by one SetEncodings. The second message is the probe: if the
// session goes on, its list must arrive intact, and if the session ends, it must stay unread.
TEST_P(SetPixelFormat, AcceptsRefusesOrEndsTheClient) {
    const FormatCase& c = GetParam();
    // Declared ahead of the writes to the globals and, since locals are destroyed in reverse
    // order, gone only after the rig that ran under them. Keep it as the first statement in each
    // test that sets a global.
    GlobalsGuard guard;
    GVyMode = c.vyMode;
    GForcePixelFormat = c.force;
    SessionRig rig(c.vyMode);
    ClientBytes in(c.vyMode);
    // Message type 0 and its three padding bytes. The format itself follows byte by byte, so the
    // byte order chosen for ClientBytes does not touch the maxima: they stay big-endian even in
    // the tablet-mode row.
    in.u8(0).raw({0, 0, 0});
    for (int i = 0; i < 16; ++i)
        in.u8(c.format[i]);
    in.setEncodings({0});
    rig.feed(in);
    rig.pump();

    // Each of the two messages counts one cursor invalidation, so a session that ends at the first
    // one stops at 1 and one that goes on reaches 2.
    EXPECT_EQ(rig.hooks.cursorInvalidations, c.ends ? 1 : 2) << "every SetPixelFormat and SetEncodings";
    if (c.ends) {
        // No pixel in another format: the session ends at the message, with
        // one line naming what was asked for.
        EXPECT_EQ(rig.session->link, nullptr);
        if (c.line) {
            EXPECT_TRUE(rig.hasLine(c.line));
        }
        // Has to be an ASSERT, since the next check indexes errors[0].
        ASSERT_EQ(rig.errors.size(), 1u);
        // rfind with start position 0 compares at the front only, so a result of 0 means "starts
        // with". For TwelveBits the line must begin "set pixel format: cannot serve 12 bpp, depth
        // 12, "; the words after that are left open.
        EXPECT_EQ(rig.errors[0].rfind("set pixel format: cannot serve " + std::to_string(c.format[0]) +
                                          " bpp, depth " + std::to_string(c.format[1]) + ", ",
                                      0),
                  0u)
            << rig.errors[0];
        // A refused format must leave no trace: the session still holds the format it had before
        // the message.
        EXPECT_TRUE(rig.session->clientFormat.isEqualTo(KCaptureFormat));
        EXPECT_TRUE(rig.session->clientEncodings.empty()) << "nothing after it is read";
        return;
    }
    EXPECT_NE(rig.session->link, nullptr);
    EXPECT_TRUE(rig.hasLine(c.line));
    EXPECT_TRUE(rig.hasLine("client requested format:"));
    EXPECT_EQ(rig.session->clientEncodings, std::vector<int32_t>{0}) << "the next message is read in step";
    // A row that neither ends the session nor is accepted would be expected to stay on the capture
    // format.
    const Format expected = c.accepted ? c.expected : KCaptureFormat;
    EXPECT_TRUE(rig.session->clientFormat.isEqualTo(expected));
    // The encoder store keeps a clientFormat of its own. Both copies must change together, or
    // pixels would be encoded in a layout the client did not ask for.
    ASSERT_NE(rig.session->encoderStore, nullptr);
    EXPECT_TRUE(rig.session->encoderStore->clientFormat.isEqualTo(expected));
}

// The lambda names each case after its row, giving
// Formats/SetPixelFormat.AcceptsRefusesOrEndsTheClient/Rgb565 instead of a bare index, so a filter
// keeps working when rows move.
INSTANTIATE_TEST_SUITE_P(Formats, SetPixelFormat, ::testing::ValuesIn(KFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- SetEncodings ------------------------------------------------------

struct EncodingsCase {
    const char* name;
    bool vyMode;
    // Written into the session before the list is read; 0 stands for having no id, and then 36 and
    // 42 switch nothing on.
    uint64_t presenceId;
    std::vector<int32_t> list;
    // The first entry of the list that the server can encode, or 0 if there is none: {7, 16, 5,
    // -28} gives 16 because 7 is passed over, and 5 comes too late.
    int32_t preferred;
    // extensions, host commands, audio diagnostics, heartbeats, presence,
    // screen reports, rich touch, client repeat, copy rect, named tiles,
    // update mark, cursor
    std::string flags;
};

std::ostream& operator<<(std::ostream& os, const EncodingsCase& c) {
    return os << c.name;
}

// Read the digits from the left in the order given at the flags field. ExtensionsAll, with id 5,
// turns on the first six. The same numbers without 31 turn on none, and 42 without 36 leaves the
// screen reports off. PlainFeatures shows that 1, 23 and -350 do not depend on 31: digits nine to
// eleven are set while the first stays 0. TabletFeatures and the row before it send the same list,
// so only the mode explains the difference in digits seven and eight.
const EncodingsCase KEncodingsCases[] = {
    {"Nothing", false, 0, {}, 0, "000000000000"},
    {"FirstSupportedWins", false, 0, {7, 16, 5, -28}, 16, "000000000000"},
    {"CursorOnlyFallsBackToRaw", false, 0, {-239, 99}, 0, "000000000001"},
    {"AlphaCursor", false, 0, {-314}, 0, "000000000001"},
    {"PlainFeatures", false, 0, {1, 23, -350}, 0, "000000001110"},
    {"ExtensionsAll", false, 5, {31, 33, 34, 36, 37, 42}, 0, "111111000000"},
    {"PresenceNeedsSessionId", false, 0, {31, 36, 42}, 0, "100000000000"},
    {"ScreenReportsNeedPresence", false, 5, {31, 42}, 0, "100000000000"},
    {"ExtensionKindsNeed31", false, 5, {33, 34, 36, 37, 42}, 0, "000000000000"},
    {"TabletOnlyFeaturesOffInStandardMode", false, 0, {31, 32, 35, 38}, 0, "100000000000"},
    {"TabletFeatures", true, 0, {31, 32, 35, 38}, 0, "100000110000"},
    {"RepeatNeedsBoth32And35", true, 0, {31, 32}, 0, "100000000000"},
};

class SetEncodings : public ::testing::TestWithParam<EncodingsCase> {};

// Runs a list, compares the whole set of flags, then sends a bare list to the same session. Flags
// must be worked out afresh from each list and not added to those of the list before.
TEST_P(SetEncodings, RecomputesEveryNegotiatedFlag) {
    const EncodingsCase& c = GetParam();
    GlobalsGuard guard;
    GVyMode = c.vyMode;
    SessionRig rig(c.vyMode);
    // Has to be set before the pump, because the handler decides on presence and screen reports
    // while it reads the list.
    rig.session->presenceSessionId = c.presenceId;
    rig.feed(ClientBytes(c.vyMode).setEncodings(c.list));
    ASSERT_EQ(rig.pump(), 1);
    RfbProtocol& s = *rig.session;
    // Packs the flags into one string so that a failure shows them all at once. The order must
    // match the comment at EncodingsCase::flags, and each value must be 0 or 1 for '0' plus the
    // value to be a readable digit. The client repeat flag sits on the input adapter, not on the
    // session.
    const std::string flags = {char('0' + s.extensionsEnabled),
                               char('0' + s.hostCommandsEnabled),
                               char('0' + s.audioDiagnosticsEnabled),
                               char('0' + s.heartbeatsEnabled),
                               char('0' + s.backgroundPresenceEnabled),
                               char('0' + s.screenReportsEnabled),
                               char('0' + s.richTouchEnabled),
                               char('0' + (s.input->clientRepeat ? 1 : 0)),
                               char('0' + s.copyRect),
                               char('0' + s.namedTiles),
                               char('0' + s.updateMark),
                               char('0' + s.cursorCapable)};
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(s.preferredEncoding, c.preferred);
    EXPECT_EQ(s.clientEncodings, c.list);

    // A following SetEncodings without anything switches every feature off.
    rig.feed(ClientBytes(c.vyMode).setEncodings({0}));
    ASSERT_EQ(rig.pump(), 1);
    // A sum of 0 stands for every flag being off, as they hold 0 or 1. The client repeat flag is
    // checked on its own below because it belongs to the input adapter.
    EXPECT_EQ(s.extensionsEnabled + s.hostCommandsEnabled + s.audioDiagnosticsEnabled + s.heartbeatsEnabled +
                  s.backgroundPresenceEnabled + s.screenReportsEnabled + s.richTouchEnabled + s.copyRect +
                  s.namedTiles + s.updateMark + s.cursorCapable,
              0);
    EXPECT_FALSE(s.input->clientRepeat);
}

INSTANTIATE_TEST_SUITE_P(Lists, SetEncodings, ::testing::ValuesIn(KEncodingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetEncodingsDetails, SecondJpegNumberIsStoredAsTheFirst) {
    SessionRig rig;
    rig.feed(ClientBytes().setEncodings({24, 5}));
    rig.pump();
    // The list keeps the client's order, since that order picks the preferred encoding, while the
    // set is sorted for lookups. Both must hold 21 in place of 24, or a search for the one number
    // would miss this client.
    EXPECT_EQ(rig.session->clientEncodings, (std::vector<int32_t>{21, 5}));
    EXPECT_EQ(rig.session->clientEncodingSet, (std::set<int32_t>{5, 21}));
    EXPECT_EQ(rig.session->clientHasJPEG, 1);
}

TEST(SetEncodingsDetails, ExtensionsArmTheMicOfferOnlyWhenFirstEnabled) {
    SessionRig rig;
    rig.feed(ClientBytes().setEncodings({31}));
    rig.pump();
    EXPECT_TRUE(rig.session->micOfferPending);
    EXPECT_EQ(rig.session->micOfferDelayMs, 2000);
    // Cleared by hand to stand for an offer already dealt with. If the next list with 31 armed it
    // again, the client would get a new offer each time it resent its encodings.
    rig.session->micOfferPending = false;
    rig.feed(ClientBytes().setEncodings({31}));
    rig.pump();
    EXPECT_FALSE(rig.session->micOfferPending);
    // Both lists go through one pump, the empty one first, so the second again finds the
    // extensions off and counts as the first enabling.
    rig.feed(ClientBytes().setEncodings({0}).setEncodings({31}));
    rig.pump();
    EXPECT_TRUE(rig.session->micOfferPending) << "off and on again arms it anew";
}

// A SetEncodings ends a touch stream this client owns.
TEST(SetEncodingsDetails, DropsTheClientsTouchStream) {
    SessionRig rig;
    // A 248 message of kind 0 and phase 0 begins a stream and makes this client its owner; the
    // SetEncodings right behind it must then release it.
    rig.feed(ClientBytes().u8(248).u8(0).u8(0).u8(0).u8(0).s32(1).s32(2).setEncodings({0}));
    rig.pump();
    const Lines calls = inputCallsAfterInit(rig);
    // Two calls: the gesture that began the stream, then its release. The ASSERT guards the index
    // below.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], "releaseTouch");
    // The hub's owner has to be cleared too, not just the session's own flag: while it is set,
    // other sessions on the hub are locked out of gestures.
    EXPECT_EQ(rig.session->input->hub->touchOwner, nullptr);
    EXPECT_FALSE(rig.session->input->touch);
}

// Unlike the mic offer, which is armed only when the extensions go from off to on, this has to
// happen for each list. The log line is therefore counted: two identical lists must give two
// lines.
TEST(SetEncodingsDetails, HostCommandsSendPlatformCapabilitiesOnEveryList) {
    SessionRig rig;
    rig.feed(ClientBytes().setEncodings({31, 33}).setEncodings({31, 33}));
    rig.pump();
    EXPECT_EQ(
        std::count(rig.lines.begin(), rig.lines.end(), "    client negotiates semantic host commands (33)"),
        2);
}

// ---- KeyEvent ------------------------------------------------------------

std::atomic<int64_t> gFakeNs{0};
// Hands out whatever time the test stored, in nanoseconds. The gaps between key messages are
// thereby exact and no test has to sleep.
int64_t fakeClock() {
    return gFakeNs.load();
}

struct KeyStep {
    // Milliseconds after the case's base time, not after the step before.
    int64_t atMs;
    // 0 is a release and 1 a press. 2 is a repeat timed by the client, but only in tablet mode; in
    // standard mode it counts as any non-zero value and presses the key.
    uint8_t down;
    // The client's own time stamp for a repeat, sent in the two bytes that are padding in a
    // standard KeyEvent. In ClientClockedRepeat the messages at 50 and 60 ms both carry 5 and just
    // one repeat comes out; the one at 100 ms carries 10 and passes. A repeat with stamp 0 is
    // dropped.
    uint16_t stamp;
    uint32_t keysym;
};

struct KeyCase {
    const char* name;
    bool vyMode;
    bool clientRepeat;  // 32 and 35 negotiated
    // Value for GKeySwap. Under 1, FFE7 becomes FFE9; under 2, FFE4 becomes FFE3; under 3, FFE4
    // turns into a held pointer button and no key reaches the hub.
    int32_t swap;
    std::vector<KeyStep> steps;
    // Compared as a whole and in order, so a call too many fails as surely as one that is absent.
    // An empty list means the messages were read and nothing was done.
    Lines expected;  // hub and input calls after every step and a flush of repeats
};

std::ostream& operator<<(std::ostream& os, const KeyCase& c) {
    return os << c.name;
}

// The claim is the key the hub counts as held, the sym the one pressed: right shift claims FFE1
// but sends FFE2. In MenuKeyHoldsTheButton the hold value is a count: two presses give 1 and 2,
// two releases 1 and 0, so the button goes up only with the last release. KeyOfNoKeyIsNotHeld uses
// 0x1110000, which is 0x1000000 + 0x110000 and thus one past the highest Unicode code point,
// 0x10FFFF.
const KeyCase KKeyCases[] = {
    {"PressRelease",
     false,
     false,
     0,
     {{0, 1, 0, 0x61}, {5, 0, 0, 0x61}},
     {"key claim=61 sym=61 down", "key claim=61 sym=61 up"}},
    {"RightShiftSharesTheClaim",
     false,
     false,
     0,
     {{0, 1, 0, 0xFFE2}, {1, 0, 0, 0xFFE2}},
     {"key claim=FFE1 sym=FFE2 down", "key claim=FFE1 sym=FFE2 up"}},
    {"SecondPressIsHostRepeat",
     false,
     false,
     0,
     {{0, 1, 0, 0x61}, {1, 1, 0, 0x61}},
     {"key claim=61 sym=61 down", "keyRepeat claim=61"}},
    {"SecondPressIgnoredInTabletMode",
     true,
     false,
     0,
     {{0, 1, 0, 0x61}, {1, 1, 0, 0x61}},
     {"key claim=61 sym=61 down hostRepeat"}},
    {"ReleaseWithoutPress", false, false, 0, {{0, 0, 0, 0x61}}, {}},
    {"SwapOptionCommand", false, false, 1, {{0, 1, 0, 0xFFE7}}, {"key claim=FFE9 sym=FFE9 down"}},
    {"SwapCtrlToMeta", false, false, 2, {{0, 1, 0, 0xFFE4}}, {"key claim=FFE3 sym=FFE3 down"}},
    {"MenuKeyHoldsTheButton",
     false,
     false,
     0,
     {{0, 1, 0, 0xFF67}, {1, 1, 0, 0xFF67}, {2, 0, 0, 0xFF67}, {3, 0, 0, 0xFF67}},
     {"pointer 0,0 mask=0 hold=1", "pointer 0,0 mask=0 hold=2", "pointer 0,0 mask=0 hold=1",
      "pointer 0,0 mask=0 hold=0"}},
    {"ControlRightClicksUnderSwap3", false, false, 3, {{0, 1, 0, 0xFFE4}}, {"pointer 0,0 mask=0 hold=1"}},
    {"ClientClockedRepeat",
     true,
     true,
     0,
     {{0, 1, 0, 0x61}, {50, 2, 5, 0x61}, {60, 2, 5, 0x61}, {100, 2, 10, 0x61}},
     {"key claim=61 sym=61 down", "keyRepeat claim=61", "keyRepeat claim=61"}},
    {"RepeatTooLateIsDropped",
     true,
     true,
     0,
     {{0, 1, 0, 0x61}, {300, 2, 1, 0x61}},
     {"key claim=61 sym=61 down"}},
    {"RepeatsCloserThan15msDropped",
     true,
     true,
     0,
     {{0, 1, 0, 0x61}, {50, 2, 5, 0x61}, {55, 2, 6, 0x61}},
     {"key claim=61 sym=61 down", "keyRepeat claim=61"}},
    {"RepeatOfKeyNotHeld", true, true, 0, {{0, 2, 3, 0x61}}, {}},
    {"RepeatWithStampZero", true, true, 0, {{0, 1, 0, 0x61}, {50, 2, 0, 0x61}}, {"key claim=61 sym=61 down"}},
    {"RepeatIsAPressInStandardMode", false, false, 0, {{0, 2, 3, 0x61}}, {"key claim=61 sym=61 down"}},
    // Past the X Unicode keysyms the computer has no key: nothing is held.
    {"KeyOfNoKeyIsNotHeld",
     false,
     false,
     0,
     {{0, 1, 0, 0x1110000}, {1, 1, 0, 0x1110000}, {2, 0, 0, 0x1110000}},
     {}},
};

class KeyEvents : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyEvents, ReachTheHubAsTheRulesSay) {
    const KeyCase& c = GetParam();
    GlobalsGuard guard;
    GVyMode = c.vyMode;
    GKeySwap = c.swap;
    SessionRig rig(c.vyMode);
    // Replaced before the first message is pumped, so that press and repeat times come from the
    // same clock.
    rig.session->clockNs = &fakeClock;
    gFakeNs = 1'000'000'000;
    const int64_t base = gFakeNs;
    // Client repeat needs 31, 32 and 35 together; the other cases send a plain list, so each case
    // starts with one SetEncodings behind it.
    rig.feed(ClientBytes(c.vyMode).setEncodings(c.clientRepeat ? std::vector<int32_t>{31, 32, 35}
                                                               : std::vector<int32_t>{0}));
    rig.pump();
    for (const KeyStep& step : c.steps) {
        // The time must move before the message is handled, because the session reads the clock
        // while it handles it. Each step is pumped alone for the same reason: fed together, all
        // steps would share one time.
        gFakeNs = base + step.atMs * 1'000'000;
        rig.feed(ClientBytes(c.vyMode).u8(4).u8(step.down).u16(step.stamp).u32(step.keysym));
        ASSERT_EQ(rig.pump(), 1);
        // Flushing inside the loop fixes where a waiting repeat falls in the record: after its own
        // step and before the calls of the next.
        rig.session->input->flushKeyRepeats();
    }
    EXPECT_EQ(inputCallsAfterInit(rig), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyEvents, ::testing::ValuesIn(KKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that presses keys without releasing them: past the bound each
// press first releases the key pressed longest ago, the client's own later
// release of that key does nothing more, and the session says so once.
TEST(KeyEvent, PressesPastTheBoundReleaseTheKeyHeldLongest) {
    GlobalsGuard guard;
    GVyMode = false;
    SessionRig rig(false);
    const size_t n = Input::KMaxHeldKeys;
    // Distinct Unicode keysyms that fall as the index rises, so the key held longest has the
    // largest value. Choosing the key to release by keysym order instead of by age would pick a
    // different one and fail.
    const auto sym = [](size_t i) { return uint32_t(0x1000500 - i); };
    const auto hex = [](uint32_t v) { return testing::RecordingInputHub::hex(v); };
    // Runs to n + 1 inclusive, which is n + 2 presses: n fill the bound and two go past it.
    for (size_t i = 0; i <= n + 1; ++i)
        rig.feed(ClientBytes(false).u8(4).u8(1).u16(0).u32(sym(i)));
    rig.feed(ClientBytes(false).u8(4).u8(0).u16(0).u32(sym(0)));
    // n + 2 presses and one release make n + 3 messages.
    ASSERT_EQ(rig.pump(), int(n) + 3);
    Lines calls = inputCallsAfterInit(rig);
    // The first n presses give one call each, the last two an "up" and a "down" each: n + 4. The
    // client's late release of sym(0) adds none, because that key already went up. The ASSERT also
    // makes stepping back four from the end valid.
    ASSERT_EQ(calls.size(), n + 4);
    const Lines tail(calls.end() - 4, calls.end());
    // The release comes before the new press, so the number of keys down stays within the bound
    // even between the two calls.
    EXPECT_EQ(tail, (Lines{"key claim=" + hex(sym(0)) + " sym=" + hex(sym(0)) + " up",
                           "key claim=" + hex(sym(n)) + " sym=" + hex(sym(n)) + " down",
                           "key claim=" + hex(sym(1)) + " sym=" + hex(sym(1)) + " up",
                           "key claim=" + hex(sym(n + 1)) + " sym=" + hex(sym(n + 1)) + " down"}));
    EXPECT_EQ(rig.session->input->heldKeys.size(), n);
    const std::string said = "    client holds more than " + std::to_string(n) +
                             " keys: the one held longest goes up for each new one";
    EXPECT_EQ(std::count(rig.lines.begin(), rig.lines.end(), said), 1) << "one line for both";
}

// ---- Pointer, touch and gestures ----------------------------------------

TEST(PointerEvent, ReachesTheInputAndPublishesOneReport) {
    GlobalsGuard guard;
    GVyMode = true;
    SessionRig rig(true);
    rig.feed(ClientBytes(true).u8(5).u8(3).u16(1000).u16(700));
    ASSERT_EQ(rig.pump(), 1);
    EXPECT_EQ(inputCallsAfterInit(rig), Lines{"pointer 1000,700 mask=3 hold=0"});
    EXPECT_EQ(rig.session->clientPointerSeen, 1);
    // The report packs one position into a single atomic word, so a reader on another thread
    // cannot see the x of one event with the y of the next. Bit 63 marks it as present, x starts
    // at bit 32 and y fills the low bits; with the mark, even a pointer at 0,0 gives a non-zero
    // word. The button mask is not part of it.
    EXPECT_EQ(rig.session->clientPointerReport.load(), (uint64_t(1) << 63) | (uint64_t(1000) << 32) | 700u);
}

TEST(TouchPoints, KeepsTenValidDistinctContactsWithDefaults) {
    SessionRig rig;
    ClientBytes in;
    // Announces 13 contacts: the three below and the ten from the loop. Each takes six bytes, and
    // the skipped ones must be read too, or the next message would start in the middle of a
    // contact.
    in.u8(249).u8(13);
    in.u8(1).u8(0).u16(10).u16(11);  // kept
    in.u8(2).u8(4).u16(0).u16(0);    // phase 4: skipped
    in.u8(1).u8(1).u16(12).u16(13);  // duplicate id: skipped
    for (int id = 3; id < 13; ++id)
        in.u8(id).u8(2).u16(id).u16(id);  // 9 kept, the 10th is one too many
    rig.feed(in);
    ASSERT_EQ(rig.pump(), 1);
    const Lines calls = inputCallsAfterInit(rig);
    ASSERT_EQ(calls.size(), 1u);
    // The message holds just id, phase, x and y, so "512 4x4 a90 f2" are values the session fills
    // in. Contact 3 directly behind contact 1 shows that both skipped entries left no gap, and 1
    // was kept at 10,11 rather than moved to the duplicate's 12,13.
    EXPECT_EQ(calls[0].rfind("touch n=10 [1 p0 10,11 512 4x4 a90 f2] [3 p2 3,3 512 4x4 a90 f2]", 0), 0u)
        << calls[0];
    // Ids 3 to 11 bring the total to ten, so 12 is the one dropped. The bracket and the space tie
    // the search to an id, not a coordinate.
    EXPECT_EQ(calls[0].find("[12 "), std::string::npos);
    EXPECT_EQ(rig.session->touchActive, 1);
}

TEST(TouchPoints, EmptyListStillReachesTheInput) {
    SessionRig rig;
    // Set beforehand so that the 0 checked at the end is a change made by the message and not the
    // starting value.
    rig.session->touchActive = 1;
    rig.feed(ClientBytes().u8(249).u8(0));
    ASSERT_EQ(rig.pump(), 1);
    // The empty list must not be swallowed as a message without content: it is how the input
    // learns that no contact is left.
    EXPECT_EQ(inputCallsAfterInit(rig), Lines{"touch n=0"});
    EXPECT_EQ(rig.session->touchActive, 0);
}

// Two sessions share a hub: a gesture stream belongs to whoever began it,
// and a step of zeros opens none.
TEST(Gesture, StreamBelongsToTheSessionThatBeganIt) {
    GlobalsGuard guard;
    GScrollInvertY = true;
    SessionRig a;
    SessionRig b;
    // Gives b an adapter on a's hub in place of its own. The owner is kept in the hub, so without
    // this the two sessions could not lock each other out.
    b.session->input = testing::makeRecordingInput(b.inputLog, a.session->input->hub);
    // The fixed bytes 9 and 4 come out as detail and age in the record.
    auto gesture = [](uint8_t kind, uint8_t phase, int32_t first, int32_t second) {
        return ClientBytes().u8(248).u8(kind).u8(phase).u8(9).u8(4).s32(first).s32(second);
    };
    b.feed(gesture(0, 1, 0, 0));  // a change of zeros without a begin: dropped
    b.pump();
    a.feed(gesture(0, 0, 3, 4));  // a begins a scroll
    a.pump();
    b.feed(gesture(1, 0, 5, 6));  // b is locked out
    b.pump();
    // This must also leave a's stream open: the end step that follows still reaches the hub as
    // kind 0, phase 2.
    a.feed(gesture(5, 1, 0, 0));  // kind out of range: dropped
    a.feed(gesture(0, 2, 7, 8));  // a ends it
    a.pump();
    b.feed(gesture(1, 0, 5, 6));  // now b may begin
    b.pump();
    // The hub's platform input logs for both sessions: b's adapter
    // initialised it once more before any gesture.
    EXPECT_EQ(inputCallsAfterInit(a),
              (Lines{"init", "gesture kind=0 phase=0 first=3 second=-4 detail=9 age=4",
                     "gesture kind=0 phase=2 first=7 second=-8 detail=9 age=4",
                     "gesture kind=1 phase=0 first=5 second=6 detail=9 age=4"}));
    // The owner is the adapter, not the session. It could pass to b only because a's end step had
    // freed the hub.
    EXPECT_EQ(a.session->input->hub->touchOwner, b.session->input.get());
}

TEST(TouchAvailability, ReachesTheHubAndClearsActiveTouch) {
    SessionRig rig;
    // Set by hand, so the final check proves that the "unavailable" message ends an active touch.
    rig.session->touchActive = 1;
    rig.feed(ClientBytes().u8(247).u8(1).u8(247).u8(0));
    ASSERT_EQ(rig.pump(), 2);
    EXPECT_EQ(inputCallsAfterInit(rig), (Lines{"touchAvailable 1", "touchAvailable 0"}));
    EXPECT_TRUE(rig.hasLine("client touchscreen available"));
    EXPECT_TRUE(rig.hasLine("client touchscreen unavailable"));
    EXPECT_EQ(rig.session->touchActive, 0);
    EXPECT_FALSE(rig.session->input->touchAvailable);
}

// ---- Clipboard -----------------------------------------------------------

ClientBytes cutText(const std::string& text, bool little = false) {
    // Message type 6, three padding bytes, a 32-bit length and the text. The length counts bytes,
    // not characters, and is the only field the byte order affects.
    return ClientBytes(little).u8(6).raw({0, 0, 0}).u32(uint32_t(text.size())).raw(text);
}

TEST(CutText, SameTextTwiceIsPassedOnOnce) {
    GlobalsGuard guard;
    GClip = true;
    SessionRig rig;
    rig.feed(cutText("hello"));
    rig.feed(cutText("hello"));
    rig.pump();
    // Stops the test before copied[0] is read if nothing arrived.
    ASSERT_EQ(rig.hooks.copied.size(), 1u);
    EXPECT_EQ(rig.hooks.copied[0], QStringLiteral("hello"));
}

TEST(CutText, NothingReachesTheClipboardWithSyncOff) {
    GlobalsGuard guard;
    GClip = false;
    SessionRig rig;
    rig.feed(cutText("hello"));
    rig.pump();
    EXPECT_TRUE(rig.hooks.copied.empty());
}

TEST(CutText, DebugBeamGoesToTheServerNotTheClipboard) {
    GlobalsGuard guard;
    // Clipboard sync is on, so the empty clipboard below is due to the text's prefix and not to
    // the setting.
    GClip = true;
    SessionRig rig;
    rig.feed(cutText("TavroClientBEAMstate=ok"));
    rig.pump();
    EXPECT_TRUE(rig.hooks.copied.empty());
    ASSERT_EQ(rig.hooks.beams.size(), 1u);
    // The prefix is cut off and the server's version goes on a line of its own after what the
    // client sent.
    EXPECT_EQ(rig.hooks.beams[0],
              QStringLiteral("state=ok\nSERVER v") + QCoreApplication::applicationVersion());
}

// A client that lists the versioned extensions writes UTF-8; any other
// writes Latin-1, one byte a character.
TEST(CutText, ReadAsUtf8FromTheTabletsClientAndAsLatinOneFromAnyOther) {
    GlobalsGuard guard;
    GClip = true;
    struct Case {
        bool extensions;
        std::string bytes;
        QString text;
    };
    // The second row holds the two bytes that are one character in UTF-8; read as Latin-1 they
    // must stay two. The first and third rows give the same text from different bytes.
    const Case cases[] = {
        {false, "caf\xe9", QStringLiteral("caf\u00e9")},
        {false, "\xc3\xa9", QStringLiteral("\u00c3\u00a9")},
        {true, "caf\xc3\xa9", QStringLiteral("caf\u00e9")},
    };
    for (const Case& c : cases) {
        SessionRig rig;
        // Set directly, without a SetEncodings, since the choice of decoding hangs on this flag
        // alone.
        rig.session->extensionsEnabled = c.extensions;
        rig.feed(cutText(c.bytes));
        rig.pump();
        ASSERT_EQ(rig.hooks.copied.size(), 1u) << c.bytes;
        EXPECT_EQ(rig.hooks.copied[0], c.text) << c.bytes;
    }
}

TEST(CutText, BrokenUtf8AndLittleEndianLengthAreRead) {
    GlobalsGuard guard;
    GClip = true;
    GVyMode = true;
    SessionRig rig(true);
    rig.session->extensionsEnabled = 1;
    // The explicit size 3 sets the text's length, and 0xFF and 0xFE cannot occur in valid UTF-8.
    // Read in the wrong byte order, the length 3 would become 0x03000000, over 50 million bytes,
    // and the backlight message behind the text would not be reached.
    rig.feed(cutText(std::string("a\xFF\xFE", 3), true).u8(253).u8(40));
    EXPECT_EQ(rig.pump(), 2);
    ASSERT_EQ(rig.hooks.copied.size(), 1u);
    // Only the valid first character is checked; what takes the place of the broken bytes is left
    // open.
    EXPECT_EQ(rig.hooks.copied[0].left(1), QStringLiteral("a"));
    EXPECT_TRUE(rig.hasLine("client backlight: 40%"));
}

// ---- Panel messages --------------------------------------------------------

TEST(PanelMessages, OrientationBacklightAndWarmthReachTheirSignals) {
    SessionRig rig;
    // All three signals write into one list, so the comparison covers their order as well as their
    // values.
    std::vector<std::string> seen;
    QObject::connect(rig.session.get(), &RfbProtocol::clientOrientationReceived,
                     [&](bool portrait) { seen.push_back(portrait ? "portrait" : "landscape"); });
    QObject::connect(rig.session.get(), &RfbProtocol::clientBacklightReceived,
                     [&](int level) { seen.push_back("backlight " + std::to_string(level)); });
    QObject::connect(rig.session.get(), &RfbProtocol::clientWarmthReceived,
                     [&](int level) { seen.push_back("warmth " + std::to_string(level)); });
    // Four messages of two bytes each. The backlight value 255 must come through as sent, without
    // being limited to 100.
    rig.feed(ClientBytes().u8(252).u8(1).u8(252).u8(0).u8(253).u8(255).u8(254).u8(7));
    EXPECT_EQ(rig.pump(), 4);
    EXPECT_EQ(seen, (std::vector<std::string>{"portrait", "landscape", "backlight 255", "warmth 7"}));
    EXPECT_TRUE(rig.hasLine("client orientation: portrait"));
    EXPECT_TRUE(rig.hasLine("client warmth: 7%"));
}

struct RateCase {
    const char* name;
    uint8_t hz;
    // Microseconds, cut to a whole number: 1,000,000 / 120 gives 8333 and 1,000,000 / 60 gives
    // 16666. The rate in the log line is worked back from that, which is why it reads 120.005 and
    // not 120.
    int64_t intervalUs;  // -1: refused
    const char* line;
};

class PanelRateUsb : public ::testing::TestWithParam<RateCase> {};

// The in-memory link is not a TCP link, so no network ceiling applies.
TEST_P(PanelRateUsb, SetsTheVideoIntervalAndTheReaderInterval) {
    const RateCase& c = GetParam();
    GlobalsGuard guard;
    // Below the 120 Hz of the first row, which must still get its full rate on this link.
    GVideoHz = 90;
    // Declared before the rig that is given its address, so it outlives the rig.
    FrameBus bus;
    SessionRig rig(false, &bus);
    std::vector<int> rates;
    QObject::connect(rig.session.get(), &RfbProtocol::clientPanelRate, [&](int hz) { rates.push_back(hz); });
    rig.feed(ClientBytes().u8(251).u8(c.hz));
    ASSERT_EQ(rig.pump(), 1);
    EXPECT_TRUE(rig.hasLine(c.line)) << (rig.lines.empty() ? "" : rig.lines.back());
    if (c.intervalUs < 0) {
        EXPECT_TRUE(rates.empty());
        // 16000 is the interval the session starts with; a refused rate must leave it alone and
        // emit no signal.
        EXPECT_EQ(rig.session->videoIntervalUs, 16000);
    } else {
        EXPECT_EQ(rates, std::vector<int>{c.hz});
        EXPECT_EQ(rig.session->videoIntervalUs, c.intervalUs);
        // The bus reader keeps its own atomic copy of the interval. If only the session's value
        // changed, frames would go on being picked up at the old pace.
        EXPECT_EQ(rig.session->busReader.intervalUs.load(), c.intervalUs);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, PanelRateUsb,
    ::testing::Values(RateCase{"Panel120", 120, 8333,
                               "client panel 120Hz -> video 120.005Hz (8.333ms, one frame every 1 refresh)"},
                      RateCase{"Panel60", 60, 16666,
                               "client panel 60Hz -> video 60.0024Hz (16.666ms, one frame every 1 refresh)"},
                      RateCase{"TooSlow", 29, -1, "client reported invalid refresh rate: 29Hz, ignoring"},
                      RateCase{"TooFast", 241, -1, "client reported invalid refresh rate: 241Hz, ignoring"}),
    [](const auto& info) { return std::string(info.param.name); });

// Over TCP the video rate is held at the network ceiling.
TEST(PanelRateTcp, FastPanelOverTcpSkipsRefreshes) {
    GlobalsGuard guard;
    GVideoHz = 90;
    // Declared before the session, so the link is still there when the session is destroyed.
    testing::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    RfbProtocol session(&pair.link(), nullptr, nullptr, nullptr);
    session.ownedLink.release();  // the pair deletes its link
    std::vector<std::string> lines;
    session.logTap = [&](bool, const std::string& line) { lines.push_back(line); };
    const uint8_t message[2] = {251, 120};
    // MSG_NOSIGNAL turns a closed peer into an error result that the ASSERT can report, where
    // SIGPIPE would kill the whole test program.
    ASSERT_EQ(::send(pair.client(), message, 2, MSG_NOSIGNAL), 2);
    // A real socket delivers in its own time, so the test waits for both bytes before it has the
    // message processed.
    ASSERT_TRUE(session.waitForBytesWithCheck(2, 10));
    ASSERT_TRUE(session.processSyncMessage());
    // At 120 Hz each refresh would be over the 90 set above, so the video takes every second one:
    // 2,000,000 / 120 = 16666 microseconds, about 60 Hz. Keeping to whole refreshes spaces the
    // frames evenly on the panel.
    EXPECT_EQ(session.videoIntervalUs, 16666);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines.back(),
        "client panel 120Hz -> video 60.0024Hz (16.666ms, one frame every 2 refreshes) - network ceiling");
    session.closeLink();
}

// ---- Lanes control ---------------------------------------------------------

TEST(LanesControl, RetireOwesAFullResynchronisedUpdate) {
    SessionRig rig;
    // Set by hand, as is updateIncremental below, so the checks see values that the retire message
    // changed.
    rig.session->replacementPending = true;
    rig.feed(ClientBytes().setEncodings({29}));
    ASSERT_EQ(rig.pump(), 1);
    rig.session->updateIncremental = 1;
    // Message 250 with value 0 retires the lanes.
    rig.feed(ClientBytes().u8(250).u8(0));
    ASSERT_EQ(rig.pump(), 1);
    const RfbProtocol& s = *rig.session;
    EXPECT_FALSE(s.replacementPending);
    // Together these make the next update a complete one: a request is on record even though the
    // client sent none, it is not incremental, and a resync is due. What was under way on the
    // lanes can then be missing without leaving old pixels on the client.
    EXPECT_EQ(s.fullRefreshPending, 1);
    EXPECT_EQ(s.updateRequested, 1);
    EXPECT_EQ(s.updateIncremental, 0);
    EXPECT_EQ(s.resyncPending, 1);
    EXPECT_TRUE(s.laneReofferWanted);
    EXPECT_EQ(s.laneToken, 0u);
}

// Without a lane offer out nothing can arrive, so the two-byte message is
// answered at once instead of holding the session for the lane wait.
TEST(LanesControl, LanesThatNeverArriveAreReported) {
    SessionRig rig;
    // The first message claims 3 lanes, the second, with 200, announces datagrams. Each has its
    // own error line below.
    rig.feed(ClientBytes().u8(250).u8(3).u8(250).u8(200));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(rig.pump(), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_TRUE(rig.hasError("client opened 3 lanes but 0 arrived; using the ones that did"));
    EXPECT_TRUE(rig.hasError("client announced datagrams but its authenticated hello did not arrive"));
    // Both are reported but not fatal: the session goes on over its main link.
    EXPECT_NE(rig.session->link, nullptr);
}

// ---- Messages without effect and the paused stream -------------------------

TEST(Messages, ColourMapAndContinuousUpdatesAreConsumedWholly) {
    SessionRig rig;
    // Each message has a length of its own kind. The colour map announces 2 entries of 6 bytes,
    // hence 12; message 150 is a flag and four 16-bit values; the 246 envelope gives its payload
    // length, 3, in little-endian order although the rest of the stream here is big-endian. One
    // byte too few or too many in any of them would garble the SetEncodings at the end.
    rig.feed(ClientBytes()
                 .setEncodings({31})  // envelopes are refused with the session's end until 31 is listed
                 .u8(1)
                 .u8(0)
                 .u16(0)
                 .u16(2)
                 .raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})
                 .u8(150)
                 .u8(1)
                 .u16(0)
                 .u16(0)
                 .u16(10)
                 .u16(10)
                 .u8(246)
                 .u8(1)
                 .u8(3)
                 .u16(0)
                 .le32(3)
                 .raw({9, 9, 9})
                 .setEncodings({5}));
    EXPECT_EQ(rig.pump(), 5);
    EXPECT_EQ(rig.session->clientEncodings, std::vector<int32_t>{5});
    EXPECT_EQ(rig.link->bytesAvailable(), 0);
}

// While the client is not presenting the stream its input is read in full
// and dropped; SetEncodings still acts.
TEST(Messages, PausedStreamDropsInputButKeepsTheFraming) {
    GlobalsGuard guard;
    // Sync is on, so an empty clipboard below can only come from the pause.
    GClip = true;
    SessionRig rig;
    rig.session->streaming = 0;
    // Takes the values of both signals, since the test expects neither to fire.
    std::vector<int> emitted;
    QObject::connect(rig.session.get(), &RfbProtocol::clientPanelRate,
                     [&](int hz) { emitted.push_back(hz); });
    QObject::connect(rig.session.get(), &RfbProtocol::clientBacklightReceived,
                     [&](int v) { emitted.push_back(v); });
    rig.feed(ClientBytes().u8(4).u8(1).u16(0).u32(0x61).u8(5).u8(1).u16(3).u16(4));
    rig.feed(cutText("paused"));
    rig.feed(ClientBytes()
                 .u8(247)
                 .u8(1)
                 .u8(248)
                 .u8(0)
                 .u8(0)
                 .u8(0)
                 .u8(0)
                 .s32(1)
                 .s32(1)
                 .u8(249)
                 .u8(1)
                 .u8(1)
                 .u8(0)
                 .u16(1)
                 .u16(1)
                 .u8(251)
                 .u8(60)
                 .u8(253)
                 .u8(10)
                 .setEncodings({16}));
    // Key, pointer, clipboard text, touch availability, gesture, contacts, panel rate, backlight
    // and SetEncodings: nine messages, each counted although the first eight have no effect.
    EXPECT_EQ(rig.pump(), 9);
    EXPECT_TRUE(inputCallsAfterInit(rig).empty());
    EXPECT_TRUE(rig.hooks.copied.empty());
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(rig.session->clientEncodings, std::vector<int32_t>{16});
}

}  // namespace
}  // namespace Tavro
