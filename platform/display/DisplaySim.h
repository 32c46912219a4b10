#pragma once
// Control of the simulated display world, for tests (in-process) and for
// other programs (through the same file).
//
// <sim dir>/display.json, read and written under flock; every process that
// uses the display services re-reads it within 100 ms of a change (the
// control calls below make this process see it at once). Schema (every
// field optional):
//   {
//     "displays": [ {                 // in the online list's order
//        "id": 1,                     // display id (u32, not 0)
//        "width": 1584, "height": 1184, // current mode in pixels ...
//        "scale": 1.0, "hz": 60,      // ... its pixels per point and refresh
//        "modes": [ {"width", "height", "scale", "hz"} ... ],  // the mode
//                                     // table (pixels); replaces the above
//        "mode": 0,                   // index of the current mode in "modes"
//        "x": 0, "y": 0,              // origin in points
//        "online": true, "active": true, "builtin": false,
//        "mirrors": 0,                // id of the display this one mirrors
//        "vendor": 0, "model": 0, "serial": 0, "uuid": "",
//        "name": "",                  // the window system's name of the screen
//        "colorSpace": "sRGB IEC61966-2.1",   // null: no colour space
//        "virtual": false,            // also listed beside X's displays
//        "failPrivateMode": false,    // the private mode queries fail
//        "failPublicMode": false,     // the public mode query answers nothing
//        "noDisplayLink": false,     // no display link can be made
//        "refusesMirror": false,      // the system drops it from any mirror
//                                     // set a configuration puts it in
//        "ownerPid": 0,               // virtual: the creating process; the
//                                     // display goes when that process does
//        "idAtMs": 0,                 // virtual: its id is told from then on
//        "onlineAtMs": 0,             // virtual: listed from then on
//        "goneAtMs": 0 } ],           // virtual, released: listed at 1 x 1
//                                     // until then, then gone (epoch ms)
//     "main": 1,                      // main display (default: the first)
//     "failList": false,              // the online/active list queries fail
//     "screenRecording": true,        // false: the capture preflight denies
//                                     // (so does permissions.json's
//                                     // "screenCapture", platform/shell)
//     "failConnection": false,        // no window-server connection can be made
//     "failCalls": {"complete": 1},   // configuration calls that fail next
//                                     // (count; -1 = every time): "begin",
//                                     // "mode", "mirror", "origin", "complete",
//                                     // "createVirtual", "applyVirtual"
//     "unplugOnComplete": [2],        // displays unplugged, and
//     "plugOnComplete": [{...}],      // displays (as in "displays") plugged
//                                     // in, as the next completed
//                                     // configuration lands (once)
//     "followerDelayMs": 0,           // each process takes up a change of
//                                     // this file only this long after it
//                                     // noticed it (a thread held back by a
//                                     // loaded machine)
//     "configLog": ["begin 7", ...],  // configurations and fades, in order
//     "xMirrors": {"63": 1000},       // X outputs in a mirror set: the
//                                     // display each mirrors (X keeps no
//                                     // such state of its own)
//     "xScreen": 0,                   // counts changes these programs made
//                                     // to the X screen (an extended
//                                     // desktop's monitor): each makes every
//                                     // program read X's screen again
//     "virtualDisplays": {"idDelayMs": 0, "onlineDelayMs": 0,
//                         "teardownMs": 0,   // a released one shows 1 x 1
//                         "nextId": 1000,    // (delays scaled by the time factor)
//                         "releaseHangMs": 0, // removing one blocks this long
//                         "shoveOnPublish": 0, // points a new virtual display
//                                     // pushes the other non-main displays right
//                         "procTranslated": 1}, // the "sysctl.proc_translated"
//                                     // answer; absent: the query fails
//     "pointer": {"placed": false,    // false: at the main display's centre
//                 "x": 0, "y": 0,     // global position in points
//                 "failEvent": false}, // no event: the location cannot be read
//     "cursor": {"width": 16, "height": 16, "hotX": 0, "hotY": 0,
//                "scale": 1.0,        // bitmap pixels per point
//                "seed": 1,           // changes whenever the image does
//                "argb": 4278190080,  // one premultiplied ARGB word for
//                                     // every pixel, or an array of w x h
//                "none": false,       // there is no cursor
//                "failDraw": false}   // drawing the cursor fails
//   }
// No file (or no "displays"): one main display, id KDefaultDisplayId,
// 1584 x 1184 pixels at scale 1, 60 Hz.
//
// Threads: any.

#include "platform/display/Display.h"

#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace platform::display::sim {

constexpr DisplayId KDefaultDisplayId = 1;
constexpr int32_t KDefaultWidth = 1584;
constexpr int32_t KDefaultHeight = 1184;

struct Mode {
    int32_t width = KDefaultWidth;  // pixels
    int32_t height = KDefaultHeight;
    double scale = 1.0;  // pixels per point
    double hz = 60;
};

struct SimDisplay {
    DisplayId id = KDefaultDisplayId;
    std::vector<Mode> modes{Mode{}};
    int mode = 0;         // index of the current mode
    double x = 0, y = 0;  // origin in points
    bool online = true;
    bool active = true;
    bool builtin = false;
    DisplayId mirrors = 0;
    uint32_t vendor = 0, model = 0, serial = 0;
    std::string uuid;
    std::string name;  // the screen's name in the window system (X: the output)
    bool hasColorSpace = true;
    std::string colorSpace = "sRGB IEC61966-2.1";
    bool isVirtual = false;
    bool failPrivateMode = false;
    bool failPublicMode = false;
    bool noDisplayLink = false;
    bool refusesMirror = false;
    // Virtual displays (vendor KVirtualVendor): their life in the world.
    int32_t ownerPid = 0;
    int64_t idAtMs = 0;
    int64_t onlineAtMs = 0;
    int64_t goneAtMs = 0;
};

struct SimCursor {
    int32_t width = 16, height = 16;  // bitmap pixels
    int32_t hotX = 0, hotY = 0;       // pixels
    double scale = 1.0;               // pixels per point
    int32_t seed = 1;
    std::vector<uint32_t> argb;  // w x h words; empty: all KDefaultCursorArgb
    bool none = false;
    bool failDraw = false;
};
constexpr uint32_t KDefaultCursorArgb = 0xFF000000u;

struct SimPointer {
    bool placed = false;     // false: the pointer rests at the main display's centre
    double x = 0, y = 0;     // global position in points, when placed
    bool failEvent = false;  // no event can be created: the location cannot be read
};

// How the world treats virtual displays.
struct VirtualRules {
    int64_t idDelayMs = 0;      // creation until the id is told
    int64_t onlineDelayMs = 0;  // creation until the display is listed
    int64_t teardownMs = 0;     // release until a 1 x 1 display is gone
    DisplayId nextId = 1000;
    int procTranslated = -1;     // -1: the query fails (no such entry)
    int32_t shoveOnPublish = 0;  // as the system rearranges displays for a new one
    int64_t releaseHangMs = 0;   // a removal that hangs in the system
};

struct World {
    std::vector<SimDisplay> displays{SimDisplay{}};
    DisplayId main = 0;  // 0: the first display
    bool failList = false;
    bool screenRecording = true;
    bool failConnection = false;
    SimPointer pointer;
    SimCursor cursor;
    std::map<std::string, int> failCalls;
    std::vector<DisplayId> unplugOnComplete;
    std::vector<SimDisplay> plugOnComplete;
    int64_t followerDelayMs = 0;
    std::vector<std::string> configLog;
    VirtualRules virtuals;
    std::map<DisplayId, DisplayId> xMirrors;  // X output -> the display it mirrors
    int64_t xScreen = 0;
};

// The vendor number of virtual displays.
constexpr uint32_t KVirtualVendor = 505;

// Takes one injected failure of call from world.failCalls; true when the
// call is to fail.
bool takeFailure(World& world, const std::string& call);

// The world as the file holds it now (the default world without a file).
World read();
// Replaces the file's contents; this process sees the change at once.
bool write(const World& world);
// Writes the default world (one main 1584 x 1184 display).
bool reset();

// Reads the file, lets change edit the world, writes it back, all under the
// file's lock.
template <typename Change>
bool update(Change&& change);

// The pieces the tests change most, each one update.
bool plug(const SimDisplay& display);  // adds or replaces by id
bool unplug(DisplayId display);
bool setMain(DisplayId display);
bool setMode(DisplayId display, int modeIndex);
bool setCursor(const SimCursor& cursor);
// Shows a new cursor picture: cursor with the seed moved on from the
// world's current one, as a real cursor change moves it.
bool changeCursor(SimCursor cursor);
// Moves the pointer to (x, y), global points; clearPointer puts it back at
// the main display's centre.
bool setPointer(double x, double y);
bool clearPointer();
// Whether the pointer has a position of its own: always under X, in the
// simulation once setPointer placed it.
bool pointerPlaced();

// Whether the list currently comes from an X server (DISPLAY reachable).
bool usingX();

// Implementation of update (edits under the lock).
bool updateWith(void (*change)(World&, void*), void* context);
template <typename Change>
bool update(Change&& change) {
    using C = std::remove_reference_t<Change>;
    return updateWith([](World& world, void* context) { (*static_cast<C*>(context))(world); },
                      const_cast<void*>(static_cast<const void*>(&change)));
}

}  // namespace platform::display::sim
