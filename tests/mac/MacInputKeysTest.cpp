// The injector's keyboard side against the recorded events: key table and
// Unicode characters, Caps Lock, modifiers with sticky keys, the modifier
// reset, the Dictation shortcut, the key-repeat settings and the repeat
// thread on a stepped clock.
#include "platform/input/Settings.h"
#include "tests/mac/MacInputFixture.h"

#include <fstream>
#include <sstream>

namespace Tavro {
namespace {

using testing::describeAll;
using Lines = std::vector<std::string>;
constexpr int64_t KMs = 1000000;

class MacInputKeys : public testing::InjectorTest {};

struct KeyCase {
    const char* name;
    bool sticky;
    std::vector<std::pair<uint32_t, bool>> keys;  // keysym, down
    Lines expected;
};

const KeyCase KKeyCases[] = {
    // A character's Shift follows its keysym on the US layout: pressed
    // around the key when the client holds none, released around it when
    // the client holds Shift for a character that needs none.
    {"UpperCaseWithoutShift",
     false,
     {{0x41, true}, {0x41, false}},
     {"key 56 flags-changed down 0x20000", "key 0 down 0x20000", "key 56 flags-changed up 0x0",
      "key 0 up 0x0"}},
    {"ShiftedSymbolsWithoutShift",
     false,
     {{'#', true}, {'#', false}, {'~', true}},
     {"key 56 flags-changed down 0x20000", "key 20 down 0x20000", "key 56 flags-changed up 0x0",
      "key 20 up 0x0", "key 56 flags-changed down 0x20000", "key 50 down 0x20000",
      "key 56 flags-changed up 0x0"}},
    {"RightShiftReleasedAroundADigit",
     false,
     {{0xFFE2, true}, {'1', true}, {'1', false}, {0xFFE2, false}},
     {"key 60 flags-changed down 0x20000", "key 60 flags-changed up 0x0", "key 18 down 0x0",
      "key 60 flags-changed down 0x20000", "key 18 up 0x20000", "key 60 flags-changed up 0x0"}},
    {"ShiftedCharactersUnderShiftAsSent",
     false,
     {{0xFFE1, true}, {'A', true}, {'@', true}},
     {"key 56 flags-changed down 0x20000", "key 0 down 0x20000", "key 19 down 0x20000"}},
    // Keys that are no such character keep the client's Shift (a selection
    // with the arrows), as do shortcuts and letters under Caps Lock.
    {"OtherKeysKeepTheClientsShift",
     false,
     {{0xFFE1, true}, {0xFF51, true}, {' ', true}, {0xFF09, true}},
     {"key 56 flags-changed down 0x20000", "key 123 down 0x20000", "key 49 down 0x20000",
      "key 48 down 0x20000"}},
    {"ShortcutsKeepTheClientsShift",
     false,
     {{0xFFE7, true}, {'Z', true}, {0xFFE1, true}, {'z', true}},
     {"key 55 flags-changed down 0x100000", "key 6 down 0x100000", "key 56 flags-changed down 0x120000",
      "key 6 down 0x120000"}},
    {"LettersUnderCapsLockAsSent",
     false,
     {{0xFFE5, true}, {'A', true}, {'a', true}, {'1', true}},
     {"key 57 flags-changed down 0x10000", "key 57 flags-changed up 0x10000", "key 0 down 0x10000",
      "key 0 down 0x10000", "key 18 down 0x10000"}},
    {"FunctionAndKeypadKeys",
     false,
     {{0xFFBE, true}, {0xFF8D, true}},
     {"key 122 down 0x0", "key 76 down 0x0"}},
    {"LatinOneAsUnicode", false, {{0xE9, true}, {0xE9, false}}, {"text E9 down 0x0", "text E9 up 0x0"}},
    {"UnicodeKeysym", false, {{0x100263A, true}}, {"text 263A down 0x0"}},
    {"SurrogatePair", false, {{0x101F600, true}}, {"text D83D,DE00 down 0x0"}},
    {"LatinTwo", false, {{0x1B3, true}}, {"text 142 down 0x0"}},
    // Legacy keysyms of every script are their characters (X's table),
    // with the Shift their case needs: Serbian dje, Macedonian gje and
    // their capitals, Cyrillic a and A, Greek omega, Hebrew alef, the euro.
    {"LegacyKeysymsAsTheirCharacters",
     false,
     {{0x6A1, true}, {0x6A2, true}, {0x6C1, true}, {0x7F9, true}, {0xCE0, true}, {0x20AC, true}},
     {"text 452 down 0x0", "text 453 down 0x0", "text 430 down 0x0", "text 3C9 down 0x0", "text 5D0 down 0x0",
      "text 20AC down 0x0"}},
    {"CapitalsWithoutShift",
     false,
     {{0x6B1, true}, {0x6B1, false}, {0xC9, true}},
     {"key 56 flags-changed down 0x20000", "text 402 down 0x20000", "key 56 flags-changed up 0x0",
      "text 402 up 0x0", "key 56 flags-changed down 0x20000", "text C9 down 0x20000",
      "key 56 flags-changed up 0x0"}},
    {"SmallLettersUnderShiftAndSignsAsSent",
     false,
     {{0xFFE1, true}, {0x6C1, true}, {0x20AC, true}, {0xCE0, true}},
     {"key 56 flags-changed down 0x20000", "key 56 flags-changed up 0x0", "text 430 down 0x0",
      "key 56 flags-changed down 0x20000", "text 20AC down 0x20000", "text 5D0 down 0x20000"}},
    {"CyrillicUnderCapsLockAsSent",
     false,
     {{0xFFE5, true}, {0x6C1, true}, {0x6E1, true}},
     {"key 57 flags-changed down 0x10000", "key 57 flags-changed up 0x10000", "text 430 down 0x10000",
      "text 410 down 0x10000"}},
    {"UnknownKeysymIgnored", false, {{0xFE03, true}, {0xFE03, false}}, {}},
    {"ShiftPressAndRelease",
     false,
     {{0xFFE1, true}, {'A', true}, {0xFFE1, false}, {'A', false}},
     {"key 56 flags-changed down 0x20000", "key 0 down 0x20000", "key 56 flags-changed up 0x0",
      "key 0 up 0x0"}},
    {"LowerCaseUnderShift",
     false,
     {{0xFFE1, true}, {'a', true}, {'a', false}},
     {"key 56 flags-changed down 0x20000", "key 56 flags-changed up 0x0", "key 0 down 0x0",
      "key 56 flags-changed down 0x20000", "key 0 up 0x20000"}},
    {"RightCommandAndOption",
     false,
     {{0xFFE8, true}, {0xFFEA, true}, {0xFFEA, false}},
     {"key 54 flags-changed down 0x100000", "key 61 flags-changed down 0x180000",
      "key 61 flags-changed up 0x100000"}},
    {"CapsLockTapsOncePerPress",
     false,
     {{0xFFE5, true}, {0xFFE5, false}, {'b', true}, {0xFFE5, true}, {'b', false}},
     {"key 57 flags-changed down 0x10000", "key 57 flags-changed up 0x10000", "key 11 down 0x10000",
      "key 57 flags-changed down 0x0", "key 57 flags-changed up 0x0", "key 11 up 0x0"}},
    {"StickyTapAppliesToTheNextKeyOnly",
     true,
     {{0xFFE1, true}, {0xFFE1, false}, {'a', true}, {'a', false}, {'b', true}},
     {"key 56 flags-changed down 0x20000", "key 56 flags-changed up 0x0", "key 0 down 0x20000",
      "key 0 up 0x0", "key 11 down 0x0"}},
    {"StickySecondTapReleases",
     true,
     {{0xFFE1, true}, {0xFFE1, false}, {0xFFE1, true}, {0xFFE1, false}, {'a', true}},
     {"key 56 flags-changed down 0x20000", "key 56 flags-changed up 0x0", "key 56 flags-changed down 0x0",
      "key 56 flags-changed up 0x0", "key 0 down 0x0"}},
    {"StickyHeldWhileTypingIsNotLatched",
     true,
     {{0xFFE1, true}, {'a', true}, {'a', false}, {0xFFE1, false}, {'b', true}},
     {"key 56 flags-changed down 0x20000", "key 0 down 0x20000", "key 0 up 0x20000",
      "key 56 flags-changed up 0x0", "key 11 down 0x0"}},
};

class MacInputKeyTable : public testing::InjectorTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(MacInputKeyTable, PostsTheRecordedEvents) {
    GKeySticky = GetParam().sticky;
    MacInput input;
    for (const auto& [keysym, down] : GetParam().keys)
        input.injectKey(keysym, down, false);
    EXPECT_EQ(describeAll(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MacInputKeyTable, ::testing::ValuesIn(KKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MacInputKeys, TheTableHasNoKeysymTwice) {
    for (size_t i = 0; i < KEY_SYM_TABLE.size(); ++i)
        for (size_t j = i + 1; j < KEY_SYM_TABLE.size(); ++j)
            EXPECT_NE(KEY_SYM_TABLE[i].keysym, KEY_SYM_TABLE[j].keysym) << i << " " << j;
}

// The hub holds a pressed key only when it reaches a key: exactly the
// keysyms whose press posts something, over the table, the Latin-1 and other
// low keysyms, the function-key page and the edges of the Unicode keysyms.
TEST_F(MacInputKeys, ReachesKeyExactlyWhenAPressPostsAnEvent) {
    std::vector<uint32_t> keysyms = {0x1000000 - 1, 0x1000000, 0x110FFFF, 0x1110000, 0x7FFFFFFF, 0xFFFFFFFF};
    for (const KeySymCode& row : KEY_SYM_TABLE)
        keysyms.push_back(row.keysym);
    for (uint32_t k = 0; k < 0x800; ++k)
        keysyms.push_back(k);
    for (uint32_t k = 0xFE00; k <= 0xFFFF; ++k)
        keysyms.push_back(k);
    MacInput input;
    for (uint32_t keysym : keysyms) {
        platform::input::clearRecorded();
        input.injectKey(keysym, true, false);
        const bool posted = platform::input::recordedCount() > 0;
        input.injectKey(keysym, false, false);
        EXPECT_EQ(input.reachesKey(keysym), posted) << std::hex << keysym;
    }
}

// What shows the person something by itself: keys that type, move or act
// and the characters the computer has; not a modifier or lock key alone, a
// control character (Latin-1's or a Unicode keysym's), a surrogate, a code
// point with no character, nor a keysym that reaches nothing. A character
// that shows nothing on the screen (the zero-width space) counts, as a
// character the computer has.
TEST_F(MacInputKeys, KeyShowsForKeysAndCharactersButNotModifiersOrControls) {
    const std::pair<uint32_t, bool> cases[] = {
        {0xFFE1, false},    {0xFFE2, false},     {0xFFE3, false},    {0xFFE4, false},    {0xFFE9, false},
        {0xFFEA, false},    {0xFFE7, false},     {0xFFE8, false},    {0xFFEB, false},    {0xFFEC, false},
        {0xFFE5, false},    {'a', true},         {'A', true},        {' ', true},        {0xFF0D, true},
        {0xFF1B, true},     {0xFFBE, true},      {0xFFD1, true},     {0xFF51, true},     {0xE9, true},
        {0x7F, false},      {0x80, false},       {0x9F, false},      {0x1000041, true},  {0x1000001, false},
        {0x100001F, false}, {0x1000085, false},  {0x100D800, false}, {0x1000378, false}, {0x100FFFE, false},
        {0x110FFFF, false}, {0x100200B, true},   {0x100E000, true},  {0x101F600, true},  {0x1A3, true},
        {0xFE03, false},    {0x20FFFFFF, false},
    };
    MacInput input;
    for (const auto& [keysym, shows] : cases)
        EXPECT_EQ(input.keyShows(keysym), shows) << std::hex << keysym;
}

// The record of posted events is a ring that fills as events come: the newest
// 16384 are kept in posting order, and a clear starts it over in place.
TEST_F(MacInputKeys, RecordedEventsKeepTheNewestInOrder) {
    constexpr int KRing = 1 << 14;
    const auto post = [](int first, int count) {
        for (int i = first; i < first + count; ++i)
            platform::input::post(platform::input::mouseEvent(platform::input::KMouseMoved, i, 0, 0),
                                  platform::input::Tap::Hid);
    };
    post(0, 10);
    std::vector<platform::input::Event> got = platform::input::recorded();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got.back().x, 9);
    post(10, KRing);
    got = platform::input::recorded();
    ASSERT_EQ(got.size(), size_t(KRing));
    EXPECT_EQ(got.front().x, 10) << "the ten oldest were dropped";
    EXPECT_EQ(got.back().x, KRing + 9);
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_EQ(got[i].x, got[i - 1].x + 1) << i;
    platform::input::clearRecorded();
    post(-3, 3);
    got = platform::input::recorded();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.front().x, -3);
    EXPECT_EQ(got.back().x, -1);
}

// The engine program keeps no record in memory (a full ring holds some
// 10 MiB that nothing in it reads): posted events are still counted, written
// to the world's file and held as the button state, and the record comes
// back, empty, when it is switched on again.
TEST_F(MacInputKeys, WithoutTheMemoryRecordEventsStillReachTheFileAndTheButtonState) {
    platform::input::post(platform::input::mouseEvent(platform::input::KMouseMoved, 1, 0, 0),
                          platform::input::Tap::Hid);
    MacInput::keepNoPostedRecord();
    platform::input::setFileRecording(true);
    MacInput input;
    input.injectMouseButton(0, true, 5, 6, 1);
    input.injectKey('a', true, false);
    platform::input::setFileRecording(false);
    const std::vector<platform::input::Event> kept = platform::input::recorded();
    const size_t counted = platform::input::recordedCount();
    const bool leftDown = platform::input::hidButtonDown(0);
    platform::input::setMemoryRecording(true);  // as every other test expects
    EXPECT_TRUE(kept.empty()) << "the record made before was dropped and nothing new was kept";
    EXPECT_GE(counted, 2u) << "a press and a key";
    EXPECT_TRUE(leftDown);
    std::ifstream file(mFolder + "/events.jsonl");
    size_t lines = 0;
    for (std::string line; std::getline(file, line);)
        ++lines;
    EXPECT_EQ(lines, counted) << "one line for every event counted";
    EXPECT_TRUE(platform::input::recorded().empty());
    platform::input::post(platform::input::mouseEvent(platform::input::KMouseMoved, 2, 0, 0),
                          platform::input::Tap::Hid);
    EXPECT_EQ(platform::input::recorded().size(), 1u);
}

TEST_F(MacInputKeys, ResetReleasesShiftThenCommandAndRereadsCapsLock) {
    GKeySticky = true;
    MacInput input;
    input.injectKey(0xFFE1, true, false);
    input.injectKey(0xFFE7, true, false);
    input.injectKey(0xFFE9, true, false);
    input.injectKey(0xFFE9, false, false);  // Option latched, not held
    describeAll();
    platform::input::sim::setCapsLock(true);
    input.resetModifiers();
    // Each release carries the modifiers not yet cleared (the state is cleared after).
    EXPECT_EQ(describeAll(), (Lines{"key 56 flags-changed up 0x180000", "key 55 flags-changed up 0xA0000"}));
    input.injectKey('a', true, false);
    EXPECT_EQ(describeAll(), Lines{"key 0 down 0x10000"}) << "nothing latched, caps lock from the system";
}

TEST_F(MacInputKeys, ModifiersNeverRepeat) {
    GVyMode = true;
    MacInput input;
    input.injectKey(0xFFE1, true, true);
    input.injectKeyRepeat(0xFFE1);
    input.setKeyHostRepeat(0xFFE1, true);
    input.injectKeyRepeat('X');
    input.injectKeyRepeat(0xE9);
    EXPECT_EQ(describeAll(), (Lines{"key 56 flags-changed down 0x20000", "key 7 down repeat 0x20000",
                                    "text E9 down repeat 0x0"}));
}

// A Shift another source holds (the person's own keyboard) is never pressed
// over nor released for a client's key: a capital carries it with no Shift
// key posted, a small letter or digit carries none, and nothing is posted
// that would let the person's Shift go.
TEST_F(MacInputKeys, AShiftHeldElsewhereIsNeitherPressedNorReleased) {
    platform::input::sim::setHeldFlags(platform::input::KFlagShift);
    MacInput input;
    for (const uint32_t keysym :
         {uint32_t('A'), uint32_t('a'), uint32_t('1'), uint32_t('#'), 0x6E1u, 0x6C1u}) {
        input.injectKey(keysym, true, false);
        input.injectKey(keysym, false, false);
    }
    platform::input::sim::setHeldFlags(0);
    EXPECT_EQ(describeAll(),
              (Lines{"key 0 down 0x20000", "key 0 up 0x0", "key 0 down 0x0", "key 0 up 0x0",
                     "key 18 down 0x0", "key 18 up 0x0", "key 20 down 0x20000", "key 20 up 0x0",
                     "text 410 down 0x20000", "text 410 up 0x0", "text 430 down 0x0", "text 430 up 0x0"}));
}

// A keysym that stands for no key or character is named in the log once,
// however often it comes; after KMostNoted of them a line says no more are
// named, and none is.
TEST_F(MacInputKeys, AKeysymWithoutACharacterIsNamedOnce) {
    MacInput input;
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(input.reachesKey(0xFE03));
        EXPECT_FALSE(input.reachesKey(0x12A1));
        EXPECT_TRUE(input.reachesKey(0x6C1));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[input] keysym 0xfe03 (ISO_Level3_Shift) stands for no key or character: ignored\n"
              "[input] keysym 0x12a1 stands for no key or character: ignored\n");
    ::testing::internal::CaptureStdout();
    for (uint32_t k = 0; k < MacInput::KMostNoted + 8; ++k)
        input.reachesKey(0x20000000 + k);
    const std::string more = ::testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (const char c : more)
        lines += c == '\n';
    EXPECT_EQ(lines, MacInput::KMostNoted - 2 + 1) << more;
    EXPECT_NE(more.find("keysym 0x2000003d "), std::string::npos) << more;
    EXPECT_EQ(more.find("keysym 0x2000003e "), std::string::npos) << more;
    EXPECT_NE(
        more.find(
            "[input] more keysyms that stand for no key or character: ignored, and not named any more\n"),
        std::string::npos)
        << more;
}

// A repeat types what the press typed: the character's Shift, not the
// client's.
TEST_F(MacInputKeys, RepeatsCarryTheCharactersShift) {
    MacInput input;
    input.injectKeyRepeat('X');
    input.injectKeyRepeat(0x6E1);
    input.injectKey(0xFFE1, true, false);
    input.injectKeyRepeat('x');
    input.injectKeyRepeat(0x6C1);
    EXPECT_EQ(describeAll(), (Lines{"key 7 down repeat 0x20000", "text 410 down repeat 0x20000",
                                    "key 56 flags-changed down 0x20000", "key 7 down repeat 0x0",
                                    "text 430 down repeat 0x0"}));
}

struct RepeatConfigCase {
    const char* name;
    const char* settings;
    uint32_t expected;
};

const RepeatConfigCase KRepeatConfigCases[] = {
    {"Given", R"({"keyRepeatDelay":0.225,"keyRepeatInterval":0.030})", 225 + 30 * 65536},
    {"Unset", "{}", 500 + 33 * 65536},
    {"DelayClampedUp", R"({"keyRepeatDelay":0.002,"keyRepeatInterval":0})", 50 + 33 * 65536},
    {"Clamped", R"({"keyRepeatDelay":9,"keyRepeatInterval":0.001})", 5000 + 5 * 65536},
    {"IntervalClampedDown", R"({"keyRepeatDelay":0.5,"keyRepeatInterval":2})", 500 + 1000 * 65536},
};

class MacInputRepeatConfig : public testing::InjectorTest,
                             public ::testing::WithParamInterface<RepeatConfigCase> {};

TEST_P(MacInputRepeatConfig, PacksDelayAndInterval) {
    writeSettings(GetParam().settings);
    MacInput input;
    EXPECT_EQ(input.keyRepeatConfig(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MacInputRepeatConfig, ::testing::ValuesIn(KRepeatConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The repeat thread on a stepped clock: the host's 225 ms delay and 30 ms
// interval.
class MacInputRepeat : public testing::InjectorTest {
protected:
    void SetUp() override {
        InjectorTest::SetUp();
        writeSettings(R"({"keyRepeatDelay":0.225,"keyRepeatInterval":0.030})");
        GVyMode = true;
        input = std::make_unique<MacInput>(clock);
        input->startRepeatThread();
        start = clock->now();
    }
    void TearDown() override {
        input.reset();
        InjectorTest::TearDown();
    }
    // Moves the clock to start + ms and expects exactly `repeats` more
    // autorepeat presses (waiting for them, then checking none more came).
    void stepTo(int64_t ms, size_t repeats) {
        const size_t before = platform::input::recordedCount();
        clock->advanceTo(start + ms * KMs);
        if (repeats) {
            ASSERT_TRUE(platform::input::waitForCount(before + repeats, std::chrono::seconds(5))) << ms;
        }
        // A second, later step would see any extra repeat this one caused.
        EXPECT_EQ(platform::input::recordedCount(), before + repeats) << "at " << ms << " ms";
    }
    std::shared_ptr<testing::StepClock> clock = std::make_shared<testing::StepClock>();
    std::unique_ptr<MacInput> input;
    int64_t start = 0;
};

TEST_F(MacInputRepeat, FirstAfterTheDelayThenEveryIntervalSkippingMissedOnes) {
    input->injectKey('a', true, true);
    platform::input::clearRecorded();
    stepTo(224, 0);
    stepTo(225, 1);
    stepTo(254, 0);
    stepTo(255, 1);
    // Stalled for 100 ms: one repeat, then the first 30 ms slot after now.
    stepTo(385, 1);
    stepTo(404, 0);
    stepTo(405, 1);
    EXPECT_EQ(describeAll(), Lines(4, "key 0 down repeat 0x0"));
    input->injectKey('a', false, true);
    stepTo(1000, 0);
    EXPECT_EQ(describeAll(), Lines{"key 0 up 0x0"});
}

TEST_F(MacInputRepeat, ASecondKeyReplacesTheFirstAndItsReleaseDoesNotStopIt) {
    input->injectKey('a', true, true);
    stepTo(100, 0);
    input->injectKey(0x100263A, true, true);  // armed at 100 ms
    input->injectKey('a', false, true);
    platform::input::clearRecorded();
    stepTo(324, 0);
    stepTo(325, 1);
    EXPECT_EQ(describeAll(), Lines{"text 263A down repeat 0x0"});
    input->setKeyHostRepeat(0x100263A, false);
    stepTo(2000, 0);
}

TEST_F(MacInputRepeat, AnUpperCaseLetterRepeatsWithShift) {
    input->injectKey('Q', true, true);
    platform::input::clearRecorded();
    stepTo(225, 1);
    stepTo(255, 1);
    EXPECT_EQ(describeAll(), Lines(2, "key 12 down repeat 0x20000"));
}

TEST_F(MacInputRepeat, HostRepeatSwitchedOnLaterAndResetStopsIt) {
    input->injectKey('k', true, false);
    stepTo(500, 0);
    input->setKeyHostRepeat('k', true);
    platform::input::clearRecorded();
    stepTo(725, 1);
    input->resetModifiers();
    stepTo(2000, 0);
}

class MacInputDictation : public testing::InjectorTest {
protected:
    std::string run(const std::string& hotKeys) {
        if (!hotKeys.empty())
            writeSettings(R"({"preferences":{"com.apple.symbolichotkeys":{"AppleSymbolicHotKeys":)" +
                          hotKeys + "}}}");
        MacInput input;
        ::testing::internal::CaptureStderr();
        input.invokeHostCommand(1);
        input.invokeHostCommand(2);  // does nothing
        return ::testing::internal::GetCapturedStderr();
    }
    std::string systemLog() {
        std::ifstream file(mFolder + "/system.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
};

TEST_F(MacInputDictation, StandardShortcutPressesItsModifiersAroundTheKey) {
    const std::string err =
        run(R"({"164":{"enabled":true,"value":{"type":"standard","parameters":[65535,2,262144]}}})");
    EXPECT_EQ(describeAll(), (Lines{"key 59 flags-changed down 0x40000", "key 2 down 0x40000",
                                    "key 2 up 0x40000", "key 59 flags-changed up 0x0"}));
    EXPECT_EQ(systemLog(), "VY_HOST_COMMAND invoked Dictation key=2 flags=262144\n");
    EXPECT_NE(err.find("VY_HOST_COMMAND invoked Dictation key=2 flags=262144"), std::string::npos);
}

TEST_F(MacInputDictation, ModifierShortcutIsADoubleTap) {
    run(R"({"164":{"enabled":1,"value":{"type":"modifier","parameters":[262144]}}})");
    EXPECT_EQ(describeAll(), (Lines{"key 59 flags-changed down 0x40000", "key 59 flags-changed up 0x0",
                                    "key 59 flags-changed down 0x40000", "key 59 flags-changed up 0x0"}));
    EXPECT_EQ(systemLog(), "VY_HOST_COMMAND invoked Dictation key=59 flags=262144\n");
}

struct DictationFault {
    const char* name;
    const char* hotKeys;  // empty: no preferences at all
    const char* message;
};

const DictationFault KDictationFaults[] = {
    {"NoPreferences", "", "Dictation shortcut is unavailable."},
    {"EntryMissing", R"({"60":{"enabled":true}})", "Dictation is enabled but has no keyboard shortcut."},
    {"Disabled", R"({"164":{"enabled":false,"value":{"type":"standard","parameters":[1,2,0]}}})",
     "Dictation is enabled but has no keyboard shortcut."},
    {"ValueNotADictionary", R"({"164":{"enabled":true,"value":[1]}})",
     "Dictation shortcut settings are malformed."},
    {"KeyCodeTooLarge", R"({"164":{"enabled":true,"value":{"type":"standard","parameters":[0,65536,0]}}})",
     "Could not invoke the configured Dictation shortcut."},
    {"NegativeFlags", R"({"164":{"enabled":true,"value":{"type":"standard","parameters":[0,2,-1]}}})",
     "Could not invoke the configured Dictation shortcut."},
    {"ModifierWithoutModifier", R"({"164":{"enabled":true,"value":{"type":"modifier","parameters":[1]}}})",
     "Could not invoke the configured Dictation shortcut."},
    {"NumberAsText", R"({"164":{"enabled":true,"value":{"type":"standard","parameters":[0,"2",0]}}})",
     "Could not invoke the configured Dictation shortcut."},
    {"UnknownType", R"({"164":{"enabled":true,"value":{"type":"other","parameters":[0,2,0]}}})",
     "Could not invoke the configured Dictation shortcut."},
};

class MacInputDictationFaults : public MacInputDictation,
                                public ::testing::WithParamInterface<DictationFault> {};

TEST_P(MacInputDictationFaults, ReportAndPostNothing) {
    const std::string err = run(GetParam().hotKeys);
    EXPECT_EQ(err, std::string(GetParam().message) + "\n");
    EXPECT_EQ(describeAll(), Lines{});
    EXPECT_EQ(systemLog(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, MacInputDictationFaults, ::testing::ValuesIn(KDictationFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MacInputKeys, InitWarnsWithoutAccessibilityAndStillSucceeds) {
    MacInput input;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(input.init());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    writeSettings(R"({"accessibilityTrusted":false})");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(input.init());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "WARNING: Accessibility not granted; injected input will be ignored.\n");
}

TEST_F(MacInputKeys, EventsReachTheWorldFileAsJsonLines) {
    platform::input::setFileRecording(true);
    MacInput input;
    input.injectKey(0xE9, true, false);
    input.injectKey(0xFFE1, true, false);
    platform::input::setFileRecording(false);
    std::ifstream file(mFolder + "/events.jsonl");
    std::string line;
    std::vector<platform::world::Json> events;
    while (std::getline(file, line)) {
        platform::world::Json event;
        ASSERT_TRUE(platform::world::Json::parse(line, &event)) << line;
        events.push_back(event);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["type"].toInt(), 10);
    EXPECT_EQ(events[0]["text"][0].toInt(), 0xE9);
    EXPECT_EQ(events[1]["type"].toInt(), 12);
    EXPECT_EQ(events[1]["keyCode"].toInt(), 56);
    EXPECT_EQ(events[1]["flags"].toInt(), 0x20000);
    EXPECT_GT(events[1]["timestamp"].toInt(), 0);
}

}  // namespace
}  // namespace Tavro
