// Posted input reaches a real X desktop: an Xvfb of the test's own, a window
// under the pointer that reads what arrives (buttons, wheel buttons, keys
// with their state), the pointer position, the Xkb repeat rate, and a held
// key that X repeats only through the injector's repeat thread.
#include "engine/base/Global.h"
#include "engine/mac/MacInput.h"
#include "platform/input/Events.h"
#include "tests/platform/capture/XTestTools.h"

#include <gtest/gtest.h>
// Xlib's macros (None, Bool, Status) after the test framework's headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

namespace in = platform::input;

// One Xvfb 2000 x 1000 repeating after 225 ms every 30 ms for the whole
// program: the replay connects once per process.
tavro_test::Xvfb* GServer = nullptr;
std::string GWorld;

class InputX : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The replay's record of what it holds goes into a world of the
        // test's own.
        char pattern[] = "/tmp/tavro-inputx-XXXXXX";
        if (::mkdtemp(pattern)) GWorld = pattern;
        ::setenv("TAVRO_SIM_DIR", GWorld.c_str(), 1);
        GServer = new tavro_test::Xvfb(2000, 1000, {"-ardelay", "225", "-arinterval", "30"});
    }
    static void TearDownTestSuite() {
        delete GServer;
        GServer = nullptr;
        std::error_code ignored;
        if (!GWorld.empty()) std::filesystem::remove_all(GWorld, ignored);
    }
    void SetUp() override {
        ASSERT_FALSE(GServer->name().empty()) << "Xvfb did not start";
        in::setFileRecording(false);
        mDisplay = XOpenDisplay(GServer->name().c_str());
        ASSERT_NE(mDisplay, nullptr);
        ASSERT_TRUE(in::replayingOnX());
        const Window root = DefaultRootWindow(mDisplay);
        XSetWindowAttributes attributes{};
        attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
        attributes.override_redirect = True;
        mWindow = XCreateWindow(mDisplay, root, 0, 0, 2000, 1000, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWEventMask | CWOverrideRedirect, &attributes);
        XMapRaised(mDisplay, mWindow);
        XSync(mDisplay, False);
        XSetInputFocus(mDisplay, mWindow, RevertToParent, CurrentTime);
        XSync(mDisplay, False);
        in::clearRecorded();
    }
    void TearDown() override {
        input.reset();
        if (mDisplay) {
            XDestroyWindow(mDisplay, mWindow);
            XCloseDisplay(mDisplay);
        }
        GVyMode = mVy;
    }
    // The next event on the window, or type 0 after five seconds.
    XEvent next() {
        XEvent event{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!XPending(mDisplay)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return event;
            pollfd p{ConnectionNumber(mDisplay), POLLIN, 0};
            ::poll(&p, 1, int(left.count()));
        }
        XNextEvent(mDisplay, &event);
        if (event.type == MappingNotify) return next();
        return event;
    }
    // "press 1", "release 3", "key a 0x1", "up a 0x0".
    std::string describe(const XEvent& e) {
        if (e.type == ButtonPress || e.type == ButtonRelease)
            return std::string(e.type == ButtonPress ? "press " : "release ") +
                   std::to_string(e.xbutton.button);
        if (e.type == KeyPress || e.type == KeyRelease) {
            // The server's own mapping, not the client's cached one: the
            // injector rebinds a spare key for each character.
            const XKeyEvent& key = e.xkey;
            int perCode = 0;
            KeySym* syms = XGetKeyboardMapping(mDisplay, KeyCode(key.keycode), 1, &perCode);
            const KeySym sym = syms ? syms[0] : NoSymbol;
            if (syms) XFree(syms);
            const char* name = XKeysymToString(sym);
            char state[16];
            std::snprintf(state, sizeof(state), " 0x%X", key.state & (ShiftMask | ControlMask | LockMask));
            return std::string(e.type == KeyPress ? "key " : "up ") +
                   (name ? name : std::to_string(key.keycode)) + state;
        }
        return e.type ? "other " + std::to_string(e.type) : "nothing";
    }
    std::vector<std::string> events(size_t count) {
        std::vector<std::string> out;
        for (size_t i = 0; i < count; ++i)
            out.push_back(describe(next()));
        return out;
    }
    std::pair<int, int> pointer() {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(mDisplay, DefaultRootWindow(mDisplay), &root, &child, &x, &y, &wx, &wy, &mask);
        return {x, y};
    }

    Display* mDisplay = nullptr;
    Window mWindow = 0;
    bool mVy = GVyMode;
    std::unique_ptr<MacInput> input = std::make_unique<MacInput>();
};

using Lines = std::vector<std::string>;

TEST_F(InputX, MovesButtonsAndWheelClicksArrive) {
    input->injectMouse(1000, 500);
    XSync(mDisplay, False);
    EXPECT_EQ(pointer(), std::make_pair(1000, 500));
    for (const int button : {0, 1, 2}) {
        input->injectMouseButton(button, true, 1000, 500, 1);
        input->injectMouseButton(button, false, 1000, 500, 1);
    }
    input->injectMouseWheel(3, true, false);
    input->injectMouseWheel(-3, true, false);
    input->injectMouseWheel(-3, false, false);
    input->injectMouseWheel(3, false, false);
    EXPECT_EQ(events(14),
              (Lines{"press 1", "release 1", "press 2", "release 2", "press 3", "release 3", "press 4",
                     "release 4", "press 5", "release 5", "press 6", "release 6", "press 7", "release 7"}));
    // Fine steps click once per 30 pixels.
    input->injectMouseWheel(20, true, true);
    input->injectMouseWheel(20, true, true);
    EXPECT_EQ(events(2), (Lines{"press 4", "release 4"}));
}

// A button event happens at its own position, wherever the last move left
// the pointer: each button pressed at one place and released at another,
// after a move elsewhere.
TEST_F(InputX, ButtonsPressAndReleaseAtTheirOwnPositions) {
    struct Case {
        int32_t button;
        unsigned xButton;
    };
    const Case cases[] = {{0, 1}, {1, 2}, {2, 3}};
    int step = 0;
    for (const Case& c : cases) {
        ++step;
        input->injectMouse(100 * step, 50 * step);
        const int pressX = 400 + 100 * step, pressY = 300 + 10 * step;
        input->injectMouseButton(c.button, true, pressX, pressY, 1);
        input->injectMouseButton(c.button, false, pressX + 7, pressY + 3, 1);
        const XEvent press = next(), release = next();
        ASSERT_EQ(press.type, ButtonPress) << describe(press);
        EXPECT_EQ(press.xbutton.button, c.xButton);
        EXPECT_EQ(std::make_pair(press.xbutton.x_root, press.xbutton.y_root), std::make_pair(pressX, pressY))
            << "button " << c.button;
        ASSERT_EQ(release.type, ButtonRelease) << describe(release);
        EXPECT_EQ(release.xbutton.button, c.xButton);
        EXPECT_EQ(std::make_pair(release.xbutton.x_root, release.xbutton.y_root),
                  std::make_pair(pressX + 7, pressY + 3))
            << "button " << c.button;
    }
}

TEST_F(InputX, KeysArriveWithTheirStateAndCharactersThroughASpareKey) {
    input->injectMouse(100, 100);
    input->injectKey('a', true, false);
    input->injectKey('a', false, false);
    input->injectKey(0xFFE1, true, false);
    input->injectKey('A', true, false);
    input->injectKey('A', false, false);
    input->injectKey(0xFFE1, false, false);
    input->injectKey(0xFFBE, true, false);
    input->injectKey(0xFFBE, false, false);
    input->injectKey(0xFF8D, true, false);
    input->injectKey(0xFF8D, false, false);
    EXPECT_EQ(events(10),
              (Lines{"key a 0x0", "up a 0x0", "key Shift_L 0x0", "key a 0x1", "up a 0x1", "up Shift_L 0x1",
                     "key F1 0x0", "up F1 0x0", "key KP_Enter 0x0", "up KP_Enter 0x0"}));
    // Characters without a key, through spare keycodes bound for them.
    input->injectKey(0xE9, true, false);
    input->injectKey(0xE9, false, false);
    EXPECT_EQ(events(2), (Lines{"key eacute 0x0", "up eacute 0x0"}));
    input->injectKey(0x100263A, true, false);
    input->injectKey(0x100263A, false, false);
    EXPECT_EQ(events(2), (Lines{"key U263A 0x0", "up U263A 0x0"}));
}

// Characters without a key take the spare keycodes in turn: more of them
// than the server has spare keycodes each arrive as themselves, one typed
// again comes on its keycode, and one held meanwhile keeps its keycode until
// it is released.
TEST_F(InputX, CharactersTakeTheSpareKeycodesInTurnAndAHeldOneKeepsItsOwn) {
    input->injectMouse(100, 100);
    input->injectKey(0x1000436, true, false);  // zhe, held throughout
    const XEvent held = next();
    ASSERT_EQ(describe(held), "key U0436 0x0");
    auto typeAndRead = [&](uint32_t keysym) {
        input->injectKey(keysym, true, false);
        input->injectKey(keysym, false, false);
        const XEvent press = next(), release = next();
        char name[16];
        std::snprintf(name, sizeof name, "U%04X", keysym - 0x1000000);
        EXPECT_EQ(describe(press), std::string("key ") + name + " 0x0");
        EXPECT_EQ(describe(release), std::string("up ") + name + " 0x0");
        EXPECT_EQ(press.xkey.keycode, release.xkey.keycode) << name;
        EXPECT_NE(press.xkey.keycode, held.xkey.keycode) << name << " took the held character's keycode";
        return press.xkey.keycode;
    };
    unsigned last = 0;
    for (uint32_t i = 0; i < 40; ++i)  // Xvfb has 19 spare keycodes
        last = typeAndRead(0x1004E00 + i);
    EXPECT_EQ(typeAndRead(0x1004E00 + 39), last) << "the character typed again";
    input->injectKey(0x1000436, false, false);
    const XEvent up = next();
    EXPECT_EQ(describe(up), "up U0436 0x0");
    EXPECT_EQ(up.xkey.keycode, held.xkey.keycode);
}

// With every spare keycode held, the character held longest gives its
// keycode up: X sees that keycode released, then pressed for the new
// character; the first character's own release later sends nothing, the
// others' releases their own. (A release is told by its keycode: what the
// keycode carries by the time it is read may be the new character.)
TEST_F(InputX, WithEverySpareKeycodeHeldTheOneHeldLongestGivesWay) {
    input->injectMouse(100, 100);
    const auto name = [](uint32_t keysym) {
        char text[16];
        std::snprintf(text, sizeof text, "U%04X", keysym - 0x1000000);
        return std::string(text);
    };
    std::vector<uint32_t> held;
    std::vector<unsigned> codes;
    unsigned gaveWay = 0;
    for (uint32_t keysym = 0x1000430; keysym < 0x1000470 && !gaveWay; ++keysym) {
        input->injectKey(keysym, true, false);
        XEvent e = next();
        if (e.type == KeyRelease) {
            gaveWay = e.xkey.keycode;
            e = next();
        }
        EXPECT_EQ(describe(e), "key " + name(keysym) + " 0x0");
        held.push_back(keysym);
        codes.push_back(e.xkey.keycode);
    }
    ASSERT_NE(gaveWay, 0u) << "no keycode gave way for " << held.size() << " held characters";
    EXPECT_EQ(gaveWay, codes.front()) << "the keycode held longest";
    EXPECT_EQ(codes.back(), gaveWay) << "the new character's keycode";
    for (const uint32_t keysym : held)
        input->injectKey(keysym, false, false);
    for (size_t i = 1; i < held.size(); ++i) {
        const XEvent up = next();
        EXPECT_EQ(describe(up), "up " + name(held[i]) + " 0x0");
        EXPECT_EQ(up.xkey.keycode, codes[i]);
    }
    XSync(mDisplay, False);
    EXPECT_EQ(XPending(mDisplay), 0) << describe(next());
}

TEST_F(InputX, RepeatRateComesFromXkbAndHeldKeysRepeatOnlyThroughTheThread) {
    EXPECT_EQ(input->keyRepeatConfig(), 225u + 30u * 65536u);
    GVyMode = true;
    input->startRepeatThread();
    input->injectMouse(100, 100);
    in::clearRecorded();
    input->injectKey('r', true, true);
    ASSERT_TRUE(in::waitForCount(4, std::chrono::seconds(5)));  // the press and three repeats
    input->injectKey('r', false, true);
    int presses = 0;
    for (XEvent e = next(); e.type != 0; e = next()) {
        if (e.type == KeyPress) ++presses;
        if (e.type == KeyRelease && !XPending(mDisplay)) {
            XSync(mDisplay, False);
            if (!XPending(mDisplay)) break;
        }
    }
    size_t autorepeats = 0;
    for (const in::Event& e : in::recorded())
        if (e.type == in::KKeyDown && e.integerField(in::KFieldKeyAutorepeat)) ++autorepeats;
    EXPECT_GE(autorepeats, 3u);
    EXPECT_EQ(size_t(presses), 1 + autorepeats);
}

}  // namespace
}  // namespace Tavro
