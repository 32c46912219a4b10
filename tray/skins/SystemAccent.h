#pragma once
// What the desktop says about its accent colour: seven shades (index 0 the
// accent itself; the winui family paints with index 2 in the dark scheme and
// index 4 in the light one) and whether the platform supplied them. This
// platform has no accent palette: every shade is the accent and the flag is
// false.
//
// Threads: any.

#include <QColor>

#include <array>

namespace SystemAccent {

struct Shades {
    std::array<QColor, 7> colors;
    bool supplied = false;
};

Shades read(const QColor& accent);

}  // namespace SystemAccent
