// The DISPLAY and DISPLAY_STATE lines: exact strings, round trips through the
// decoders, and what the decoders make of short or malformed lines.
#include "shared/DisplayCodec.h"

#include <QStringList>

#include <gtest/gtest.h>
#include <string>

namespace Tavro {
namespace {

// Converts to UTF-8, so that a failed comparison prints the line as readable text.
std::string text(const QString& line) {
    return line.toStdString();
}

// A status with every carried field away from its default.
DisplayStatus fullStatus() {
    // Large values are chosen on purpose: revision is 2^64 - 1 and virtualId 2^32 - 1, which a
    // signed or narrower conversion on either side would spoil. The rates have at most two
    // decimals, so they survive the text form unchanged.
    DisplayStatus s;
    s.revision = 18446744073709551615ull;
    s.settled = false;
    s.outcome = 5;
    s.epoch = 42;
    // Blanks and a non-ASCII letter: written as it stands, this text would split into several
    // fields.
    s.outcomeReason = "helper gave up: ü";
    s.enabled = true;
    s.width = 1267;
    s.height = 947;
    s.hidpi = true;
    s.mirror = true;
    s.scale = 150;
    s.virtualId = 4294967295u;
    s.targetId = 69733382;
    s.generation = 9;
    s.topologySignature = 0x1234567890abcdefull;
    s.physicalCount = 2;
    s.activeCount = 3;
    s.virtualHz = 59.94;
    s.targetHz = 120;
    s.targetIdentity = "LG:5b09:0";
    s.held = "mirror-set-busy";
    s.standin = true;
    return s;
}

TEST(DisplayIntentLine, UnsetIntentWritesTheGoldenLine) {
    DisplayIntent intent;
    intent.sequence = 7;
    // The fields after the keyword are enabled, width, height, hidpi, mirror, scale, sequence and
    // origin. Apart from the sequence they show the defaults of an intent, so changing a default
    // breaks this line. An empty origin is written as "-", which keeps the field count constant.
    EXPECT_EQ(text(encodeDisplayIntent(intent)), "DISPLAY 0 905 676 1 1 200 7 -");
}

TEST(DisplayIntentLine, OriginIsUrlSafeBase64WithoutFill) {
    DisplayIntent intent;
    intent.enabled = true;
    intent.width = 1584;
    intent.height = 1184;
    intent.hidpi = false;
    intent.mirror = false;
    intent.scale = 100;
    intent.sequence = 18446744073709551615ull;
    // These two bytes are not valid UTF-8, so the round trip also shows that the origin travels as
    // raw bytes and not as text. The URL-safe alphabet turns "+/8=" into "-_8", with the fill
    // dropped.
    intent.origin = std::string("\xfb\xff", 2);  // base64 "+/8=" in the standard alphabet
    EXPECT_EQ(text(encodeDisplayIntent(intent)), "DISPLAY 1 1584 1184 0 0 100 18446744073709551615 -_8");
    DisplayIntent back;
    ASSERT_TRUE(decodeDisplayIntent(encodeDisplayIntent(intent), back));
    EXPECT_EQ(back, intent);
}

// An origin and the exact field it must become on the line.
struct OriginCase {
    const char* name;
    std::string origin;
    const char* field;
};

class DisplayIntentOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(DisplayIntentOrigin, EncodesAndDecodesBack) {
    DisplayIntent intent;
    intent.sequence = 3;
    intent.origin = GetParam().origin;
    const QString line = encodeDisplayIntent(intent);
    // The origin is the last field, and its encoded form holds no blank, so splitting at blanks
    // finds it whole.
    EXPECT_EQ(text(line.split(' ').last()), GetParam().field);
    DisplayIntent back;
    // The decoder must overwrite an old origin. Without this value the Empty case would pass even
    // if "-" were simply skipped.
    back.origin = "stale";
    ASSERT_TRUE(decodeDisplayIntent(line, back));
    EXPECT_EQ(back.origin, GetParam().origin);
}

// Lengths of one and two bytes past a multiple of three are those that standard base64 would fill
// up: "a" gives two characters and "ab" three. "Größe" is seven bytes in UTF-8 and gives ten.
INSTANTIATE_TEST_SUITE_P(Origins, DisplayIntentOrigin,
                         ::testing::Values(OriginCase{"Empty", "", "-"}, OriginCase{"OneByte", "a", "YQ"},
                                           OriginCase{"TwoBytes", "ab", "YWI"},
                                           OriginCase{"Word", "client-init", "Y2xpZW50LWluaXQ"},
                                           OriginCase{"Utf8", "Größe", "R3LDtsOfZQ"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DisplayIntentLine, FiveValuesTakeTheUnsetRestAndExtraBlanksShiftNothing) {
    DisplayIntent intent;
    intent.sequence = 99;
    intent.origin = "old";
    // Five values are the least the decoder accepts. The missing scale, sequence and origin go
    // back to their defaults; the earlier 99 and "old" must not survive, or a short line would mix
    // with the previous intent.
    ASSERT_TRUE(decodeDisplayIntent("DISPLAY 1  1920   1080 0 1", intent));
    DisplayIntent expected;
    expected.enabled = true;
    expected.width = 1920;
    expected.height = 1080;
    expected.hidpi = false;
    expected.mirror = true;
    EXPECT_EQ(intent, expected);

    // Runs of blanks count as one separator and trailing blanks add no field, so 150, 12 and YQ
    // still land in scale, sequence and origin.
    ASSERT_TRUE(decodeDisplayIntent("DISPLAY 1 1920 1080 0 1   150  12  YQ  ", intent));
    EXPECT_EQ(intent.scale, 150);
    EXPECT_EQ(intent.sequence, 12u);
    EXPECT_EQ(intent.origin, "a");
}

// Too few values, a wrong or differently cased keyword, and a leading blank all refuse the line
// before anything is written.
TEST(DisplayIntentLine, RefusedLinesLeaveTheIntentAlone) {
    DisplayIntent kept;
    kept.sequence = 5;
    kept.origin = "kept";
    for (const char* line :
         {"DISPLAY 1 905 676 1", "display 1 905 676 1 1 200 1 -", "DISPLAY_STATE 1 905 676 1 1", "DISPLAY",
          "", "DISPLAYX 1 905 676 1 1", " DISPLAY 1 905 676 1 1"}) {
        // A fresh copy for each line, so that a change made by one line cannot affect the check of
        // the next.
        DisplayIntent intent = kept;
        EXPECT_FALSE(decodeDisplayIntent(line, intent)) << line;
        EXPECT_EQ(intent, kept) << line;
    }
}

// Unlike the lines refused above, these have the right shape, so the fields are filled although
// the result is false. A caller must therefore look at the result before using the intent.
TEST(DisplayIntentLine, NonPositiveOrMalformedSizeFillsButRefuses) {
    struct Case {
        const char* line;
        int32_t width, height;
        bool enabled;
    };
    // A number that fits is stored even when it is not positive, so -5 stays -5, while text or a
    // number outside the range is stored as 0. Both make the size unusable and the result false.
    const Case cases[] = {
        {"DISPLAY 1 0 676 1 1", 0, 676, true},
        {"DISPLAY 1 905 -5 1 1", 905, -5, true},
        {"DISPLAY x 2147483648 676 1 1", 0, 676, false},    // outside 32 bits reads 0
        {"DISPLAY 4294967296 905 abc 1 1", 905, 0, false},  // flags outside 32 bits read false
    };
    for (const Case& c : cases) {
        DisplayIntent intent;
        EXPECT_FALSE(decodeDisplayIntent(c.line, intent)) << c.line;
        EXPECT_EQ(intent.width, c.width) << c.line;
        EXPECT_EQ(intent.height, c.height) << c.line;
        EXPECT_EQ(intent.enabled, c.enabled) << c.line;
    }
    DisplayIntent intent;
    // Only the size can refuse a line of the right shape. A malformed scale reads 0 rather than
    // the default 200, because the field is present.
    ASSERT_TRUE(decodeDisplayIntent("DISPLAY 1 905 676 1 1 nope -3 @@@", intent));
    EXPECT_EQ(intent.scale, 0);
    EXPECT_EQ(intent.sequence, 0u);  // a negative sequence is not a number of the line
}

TEST(DisplayStateLine, FullStatusWritesTheGoldenLineAndRoundTrips) {
    DisplayIntent desired;
    // The desired mirror keeps its default of true and the status is mirrored as well, so the
    // mirror-held field of the line is 0.
    desired.enabled = true;
    const DisplayStatus status = fullStatus();
    const QString line = encodeDisplayState(desired, status, 0);
    // The topology signature 0x1234567890abcdef appears in decimal. The target identity and the
    // held text are plain words, while the reason is base64 because it contains blanks.
    EXPECT_EQ(text(line),
              "DISPLAY_STATE 1 1267 947 1 1 4294967295 0 150 1 0 18446744073709551615 0 69733382 9 "
              "1311768467294899695 2 3 59.94 120.00 LG:5b09:0 mirror-set-busy 5 aGVscGVyIGdhdmUgdXA6IMO8 42");
    // The keyword and 24 values; the checks by index in the tests below depend on this layout.
    EXPECT_EQ(line.split(' ').size(), 25);

    DisplayStateWire wire;
    ASSERT_TRUE(decodeDisplayState(line, wire));
    DisplayStatus carried = status;
    carried.targetModeWidth = carried.targetModeHeight = 0;  // not on the line
    // Compares only the status part of the wire record. Support and the mirror-held flag are not
    // in DisplayStatus and are checked on their own.
    EXPECT_EQ(static_cast<const DisplayStatus&>(wire), carried);
    EXPECT_EQ(wire.support, 0);
    EXPECT_FALSE(wire.mirrorHeld);
}

TEST(DisplayStateLine, DefaultStatusCarriesNoneAndDash) {
    const QString line = encodeDisplayState(DisplayIntent{}, DisplayStatus{}, -1);
    EXPECT_EQ(text(line), "DISPLAY_STATE 0 0 0 0 0 0 -1 0 0 0 0 1 0 0 0 0 0 0.00 0.00 none none 0 - 0");
    DisplayStateWire wire;
    // An empty identity and an empty held text are written as "none", an empty reason as "-". The
    // old values show that the decoder turns these marks back into empty strings instead of
    // leaving the fields alone.
    wire.targetIdentity = wire.held = wire.outcomeReason = "stale";
    ASSERT_TRUE(decodeDisplayState(line, wire));
    EXPECT_EQ(static_cast<const DisplayStatus&>(wire), DisplayStatus{});
    EXPECT_EQ(wire.support, -1);
}

TEST(DisplayStateLine, MirrorHeldComesFromBlockedOrAnUnmirroredEnabledDisplay) {
    // The inputs that decide the flag: the outcome, what the status reports and what is desired.
    struct Case {
        const char* name;
        int32_t outcome;
        bool statusEnabled, statusMirror, desiredEnabled, desiredMirror;
        bool held;
    };
    // Outcome 4 sets the flag alone, even with both displays disabled. Otherwise four conditions
    // must hold together: status enabled, status not mirrored, desired enabled and desired mirror.
    // WantedMirrorMissing meets them all, and each row after it changes just one, which clears the
    // flag.
    const Case cases[] = {
        {"Blocked", 4, false, true, false, false, true},
        {"WantedMirrorMissing", 3, true, false, true, true, true},
        {"WantedMirrorPresent", 3, true, true, true, true, false},
        {"MirrorNotWanted", 3, true, false, true, false, false},
        {"DesiredDisabled", 3, true, false, false, true, false},
        {"DisplayDisabled", 3, false, false, true, true, false},
    };
    for (const Case& c : cases) {
        DisplayIntent desired;
        desired.enabled = c.desiredEnabled;
        desired.mirror = c.desiredMirror;
        DisplayStatus status;
        status.outcome = c.outcome;
        status.enabled = c.statusEnabled;
        status.mirror = c.statusMirror;
        DisplayStateWire wire;
        ASSERT_TRUE(decodeDisplayState(encodeDisplayState(desired, status, 0), wire)) << c.name;
        EXPECT_EQ(wire.mirrorHeld, c.held) << c.name;
        // Field 10 is read from the raw line too, so that the encoder is tested without relying on
        // the decoder.
        EXPECT_EQ(text(encodeDisplayState(desired, status, 0).split(' ')[10]), c.held ? "1" : "0") << c.name;
    }
}

TEST(DisplayStateLine, RefreshRatesHaveTwoDecimals) {
    DisplayStatus status;
    status.virtualHz = 59.94;
    status.targetHz = 60;
    // The rates are fields 18 and 19, counted from the keyword as 0. A whole number keeps its two
    // zeros.
    const QStringList parts = encodeDisplayState(DisplayIntent{}, status, 0).split(' ');
    EXPECT_EQ(text(parts[18]), "59.94");
    EXPECT_EQ(text(parts[19]), "60.00");
}

// Lines without the outcome field (22 parts or fewer) derive it.
struct DeriveCase {
    // A line as received, with the outcome and reason the decoder must give for it.
    const char* name;
    const char* line;
    int32_t outcome;
    const char* reason;
};

class DisplayStateDerive : public ::testing::TestWithParam<DeriveCase> {};

TEST_P(DisplayStateDerive, OutcomeAndReason) {
    DisplayStateWire wire;
    ASSERT_TRUE(decodeDisplayState(GetParam().line, wire));
    EXPECT_EQ(wire.outcome, GetParam().outcome);
    EXPECT_EQ(wire.outcomeReason, GetParam().reason);
}

// Without an outcome field, a held mirror gives 4 when settled and 2 when not, and a free, settled
// one gives 3; a missing settled field counts as settled. The reason is the held text if the line
// has one, else "mirror-held". From 23 parts on the line's own outcome decides: 5 is kept, 9 and
// -1 read 0, and the reason is no longer taken from the held text.
INSTANTIATE_TEST_SUITE_P(
    Lines, DisplayStateDerive,
    ::testing::Values(
        DeriveCase{"SettledHeld13", "DISPLAY_STATE 1 905 676 1 0 5 0 200 0 1 3 1", 4, "mirror-held"},
        DeriveCase{"UnsettledHeld13", "DISPLAY_STATE 1 905 676 1 0 5 0 200 0 1 3 0", 2, "mirror-held"},
        DeriveCase{"SettledFree13", "DISPLAY_STATE 1 905 676 1 1 5 0 200 0 0 3 1", 3, ""},
        DeriveCase{"FiveValuesSettledByDefault", "DISPLAY_STATE 1 905 676 1 1", 3, ""},
        DeriveCase{"HeldTextIsTheReason22",
                   "DISPLAY_STATE 1 905 676 1 0 5 0 200 0 1 3 1 7 1 2 1 2 60.00 60.00 none busy-set", 4,
                   "busy-set"},
        DeriveCase{"Outcome9ReadsIdle23",
                   "DISPLAY_STATE 1 905 676 1 0 5 0 200 0 1 3 1 7 1 2 1 2 60.00 60.00 none busy 9", 0, ""},
        DeriveCase{"Outcome5Kept23",
                   "DISPLAY_STATE 1 905 676 1 0 5 0 200 0 1 3 1 7 1 2 1 2 60.00 60.00 none busy 5", 5, ""},
        DeriveCase{"NegativeOutcomeReadsIdle24",
                   "DISPLAY_STATE 1 905 676 1 0 5 0 200 0 1 3 1 7 1 2 1 2 60.00 60.00 none busy -1 YQ", 0,
                   "a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DisplayStateLine, TwoBlanksShiftNoFieldAndShortOrForeignLinesAreRefused) {
    DisplayStateWire wire;
    // Nine parts once the blanks are collapsed; the fields after the scale are absent, which is
    // allowed.
    ASSERT_TRUE(decodeDisplayState("DISPLAY_STATE  1  905 676  1 0   4294967296 2 150", wire));
    EXPECT_TRUE(wire.enabled);
    EXPECT_EQ(wire.width, 905);
    EXPECT_EQ(wire.height, 676);
    EXPECT_TRUE(wire.hidpi);
    EXPECT_FALSE(wire.mirror);
    EXPECT_EQ(wire.virtualId, 0u);  // 2^32 does not fit a display id
    EXPECT_EQ(wire.support, 2);
    EXPECT_EQ(wire.scale, 150);

    // Values other than the defaults, so that a decoder which reset the record before refusing the
    // line would be noticed.
    DisplayStateWire kept;
    kept.width = 11;
    kept.support = 4;
    for (const char* line : {"DISPLAY_STATE 1 905 676 1", "DISPLAY_STATE", "DISPLAY 1 905 676 1 1 200 1 -",
                             "display_state 1 905 676 1 1"}) {
        DisplayStateWire wire2 = kept;
        EXPECT_FALSE(decodeDisplayState(line, wire2)) << line;
        EXPECT_EQ(wire2.width, 11) << line;
        EXPECT_EQ(wire2.support, 4) << line;
    }
}

// Shows that a bad field costs only its own value: the line is accepted and the fields after it
// keep their places. A size of 0 does not refuse a state line, as it does an intent line.
TEST(DisplayStateLine, MalformedNumbersAndBase64ReadLeniently) {
    DisplayStateWire wire;
    ASSERT_TRUE(decodeDisplayState(
        "DISPLAY_STATE yes 1e3 -9999999999 2 0 -1 x 150 0 0 -4 1 7 abc 2 1 2 fast 60 none none 3 Y!Q 5",
        wire));
    EXPECT_FALSE(wire.enabled);
    // Only plain integers are read: "1e3" gives 0, not 1000, and the height of -9999999999 is
    // outside 32 bits and gives 0 as well.
    EXPECT_EQ(wire.width, 0);
    EXPECT_EQ(wire.height, 0);
    // A flag is true for any non-zero number, here 2, while the word "yes" above is not a number
    // and reads false.
    EXPECT_TRUE(wire.hidpi);
    EXPECT_EQ(wire.virtualId, 0u);
    EXPECT_EQ(wire.support, 0);
    // Unsigned fields take no sign: -4 reads 0 instead of wrapping to a huge revision.
    EXPECT_EQ(wire.revision, 0u);
    EXPECT_EQ(wire.generation, 0u);
    EXPECT_EQ(wire.virtualHz, 0.0);
    EXPECT_EQ(wire.targetHz, 60.0);
    EXPECT_EQ(wire.outcome, 3);
    EXPECT_EQ(wire.outcomeReason, "a");  // the stray character is skipped
    EXPECT_EQ(wire.epoch, 5u);
}

}  // namespace
}  // namespace Tavro
