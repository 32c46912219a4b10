/*
 * Turns environment switches into a filter and dumps matching pictures and rectangle lists to
 * files. Everything goes through settings(), which reads the switches once and then hands out the
 * same shared object without locking. The writers test the folder themselves, and the picture
 * writers also test the stage name, but none of them tests the update number, so callers ask
 * wants() first. writeImage converts to packed grey and passes the result to writeGray, which does
 * the file work.
 */
#include "engine/frame/StageShot.h"

#include "engine/base/EnvSwitches.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int KDefaultStride = 8;
constexpr size_t KPathMax = 512;  // paths are cut to 511 characters

struct Settings {
    std::string dir;  // empty: snapshots off
    long from = 0;
    long to = 0;  // 0: no upper limit
    int stride = KDefaultStride;
    std::string only;  // empty: every stage
};

std::mutex gSettingsMutex;  // guards the first read (and the test reset)
std::atomic<bool> gSettingsRead{false};
Settings gSettings;  // written once under the mutex, read-only afterwards

// Double-checked first read: the acquire load pairs with the release store below, so a thread that
// sees true also sees the filled strings. The second test, under the mutex, stops a thread that
// waited there from reading the environment again.
const Settings& settings() {
    if (!gSettingsRead.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(gSettingsMutex);
        if (!gSettingsRead.load(std::memory_order_relaxed)) {
            Settings s;
            if (const char* d = Tavro::envSwitch("VY_STAGE_DIR")) s.dir = d;
            s.from = StageShot::bound("VY_STAGE_FROM");
            s.to = StageShot::bound("VY_STAGE_TO");
            if (const char* v = Tavro::envSwitch("VY_STAGE_STRIDE")) {
                const long n = std::strtol(v, nullptr, 10);
                // Text without leading digits gives 0 and keeps the default of 8. The lower bound
                // also protects wants(), which divides by the stride.
                if (n > 0 && n <= INT_MAX) s.stride = int(n);
            }
            if (const char* o = Tavro::envSwitch("VY_STAGE_ONLY")) s.only = o;
            gSettings = std::move(s);
            gSettingsRead.store(true, std::memory_order_release);
        }
    }
    return gSettings;
}

// Fills `path` with "<dir>/<update as %06u>-<stage>.<ext>", cut to 511 characters.
void makePath(char (&path)[KPathMax], const std::string& dir, uint32_t update, const char* stage,
              const char* ext) {
    // Update 42 with stage "enc" gives "000042-enc.gray"; a null stage gives "000042-.gray".
    // Numbers above 999999 simply take more digits.
    std::snprintf(path, sizeof path, "%s/%06u-%s.%s", dir.c_str(), unsigned(update), stage ? stage : "", ext);
}

}  // namespace

long StageShot::bound(const char* name) {
    const char* v = Tavro::envSwitch(name);
    if (!v || !*v) return 0;
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? n : 0;
}

const char* StageShot::dir() {
    const Settings& s = settings();
    // The pointer refers to the shared string, so it stays valid until resetForTesting() replaces
    // the settings.
    return s.dir.empty() ? nullptr : s.dir.c_str();
}

int StageShot::stride() {
    return settings().stride;
}

bool StageShot::wants(uint32_t update) {
    const Settings& s = settings();
    if (s.dir.empty()) return false;
    if (long(update) < s.from) return false;
    if (s.to != 0 && long(update) > s.to) return false;
    // With from 10, to 30 and stride 8, updates 16 and 24 pass. Divisibility is counted from 0,
    // not from the lower limit.
    return update % uint32_t(s.stride) == 0;
}

bool StageShot::wantsStage(const char* stage) {
    const Settings& s = settings();
    if (s.only.empty() || !stage || !*stage) return true;
    // The stage is sought inside the switch text, so "capture,encode" admits "encode" and also
    // "code".
    return s.only.find(stage) != std::string::npos;
}

void StageShot::writeImage(const char* stage, uint32_t update, const uint8_t* pixels, int width, int height,
                           int rowStride, int bytesPerPixel) {
    if (width <= 0 || height <= 0 || !pixels || !dir() || !wantsStage(stage)) return;
    // One grey buffer per session thread, grown only when a picture is larger.
    thread_local std::vector<uint8_t> gray;
    const size_t w = size_t(width);
    gray.resize(w * size_t(height));
    for (int y = 0; y < height; ++y) {
        // Widening before the multiplication keeps large offsets out of int arithmetic.
        const uint8_t* row = pixels + ptrdiff_t(y) * rowStride;
        uint8_t* out = gray.data() + size_t(y) * w;
        if (bytesPerPixel < 3) {
            std::memcpy(out, row, w);
            continue;
        }
        for (size_t x = 0; x < w; ++x) {
            const uint8_t* p = row + x * size_t(bytesPerPixel);
            // The weights add up to 256, so white stays 255 and the result fits a byte. Bytes 10,
            // 20, 30 give 5600 >> 8 = 21.
            out[x] = uint8_t((29u * p[0] + 150u * p[1] + 77u * p[2]) >> 8);
        }
    }
    writeGray(stage, update, gray.data(), width, height, width);
}

void StageShot::writeGray(const char* stage, uint32_t update, const uint8_t* gray, int width, int height,
                          int rowStride) {
    if (width <= 0 || height <= 0 || !gray || !dir() || !wantsStage(stage)) return;
    char path[KPathMax];
    makePath(path, settings().dir, update, stage, "gray");
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return;
    const int32_t header[2] = {int32_t(width), int32_t(height)};
    bool ok = std::fwrite(header, sizeof header, 1, f) == 1;
    // Row padding is left out of the file. The first short write ends the loop.
    for (int y = 0; ok && y < height; ++y)
        ok = std::fwrite(gray + ptrdiff_t(y) * rowStride, 1, size_t(width), f) == size_t(width);
    std::fclose(f);
}

void StageShot::writeRects(const char* stage, uint32_t update, const int32_t* rects, int count) {
    if (!dir()) return;
    char path[KPathMax];
    makePath(path, settings().dir, update, stage, "rects");
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return;
    // A null list is written as no rectangles rather than read.
    const int n = rects ? count : 0;
    for (int i = 0; i < n; ++i) {
        const int32_t* r = rects + size_t(i) * 4;
        if (std::fprintf(f, "%d %d %d %d\n", int(r[0]), int(r[1]), int(r[2]), int(r[3])) < 0) break;
    }
    std::fclose(f);
}

void StageShot::resetForTesting() {
    // The lock only holds off a first read; references and dir() pointers already handed out are
    // not protected by it.
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gSettingsRead.store(false, std::memory_order_release);
    gSettings = Settings();
}
