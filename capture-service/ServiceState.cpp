/*
 * Defines the program's shared state with its values before a socket, display or source exists,
 * and derives from it what a new source needs. sourceParams() puts the display's size through
 * applyCaptureSizeRule(), which also changes gWriter's fit size, and then adds the cursor,
 * interval and backend settings.
 */
#include "capture-service/ServiceState.h"

#include <algorithm>
#include <charconv>

namespace Tavro::Service {

std::atomic<int> gSocket{-1};
std::atomic<bool> gRunning{true};
bool gVirtualCursor = false;
bool gLocalCursor = false;
int gBackend = KBackendAuto;
uint32_t gIntervalUs = KDefaultIntervalUs;
bool gAppleScale = false;
uint32_t gTargetDisplayID = 0;
uint32_t gDisplayID = 0;
int32_t gWidth = 0;
int32_t gHeight = 0;
double gScale = 1.0;
bool gCGDisplayModeWorked = false;
bool gDisplayCheck = false;
int32_t gResizeW = 0;
int32_t gResizeH = 0;
std::atomic<int32_t> gPanelW{0};
std::atomic<int32_t> gPanelH{0};
std::atomic<bool> gSourceOpening{false};
SteadyTime gSourceStart;
bool gBlindWarned = false;
std::atomic<uint64_t> gFrameSeq{0};
std::atomic<bool> gSourceShown{false};
std::atomic<uint64_t> gGrabCount{0};
bool gUserStopReported = false;
uint32_t gPreviousDisplayID = 0;
uint64_t gCursorSeed = 0;
int32_t gPrevCGSCursorSeed = -1;
std::string gShmName;
std::unique_ptr<IMacSource> gSource;
FrameWriter gWriter;
CaptureMsgSender gSender;

void sendMessage(uint32_t kind, uint32_t value) {
    // Loaded once, so the test and the send use the same descriptor.
    const int fd = gSocket.load(std::memory_order_acquire);
    if (fd < 0) return;
    gSender.send(fd, CaptureMsg{kind, value});
}

CaptureSize applyCaptureSizeRule(int32_t displayWidth, int32_t displayHeight) {
    // Either the system scales or the writer fits, not both. For 1280x720 on a 2560x1440 display,
    // OS scaling captures 1280x720 with fit 0x0; otherwise 2560x1440 is captured with fit
    // 1280x720.
    const bool osScaling = gAppleScale && gResizeW > 0 && gResizeH > 0;
    if (osScaling) {
        gWriter.setFitSize(0, 0);
        return {gResizeW, gResizeH};
    }
    gWriter.setFitSize(std::max(gResizeW, 0), std::max(gResizeH, 0));
    return {displayWidth, displayHeight};
}

MacSourceParams sourceParams(uint32_t display, int32_t displayWidth, int32_t displayHeight) {
    const CaptureSize size = applyCaptureSizeRule(displayWidth, displayHeight);
    MacSourceParams p;
    p.displayID = display;
    p.width = size.width;
    p.height = size.height;
    p.nativeWidth = displayWidth;
    p.nativeHeight = displayHeight;
    p.showCursor = !gVirtualCursor && !gLocalCursor;
    p.intervalUs = gIntervalUs;
    p.backend = uint32_t(gBackend);
    return p;
}

std::string decimal(double value) {
    char buffer[32];
    // Six digits always fit: "-1.23457e-308" takes 13 characters.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

}  // namespace Tavro::Service
