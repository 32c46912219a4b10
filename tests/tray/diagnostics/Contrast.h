#pragma once
// The WCAG 2 contrast of two opaque colours, as the skin audit judges text:
// relative luminance from linearised sRGB channels, ratio (L1 + 0.05) /
// (L2 + 0.05) with the lighter colour on top.

#include <QColor>

#include <algorithm>
#include <cmath>

namespace TrayTest {

inline double luminance(const QColor& colour) {
    const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(colour.redF()) + 0.7152 * lin(colour.greenF()) + 0.0722 * lin(colour.blueF());
}

// `ink` is drawn at its own alpha over the opaque `under`.
inline double contrast(const QColor& ink, const QColor& under) {
    const double a = ink.alphaF();
    const QColor drawn =
        QColor::fromRgbF(ink.redF() * a + under.redF() * (1 - a), ink.greenF() * a + under.greenF() * (1 - a),
                         ink.blueF() * a + under.blueF() * (1 - a));
    const double l1 = luminance(drawn), l2 = luminance(under);
    return (std::max(l1, l2) + 0.05) / (std::min(l1, l2) + 0.05);
}

}  // namespace TrayTest
