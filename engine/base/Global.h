#pragma once
// Process-wide option switches of the engine. The option parser sets them once
// before any session starts; every other thread only reads them.

#include "engine/base/CaptureBackend.h"
#include "engine/base/CaptureTarget.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Tavro {

// Protocol and transport modes.
extern bool GVyMode;   // the tablet's own protocol mode: little-endian links, length-prefixed JPEG
extern bool GUsbMode;  // serve the USB accessory link

// Capture output size requested by the option parser; below 1 means not set.
// Resizing is on when both are above 0; the capture back end's setResize
// overwrites both. Atomic because they change at run time (the tray changes
// the capture size) while capture and session threads read them; a reader
// may see the new width with the old height for a moment.
extern std::atomic<int32_t> GCaptureResizeW;
extern std::atomic<int32_t> GCaptureResizeH;

// JPEG encoders.
extern bool GJPGHyper;       // encoding 21 is served by the tiled JPEG encoder
extern bool GDebugHyper;     // tiled JPEG debug: no tile sets, a score marker on every tile
extern int32_t GJPGQuality;  // given to every new encoder store when above 0
extern int32_t GJPGChroma;   // -1: never subsample; 0: always; 1..100: full chroma at or above this quality
extern bool GJPGChroma420;   // subsampled chroma is 4:2:0 instead of 4:2:2

// Video encoder.
extern bool GVideoCodec;       // allows encoding 30
extern int32_t GVideoHz;       // time scale of presentation times; below 1 means 60
extern int32_t GVideoBitrate;  // average bit rate, bits per second

// Colour effects.
extern bool GFXMono;                       // grey mode
extern bool GFXMonoR, GFXMonoG, GFXMonoB;  // channels that receive the grey value
extern bool GFXNight;                      // night mode
extern int32_t GFXNightLevel;              // night brightness, per cent (1..100)
extern bool GFXColorMatrix;                // colour matrix on
// Rows for output red, green and blue; each holds the weights of input red,
// green and blue and an offset in channel units (0..255). Identity at start.
extern float GColorMatrixCoeffs[12];
extern bool GFXQuantize;           // 6 bits per channel
extern int32_t GForcePixelFormat;  // 0: client's format, 1: RGB555, 2: RGB222
extern bool GFXDither;             // ordered dithering for 8-bit true-colour destinations

// Protocol.
extern bool GUpdateModeInvert;  // swap push and request-response updates for the client mode

// Capture.
extern CaptureBackend GCaptureBackend;        // which capture method the adapter starts
extern int32_t GCaptureFPS;                   // fixed capture rate 1..120; below 1: system default
extern bool GCaptureResizeCursor;             // rescale cursor images to the resized capture
extern bool GTrustOsDamage;                   // take the compositor's dirty rectangles
extern bool GAppleScale;                      // let the capture API shrink the desktop
extern bool GTestPattern;                     // generate a test pattern instead of capturing
extern int32_t GTestPatternW, GTestPatternH;  // test pattern size, pixels

// The display capture follows. Replaced at run time on the main thread (tray
// command, display controller) and read by capture and input threads, so the
// record is only ever copied whole under its lock. Any thread.
class CaptureTargetCell {
public:
    CaptureTarget load() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mValue;
    }
    void store(const CaptureTarget& value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mValue = value;
    }

private:
    mutable std::mutex mMutex;  // guards mValue
    CaptureTarget mValue;       // starts as the primary display
};
extern CaptureTargetCell GCaptureTarget;

// Cursor.
extern bool GCursorHide;                                  // keep the cursor out of captured frames
extern bool GCursorLocal;                                 // cursor pipeline: shape and position go to clients
extern bool GCursorBasic;                                 // rich cursor only, never the alpha cursor
extern bool GCursorPosBroadcast;                          // send pointer positions to clients
extern bool GCursorVirtual;                               // hide the real cursor and draw a virtual one
extern int32_t GCursorVirtualSize, GCursorVirtualBorder;  // logical pixels

// Input.
extern int32_t GKeySwap;     // 0 none, 1 swap Option/Command, 2 ctrl-to-meta, 3 ctrl-to-meta with click
extern bool GKeySticky;      // sticky-keys emulation
extern bool GKeyDisableMMB;  // drop middle-button events
extern bool GClip;           // clipboard synchronisation
extern bool GScrollHD;       // pixel-based wheel scrolling
extern int32_t GScrollHDY, GScrollHDX;        // pixels per wheel event, vertical and horizontal
extern int32_t GScrollWheelY, GScrollWheelX;  // lines per wheel event, vertical and horizontal
extern bool GScrollInvertY, GScrollInvertX;   // reverse the wheel direction

// Display.
extern bool GDisplayHelper;      // a virtual display while clients are connected
extern bool GDisplayStandalone;  // the virtual display at once, without a client

}  // namespace Tavro
