#pragma once
// The X server's side of the display list: RandR outputs that drive a CRTC,
// their modes and positions, the primary output, the X Fixes cursor, and
// what an extended desktop needs: RandR 1.5 monitors, the screen's size
// range and the record of a screen grown for an extended display.
//
// One connection per XDisplays object, opened on DISPLAY. Not thread-safe:
// the display list guards its one object with its own mutex.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct _XDisplay;

namespace platform::display::x11 {

struct XMode {
    uint32_t id = 0;    // the RandR mode's XID
    int32_t width = 0;  // pixels
    int32_t height = 0;
    double refreshHz = 0;  // 0 when the mode has no timings (Xvfb)
};

struct XOutput {
    uint32_t id = 0;  // the output's XID
    std::string name;
    bool primary = false;
    int32_t x = 0, y = 0;           // the CRTC's position
    int32_t width = 0, height = 0;  // the CRTC's size in pixels
    std::vector<XMode> modes;       // the output's modes, RandR's order
    int currentMode = -1;           // index into modes of the CRTC's mode
};

// A RandR 1.5 monitor: a named area of the screen, in root pixels.
struct XMonitor {
    std::string name;
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// The root window's "_TAVRO_EXTEND" record, kept while a program has grown
// the screen for an extended display: the program (pid and its start time,
// so that a later process of the same pid is not taken for it), the screen's
// size before, and the monitor it added with that monitor's area.
struct XExtendRecord {
    bool present = false;
    int32_t pid = 0;
    uint64_t started = 0;  // the process's start time, clock ticks since boot
    int32_t width = 0, height = 0;
    std::string monitor;
    int32_t monitorX = 0, monitorY = 0, monitorWidth = 0, monitorHeight = 0;
};
constexpr const char* KExtendProperty = "_TAVRO_EXTEND";
// The largest size or place a record may name: X's coordinates are 16-bit.
constexpr int32_t KExtendLimit = 32767;
// The record as the property holds it ("pid=.. started=.. width=.. height=..
// monitor=TAVRO-.. area=WxH+X+Y"), and back; false for text that is not such
// a record: each field once, decimal digits only, every number within X's
// range (nothing wraps), the monitor one of ours.
std::string extendRecordText(const XExtendRecord& record);
bool parseExtendRecord(const std::string& text, XExtendRecord* out);
// Reads the root window's record (absent, or not such a record: present =
// false).
XExtendRecord readExtendRecord(_XDisplay* display);
// The root window's "_TAVRO_EXTEND" text as it stands (empty without one),
// at most 1024 bytes.
std::string readExtendText(_XDisplay* display);

// The screen as an extended desktop sees it.
struct XScreen {
    int32_t width = 0, height = 0;        // the root window
    int32_t widthMm = 0, heightMm = 0;    // its physical size as X reports it
    int32_t maxWidth = 0, maxHeight = 0;  // RandR's largest screen size
    bool hasMonitors = false;             // RandR 1.5
    std::vector<XMonitor> monitors;
    // The record, when the server shows what it records (extendHolds).
    XExtendRecord extend;
};

// Empty when the server shows what a record records: its monitor at the
// area it names, and the screen exactly at the size that area grows the
// screen's size before to; else why not.
std::string extendMismatch(const XExtendRecord& record, int32_t rootW, int32_t rootH,
                           const std::vector<XMonitor>& monitors);

struct XCursor {
    int32_t width = 0, height = 0;
    int32_t hotX = 0, hotY = 0;
    uint32_t serial = 0;
    std::vector<uint32_t> argb;  // premultiplied ARGB, rows top first
};

// Makes a lost X connection end the process at once (status 1, as Xlib's
// own handler does) without running exit-time destructors: Xlib's handler
// calls exit() on whichever thread noticed, while other threads still use
// what those destructors free. Process-wide; every opener of a connection
// calls it.
void endProcessOnLostConnection();

// What the process does once its X server has gone away: by default one
// line "X connection to NAME lost; exiting" on standard error and status 1,
// without exit-time destructors. A program puts its own action in place
// before it opens a connection; the action ends the process and never
// returns. Any thread.
using LostConnectionAction = void (*)(const char* name);
void setLostConnectionAction(LostConnectionAction action);
// Runs the action for the server named name (DISPLAY's form): the first
// caller runs it, a caller on another thread meanwhile waits for the end.
// Called by the connections' I/O error handler, and by whoever else learns
// of the loss (Qt's own connection, a helper that ended for it).
[[noreturn]] void connectionLost(const char* name);

class XDisplays {
public:
    // Opens DISPLAY; null when it is unset or cannot be reached, or when the
    // server lacks RandR or X Fixes.
    static std::unique_ptr<XDisplays> open();
    ~XDisplays();

    // The outputs with a CRTC, in RandR's order. While at most one output
    // drives a CRTC, the list is one entry for the whole X screen: that
    // output (or, with none, the primary, else the first connected, else the
    // first output; the root window without any) at 0,0 with the root's
    // size, its current mode one of that size (added to its modes with id 0
    // when the output lists none). False when the query failed.
    // A screen grown for an extended display ("_TAVRO_EXTEND", where the
    // server shows what it records) counts at the size it had before.
    bool outputs(std::vector<XOutput>* out);
    // The root's size and size range, the monitors and the extension record.
    // False when the server cannot be asked.
    bool screen(XScreen* out);
    // Reads the events that arrived; true when RandR reported a change since
    // the last call (the caller then asks for outputs again).
    bool drainChanges();
    // The cursor serial as of the last event read (drainChanges reads them).
    uint32_t cursorSerial();
    bool cursor(XCursor* out);

private:
    explicit XDisplays(_XDisplay* display);
    // The server's monitors (none without RandR 1.5).
    std::vector<XMonitor> monitors();
    _XDisplay* mDisplay;
    int mRandrEventBase = 0;
    int mRandrMinor = 0;
    int mFixesEventBase = 0;
    uint32_t mCursorSerial = 0;
    bool mChanged = false;
};

}  // namespace platform::display::x11
