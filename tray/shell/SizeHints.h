#pragma once
// What an X window manager is told of the size of the tray's windows
// (WM_NORMAL_HINTS), and what a window does when the manager gives it
// another size all the same.
//
// Qt writes the hints itself, right before it maps a window and before
// every resize it asks for. On a screen whose device pixel ratio is not 1
// it also writes a size increment of one logical pixel in device pixels
// (2 at a ratio of 1.5 and at 2) and the unset base size scaled (-2 x -2),
// though no window asked for either; a manager that honours them makes the
// window base + n x increment, which from a negative base came to
// 65534 x 65534. So every hints record Qt writes goes through sound() on
// its way to the server: no increment and no base unless the window set an
// increment of its own, and for a window that keeps its own size (every
// tray window: none of them is resized by hand) a minimum and a maximum
// equal to the size Qt is giving it, so the manager has one size to choose.
//
// A manager may still give such a window another size: one that sizes
// every window itself (matchbox holds each at the work area, i3 tiles), or
// someone resizing a window no manager holds. A window the manager holds
// is laid out in the size it was given (Qt hears it, so its frame, its
// room and its scrolling are all measured in that size) and asks for its
// own size once more, at most once for the same pair of sizes: a manager
// that answers with the same other size again is not asked anew, and
// nothing of the window goes back and forth with it. A window out of
// every manager's hands (the overlays, the banners) keeps its own size: Qt
// hears of its own size, never the other, and it asks for it back, twice
// at most for the same pair. While the X window reaches beyond both its
// own size and its screen, nothing of it is drawn and Qt hears its own
// size: the graphics driver's buffers follow the X window's size, and one
// 65534 pixels square does not fit in memory.
//
// Only X windows have these hints; elsewhere nothing here does anything.
// Threads: main thread (Qt writes the hints and reads X events there).

#include <QPoint>
#include <QSize>

#include <cstdint>

class QWindow;

namespace SizeHints {

// WM_SIZE_HINTS as the window manager reads it: 18 32-bit fields.
struct Hints {
    uint32_t flags = 0;
    int32_t x = 0, y = 0;
    int32_t width = 0, height = 0;
    int32_t minWidth = 0, minHeight = 0;
    int32_t maxWidth = 0, maxHeight = 0;
    int32_t widthInc = 0, heightInc = 0;
    int32_t minAspectNum = 0, minAspectDen = 0;
    int32_t maxAspectNum = 0, maxAspectDen = 0;
    int32_t baseWidth = 0, baseHeight = 0;
    uint32_t winGravity = 0;
};
static_assert(sizeof(Hints) == 18 * 4, "WM_SIZE_HINTS is 18 32-bit fields");

// Which fields of Hints are set.
enum Flag : uint32_t {
    KUserPosition = 1,
    KUserSize = 2,
    KProgramPosition = 4,
    KProgramSize = 8,
    KMinSize = 16,
    KMaxSize = 32,
    KResizeInc = 64,
    KAspect = 128,
    KBaseSize = 256,
    KWinGravity = 512,
};

// What the window itself asked for.
struct Wish {
    bool ownSize = false;    // keeps the size it is given (keepOwnSize)
    bool increment = false;  // set a size increment of its own
};

// The hints to write in place of what Qt wrote: without a wished
// increment, no increment and no base; with one, the base no less than 0;
// for a window that keeps its own size and whose hints carry a size,
// minimum and maximum that size and no increment.
Hints sound(const Hints& written, const Wish& wish);

// The window keeps its own size from now on: its hints say that size, and
// it keeps to it whatever the manager does (see above). Written again at
// once when the window already has a native window.
void keepOwnSize(QWindow* window);
bool keepsOwnSize(const QWindow* window);

// Reads the hints the X server holds for the window; false without X or
// without hints.
bool readHints(QWindow* window, Hints* out);

// How a window that keeps its own size answers the size the X server says
// it has: for the size it asked for (its own), the size it got, and the
// last other size it was given with how often it asked for its own back.
template <typename Value>
struct Insisting {
    Value own, got;
    int asks = 0;
};
using Insistence = Insisting<QSize>;
struct Answer {
    bool keepOwn = false;   // Qt hears the window's own size, not the one given
    bool askAgain = false;  // the window asks for its own size once more
};
// managed: a window manager holds the window (not override-redirect);
// beyond: the size given reaches beyond both the window's own and the
// desktop's. Updates *state.
Answer answer(Insistence* state, const QSize& own, const QSize& got, bool managed, bool beyond);
// The same for the place of a window a manager holds, as the manager
// reports it: whether it asks for its own place once more (once for the
// same pair of places). A manager may put a window it maps elsewhere than
// asked (i3 puts an undecorated one where its title bar would have been);
// one that moves it again when asked gets it there, one that insists keeps
// it where it wants. Updates *state.
bool askPlaceAgain(Insisting<QPoint>* state, const QPoint& own, const QPoint& got);

}  // namespace SizeHints
