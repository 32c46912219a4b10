// A client's input and clipboard through the engine program to a real X
// desktop: each test starts its own Xvfb and simulated world, runs
// TavroServer on it with DISPLAY set, and connects vnc_probe (libvncclient),
// which sends its pointer, key and cut-text messages after its first frame.
// The X side is read back with XQueryPointer, a window of the test that
// selects button and key events, xev on the root window and xclip; X
// clipboard text goes the other way to the probe's ServerCutText lines.
// TigerVNC's viewer, on an X server of its own and driven by xdotool, clicks
// over the mirrored desktop.
//
// Every check polls what it observes until it agrees or a deadline passes.
// A missing tool or program fails the tests.

#include "tests/e2e/InputEngineFixture.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <vector>

namespace Tavro::E2e {
namespace {

// PointerEvents put the X pointer at the same place (the screen is the
// size the engine asks for, so the mapping is one to one). A session's last
// injected position starts at (0, 0), so a session reaches (0, 0) only after
// a move elsewhere; each case is one session.
TEST_F(InputEngine, PointerEventMovesTheXPointer) {
    ASSERT_NO_FATAL_FAILURE(startEngine());
    struct Case {
        std::vector<std::string> moves;
        int x, y;
    };
    const Case cases[] = {
        {{"10,20,0"}, 10, 20},
        {{"792,592,0"}, 792, 592},
        {{"1583,1183,0"}, KInputWidth - 1, KInputHeight - 1},
        {{"5,5,0", "0,0,0"}, 0, 0},
        {{"0,5,0"}, 0, 5},
        {{"1000,3,0", "1001,3,0", "40,1100,0"}, 40, 1100},
    };
    for (const Case& c : cases) {
        std::vector<std::string> actions;
        for (const std::string& move : c.moves) {
            actions.push_back("--pointer");
            actions.push_back(move);
        }
        const std::string what = "moves ending at " + c.moves.back();
        ChildProcess* probe = startProbe(actions);
        expectLogged(probe, "sent " + std::to_string(c.moves.size()), what);
        int x = -1, y = -1;
        const bool there = pollUntil([&] { return pointer(&x, &y) && x == c.x && y == c.y; }, KArriveMs);
        EXPECT_TRUE(there) << what << ": the X pointer is at " << x << "," << y << "\nserver:\n"
                           << serverTail();
        probe->terminate();
    }
}

// Button masks reach the window under the pointer as X buttons: left 1,
// middle 2, right 3, wheel bits 4 and 5 as one click each.
TEST_F(InputEngine, ButtonMasksReachAnXWindow) {
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(openWindow());
    struct Case {
        const char* name;
        int mask;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"left", 1, {"press 1", "release 1"}},         {"middle", 2, {"press 2", "release 2"}},
        {"right", 4, {"press 3", "release 3"}},        {"wheel up", 8, {"press 4", "release 4"}},
        {"wheel down", 16, {"press 5", "release 5"}},  {"wheel left", 32, {"press 6", "release 6"}},
        {"wheel right", 64, {"press 7", "release 7"}},
    };
    for (const Case& c : cases) {
        ChildProcess* probe = startProbe({"--pointer", "300,200,0", "--pointer",
                                          "300,200," + std::to_string(c.mask), "--pointer", "300,200,0"});
        expectLogged(probe, "sent 3", c.name);
        expectWindowEvents(c.expected, c.name);
        probe->terminate();
    }
}

// KeyEvents reach the focused window with the keysym and Shift state a
// person's keyboard would give.
TEST_F(InputEngine, KeyEventsReachAnXWindow) {
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(openWindow());
    struct Case {
        const char* name;
        std::vector<std::string> actions;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a", {"--key", "0x61"}, {"key a", "unkey a"}},
        {"Shift+A",
         {"--key-down", "0xffe1", "--key", "0x41", "--key-up", "0xffe1"},
         {"key Shift_L", "key A shift", "unkey a", "unkey Shift_L"}},
        {"F1", {"--key", "0xffbe"}, {"key F1", "unkey F1"}},
        {"Return", {"--key", "0xff0d"}, {"key Return", "unkey Return"}},
        {"KP_Enter", {"--key", "0xff8d"}, {"key KP_Enter", "unkey KP_Enter"}},
        {"eacute", {"--key", "0xe9"}, {"key eacute", "unkey eacute"}},
        // A keysym's character decides its Shift: pressed around a capital
        // sent without it, released around a small letter sent under it.
        {"A without Shift", {"--key", "0x41"}, {"key Shift_L", "key A shift", "unkey Shift_L", "unkey a"}},
        {"a under Shift",
         {"--key-down", "0xffe1", "--key", "0x61", "--key-up", "0xffe1"},
         {"key Shift_L", "unkey Shift_L", "key a", "key Shift_L", "unkey a", "unkey Shift_L"}},
    };
    for (const Case& c : cases) {
        // Moves the pointer into the window first, as a client does.
        std::vector<std::string> actions{"--pointer", "300,200,0"};
        actions.insert(actions.end(), c.actions.begin(), c.actions.end());
        ChildProcess* probe = startProbe(actions);
        expectLogged(probe, "sent", c.name);
        expectWindowEvents(c.expected, c.name);
        probe->terminate();
    }
}

// Keysyms as tools, scripts and clients of other keyboard layouts send them:
// without the Shift their characters need, or under a Shift they need not,
// the characters of every X keysym table (Latin-1 to Latin-9, Kana, Arabic,
// Cyrillic, Greek, the technical, special and publishing signs, Hebrew,
// Thai, Hangul, the currencies, Unicode keysyms), and the keypad, which
// types its digits and signs whatever X's Num Lock (off on Xvfb). The
// focused UTF-8 xterm receives exactly those characters, one line per case.
TEST_F(InputEngine, AnXtermReceivesEachKeysymsCharacterWhateverTheShift) {
    TAVRO_REQUIRE_TOOLS("xterm", "xdotool");
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const std::string typed = file("typed.txt");
    startChild({"/usr/bin/env", "LC_ALL=C.UTF-8", toolPath("xterm"), "-u8", "-geometry", "60x5+0+0", "-e",
                "/bin/sh", "-c", "exec cat > \"$0\"", typed},
               "xterm.log");
    std::string found;
    ASSERT_EQ(
        runOn("", {"xdotool", "search", "--sync", "--onlyvisible", "--class", "xterm"}, &found, KStartMs), 0)
        << "xterm did not map a window";
    ASSERT_EQ(runOn("", {"xdotool", "windowfocus", "--sync", found.substr(0, found.find('\n'))}), 0);

    // keysyms: sent as a press and a release each (presses: that many
    // presses before the release, as a client repeats a held key); a
    // Shift_L entry (0xffe1) is pressed there and released at the end of
    // the case, which ends with Return (or the keypad's Enter).
    struct Case {
        const char* name;
        std::vector<uint32_t> keysyms;
        const char* line;
        int presses = 1;
    };
    const auto textKeys = [](const std::string& text) {
        return std::vector<uint32_t>(text.begin(), text.end());
    };
    const Case cases[] = {
        {"a capital", {'A'}, "A"},
        {"shifted symbols", {'#', '!', '@', '~'}, "#!@~"},
        {"a sentence as libvncclient sends it", textKeys("Hello World 123 !@#"), "Hello World 123 !@#"},
        {"small letters and digits under Shift", {0xffe1, 'a', '1', 'b'}, "a1b"},
        {"capitals and symbols under Shift", {0xffe1, 'Q', '%', '_'}, "Q%_"},
        {"Latin-1", {0xe9, 0xc9, 0xdf, 0xf1}, "éÉßñ"},
        {"Latin-2", {0x1a1, 0x1b1, 0x1a3, 0x1b3, 0x1c8, 0x1e8}, "ĄąŁłČč"},
        {"Latin-3 and Latin-4", {0x2a1, 0x2b1, 0x2dd, 0x2fd, 0x3a2, 0x3c0, 0x3e0}, "ĦħŬŭĸĀā"},
        {"Latin-9", {0x13bc, 0x13bd, 0x13be}, "ŒœŸ"},
        {"Kana", {0x4b1, 0x4a7}, "アァ"},
        {"Arabic", {0x5c7, 0x5c8, 0x5ac}, "اب،"},
        {"Cyrillic",
         {0x6c1, 0x6e1, 0x6d6, 0x6f6, 0x6a1, 0x6b1, 0x6a2, 0x6b2, 0x6a3, 0x6b3, 0x6df, 0x6ff},
         "аАжЖђЂѓЃёЁъЪ"},
        {"Cyrillic under Shift", {0xffe1, 0x6c1, 0x6e1, 0x6d6}, "аАж"},
        {"Greek", {0x7a1, 0x7e1, 0x7c1, 0x7f9, 0x7d9, 0x7f3}, "ΆαΑωΩς"},
        {"technical, special and publishing", {0x8bc, 0x8fb, 0x9e0, 0xaae, 0xad2}, "≤←◆…“"},
        {"Hebrew", {0xce0, 0xcfa}, "את"},
        {"Thai", {0xda1, 0xdb0}, "กฐ"},
        {"Hangul", {0xea1, 0xebf}, "ㄱㅏ"},
        {"currency and Unicode keysyms", {0x20ac, 0x10020ac, 0x1000531, 0x1000561}, "€€Աա"},
        {"the keypad",
         {0xffb0, 0xffb1, 0xffb2, 0xffb3, 0xffb4, 0xffb5, 0xffb6, 0xffb7, 0xffb8, 0xffb9, 0xffae, 0xffaa,
          0xffab, 0xffad, 0xffaf, 0xffbd, 0xff80, 0xffac},
         "0123456789.*+-/= ,"},
        {"the keypad under Shift", {0xffe1, 0xffb1, 0xffb7, 0xffae}, "17."},
        {"held and repeated", {0x6c1, 0x6e1, 0xffb5, 0x7e1}, "аааААА555ααα", 3},
    };
    std::vector<std::string> actions;
    std::string expected;
    for (const Case& c : cases) {
        bool shift = false;
        for (const uint32_t keysym : c.keysyms) {
            const bool isShift = keysym == 0xffe1;
            shift = shift || isShift;
            if (isShift || c.presses > 1) {
                for (int i = isShift ? 1 : c.presses; i > 0; --i)
                    actions.insert(actions.end(), {"--key-down", std::to_string(keysym)});
                if (!isShift) actions.insert(actions.end(), {"--key-up", std::to_string(keysym)});
            } else {
                actions.insert(actions.end(), {"--key", std::to_string(keysym)});
            }
        }
        if (shift) actions.insert(actions.end(), {"--key-up", "0xffe1"});
        const bool keypad = c.keysyms.back() >= 0xff80 && c.keysyms.back() <= 0xffbd;
        actions.insert(actions.end(), {"--key", keypad ? "0xff8d" : "0xff0d"});
        expected += std::string(c.line) + "\n";
    }
    ChildProcess* probe = startProbe(actions);
    expectLogged(probe, "sent " + std::to_string(actions.size() / 2), "the keys");  // each action has a value
    std::string got;
    // Each character without a key on X's keymap waits for the xterm to read
    // the spare keycode it takes.
    pollUntil(
        [&] {
            std::ifstream in(typed);
            got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return got.size() >= expected.size();
        },
        4 * KArriveMs);
    EXPECT_EQ(got, expected) << "server:\n" << serverTail();
}

// A Shift the person holds (another X client's, xdotool's, as a second
// keyboard's would be) beside a client's keys: X has Shift before the keys,
// at every press (a capital, a small letter, a digit, a Cyrillic capital
// and small letter, each typed as the client sent it) and after them, and
// no key of the client's presses or releases Shift.
TEST_F(InputEngine, APersonsShiftIsNeverChangedByAClient) {
    TAVRO_REQUIRE_TOOLS("xdotool");
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(openWindow());
    const auto shiftDown = [&] {
        XkbStateRec state{};
        return XkbGetState(mDisplay, XkbUseCoreKbd, &state) == Success && (state.mods & ShiftMask) != 0;
    };
    ASSERT_EQ(runOn("", {"xdotool", "keydown", "Shift_L"}), 0);
    expectWindowEvents({"key Shift_L"}, "the person's Shift");
    EXPECT_TRUE(shiftDown()) << "before";
    ChildProcess* probe = startProbe({"--pointer", "300,200,0", "--key", "0x41", "--key", "0x61", "--key",
                                      "0x31", "--key", "0x6e1", "--key", "0x6c1", "--key", "0xff0d"});
    expectLogged(probe, "sent 7", "the client's keys");
    expectWindowEvents(
        {"key A shift", "unkey a", "key a shift", "unkey a", "key 1 shift", "unkey 1", "key U0410 shift",
         "unkey U0410", "key U0430 shift", "unkey U0430", "key Return shift", "unkey Return"},
        "the client's keys under the person's Shift");
    EXPECT_TRUE(shiftDown()) << "after";
    probe->terminate();
    EXPECT_TRUE(shiftDown()) << "after the client's session ended";
    ASSERT_EQ(runOn("", {"xdotool", "keyup", "Shift_L"}), 0);
    expectWindowEvents({"unkey Shift_L"}, "the person lets Shift go");
    EXPECT_FALSE(shiftDown());
}

// A key whose X keycode another X client gave to another character after
// the engine had read the keymap (as a layout change does) still types the
// client's character, on a spare keycode: the engine reads the change.
TEST_F(InputEngine, AKeyTheXKeymapTookAwayStillTypesItsCharacter) {
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(openWindow());
    ChildProcess* before = startProbe({"--pointer", "300,200,0", "--key", "0x61"});
    expectLogged(before, "sent 2", "a");
    expectWindowEvents({"key a", "unkey a"}, "a on X's own key");
    before->terminate();
    const KeyCode code = XKeysymToKeycode(mDisplay, XK_a);
    KeySym cyrillic[2] = {XK_Cyrillic_ef, XK_Cyrillic_EF};
    XChangeKeyboardMapping(mDisplay, code, 2, cyrillic, 1);
    XSync(mDisplay, False);
    ChildProcess* after = startProbe({"--pointer", "300,200,0", "--key", "0x61", "--key", "0x41"});
    expectLogged(after, "sent 3", "a and A");
    expectWindowEvents({"key a", "unkey a", "key Shift_L", "key A shift", "unkey Shift_L", "unkey A"},
                       "a and A once X's key for them types ef");
    after->terminate();
}

// Shift held by two sessions, left by one and right by the other, is one
// X Shift press, released when the last holder lets go (the first session
// ends and so releases its keys).
TEST_F(InputEngine, ShiftHeldByTwoSessionsIsOneXShift) {
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(openWindow());
    ChildProcess* left = startProbe({"--pointer", "300,200,0", "--key-down", "0xffe1"});
    expectLogged(left, "sent 2", "Shift_L down");
    expectWindowEvents({"key Shift_L"}, "the first session's Shift_L");
    ChildProcess* right = startProbe({"--key-down", "0xffe2", "--key", "0x41", "--key-up", "0xffe2"});
    expectLogged(right, "sent 3", "Shift_R with A");
    // The A is the marker that the second session's keys have been handled.
    expectWindowEvents({"key A shift", "unkey a"}, "the second session's A under the shared Shift");
    // Shift is still down after the second session's Shift_R release: a
    // third session's F1 (a key whose Shift no character decides) comes
    // with Shift, with no Shift release before it.
    ChildProcess* third = startProbe({"--key", "0xffbe"});
    expectLogged(third, "sent 1", "F1");
    expectWindowEvents({"key F1 shift", "unkey F1"}, "F1 while the first session holds Shift_L");
    third->terminate();
    left->terminate();
    expectWindowEvents({"unkey Shift_L"}, "the first session ending");
    right->terminate();
}

// Text copied on X reaches a connected client as ServerCutText; text that
// was there when the engine started is not sent.
TEST_F(InputEngine, XCopyReachesTheClient) {
    ChildProcess* early = copyOnX("early", "early");
    std::string got;
    ASSERT_TRUE(pollUntil(
        [&] {
            got = clipboard();
            return got == "early";
        },
        KArriveMs))
        << "xclip reads \"" << got << "\"";
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ChildProcess* probe = startProbe({"--print-cut"});
    expectLogged(probe, "frame 0", "first frame");
    ChildProcess* owner = copyOnX("hello", "hello");
    expectLogged(probe, "cut " + hexOf("hello"), "X copy of hello");
    EXPECT_EQ(probe->log().find("cut " + hexOf("early")), std::string::npos)
        << "text on X at the engine's start was sent";
    // A later copy comes too, and by then hello has come only once.
    owner->terminate();
    ChildProcess* second = copyOnX("world", "world");
    expectLogged(probe, "cut " + hexOf("world"), "X copy of world");
    const std::string log = probe->log();
    const std::string hello = "cut " + hexOf("hello") + "\n";
    EXPECT_EQ(log.find(hello), log.rfind(hello)) << "hello came more than once:\n" << log;
    second->terminate();
    early->terminate();
}

// A client's ClientCutText is what xclip reads from the X CLIPBOARD, and an
// X copy right after it still reaches the client.
TEST_F(InputEngine, ClientCutTextReachesTheXClipboard) {
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ChildProcess* probe = startProbe({"--print-cut", "--cut", "xyz"});
    expectLogged(probe, "sent 1", "client cut text");
    std::string got;
    EXPECT_TRUE(pollUntil(
        [&] {
            got = clipboard();
            return got == "xyz";
        },
        KArriveMs))
        << "xclip reads \"" << got << "\"\nserver:\n"
        << serverTail();
    ChildProcess* owner = copyOnX("b", "b");
    expectLogged(probe, "cut " + hexOf("b"), "X copy of b after the client's text");
    EXPECT_EQ(probe->log().find("cut " + hexOf("xyz")), std::string::npos)
        << "the client's own text came back";
    owner->terminate();
}

// The wheel bits of a PointerEvent as X wheel buttons, and the reverse-scroll
// option's three forms flipping the vertical, the horizontal or both pairs.
TEST_F(InputEngine, ReverseScrollSwapsTheXWheelButtons) {
    ASSERT_NO_FATAL_FAILURE(openWindow());
    struct Case {
        std::vector<std::string> options;
        int mask;
        int button;
    };
    const Case cases[] = {
        {{}, 8, 4},           {{}, 16, 5},           {{}, 32, 6},           {{}, 64, 7},
        {{"-r"}, 8, 5},       {{"-r"}, 16, 4},       {{"-r"}, 32, 6},       {{"-r"}, 64, 7},
        {{"-r", "h"}, 8, 4},  {{"-r", "h"}, 16, 5},  {{"-r", "h"}, 32, 7},  {{"-r", "h"}, 64, 6},
        {{"-r", "vh"}, 8, 5}, {{"-r", "vh"}, 16, 4}, {{"-r", "vh"}, 32, 7}, {{"-r", "vh"}, 64, 6},
    };
    std::vector<std::string> running{"none"};
    for (const Case& c : cases) {
        std::string what = "options";
        for (const std::string& option : c.options)
            what += " " + option;
        what += ", mask " + std::to_string(c.mask);
        if (c.options != running) {
            ASSERT_NO_FATAL_FAILURE(startEngine(c.options));
            running = c.options;
        }
        ChildProcess* probe = startProbe({"--pointer", "300,200,0", "--pointer",
                                          "300,200," + std::to_string(c.mask), "--pointer", "300,200,0"});
        expectLogged(probe, "sent 3", what);
        const std::string button = std::to_string(c.button);
        expectWindowEvents({"press " + button, "release " + button}, what);
        probe->terminate();
    }
}

// A Unicode keysym (0x1000000 + code point) with no key of its own reaches
// the focused window as that keysym through a keycode bound for it.
TEST_F(InputEngine, UnicodeKeysymReachesAnXWindow) {
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(openWindow());
    ChildProcess* probe = startProbe({"--pointer", "300,200,0", "--key", "0x100263a"});
    expectLogged(probe, "sent 2", "U+263A");
    std::vector<std::string> got;
    const bool seen = pollUntil(
        [&] {
            for (auto& e : drainWindowEvents())
                got.push_back(e);
            for (const std::string& e : got)
                if (e.rfind("key ", 0) == 0) return true;
            return false;
        },
        KArriveMs);
    ASSERT_TRUE(seen) << "no key press reached the window\nserver:\n" << serverTail();
    EXPECT_EQ(got.front(), "key U263A") << "the press of U+263A\nserver:\n" << serverTail();
    probe->terminate();
}

// The keycodes X has down.
std::set<int> keysDown(Display* display) {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    std::set<int> down;
    for (int code = 8; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8))) down.insert(code);
    return down;
}

// X's own repeat setting of one key.
bool repeats(Display* display, int code) {
    XKeyboardState state{};
    XGetKeyboardControl(display, &state);
    return (state.auto_repeats[code / 8] >> (code % 8)) & 1;
}

// The keycodes the server binds keysym to (its own keymap, not a client's
// copy of it).
int keycodesCarrying(Display* display, KeySym keysym) {
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    int count = 0;
    for (int i = 0; map && i < (maxCode - minCode + 1); ++i)
        count += std::count(map + i * perCode, map + (i + 1) * perCode, keysym) > 0 ? 1 : 0;
    if (map) XFree(map);
    return count;
}

// The per-key repeat settings as `xset q` lists them ("auto repeating
// keys:" and the lines of hexadecimal that follow).
std::string repeatingKeys() {
    std::string out;
    if (runOn("", {"xset", "q"}, &out, 3000) != 0) return "";
    std::istringstream lines(out);
    std::string line, keys;
    bool in = false;
    while (std::getline(lines, line)) {
        const size_t at = line.find("auto repeating keys:");
        if (at != std::string::npos) {
            in = true;
            line = line.substr(at + 20);
        } else if (!in || line.find_first_not_of(" \t0123456789abcdef") != std::string::npos) {
            if (in) break;
            continue;
        }
        for (char c : line)
            if (c != ' ' && c != '\t') keys += c;
    }
    return keys;
}

// How many times text comes in log.
int countOf(const std::string& log, const std::string& text) {
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

// What becomes of the root window's _TAVRO_X_SERVER between the killed
// engine and the next.
struct TokenCase {
    const char* name;
    bool rewritten;  // another X client writes an 8-bit STRING over it
};

void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.name;
}

class TakeBack : public InputEngine, public ::testing::WithParamInterface<TokenCase> {};

INSTANTIATE_TEST_SUITE_P(Tokens, TakeBack,
                         ::testing::Values(TokenCase{"AsTheEngineLeftIt", false},
                                           TokenCase{"RewrittenByAnotherClient", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An engine killed while a client holds keys leaves them down with X's
// repeat for them off, and a character on a spare keycode; the next engine
// on that X server (the same user's world) releases the keys, gives each key
// its own repeat setting back (s, whose repeat the person had turned off,
// stays off) and empties the spare keycode, also when another X client has
// rewritten the server's token on the root window meanwhile, which it says
// in one line. An engine that ends normally leaves no key down either.
TEST_P(TakeBack, TheNextEngineTakesBackWhatAKilledOneLeftHeld) {
    const int a = XKeysymToKeycode(mDisplay, 'a'), s = XKeysymToKeycode(mDisplay, 's'),
              d = XKeysymToKeycode(mDisplay, 'd');
    constexpr KeySym KCharacter = 0x1004E2D;
    ASSERT_EQ(runOn("", {"xset", "-r", std::to_string(s)}), 0);
    const std::string before = repeatingKeys();
    ASSERT_FALSE(before.empty());
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(openWindow());
    startProbe({"--pointer", "300,200,0", "--key", "0x1004e2d", "--key-down", "0x61", "--key-down", "0x73"});
    expectWindowEvents({"key U4E2D", "unkey U4E2D", "key a", "key s"}, "a character typed, a and s held");
    ::kill(mServer.pid(), SIGKILL);
    int status = 0;
    ASSERT_TRUE(mServer.waitExit(KStartMs, &status));
    // What the killed engine left.
    XSync(mDisplay, False);
    EXPECT_EQ(keysDown(mDisplay), (std::set<int>{a, s}));
    EXPECT_FALSE(repeats(mDisplay, a));
    EXPECT_EQ(keycodesCarrying(mDisplay, KCharacter), 1);
    if (GetParam().rewritten) {
        const char text[] = "0123456789abcdef";
        XChangeProperty(mDisplay, DefaultRootWindow(mDisplay),
                        XInternAtom(mDisplay, "_TAVRO_X_SERVER", False), XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text), int(sizeof text - 1));
        XSync(mDisplay, False);
    }

    ASSERT_NO_FATAL_FAILURE(startEngine());
    EXPECT_TRUE(pollUntil([&] { return keysDown(mDisplay).empty() && repeatingKeys() == before; }, KArriveMs))
        << keysDown(mDisplay).size() << " keys down, repeating keys " << repeatingKeys() << ", before "
        << before << "\nserver:\n"
        << serverTail();
    EXPECT_TRUE(repeats(mDisplay, a));
    EXPECT_FALSE(repeats(mDisplay, s));
    EXPECT_EQ(keycodesCarrying(mDisplay, KCharacter), 0) << "the spare keycode still carries the character";
    expectWindowEvents({"unkey a", "unkey s"}, "released by the next engine");
    EXPECT_EQ(countOf(mServer.log(), "[input] the root window's _TAVRO_X_SERVER "),
              GetParam().rewritten ? 1 : 0)
        << serverTail();

    startProbe({"--pointer", "300,200,0", "--key-down", "0x64"});
    expectWindowEvents({"key d"}, "d held");
    EXPECT_FALSE(repeats(mDisplay, d));
    mServer.terminate();
    XSync(mDisplay, False);
    EXPECT_EQ(keysDown(mDisplay), std::set<int>{}) << "after a normal end";
    EXPECT_EQ(repeatingKeys(), before) << "after a normal end";
}

// A world folder that another account made, open to all as /tmp is, named
// by TAVRO_SIM_DIR, where that account planted a record as of an engine
// killed on this X server: were it read, Escape would be taken off the
// keymap and X's repeat turned off for keycodes 10 to 60. The engine says
// in one line that the folder is another account's and stops; the X server
// keeps Escape and every key's repeat. (Root gives the folder to a uid of
// no account.)
TEST_F(InputEngine, AWorldFolderOfAnotherAccountIsRefusedAndItsRecordActsOnNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another account";
    constexpr uid_t KOther = 4243;
    const int escape = XKeysymToKeycode(mDisplay, XK_Escape);
    const std::string before = repeatingKeys();
    ASSERT_FALSE(before.empty());
    const std::string planted = file("planted");
    ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
    ASSERT_EQ(::chown(planted.c_str(), KOther, KOther), 0);
    ASSERT_EQ(::chmod(planted.c_str(), 01777), 0);
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(mX->pid()) + "/stat"), stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20; ++i)
        fields >> field;  // the start time, the 22nd field
    std::string boot;
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
    std::string held;
    for (int code = 10; code <= 60; ++code)
        held += (held.empty() ? "[" : ", [") + std::to_string(code) + ", false]";
    // The server's token, which any X client may write: the record names it.
    const long token[2] = {0x01234567, 0x89abcdef};
    XChangeProperty(mDisplay, DefaultRootWindow(mDisplay), XInternAtom(mDisplay, "_TAVRO_X_SERVER", False),
                    XA_INTEGER, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(token), 2);
    XSync(mDisplay, False);
    const std::string record = planted + "/x-input-1.json";
    std::ofstream(record) << "{\"pid\": 1, \"start\": 0, \"boot\": \"" << boot << "\", \"display\": \""
                          << mX->name() << "\", \"server\": \"0123456789abcdef\", \"xserver\": \""
                          << mX->pid() << ":" << field << "\", \"held\": [" << held << "], \"spares\": [["
                          << escape << ", " << XK_Escape << "]]}\n";
    ASSERT_EQ(::chown(record.c_str(), KOther, KOther), 0);

    ::setenv("TAVRO_SIM_DIR", planted.c_str(), 1);
    ChildProcess engine;
    std::string error;
    const bool started =
        engine.start({KTavroServer, "--port", std::to_string(Tavro::testing::freeServerPort())},
                     file("refused.log"), &error);
    ::setenv("TAVRO_SIM_DIR", file("world").c_str(), 1);
    ASSERT_TRUE(started) << error;
    int status = 0;
    ASSERT_TRUE(engine.waitExit(KStartMs, &status)) << engine.log();
    EXPECT_NE(status, 0);
    const std::string line = "the simulated world \"" + planted +
                             "\" named by TAVRO_SIM_DIR belongs to uid " + std::to_string(KOther) +
                             ", not to this user (uid 0)";
    EXPECT_EQ(countOf(engine.log(), line), 1) << engine.log();
    XSync(mDisplay, False);
    EXPECT_EQ(keycodesCarrying(mDisplay, XK_Escape), 1) << "Escape was taken off the keymap";
    EXPECT_EQ(repeatingKeys(), before) << "repeat was turned off for some keys";
}

// What another X client writes on the root window moves nothing: with a
// record of spare keycodes planted there that names Return's keycode, the
// engine types more characters than there are spare keycodes without ever
// rebinding Return, and a key another client holds stays down.
TEST_F(InputEngine, PlantedRootPropertiesTakeNoKeyFromThePerson) {
    const int ret = XKeysymToKeycode(mDisplay, XK_Return), q = XKeysymToKeycode(mDisplay, 'q');
    const long planted[2] = {ret, long(XK_Return)};
    XChangeProperty(mDisplay, DefaultRootWindow(mDisplay), XInternAtom(mDisplay, "_TAVRO_SPARE_KEYS", False),
                    XA_INTEGER, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(planted), 2);
    XSync(mDisplay, False);
    // Held without X's repeat, so that it sends the window nothing.
    ASSERT_EQ(runOn("", {"xset", "-r", std::to_string(q)}), 0);
    ASSERT_EQ(runOn("", {"xdotool", "keydown", "q"}), 0);
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(openWindow());
    constexpr int KCharacters = 24;  // Xvfb has 19 spare keycodes
    std::vector<std::string> actions{"--pointer", "300,200,0"};
    std::vector<std::string> expected;
    for (int i = 0; i < KCharacters; ++i) {
        char keysym[16], name[16];
        std::snprintf(keysym, sizeof keysym, "0x%x", 0x1005000 + i);
        std::snprintf(name, sizeof name, "U%04X", 0x5000 + i);
        actions.insert(actions.end(), {"--key", keysym});
        expected.insert(expected.end(), {std::string("key ") + name, std::string("unkey ") + name});
    }
    startProbe(actions);
    expectWindowEvents(expected, "characters through the spare keycodes");
    EXPECT_EQ(keycodesCarrying(mDisplay, XK_Return), 1);
    int perCode = 0;
    KeySym* syms = XGetKeyboardMapping(mDisplay, KeyCode(ret), 1, &perCode);
    EXPECT_TRUE(syms && syms[0] == XK_Return) << "Return's keycode was rebound";
    if (syms) XFree(syms);
    EXPECT_EQ(keysDown(mDisplay).count(q), 1u) << "the other client's key was released";
    runOn("", {"xdotool", "keyup", "q"});
}

// An X copy of an image sends nothing to the client; text copies after it,
// one extending the other, both arrive, each once.
TEST_F(InputEngine, XImageCopySendsNothingAndTextAfterItArrives) {
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ChildProcess* probe = startProbe({"--print-cut"});
    expectLogged(probe, "frame 0", "first frame");
    const std::string png = file("image.png");
    {
        // A PNG signature and an IHDR chunk's start: the bytes xclip offers
        // as image/png, not text.
        std::ofstream out(png, std::ios::binary);
        const unsigned char bytes[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                       0,    0,   0,   13,  'I',  'H',  'D',  'R'};
        out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    ChildProcess* image = startChild(
        {toolPath("xclip"), "-selection", "clipboard", "-t", "image/png", "-quiet", png}, "image.log");
    std::string targets;
    ASSERT_TRUE(pollUntil(
        [&] {
            targets.clear();
            runOn("", {"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}, &targets, 3000);
            return targets.find("image/png") != std::string::npos;
        },
        KArriveMs))
        << "the X clipboard offers \"" << targets << "\"";
    // The text copy takes the clipboard from the image's owner, which stays
    // up until then: an owner ended while the engine still asks it for its
    // formats would hold the engine's clipboard reader for Qt's 5 s
    // conversion time-out, as long as this test's wait.
    ChildProcess* first = copyOnX("xyz", "xyz");
    expectLogged(probe, "cut " + hexOf("xyz") + "\n", "X copy of xyz after the image");
    image->terminate();
    first->terminate();
    ChildProcess* second = copyOnX("xyz!", "xyz2");
    expectLogged(probe, "cut " + hexOf("xyz!") + "\n", "X copy of xyz!");
    // Only the two texts came: no line for the image, none twice.
    std::vector<std::string> cuts;
    const std::string log = probe->log();
    for (size_t at = log.find("cut "); at != std::string::npos; at = log.find("cut ", at + 1))
        if (at == 0 || log[at - 1] == '\n') cuts.push_back(log.substr(at, log.find('\n', at) - at));
    EXPECT_EQ(cuts, (std::vector<std::string>{"cut " + hexOf("xyz"), "cut " + hexOf("xyz!")})) << log;
    second->terminate();
}

// A screen larger than the size the engine is asked for (-R): the capture is
// scaled to fit and centred, and client positions map back through that
// scale and offset. 2000x1000 in 1584x1184 is scale 0.792 with 196 rows
// above, so (0, 196) is X's (0, 0) and (792, 592) its centre.
class InputEngineResized : public InputEngine {
protected:
    InputEngineResized() {
        mScreenWidth = 2000;
        mScreenHeight = 1000;
    }
};

TEST_F(InputEngineResized, ResizeMapsClientPositionsOntoTheScreen) {
    ASSERT_NO_FATAL_FAILURE(startEngine({"-R", "1584", "1184"}));
    struct Case {
        std::vector<std::string> moves;
        int x, y;
    };
    // Xvfb puts its pointer at the screen's centre and a session's last
    // injected position starts at (0, 0): each case first moves elsewhere.
    const Case cases[] = {
        {{"10,300,0", "0,196,0"}, 0, 0},
        {{"10,300,0", "792,592,0"}, 1000, 500},
        {{"10,300,0", "396,394,0"}, 500, 250},
        {{"10,300,0", "1188,790,0"}, 1500, 750},
    };
    for (const Case& c : cases) {
        std::vector<std::string> actions;
        for (const std::string& move : c.moves) {
            actions.push_back("--pointer");
            actions.push_back(move);
        }
        const std::string what = "moves ending at " + c.moves.back();
        ChildProcess* probe = startProbe(actions);
        expectLogged(probe, "sent " + std::to_string(c.moves.size()), what);
        int x = -1, y = -1;
        const bool there = pollUntil([&] { return pointer(&x, &y) && x == c.x && y == c.y; }, KArriveMs);
        EXPECT_TRUE(there) << what << ": the X pointer is at " << x << "," << y << ", not " << c.x << ","
                           << c.y << "\nserver:\n"
                           << serverTail();
        probe->terminate();
    }
}

// ---- clicks where they are aimed --------------------------------------------

// xev watching the root window (no window lies over it), its output read
// back as "press 1 at 400,300", "release 1 at 400,300", "motion at 410,300".
class InputEngineClicks : public InputEngine {
protected:
    void SetUp() override {
        TAVRO_REQUIRE_TOOLS("xev", "xdotool", "stdbuf");
        InputEngine::SetUp();
    }

    // Starts xev; returns once it reports a move the test makes itself.
    void startXev() {
        mXev = startChild(
            {toolPath("stdbuf"), "-oL", toolPath("xev"), "-root", "-event", "button", "-event", "mouse"},
            "xev.log");
        int step = 0;
        const bool ready = pollUntil(
            [&] {
                const std::string at = std::to_string(5 + (++step % 2));
                runOn("", {"xdotool", "mousemove", at, at});
                return mXev->log().find("MotionNotify") != std::string::npos;
            },
            KStartMs);
        ASSERT_TRUE(ready) << "xev reports no motion:\n" << mXev->log();
        mSeen = xevEvents().size();
    }

    // Every button and motion event xev has reported so far, in order.
    std::vector<std::string> xevEvents() const {
        std::vector<std::string> out;
        std::istringstream lines(mXev->log());
        std::string kind;
        int button = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("ButtonPress event", 0) == 0)
                kind = "press";
            else if (line.rfind("ButtonRelease event", 0) == 0)
                kind = "release";
            else if (line.rfind("MotionNotify event", 0) == 0)
                kind = "motion";
            else if (line.rfind("    root ", 0) == 0 && !kind.empty())
                mPosition = line.substr(line.find("root:(") + 6);
            const size_t buttonAt = line.find(", button ");
            if (buttonAt != std::string::npos) button = std::atoi(line.c_str() + buttonAt + 9);
            // The third line of an event ends it.
            if (line.rfind("    state ", 0) == 0 && !kind.empty()) {
                const std::string position = mPosition.substr(0, mPosition.find(')'));
                std::string x = position.substr(0, position.find(',')),
                            y = position.substr(position.find(',') + 1);
                out.push_back(kind == "motion" ? "motion at " + x + "," + y
                                               : kind + " " + std::to_string(button) + " at " + x + "," + y);
                kind.clear();
            }
        }
        return out;
    }

    // The events xev reports after those already taken, until there are
    // count presses and releases among them (or the deadline passes); taken
    // from then on. Motions are kept only with motions: false.
    std::vector<std::string> nextXevEvents(size_t count, bool motions) {
        std::vector<std::string> got;
        pollUntil(
            [&] {
                const std::vector<std::string> all = xevEvents();
                got.assign(all.begin() + std::ptrdiff_t(std::min(mSeen, all.size())), all.end());
                size_t buttons = 0;
                for (const std::string& e : got)
                    buttons += e.rfind("motion", 0) != 0;
                return buttons >= count;
            },
            KArriveMs);
        mSeen += got.size();
        if (!motions) std::erase_if(got, [](const std::string& e) { return e.rfind("motion", 0) == 0; });
        return got;
    }

    static std::string at(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }

    ChildProcess* mXev = nullptr;
    size_t mSeen = 0;
    mutable std::string mPosition;
};

// A PointerEvent that presses a button at a new position (as a viewer sends
// a click made right after a move) presses there, and the release comes at
// the same place, whether the press follows the move at once or 300 ms
// later, for each button. Each case is one session; the places differ from
// case to case, so that no press finds the pointer already there.
TEST_F(InputEngineClicks, APressAtANewPositionHappensThere) {
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(startXev());
    struct Button {
        const char* name;
        int mask;
        int x;
    };
    const Button buttons[] = {{"left", 1, 1}, {"middle", 2, 2}, {"right", 4, 3}};
    int index = 0;
    for (const Button& b : buttons) {
        for (const int pauseMs : {0, 300}) {
            ++index;
            const int fromX = 100 + 10 * index, fromY = 100 + 5 * index;
            const int toX = 400 + 30 * index, toY = 300 + 20 * index;
            const std::string what =
                std::string(b.name) + " " + std::to_string(pauseMs) + " ms after the move";
            ChildProcess* probe = startProbe(
                {"--pointer", at(fromX, fromY) + ",0", "--pause", std::to_string(pauseMs), "--pointer",
                 at(toX, toY) + "," + std::to_string(b.mask), "--pointer", at(toX, toY) + ",0"});
            expectLogged(probe, "sent 4", what);
            const std::string button = std::to_string(b.x);
            EXPECT_EQ(nextXevEvents(2, false),
                      (std::vector<std::string>{"press " + button + " at " + at(toX, toY),
                                                "release " + button + " at " + at(toX, toY)}))
                << what << "\nserver:\n"
                << serverTail();
            probe->terminate();
        }
    }
}

// A drag: a press at a new position, three moves with the button held and
// the release at the last: X sees the press, motions at the three places
// and the release, in that order. A motion that repeats the place before it
// (a move of no distance) says nothing new and is left out.
TEST_F(InputEngineClicks, ADragArrivesAsPressMotionsAndRelease) {
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(startXev());
    ChildProcess* probe =
        startProbe({"--pointer", "200,200,0", "--pointer", "250,220,1", "--pointer", "300,240,1", "--pointer",
                    "350,260,1", "--pointer", "400,280,1", "--pointer", "400,280,0"});
    expectLogged(probe, "sent 6", "the drag");
    std::vector<std::string> got = nextXevEvents(2, true);
    // From the press on, without motions to the place already reached.
    std::vector<std::string> drag;
    std::string place;
    for (const std::string& e : got) {
        if (drag.empty() && e.rfind("press", 0) != 0) continue;
        const std::string here = e.substr(e.rfind(' ') + 1);
        if (e.rfind("motion", 0) == 0 && here == place) continue;
        drag.push_back(e);
        place = here;
    }
    EXPECT_EQ(drag, (std::vector<std::string>{"press 1 at 250,220", "motion at 300,240", "motion at 350,260",
                                              "motion at 400,280", "release 1 at 400,280"}))
        << "xev saw:\n"
        << ::testing::PrintToString(got) << "\nserver:\n"
        << serverTail();
    probe->terminate();
}

// TigerVNC's viewer on an X server of its own, over the mirrored desktop:
// xdotool moves the viewer's pointer and clicks at once, five times, each
// at another place; every press and release lands on the mirrored desktop
// where it was aimed, although the viewer sends each press with a position
// the desktop's pointer has not reached.
TEST_F(InputEngineClicks, ViewerClicksRightAfterAMoveLandWhereAimed) {
    TAVRO_REQUIRE_TOOLS("xtigervncviewer");
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(startXev());
    const std::string source = mX->name();
    tavro_test::Xvfb viewerX(mScreenWidth + 96, mScreenHeight + 96);  // sets DISPLAY
    ::setenv("DISPLAY", source.c_str(), 1);
    ASSERT_TRUE(viewerX.ok()) << "the viewer's Xvfb did not start";
    XConnection holdViewerX(viewerX.name());
    ChildProcess* viewer =
        startChild({toolPath("xtigervncviewer"), "-display", viewerX.name(), "-SecurityTypes", "None",
                    "-geometry", "+0+0", "127.0.0.1::" + std::to_string(mPort)},
                   "viewer.log");
    // The viewer's window, which it opens once it has the engine's first
    // frame, and its place on the viewer's screen: the framebuffer starts
    // at the window's corner.
    std::string id, geometry;
    ASSERT_EQ(runOn(viewerX.name(), {"xdotool", "search", "--sync", "--onlyvisible", "--name", "TigerVNC"},
                    &id, KFirstFrameMs),
              0)
        << "no viewer window: " << viewer->log();
    ASSERT_EQ(runOn(viewerX.name(), {"xdotool", "getwindowgeometry", "--shell", id.substr(0, id.find('\n'))},
                    &geometry),
              0);
    int windowX = -1, windowY = -1;
    std::istringstream lines(geometry);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("X=", 0) == 0) windowX = std::atoi(line.c_str() + 2);
        if (line.rfind("Y=", 0) == 0) windowY = std::atoi(line.c_str() + 2);
    }
    ASSERT_GE(windowX, 0) << geometry;
    ASSERT_GE(windowY, 0) << geometry;
    // The viewer is connected once a click over its window reaches the
    // desktop. (The viewer sends the moves xdotool makes over its window
    // only with a button event: each click comes as one PointerEvent that
    // presses at a new position.) Each try clicks at a place of its own;
    // once the latest try's release has come, every earlier click that the
    // viewer sent has come before it.
    bool connected = false;
    for (int attempt = 0; attempt < 20 && !connected; ++attempt) {
        runOn(viewerX.name(), {"xdotool", "mousemove", std::to_string(windowX + 20 + attempt),
                               std::to_string(windowY + 20), "click", "1"});
        const std::string release = "release 1 at " + at(20 + attempt, 20);
        connected = pollUntil(
            [&] {
                const std::vector<std::string> all = xevEvents();
                return std::find(all.begin(), all.end(), release) != all.end();
            },
            1000);
    }
    ASSERT_TRUE(connected) << "no click over the viewer reaches the desktop\n"
                           << viewer->log() << "\nserver:\n"
                           << serverTail();
    mSeen = xevEvents().size();

    const std::pair<int, int> aims[] = {{300, 200}, {900, 250}, {1200, 800}, {450, 1000}, {792, 592}};
    int landed = 0;
    for (const auto& [aimX, aimY] : aims) {
        ASSERT_EQ(runOn(viewerX.name(), {"xdotool", "mousemove", std::to_string(windowX + aimX),
                                         std::to_string(windowY + aimY), "click", "1"}),
                  0);
        const std::vector<std::string> want{"press 1 at " + at(aimX, aimY), "release 1 at " + at(aimX, aimY)};
        const std::vector<std::string> got = nextXevEvents(2, false);
        EXPECT_EQ(got, want) << "click aimed at " << at(aimX, aimY);
        landed += got == want;
    }
    EXPECT_EQ(landed, 5) << "clicks that landed where aimed\nviewer:\n"
                         << viewer->log() << "\nserver:\n"
                         << serverTail();
}

// ---- cut text for a standard viewer -------------------------------------------

// A client that does not list the tablet's extensions reads and writes cut
// text in Latin-1: "café" copied on X reaches it as 63 61 66 e9, a
// character Latin-1 lacks as "?", and a client's 63 61 66 e9 reaches X's
// CLIPBOARD as "café".
TEST_F(InputEngine, StandardViewerCutTextIsLatinOne) {
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ChildProcess* reader = startProbe({"--print-cut"});
    expectLogged(reader, "frame 0", "first frame");
    ChildProcess* owner = copyOnX("caf\xc3\xa9", "cafe");
    expectLogged(reader, "cut 636166e9\n", "X copy of caf\u00e9");
    owner->terminate();
    owner = copyOnX("5 \xe2\x82\xac", "euro");
    expectLogged(reader, "cut " + hexOf("5 ?") + "\n", "X copy of 5 \u20ac");
    owner->terminate();

    ChildProcess* writer = startProbe({"--cut", "caf\xe9"});
    expectLogged(writer, "sent 1", "client cut text in Latin-1");
    std::string got;
    EXPECT_TRUE(pollUntil(
        [&] {
            got = clipboard();
            return got == "caf\xc3\xa9";
        },
        KArriveMs))
        << "xclip reads \"" << got << "\" (" << hexOf(got) << ")\nserver:\n"
        << serverTail();
}

}  // namespace
}  // namespace Tavro::E2e
