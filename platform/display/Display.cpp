// The display queries over the merged display list (DisplayModel), and the
// system cursor.
#include "platform/display/Display.h"

#include "platform/display/DisplayModel.h"
#include "platform/display/DisplayX.h"
#include "platform/world/World.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::display {
namespace {

using model::Record;

// The screen-recording grant as platform/shell keeps it (ShellSim.h).
constexpr const char* KPermissionsFile = "permissions.json";
constexpr const char* KScreenCaptureKey = "screenCapture";
constexpr const char* KGranted = "granted";

// Null only for an empty mode table. An index outside the table is pulled to its nearest end: with
// three modes, 7 picks entry 2 and -1 picks entry 0. The pointer leads into the record, so use it
// only while the record's list is held.
const sim::Mode* currentMode(const Record& r) {
    const auto& modes = r.display.modes;
    if (modes.empty()) return nullptr;
    return &modes[size_t(std::clamp(r.display.mode, 0, int(modes.size()) - 1))];
}

// Points are pixels divided by the scale, with the fraction cut off: 2880 pixels at scale 2 give
// 1440 points, and 2001 give 1000. Negative pixel sizes become 0 before the conversion to size_t,
// which would otherwise turn them into huge numbers.
DisplayMode publicMode(const sim::Mode& m, int32_t number) {
    DisplayMode mode;
    mode.pixelWidth = size_t(std::max(0, m.width));
    mode.pixelHeight = size_t(std::max(0, m.height));
    mode.width = size_t(double(mode.pixelWidth) / m.scale);
    mode.height = size_t(double(mode.pixelHeight) / m.scale);
    mode.refreshRate = m.hz;
    mode.modeNumber = number;
    return mode;
}

// Runs query on the display's record, or answers fallback for an unknown id.
template <typename Query, typename T>
T withRecord(DisplayId display, T fallback, Query&& query) {
    // One list serves both the lookup and the query, so an answer never mixes two states of the
    // displays. T comes from the fallback, which is why callers spell out its type, as in
    // size_t(0) or 0u; the query's result is converted to it.
    const auto m = model::current();
    const Record* r = model::find(*m, display);
    return r ? query(*r) : fallback;
}

// With three matching displays and maxDisplays 2, a caller with a buffer gets two ids and a count
// of 2, while a caller passing null gets 3, since the limit applies only when ids are written. On
// failure neither output is touched.
int listDisplays(bool activeOnly, uint32_t maxDisplays, DisplayId* displays, uint32_t* count) {
    const auto m = model::current();
    if (m->failList) return KFailure;
    uint32_t n = 0;
    for (const Record& r : m->displays) {
        if (!r.display.online || (activeOnly && !r.display.active)) continue;
        if (displays) {
            if (n >= maxDisplays) break;
            displays[n] = r.display.id;
        }
        ++n;
    }
    if (count) *count = n;
    return KSuccess;
}

}  // namespace

int getOnlineDisplayList(uint32_t maxDisplays, DisplayId* displays, uint32_t* count) {
    return listDisplays(false, maxDisplays, displays, count);
}

int getActiveDisplayList(uint32_t maxDisplays, DisplayId* displays, uint32_t* count) {
    return listDisplays(true, maxDisplays, displays, count);
}

DisplayId mainDisplayId() {
    return model::current()->main;
}

bool displayIsOnline(DisplayId display) {
    return withRecord(display, false, [](const Record& r) { return r.display.online; });
}

bool displayIsActive(DisplayId display) {
    // Both flags are needed, so a record marked active while offline answers false, in line with
    // the active list.
    return withRecord(display, false, [](const Record& r) { return r.display.online && r.display.active; });
}

bool displayIsBuiltin(DisplayId display) {
    return withRecord(display, false, [](const Record& r) { return r.display.builtin; });
}

bool displayIsMain(DisplayId display) {
    return withRecord(display, false, [](const Record& r) { return r.main; });
}

// True for both sides of a mirroring: if B mirrors A, B is found by its own mirrors field and A by
// the scan over the other records.
bool displayIsInMirrorSet(DisplayId display) {
    const auto m = model::current();
    const Record* r = model::find(*m, display);
    // An unknown id must stop here. A display that mirrors nothing holds 0 in mirrors, so the scan
    // would otherwise match such displays when asked about id 0.
    if (!r) return false;
    if (r->display.mirrors) return true;
    return std::any_of(m->displays.begin(), m->displays.end(),
                       [&](const Record& other) { return other.display.mirrors == display; });
}

DisplayId displayMirrorsDisplay(DisplayId display) {
    return withRecord(display, DisplayId(0), [](const Record& r) { return r.display.mirrors; });
}

// Sizes are rounded down to whole points, so 1367 pixels at scale 2 give 683. A display with no
// modes keeps its origin and has a size of zero.
Rect displayBounds(DisplayId display) {
    return withRecord(display, Rect{}, [](const Record& r) {
        Rect rect;
        rect.origin = {r.display.x, r.display.y};
        if (const sim::Mode* mode = currentMode(r)) {
            rect.size = {std::floor(double(mode->width) / mode->scale),
                         std::floor(double(mode->height) / mode->scale)};
        }
        return rect;
    });
}

// Pixels of the mode as stored, not divided by the scale as displayBounds() does.
size_t displayPixelsWide(DisplayId display) {
    return withRecord(display, size_t(0), [](const Record& r) {
        const sim::Mode* mode = currentMode(r);
        return mode ? size_t(std::max(0, mode->width)) : size_t(0);
    });
}

size_t displayPixelsHigh(DisplayId display) {
    return withRecord(display, size_t(0), [](const Record& r) {
        const sim::Mode* mode = currentMode(r);
        return mode ? size_t(std::max(0, mode->height)) : size_t(0);
    });
}

uint32_t displayVendorNumber(DisplayId display) {
    return withRecord(display, 0u, [](const Record& r) { return r.display.vendor; });
}

uint32_t displayModelNumber(DisplayId display) {
    return withRecord(display, 0u, [](const Record& r) { return r.display.model; });
}

uint32_t displaySerialNumber(DisplayId display) {
    return withRecord(display, 0u, [](const Record& r) { return r.display.serial; });
}

std::string displayUuid(DisplayId display) {
    return withRecord(display, std::string(), [](const Record& r) { return r.display.uuid; });
}

std::string displayName(DisplayId display) {
    return withRecord(display, std::string(), [](const Record& r) { return r.display.name; });
}

std::optional<DisplayMode> copyDisplayMode(DisplayId display) {
    return withRecord(
        display, std::optional<DisplayMode>(), [](const Record& r) -> std::optional<DisplayMode> {
            const sim::Mode* mode = currentMode(r);
            if (!mode || r.display.failPublicMode) return std::nullopt;
            // Clamped in the same way as in currentMode(), so the number names the very entry the
            // mode was built from, even when the stored index is out of range.
            return publicMode(*mode, int32_t(std::clamp(r.display.mode, 0, int(r.display.modes.size()) - 1)));
        });
}

// Each mode's number is its index in the table, the same number
// getDisplayModeDescriptionOfLength() takes. A display set to fail the public query gives an empty
// list, just like an unknown one.
std::vector<DisplayMode> copyAllDisplayModes(DisplayId display) {
    return withRecord(display, std::vector<DisplayMode>(), [](const Record& r) {
        std::vector<DisplayMode> modes;
        if (r.display.failPublicMode) return modes;
        for (size_t i = 0; i < r.display.modes.size(); ++i)
            modes.push_back(publicMode(r.display.modes[i], int32_t(i)));
        return modes;
    });
}

int getCurrentDisplayMode(DisplayId display, int32_t* mode) {
    return withRecord(display, KFailure, [mode](const Record& r) {
        // An empty table fails here, as there is no current mode to number, whereas
        // getNumberOfDisplayModes() succeeds on it with a count of 0.
        if (r.display.failPrivateMode || r.display.modes.empty()) return KFailure;
        if (mode) *mode = int32_t(std::clamp(r.display.mode, 0, int(r.display.modes.size()) - 1));
        return KSuccess;
    });
}

int getNumberOfDisplayModes(DisplayId display, int32_t* count) {
    return withRecord(display, KFailure, [count](const Record& r) {
        if (r.display.failPrivateMode) return KFailure;
        if (count) *count = int32_t(r.display.modes.size());
        return KSuccess;
    });
}

int getDisplayModeDescriptionOfLength(DisplayId display, int32_t mode, void* description, int32_t length) {
    // Checked before the lookup, so a null buffer or negative length is an illegal argument even
    // for an unknown display. A length of 0 passes and copies nothing.
    if (!description || length < 0) return KIllegalArgument;
    return withRecord(display, KFailure, [&](const Record& r) {
        if (r.display.failPrivateMode) return KFailure;
        // The sign is tested first, because a negative number converted to size_t would be a huge
        // index.
        if (mode < 0 || size_t(mode) >= r.display.modes.size()) return KIllegalArgument;
        const sim::Mode& m = r.display.modes[size_t(mode)];
        // The whole description is built here and only its start is copied out, so a short length
        // needs no check per field. A length of 200, for example, delivers the refresh rate at 190
        // but not the density at 208.
        uint8_t bytes[KModeDescriptionLength] = {};
        const uint32_t number = uint32_t(mode);
        const uint32_t width = uint32_t(double(m.width) / m.scale);
        const uint32_t height = uint32_t(double(m.height) / m.scale);
        // Rounded to the nearest whole number, so 59.94 Hz is written as 60. A negative rate
        // becomes 0, which stands for unknown.
        const uint16_t refresh = uint16_t(std::lround(std::max(0.0, m.hz)));
        const float density = float(m.scale);
        // memcpy places each value at its byte offset in the machine's own byte order, with no
        // need for the array to be aligned for that type.
        std::memcpy(bytes + KModeNumberOffset, &number, 4);
        std::memcpy(bytes + KModeWidthOffset, &width, 4);
        std::memcpy(bytes + KModeHeightOffset, &height, 4);
        std::memcpy(bytes + KModeRefreshOffset, &refresh, 2);
        std::memcpy(bytes + KModeDensityOffset, &density, 4);
        // A length above 212 is cut to 212, which keeps the read inside bytes; the rest of the
        // caller's buffer stays as it was.
        std::memcpy(description, bytes, size_t(std::min(length, KModeDescriptionLength)));
        return KSuccess;
    });
}

bool displayLinkNominalRefreshPeriod(DisplayId display, RefreshPeriod* period) {
    return withRecord(display, false, [period](const Record& r) {
        if (r.display.noDisplayLink) return false;
        const sim::Mode* mode = currentMode(r);
        // A display whose mode has no refresh (X's virtual framebuffer) runs
        // its link at 60 Hz, as a panel without timing information would.
        const double hz = mode && mode->hz > 0 ? mode->hz : 60.0;
        // The rate goes into the time scale in millionths, which keeps fractional rates: 60 Hz
        // gives 1000000 / 60000000 s and 59.94 Hz gives 1000000 / 59940000 s. The int32_t scale
        // has room for rates up to about 2147 Hz.
        if (period) *period = {1000000, int32_t(std::lround(hz * 1000000.0)), false};
        return true;
    });
}

std::optional<ColorSpace> displayCopyColorSpace(DisplayId display) {
    return withRecord(display, std::optional<ColorSpace>(), [](const Record& r) -> std::optional<ColorSpace> {
        if (!r.display.hasColorSpace) return std::nullopt;
        return ColorSpace{r.display.colorSpace};
    });
}

bool preflightScreenCaptureAccess() {
    // Both the world's switch and the stored grant must allow recording. With the switch off the
    // file is not read at all.
    if (!model::current()->screenRecording) return false;
    // The grant the shell's permission calls keep (platform/shell,
    // "permissions.json"), read afresh: a grant given while a program polls
    // is seen at its next call.
    world::Json permissions;
    world::read(KPermissionsFile, &permissions);
    // The default passed to toString() makes a missing entry count as granted, so only a different
    // stored value denies access.
    return permissions[KScreenCaptureKey].toString(KGranted) == KGranted;
}

int32_t currentCursorSeed() {
    uint32_t serial = 0;
    // This is the serial that currentSystemCursor() puts in an X image's seed, so a caller can
    // tell whether the image it holds is still current. Serials above 2147483647 come out
    // negative, so compare seeds for equality, not for order.
    if (x11access::cursorSerial(&serial)) return int32_t(serial);
    return model::current()->cursor.seed;
}

bool currentSystemCursor(CursorImage* cursor) {
    const auto m = model::current();
    if (m->usingX) {
        x11::XCursor x;
        // Every refusal comes before the first write, so on false the caller's image is left as it
        // was.
        if (!x11access::cursor(&x) || x.width <= 0 || x.height <= 0) return false;
        // An X cursor has no scale, so its size in points equals its size in pixels.
        cursor->width = x.width;
        cursor->height = x.height;
        cursor->hotX = x.hotX;
        cursor->hotY = x.hotY;
        cursor->pixelWidth = x.width;
        cursor->pixelHeight = x.height;
        cursor->argb = std::move(x.argb);
        cursor->seed = int32_t(x.serial);
        return true;
    }
    const sim::SimCursor& c = m->cursor;
    if (c.none || c.width <= 0 || c.height <= 0) return false;
    // A missing or negative scale counts as 1. At scale 2 a bitmap of 32 pixels measures 16
    // points, and the hot spot shrinks with it.
    const double scale = c.scale > 0 ? c.scale : 1.0;
    cursor->width = c.width / scale;
    cursor->height = c.height / scale;
    cursor->hotX = c.hotX / scale;
    cursor->hotY = c.hotY / scale;
    cursor->pixelWidth = c.width;
    cursor->pixelHeight = c.height;
    const size_t count = size_t(c.width) * size_t(c.height);
    // Pixels are used only if they fill the stated size exactly; otherwise the bitmap becomes one
    // solid colour. Either way argb holds width times height words, which drawCursorImage()
    // insists on.
    if (c.argb.size() == count) {
        cursor->argb = c.argb;
    } else {
        cursor->argb.assign(count, sim::KDefaultCursorArgb);
    }
    cursor->seed = c.seed;
    return true;
}

bool drawCursorImage(const CursorImage& cursor, uint8_t* dest, size_t rowBytes) {
    // The pixel count must match the size exactly, or the loops below would read past argb. Rows
    // may be longer than the image but not shorter: 16 pixels need at least 64 bytes. Padding at
    // the end of a row is not written.
    if (!dest || cursor.pixelWidth <= 0 || cursor.pixelHeight <= 0 ||
        cursor.argb.size() != size_t(cursor.pixelWidth) * size_t(cursor.pixelHeight) ||
        rowBytes < size_t(cursor.pixelWidth) * 4) {
        return false;
    }
    if (model::current()->cursor.failDraw) return false;
    for (int32_t y = 0; y < cursor.pixelHeight; ++y) {
        uint8_t* row = dest + size_t(y) * rowBytes;
        for (int32_t x = 0; x < cursor.pixelWidth; ++x) {
            const uint32_t word = cursor.argb[size_t(y) * size_t(cursor.pixelWidth) + size_t(x)];
            // Shifting the word apart gives the same byte order on any machine: 0x80402010 is
            // stored as 10, 20, 40, 80, that is blue, green, red, alpha. The words are already
            // premultiplied, so they are copied without blending, and what dest held there is
            // replaced.
            row[x * 4 + 0] = uint8_t(word);
            row[x * 4 + 1] = uint8_t(word >> 8);
            row[x * 4 + 2] = uint8_t(word >> 16);
            row[x * 4 + 3] = uint8_t(word >> 24);
        }
    }
    return true;
}

}  // namespace platform::display
