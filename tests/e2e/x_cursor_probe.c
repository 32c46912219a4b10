/*
 * x_cursor_probe: reads the cursor an X server shows over a viewer window,
 * for the end-to-end cursor tests.
 *
 * Waits for a mapped top-level window on $DISPLAY, moves the pointer to
 * X,Y of the root window (inside the viewer, which the test places at 0,0),
 * then waits for the X server's current cursor to be WIDTHxHEIGHT (cursor
 * changes are X Fixes events) and prints it:
 *   cursor WIDTH HEIGHT XHOT YHOT
 *   argb HEX
 * where HEX holds 8 digits (alpha, red, green, blue) per pixel, row by row.
 *
 * With --current it prints the cursor the X server shows now, whatever its
 * size, without waiting for a window or moving the pointer. With --warp X,Y
 * it only moves the pointer to X,Y of the root window and waits until the
 * server has done it.
 *
 * usage: x_cursor_probe --at X,Y --size WxH [--timeout-ms N]
 *        x_cursor_probe --current
 *        x_cursor_probe --warp X,Y
 * Exit status: 0 printed; 1 no display; 2 bad command line; 3 time-out.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int64_t nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* A mapped child of the root window at least 16 x 16 pixels. */
static int viewerMapped(Display* d, Window root) {
    Window rootOut, parent, *children = NULL;
    unsigned count = 0;
    int found = 0;
    if (!XQueryTree(d, root, &rootOut, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width >= 16 &&
            a.height >= 16)
            found = 1;
    }
    if (children) XFree(children);
    return found;
}

static void printCursor(const XFixesCursorImage* c) {
    printf("cursor %d %d %d %d\nargb ", c->width, c->height, c->xhot, c->yhot);
    for (int i = 0; i < c->width * c->height; ++i)
        printf("%08lx", c->pixels[i] & 0xFFFFFFFFul);
    printf("\n");
}

int main(int argc, char** argv) {
    int x = -1, y = -1, w = 0, h = 0, timeoutMs = 10000, current = 0, warp = 0;
    for (int i = 1; i < argc; ++i) {
        const int more = i + 1 < argc;
        if (!strcmp(argv[i], "--at") && more) {
            if (sscanf(argv[++i], "%d,%d", &x, &y) != 2) return 2;
        } else if (!strcmp(argv[i], "--size") && more) {
            if (sscanf(argv[++i], "%dx%d", &w, &h) != 2) return 2;
        } else if (!strcmp(argv[i], "--timeout-ms") && more) {
            timeoutMs = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--current")) {
            current = 1;
        } else if (!strcmp(argv[i], "--warp") && more) {
            if (sscanf(argv[++i], "%d,%d", &x, &y) != 2) return 2;
            warp = 1;
        } else {
            fprintf(stderr,
                    "usage: x_cursor_probe --at X,Y --size WxH [--timeout-ms N] | --current | --warp X,Y\n");
            return 2;
        }
    }
    if (!current && (x < 0 || y < 0 || (!warp && (w <= 0 || h <= 0)))) return 2;
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        if (current) printf("cannot open the display\n");
        fprintf(stderr, "x_cursor_probe: cannot open the display\n");
        return 1;
    }
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(d, &eventBase, &errorBase)) {
        fprintf(stderr, "x_cursor_probe: no X Fixes extension\n");
        return 1;
    }
    if (warp) {
        XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
        XSync(d, False);
        XCloseDisplay(d);
        return 0;
    }
    if (current) {
        XFixesCursorImage* c = XFixesGetCursorImage(d);
        if (!c) {
            /* Also on standard output, which callers of --current read. */
            printf("no cursor image\n");
            fprintf(stderr, "x_cursor_probe: no cursor image\n");
            XCloseDisplay(d);
            return 1;
        }
        printCursor(c);
        XFree(c);
        XCloseDisplay(d);
        return 0;
    }
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
    const int64_t deadline = nowMs() + timeoutMs;
    int warped = 0;
    for (;;) {
        if (!warped && viewerMapped(d, root)) {
            XWarpPointer(d, None, root, 0, 0, 0, 0, x, y);
            warped = 1;
        }
        XSync(d, False);
        if (warped) {
            XFixesCursorImage* c = XFixesGetCursorImage(d);
            if (c && c->width == w && c->height == h) {
                printCursor(c);
                XFree(c);
                XCloseDisplay(d);
                return 0;
            }
            if (c) XFree(c);
        }
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
        }
        const int64_t left = deadline - nowMs();
        if (left <= 0) break;
        struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
        /* Events wake the wait; the slice also covers a viewer whose
         * window was mapped before the selection took effect. */
        poll(&p, 1, left < 200 ? (int)left : 200);
    }
    fprintf(stderr, "x_cursor_probe: no %dx%d cursor within %d ms\n", w, h, timeoutMs);
    XCloseDisplay(d);
    return 3;
}
