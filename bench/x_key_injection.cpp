// bench_x_key_injection: keys through the input hub and the injector onto a
// real X server (an Xvfb of its own), and how long one session's keys wait
// while another session's characters wait for the focused client to read
// the keymap.
//
// A window of the benchmark's own has the keyboard focus; a second X
// connection timestamps its KeyPress events. Figures:
//   keys        presses and releases of 'a' through one session: the time the
//               press and the release take to post, and from the press to the
//               window's KeyPress (median, 99th percentile, maximum).
//   characters  the same with one character without a key (U+4E2D), bound
//               to a spare keycode after its first press.
//   beside a stranger
//               the window's client reads the keymap every 20 ms without
//               pause, so that a character needing another spare keycode
//               waits for it up to 5 s; a second session types 24 distinct
//               characters without keys (the first 19 find unbound spare
//               keycodes); the person's session presses 'a' every 250 ms, 12
//               times: from each press to the window's KeyPress.
// Posted events are recorded neither in memory nor in events.jsonl (the
// recorder's cost is bench_input_injection's), so the figures are the
// injector's and X's alone.
//
// Usage: bench_x_key_injection [keys]   (default 2000)
#include "engine/input/Input.h"
#include "engine/input/InputHub.h"
#include "engine/mac/MacInput.h"
#include "platform/input/Events.h"
#include "tests/platform/capture/XTestTools.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace in = platform::input;

constexpr uint32_t KCharacter = 0x1004E2D;
constexpr int KStrangerCharacters = 24;
constexpr int KPersonKeys = 12;
constexpr auto KPersonPace = std::chrono::milliseconds(250);

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void printFigures(const char* what, std::vector<double> ms) {
    if (ms.empty()) {
        std::printf("  %s: no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    std::printf("  %-34s %5zu samples: median %8.3f ms, p99 %8.3f ms, max %8.3f ms\n", what, ms.size(),
                ms[ms.size() / 2], p99, ms.back());
}

// The KeyPress events of one window, as they arrive, with their keycodes.
class Arrivals {
public:
    Arrivals(const char* display, Window window) : mDisplay(XOpenDisplay(display)) {
        XSelectInput(mDisplay, window, KeyPressMask);
        XSync(mDisplay, False);
        mThread = std::thread([this] { run(); });
    }
    ~Arrivals() {
        mRun = false;
        mThread.join();
        XCloseDisplay(mDisplay);
    }
    // Waits for the arrival after the count seen so far; its time.
    bool next(size_t seen, Clock::time_point* at, unsigned* keycode) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mArrived.wait_for(lock, std::chrono::seconds(30), [&] { return mTimes.size() > seen; }))
            return false;
        *at = mTimes[seen];
        *keycode = mCodes[seen];
        return true;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTimes.size();
    }

private:
    void run() {
        while (mRun) {
            pollfd p{ConnectionNumber(mDisplay), POLLIN, 0};
            if (!XPending(mDisplay) && ::poll(&p, 1, 20) <= 0) continue;
            while (XPending(mDisplay)) {
                XEvent event;
                XNextEvent(mDisplay, &event);
                if (event.type != KeyPress) continue;
                std::lock_guard<std::mutex> lock(mMutex);
                mTimes.push_back(Clock::now());
                mCodes.push_back(event.xkey.keycode);
                mArrived.notify_all();
            }
        }
    }

    Display* mDisplay;
    std::atomic<bool> mRun{true};
    std::thread mThread;
    std::mutex mMutex;  // guards mTimes and mCodes
    std::condition_variable mArrived;
    std::vector<Clock::time_point> mTimes;
    std::vector<unsigned> mCodes;
};

// Presses and releases keysym count times through session: how long each
// press and release takes to post, and from each press to its KeyPress.
void typeAndTime(Tavro::Input& session, uint32_t keysym, int count, Arrivals& arrivals, const char* what) {
    std::vector<double> post, arrive;
    for (int i = 0; i < count; ++i) {
        const size_t seen = arrivals.count();
        Tavro::Input::KeyState state;
        state.claim = Tavro::claimKeyOf(keysym);
        const auto pressed = Clock::now();
        session.pressKey(keysym, state);
        const auto posted = Clock::now();
        Clock::time_point at;
        unsigned keycode = 0;
        if (!arrivals.next(seen, &at, &keycode)) {
            std::printf("  %s: press %d never arrived\n", what, i);
            return;
        }
        const auto releasing = Clock::now();
        session.releaseKey(session.heldKeys.find(keysym));
        post.push_back(msBetween(pressed, posted));
        post.push_back(msBetween(releasing, Clock::now()));
        arrive.push_back(msBetween(pressed, at));
    }
    std::printf(" %s:\n", what);
    printFigures("to post (presses and releases)", post);
    printFigures("press to the window's KeyPress", arrive);
}

}  // namespace

int main(int argc, char** argv) {
    const int keys = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    char pattern[] = "/tmp/tavro-x-keys-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string folder = pattern;
    ::setenv("TAVRO_SIM_DIR", folder.c_str(), 1);
    tavro_test::Xvfb server(640, 480, {"-ardelay", "225", "-arinterval", "30"});
    if (!server.ok()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    ::setenv("DISPLAY", server.name().c_str(), 1);
    in::setFileRecording(false);
    Tavro::MacInput::keepNoPostedRecord();

    // The focused window, and its client: quiet, or reading the keymap
    // without pause while the stranger types.
    Display* client = XOpenDisplay(server.name().c_str());
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window = XCreateWindow(client, DefaultRootWindow(client), 0, 0, 640, 480, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(client, window);
    XSync(client, False);
    XSetInputFocus(client, window, RevertToParent, CurrentTime);
    XSync(client, False);
    Arrivals arrivals(server.name().c_str(), window);

    auto hub = std::make_shared<Tavro::InputHub>(std::make_unique<Tavro::MacInput>());
    Tavro::Input person(hub), stranger(hub);
    hub->platform->injectMouse(100, 100);

    std::printf("keys through the hub onto Xvfb (%d of each):\n", keys);
    typeAndTime(person, 'a', keys, arrivals, "keys ('a')");
    typeAndTime(person, KCharacter, keys, arrivals, "characters (U+4E2D, bound once)");

    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading) {
            int perCode = 0;
            KeySym* map = XGetKeyboardMapping(client, 8, 248, &perCode);
            if (map) XFree(map);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto typing = Clock::now();
    std::thread strangerTyping([&] {
        for (int i = 0; i < KStrangerCharacters; ++i) {
            const uint32_t keysym = 0x1005000 + uint32_t(i);
            Tavro::Input::KeyState state;
            state.claim = keysym;
            stranger.pressKey(keysym, state);
            stranger.releaseKey(stranger.heldKeys.find(keysym));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const KeyCode aCode = XKeysymToKeycode(client, 'a');
    std::vector<double> waits;
    size_t seen = arrivals.count();
    for (int i = 0; i < KPersonKeys; ++i) {
        Tavro::Input::KeyState state;
        state.claim = 'a';
        const auto pressed = Clock::now();
        person.pressKey('a', state);
        person.releaseKey(person.heldKeys.find('a'));
        Clock::time_point at;
        unsigned keycode = 0;
        bool arrived = false;
        while (!arrived && arrivals.next(seen++, &at, &keycode))
            arrived = keycode == aCode;
        if (!arrived) break;
        waits.push_back(msBetween(pressed, at));
        std::this_thread::sleep_until(pressed + KPersonPace);
    }
    std::printf(" beside a stranger typing %d characters while the focused client reads the keymap:\n",
                KStrangerCharacters);
    printFigures("the person's press to its KeyPress", waits);
    strangerTyping.join();
    std::printf("  the stranger's %d characters took %.1f s\n", KStrangerCharacters,
                msBetween(typing, Clock::now()) / 1000);
    reading = false;
    reader.join();

    hub.reset();
    XCloseDisplay(client);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
