// X grab cost on an Xvfb of its own at 1584x1184 and 1920x1080: refreshing
// the whole screen versus only the damaged area after a small and a
// full-screen change (X Damage + XShmGetImage, and XGetSubImage without
// MIT-SHM). Prints figures; judges nothing.
#include "platform/capture/XScreenGrab.h"
#include "tests/platform/capture/XTestTools.h"

#include <X11/Xlib.h>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using platform::capture::x11::GrabRects;
using platform::capture::x11::XScreenGrab;

// Mean ms of one refresh over `rounds`, each after `draw` damaged the screen.
template <typename Draw>
double timeRefresh(XScreenGrab& grab, std::vector<uint8_t>& picture, bool whole, int rounds, Draw draw) {
    double total = 0;
    GrabRects rects;
    for (int i = 0; i < rounds; ++i) {
        draw(i);
        // Waits for the damage to arrive, outside the timed part.
        for (int k = 0; k < 200 && !whole && !grab.pollDamage(); ++k)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto start = Clock::now();
        grab.refresh(picture.data(), size_t(grab.width()) * 4, whole, &rects);
        total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    return total / rounds;
}

void run(int w, int h, bool shm) {
    tavro_test::Xvfb x(w, h);
    if (!x.ok()) {
        std::printf("no Xvfb\n");
        return;
    }
    std::string error;
    auto grab = XScreenGrab::open(shm, &error);
    if (!grab) {
        std::printf("%s\n", error.c_str());
        return;
    }
    Display* d = XOpenDisplay(nullptr);
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    std::vector<uint8_t> picture(size_t(w) * size_t(h) * 4);
    GrabRects rects;
    grab->refresh(picture.data(), size_t(w) * 4, true, &rects);
    const auto small = [&](int i) {
        XSetForeground(d, gc, 0x102030u + unsigned(i));
        XFillRectangle(d, root, gc, 100 + (i % 50) * 8, 200, 80, 16);  // a typed word
        XSync(d, False);
    };
    const auto full = [&](int i) {
        XSetForeground(d, gc, 0x405060u + unsigned(i));
        XFillRectangle(d, root, gc, 0, 0, unsigned(w), unsigned(h));
        XSync(d, False);
    };
    const int rounds = 60;
    std::printf(
        "%dx%d %-7s whole screen %.2f ms | damaged, typing-sized change %.3f ms | damaged, full change %.2f "
        "ms\n",
        w, h, grab->usesShm() ? "XShm" : "XGetImg", timeRefresh(*grab, picture, true, rounds, small),
        timeRefresh(*grab, picture, false, rounds, small), timeRefresh(*grab, picture, false, rounds, full));
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

}  // namespace

int main() {
    for (const bool shm : {true, false}) {
        run(1584, 1184, shm);
        run(1920, 1080, shm);
    }
    return 0;
}
