/*
 * Keeps a list of top-level X windows whose sharing property is 0 and leaves their areas out of
 * copied rows. scan() adds the windows already on screen, note() follows events reported on the
 * root, and copyRow() uses the stored areas without asking the X server. Call resize() when the
 * captured size changes, because the areas are clipped to it.
 */
#include "platform/capture/XExcludedWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <cstring>

namespace platform::capture::x11 {

XExcludedWindows::XExcludedWindows(_XDisplay* display, unsigned long root, int32_t width, int32_t height)
    : mDisplay(display), mRoot(root), mWidth(width), mHeight(height) {
    // False makes the server create the atom if no client has yet, so windows that set the
    // property later are still recognised.
    mProperty = XInternAtom(display, KSharingProperty, False);
}

void XExcludedWindows::scan() {
    ::Window rootReturn = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(mDisplay, mRoot, &rootReturn, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(mDisplay, children[i], &a) && a.map_state == IsViewable) add(children[i]);
    }
    if (children) XFree(children);
}

void XExcludedWindows::resize(int32_t width, int32_t height) {
    mWidth = width;
    mHeight = height;
    // The last entry fills the place of a removed one, so i stays put and the entry moved in is
    // checked next. The order of the list carries no meaning.
    for (int i = 0; i < mCount;) {
        if (geometry(mEntries[size_t(i)].window, &mEntries[size_t(i)].area)) {
            ++i;
        } else {
            mEntries[size_t(i)] = mEntries[size_t(--mCount)];  // gone meanwhile
        }
    }
}

// Returns true when an entry was added, removed or given a new area. Each case compares the event
// window with the root, because the same change can also be reported through a selection on the
// window itself.
bool XExcludedWindows::note(const _XEvent& event) {
    switch (event.type) {
        case MapNotify:
            return event.xmap.event == mRoot && add(event.xmap.window);
        case UnmapNotify:
            return event.xunmap.event == mRoot && remove(event.xunmap.window);
        case DestroyNotify:
            return event.xdestroywindow.event == mRoot && remove(event.xdestroywindow.window);
        case ReparentNotify:
            // Taken into a frame: the frame's map brings it back.
            return event.xreparent.event == mRoot && event.xreparent.parent != mRoot &&
                   remove(event.xreparent.window);
        case ConfigureNotify: {
            if (event.xconfigure.event != mRoot) return false;
            Entry* entry = find(event.xconfigure.window);
            if (!entry) return false;
            const XConfigureEvent& c = event.xconfigure;
            const int32_t border = c.border_width;
            // X gives the outer corner but a size without the border, so the border counts twice.
            // At x -10, width 200 and border 2, the area ends at 194 and is clipped to 0..194. A
            // window wholly off screen gets an empty area, which matches no pixel.
            GrabRect area{c.x, c.y, c.x + c.width + 2 * border, c.y + c.height + 2 * border};
            area.x1 = std::max(area.x1, 0);
            area.y1 = std::max(area.y1, 0);
            area.x2 = std::min(area.x2, mWidth);
            area.y2 = std::min(area.y2, mHeight);
            entry->area = area;
            return true;
        }
        default:
            return false;
    }
}

bool XExcludedWindows::sharingNone(unsigned long window) {
    const auto says = [this](::Window w) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const bool read = XGetWindowProperty(mDisplay, w, mProperty, 0, 1, False, XA_CARDINAL, &type, &format,
                                             &items, &after, &data) == Success;
        // Xlib returns format 32 items as C longs, even where a long has 64 bits, hence the cast.
        // A window without the property yields type None and does not count as excluded.
        const bool none = read && type == XA_CARDINAL && format == 32 && items == 1 && data &&
                          *reinterpret_cast<const long*>(data) == 0;
        if (data) XFree(data);
        return none;
    };
    if (says(window)) return true;
    // A window manager's frame: the window it holds carries the property.
    ::Window rootReturn = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(mDisplay, window, &rootReturn, &parent, &children, &count)) return false;
    bool none = false;
    for (unsigned i = 0; i < count && !none; ++i)
        none = says(children[i]);
    if (children) XFree(children);
    return none;
}

bool XExcludedWindows::geometry(unsigned long window, GrabRect* area) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(mDisplay, window, &a)) return false;
    const int32_t border = a.border_width;
    *area = {a.x, a.y, a.x + a.width + 2 * border, a.y + a.height + 2 * border};
    area->x1 = std::max(area->x1, 0);
    area->y1 = std::max(area->y1, 0);
    area->x2 = std::min(area->x2, mWidth);
    area->y2 = std::min(area->y2, mHeight);
    return true;
}

bool XExcludedWindows::add(unsigned long window) {
    // The checks that need no server come first; sharingNone() makes at least one round trip for
    // the window.
    if (find(window) || mCount >= KMaxWindows || !sharingNone(window)) return false;
    Entry entry;
    entry.window = window;
    if (!geometry(window, &entry.area)) return false;
    mEntries[size_t(mCount++)] = entry;
    return true;
}

bool XExcludedWindows::remove(unsigned long window) {
    for (int i = 0; i < mCount; ++i) {
        if (mEntries[size_t(i)].window != window) continue;
        mEntries[size_t(i)] = mEntries[size_t(--mCount)];
        return true;
    }
    return false;
}

XExcludedWindows::Entry* XExcludedWindows::find(unsigned long window) {
    for (int i = 0; i < mCount; ++i)
        if (mEntries[size_t(i)].window == window) return &mEntries[size_t(i)];
    return nullptr;
}

// src[0] and dst[0] both stand for column x1, and x2 is exclusive. Covered pixels are not written,
// so dst keeps what it held. For columns 100 to 200 and a window over 150..180, dst[50] to dst[79]
// stay as they were. The others are copied with alpha forced to 255: 0x00112233 becomes
// 0xFF112233.
void XExcludedWindows::copyRow(const uint32_t* src, uint32_t* dst, int32_t y, int32_t x1, int32_t x2) const {
    bool touched = false;
    for (int i = 0; i < mCount && !touched; ++i) {
        const GrabRect& a = mEntries[size_t(i)].area;
        touched = a.y1 <= y && y < a.y2 && a.x1 < x2 && x1 < a.x2;
    }
    // A row that meets no listed window skips the search through the entries for each pixel.
    if (!touched) {
        for (int32_t x = 0; x < x2 - x1; ++x)
            dst[x] = src[x] | 0xFF000000u;
        return;
    }
    for (int32_t x = x1; x < x2; ++x) {
        bool covered = false;
        for (int i = 0; i < mCount && !covered; ++i) {
            const GrabRect& a = mEntries[size_t(i)].area;
            covered = a.y1 <= y && y < a.y2 && a.x1 <= x && x < a.x2;
        }
        if (!covered) dst[x - x1] = src[x - x1] | 0xFF000000u;
    }
}

}  // namespace platform::capture::x11
