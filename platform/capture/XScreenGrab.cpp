/*
 * Keeps a caller's picture of the X root window current by fetching the rectangles that were drawn
 * to. open connects, checks extensions and pixel layout, makes one screen-sized image (shared
 * memory if it can, plain otherwise) and asks for damage events. readEvents gathers damage in
 * mPending; refresh clips it to mArea, and grabRect and copyIn fetch and convert each rectangle. A
 * new root size sets mResized, after which refresh grabs nothing until followSize has rebuilt the
 * images. Failed X requests show up in one flag shared by the whole process.
 */
#include "platform/capture/XScreenGrab.h"

#include "platform/capture/XExcludedWindows.h"
#include "platform/display/XDisplays.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace platform::capture::x11 {
namespace {

// Set by the error handler; read after attaching MIT-SHM.
std::atomic<bool> gXError{false};

// Xlib ignores the return value. The flag says that some request failed, not which one, so a user
// clears it, sends the request, waits for the server's answer and then reads it.
int noteError(Display*, XErrorEvent*) {
    gXError = true;
    return 0;
}

// Each side is widened before the product: 50000 by 50000 is 2.5 billion, more than an int32_t
// holds.
int64_t area(const GrabRect& r) {
    return int64_t(r.x2 - r.x1) * int64_t(r.y2 - r.y1);
}

GrabRect unite(const GrabRect& a, const GrabRect& b) {
    return {std::min(a.x1, b.x1), std::min(a.y1, b.y1), std::max(a.x2, b.x2), std::max(a.y2, b.y2)};
}

// The comparisons include equality, so rectangles that share just an edge or a corner count as
// touching: x 0 to 10 and x 10 to 20 are joined although no pixel lies in both.
bool touches(const GrabRect& a, const GrabRect& b) {
    return a.x1 <= b.x2 && b.x1 <= a.x2 && a.y1 <= b.y2 && b.y1 <= a.y2;
}

// Copies width x height pixels of 32-bit rows, forcing alpha to 255.
void copyOpaque(const uint8_t* src, size_t srcRowBytes, uint8_t* dst, size_t dstRowBytes, int width,
                int height) {
    // The two strides are separate because the server pads its rows by its own rule while the
    // picture has the caller's row length.
    for (int y = 0; y < height; ++y) {
        const uint32_t* s = reinterpret_cast<const uint32_t*>(src + size_t(y) * srcRowBytes);
        uint32_t* d = reinterpret_cast<uint32_t*>(dst + size_t(y) * dstRowBytes);
        for (int x = 0; x < width; ++x)
            d[x] = s[x] | 0xFF000000u;
    }
}

// The default screen's visual and the ZPixmap format of its depth.
PixelLayout layoutOf(Display* display) {
    const int screen = DefaultScreen(display);
    const Visual* visual = DefaultVisual(display, screen);
    PixelLayout layout;
    layout.depth = DefaultDepth(display, screen);
    layout.visualClass = VisualClass(visual->c_class);
    layout.redMask = uint32_t(visual->red_mask);
    layout.greenMask = uint32_t(visual->green_mask);
    layout.blueMask = uint32_t(visual->blue_mask);
    layout.msbFirst = ImageByteOrder(display) == MSBFirst;
    layout.colormapSize = visual->map_entries;
    // The pixel size has to be looked up, as it can exceed the depth: depth 24 commonly takes 32
    // bits. If no format lists the depth, bitsPerPixel stays 0 and PixelConverter::setup refuses
    // the layout.
    int count = 0;
    if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count)) {
        for (int i = 0; i < count; ++i)
            if (formats[i].depth == layout.depth) layout.bitsPerPixel = formats[i].bits_per_pixel;
        XFree(formats);
    }
    return layout;
}

// Falls back to 32 for an unlisted depth or a pad that is not positive, so serverRowBytes cannot
// divide by zero.
int scanlinePadOf(Display* display, int depth) {
    int pad = 32, count = 0;
    if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count)) {
        for (int i = 0; i < count; ++i)
            if (formats[i].depth == depth) pad = formats[i].scanline_pad;
        XFree(formats);
    }
    return pad > 0 ? pad : 32;
}

}  // namespace

// Made for colormapped screens alone; elsewhere mColormap stays null and checkColormap returns at
// once. query carries both the question and the answer of XQueryColors: open writes the pixel
// numbers once, and each read overwrites the colours. cells keeps the last colours to compare
// with.
struct XScreenGrab::ColormapState {
    unsigned long defaultColormap = 0;
    unsigned long colormap = 0;  // the installed colormap whose colours show
    bool listStale = true;       // the installed colormaps may have changed
    int count = 0;               // cells read
    XColor query[PixelConverter::KMaxCells]{};
    ColormapCell cells[PixelConverter::KMaxCells]{};
    bool known = false;  // cells holds what the colormap held at the last read
    std::chrono::steady_clock::time_point lastCheck{};
};

// Joins rectangles into bounding boxes, so the set stays within KMaxGrabRects and loses no damaged
// pixel, at the price of sometimes covering undamaged ones. Empty or inverted rectangles are
// dropped, which readEvents relies on after clipping.
void GrabRects::add(GrabRect rect) {
    if (rect.x1 >= rect.x2 || rect.y1 >= rect.y2) return;
    // Swallow every rectangle the new one touches, repeatedly, so the set
    // stays disjoint enough that no pixel is grabbed twice in the common case.
    for (int i = 0; i < count;) {
        // The last rectangle fills the gap, and the scan restarts because the grown box may reach
        // one already passed. Holding (0,0)-(10,10) and (20,0)-(30,30), a new (5,20)-(20,30)
        // misses the first, joins the second into (5,0)-(30,30), and that now touches the first.
        if (touches(rects[i], rect)) {
            rect = unite(rects[i], rect);
            rects[i] = rects[--count];
            i = 0;
        } else {
            ++i;
        }
    }
    if (count < KMaxGrabRects) {
        rects[count++] = rect;
        return;
    }
    // The set is full and the new rectangle touches none of it, so it joins the one whose box
    // grows least in area.
    int best = 0;
    int64_t bestGrowth = INT64_MAX;
    for (int i = 0; i < count; ++i) {
        const int64_t growth = area(unite(rects[i], rect)) - area(rects[i]);
        if (growth < bestGrowth) {
            bestGrowth = growth;
            best = i;
        }
    }
    const GrabRect merged = unite(rects[best], rect);
    rects[best] = rects[--count];
    // The merged box may touch others by now, so it goes through add again. A slot has just been
    // freed, so that call finds room and does not get here a second time.
    add(merged);
}

void GrabRects::addAll(const GrabRects& other) {
    for (int i = 0; i < other.count; ++i)
        add(other.rects[i]);
}

// Held on the heap because the shared image keeps a pointer to info: moving the unique_ptr into
// mShm leaves that address valid.
struct XScreenGrab::ShmState {
    XShmSegmentInfo info{};
    bool attached = false;
};

std::unique_ptr<XScreenGrab> XScreenGrab::open(bool allowShm, std::string* error) {
    const auto fail = [error](const char* text) {
        if (error) *error = text;
        return nullptr;
    };
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return fail("XScreenGrab::open: DISPLAY is not set");
    Display* display = XOpenDisplay(name);
    if (!display) return fail("XScreenGrab::open: cannot reach the X display");
    platform::display::x11::endProcessOnLostConnection();
    // The object owns the connection from here on, so each failing return below closes it through
    // the destructor.
    std::unique_ptr<XScreenGrab> self(new XScreenGrab(display));
    int errorBase = 0;
    // The server hands out extension event numbers at run time, so the base is kept for readEvents
    // to recognise damage events by.
    if (!XDamageQueryExtension(display, &self->mDamageEventBase, &errorBase)) {
        return fail("XScreenGrab::open: the X server has no DAMAGE extension");
    }
    int fixesEvent = 0;
    if (!XFixesQueryExtension(display, &fixesEvent, &errorBase)) {
        return fail("XScreenGrab::open: the X server has no XFIXES extension");
    }
    // X errors (a grab racing a screen change) fail the request they belong
    // to; Xlib's default handler would end the process instead.
    XSetErrorHandler(noteError);
    // Both extensions expect a client to state its version before it sends their other requests.
    // The numbers that come back are not used.
    int major = 0, minor = 0;
    XDamageQueryVersion(display, &major, &minor);
    XFixesQueryVersion(display, &major, &minor);
    const int screen = DefaultScreen(display);
    self->mRoot = RootWindow(display, screen);
    self->mWidth = DisplayWidth(display, screen);
    self->mHeight = DisplayHeight(display, screen);
    const int depth = DefaultDepth(display, screen);
    self->mLayout = layoutOf(display);
    std::string why;
    if (!self->mConverter.setup(self->mLayout, &why)) {
        const std::string text = "XScreenGrab::open: the X screen is " + describe(self->mLayout) +
                                 ", which cannot be captured: " + why;
        if (error) *error = text;
        return nullptr;
    }
    self->mScanlinePad = scanlinePadOf(display, depth);
    self->mAllowShm = allowShm;
    if (!self->makeImages(error)) return nullptr;
    // Raw reports arrive for each drawing operation, even over an area already reported, so no
    // XDamageSubtract is needed to keep them coming.
    self->mDamage = XDamageCreate(display, self->mRoot, XDamageReportRawRectangles);
    // Top-level windows coming and going, in order with the damage they
    // cause: the windows the picture leaves out follow them. The root's own
    // configure events say the screen changed its size. A colormapped
    // screen also hears of colormaps installed in place of the root's.
    long events = SubstructureNotifyMask | StructureNotifyMask;
    if (self->mConverter.colormapped()) {
        events |= ColormapChangeMask;
        auto colormap = std::make_unique<ColormapState>();
        colormap->defaultColormap = colormap->colormap = DefaultColormap(display, screen);
        // Clamped because query and cells have KMaxCells entries.
        colormap->count = std::clamp(self->mLayout.colormapSize, 0, PixelConverter::KMaxCells);
        for (int i = 0; i < colormap->count; ++i)
            colormap->query[i].pixel = static_cast<unsigned long>(i);
        self->mColormap = std::move(colormap);
    }
    // Selected before the scan, so a window mapped between the two requests still sends an event.
    // The other order could miss it.
    XSelectInput(display, self->mRoot, events);
    self->mExcluded = std::make_unique<XExcludedWindows>(display, self->mRoot, self->mWidth, self->mHeight);
    self->mExcluded->scan();
    // On a colormapped screen this first read gives the converter its colours and queues the whole
    // screen.
    self->checkColormap(true);
    // Waits until the server has handled the requests above, so damage reports are running when
    // open returns.
    XSync(display, False);
    return self;
}

// Uses a short-lived connection of its own. A screen that cannot be captured still returns true,
// with capturable false and the reason in refusal; false means that no display could be asked.
bool XScreenGrab::describeScreen(ScreenFormat* out, std::string* error) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        if (error) *error = "XScreenGrab::describeScreen: DISPLAY is not set";
        return false;
    }
    Display* display = XOpenDisplay(name);
    if (!display) {
        if (error) *error = "XScreenGrab::describeScreen: cannot reach the X display";
        return false;
    }
    platform::display::x11::endProcessOnLostConnection();
    const int screen = DefaultScreen(display);
    out->width = DisplayWidth(display, screen);
    out->height = DisplayHeight(display, screen);
    out->layout = layoutOf(display);
    XCloseDisplay(display);
    PixelConverter converter;
    out->refusal.clear();
    out->capturable = converter.setup(out->layout, &out->refusal);
    return true;
}

// Takes over the connection: the destructor closes it.
XScreenGrab::XScreenGrab(_XDisplay* display) : mDisplay(display) {}

// Leaves exactly one of mShmImage and mPlainImage set on success. It expects both to be null, as
// after freeImages, and the size, layout and scanline pad to be known. The image covers the whole
// screen, so any clipped rectangle fits into it.
bool XScreenGrab::makeImages(std::string* error) {
    const auto fail = [error](const char* text) {
        if (error) *error = text;
        return false;
    };
    Visual* visual = DefaultVisual(mDisplay, DefaultScreen(mDisplay));
    const int depth = mLayout.depth;
    // One picture row of scratch space, for copyIn to convert into before left-out windows are
    // masked.
    mRow.resize(size_t(mWidth));
    const int bitsPerPixel = mLayout.bitsPerPixel;

    if (mAllowShm && XShmQueryExtension(mDisplay)) {
        auto shm = std::make_unique<ShmState>();
        XImage* image = XShmCreateImage(mDisplay, visual, unsigned(depth), ZPixmap, nullptr, &shm->info,
                                        unsigned(mWidth), unsigned(mHeight));
        // The converter was set up for this pixel size; an image with another one would be
        // misread.
        if (image && image->bits_per_pixel == bitsPerPixel) {
            shm->info.shmid =
                shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(image->height), IPC_CREAT | 0600);
            if (shm->info.shmid >= 0) {
                shm->info.shmaddr = image->data = static_cast<char*>(shmat(shm->info.shmid, nullptr, 0));
                shm->info.readOnly = False;
                if (shm->info.shmaddr != reinterpret_cast<char*>(-1)) {
                    // A refused attach, as from a server on another machine, comes back as an X
                    // error and not as a return value. XSync waits for the server's answer so that
                    // the flag is meaningful when it is read.
                    gXError = false;
                    XShmAttach(mDisplay, &shm->info);
                    XSync(mDisplay, False);
                    shm->attached = !gXError;
                }
                // Marked for removal now: the segment goes when both sides detach.
                shmctl(shm->info.shmid, IPC_RMID, nullptr);
            }
        }
        if (shm->attached) {
            mShmImage = image;
            mShm = std::move(shm);
        } else {
            // shmat reports failure as -1, while null means it was not reached. Neither may go to
            // shmdt.
            if (shm->info.shmaddr && shm->info.shmaddr != reinterpret_cast<char*>(-1))
                shmdt(shm->info.shmaddr);
            if (image) {
                image->data = nullptr;
                XDestroyImage(image);
            }
        }
    }
    if (!mShmImage) {
        // Xlib pads the rows as the server does; the pixels follow.
        XImage* image = XCreateImage(mDisplay, visual, unsigned(depth), ZPixmap, 0, nullptr, unsigned(mWidth),
                                     unsigned(mHeight), mScanlinePad, 0);
        if (!image || image->bits_per_pixel != bitsPerPixel) {
            if (image) XDestroyImage(image);
            return fail("XScreenGrab: cannot make an image of the screen's pixels");
        }
        mPlainPixels = static_cast<uint8_t*>(std::calloc(size_t(image->bytes_per_line) * size_t(mHeight), 1));
        image->data = reinterpret_cast<char*>(mPlainPixels);
        // Stored before the allocation is checked, so that freeImages releases the image if there
        // was no memory for its pixels.
        mPlainImage = image;
        if (!mPlainPixels) return fail("XScreenGrab: cannot hold the screen's pixels");
    }
    return true;
}

// The server detaches first, and XSync waits for that before the segment is unmapped here. All
// pointers end up null, so a second call does nothing and makeImages may follow.
void XScreenGrab::freeImages() {
    if (mShmImage) {
        XShmDetach(mDisplay, &mShm->info);
        XSync(mDisplay, False);
        XImage* image = static_cast<XImage*>(mShmImage);
        image->data = nullptr;
        XDestroyImage(image);
        shmdt(mShm->info.shmaddr);
        mShmImage = nullptr;
        mShm.reset();
    }
    // XDestroyImage frees the data an image points to. Clearing the pointer leaves mPlainPixels to
    // the one free below.
    if (mPlainImage) {
        XImage* image = static_cast<XImage*>(mPlainImage);
        image->data = nullptr;  // freed below
        XDestroyImage(image);
        mPlainImage = nullptr;
    }
    std::free(mPlainPixels);
    mPlainPixels = nullptr;
}

// Whatever still needs the connection goes before XCloseDisplay.
XScreenGrab::~XScreenGrab() {
    if (mDamage) XDamageDestroy(mDisplay, mDamage);
    freeImages();
    mExcluded.reset();
    XCloseDisplay(mDisplay);
}

// For waiting until the server sends something. Events that Xlib has already queued do not make
// the descriptor readable, so call pollDamage before waiting on it.
int XScreenGrab::fd() const {
    return ConnectionNumber(mDisplay);
}

// Tells whether damage is waiting, including what earlier calls left; refresh is what takes it. A
// colormap event read here takes effect at the next call, since the colormap is checked first.
bool XScreenGrab::pollDamage() {
    checkColormap(false);
    readEvents();
    return mPending.count > 0;
}

// X sends no event when a cell of a colormap changes its colour, so the cells are read again at
// intervals of KColormapCheckMs. force skips the interval, and resetting lastCheck makes the next
// call due.
void XScreenGrab::checkColormap(bool force) {
    if (!mColormap) return;
    ColormapState& c = *mColormap;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - c.lastCheck < std::chrono::milliseconds(KColormapCheckMs)) return;
    c.lastCheck = now;
    if (c.listStale) {
        // The colours shown are those of an installed colormap: the root's
        // own while it is installed, else the first one installed.
        c.listStale = false;
        c.colormap = c.defaultColormap;
        int count = 0;
        if (Colormap* installed = XListInstalledColormaps(mDisplay, mRoot, &count)) {
            bool rootInstalled = false;
            for (int i = 0; i < count; ++i)
                rootInstalled = rootInstalled || installed[i] == c.defaultColormap;
            if (!rootInstalled && count > 0) c.colormap = installed[0];
            XFree(installed);
        }
    }
    gXError = false;
    // Waits for the server's reply, so an error has reached noteError before the flag is read.
    XQueryColors(mDisplay, c.colormap, c.query, c.count);
    if (gXError) {
        // The installed colormap went away, or is one of another visual:
        // the root's own is read instead until the installed ones change.
        if (c.colormap != c.defaultColormap) {
            // The reset of lastCheck lets the next call read the root's colormap without waiting
            // out the interval. Until then the converter keeps the colours it had.
            c.colormap = c.defaultColormap;
            c.lastCheck = {};
        }
        return;
    }
    // The first successful read counts as a change even if all its cells are black, like the
    // initial ones, so that the whole screen is queued.
    bool changed = !c.known;
    for (int i = 0; i < c.count; ++i) {
        const ColormapCell cell{c.query[i].red, c.query[i].green, c.query[i].blue};
        if (cell.red != c.cells[i].red || cell.green != c.cells[i].green || cell.blue != c.cells[i].blue) {
            c.cells[i] = cell;
            changed = true;
        }
    }
    if (!changed) return;
    c.known = true;
    mConverter.setColormap(c.cells, c.count);
    // The picture holds colours, not indices: every pixel is taken again.
    mPending.add({0, 0, mWidth, mHeight});
}

// Empties the event queue in the server's order and sorts it: colormap and size changes are just
// marked, damage goes to mPending, and the rest goes to the left-out windows. It also runs in the
// middle of a grab, from copyIn, so mPending can grow while refresh is working.
void XScreenGrab::readEvents() {
    while (XPending(mDisplay) > 0) {
        XEvent event;
        XNextEvent(mDisplay, &event);
        if (event.type == ColormapNotify) {
            if (mColormap) {
                mColormap->listStale = true;
                mColormap->lastCheck = {};
            }
            continue;
        }
        // A child's configure event arrives here too, through SubstructureNotify. The window field
        // tells the two apart, and the child's goes on to mExcluded.
        if (event.type == ConfigureNotify && event.xconfigure.window == mRoot) {
            if (event.xconfigure.width != mWidth || event.xconfigure.height != mHeight) mResized = true;
            continue;
        }
        if (event.type != mDamageEventBase + XDamageNotify) {
            if (mExcluded) mExcluded->note(event);
            continue;
        }
        const XRectangle& a = reinterpret_cast<XDamageNotifyEvent&>(event).area;
        // Damage may reach past the screen: x from -5 to 20 becomes 0 to 20. An area wholly
        // outside turns empty or inverted, and add drops it.
        GrabRect rect{a.x, a.y, a.x + int32_t(a.width), a.y + int32_t(a.height)};
        rect.x1 = std::max(rect.x1, 0);
        rect.y1 = std::max(rect.y1, 0);
        rect.x2 = std::min(rect.x2, mWidth);
        rect.y2 = std::min(rect.y2, mHeight);
        mPending.add(rect);
    }
}

// Rounds the row's bits up to whole pads, then turns them into bytes. Five 24-bit pixels are 120
// bits, which a pad of 32 makes 4 units, or 16 bytes.
size_t XScreenGrab::serverRowBytes(int w) const {
    const size_t bits = size_t(w) * size_t(mLayout.bitsPerPixel);
    const size_t pad = size_t(mScanlinePad);
    return (bits + pad - 1) / pad * (pad / 8);
}

// r must be non-empty and lie within the screen, as refresh ensures by clipping. On failure dest
// is untouched, since copyIn runs after the server's reply has succeeded.
bool XScreenGrab::grabRect(const GrabRect& r, uint8_t* dest, size_t rowBytes) {
    const int w = r.x2 - r.x1;
    const int h = r.y2 - r.y1;
    if (mShmImage) {
        // The one shared image is reshaped to the rectangle, so the server
        // writes just w x h pixels at the start of the segment.
        XImage* image = static_cast<XImage*>(mShmImage);
        const int fullWidth = image->width, fullHeight = image->height, fullRow = image->bytes_per_line;
        const size_t row = serverRowBytes(w);
        image->width = w;
        image->height = h;
        image->bytes_per_line = int(row);
        const bool ok = XShmGetImage(mDisplay, mRoot, image, r.x1, r.y1, AllPlanes);
        // Put back before the result is looked at, so a failed grab does not leave the image in
        // the small shape.
        image->width = fullWidth;
        image->height = fullHeight;
        image->bytes_per_line = fullRow;
        if (!ok) return false;
        copyIn(reinterpret_cast<const uint8_t*>(image->data), row, r, dest, rowBytes);
        return true;
    }
    XImage* image = static_cast<XImage*>(mPlainImage);
    if (!XGetSubImage(mDisplay, mRoot, r.x1, r.y1, unsigned(w), unsigned(h), AllPlanes, ZPixmap, image, r.x1,
                      r.y1)) {
        return false;
    }
    // XGetSubImage writes the rectangle at its own place in the full-size image, so the source
    // starts there and not at the first byte. With 400-byte rows and 4-byte pixels, (4, 10) starts
    // at byte 4016.
    const size_t srcRow = size_t(image->bytes_per_line);
    copyIn(mPlainPixels + size_t(r.y1) * srcRow + size_t(r.x1) * size_t(mConverter.bytesPerPixel()), srcRow,
           r, dest, rowBytes);
    return true;
}

// src points at the first pixel of r, while dest points at root pixel (0, 0), so r's position is
// added on the dest side alone. Pixels are copied, converted straight into dest, or, with windows
// to leave out, passed through copyRow.
void XScreenGrab::copyIn(const uint8_t* src, size_t srcRowBytes, const GrabRect& r, uint8_t* dest,
                         size_t rowBytes) {
    // The events up to the server's copy: a window mapped before it is
    // known now, and its pixels in src are not taken.
    readEvents();
    // Taken after readEvents, which may have just changed the list.
    const bool excluded = mExcluded->count() > 0;
    const int w = r.x2 - r.x1;
    if (!excluded && mConverter.plainBgrx()) {
        copyOpaque(src, srcRowBytes, dest + size_t(r.y1) * rowBytes + size_t(r.x1) * 4, rowBytes, w,
                   r.y2 - r.y1);
        return;
    }
    for (int32_t y = r.y1; y < r.y2; ++y) {
        const uint8_t* s = src + size_t(y - r.y1) * srcRowBytes;
        uint32_t* d = reinterpret_cast<uint32_t*>(dest + size_t(y) * rowBytes) + r.x1;
        if (!excluded) {
            mConverter.convertRow(s, d, w);
            continue;
        }
        const uint32_t* row = reinterpret_cast<const uint32_t*>(s);
        // copyRow expects 32-bit picture pixels starting at x1. Plain BGRX rows already have that
        // form, and copyRow sets their alpha; other layouts are converted into mRow first.
        if (!mConverter.plainBgrx()) {
            mConverter.convertRow(s, mRow.data(), w);
            row = mRow.data();
        }
        mExcluded->copyRow(row, d, y, r.x1, r.x2);
    }
}

// To be called once refresh has returned false for a new size; the caller's next dest must then be
// laid out for that size.
bool XScreenGrab::followSize(std::string* error) {
    // Cleared before the server is asked, so a further change read later sets it again.
    mResized = false;
    Window rootReturn = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    // Asks the server, because DisplayWidth and DisplayHeight keep the values from when the
    // connection was opened.
    if (!XGetGeometry(mDisplay, mRoot, &rootReturn, &x, &y, &width, &height, &border, &depth) || width == 0 ||
        height == 0) {
        if (error) *error = "XScreenGrab: cannot read the root window's size";
        return false;
    }
    if (int(width) == mWidth && int(height) == mHeight) return true;
    // The old images go first: makeImages skips the plain image while mShmImage is set.
    freeImages();
    mWidth = int(width);
    mHeight = int(height);
    if (!makeImages(error)) return false;
    mExcluded->resize(mWidth, mHeight);
    // Every pixel is taken again at the new size.
    mPending.clear();
    mPending.add({0, 0, mWidth, mHeight});
    return true;
}

// Brings dest up to date and lists in refreshed the areas to show again. whole takes all of mArea
// whatever the damage. A false return means either a changed screen size, with refreshed empty, or
// a grab that failed.
bool XScreenGrab::refresh(uint8_t* dest, size_t rowBytes, bool whole, GrabRects* refreshed) {
    pollDamage();
    if (mResized) {
        // The screen is no longer the size dest is laid out for: nothing is
        // grabbed until the caller has followed it.
        refreshed->clear();
        return false;
    }
    // Only the area the caller shows, within the screen.
    const GrabRect area{std::max(mArea.x1, 0), std::max(mArea.y1, 0), std::min(mArea.x2, mWidth),
                        std::min(mArea.y2, mHeight)};
    const auto inArea = [&area](const GrabRect& r, GrabRect* clipped) {
        *clipped = {std::max(r.x1, area.x1), std::max(r.y1, area.y1), std::min(r.x2, area.x2),
                    std::min(r.y2, area.y2)};
        return clipped->x1 < clipped->x2 && clipped->y1 < clipped->y2;
    };
    GrabRects todo;
    GrabRect clipped;
    if (whole) {
        if (inArea({0, 0, mWidth, mHeight}, &clipped)) todo.add(clipped);
    } else {
        for (int i = 0; i < mPending.count; ++i) {
            if (inArea(mPending.rects[i], &clipped)) todo.add(clipped);
        }
    }
    mPending.clear();
    bool ok = true;
    for (int i = 0; i < todo.count && ok; ++i)
        ok = grabRect(todo.rects[i], dest, rowBytes);
    // Damage that arrived during the grab may or may not be in the picture:
    // report it now and grab it again next time.
    readEvents();
    refreshed->clear();
    refreshed->addAll(todo);
    for (int i = 0; i < mPending.count; ++i) {
        if (inArea(mPending.rects[i], &clipped)) refreshed->add(clipped);
    }
    return ok;
}

// False when the pointer is on another screen than mRoot's; x and y then keep their values.
bool XScreenGrab::pointer(int32_t* x, int32_t* y) {
    Window rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    if (!XQueryPointer(mDisplay, mRoot, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask))
        return false;
    *x = rootX;
    *y = rootY;
    return true;
}

}  // namespace platform::capture::x11
