#pragma once
// A test picture for the grey-tile update tests: flat grey areas with sharp
// blocks, which the grey coder sends losslessly; variant moves the blocks
// and their shades. Test thread.

#include "engine/frame/Format.h"
#include "engine/frame/Image.h"

#include <cstdint>

namespace Tavro::testing {

inline void paintBlocks(Image& image, Size size, int variant) {
    image.setProperties(size, KCaptureFormat);
    for (int32_t y = 0; y < size.height; ++y) {
        for (int32_t x = 0; x < size.width; ++x) {
            const bool block = ((x / 24 + y / 16 + variant) % 5) == 0;
            const uint8_t v = block ? uint8_t(40 + 30 * ((x / 24 + variant) % 4)) : 200;
            uint8_t* p = image.pixel(x, y);
            p[0] = p[1] = p[2] = v;
            p[3] = 0;
        }
    }
}

}  // namespace Tavro::testing
