#pragma once
// The simulated display world of one test process: TAVRO_SIM_DIR points at a
// temporary folder of the process's own (removed at its exit), DISPLAY is
// unset, and display.json starts as the default world. The display services
// follow the world folder they first saw, so a test makes its world before
// anything asks them (the first DisplayWorld does).
//
// Also the cursor picture the cursor tests show: a 12 x 16 arrow, black with
// a white outline and a half-transparent shadow (alpha 96).
//
// Threads: the test's main thread.

#include "engine/frame/Cursor.h"
#include "engine/frame/Rect.h"
#include "platform/display/DisplaySim.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace Tavro::test {

class DisplayWorld {
public:
    DisplayWorld() {
        folder();
        ::unsetenv("DISPLAY");
        platform::display::sim::reset();
    }
    ~DisplayWorld() { platform::display::sim::reset(); }
    static const std::filesystem::path& folder() {
        struct Folder {
            std::filesystem::path path;
            Folder() {
                path =
                    std::filesystem::temp_directory_path() / ("tavro-display-" + std::to_string(::getpid()));
                std::filesystem::create_directories(path);
                ::setenv("TAVRO_SIM_DIR", path.c_str(), 1);
            }
            ~Folder() {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        };
        static Folder f;
        return f.path;
    }
};

// A cursor picture in the cursor format (bytes blue, green, red, alpha).
struct CursorPicture {
    Size size;
    std::vector<uint8_t> pixels;  // width x height x 4 bytes
    int32_t hotX = 0;
    int32_t hotY = 0;
};

inline CursorPicture arrowPicture() {
    constexpr int32_t KWidth = 12, KHeight = 16;
    const auto body = [](int32_t x, int32_t y) { return y >= 0 && y < 14 && x >= 0 && x <= (y * 2) / 3; };
    CursorPicture arrow;
    arrow.size = Size{KWidth, KHeight};
    arrow.pixels.assign(size_t(KWidth) * KHeight * 4, 0);
    for (int32_t y = 0; y < KHeight; ++y) {
        for (int32_t x = 0; x < KWidth; ++x) {
            uint8_t* p = arrow.pixels.data() + (size_t(y) * KWidth + size_t(x)) * 4;
            if (body(x, y)) {
                const bool edge = !body(x - 1, y) || !body(x + 1, y) || !body(x, y - 1) || !body(x, y + 1);
                p[0] = p[1] = p[2] = edge ? 255 : 0;
                p[3] = 255;
            } else if (body(x - 1, y - 1)) {
                p[3] = 96;  // black shadow, partly transparent
            }
        }
    }
    return arrow;
}

// Shows picture as the system cursor (its pixels taken as premultiplied
// ARGB words, which they are: black and white at full alpha, or black).
inline bool showCursor(const CursorPicture& picture) {
    platform::display::sim::SimCursor cursor;
    cursor.width = picture.size.width;
    cursor.height = picture.size.height;
    cursor.hotX = picture.hotX;
    cursor.hotY = picture.hotY;
    cursor.argb.resize(size_t(picture.size.width) * size_t(picture.size.height));
    for (size_t i = 0; i < cursor.argb.size(); ++i) {
        const uint8_t* p = &picture.pixels[i * 4];
        cursor.argb[i] = uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    return platform::display::sim::changeCursor(cursor);
}

}  // namespace Tavro::test
