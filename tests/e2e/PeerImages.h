#pragma once
// Pictures received by the peer clients, and their comparison with the test
// pattern. vnc_probe writes binary PPM files, gvnccapture writes BMP files;
// both are read into 32-bit images in the capture layout (bytes blue, green,
// red, 255), the layout TestPattern draws in.
//
// Threads: any; nothing is shared.

#include "engine/frame/Image.h"
#include "engine/mac/TestPattern.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Tavro::E2e {

// Reads a binary PPM (P6, maximum 255). False with *error on anything else.
bool readPpm(const std::string& path, Image* out, std::string* error);

// Reads an uncompressed 24- or 32-bit BMP, bottom-up or top-down.
bool readBmp(const std::string& path, Image* out, std::string* error);

struct PatternMatch {
    int32_t phase = -1;      // the pattern's tick modulo 32 the frame shows
    int64_t mismatches = 0;  // pixels off by more than the tolerance
    int32_t maxError = 0;    // largest channel difference seen
    int32_t firstX = -1;     // first pixel off by more than the tolerance
    int32_t firstY = -1;
    uint32_t expected = 0;  // its 0xAARRGGBB values
    uint32_t received = 0;
};

// Finds the phase the frame shows (TestPattern::phaseOf) and compares every
// pixel with the pattern of that phase; a channel may differ by up to
// tolerance (0: pixel-exact). False with *error, naming the first bad pixel,
// when no phase fits or a pixel is off. The pattern must be sized already.
bool matchPattern(TestPattern& pattern, const Image& frame, int32_t tolerance, PatternMatch* out,
                  std::string* error);

// How a server brought a 0..255 channel down to a client's smaller maximum.
enum class Reduction : uint8_t {
    Rounded,  // (c * max + 127) / 255: to the nearest step, halves upwards
    TopBits,  // c >> (8 - bit length of max): the channel's top bits
};

// A client format's channel maxima, each 2^n - 1 with n from 1 to 8.
struct ChannelMaxima {
    int32_t red = 255;
    int32_t green = 255;
    int32_t blue = 255;
};

// The value vnc_probe writes for pattern channel c once a server has reduced
// it to max by rule: the reduced value v scaled back as (v * 255 + max / 2) /
// max. At max 255 both rules give c.
uint8_t reducedChannel(uint8_t c, int32_t max, Reduction rule);

// matchPattern for a frame received in a reduced client format: pixel i
// (y * width + x) must equal the pattern's pixel with each channel passed
// through reducedChannel by rules[i], exactly. rules holds one entry per
// pixel. False with *error, naming the first bad pixel, otherwise.
bool matchReducedPattern(TestPattern& pattern, const Image& frame, const ChannelMaxima& maxima,
                         const std::vector<Reduction>& rules, PatternMatch* out, std::string* error);

// matchPattern for a frame whose pixels a server derives from the pattern's
// by a rule of its own: expect(x, y, bgra) turns the pattern's pixel at (x, y)
// (bytes blue, green, red, 255) into what the frame must hold there, exactly.
bool matchPatternBy(TestPattern& pattern, const Image& frame,
                    const std::function<void(int32_t x, int32_t y, uint8_t* bgra)>& expect, PatternMatch* out,
                    std::string* error);

}  // namespace Tavro::E2e
