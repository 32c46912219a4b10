#pragma once
// The engine program on an X desktop of the test's own, for the input and
// clipboard tests: an Xvfb named in DISPLAY (extra Xvfb arguments allowed),
// a simulated world in TAVRO_SIM_DIR, a private HOME, TavroServer on a free
// port (in the tablet's mode with --vy), vnc_probe clients, a window over the
// screen that reads button and key events, the X pointer and xclip.
//
// Every check polls what it observes until it agrees or a deadline passes.
// A missing tool or program fails the tests.
// Thread: the test's.

#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/PeerPrograms.h"
#include "tests/e2e/XDesktop.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/FreePort.h"
#include "tests/support/ProcessHome.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {

inline constexpr int32_t KInputWidth = 1584;  // the size the engine asks for without -R
inline constexpr int32_t KInputHeight = 1184;
inline constexpr int KStartMs = 10'000;  // a program coming up
// A client's first frame: the engine starts its capture service for the
// first client, and the client's first screen follows that start.
inline constexpr int KFirstFrameMs = 2 * KStartMs;
inline constexpr int KArriveMs = 5'000;      // input or clipboard text arriving
inline constexpr int KProbeLifeMs = 60'000;  // a vnc_probe, ended by the test before this

// Whether a program the build passed is there to run.
inline bool built(const char* path) {
    return path != nullptr && ::access(path, X_OK) == 0;
}

#define REQUIRE_BUILT(path, what) \
    if (!built(path)) FAIL() << what << " is not built";

// Polls done() every 10 ms until it holds or timeoutMs passes.
inline bool pollUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The bytes of text in lower-case hex, as vnc_probe prints cut text.
inline std::string hexOf(const std::string& text) {
    static const char KDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += KDigits[c >> 4];
        out += KDigits[c & 15];
    }
    return out;
}

class InputEngine : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRO_REQUIRE_TOOLS("Xvfb", "xclip");
        REQUIRE_BUILT(KTavroServer, "TavroServer");
        if (!mTablet) REQUIRE_BUILT(KVncProbe, "vnc_probe (libvncclient)");
        // The engine's display trace log goes under HOME.
        Tavro::testing::processHome("tavro-inputengine");
        char pattern[] = "/tmp/tavro-inputengine-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mScratch = pattern;
        const std::string world = mScratch + "/world";
        ASSERT_TRUE(std::filesystem::create_directory(world));
        std::filesystem::permissions(world, std::filesystem::perms::owner_all);
        ::setenv("TAVRO_SIM_DIR", world.c_str(), 1);

        // The X server, named in DISPLAY, and the test's own connection to it,
        // held for the life of the test so the server never resets.
        mX = std::make_unique<tavro_test::Xvfb>(mScreenWidth, mScreenHeight, mXvfbArgs);
        ASSERT_TRUE(mX->ok()) << "Xvfb did not start";
        mDisplay = XOpenDisplay(mX->name().c_str());
        ASSERT_NE(mDisplay, nullptr);
    }

    void TearDown() override {
        for (auto& child : mChildren)
            child->terminate();
        if (mServer.running()) mServer.terminate();
        if (mDisplay) XCloseDisplay(mDisplay);
        mX.reset();
        ::unsetenv("TAVRO_SIM_DIR");
        if (!mScratch.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(mScratch, ignored);
        }
    }

    std::string file(const std::string& name) const { return mScratch + "/" + name; }
    std::string worldFile(const std::string& name) const { return mScratch + "/world/" + name; }

    // Starts TavroServer with the options given (and --vy in the tablet's
    // mode); a running one is ended first.
    void startEngine(const std::vector<std::string>& options = {}) {
        if (mServer.running()) mServer.terminate();
        mPort = Tavro::testing::freeServerPort();
        ASSERT_GT(mPort, 0);
        std::vector<std::string> argv{KTavroServer, "--port", std::to_string(mPort)};
        if (mTablet) argv.push_back("--vy");
        argv.insert(argv.end(), options.begin(), options.end());
        std::string error;
        ASSERT_TRUE(mServer.start(argv, file("server" + std::to_string(++mEngineStarts) + ".log"), &error))
            << error;
        ASSERT_TRUE(waitForListen(mServer, mPort, KStartMs, &error)) << error << "\n" << serverTail();
    }

    // A child of the test, ended in TearDown.
    ChildProcess* startChild(const std::vector<std::string>& argv, const std::string& logName) {
        auto child = std::make_unique<ChildProcess>();
        std::string error;
        EXPECT_TRUE(child->start(argv, file(logName), &error)) << error;
        mChildren.push_back(std::move(child));
        return mChildren.back().get();
    }

    // A vnc_probe that connects, takes its first frame, sends the actions
    // given and stays connected until the test ends it. Returns once the
    // probe has its first frame (which the actions follow), or the time for
    // it has passed.
    ChildProcess* startProbe(const std::vector<std::string>& actions) {
        std::vector<std::string> argv{KVncProbe, "--no-files",   "--frames",
                                      "1000000", "--timeout-ms", std::to_string(KProbeLifeMs)};
        argv.insert(argv.end(), actions.begin(), actions.end());
        argv.push_back("127.0.0.1:" + std::to_string(mPort));
        ChildProcess* probe = startChild(argv, "probe" + std::to_string(mChildren.size()) + ".log");
        const bool framed =
            pollUntil([&] { return probe->log().find("frame 0 ") != std::string::npos; }, KFirstFrameMs);
        EXPECT_TRUE(framed) << "the probe has no first frame:\n"
                            << probe->log() << "\nserver:\n"
                            << serverTail();
        return probe;
    }

    // Waits until the child's log holds text.
    void expectLogged(ChildProcess* child, const std::string& text, const std::string& what) {
        const bool seen = pollUntil([&] { return child->log().find(text) != std::string::npos; }, KArriveMs);
        EXPECT_TRUE(seen) << what << ": \"" << text << "\" not in the log:\n"
                          << child->log() << "\nserver:\n"
                          << serverTail();
    }

    // A window over the whole screen selecting button and key events, mapped
    // and holding the input focus.
    void openWindow() {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask =
            ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
        mWindow = XCreateWindow(mDisplay, DefaultRootWindow(mDisplay), 0, 0, unsigned(mScreenWidth),
                                unsigned(mScreenHeight), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(mDisplay, mWindow);
        XFlush(mDisplay);
        bool mapped = false;
        ASSERT_TRUE(pollUntil(
            [&] {
                while (XPending(mDisplay) > 0) {
                    XEvent event;
                    XNextEvent(mDisplay, &event);
                    if (event.type == MapNotify && event.xmap.window == mWindow) mapped = true;
                }
                return mapped;
            },
            KStartMs));
        XSetInputFocus(mDisplay, mWindow, RevertToParent, CurrentTime);
        XSync(mDisplay, False);
    }

    // Button and key events of the window as "press 1", "release 3",
    // "key A shift", "unkey a": presses with the keysym the event's state
    // makes, and the Shift state; releases with the key's plain keysym.
    std::vector<std::string> drainWindowEvents() {
        std::vector<std::string> out;
        while (XPending(mDisplay) > 0) {
            XEvent event;
            XNextEvent(mDisplay, &event);
            // The engine binds a spare keycode for Unicode input: keep Xlib's
            // keymap current so the press after it reads the bound keysym.
            if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
            if (event.type == ButtonPress || event.type == ButtonRelease) {
                out.push_back(std::string(event.type == ButtonPress ? "press " : "release ") +
                              std::to_string(event.xbutton.button));
            } else if (event.type == KeyPress) {
                KeySym keysym = NoSymbol;
                char text[16];
                XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
                const char* name = XKeysymToString(keysym);
                out.push_back(std::string("key ") + (name ? name : "?") +
                              ((event.xkey.state & ShiftMask) ? " shift" : ""));
            } else if (event.type == KeyRelease) {
                const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
                out.push_back(std::string("unkey ") + (name ? name : "?"));
            }
        }
        return out;
    }

    // Collects window events until they number expected's size (or more) or
    // the deadline passes, then compares.
    void expectWindowEvents(const std::vector<std::string>& expected, const std::string& what) {
        std::vector<std::string> got;
        pollUntil(
            [&] {
                for (auto& e : drainWindowEvents())
                    got.push_back(e);
                return got.size() >= expected.size();
            },
            KArriveMs);
        EXPECT_EQ(got, expected) << what << "\nserver:\n" << serverTail();
    }

    // The X pointer's position.
    bool pointer(int* x, int* y) {
        Window root = 0, child = 0;
        int wx = 0, wy = 0;
        unsigned mask = 0;
        return XQueryPointer(mDisplay, DefaultRootWindow(mDisplay), &root, &child, x, y, &wx, &wy, &mask);
    }

    // What `xclip -o -selection clipboard` prints; empty when it fails.
    std::string clipboard() {
        std::string out;
        if (runOn("", {"xclip", "-o", "-selection", "clipboard"}, &out, 3000) != 0) return "";
        return out;
    }

    // An owner of the X CLIPBOARD holding text, in the foreground until the
    // test ends it.
    ChildProcess* copyOnX(const std::string& text, const std::string& name) {
        const std::string path = file(name + ".txt");
        std::ofstream(path) << text;
        return startChild({toolPath("xclip"), "-selection", "clipboard", "-quiet", path}, name + ".log");
    }

    // The end of the engine's log, for failure messages.
    std::string serverTail() const {
        const std::string log = mServer.log();
        return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
    }

    // Set by a fixture before SetUp: the Xvfb screen and further arguments,
    // and whether the engine runs in the tablet's mode.
    int mScreenWidth = KInputWidth;
    int mScreenHeight = KInputHeight;
    std::vector<std::string> mXvfbArgs;
    bool mTablet = false;

    int mEngineStarts = 0;
    std::string mScratch;
    std::unique_ptr<tavro_test::Xvfb> mX;
    Display* mDisplay = nullptr;
    Window mWindow = 0;
    ChildProcess mServer;
    int mPort = 0;
    std::vector<std::unique_ptr<ChildProcess>> mChildren;
};

}  // namespace Tavro::E2e
