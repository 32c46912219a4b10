#pragma once
// The display services as the capture service, the display snapshot module
// and the virtual display helper call them: the online display list and the
// main display, each display's state (online, active, built in, mirroring),
// bounds, pixel counts, identity numbers and UUID, its current mode and the
// mode table with the private 212-byte mode descriptions, the nominal refresh
// of a display link, reconfiguration callbacks, the colour-space name, the
// screen-recording preflight, the system cursor with its seed, and the
// pointer's location.
//
// One display list serves every caller. With DISPLAY naming a reachable X
// server, X's RandR outputs that drive a CRTC are displays (id = the output's
// XID; main = the primary output, else the first; scale 1.0), followed by the
// simulated world's virtual displays. An X screen that one output drives, or
// none (every CRTC off, as `xrandr --fb` can leave it), is one display of the
// root window's size that keeps its output's id whatever the screen's size.
// The cursor comes from X Fixes. Without X, the simulated world
// (<sim dir>/display.json, DisplaySim.h) is the whole list; with no file it
// holds one main 1584 x 1184 display. The pointer under X comes from its own X
// connection, so that reading it never waits for the display list's.
//
// Threads: every function may be called from any thread. Reconfiguration
// callbacks run on the dispatcher installed with setMainDispatcher (the main
// run loop), else on the display watcher's own thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::display {

using DisplayId = uint32_t;

// Results of the calls that answer an error code.
constexpr int KSuccess = 0;
constexpr int KFailure = 1000;
constexpr int KIllegalArgument = 1001;

struct Point {
    double x = 0;
    double y = 0;
};
struct Size {
    double width = 0;
    double height = 0;
};
struct Rect {
    Point origin;
    Size size;
};

// Fills displays with at most maxDisplays online display ids and *count with
// how many were written (with displays null: how many there are). KFailure
// when the list cannot be read (a failure the world asks for).
int getOnlineDisplayList(uint32_t maxDisplays, DisplayId* displays, uint32_t* count);
// The same for the active displays (online, not asleep, not mirrored away).
int getActiveDisplayList(uint32_t maxDisplays, DisplayId* displays, uint32_t* count);
// The main display; 0 when there is no display.
DisplayId mainDisplayId();

// Facts of one display; an unknown id answers false, 0 or an empty rectangle.
bool displayIsOnline(DisplayId display);
bool displayIsActive(DisplayId display);
bool displayIsBuiltin(DisplayId display);
bool displayIsMain(DisplayId display);
bool displayIsInMirrorSet(DisplayId display);
// The display this one mirrors; 0 when it mirrors none.
DisplayId displayMirrorsDisplay(DisplayId display);
// Origin and size in points in the global display space.
Rect displayBounds(DisplayId display);
// Size of the current mode in pixels.
size_t displayPixelsWide(DisplayId display);
size_t displayPixelsHigh(DisplayId display);
uint32_t displayVendorNumber(DisplayId display);
uint32_t displayModelNumber(DisplayId display);
uint32_t displaySerialNumber(DisplayId display);
// The display's UUID text; empty when the system has none for it.
std::string displayUuid(DisplayId display);
// The name the window system gives the display's screen (the name a
// toolkit's screen object carries); empty when it has none.
std::string displayName(DisplayId display);

// A display mode as the public mode query answers it.
struct DisplayMode {
    size_t width = 0;         // points
    size_t height = 0;        // points
    size_t pixelWidth = 0;    // pixels
    size_t pixelHeight = 0;   // pixels
    double refreshRate = 0;   // Hz; 0 when unknown
    int32_t modeNumber = -1;  // the mode's number in the private table
};
// The current mode; empty for an unknown display or when the world makes the
// public mode query fail for it.
std::optional<DisplayMode> copyDisplayMode(DisplayId display);
// Every mode of the display, in table order (empty as above).
std::vector<DisplayMode> copyAllDisplayModes(DisplayId display);

// The private mode table. A description is 212 bytes; the fields read are
// below, every other byte is zero.
constexpr int32_t KModeDescriptionLength = 212;
constexpr size_t KModeNumberOffset = 0;     // u32 mode number
constexpr size_t KModeWidthOffset = 8;      // u32 width in points
constexpr size_t KModeHeightOffset = 12;    // u32 height in points
constexpr size_t KModeRefreshOffset = 190;  // u16 refresh in whole Hz, 0 unknown
constexpr size_t KModeDensityOffset = 208;  // f32 pixels per point
// *mode = the current mode's number. KFailure (mode untouched) for an unknown
// display or when the world makes the private queries fail for it.
int getCurrentDisplayMode(DisplayId display, int32_t* mode);
// *count = number of modes in the display's table.
int getNumberOfDisplayModes(DisplayId display, int32_t* count);
// Writes mode's description into the first length bytes of description
// (length at most 212; the caller zeroes the buffer). KIllegalArgument for a
// mode outside the table.
int getDisplayModeDescriptionOfLength(DisplayId display, int32_t mode, void* description, int32_t length);

// Configuration transactions: begin, record changes, then complete (all
// changes land in the world at once, as one world update) or cancel. Every
// call names the world's per-call failure injection ("failCalls": "begin",
// "mode", "mirror", "origin", "complete") and the world's "configLog" records
// each begin, completion, cancellation and injected failure, so a test can
// see that every begun configuration ended. A display made a mirror takes
// the size of its master when it has a mode of that point size.
using ConfigRef = uint64_t;  // 0 = none
constexpr uint32_t KConfigureForAppOnly = 0;
constexpr uint32_t KConfigureForSession = 1;
constexpr uint32_t KConfigurePermanently = 2;
// *config = a new configuration; KFailure (and *config = 0) by injection.
int beginDisplayConfiguration(ConfigRef* config);
// The private mode call: display switches to mode number `mode` of its table.
int configureDisplayMode(ConfigRef config, DisplayId display, int32_t mode);
// master 0 ends any mirroring of display.
int configureDisplayMirrorOfDisplay(ConfigRef config, DisplayId display, DisplayId master);
int configureDisplayOrigin(ConfigRef config, DisplayId display, int32_t x, int32_t y);
// Applies the recorded changes; KIllegalArgument for an unknown (ended)
// configuration, KFailure by injection (the configuration ends unapplied).
int completeDisplayConfiguration(ConfigRef config, uint32_t option);
int cancelDisplayConfiguration(ConfigRef config);

// Display fades: a reservation, fades under it, its release. A synchronous
// fade waits its (world-scaled) duration. Each step is logged in the world's
// "configLog" ("fade-reserve N", "fade N <from>-><to>", "fade-release N").
using FadeToken = uint32_t;  // 0 = none
int acquireDisplayFadeReservation(double seconds, FadeToken* token);
int displayFade(FadeToken token, double seconds, double startBlend, double endBlend, bool synchronous);
int releaseDisplayFadeReservation(FadeToken token);

// The nominal refresh period of a display link for the display, as
// timeValue / timeScale seconds. False when no link can be made for it.
struct RefreshPeriod {
    int64_t timeValue = 0;
    int32_t timeScale = 0;
    bool indefinite = false;
};
bool displayLinkNominalRefreshPeriod(DisplayId display, RefreshPeriod* period);

// The display's colour space; empty when the display has none. An empty name
// is a profile without a name.
struct ColorSpace {
    std::string name;
};
std::optional<ColorSpace> displayCopyColorSpace(DisplayId display);

// Reconfiguration callbacks: flags as the system sends them. A change is
// reported per display first with KBeginConfigurationFlag alone, then with
// the flags that say what changed.
constexpr uint32_t KBeginConfigurationFlag = 1u << 0;
constexpr uint32_t KMovedFlag = 1u << 1;
constexpr uint32_t KSetMainFlag = 1u << 2;
constexpr uint32_t KSetModeFlag = 1u << 3;
constexpr uint32_t KAddFlag = 1u << 4;
constexpr uint32_t KRemoveFlag = 1u << 5;
constexpr uint32_t KEnabledFlag = 1u << 8;
constexpr uint32_t KDisabledFlag = 1u << 9;
constexpr uint32_t KMirrorFlag = 1u << 10;
constexpr uint32_t KUnMirrorFlag = 1u << 11;
using ReconfigurationCallback = void (*)(DisplayId display, uint32_t flags, void* userInfo);
// Registers (callback, userInfo); a pair registered twice is kept once.
// Changes are seen within about 100 ms (the watcher polls the world and
// reads X's RandR events). KIllegalArgument for a null callback.
int registerReconfigurationCallback(ReconfigurationCallback callback, void* userInfo);
// Removes the pair; once it returns, the callback is not called again
// (unless called from within a callback, which then still finishes).
int removeReconfigurationCallback(ReconfigurationCallback callback, void* userInfo);

// Where callbacks run: the installed function posts work to the main run
// loop. Empty (the default): on the watcher thread.
using Dispatcher = std::function<void(std::function<void()> work)>;
void setMainDispatcher(Dispatcher dispatcher);

// Whether this process may record the screen: the world's
// "screenRecording" (display.json, default true) and the screen-recording
// grant that platform/shell keeps and its requests change
// ("permissions.json": "screenCapture", default "granted"). The shell's
// preflight gives this same answer; under X as well.
bool preflightScreenCaptureAccess();

// A window-server connection, as the cursor seed's reader makes one: a
// non-zero handle, or 0 when none can be made (the world's
// "failConnection").
uint32_t newConnection();

// The system cursor's seed: changes whenever the cursor image changes (X
// Fixes' cursor serial under X).
int32_t currentCursorSeed();

// The pointer, as the location of an empty event: global position in points
// (X's root position under X, through a connection of its own; else the
// world's pointer, or the main display's centre while none is placed).
// False when no event can be made (the world's "failEvent", no X reply).
// Cheap enough to call every few milliseconds, from any thread.
bool pointerLocation(Point* where);

// The system cursor as the capture service reads it.
struct CursorImage {
    double width = 0;  // the image's size in points
    double height = 0;
    double hotX = 0;  // hot spot in points from the top left
    double hotY = 0;
    int32_t pixelWidth = 0;  // the bitmap's natural size in pixels
    int32_t pixelHeight = 0;
    // Premultiplied ARGB words (alpha in the top byte), rows top first.
    std::vector<uint32_t> argb;
    int32_t seed = 0;  // the seed this image belongs to
};
// False when there is no cursor (the world says so, or X has none).
bool currentSystemCursor(CursorImage* cursor);
// Draws the cursor's bitmap into dest as 8-bit premultiplied BGRA (bytes B,
// G, R, A), rows of rowBytes, top row first. False when the drawing context
// cannot be made (the world can ask for that).
bool drawCursorImage(const CursorImage& cursor, uint8_t* dest, size_t rowBytes);

}  // namespace platform::display
