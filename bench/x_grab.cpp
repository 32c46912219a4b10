// X grab cost on an Xvfb of its own at 1584x1184 and 1920x1080: refreshing
// the whole screen versus only the damaged area after a small and a
// full-screen change (X Damage + XShmGetImage, and XGetSubImage without
// MIT-SHM). Then the conversion of a 2560x1440 screen's pixels into the
// 32-bit picture for each layout (no X server: the row conversion alone),
// and whole-screen refreshes of Xvfb at 2560x1440 at depths 24, 16, 15 and
// 8. Prints figures; judges nothing.
#include "platform/capture/XPixelFormat.h"
#include "platform/capture/XScreenGrab.h"
#include "tests/platform/capture/XTestTools.h"

#include <X11/Xlib.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using platform::capture::x11::GrabRects;
using platform::capture::x11::PixelConverter;
using platform::capture::x11::PixelLayout;
using platform::capture::x11::VisualClass;
using platform::capture::x11::XScreenGrab;

constexpr int KBigWidth = 2560;
constexpr int KBigHeight = 1440;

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

PixelLayout trueColour(int depth, int bpp, uint32_t r, uint32_t g, uint32_t b) {
    PixelLayout l;
    l.depth = depth;
    l.bitsPerPixel = bpp;
    l.visualClass = VisualClass::XTrueColor;
    l.redMask = r;
    l.greenMask = g;
    l.blueMask = b;
    return l;
}

// Best and mean ms to convert a whole 2560x1440 screen of the layout, row
// by row, into a 32-bit picture. desktop: long runs of one value with a
// gradient band (what desktops hold); else every pixel a different value.
void convertFigures(const char* name, const PixelLayout& layout, bool desktop) {
    PixelConverter converter;
    std::string why;
    if (!converter.setup(layout, &why)) {
        std::printf("%s: %s\n", name, why.c_str());
        return;
    }
    const int bytes = converter.bytesPerPixel();
    const size_t rowBytes = size_t(KBigWidth) * size_t(bytes);
    std::vector<uint8_t> screen(rowBytes * KBigHeight);
    uint32_t seed = 12345;
    for (size_t i = 0; i < screen.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        const size_t x = (i / size_t(bytes)) % KBigWidth;
        screen[i] = desktop ? uint8_t(x < 400 ? (x / 4) : (x / 256) * 17) : uint8_t(seed >> 16);
    }
    std::vector<uint32_t> picture(size_t(KBigWidth) * KBigHeight);
    double best = 1e9, total = 0;
    const int rounds = 40;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        for (int y = 0; y < KBigHeight; ++y)
            converter.convertRow(screen.data() + size_t(y) * rowBytes, picture.data() + size_t(y) * KBigWidth,
                                 KBigWidth);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        best = std::min(best, ms);
        total += ms;
    }
    std::printf("convert 2560x1440 %-28s %-7s best %.2f ms, mean %.2f ms per frame\n", name,
                desktop ? "desktop" : "noise", best, total / rounds);
}

// Whole-screen refreshes of an Xvfb at 2560x1440 of the given depth.
void bigRefresh(int depth) {
    tavro_test::Xvfb x(KBigWidth, KBigHeight, {}, depth);
    if (!x.ok()) {
        std::printf("no Xvfb at depth %d\n", depth);
        return;
    }
    std::string error;
    auto grab = XScreenGrab::open(true, &error);
    if (!grab) {
        std::printf("%s\n", error.c_str());
        return;
    }
    std::vector<uint8_t> picture(size_t(KBigWidth) * KBigHeight * 4);
    const double ms = timeRefresh(*grab, picture, true, 40, [](int) {});
    std::printf("refresh 2560x1440 %-28s whole screen %.2f ms\n",
                platform::capture::x11::describe(grab->layout()).c_str(), ms);
}

}  // namespace

int main() {
    for (const bool shm : {true, false}) {
        run(1584, 1184, shm);
        run(1920, 1080, shm);
    }
    struct Named {
        const char* name;
        PixelLayout layout;
    };
    PixelLayout pseudo;
    pseudo.depth = 8;
    pseudo.bitsPerPixel = 8;
    pseudo.visualClass = VisualClass::XPseudoColor;
    pseudo.colormapSize = 256;
    const Named layouts[] = {
        {"24-bit BGRX (plain copy)", trueColour(24, 32, 0xFF0000, 0xFF00, 0xFF)},
        {"16-bit 5-6-5", trueColour(16, 16, 0xF800, 0x07E0, 0x001F)},
        {"15-bit 5-5-5", trueColour(15, 16, 0x7C00, 0x03E0, 0x001F)},
        {"30-bit 10-10-10", trueColour(30, 32, 0x3FF00000, 0xFFC00, 0x3FF)},
        {"24-bit RGBX (other masks)", trueColour(24, 32, 0xFF, 0xFF00, 0xFF0000)},
        {"24-bit in 24-bit pixels", trueColour(24, 24, 0xFF0000, 0xFF00, 0xFF)},
        {"8-bit PseudoColor", pseudo},
    };
    for (const bool desktop : {true, false})
        for (const Named& n : layouts)
            convertFigures(n.name, n.layout, desktop);
    for (const int depth : {24, 16, 15, 8})
        bigRefresh(depth);
    return 0;
}
