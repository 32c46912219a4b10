#include "shared/Screen.h"

#include "platform/display/Display.h"

#include <chrono>
#include <cstring>

namespace VyScreen {
namespace {

namespace pd = platform::display;

uint32_t readU32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The refresh rate of the public mode, else of a display link for the
// display; 0 when neither tells.
double nominalRefresh(uint32_t id) {
    if (const auto mode = pd::copyDisplayMode(id); mode && mode->refreshRate > 0) return mode->refreshRate;
    pd::RefreshPeriod period;
    if (!pd::displayLinkNominalRefreshPeriod(id, &period)) return 0;
    if (period.timeScale > 0 && !period.indefinite && period.timeValue > 0) {
        return double(period.timeScale) / double(period.timeValue);
    }
    return 0;
}

// The private mode description path; true when it completed the sizes.
bool sizeFromPrivateMode(Display& d) {
    int32_t mode = -1;
    if (pd::getCurrentDisplayMode(d.id, &mode) != pd::KSuccess || mode < 0) return false;
    uint8_t description[pd::KModeDescriptionLength] = {};
    if (pd::getDisplayModeDescriptionOfLength(d.id, mode, description, pd::KModeDescriptionLength) !=
        pd::KSuccess) {
        return false;
    }
    const uint32_t width = readU32(description + pd::KModeWidthOffset);
    const uint32_t height = readU32(description + pd::KModeHeightOffset);
    if (width == 0 || height == 0) return false;
    uint16_t refresh = 0;
    std::memcpy(&refresh, description + pd::KModeRefreshOffset, sizeof(refresh));
    d.refreshHz = refresh;
    float density = 0;
    std::memcpy(&density, description + pd::KModeDensityOffset, sizeof(density));
    if (!(density > 0)) return false;
    d.width = int32_t(width);
    d.height = int32_t(height);
    d.scale = density;
    d.pixelW = int32_t(float(width) * density);
    d.pixelH = int32_t(float(height) * density);
    return true;
}

// The public current mode; true when there was one.
bool sizeFromPublicMode(Display& d) {
    const auto mode = pd::copyDisplayMode(d.id);
    if (!mode) return false;
    d.pixelW = int32_t(mode->pixelWidth);
    d.pixelH = int32_t(mode->pixelHeight);
    d.width = int32_t(mode->width);
    d.height = int32_t(mode->height);
    d.refreshHz = mode->refreshRate;
    if (d.width > 0) d.scale = double(d.pixelW) / double(d.width);
    return true;
}

// Last resort: pixel counts and bounds; a refresh found before stays.
void sizeFromPixelCounts(Display& d) {
    d.modeFallback = true;
    d.pixelW = int32_t(pd::displayPixelsWide(d.id));
    d.pixelH = int32_t(pd::displayPixelsHigh(d.id));
    const pd::Rect bounds = pd::displayBounds(d.id);
    d.width = int32_t(bounds.size.width);
    d.height = int32_t(bounds.size.height);
    if (bounds.size.width > 0) d.scale = double(d.pixelW) / bounds.size.width;
}

}  // namespace

std::vector<Display> enumerate(const char* label) {
    std::vector<Display> displays;
    uint32_t count = 0;
    if (pd::getOnlineDisplayList(0, nullptr, &count) != pd::KSuccess || count == 0) return displays;
    std::vector<pd::DisplayId> ids(count);
    if (pd::getOnlineDisplayList(count, ids.data(), &count) != pd::KSuccess) return displays;
    ids.resize(count);
    const pd::DisplayId mainId = pd::mainDisplayId();
    displays.reserve(ids.size());
    for (const pd::DisplayId id : ids) {
        Display d;
        d.id = id;
        d.label = label ? label : "";
        d.builtin = pd::displayIsBuiltin(id);
        d.main = id == mainId;
        d.online = pd::displayIsOnline(id);
        d.active = pd::displayIsActive(id);
        d.inMirrorSet = pd::displayIsInMirrorSet(id);
        d.mirrorsDisplay = pd::displayMirrorsDisplay(id);
        const pd::Rect bounds = pd::displayBounds(id);
        d.x = int32_t(bounds.origin.x);
        d.y = int32_t(bounds.origin.y);
        if (!sizeFromPrivateMode(d) && !sizeFromPublicMode(d)) sizeFromPixelCounts(d);
        if (!(d.refreshHz > 0)) d.refreshHz = nominalRefresh(id);
        d.hidpi = d.scale > 1.5;
        d.vendor = pd::displayVendorNumber(id);
        d.model = pd::displayModelNumber(id);
        d.serial = pd::displaySerialNumber(id);
        d.uuid = pd::displayUuid(id);
        displays.push_back(std::move(d));
    }
    return displays;
}

Snapshot snapshot(const char* label) {
    Snapshot s;
    s.displays = enumerate(label);
    s.label = label ? label : "";
    s.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
    s.subject = 0;
    return s;
}

}  // namespace VyScreen
