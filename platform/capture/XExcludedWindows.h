#pragma once
// The windows an X screen picture leaves out: top-level windows (or the
// window a window manager's frame holds) that carry the 32-bit CARDINAL
// property "_TAVRO_SHARING_TYPE" with the value 0, the sharing type "none"
// the tray gives its status banners unless TAVRO_BANNER_CAPTURABLE is set.
//
// X keeps no pixels beneath a mapped window unless every window is
// redirected, so leaving one out cannot show what lies beneath it now: the
// area it covers keeps the pixels the picture held there before the window
// came (black where nothing had been taken yet) for as long as it is mapped,
// and is grabbed afresh once it goes (its unmapping exposes the desktop,
// which reports damage there).
//
// The set follows the X events of the grab's connection in the order the
// server sent them (the root's SubstructureNotify: map, unmap, configure,
// reparent, destroy), so a window mapped before a grab's request is known
// once the grab's reply has been read: the grab reads the events after the
// server's copy and before copying into the picture. A window is asked for
// its property when it is mapped (a round trip per map, never per frame).
//
// Not thread-safe: the grab's thread calls everything. No allocation after
// construction.

#include "platform/capture/XScreenGrab.h"

#include <array>
#include <cstddef>
#include <cstdint>

struct _XDisplay;
union _XEvent;

namespace platform::capture::x11 {

class XExcludedWindows {
public:
    static constexpr const char* KSharingProperty = "_TAVRO_SHARING_TYPE";
    // Windows left out at once; more are few enough never to happen (one
    // banner per display).
    static constexpr int KMaxWindows = 16;

    XExcludedWindows(_XDisplay* display, unsigned long root, int32_t width, int32_t height);

    // Lists the windows mapped now (at start; later the events keep the
    // list).
    void scan();
    // The screen's new size: the areas are clipped to it again.
    void resize(int32_t width, int32_t height);
    // One event of the grab's connection; true when it changed the list.
    bool note(const _XEvent& event);
    int count() const { return mCount; }
    // The areas left out, in root pixels (clipped to the screen).
    const GrabRect& area(int i) const { return mEntries[size_t(i)].area; }

    // Copies the pixels x1 to x2 (exclusive) of row y from src (which starts
    // at x1) into dst (which starts at x1 too), opaque, leaving alone the
    // pixels a left-out window covers.
    void copyRow(const uint32_t* src, uint32_t* dst, int32_t y, int32_t x1, int32_t x2) const;

private:
    struct Entry {
        unsigned long window = 0;  // the top-level window (a frame, or the window itself)
        GrabRect area;
    };

    // Whether the top-level window, or a child of it, says "none".
    bool sharingNone(unsigned long window);
    bool geometry(unsigned long window, GrabRect* area);
    bool add(unsigned long window);
    bool remove(unsigned long window);
    Entry* find(unsigned long window);

    _XDisplay* mDisplay;
    unsigned long mRoot;
    unsigned long mProperty;
    int32_t mWidth;
    int32_t mHeight;
    std::array<Entry, KMaxWindows> mEntries{};
    int mCount = 0;
};

}  // namespace platform::capture::x11
