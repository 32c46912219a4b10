#pragma once
// The picture a capture with the cursor shown should give: X Fixes' cursor
// image drawn over a screen picture (as `xwd -root` reads it, which never
// shows the cursor) with its hot spot at the pointer, and the pointer moved
// where a test wants it.

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

// Xlib's None and Bool would clash with GoogleTest's own names.
#undef None
#undef Bool

namespace tavro_test {

// Draws X Fixes' current cursor over screen (opaque ARGB words, width x
// height) at the pointer: each channel c + d x (255 - alpha) / 255 to the
// nearest, the image being premultiplied. False when X gives no pointer or
// no image.
inline bool drawXCursor(std::vector<uint32_t>* screen, int width, int height) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    int eventBase = 0, errorBase = 0, major = 5, minor = 0;
    XFixesQueryExtension(dpy, &eventBase, &errorBase);
    XFixesQueryVersion(dpy, &major, &minor);
    Window root = 0, child = 0;
    int px = 0, py = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    const bool onScreen =
        XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &px, &py, &wx, &wy, &mask);
    XFixesCursorImage* image = onScreen ? XFixesGetCursorImage(dpy) : nullptr;
    if (image) {
        for (int y = 0; y < int(image->height); ++y) {
            for (int x = 0; x < int(image->width); ++x) {
                const int sx = px - image->xhot + x, sy = py - image->yhot + y;
                if (sx < 0 || sy < 0 || sx >= width || sy >= height) continue;
                // One unsigned long per pixel, ARGB in its low 32 bits.
                const uint32_t c = uint32_t(image->pixels[size_t(y) * image->width + size_t(x)]);
                uint32_t& d = (*screen)[size_t(sy) * size_t(width) + size_t(sx)];
                uint32_t out = 0xFF000000u;
                for (const int shift : {0, 8, 16}) {
                    const uint32_t v =
                        ((c >> shift) & 0xFF) + (((d >> shift) & 0xFF) * (255 - (c >> 24)) + 127) / 255;
                    out |= std::min<uint32_t>(v, 255) << shift;
                }
                d = out;
            }
        }
        XFree(image);
    }
    XCloseDisplay(dpy);
    return image != nullptr;
}

// Warps the pointer to (x, y) on the root and waits until X reports it there.
inline bool warpPointer(int x, int y) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    const Window rootWindow = DefaultRootWindow(dpy);
    XWarpPointer(dpy, 0L, rootWindow, 0, 0, 0, 0, x, y);
    XSync(dpy, False);
    bool there = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!there && std::chrono::steady_clock::now() < deadline) {
        Window root = 0, child = 0;
        int px = -1, py = -1, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(dpy, rootWindow, &root, &child, &px, &py, &wx, &wy, &mask);
        there = px == x && py == y;
        if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    XCloseDisplay(dpy);
    return there;
}

}  // namespace tavro_test
