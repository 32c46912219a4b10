#pragma once
// The X server's screen as a capture source: X Damage on the root window
// says which areas changed, and XShmGetImage (XGetSubImage where MIT-SHM
// cannot be used) copies just those areas into the caller's persistent
// 32-bit BGRA picture, with alpha forced to 255. Screens of other depths
// and layouts are converted on the way (XPixelFormat.h); a colormapped
// screen's colormap is read again every KColormapCheckMs (X reports no
// change of a cell's colour), and a change of it refreshes the whole
// picture.
//
// Damage is exact in the sense the frame writer needs: every pixel that
// differs between two consecutive refreshes lies in the rectangles the later
// one reports. Drawing whose damage event arrives while the grab runs is
// reported with this refresh and grabbed again with the next.
//
// Windows whose sharing type is none (the tray's status banners) are left
// out of the picture (XExcludedWindows): the area one covers keeps the
// pixels it had before the window came, for as long as it is mapped.
//
// The screen may change its size (RandR): the grab hears of it from the
// root's configure events, grabs nothing until its caller follows the new
// size (followSize), and then takes the whole screen again.
//
// One connection per object. Not thread-safe: one thread (the stream's)
// calls everything. Nothing is allocated per refresh on the MIT-SHM path.

#include "platform/capture/XPixelFormat.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct _XDisplay;

namespace platform::capture::x11 {

class XExcludedWindows;

// A half-open rectangle in root pixels.
struct GrabRect {
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// A set of at most KMaxGrabRects rectangles; adding merges overlapping or
// touching ones, and past capacity merges where the union grows least.
constexpr int KMaxGrabRects = 16;
struct GrabRects {
    GrabRect rects[KMaxGrabRects];
    int count = 0;
    void clear() { count = 0; }
    void add(GrabRect rect);
    void addAll(const GrabRects& other);
};

// DISPLAY's default screen as the grab would take it.
struct ScreenFormat {
    int width = 0, height = 0;
    PixelLayout layout;
    bool capturable = false;
    std::string refusal;  // why not, when not capturable (PixelConverter::setup)
};

class XScreenGrab {
public:
    // How often a colormapped screen's colours are read again.
    static constexpr int KColormapCheckMs = 250;

    // Opens DISPLAY (null and *error when it cannot be reached, lacks X
    // Damage or X Fixes, or its screen's pixels cannot be converted).
    // With allowShm false, or when MIT-SHM cannot be attached, grabs go
    // through XGetSubImage.
    static std::unique_ptr<XScreenGrab> open(bool allowShm, std::string* error);
    // Looks at DISPLAY's default screen without grabbing: its size, pixel
    // layout and whether open() could convert it. False with *error when
    // DISPLAY is unset or cannot be reached.
    static bool describeScreen(ScreenFormat* out, std::string* error);
    ~XScreenGrab();

    int width() const { return mWidth; }
    int height() const { return mHeight; }
    bool usesShm() const { return mShmImage != nullptr; }
    const PixelLayout& layout() const { return mLayout; }
    // The screen's pixels are colormap indices: its colours are read again
    // by pollDamage every KColormapCheckMs, so it must be called that often.
    bool colormapped() const { return mConverter.colormapped(); }
    // The connection's descriptor: readable when events may be waiting.
    int fd() const;

    // Reads the damage events that arrived (and, when due, the colormap of
    // a colormapped screen). True when damage is pending.
    bool pollDamage();
    bool damagePending() const { return mPending.count > 0; }

    // The root window's configure events (read by pollDamage) say the
    // screen's size changed since it was last followed.
    bool resized() const { return mResized; }
    // Takes the screen's size now (the root's geometry): width() and
    // height() change, the images are made anew for it and the whole screen
    // is pending. False (with *error) when X gives no size or no image; the
    // grab is then unusable.
    bool followSize(std::string* error);

    // The part of the screen the caller shows, in root pixels (clipped to the
    // screen): refreshes take nothing outside it. The whole screen until set.
    void setArea(const GrabRect& area) { mArea = area; }

    // Copies the pending damage (the whole screen when whole) into dest,
    // rows of rowBytes for width() x height() pixels, and reports in
    // *refreshed the rectangles this refresh covers; what a left-out window
    // covers keeps the pixels dest held. False when X failed (the picture
    // may be partly refreshed), and, grabbing nothing, while resized().
    bool refresh(uint8_t* dest, size_t rowBytes, bool whole, GrabRects* refreshed);

    // The pointer position on the root (false when it is on another screen).
    bool pointer(int32_t* x, int32_t* y);

    XScreenGrab(const XScreenGrab&) = delete;
    XScreenGrab& operator=(const XScreenGrab&) = delete;

private:
    explicit XScreenGrab(_XDisplay* display);
    // The images the grabs go through, for mWidth x mHeight pixels: MIT-SHM
    // when mAllowShm and the server can attach, else a plain one.
    bool makeImages(std::string* error);
    void freeImages();
    // The events that arrived, damage among them.
    void readEvents();
    // A colormapped screen: reads its colormap when due (or at once with
    // force) and, when a colour changed, makes the whole screen pending.
    void checkColormap(bool force);
    bool grabRect(const GrabRect& rect, uint8_t* dest, size_t rowBytes);
    // Bytes of one row of w pixels as the X server writes them.
    size_t serverRowBytes(int w) const;
    // Converts w x h pixels of the screen's layout from src into dest at
    // rect's place, opaque, leaving what a left-out window covers as it was.
    void copyIn(const uint8_t* src, size_t srcRowBytes, const GrabRect& rect, uint8_t* dest, size_t rowBytes);

    _XDisplay* mDisplay;
    unsigned long mRoot = 0;
    unsigned long mDamage = 0;
    int mDamageEventBase = 0;
    int mWidth = 0;
    int mHeight = 0;
    bool mResized = false;  // the root's size differs from mWidth x mHeight
    bool mAllowShm = true;
    PixelLayout mLayout;
    PixelConverter mConverter;
    int mScanlinePad = 32;       // bits each server row is padded to
    std::vector<uint32_t> mRow;  // one converted row, for left-out windows
    struct ColormapState;
    std::unique_ptr<ColormapState> mColormap;  // colormapped screens only
    struct ShmState;
    std::unique_ptr<ShmState> mShm;
    void* mShmImage = nullptr;    // XImage over the shared segment
    void* mPlainImage = nullptr;  // XImage over mPlainPixels (no MIT-SHM)
    uint8_t* mPlainPixels = nullptr;
    GrabRects mPending;
    GrabRect mArea{0, 0, INT32_MAX, INT32_MAX};
    // The windows left out of the picture.
    std::unique_ptr<XExcludedWindows> mExcluded;
};

}  // namespace platform::capture::x11
