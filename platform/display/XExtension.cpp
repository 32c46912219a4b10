// The extended desktop's monitor on the X server, and giving it back.
#include "platform/display/XExtension.h"

#include "platform/display/DisplayModel.h"
#include "platform/display/DisplaySim.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace platform::display::xextend {
namespace {

constexpr const char* KTag = "[display] ";
// The monitor over the screen's own area, added beside the extended
// display's when no monitor covered the screen (an X server whose screen no
// output drives, as Xvfb's after a change of its size): without it the new
// monitor would be the screen's only one, and programs would take it for the
// desktop.
constexpr const char* KMainMonitor = "TAVRO-MAIN";

std::mutex& xMutex() {
    static std::mutex* m = new std::mutex;  // outlives static destruction
    return *m;
}

// The record this process last put on the X screen (guarded by xMutex):
// until it has put one, a reconcile without a standalone display of its own
// has nothing to give back and asks X nothing. A record on the screen is
// this process's only when it is this very text: pid and start time alone
// can be read from /proc and written by anyone.
x11::XExtendRecord gWritten;

// The process's start time in clock ticks since boot (/proc/PID/stat, field
// 22), 0 when it cannot be read: with the pid it names one process.
uint64_t startTime(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Field 3 (the state) comes first after the name; the start time is 22.
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    uint64_t started = 0;
    fields >> started;
    return started;
}

// Whether the record's program is another process that still runs: a
// record that names this process and that it did not write is nobody's.
bool ownerRuns(const x11::XExtendRecord& record) {
    return record.pid != int32_t(::getpid()) && model::processAlive(record.pid) &&
           startTime(record.pid) == record.started;
}

// One connection for one reconcile or recovery: rare, and kept apart from the
// display list's connection, which other threads use meanwhile.
struct Connection {
    Display* display = nullptr;
    Window root = 0;
    bool monitors = false;  // RandR 1.5
    explicit Connection(const char* name) : display(XOpenDisplay(name)) {
        if (!display) return;
        // A request the server refuses (a size it will not take) answers
        // nothing; Xlib's default handler would end the process.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        root = DefaultRootWindow(display);
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        if (XRRQueryExtension(display, &eventBase, &errorBase) && XRRQueryVersion(display, &major, &minor))
            monitors = major > 1 || (major == 1 && minor >= 5);
    }
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

void rootSize(Display* d, int32_t* w, int32_t* h) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &width, &height, &border, &depth);
    *w = int32_t(width);
    *h = int32_t(height);
}

// Sets the screen's size, keeping its pixels per millimetre; true when it
// changed.
bool setScreenSize(Connection& c, int32_t w, int32_t h) {
    int32_t cw = 0, ch = 0;
    rootSize(c.display, &cw, &ch);
    if (cw == w && ch == h) return false;
    const int screen = DefaultScreen(c.display);
    const int mmW = std::max(1, int(double(DisplayWidthMM(c.display, screen)) * w / std::max(1, cw)));
    const int mmH = std::max(1, int(double(DisplayHeightMM(c.display, screen)) * h / std::max(1, ch)));
    XRRSetScreenSize(c.display, c.root, w, h, mmW, mmH);
    return true;
}

std::vector<x11::XMonitor> monitorsOf(Connection& c) {
    std::vector<x11::XMonitor> found;
    if (!c.monitors) return found;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(c.display, c.root, False, &count);
    for (int i = 0; i < count; ++i) {
        x11::XMonitor m;
        if (char* name = monitors[i].name != None ? XGetAtomName(c.display, monitors[i].name) : nullptr) {
            m.name = name;
            XFree(name);
        }
        m.x = monitors[i].x;
        m.y = monitors[i].y;
        m.width = monitors[i].width;
        m.height = monitors[i].height;
        found.push_back(std::move(m));
    }
    if (monitors) XRRFreeMonitors(monitors);
    return found;
}

const x11::XMonitor* findMonitor(const std::vector<x11::XMonitor>& monitors, const std::string& name) {
    for (const x11::XMonitor& m : monitors)
        if (m.name == name) return &m;
    return nullptr;
}

// Removes the monitor of that name; true when there was one.
bool deleteMonitor(Connection& c, const std::string& name) {
    if (!c.monitors || name.empty() || !findMonitor(monitorsOf(c), name)) return false;
    const Atom atom = XInternAtom(c.display, name.c_str(), True);
    if (atom == None) return false;
    XRRDeleteMonitor(c.display, c.root, atom);
    return true;
}

// The number of monitors the server has besides ours.
int otherMonitors(Connection& c) {
    const std::vector<x11::XMonitor> monitors = monitorsOf(c);
    return int(std::count_if(monitors.begin(), monitors.end(),
                             [](const x11::XMonitor& m) { return m.name.rfind("TAVRO-", 0) != 0; }));
}

// Puts the monitor at x, y, w x h root pixels (replacing one of that name);
// true when it changed.
bool setMonitor(Connection& c, const std::string& name, int32_t x, int32_t y, int32_t w, int32_t h,
                bool primary = false) {
    const std::vector<x11::XMonitor> monitors = monitorsOf(c);
    const x11::XMonitor* now = findMonitor(monitors, name);
    if (now && now->x == x && now->y == y && now->width == w && now->height == h) return false;
    const Atom atom = XInternAtom(c.display, name.c_str(), False);
    // The server refuses a monitor whose name a monitor has already: the
    // old one goes first (the server is grabbed, so nobody sees the gap).
    if (now) XRRDeleteMonitor(c.display, c.root, atom);
    XRRMonitorInfo* monitor = XRRAllocateMonitor(c.display, 0);
    if (!monitor) return false;
    const int screen = DefaultScreen(c.display);
    int32_t rw = 0, rh = 0;
    rootSize(c.display, &rw, &rh);
    monitor->name = atom;
    monitor->primary = primary ? True : False;
    monitor->automatic = False;
    monitor->x = x;
    monitor->y = y;
    monitor->width = w;
    monitor->height = h;
    monitor->mwidth = std::max(1, int(double(DisplayWidthMM(c.display, screen)) * w / std::max(1, rw)));
    monitor->mheight = std::max(1, int(double(DisplayHeightMM(c.display, screen)) * h / std::max(1, rh)));
    XRRSetMonitor(c.display, c.root, monitor);
    XFree(monitor);
    return true;
}

void writeRecord(Connection& c, const x11::XExtendRecord& record) {
    const Atom property = XInternAtom(c.display, x11::KExtendProperty, False);
    const std::string text = x11::extendRecordText(record);
    XChangeProperty(c.display, c.root, property, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
}

void deleteRecord(Connection& c) {
    const Atom property = XInternAtom(c.display, x11::KExtendProperty, True);
    if (property != None) XDeleteProperty(c.display, c.root, property);
}

// Gives the screen back as the record found it: the monitor gone, the
// screen at the size the record names when it is still at the size the
// record grew it to, the monitor over the screen's own area gone when it
// is still at that area, the record removed. Called with the server
// grabbed. What was done, as a log line's words; empty when nothing was.
std::string giveBack(Connection& c, const x11::XExtendRecord& record) {
    int32_t w = 0, h = 0;
    rootSize(c.display, &w, &h);
    const std::vector<x11::XMonitor> monitors = monitorsOf(c);
    const bool sizeHolds = w == std::max(record.width, record.monitorX + record.monitorWidth) &&
                           h == std::max(record.height, record.monitorY + record.monitorHeight);
    std::string done;
    if (deleteMonitor(c, record.monitor)) done = "monitor " + record.monitor + " removed";
    if (const x11::XMonitor* main = findMonitor(monitors, KMainMonitor);
        main && main->x == 0 && main->y == 0 && main->width == record.width && main->height == record.height)
        deleteMonitor(c, KMainMonitor);
    if (sizeHolds && setScreenSize(c, record.width, record.height)) {
        done = "the X screen " + std::to_string(w) + "x" + std::to_string(h) + " -> " +
               std::to_string(record.width) + "x" + std::to_string(record.height) +
               (done.empty() ? "" : ", " + done);
    }
    deleteRecord(c);
    return done;
}

// Says once per process per record why a record on the X screen was left
// alone.
void sayLeftAlone(const x11::XExtendRecord& record, const std::string& why) {
    static std::string said;
    const std::string text = x11::extendRecordText(record);
    if (text == said) return;
    said = text;
    std::fprintf(stderr,
                 "%sleft the X screen as it is: the record of an extended display on it (%s \"%s\") is not "
                 "acted on: %s\n",
                 KTag, x11::KExtendProperty, text.c_str(), why.c_str());
    std::fflush(stderr);
}

// A record of a program that is not this process: acted on (given back)
// only when its program has ended and the server shows what it records.
// True when the screen changed.
bool takeBackAbandoned(Connection& c, const x11::XExtendRecord& record) {
    if (ownerRuns(record)) return false;
    int32_t w = 0, h = 0;
    rootSize(c.display, &w, &h);
    const std::string mismatch = x11::extendMismatch(record, w, h, monitorsOf(c));
    if (!mismatch.empty()) {
        sayLeftAlone(record, mismatch);
        return false;
    }
    const std::string done = giveBack(c, record);
    std::fprintf(stderr, "%sgave back what a program that ended had grown for an extended display: %s\n",
                 KTag, done.c_str());
    std::fflush(stderr);
    return true;
}

// Says in the world that the X screen changed, so that every program reads
// it again.
void tellWorld() {
    sim::update([](sim::World& w) { ++w.xScreen; });
}

}  // namespace

std::string refusal(const x11::XScreen& screen, int32_t baseW, int32_t baseH, int32_t x, int32_t y, int32_t w,
                    int32_t h) {
    if (!screen.hasMonitors) return "the X server has no RandR 1.5 monitors";
    if (x < 0 || y < 0) return "the display lies left of or above the X screen";
    if (w <= 0 || h <= 0) return "the display has no mode";
    const int64_t needW = std::max<int64_t>(baseW, int64_t(x) + w);
    const int64_t needH = std::max<int64_t>(baseH, int64_t(y) + h);
    if (needW > screen.maxWidth || needH > screen.maxHeight) {
        return "the X screen can grow to at most " + std::to_string(screen.maxWidth) + "x" +
               std::to_string(screen.maxHeight) + " and the extended display needs " + std::to_string(needW) +
               "x" + std::to_string(needH);
    }
    return {};
}

namespace {

bool reconcileLocked(const char* name) {
    const sim::World world = sim::read();
    const int32_t self = int32_t(::getpid());
    const sim::SimDisplay* wanted = nullptr;
    for (const sim::SimDisplay& d : world.displays) {
        if (!d.isVirtual || d.ownerPid != self || d.goneAtMs || !d.online) continue;
        const bool mirrored = d.mirrors != 0 ||
                              std::any_of(world.displays.begin(), world.displays.end(),
                                          [&](const sim::SimDisplay& o) { return o.mirrors == d.id; }) ||
                              std::any_of(world.xMirrors.begin(), world.xMirrors.end(),
                                          [&](const auto& entry) { return entry.second == d.id; });
        if (!mirrored) {
            wanted = &d;
            break;
        }
    }
    if (!wanted && !gWritten.present) return false;
    Connection c(name);
    if (!c.display) return false;
    XGrabServer(c.display);
    const x11::XExtendRecord record = x11::readExtendRecord(c.display);
    const uint64_t started = startTime(self);
    const bool ours = record.present && gWritten.present &&
                      x11::extendRecordText(record) == x11::extendRecordText(gWritten);
    bool changed = false;
    bool placed = false;
    // A record of another program that still runs is that program's; one
    // of a program that ended is given back first where the server shows
    // what it records, and else written over, the screen left as it is.
    if (wanted && (!record.present || ours || !ownerRuns(record))) {
        if (record.present && !ours) changed = takeBackAbandoned(c, record);
        int32_t rootW = 0, rootH = 0;
        rootSize(c.display, &rootW, &rootH);
        x11::XScreen screen;
        screen.hasMonitors = c.monitors;
        int minW = 0, minH = 0;
        XRRGetScreenSizeRange(c.display, c.root, &minW, &minH, &screen.maxWidth, &screen.maxHeight);
        const int32_t baseW = ours ? record.width : rootW;
        const int32_t baseH = ours ? record.height : rootH;
        const sim::Mode& mode =
            wanted->modes[size_t(std::clamp(wanted->mode, 0, int(wanted->modes.size()) - 1))];
        const int32_t w = int32_t(double(mode.width) / mode.scale),
                      h = int32_t(double(mode.height) / mode.scale);
        const int32_t x = int32_t(wanted->x), y = int32_t(wanted->y);
        if (refusal(screen, baseW, baseH, x, y, w, h).empty()) {
            x11::XExtendRecord mine;
            mine.present = true;
            mine.pid = self;
            mine.started = started;
            mine.width = baseW;
            mine.height = baseH;
            mine.monitor = model::monitorName(wanted->id);
            mine.monitorX = x;
            mine.monitorY = y;
            mine.monitorWidth = w;
            mine.monitorHeight = h;
            if (ours && record.monitor != mine.monitor) deleteMonitor(c, record.monitor);
            // The record first: a program killed half way leaves what the
            // next one needs to give the screen back.
            const bool recorded = ours && x11::extendRecordText(record) == x11::extendRecordText(mine);
            if (!recorded) writeRecord(c, mine);
            gWritten = mine;
            const bool grown = setScreenSize(c, std::max(baseW, x + w), std::max(baseH, y + h));
            bool moved = false;
            if (otherMonitors(c) == 0) moved = setMonitor(c, KMainMonitor, 0, 0, baseW, baseH, true);
            moved = setMonitor(c, mine.monitor, x, y, w, h) || moved;
            placed = true;
            changed = changed || !recorded || grown || moved;
        }
    }
    if (!placed && ours) {
        giveBack(c, record);
        changed = true;
    }
    if (!placed) gWritten = x11::XExtendRecord{};
    XUngrabServer(c.display);
    XSync(c.display, False);
    return changed;
}

}  // namespace

void reconcile() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return;
    bool changed = false;
    {
        std::lock_guard lock(xMutex());
        changed = reconcileLocked(name);
    }
    if (!changed) return;
    tellWorld();
    model::invalidate();
}

void recoverAbandoned() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return;
    std::lock_guard lock(xMutex());
    Connection c(name);
    if (!c.display) return;
    XGrabServer(c.display);
    const x11::XExtendRecord record = x11::readExtendRecord(c.display);
    const bool mine = gWritten.present && x11::extendRecordText(record) == x11::extendRecordText(gWritten);
    const bool changed = record.present && !mine && takeBackAbandoned(c, record);
    if (!record.present) {
        if (const std::string text = x11::readExtendText(c.display); !text.empty()) {
            // Someone else's text, shown as printable characters only.
            std::string shown;
            for (const char ch : text.substr(0, 200))
                shown += ch >= 0x20 && ch < 0x7f ? ch : '?';
            std::fprintf(stderr,
                         "%sleft the X screen as it is: the root window's %s (\"%s\") is not a record of an "
                         "extended display of ours\n",
                         KTag, x11::KExtendProperty, shown.c_str());
            std::fflush(stderr);
        }
    }
    XUngrabServer(c.display);
    XSync(c.display, False);
    if (changed) tellWorld();
}

}  // namespace platform::display::xextend
