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
           " monitor=" + r.monitor;
}

bool parseExtendRecord(const std::string& text, XExtendRecord* out) {
    XExtendRecord r;
    std::istringstream words(text);
    int fields = 0;
    for (std::string word; words >> word;) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos) return false;
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        char* end = nullptr;
        if (key == "monitor") {
            r.monitor = value;
        } else {
            const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
            if (value.empty() || *end) return false;
            if (key == "pid") r.pid = int32_t(n);
            if (key == "started") r.started = n;
            if (key == "width") r.width = int32_t(n);
            if (key == "height") r.height = int32_t(n);
        }
        ++fields;
    }
    // Only a monitor of ours is ever named: a record that names another is
    // not one of ours, whoever wrote it.
    if (fields != 5 || r.pid <= 0 || r.width <= 0 || r.height <= 0 || r.monitor.rfind("TAVRO-", 0) != 0 ||
        r.monitor.size() == 6)
        return false;
    r.present = true;
    *out = r;
    return true;
}

XExtendRecord readExtendRecord(_XDisplay* display) {
    XExtendRecord record;
    const Atom property = XInternAtom(display, KExtendProperty, True);
    if (property == None) return record;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 256, False, XA_STRING, &type,
                           &format, &count, &after, &data) == Success &&
        type == XA_STRING && format == 8 && data) {
        parseExtendRecord(std::string(reinterpret_cast<const char*>(data), count), &record);
    }
    if (data) XFree(data);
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
    if (extend.present && unsigned(extend.width) <= width && unsigned(extend.height) <= height) {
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
    if (out->hasMonitors) {
        int count = 0;
        if (XRRMonitorInfo* monitors = XRRGetMonitors(mDisplay, root, False, &count)) {
            for (int i = 0; i < count; ++i) {
                XMonitor m;
                if (char* name =
                        monitors[i].name != None ? XGetAtomName(mDisplay, monitors[i].name) : nullptr) {
                    m.name = name;
                    XFree(name);
                }
                m.x = monitors[i].x;
                m.y = monitors[i].y;
                m.width = monitors[i].width;
                m.height = monitors[i].height;
                out->monitors.push_back(std::move(m));
            }
            XRRFreeMonitors(monitors);
        }
    }
    out->extend = readExtendRecord(mDisplay);
    return true;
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
