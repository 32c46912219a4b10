#pragma once
// The abstract screen-capture back end. The engine core makes one with
// create(), calls init() and hands it to the frame bus, which owns it from then
// on and destroys it when it is replaced or when the bus goes away.
//
// Threads: the frame bus producer thread calls the capture operations with the
// bus's capture mutex held, in this order per frame: frameWaitSupported,
// setFrameIntervalUs (when the interval changed), then waitForFrame WITHOUT
// the lock (when waiting is supported), then getDamagedRegion,
// getMovedRegions, captureScreen and pointerGeometry. The server's ticks and
// the sessions query the geometry and cursor operations under the same mutex
// (mostly by try-lock). Apart from waitForFrame, which may run while another
// thread is inside the back end and so must only read state and wait, a back
// end never runs two of its operations at once.
//
// The virtual operations are declared in a fixed order, which fixes each
// one's place in the virtual table: the destructor first, then init through
// hasResolutionChangeSys. Do not reorder them.

#include "engine/frame/Image.h"
#include "engine/frame/Rect.h"
#include "engine/frame/Region.h"
#include "engine/frame/ScreenMoves.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Tavro {

class SysCapture {
public:
    // Reads the current global pointer position into *x and *y; false when
    // the position is unavailable. A plain function so that the frame bus can
    // call it from any thread without holding the capture mutex.
    using PositionReader = bool (*)(int32_t* x, int32_t* y);

    // What the frame bus needs to turn the global pointer position into frame
    // pixels without calling the back end again. The bus zero-fills it and
    // sets scale to 1.0 before each pointerGeometry call, and treats it as
    // usable when the call returns true and read is not null.
    struct PointerGeometry {
        int32_t originX = 0;            // left edge of the captured display, in the reader's units
        int32_t originY = 0;            // top edge, in the reader's units
        Size native;                    // frame size in pixels: the bounds for "outside"
        PositionReader read = nullptr;  // null when unavailable
        double scale = 1.0;             // frame pixels per unit of the reader's coordinates
    };

    // Makes a capture back end, not yet initialised. Portable code cannot name
    // the platform back end, so the program (or a test) installs the maker
    // with setFactory at start-up; create() returns null while none is set.
    using Factory = std::unique_ptr<SysCapture> (*)();
    static std::unique_ptr<SysCapture> create();
    // Installs the maker used by create(); null removes it. Call it before any
    // thread calls create().
    static void setFactory(Factory factory);
    // True when screen capture is allowed. Defined with the platform back
    // ends (tavro_mac), which a caller must link.
    static bool checkPermission();

    SysCapture() = default;
    SysCapture(const SysCapture&) = delete;
    SysCapture& operator=(const SysCapture&) = delete;

    // Must release every operating-system resource.
    virtual ~SysCapture();

    // Prepares the back end; false on failure, and the caller then
    // deletes it.
    virtual bool init() = 0;
    // Releases what init acquired.
    virtual void clean() = 0;
    // Current output size of the capture; 0 x 0 when unknown.
    virtual Size getResolution() = 0;
    // Copies the pixels of rect of the current frame into image,
    // packed row after row; the caller sizes the image.
    virtual bool captureRect(const Rect& rect, Image* image) = 0;
    // Fills the given pooled frame with the newest screen, reshaping
    // it as needed; false when there is no frame to give.
    virtual bool captureScreen(Image* image) = 0;
    // The frame interval the readers want, in microseconds. Base:
    // does nothing.
    virtual void setFrameIntervalUs(int64_t us);
    // Whether waitForFrame can wait for a new frame. Base: false.
    virtual bool frameWaitSupported() const;
    // Waits up to ms milliseconds for a new frame; true when one is
    // pending. Called without the capture mutex. Base: false.
    virtual bool waitForFrame(int32_t ms);
    // The screen rectangle the capture covers. Base: 0, 0 and the
    // size from getResolution().
    virtual void getCaptureMonitorRect(int32_t& x, int32_t& y, int32_t& w, int32_t& h);
    // Damage of the frame about to be captured.
    virtual Region getDamagedRegion() = 0;
    // Screen moves of the frame about to be captured. Base: an empty
    // list, every field zero.
    virtual ScreenMoves getMovedRegions();
    // The current system cursor (image, 1-bit mask, hot spot).
    // Base: false, outputs untouched.
    virtual bool captureCursor(Image* image, std::vector<uint8_t>& mask, int32_t& hotX, int32_t& hotY);
    // The system cursor changed since the last call.
    virtual bool hasCursorChanged() = 0;
    // Pointer position in native pixels of the captured display.
    virtual void getCursorPos(int32_t& x, int32_t& y) = 0;
    // Fills the pointer geometry of the captured display. Base:
    // false, the record untouched.
    virtual bool pointerGeometry(PointerGeometry& geometry);
    // Identity of the current cursor; 0 when unknown. Base: 0.
    virtual uint64_t getCursorSeed() const;
    // Backing scale factor (pixels per point) of the captured display.
    virtual double getScaleFactor() const = 0;
    // With a capture resize set in both dimensions (GCaptureResizeW,
    // GCaptureResizeH) and a positive native size, the smaller of the two
    // resize / native ratios; otherwise 1.0.
    virtual double getCursorScaleFactor() const;
    // Native pixel size of the captured display. Base: 0 x 0.
    virtual Size getNativeResolution() const;
    // Changes the resize target at run time. Base: false.
    virtual bool setResize(int32_t w, int32_t h);
    // The system reported a size change of the captured display
    // since the last call.
    virtual bool hasResolutionChangeSys() = 0;
    // Called instead of captureScreen when getDamagedRegion and
    // getMovedRegions found nothing and the frame keeps its size: the back
    // end does the bookkeeping of a capture without copying pixels, and true
    // says it did. Base: false (the caller captures as before).
    virtual bool captureUnchanged();
    // As captureScreen, for an image that already holds the current frame
    // everywhere but in area: only area need be copied (the rest of image
    // may be left as it is). Base: captureScreen (the whole frame).
    virtual bool captureScreenArea(Image* image, const Region& area);
    // Called from another thread while init() runs, when what it makes is
    // no longer wanted (the engine stops): init's waits end soon and it
    // returns false, and the back end's end waits no longer than it must.
    // Thread-safe. Base: nothing (an init that does not wait).
    virtual void abandonInit();
    // The back end knows that it cannot capture now (no display is online
    // to capture), and stays so until it has a frame again. The frame bus
    // asks at every pass of its producer, also while no reader is attached,
    // so a back end may look for the loss here; it then takes back its
    // newest frame: a picture captured before the loss is not handed to a
    // reader as the live screen. Base: false.
    virtual bool captureLost();

    // What the server's cursor pass saw last of this capture: read and
    // written only by the pass, under the capture mutex. A new capture starts
    // at native 0 x 0, so the first pass counts as a scale change.
    double lastCursorScale = 1.0;
    double lastScale = 1.0;
    Size lastNativeSize;

    // Requests from the back end to the engine core's capture ticks. The
    // back end sets them; the ticks read and clear them under the bus's
    // capture mutex. sharingStopped (the person stopped sharing from the
    // system's controls) is taken with an atomic exchange.
    bool resolutionChanged = false;  // the frame geometry or the display scale changed
    bool rebuildRequested = false;   // the back end cannot recover by itself: replace it
    std::atomic<bool> sharingStopped{false};
};

}  // namespace Tavro
