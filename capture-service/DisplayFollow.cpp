/*
 * Keeps the captured display and the capture source in step with the system's display layout. A
 * tick calls checkDisplayChanged, which compares a fresh snapshot with the program state
 * (gDisplayID, gWidth, gHeight, gScale), stores what is new and returns true; rebuildSource then
 * points the source at the result. The reconfiguration callback does no work itself and just sets
 * gDisplayCheck for the next tick. gCheck carries timers, the last display list and the last fault
 * line between ticks. Nothing here takes a lock, so all of it relies on running on one queue.
 */
#include "capture-service/DisplayFollow.h"

#include "capture-service/CaptureService.h"
#include "capture-service/FrameSink.h"
#include "capture-service/SckSource.h"
#include "capture-service/ServiceLog.h"
#include "capture-service/ServiceState.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/display/Display.h"
#include "platform/sys/System.h"
#include "shared/DebugEvent.h"
#include "shared/Screen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace Tavro::Service {
namespace {

namespace pd = platform::display;
using namespace std::chrono_literals;

constexpr auto KScalePollEvery = 500ms;
constexpr auto KFullCheckEvery = 2s;
constexpr double KScaleSlack = 0.01;
constexpr uint32_t KMaxOnlineDisplays = 16;

// checkDisplayChanged's own state, made at its first call.
struct CheckState {
    bool started = false;
    SteadyTime lastCheck;
    SteadyTime lastScalePoll;
    bool haveDisplayList = false;
    std::vector<uint32_t> prevDisplayIDs;
    // What the last check said about a display it cannot capture; the
    // same is not said again at every check while nothing changes.
    std::string lostSaid;
};
CheckState gCheck;

std::string str(uint64_t v) {
    return std::to_string(v);
}

// The captured display's current scale from the private mode description,
// else from the public mode; 0 without a mode.
double currentScale(uint32_t display) {
    int32_t mode = -1;
    if (pd::getCurrentDisplayMode(display, &mode) == pd::KSuccess && mode >= 0) {
        uint8_t description[pd::KModeDescriptionLength] = {};
        if (pd::getDisplayModeDescriptionOfLength(display, mode, description, pd::KModeDescriptionLength) ==
            pd::KSuccess) {
            uint32_t width = 0, height = 0;
            float density = 0;
            // The fields sit at byte offsets inside a raw buffer, so they are copied out rather
            // than read through a cast pointer, which could be misaligned.
            std::memcpy(&width, description + pd::KModeWidthOffset, sizeof(width));
            std::memcpy(&height, description + pd::KModeHeightOffset, sizeof(height));
            std::memcpy(&density, description + pd::KModeDensityOffset, sizeof(density));
            // A description with a zero field is treated as unreadable and falls through to the
            // public mode.
            if (width != 0 && height != 0 && density > 0) return density;
        }
    }
    if (const auto m = pd::copyDisplayMode(display)) {
        // Pixels per point: a mode 1440 wide with 2880 pixels gives 2.0. A zero width gives 1.0
        // instead of a division by zero.
        return m->width != 0 ? double(m->pixelWidth) / double(m->width) : 1.0;
    }
    return 0;
}

// A fault line about a display that cannot be captured, once for as long
// as the checks find the same.
void sayLost(const std::string& line) {
    // Compares the whole text, so a different display id or a different kind of fault is printed
    // at once. checkDisplayChanged clears lostSaid when a usable display is back, which lets the
    // same fault be reported again later.
    if (line == gCheck.lostSaid) return;
    gCheck.lostSaid = line;
    ServiceLog::err("");
    ServiceLog::err(line);
}

// Ends the service; the engine starts a fresh one.
void endService() {
    gRunning.store(false);
    platform::dispatch::stop();
}

}  // namespace

uint32_t resolveCaptureDisplay(uint32_t display) {
    const uint32_t main = pd::mainDisplayId();
    if (display == 0) return main;
    pd::DisplayId ids[KMaxOnlineDisplays];
    uint32_t count = 0;
    if (pd::getOnlineDisplayList(KMaxOnlineDisplays, ids, &count) == pd::KSuccess &&
        std::find(ids, ids + count, display) != ids + count) {
        return display;
    }
    ServiceLog::out("requested display " + str(display) + " is gone, capturing main display " + str(main) +
                    " instead");
    return main;
}

void DisplayReconfigurationCallback(uint32_t display, uint32_t flags, void*) {
    // The system calls once before a change with this flag and again after it. Measuring at the
    // first call would still see the old layout.
    if (flags & pd::KBeginConfigurationFlag) return;
    if (display == gDisplayID || gDisplayID == 0) gDisplayCheck = true;
}

void resetDisplayCheck() {
    gCheck = CheckState();
}

bool checkDisplayChanged(std::chrono::steady_clock::time_point now) {
    if (!gCheck.started) {
        gCheck.started = true;
        // The first call starts both clocks, so it does nothing further unless gDisplayCheck is
        // already set.
        gCheck.lastCheck = gCheck.lastScalePoll = now;
    }
    const bool scaleDue = now - gCheck.lastScalePoll >= KScalePollEvery;
    const bool fullDue = gDisplayCheck || now - gCheck.lastCheck >= KFullCheckEvery;
    if (!scaleDue && !fullDue) return false;

    // The cheap path between full checks: it reads just the scale. A scale within the slack ends
    // the tick; a different one falls through to the full check, and so does an unreadable one if
    // mode queries have worked before. If they never worked, a missing scale says nothing new and
    // is ignored.
    if (!fullDue) {
        gCheck.lastScalePoll = now;
        const double scale = currentScale(gDisplayID);
        if (scale > 0) {
            gCGDisplayModeWorked = true;
            if (std::fabs(scale - gScale) <= KScaleSlack) return false;
        } else if (!gCGDisplayModeWorked) {
            return false;
        }
        gDisplayCheck = true;
    }

    gDisplayCheck = false;
    // A full check measures the scale too, so it restarts both intervals.
    gCheck.lastCheck = gCheck.lastScalePoll = now;
    VyScreen::Snapshot snap = VyScreen::snapshot("checkDisplayChanged");

    std::vector<uint32_t> ids;
    ids.reserve(snap.displays.size());
    for (const VyScreen::Display& d : snap.displays)
        ids.push_back(d.id);
    // The comparison includes order, so the same displays in another order count as a change. The
    // first check has nothing to compare with and only records the list.
    const bool listChanged = gCheck.haveDisplayList && ids != gCheck.prevDisplayIDs;
    gCheck.prevDisplayIDs = std::move(ids);
    gCheck.haveDisplayList = true;

    const auto find = [&snap](uint32_t id) -> const VyScreen::Display* {
        for (const VyScreen::Display& d : snap.displays) {
            if (d.id == id) return &d;
        }
        return nullptr;
    };
    const auto mainRecord = std::find_if(snap.displays.begin(), snap.displays.end(),
                                         [](const VyScreen::Display& d) { return d.main; });
    const bool haveMainRecord = mainRecord != snap.displays.end();
    const uint32_t mainId = haveMainRecord ? mainRecord->id : pd::mainDisplayId();
    // Points into snap.displays, as measured does below, so that vector must not be modified while
    // they are in use.
    const VyScreen::Display* captured = find(gDisplayID);
    const bool live = captured && captured->active && captured->online;
    const uint32_t old = gDisplayID;
    bool switched = false;

    // With no explicit target (gTargetDisplayID is 0) the service follows the main display, so a
    // live display is kept only while it is the main one. A main id of 0 means unknown and causes
    // no switch.
    if (live && (gTargetDisplayID != 0 || mainId == gDisplayID || mainId == 0)) {
        // Still capturing the display it should.
    } else if (live) {
        ServiceLog::out("");
        ServiceLog::out("SwitchDisplay: " + str(old) + "->" + str(mainId));
        gPreviousDisplayID = old;
        gDisplayID = mainId;
        snap.label = "capSwitchMainChanged";
        // Printed before the new measurements are stored, so this line pairs the new display id
        // with the previous size and scale.
        emitCaptureInfo("switchMain");
        switched = true;
    } else if (gTargetDisplayID != 0) {
        // A display asked for by id is not swapped for the main one. Returning false leaves the
        // state untouched, and later full checks look for the display again.
        sayLost("explicit capture display " + str(old) +
                " is no longer live; waiting for transaction rebind");
        return false;
    } else if (haveMainRecord && mainRecord->active && mainRecord->online) {
        ServiceLog::out("");
        ServiceLog::out("SwitchDisplay: unplugged[" + str(old) + "]->" + str(mainId) +
                        " (target=" + str(gTargetDisplayID) + ")");
        ServiceLog::out("");
        gPreviousDisplayID = old;
        gDisplayID = mainId;
        snap.label = "capSwitchUnplugged";
        switched = mainId != old;
        emitCaptureInfo("switchUnplugged");
    } else {
        sayLost("invalid display! (original " + str(old) + ", main " + str(mainId) + ")");
        return false;
    }
    // A capturable display was found, so the next loss is news again even if its text is the same.
    gCheck.lostSaid.clear();
    snap.subject = gDisplayID;

    int32_t width = 0, height = 0;
    double scale = 1.0;
    bool fallback = false;
    const VyScreen::Display* measured = find(gDisplayID);
    if (measured) {
        width = measured->pixelW;
        height = measured->pixelH;
        scale = measured->scale;
        fallback = measured->modeFallback;
        if (!fallback) gCGDisplayModeWorked = true;
    }
    if (!measured || width == 0 || height == 0) {
        // Mode queries that worked earlier and now give no size are taken as broken for this
        // process, so the service ends to be started afresh. If they never worked, the size comes
        // from the plain pixel counts and the scale from pixels over bounds width: 2880 over 1440
        // gives 2.
        if (gCGDisplayModeWorked) {
            ServiceLog::err("CGDisplayCopyDisplayMode stopped working (macOS bug)");
            ServiceLog::err("restarting helper...");
            endService();
            return false;
        }
        width = int32_t(pd::displayPixelsWide(gDisplayID));
        height = int32_t(pd::displayPixelsHigh(gDisplayID));
        const double boundsWidth = pd::displayBounds(gDisplayID).size.width;
        scale = boundsWidth > 0 ? double(width) / boundsWidth : 1.0;
        fallback = true;
    }
    if (width == 0 || height == 0) {
        ServiceLog::err("cannot query display " + str(gDisplayID));
        return false;
    }

    const bool sizeChanged = width != gWidth || height != gHeight;
    // The slack absorbs rounding between the ways the scale is obtained; 2.0 against 2.005 is no
    // change.
    const bool scaleChanged = std::fabs(scale - gScale) > KScaleSlack;
    if (!switched && !sizeChanged && !scaleChanged && !listChanged) return false;
    const bool onlyList = listChanged && !switched && !sizeChanged && !scaleChanged;

    // A switch has already set its own label. Otherwise a changed size takes precedence over a
    // changed scale when both differ.
    if (snap.label == "checkDisplayChanged") {
        snap.label = onlyList ? "displayListChanged" : sizeChanged ? "resolutionChanged" : "scaleChanged";
    }
    ServiceLog::out(VyScreen::formatDebugSnapshot(snap));

    if (onlyList) {
        ServiceLog::out("");
        ServiceLog::out("DisplayListChanged: " + str(snap.displays.size()) + " display(s) online");
    }
    std::string prefix = fallback ? "[FALLBACK] " : "";
    const auto print = [&prefix](const std::string& line) {
        ServiceLog::out(prefix + line);
        // Cleared after its first use, so one report carries the fallback mark once, on its first
        // line.
        prefix.clear();
    };
    if (switched) print("ChangeDisplay: " + str(gPreviousDisplayID) + "->" + str(gDisplayID));
    if (scaleChanged) print("ChangeScale: " + decimal(gScale * 100) + "%->" + decimal(scale * 100) + "%");
    if (sizeChanged) {
        print("ChangeRes: " + std::to_string(gWidth) + "x" + std::to_string(gHeight) + "->" +
              std::to_string(width) + "x" + std::to_string(height));
    }

    // Stored after the messages above, which still need the old values for their left-hand sides.
    gWidth = width;
    gHeight = height;
    gScale = scale;

    if (scaleChanged && gLocalCursor && !gVirtualCursor) {
        ServiceLog::out("restarting helper to refresh cursor DPI...");
        endService();
        // The service is already stopping, so the caller is not asked to rebuild the source.
        return false;
    }
    return true;
}

bool rebuildSource(uint32_t display, int32_t width, int32_t height) {
    // Resolved again because the display may have gone since the caller chose it; gDisplayID then
    // follows the id actually used.
    const uint32_t id = resolveCaptureDisplay(display);
    gDisplayID = id;
    // The rebuilt stream's first frame is compared with no baseline and
    // published whole.
    gWriter.forgetBaselines();
    const CaptureSize r = applyCaptureSizeRule(width, height);

    // The cast gives null for any other kind of source, which then goes straight to replacement
    // below.
    if (auto* sck = dynamic_cast<SckSource*>(gSource.get()); sck && sck->running()) {
        sck->setWantedSize(r.width, r.height);
        sck->setNativeSize(width > 0 ? width : r.width, height > 0 ? height : r.height);
        // Cheapest way first: swap the filter and the configuration on the live stream. If either
        // step fails, control drops to the stop and restart below, which sets display and size
        // again.
        if (platform::sys::productMajorVersion() >= 14 && sck->hasStream() && sck->applyFilter(id)) {
            sck->setDisplayID(id);
            if (sck->applyConfiguration(r.width, r.height)) {
                sck->setSize(r.width, r.height);
                emitCaptureInfo("sckRetarget");
                return true;
            }
        }
        sck->stop();
        sck->setDisplayID(id);
        sck->setSize(r.width, r.height);
        bool cached = false;
        bool started = sck->startOnce(&cached);
        // A failed start that used a cached display may have failed because that entry was stale.
        // It is dropped and the start tried once more; a failure without the cache is not
        // repeated.
        if (!started && cached) {
            sck->dropCachedDisplay();
            started = sck->startOnce(&cached);
        }
        if (started) {
            emitCaptureInfo("sckRetarget");
            return true;
        }
    }

    // The old source is stopped and destroyed before its successor is made, so the two never
    // capture at the same time.
    if (gSource) {
        gSource->stop();
        gSource.reset();
    }
    std::vector<ServiceLog::Line> said;
    // Lines logged while the source opens are collected in said, then written whether or not it
    // opened. The hold must end before said goes out of scope, and a failed open also passes the
    // lines to noteFailedOpen.
    ServiceLog::holdLines(&said);
    std::unique_ptr<IMacSource> made = makeMacSource(sourceParams(id, width, height), &frameSink);
    ServiceLog::holdLines(nullptr);
    ServiceLog::write(said);
    if (!made) {
        noteFailedOpen(said);
        // gSource is empty at this point, so a later reopen is scheduled rather than leaving the
        // service without a source.
        scheduleSourceReopen();
        return false;
    }
    gSource = std::move(made);
    adoptSource("rebuild");
    return true;
}

void emitCaptureInfo(const char* event) {
    ServiceLog::out(std::string("CAPTURE_INFO:") + event + "|" + str(gDisplayID) + "|" +
                    str(gTargetDisplayID) + "|" + std::to_string(gWidth) + "x" + std::to_string(gHeight) +
                    "|" + decimal(gScale) + "|" + str(gFrameSeq.load()));
}

}  // namespace Tavro::Service
