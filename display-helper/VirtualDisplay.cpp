// The virtual display: creation, observation, and the platform steps of the
// transaction and the release.
#include "display-helper/VirtualDisplay.h"

#include "platform/world/World.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string_view>
#include <thread>

namespace Tavro {
namespace {

namespace pd = platform::display;

// Used by both create functions when the caller's refresh is not above zero.
constexpr double KDefaultRefreshHz = 90.0;
// Exactly twice KLoDpiDpi, so a size in points keeps the same millimetres in either mode: 1920
// points is 3840 px at 220 dpi or 1920 px at 110 dpi, about 443.3 mm both ways.
constexpr double KHiDpiDpi = 220.0;
constexpr double KLoDpiDpi = 110.0;
constexpr double KMillimetresPerInch = 25.4;
constexpr double KFadeSeconds = 0.18;
constexpr double KFadeOutSeconds = 0.12;
constexpr double KFadeReserveSeconds = 15;
constexpr int KRollbackWaitMs = 180;
constexpr auto KDetachTimeout = std::chrono::seconds(5);
constexpr int KDetachPollMs = 80;

// Whether the Mac runs this process natively on Intel graphics: -1 not asked
// yet, else 0 or 1, asked once per process.
std::atomic<int> gIntelGraphics{-1};

// Progress lines on standard output, errors on standard error; each flushed.
void say(const std::string& line) {
    std::cout << line << std::endl;
}
void complain(const std::string& line) {
    std::cerr << line << std::endl;
}

// Streams every part in order into one string; doubles print with the stream's default six
// significant digits.
template <typename... Parts>
std::string text(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

// The current locale's identifier as the system names it ("en_US"): the
// locale environment without its encoding; empty when none is set.
std::string currentLocaleIdentifier() {
    // The first variable with a value decides, in the order the loop lists them; an empty one
    // counts as unset. "de_DE.UTF-8" gives "de_DE".
    std::string id;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        const std::string_view text(value);
        id.assign(text.substr(0, text.find_first_of(".@")));
        break;
    }
    // Tested after the encoding is cut off, so "C.UTF-8" is cleared as well. Neither value names a
    // language to publish a name for.
    if (id == "C" || id == "POSIX") id.clear();
    return id;
}

// The localized product names: "en_US" and, when it differs and is set, the
// current locale.
void setLocalisedProductName(pd::VirtualDescriptor& descriptor, const std::string& name) {
    if (name.empty()) return;
    descriptor.productNames = {{"en_US", name}};
    const std::string current = currentLocaleIdentifier();
    // With a current locale of "en_US" this writes the existing entry again, so the map still
    // holds one name.
    if (!current.empty()) descriptor.productNames[current] = name;
    say(text("- Display name published for ", descriptor.productNames.size(), " locale(s)"));
}

// The descriptor values both create functions share.
pd::VirtualDescriptor baseDescriptor(const char* name, uint32_t maxW, uint32_t maxH, double mmW, double mmH,
                                     uint32_t serial) {
    pd::VirtualDescriptor d;
    // A null name becomes an empty string here, because building a std::string from a null pointer
    // is undefined.
    d.name = std::string(name ? name : "");
    d.maxPixelsWide = maxW;
    d.maxPixelsHigh = maxH;
    d.widthMillimetres = mmW;
    d.heightMillimetres = mmH;
    d.serialNum = serial;
    d.vendorId = KVirtualVendor;
    d.productId = 0;
    return d;
}

// Takes ownership of a created display and records what it was created with. The display must not
// be null. Width and height are pixels, not points, so callers double a HiDPI size before passing
// it.
std::unique_ptr<VirtualDisplayWrapper> wrap(std::unique_ptr<pd::VirtualDisplay> display, uint32_t width,
                                            uint32_t height, double refresh, uint32_t serial, bool hidpi) {
    auto w = std::make_unique<VirtualDisplayWrapper>();
    const pd::VirtualDescriptor& d = display->descriptor();
    w->displayID = display->displayId();
    w->width = width;
    w->height = height;
    w->refreshRate = refresh;
    w->serialNumber = serial;
    w->isHiDPI = hidpi;
    w->vendorID = d.vendorId;
    w->productID = d.productId;
    w->sizeWidthMM = d.widthMillimetres;
    w->sizeHeightMM = d.heightMillimetres;
    // Moved last, because `display` is null afterwards and the id and descriptor above are read
    // through it.
    w->virtualDisplay = std::move(display);
    return w;
}

// The other fields count only when ok is true; callers test it before using the size.
struct PrivateMode {
    bool ok = false;
    uint32_t width = 0;
    uint32_t height = 0;
    bool hidpi = false;
};

// The display's current private mode, when its size reads non-zero.
PrivateMode currentPrivateMode(uint32_t display) {
    PrivateMode m;
    int32_t number = -1;
    // The number starts at -1, so a call that reports success without filling it in is rejected
    // too.
    if (pd::getCurrentDisplayMode(display, &number) != pd::KSuccess || number < 0) return m;
    // Zeroed first, so that a size the call leaves unwritten reads as 0 and ends with ok false.
    uint8_t bytes[pd::KModeDescriptionLength] = {};
    if (pd::getDisplayModeDescriptionOfLength(display, number, bytes, pd::KModeDescriptionLength) !=
        pd::KSuccess)
        return m;
    float density = 0;
    // Copied byte by byte because the fields sit at raw offsets in a byte buffer, where a cast
    // pointer could break alignment and aliasing rules.
    std::memcpy(&m.width, bytes + pd::KModeWidthOffset, 4);
    std::memcpy(&m.height, bytes + pd::KModeHeightOffset, 4);
    std::memcpy(&density, bytes + pd::KModeDensityOffset, 4);
    m.hidpi = density > 1.0f;
    m.ok = m.width != 0 && m.height != 0;
    return m;
}

// Begins a configuration; 0 when none could be begun.
pd::ConfigRef begin() {
    // A non-zero result is an open configuration, which the caller has to complete or cancel.
    pd::ConfigRef config = 0;
    return pd::beginDisplayConfiguration(&config) == pd::KSuccess ? config : 0;
}

}  // namespace

void helperSleep(int milliseconds) {
    std::this_thread::sleep_for(platform::world::scaled(std::chrono::milliseconds(milliseconds)));
}

// Width and height are points. The descriptor gets the pixel limits and the mode gets the points:
// 1920x1080 HiDPI allows 3840x2160 px, measures about 443.3x249.4 mm and registers a 1920x1080
// mode.
std::unique_ptr<VirtualDisplayWrapper> virtualDisplayCreate(const char* name, uint32_t width, uint32_t height,
                                                            uint32_t serial, bool hidpi, double refreshHz) {
    say(text("Creating virtual display: ", name ? name : ""));
    say("- Preparing descriptor...");
    const uint32_t pixelW = hidpi ? width * 2 : width;
    const uint32_t pixelH = hidpi ? height * 2 : height;
    const double dpi = hidpi ? KHiDpiDpi : KLoDpiDpi;
    const double mmW = pixelW * KMillimetresPerInch / dpi;
    const double mmH = pixelH * KMillimetresPerInch / dpi;
    pd::VirtualDescriptor descriptor = baseDescriptor(name, pixelW, pixelH, mmW, mmH, serial);
    say(text("- Physical size: ", mmW, "x", mmH, " mm", " (DPI: ", dpi, ")"));
    setLocalisedProductName(descriptor, descriptor.name);
    say("- Creating display, preparing modes...");
    auto display = pd::VirtualDisplay::create(descriptor);
    if (!display) {
        complain("Failed to create virtual display");
        return nullptr;
    }
    say("- Preparing settings for display...");
    // Written as "above zero" so that 0, negative values and NaN all fall back to the default.
    const double refresh = refreshHz > 0 ? refreshHz : KDefaultRefreshHz;
    // The display already exists here. Each failing return from this point lets `display` go out
    // of scope, which removes it again, so the caller never holds a half-configured one.
    if (width == 0 || height == 0) {
        complain("Failed to create base display mode");
        return nullptr;
    }
    pd::VirtualSettings settings;
    settings.rotation = 0;
    settings.hiDPI = hidpi;
    settings.modes = {{width, height, refresh}};
    if (hidpi) {
        say(text("- HiDPI enabled: ", width, "x", height, " points (2x backing = ", pixelW, "x", pixelH,
                 " px)"));
    }
    if (!display->applySettings(settings)) {
        complain("Failed to apply display settings");
        return nullptr;
    }
    say("- Settings successfully applied");
    return wrap(std::move(display), pixelW, pixelH, refresh, serial, hidpi);
}

// Works in two passes: the first finds the largest pixel size for the descriptor, which has to be
// known before the display is created; the second builds the mode list in points. All modes share
// one refresh, and the millimetres are always worked out at 220 dpi.
std::unique_ptr<VirtualDisplayWrapper> virtualDisplayCreateMultiMode(const char* name,
                                                                     const ResolutionMode* modes,
                                                                     uint32_t count, uint32_t serial,
                                                                     double refreshHz) {
    if (count == 0 || !modes) {
        complain("No resolution modes provided");
        return nullptr;
    }
    say(text("Creating multi-mode virtual display: ", name ? name : "", " with ", count, " input modes"));
    uint32_t maxW = 0;
    uint32_t maxH = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const ResolutionMode& m = modes[i];
        say(text("  Input ", i, ": ", m.width, "x", m.height, m.hidpi ? " HiDPI" : " LoDPI"));
        // Width and height are maximised separately, so the limit may match no single mode:
        // 3000x1000 and 1000x2000, both LoDPI, give 3000x2000.
        maxW = std::max(maxW, m.hidpi ? m.width * 2 : m.width);
        maxH = std::max(maxH, m.hidpi ? m.height * 2 : m.height);
    }
    say("- Preparing descriptor...");
    const double mmW = maxW * KMillimetresPerInch / KHiDpiDpi;
    const double mmH = maxH * KMillimetresPerInch / KHiDpiDpi;
    pd::VirtualDescriptor descriptor = baseDescriptor(name, maxW, maxH, mmW, mmH, serial);
    say(text("- Max pixel dims: ", maxW, "x", maxH));
    say(text("- Physical size: ", mmW, "x", mmH, " mm (~", KHiDpiDpi, " DPI)"));
    setLocalisedProductName(descriptor, descriptor.name);
    say("- Creating display, preparing modes...");
    auto display = pd::VirtualDisplay::create(descriptor);
    if (!display) {
        complain("Failed to create virtual display");
        return nullptr;
    }
    say("- Preparing settings for display...");
    const double refresh = refreshHz > 0 ? refreshHz : KDefaultRefreshHz;
    pd::VirtualSettings settings;
    settings.rotation = 0;
    settings.hiDPI = true;
    for (uint32_t i = 0; i < count; ++i) {
        const ResolutionMode& m = modes[i];
        // Compares points only, so 1920x1080 HiDPI and 1920x1080 LoDPI register once, at the place
        // of the earlier one. The dropped entry has still counted towards the maximum above.
        const bool duplicate =
            std::any_of(settings.modes.begin(), settings.modes.end(),
                        [&](const pd::VirtualMode& r) { return r.width == m.width && r.height == m.height; });
        if (duplicate) continue;
        // A zero size drops this one mode and the rest go on; creation fails only when no mode is
        // left.
        if (m.width == 0 || m.height == 0) {
            complain(text("Failed to create mode ", m.width, "x", m.height));
            continue;
        }
        settings.modes.push_back({m.width, m.height, refresh});
        say(text("  Registered mode: ", m.width, "x", m.height, " points"));
    }
    if (settings.modes.empty()) {
        complain("No valid modes created");
        return nullptr;
    }
    say(text("- Applying settings with hiDPI=1 (", settings.modes.size(), " point-dimension modes)"));
    if (!display->applySettings(settings)) {
        complain("Failed to apply display settings");
        return nullptr;
    }
    say("- Settings applied successfully");
    // The head of the caller's list. After orderModesForCreation, with the desired mode in the
    // list, this is that mode, so the wrapper then carries its pixel size.
    const ResolutionMode& first = modes[0];
    return wrap(std::move(display), first.hidpi ? first.width * 2 : first.width,
                first.hidpi ? first.height * 2 : first.height, refresh, serial, first.hidpi);
}

// With modes A, B, C and desired C the result is C, A, B. A desired mode that is not in the list
// changes nothing.
void orderModesForCreation(std::vector<ResolutionMode>& modes, const ResolutionMode& desired) {
    std::stable_sort(modes.begin(), modes.end(),
                     [&desired](const ResolutionMode& a, const ResolutionMode& b) {
                         // True only when a is the desired mode and b is not. Two copies of it
                         // compare as equivalent, which keeps the strict ordering that the sort
                         // requires.
                         return a == desired && !(b == desired);
                     });
}

bool virtualDisplayObserve(VirtualDisplayWrapper* wrapper, uint32_t serial, uint32_t targetId,
                           VirtualDisplayObservation* out) {
    if (!wrapper) return false;
    // Mirror relations, positions and the signature all come from this one list, so they agree
    // with each other. The pointers taken below point into it, so it must stay unchanged until the
    // end.
    const std::vector<VyScreen::Display> displays = VyScreen::enumerate("vdObserve");
    const VyScreen::Display* virt = nullptr;
    for (const VyScreen::Display& d : displays) {
        // Serial and vendor go first because the wrapper's id may be out of date; the last known
        // id is only the fallback.
        if (d.serial == serial && d.vendor == KVirtualVendor) {
            virt = &d;
            break;
        }
    }
    if (!virt) {
        for (const VyScreen::Display& d : displays) {
            if (d.id == wrapper->displayID) {
                virt = &d;
                break;
            }
        }
    }
    if (!virt) return false;
    // Written back so that later users of the wrapper, such as virtualDisplayDetachManaged, look
    // for mirrors of the current id.
    wrapper->displayID = virt->id;
    VirtualDisplayObservation o;
    o.virtualId = virt->id;
    o.virtualHz = virt->refreshHz;
    o.signature = VyScreen::topologySignature(displays);
    const VyScreen::Display* target = nullptr;
    for (const VyScreen::Display& d : displays) {
        if (d.id == targetId) {
            target = &d;
            break;
        }
    }
    if (target && targetId != 0) {
        o.targetId = target->id;
        o.targetHz = target->refreshHz;
        // The private mode is preferred; the snapshot's size stands in when it cannot be read.
        // Negative sizes are raised to 0 first, since casting -1 to unsigned would give
        // 4294967295.
        if (const PrivateMode m = currentPrivateMode(target->id); m.ok) {
            o.targetModeW = m.width;
            o.targetModeH = m.height;
            o.targetHidpi = m.hidpi;
        } else {
            o.targetModeW = uint32_t(std::max(0, target->width));
            o.targetModeH = uint32_t(std::max(0, target->height));
            o.targetHidpi = target->hidpi;
        }
    } else {
        // Clears a match on id 0, which means "no target", so that the mirror tests below need
        // only check the pointer.
        target = nullptr;
    }
    // There is no fallback here: an unreadable mode leaves the virtual size at 0x0 and the HiDPI
    // flag false.
    if (const PrivateMode m = currentPrivateMode(virt->id); m.ok) {
        o.virtualModeW = m.width;
        o.virtualModeH = m.height;
        o.virtualHidpi = m.hidpi;
    }
    // Provisional: this covers only what the virtual display mirrors. The loop below withdraws it
    // once some display turns out to mirror the virtual one.
    o.standalone = virt->mirrorsDisplay == 0;
    bool otherMirror = false;
    for (const VyScreen::Display& d : displays) {
        if (d.id == virt->id) continue;
        ++o.physicalCount;
        const bool mirrorsVirtual = d.mirrorsDisplay == virt->id;
        // A display mirroring the virtual one counts even when it is not reported as active,
        // provided it is online.
        if (d.online && (d.active || mirrorsVirtual)) ++o.activeCount;
        if (!mirrorsVirtual) continue;
        o.standalone = false;
        // A target that mirrors the virtual display but is offline falls through to the slave
        // count, and so rules out an established mirror.
        const bool isOnlineTarget = target && d.id == target->id && d.online;
        if (!isOnlineTarget) {
            ++o.mirrorSlaveCount;
            otherMirror = true;
        }
    }
    // One further mirroring display is enough to fail this. The arrangement then stays 0, as it
    // also does when the virtual display itself mirrors another.
    if (target && target->online && target->mirrorsDisplay == virt->id && !otherMirror) {
        o.mirrorEstablished = o.geometryCompatible = true;
        o.arrangement = 1;
    } else if (o.standalone) {
        o.arrangement = virt->x == 0 && virt->y == 0 ? 2 : 3;
    }
    *out = o;
    return true;
}

bool virtualDisplayIntelGraphics() {
    int known = gIntelGraphics.load(std::memory_order_acquire);
    if (known < 0) {
        // Racing first callers ask the same question and store the same answer.
        int translated = 0;
        // A failed query and a reading of 0 both give 1; only a successful non-zero reading gives
        // 0.
        known = !pd::procTranslated(&translated) || translated == 0 ? 1 : 0;
        gIntelGraphics.store(known, std::memory_order_release);
    }
    return known == 1;
}

void virtualDisplayForgetIntelGraphics() {
    gIntelGraphics.store(-1, std::memory_order_release);
}

pd::FadeToken virtualDisplayFadeOut() {
    pd::FadeToken token = 0;
    if (pd::acquireDisplayFadeReservation(KFadeReserveSeconds, &token) != pd::KSuccess) return 0;
    // The last argument makes the fade block until the screen is black. When it fails the
    // reservation has to be released here, because the caller gets 0 and virtualDisplayEndFade
    // does nothing with 0.
    if (pd::displayFade(token, KFadeOutSeconds, 0.0, 1.0, true) != pd::KSuccess) {
        pd::releaseDisplayFadeReservation(token);
        return 0;
    }
    return token;
}

void virtualDisplayEndFade(pd::FadeToken token) {
    if (!token) return;
    // The result is not needed: the reservation is released whether or not the fade ran.
    pd::displayFade(token, KFadeSeconds, 1.0, 0.0, true);
    pd::releaseDisplayFadeReservation(token);
}

// Joins two mode tables: the public list tells the native pixel size, and the private table
// supplies the mode number and refresh for that size.
VyScreen::ModeRecord panelPixelMode(uint32_t display) {
    VyScreen::ModeRecord best;
    const std::vector<pd::DisplayMode> modes = pd::copyAllDisplayModes(display);
    // The native mode: the largest pixel size the panel offers at 1x.
    size_t nativeW = 0;
    size_t nativeH = 0;
    for (const pd::DisplayMode& m : modes) {
        // Equal pixel and point widths mark a 1x mode. A 1920x1080 mode with 3840 pixels across is
        // passed over, while 3840x2160 at 1x beats 2560x1440 at 1x.
        if (m.pixelWidth == m.width && m.pixelWidth * m.pixelHeight > nativeW * nativeH) {
            nativeW = m.pixelWidth;
            nativeH = m.pixelHeight;
        }
    }
    if (nativeW == 0) return best;
    int32_t count = 0;
    if (pd::getNumberOfDisplayModes(display, &count) != pd::KSuccess) return best;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t bytes[pd::KModeDescriptionLength] = {};
        if (pd::getDisplayModeDescriptionOfLength(display, i, bytes, pd::KModeDescriptionLength) !=
            pd::KSuccess)
            continue;
        uint32_t number = 0, width = 0, height = 0;
        uint16_t refresh = 0;
        float density = 0;
        std::memcpy(&number, bytes + pd::KModeNumberOffset, 4);
        std::memcpy(&width, bytes + pd::KModeWidthOffset, 4);
        std::memcpy(&height, bytes + pd::KModeHeightOffset, 4);
        std::memcpy(&refresh, bytes + pd::KModeRefreshOffset, 2);
        std::memcpy(&density, bytes + pd::KModeDensityOffset, 4);
        // Keeps the 1x rows of exactly the native size; the 1.5 limit separates density 1 from
        // density 2.
        if (width == 0 || height == 0 || density > 1.5f || width != nativeW || height != nativeH) continue;
        // Only a higher refresh replaces the best so far: of 60, 120 and 120 the first 120 row
        // stays.
        if (best.valid && double(refresh) <= best.hz) continue;
        // Stores the number read from the row, not the loop index i.
        best = {display, int32_t(number), width, height, density, double(refresh), true};
    }
    return best;
}

// Queues every change in one configuration, so that they apply together or not at all, then judges
// the outcome by reading the display back. `result` must not be null; its status field is left
// alone.
void virtualDisplayRollback(const VirtualDisplayObservation& before, const VyScreen::Display* virtualBefore,
                            VirtualDisplayWrapper* wrapper, uint32_t serial, TransactionResult* result) {
    const std::vector<VyScreen::Display> displays = VyScreen::enumerate("vdTransactionRollback");
    const VyScreen::ModeRecord mode = VyScreen::findModeBySize(
        before.virtualId, before.virtualModeW, before.virtualModeH, before.virtualHidpi, false, 0);
    int status = pd::KSuccess;
    pd::ConfigRef config = 0;
    // Begun directly, not through begin(), because the status code is needed for the verdict when
    // this fails.
    const int begun = pd::beginDisplayConfiguration(&config);
    if (begun == pd::KSuccess && config && mode.valid) {
        const auto run = [&]() -> int {
            // A negative mode number cannot be configured; returning failure cancels the whole
            // configuration.
            if (mode.mode < 0) return pd::KFailure;
            pd::configureDisplayMode(config, before.virtualId, mode.mode);
            // Existing mirrors are released before the old relation is queued, so displays that
            // joined since then do not stay attached. A target that should mirror is released here
            // and attached again below.
            for (const VyScreen::Display& d : displays) {
                if (d.mirrorsDisplay != before.virtualId) continue;
                if (const int e = pd::configureDisplayMirrorOfDisplay(config, d.id, 0); e != pd::KSuccess)
                    return e;
            }
            if (virtualBefore && virtualBefore->mirrorsDisplay != 0) {
                if (const int e = pd::configureDisplayMirrorOfDisplay(config, before.virtualId, 0);
                    e != pd::KSuccess)
                    return e;
            }
            // Returns before the origin step: a mirrored arrangement is restored by the relation
            // alone.
            if (before.arrangement == 1 && before.targetId != 0) {
                return pd::configureDisplayMirrorOfDisplay(config, before.targetId, before.virtualId);
            }
            // Restores the old position. An origin of (0, 0) makes the virtual display the main
            // one again (arrangement 2); other origins put it beside the rest (arrangement 3).
            // Without an earlier record the position is left as it is.
            if (virtualBefore) {
                return pd::configureDisplayOrigin(config, before.virtualId, virtualBefore->x,
                                                  virtualBefore->y);
            }
            return pd::KSuccess;
        };
        status = run();
        if (status != pd::KSuccess) {
            pd::cancelDisplayConfiguration(config);
        } else {
            // Applies the queued changes for the login session only, not as a permanent setting.
            status = pd::completeDisplayConfiguration(config, pd::KConfigureForSession);
        }
    } else {
        // Reached when beginning failed or no matching mode was found. In the second case nothing
        // changes and the status is success, so the read-back alone decides.
        if (config) pd::cancelDisplayConfiguration(config);
        status = begun;
    }
    helperSleep(KRollbackWaitMs);
    VirtualDisplayObservation now;
    const bool observed = virtualDisplayObserve(wrapper, serial, before.targetId, &now);
    bool verified = false;
    if (observed) {
        // Being standalone is not enough: a display that was at (0, 0) and now sits elsewhere
        // reads 3 instead of 2 and fails. The mode size and HiDPI flag must match as well.
        const bool shape = before.arrangement == 1 ? now.mirrorEstablished && now.geometryCompatible
                                                   : now.standalone && now.arrangement == before.arrangement;
        verified = shape && now.virtualModeW == before.virtualModeW &&
                   now.virtualModeH == before.virtualModeH && now.virtualHidpi == before.virtualHidpi;
    }
    // Both are needed: a matching picture does not make up for a configuration that reported an
    // error.
    const bool ok = verified && status == pd::KSuccess;
    say(ok ? "[transaction] rollback verified" : "[transaction] rollback FAILED");
    result->rollbackVerified = ok;
    // When the read-back found nothing, the caller's earlier observation is kept.
    if (observed) result->observation = now;
}

// The target id appears only in the log line; which displays are detached depends solely on what
// mirrors the wrapper's id.
void virtualDisplayDetachManaged(VirtualDisplayWrapper* wrapper, uint32_t currentTargetId) {
    if (!wrapper) return;
    const uint32_t id = wrapper->displayID;
    std::vector<uint32_t> slaves;
    for (const VyScreen::Display& d : VyScreen::enumerate("vdDetachManaged")) {
        if (d.mirrorsDisplay == id) slaves.push_back(d.id);
    }
    // With nothing to detach, no configuration is opened and the screens are not disturbed.
    if (slaves.empty()) return;
    say(text("Detaching ", slaves.size(), " Tavro mirror slave(s), target=", currentTargetId));
    const pd::ConfigRef config = begin();
    if (!config) return;
    for (const uint32_t slave : slaves) {
        // One refusal cancels the lot, so the displays are detached together or not at all.
        if (pd::configureDisplayMirrorOfDisplay(config, slave, 0) != pd::KSuccess) {
            pd::cancelDisplayConfiguration(config);
            return;
        }
    }
    if (pd::completeDisplayConfiguration(config, pd::KConfigureForSession) != pd::KSuccess) return;
    // The timeout is scaled like helperSleep, so the number of polls stays about the same at any
    // time factor: at most about 62 (5000 / 80). The steady clock is unaffected by changes to the
    // system time.
    const auto deadline = std::chrono::steady_clock::now() + platform::world::scaled(KDetachTimeout);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<VyScreen::Display> displays = VyScreen::enumerate("vdDetachWait");
        // An empty list ends the wait too, since no display is then left mirroring.
        if (displays.empty() ||
            std::none_of(displays.begin(), displays.end(),
                         [id](const VyScreen::Display& d) { return d.mirrorsDisplay == id; }))
            return;
        helperSleep(KDetachPollMs);
    }
    complain("Timed out detaching Tavro mirror slaves");
}

// Takes the caller's pointer by reference and leaves it null, so a second call does nothing. The
// message appears only when a display was really held.
void virtualDisplayDestroy(std::unique_ptr<VirtualDisplayWrapper>& wrapper) {
    if (wrapper && wrapper->virtualDisplay) {
        wrapper->virtualDisplay.reset();
        say("Virtual display removed");
    }
    wrapper.reset();
}

const char* transactionReason(TransactionStatus status) {
    switch (status) {
        case TransactionStatus::ObserveFailed:
            return "transaction-observe-failed";
        case TransactionStatus::ModeUnavailable:
            return "transaction-mode-unavailable";
        case TransactionStatus::BeginFailed:
            return "transaction-begin-failed";
        case TransactionStatus::CommitFailed:
            return "transaction-commit-failed";
        case TransactionStatus::SettleFailed:
            return "transaction-settle-failed";
        // These two are not failures and give an empty text. With no default label, a compiler can
        // warn when a new status is added without a reason.
        case TransactionStatus::Matched:
        case TransactionStatus::Cancelled:
            break;
    }
    return "";
}

}  // namespace Tavro
