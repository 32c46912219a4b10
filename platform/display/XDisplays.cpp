#include "platform/display/XDisplays.h"

#include "platform/world/World.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace platform::display::x11 {
namespace {

// Errors on this connection (an output that vanished between two requests)
// answer the request with nothing; the default handler would end the process.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

double refreshOf(const XRRModeInfo& mode) {
    if (mode.hTotal == 0 || mode.vTotal == 0) return 0;
    return double(mode.dotClock) / (double(mode.hTotal) * double(mode.vTotal));
}

// The pointer's cursor as X Fixes shows it on display, or null. Every cursor
// the server makes has a serial from 1 on: an image of serial 0 is no cursor
// at all (Xvfb answers a blank 1 x 1 one so while it is setting a cursor).
XFixesCursorImage* cursorImage(Display* display) {
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    if (image && image->cursor_serial == 0) {
        XFree(image);
        return nullptr;
    }
    return image;
}

[[noreturn]] void reportAndExit(const char* name) {
    std::fprintf(stderr, "X connection to %s lost; exiting\n", name);
    std::fflush(nullptr);
    platform::world::letGo();  // exit handlers are skipped
    ::_exit(1);
}

std::atomic<LostConnectionAction> gLostAction{&reportAndExit};
std::atomic<bool> gLost{false};

}  // namespace

std::string extendRecordText(const XExtendRecord& r) {
    return "pid=" + std::to_string(r.pid) + " started=" + std::to_string(r.started) +
           " width=" + std::to_string(r.width) + " height=" + std::to_string(r.height) +
           " monitor=" + r.monitor + " area=" + std::to_string(r.monitorWidth) + "x" +
           std::to_string(r.monitorHeight) + "+" + std::to_string(r.monitorX) + "+" +
           std::to_string(r.monitorY);
}

namespace {

// A decimal number of digits only (no sign, no space), at most limit: the
// text read as it stands, never wrapped into range.
bool decimal(const std::string& text, uint64_t limit, uint64_t* out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = uint64_t(c - '0');
        if (n > (limit - digit) / 10) return false;
        n = n * 10 + digit;
    }
    *out = n;
    return true;
}

bool dimension(const std::string& text, bool zeroAllowed, int32_t* out) {
    uint64_t n = 0;
    if (!decimal(text, uint64_t(KExtendLimit), &n) || (n == 0 && !zeroAllowed)) return false;
    *out = int32_t(n);
    return true;
}

// "WxH+X+Y", each within X's range, the size not empty.
bool area(const std::string& text, XExtendRecord* r) {
    const size_t x = text.find('x'), plus = text.find('+'), second = text.find('+', plus + 1);
    if (x == std::string::npos || plus == std::string::npos || second == std::string::npos || x > plus)
        return false;
    return dimension(text.substr(0, x), false, &r->monitorWidth) &&
           dimension(text.substr(x + 1, plus - x - 1), false, &r->monitorHeight) &&
           dimension(text.substr(plus + 1, second - plus - 1), true, &r->monitorX) &&
           dimension(text.substr(second + 1), true, &r->monitorY);
}

}  // namespace

bool parseExtendRecord(const std::string& text, XExtendRecord* out) {
    XExtendRecord r;
    std::istringstream words(text);
    std::vector<std::string> seen;
    for (std::string word; words >> word;) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos) return false;
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
        seen.push_back(key);
        uint64_t n = 0;
        bool ok = false;
        if (key == "monitor") {
            // Only a monitor of ours is ever named: a record that names
            // another is not one of ours, whoever wrote it.
            ok = value.rfind("TAVRO-", 0) == 0 && value.size() > 6 && value != "TAVRO-MAIN";
            r.monitor = value;
        } else if (key == "area") {
            ok = area(value, &r);
        } else if (key == "pid") {
            ok = decimal(value, uint64_t(INT32_MAX), &n) && n > 0;
            r.pid = int32_t(n);
        } else if (key == "started") {
            ok = decimal(value, UINT64_MAX, &n);
            r.started = n;
        } else if (key == "width") {
            ok = dimension(value, false, &r.width);
        } else if (key == "height") {
            ok = dimension(value, false, &r.height);
        }
        if (!ok) return false;
    }
    if (seen.size() != 6) return false;
    r.present = true;
    *out = r;
    return true;
}

std::string extendMismatch(const XExtendRecord& r, int32_t rootW, int32_t rootH,
                           const std::vector<XMonitor>& monitors) {
    const auto monitor = std::find_if(monitors.begin(), monitors.end(),
                                      [&](const XMonitor& m) { return m.name == r.monitor; });
    const auto areaText = [](int32_t w, int32_t h, int32_t x, int32_t y) {
        return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
               std::to_string(y);
    };
    if (monitor == monitors.end()) return "its monitor " + r.monitor + " is not on the X screen";
    if (monitor->x != r.monitorX || monitor->y != r.monitorY || monitor->width != r.monitorWidth ||
        monitor->height != r.monitorHeight)
        return "its monitor " + r.monitor + " is at " +
               areaText(monitor->width, monitor->height, monitor->x, monitor->y) + ", not at " +
               areaText(r.monitorWidth, r.monitorHeight, r.monitorX, r.monitorY);
    const int64_t grownW = std::max<int64_t>(r.width, int64_t(r.monitorX) + r.monitorWidth);
    const int64_t grownH = std::max<int64_t>(r.height, int64_t(r.monitorY) + r.monitorHeight);
    if (grownW == r.width && grownH == r.height) return "its monitor lies within the screen's size before";
    if (rootW != grownW || rootH != grownH)
        return "the X screen is " + std::to_string(rootW) + "x" + std::to_string(rootH) + ", not the " +
               std::to_string(grownW) + "x" + std::to_string(grownH) + " it grew to";
    return {};
}

std::string readExtendText(_XDisplay* display) {
    std::string text;
    const Atom property = XInternAtom(display, KExtendProperty, True);
    if (property == None) return text;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 256, False, XA_STRING, &type,
                           &format, &count, &after, &data) == Success &&
        type == XA_STRING && format == 8 && data) {
        text.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
    return text;
}

XExtendRecord readExtendRecord(_XDisplay* display) {
    XExtendRecord record;
    const std::string text = readExtendText(display);
    if (!text.empty()) parseExtendRecord(text, &record);
    return record;
}

void setLostConnectionAction(LostConnectionAction action) {
    gLostAction.store(action ? action : &reportAndExit);
}

void connectionLost(const char* name) {
    if (gLost.exchange(true)) {
        // Another thread is ending the process already.
        for (;;)
            ::pause();
    }
    gLostAction.load()(name && *name ? name : "?");
    ::_exit(1);  // an action that returned all the same
}

void endProcessOnLostConnection() {
    XSetIOErrorHandler(
        [](Display* display) -> int { connectionLost(display ? DisplayString(display) : nullptr); });
}

std::unique_ptr<XDisplays> XDisplays::open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    Display* display = XOpenDisplay(name);
    if (!display) return nullptr;
    endProcessOnLostConnection();
    std::unique_ptr<XDisplays> self(new XDisplays(display));
    int errorBase = 0;
    int major = 0, minor = 0;
    if (!XRRQueryExtension(display, &self->mRandrEventBase, &errorBase) ||
        !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 3) ||
        !XFixesQueryExtension(display, &self->mFixesEventBase, &errorBase)) {
        return nullptr;
    }
    self->mRandrMinor = major > 1 ? 99 : minor;
    XFixesQueryVersion(display, &major, &minor);
    XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(display);
    XRRSelectInput(display, root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
    if (XFixesCursorImage* image = XFixesGetCursorImage(display)) {
        self->mCursorSerial = uint32_t(image->cursor_serial);
        XFree(image);
    }
    return self;
}

XDisplays::XDisplays(_XDisplay* display) : mDisplay(display) {}

XDisplays::~XDisplays() {
    XCloseDisplay(mDisplay);
}

bool XDisplays::outputs(std::vector<XOutput>* out) {
    out->clear();
    const Window root = DefaultRootWindow(mDisplay);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(mDisplay, root);
    if (!resources) return false;
    const RROutput primary = XRRGetOutputPrimary(mDisplay, root);
    // The output the X screen is known by while no output drives a CRTC:
    // the primary, else the first connected one, else the first.
    XOutput idle;
    int idleRank = 0;  // 3 primary, 2 connected, 1 any, 0 none yet
    for (int i = 0; i < resources->noutput; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(mDisplay, resources, resources->outputs[i]);
        if (!info) continue;
        XRRCrtcInfo* crtc = info->crtc ? XRRGetCrtcInfo(mDisplay, resources, info->crtc) : nullptr;
        XOutput output;
        output.id = uint32_t(resources->outputs[i]);
        output.name.assign(info->name, size_t(info->nameLen));
        output.primary = resources->outputs[i] == primary;
        const RRMode current = crtc && crtc->width > 0 && crtc->height > 0 ? crtc->mode : None;
        for (int m = 0; m < info->nmode; ++m) {
            for (int k = 0; k < resources->nmode; ++k) {
                const XRRModeInfo& mode = resources->modes[k];
                if (mode.id != info->modes[m]) continue;
                if (current != None && mode.id == current) output.currentMode = int(output.modes.size());
                output.modes.push_back(
                    {uint32_t(mode.id), int32_t(mode.width), int32_t(mode.height), refreshOf(mode)});
            }
        }
        if (current != None) {
            output.x = crtc->x;
            output.y = crtc->y;
            output.width = int32_t(crtc->width);
            output.height = int32_t(crtc->height);
            if (output.currentMode < 0) {
                // A CRTC driven by a mode the output does not list: describe it by its size.
                output.currentMode = int(output.modes.size());
                output.modes.push_back({uint32_t(crtc->mode), output.width, output.height, 0});
            }
            out->push_back(std::move(output));
        } else {
            const int rank = output.primary ? 3 : info->connection == RR_Connected ? 2 : 1;
            if (rank > idleRank) {
                idleRank = rank;
                idle = std::move(output);
            }
        }
        if (crtc) XRRFreeCrtcInfo(crtc);
        XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(resources);

    // The picture is the whole root window. While one output drives the
    // screen, or none does (`xrandr --fb` can leave every CRTC off, and the
    // root still shows), that output's display is the X screen itself: the
    // root's size at 0,0, so a change of the screen's size is a change of
    // that display's mode, and the display keeps its id through it.
    if (out->size() > 1) return true;
    Window rootReturn = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(mDisplay, root, &rootReturn, &x, &y, &width, &height, &border, &depth) || width == 0 ||
        height == 0)
        return true;
    // A screen grown beyond its own size for an extended display: the part
    // beyond belongs to the extended display.
    const XExtendRecord extend = readExtendRecord(mDisplay);
    if (extend.present && extendMismatch(extend, int32_t(width), int32_t(height), monitors()).empty()) {
        width = unsigned(extend.width);
        height = unsigned(extend.height);
    }
    if (out->empty()) {
        if (idleRank == 0) {
            // No output at all: the screen is known by its root window.
            idle.id = uint32_t(root);
            idle.name = "screen";
        }
        idle.primary = true;
        out->push_back(std::move(idle));
    }
    XOutput& screen = out->front();
    screen.x = 0;
    screen.y = 0;
    screen.width = int32_t(width);
    screen.height = int32_t(height);
    const auto size = [&](const XMode& m) { return m.width == screen.width && m.height == screen.height; };
    const bool currentFits = screen.currentMode >= 0 && size(screen.modes[size_t(screen.currentMode)]);
    if (!currentFits) {
        const auto listed = std::find_if(screen.modes.begin(), screen.modes.end(), size);
        screen.currentMode = int(listed - screen.modes.begin());
        if (listed == screen.modes.end()) screen.modes.push_back({0, screen.width, screen.height, 0});
    }
    return true;
}

bool XDisplays::screen(XScreen* out) {
    *out = XScreen{};
    const Window root = DefaultRootWindow(mDisplay);
    Window rootReturn = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(mDisplay, root, &rootReturn, &x, &y, &width, &height, &border, &depth)) return false;
    out->width = int32_t(width);
    out->height = int32_t(height);
    const int screen = DefaultScreen(mDisplay);
    out->widthMm = DisplayWidthMM(mDisplay, screen);
    out->heightMm = DisplayHeightMM(mDisplay, screen);
    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    if (XRRGetScreenSizeRange(mDisplay, root, &minW, &minH, &maxW, &maxH)) {
        out->maxWidth = maxW;
        out->maxHeight = maxH;
    }
    out->hasMonitors = mRandrMinor >= 5;
    out->monitors = monitors();
    const XExtendRecord extend = readExtendRecord(mDisplay);
    if (extend.present && extendMismatch(extend, out->width, out->height, out->monitors).empty())
        out->extend = extend;
    return true;
}

std::vector<XMonitor> XDisplays::monitors() {
    std::vector<XMonitor> found;
    if (mRandrMinor < 5) return found;
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(mDisplay, DefaultRootWindow(mDisplay), False, &count)) {
        for (int i = 0; i < count; ++i) {
            XMonitor m;
            if (char* name = monitors[i].name != None ? XGetAtomName(mDisplay, monitors[i].name) : nullptr) {
                m.name = name;
                XFree(name);
            }
            m.x = monitors[i].x;
            m.y = monitors[i].y;
            m.width = monitors[i].width;
            m.height = monitors[i].height;
            found.push_back(std::move(m));
        }
        XRRFreeMonitors(monitors);
    }
    return found;
}

bool XDisplays::drainChanges() {
    while (XPending(mDisplay) > 0) {
        XEvent event;
        XNextEvent(mDisplay, &event);
        if (event.type == mFixesEventBase + XFixesCursorNotify) {
            mCursorSerial = uint32_t(reinterpret_cast<XFixesCursorNotifyEvent&>(event).cursor_serial);
        } else if (event.type == mRandrEventBase + RRScreenChangeNotify ||
                   event.type == mRandrEventBase + RRNotify) {
            XRRUpdateConfiguration(&event);
            mChanged = true;
        }
    }
    const bool changed = mChanged;
    mChanged = false;
    return changed;
}

uint32_t XDisplays::cursorSerial() {
    // Keeps a change seen here for the next drainChanges.
    const bool changed = drainChanges();
    mChanged = mChanged || changed;
    return mCursorSerial;
}

bool XDisplays::cursor(XCursor* out) {
    XFixesCursorImage* image = cursorImage(mDisplay);
    Display* fresh = nullptr;
    if (!image) {
        // Seen with Xvfb: a connection opened before a font cursor was set
        // gets no image for it, while a new connection does. Cursor changes
        // are rare, so a short-lived second connection is cheap enough.
        fresh = XOpenDisplay(DisplayString(mDisplay));
        int eventBase = 0, errorBase = 0;
        if (fresh && XFixesQueryExtension(fresh, &eventBase, &errorBase)) image = cursorImage(fresh);
    }
    if (!image) {
        if (fresh) XCloseDisplay(fresh);
        return false;
    }
    out->width = image->width;
    out->height = image->height;
    out->hotX = image->xhot;
    out->hotY = image->yhot;
    out->serial = uint32_t(image->cursor_serial);
    // X Fixes hands one pixel per unsigned long (8 bytes here); the low 32
    // bits are the premultiplied ARGB word.
    const size_t count = size_t(image->width) * size_t(image->height);
    out->argb.resize(count);
    for (size_t i = 0; i < count; ++i)
        out->argb[i] = uint32_t(image->pixels[i] & 0xFFFFFFFFu);
    mCursorSerial = out->serial;
    XFree(image);
    if (fresh) XCloseDisplay(fresh);
    return true;
}

}  // namespace platform::display::x11
