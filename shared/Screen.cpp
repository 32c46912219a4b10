/*
 * Reads the online displays into plain records and changes their modes through the platform
 * display layer. enumerate fills each record by trying three size sources in turn, and snapshot,
 * identityKey, findByIdentity and topologySignature build on those records. Mode changes first
 * pick an entry of the private mode table, then apply it inside a begin and complete configuration
 * pair. Reconfiguration events pass through one callback slot guarded by a mutex, which is held
 * while the callback runs.
 */
#include "shared/Screen.h"

#include "platform/display/Display.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace VyScreen {
namespace {

namespace pd = platform::display;

// Copies the bytes because p points into a raw byte buffer that need not be aligned for a 32-bit
// read; the value is taken in the host's byte order.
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
        // The period is timeValue / timeScale seconds, so the rate is its inverse: 1001 over 60000
        // gives about 59.94 Hz.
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
    // Stored before the density check on purpose of order: if the density is unusable and no
    // public mode exists, sizeFromPixelCounts leaves this rate in place.
    d.refreshHz = refresh;
    float density = 0;
    std::memcpy(&density, description + pd::KModeDensityOffset, sizeof(density));
    // Written as a negation so that NaN is rejected along with zero and negative values. The sizes
    // are assigned after this point, so a failure leaves them untouched.
    if (!(density > 0)) return false;
    d.width = int32_t(width);
    d.height = int32_t(height);
    d.scale = density;
    // Points times density, truncated: 1512 points at density 2.0 give 3024 pixels.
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
    // The reverse of the private path: the scale is derived from the two widths, 3024 / 1512 =
    // 2.0. A zero width keeps the default of 1.0 and avoids the division.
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

// One description of the private mode table, zeroed before the query.
struct Description {
    bool ok = false;
    uint32_t number = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t refresh = 0;
    float density = 0;
};

// Reads one table entry; ok stays false when the query fails, which lets findModeBySize skip that
// entry and go on with the rest.
Description describe(uint32_t display, int32_t mode) {
    Description d;
    uint8_t bytes[pd::KModeDescriptionLength] = {};
    if (pd::getDisplayModeDescriptionOfLength(display, mode, bytes, pd::KModeDescriptionLength) !=
        pd::KSuccess)
        return d;
    d.ok = true;
    d.number = readU32(bytes + pd::KModeNumberOffset);
    d.width = readU32(bytes + pd::KModeWidthOffset);
    d.height = readU32(bytes + pd::KModeHeightOffset);
    std::memcpy(&d.refresh, bytes + pd::KModeRefreshOffset, sizeof(d.refresh));
    std::memcpy(&d.density, bytes + pd::KModeDensityOffset, sizeof(d.density));
    return d;
}

const char* densityName(bool hidpi) {
    return hidpi ? "HiDPI" : "LoDPI";
}

constexpr uint64_t KFnvOffset = 14695981039346656037ull;
constexpr uint64_t KFnvPrime = 0x100000001b3ull;

void fold(uint64_t& hash, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        // Xor before multiply is the FNV-1a order; swapping the two steps would give different
        // signatures.
        hash ^= bytes[i];
        hash *= KFnvPrime;
    }
}

// Little-endian, whatever the host's order.
void foldU32(uint64_t& hash, uint32_t v) {
    const uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    fold(hash, bytes, 4);
}

// Low half first, which continues the little-endian order of foldU32 over all eight bytes.
void foldU64(uint64_t& hash, uint64_t v) {
    foldU32(hash, uint32_t(v));
    foldU32(hash, uint32_t(v >> 32));
}

void foldBool(uint64_t& hash, bool v) {
    const uint8_t byte = v ? 1 : 0;
    fold(hash, &byte, 1);
}

// The reconfiguration callback slot.
std::mutex gCallbackMutex;
ReconfigurationCallback gCallback;
bool gCallbackRegistered = false;

void cgReconfigCallback(pd::DisplayId display, uint32_t flags, void*) {
    if (flags & pd::KBeginConfigurationFlag) return;
    // Held during the call itself, so the slot cannot be replaced while its function runs. A
    // callback that set or cleared the slot would lock this mutex a second time on the same
    // thread.
    std::lock_guard lock(gCallbackMutex);
    if (gCallback) gCallback(display, flags);
}

}  // namespace

namespace {
std::atomic<uint64_t> gEnumerateCalls{0};
}  // namespace

uint64_t enumerateCalls() {
    return gEnumerateCalls.load(std::memory_order_relaxed);
}

std::vector<Display> enumerate(const char* label) {
    gEnumerateCalls.fetch_add(1, std::memory_order_relaxed);
    std::vector<Display> displays;
    uint32_t count = 0;
    // The first call asks for the count alone, the second fills the list. A failure of either
    // gives an empty result, the same as no displays.
    if (pd::getOnlineDisplayList(0, nullptr, &count) != pd::KSuccess || count == 0) return displays;
    std::vector<pd::DisplayId> ids(count);
    if (pd::getOnlineDisplayList(count, ids.data(), &count) != pd::KSuccess) return displays;
    // The second call writes the count again, and it can be smaller if a display went away in
    // between; trimming drops the unused zero ids.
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
        // Each source runs when the one before it returned false, so the pixel counts are used
        // after both mode queries failed.
        if (!sizeFromPrivateMode(d) && !sizeFromPublicMode(d)) sizeFromPixelCounts(d);
        // A mode may report a rate of 0, so the sizes can be known while the rate still needs this
        // second lookup.
        if (!(d.refreshHz > 0)) d.refreshHz = nominalRefresh(id);
        // Stricter than the density test in findModeBySize, which takes anything above 1.0: a
        // scale of 1.25 is not hidpi here.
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
    // Wall-clock time, which can jump when the system clock is set, so it suits labelling a
    // snapshot and not measuring intervals.
    s.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
    s.subject = 0;
    return s;
}

std::string identityKey(const Display& display) {
    // The prefixes keep the forms apart. Without a UUID, a non-builtin display with vendor 10,
    // model 20 and serial 0 becomes "physical:10:20:0", and a second unit with the same numbers
    // gets the same key.
    if (!display.uuid.empty()) return "uuid:" + display.uuid;
    return std::string(display.builtin ? "builtin:" : "physical:") + std::to_string(display.vendor) + ":" +
           std::to_string(display.model) + ":" + std::to_string(display.serial);
}

const Display* findByIdentity(const std::vector<Display>& displays, const std::string& key) {
    if (key.empty()) return nullptr;
    for (const Display& d : displays) {
        // The result points into the caller's vector, so it is valid until that vector is changed
        // or destroyed.
        if (identityKey(d) == key) return &d;
    }
    return nullptr;
}

uint64_t topologySignature(const std::vector<Display>& displays) {
    // Sorting pointers gives an order independent of the list while leaving the caller's vector as
    // it was and copying no records.
    std::vector<const Display*> sorted;
    sorted.reserve(displays.size());
    for (const Display& d : displays)
        sorted.push_back(&d);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Display* a, const Display* b) { return a->id < b->id; });
    uint64_t hash = KFnvOffset;
    for (const Display* d : sorted) {
        foldU32(hash, d->id);
        foldBool(hash, d->online);
        foldBool(hash, d->active);
        foldBool(hash, d->main);
        foldBool(hash, d->inMirrorSet);
        foldU32(hash, d->mirrorsDisplay);
        foldU32(hash, uint32_t(d->width));
        foldU32(hash, uint32_t(d->height));
        foldU32(hash, uint32_t(d->x));
        foldU32(hash, uint32_t(d->y));
        uint64_t bits = 0;
        // Hashes the exact bits of the double, so even a change from 60.0 to 59.94 gives different
        // input to the hash.
        std::memcpy(&bits, &d->refreshHz, sizeof(bits));
        foldU64(hash, bits);
        const std::string key = identityKey(*d);
        fold(hash, key.data(), key.size());
    }
    return hash;
}

ModeRecord findModeBySize(uint32_t display, uint32_t width, uint32_t height, bool hidpi, bool log,
                          double hz) {
    int32_t count = 0;
    if (pd::getNumberOfDisplayModes(display, &count) != pd::KSuccess || count <= 0) return ModeRecord{};
    struct Candidate {
        bool found = false;
        Description d;
    };
    // Listed from most to least preferred; a single pass over the table fills all four.
    Candidate nearMatch, firstMatch, nearOther, firstOther;  // A, B, C, D
    for (int32_t i = 0; i < count; ++i) {
        const Description d = describe(display, i);
        if (!d.ok || d.width != width || d.height != height) continue;
        const bool densityMatches = (d.density > 1.0f) == hidpi;
        // Table rates are whole numbers, so the tolerance lets a request for 59.94 accept 60 (0.06
        // away) but not 59 (0.94 away).
        const bool near = hz <= 0 || std::fabs(double(d.refresh) - hz) < 0.6;
        if (densityMatches) {
            if (near) nearMatch = {true, d};  // the last one wins
            if (!firstMatch.found) firstMatch = {true, d};
        } else {
            if (near && !nearOther.found) nearOther = {true, d};
            if (!firstOther.found) firstOther = {true, d};
        }
    }
    // Takes the first candidate that was found. Wanting HiDPI at 60 Hz with entries HiDPI 30,
    // HiDPI 60 and LoDPI 60, nearMatch holds the second and wins; at 120 Hz nothing is near, so
    // firstMatch returns the 30 Hz entry.
    for (const Candidate* c : {&nearMatch, &firstMatch, &nearOther, &firstOther}) {
        if (!c->found) continue;
        // Carries the number from the description rather than the loop index, since that number is
        // what the configuration calls receive.
        return ModeRecord{display,      int32_t(c->d.number), width, height,
                          c->d.density, double(c->d.refresh), true};
    }
    if (log)
        std::fprintf(stderr, "[screen] no mode for %ux%u %s on display %u\n", width, height,
                     densityName(hidpi), display);
    return ModeRecord{};
}

void applyModeBySize(uint32_t display, uint32_t width, uint32_t height, bool hidpi) {
    // A rate of 0 makes every entry count as near, so the last entry of the wanted density is
    // chosen when there is one.
    const ModeRecord mode = findModeBySize(display, width, height, hidpi, true, 0);
    if (!mode.valid) return;
    pd::ConfigRef config = 0;
    const int begun = pd::beginDisplayConfiguration(&config);
    if (begun != pd::KSuccess || !config) {
        std::fprintf(stderr, "[screen] begin mode transaction failed for display %u: %d\n", display, begun);
        return;
    }
    if (mode.mode >= 0) pd::configureDisplayMode(config, display, mode.mode);
    const int error = pd::completeDisplayConfiguration(config, pd::KConfigureForSession);
    if (error != pd::KSuccess) {
        std::fprintf(stderr,
                     "[screen] mode transaction failed for display %u, mode %d (%ux%u %s %.0fHz): %d\n",
                     display, mode.mode, width, height, densityName(hidpi), mode.hz, error);
        return;
    }
    // findModeBySize may return the other density class when the wanted one is absent, and the log
    // line then says so.
    const bool fallback = (mode.density > 1.0f) != hidpi;
    std::fprintf(stderr, "[screen] display %u set to %ux%u %s%s\n", display, width, height,
                 densityName(hidpi), fallback ? " (density fallback)" : "");
}

bool applyModeAtOrigin(const ModeRecord& mode, int32_t x, int32_t y, uint32_t mirrorOf) {
    if (!mode.valid || mode.mode < 0) return false;
    pd::ConfigRef config = 0;
    if (pd::beginDisplayConfiguration(&config) != pd::KSuccess || !config) return false;
    pd::configureDisplayMode(config, mode.display, mode.mode);
    // The origin is set after the mirror call succeeded. If either fails, the begun configuration
    // is cancelled so that no part of it is applied.
    if (pd::configureDisplayMirrorOfDisplay(config, mode.display, mirrorOf) != pd::KSuccess ||
        pd::configureDisplayOrigin(config, mode.display, x, y) != pd::KSuccess) {
        pd::cancelDisplayConfiguration(config);
        return false;
    }
    return pd::completeDisplayConfiguration(config, pd::KConfigureForSession) == pd::KSuccess;
}

void setReconfigurationCallback(ReconfigurationCallback callback) {
    std::lock_guard lock(gCallbackMutex);
    gCallback = std::move(callback);
    // A replacement just swaps the slot. Once clearReconfigurationCallback has reset the flag, the
    // next call registers again.
    if (!gCallbackRegistered) {
        pd::registerReconfigurationCallback(cgReconfigCallback, nullptr);
        gCallbackRegistered = true;
    }
}

void clearReconfigurationCallback() {
    std::unique_lock lock(gCallbackMutex);
    // Emptied before the unlock, so an event that takes the mutex before the removal finishes
    // finds nothing to call.
    gCallback = nullptr;
    if (gCallbackRegistered) {
        gCallbackRegistered = false;
        // Removal waits for a running callback, which holds the slot's mutex:
        // release it first so the two cannot wait on each other.
        lock.unlock();
        pd::removeReconfigurationCallback(cgReconfigCallback, nullptr);
    }
}

}  // namespace VyScreen
