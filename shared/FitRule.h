#pragma once
// The rule by which a picture of sw x sh pixels is fitted into a frame of
// w x h pixels, as geometry only: which part of the source is taken (the
// source window), where it lands in the frame (the content rectangle) and
// how (the rule). The rest of the frame is black. The capture service's
// fitting and a desktop shown on a display of another size follow this one
// rule, so a picture is placed the same way wherever it is fitted.
//
// Header only and free of dependencies: the platform stand-ins use it too.
// Threads: pure functions.

#include <algorithm>
#include <cstdint>

namespace Tavro {

enum class FitRule {
    Same,        // sw = w and sh = h: a copy or conversion
    Double,      // w = 2 sw and h = 2 sh: each source pixel becomes a 2 x 2 block
    ScaleToFit,  // smaller on an axis, or larger by more than KCropSlack: scaled, centred, black borders
    Crop,        // larger by 1 to KCropSlack on one or both axes: the centre w x h of the source
};

// A source larger than the frame by up to this many pixels on each axis (and
// smaller on neither) is cropped rather than scaled.
constexpr int32_t KCropSlack = 32;

struct FitGeometry {
    FitRule rule = FitRule::Same;
    int32_t srcX = 0, srcY = 0, srcW = 0, srcH = 0;                  // source window, source pixels
    int32_t contentX = 0, contentY = 0, contentW = 0, contentH = 0;  // frame pixels
};

// Whether sw x sh goes into w x h by scaling (all sizes positive).
constexpr bool fitScales(int32_t sw, int32_t sh, int32_t w, int32_t h) {
    return sw < w || sh < h || sw > w + KCropSlack || sh > h + KCropSlack;
}

// The scale of the scale-to-fit rule: the largest that keeps the whole source
// inside the frame.
constexpr double fitScale(int32_t sw, int32_t sh, int32_t w, int32_t h) {
    return std::min(double(h) / double(sh), double(w) / double(sw));
}

// The geometry for sw x sh into w x h (all positive).
constexpr FitGeometry fitGeometry(int32_t sw, int32_t sh, int32_t w, int32_t h) {
    FitGeometry g;
    g.srcW = sw;
    g.srcH = sh;
    g.contentW = w;
    g.contentH = h;
    if (sw == w && sh == h) return g;
    if (w == 2 * sw && h == 2 * sh) {
        g.rule = FitRule::Double;
        return g;
    }
    if (fitScales(sw, sh, w, h)) {
        const double s = fitScale(sw, sh, w, h);
        g.rule = FitRule::ScaleToFit;
        g.contentW = std::clamp(int32_t(s * sw + 0.5), int32_t(1), w);
        g.contentH = std::clamp(int32_t(s * sh + 0.5), int32_t(1), h);
        g.contentX = (w - g.contentW) / 2;
        g.contentY = (h - g.contentH) / 2;
        return g;
    }
    g.rule = FitRule::Crop;
    g.srcX = (sw - w) / 2;
    g.srcY = (sh - h) / 2;
    g.srcW = w;
    g.srcH = h;
    return g;
}

}  // namespace Tavro
