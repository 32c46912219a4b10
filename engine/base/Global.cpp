/*
 * Defines the storage and start values of the process-wide options. Most are plain variables
 * without locking, so they must be written before other threads read them. The capture size and
 * the capture target can change later, which is why they are atomics and a locked cell.
 */
#include "engine/base/Global.h"

namespace Tavro {

bool GVyMode = false;
bool GUsbMode = false;

// Two separate atomics, not one pair: a reader that needs a matching width and height gets no such
// guarantee here.
std::atomic<int32_t> GCaptureResizeW{0};
std::atomic<int32_t> GCaptureResizeH{0};

bool GJPGHyper = false;
bool GDebugHyper = false;
int32_t GJPGQuality = 75;
int32_t GJPGChroma = -1;
bool GJPGChroma420 = false;

bool GVideoCodec = false;
int32_t GVideoHz = 90;
int32_t GVideoBitrate = 6000000;

bool GFXMono = false;
bool GFXMonoR = false;
bool GFXMonoG = false;
bool GFXMonoB = false;
bool GFXNight = false;
int32_t GFXNightLevel = 50;
bool GFXColorMatrix = false;
// Output red is 1 x red + 0 x green + 0 x blue + 0, so switching the matrix on without new weights
// leaves colours as they are.
float GColorMatrixCoeffs[12] = {1, 0, 0, 0,  //
                                0, 1, 0, 0,  //
                                0, 0, 1, 0};
bool GFXQuantize = false;
int32_t GForcePixelFormat = 0;
bool GFXDither = false;

bool GUpdateModeInvert = false;

CaptureBackend GCaptureBackend = CaptureAuto;
int32_t GCaptureFPS = 0;
bool GCaptureResizeCursor = false;
bool GTrustOsDamage = false;
bool GAppleScale = false;
bool GTestPattern = false;
int32_t GTestPatternW = 800;
int32_t GTestPatternH = 600;
// Starts with primary set and displayId 0, which both select the main display.
CaptureTargetCell GCaptureTarget;

// The option parser always assigns GCursorHide, GCursorLocal,
// GCursorPosBroadcast and GClip (like GVyMode and GJPGHyper), so their start
// value is false and readers see the parsed value.
bool GCursorHide = false;
bool GCursorLocal = false;
bool GCursorBasic = false;
bool GCursorPosBroadcast = false;
bool GCursorVirtual = false;
int32_t GCursorVirtualSize = 21;
int32_t GCursorVirtualBorder = 1;

int32_t GKeySwap = 0;
bool GKeySticky = false;
bool GKeyDisableMMB = false;
bool GClip = false;
bool GScrollHD = false;
int32_t GScrollHDY = 30;
int32_t GScrollHDX = 30;
int32_t GScrollWheelY = 3;
int32_t GScrollWheelX = 3;
bool GScrollInvertY = false;
bool GScrollInvertX = false;

bool GDisplayHelper = false;
bool GDisplayStandalone = false;

}  // namespace Tavro
