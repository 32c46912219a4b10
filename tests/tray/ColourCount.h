#pragma once
// How many distinct colours a picture holds: the tray's picture tests use it
// to tell a window that drew something from an empty or unpainted one.
#include <QImage>
#include <QSet>

namespace TrayTest {

// A picture that drew something has more colours than this.
inline constexpr int KFewColours = 8;

// The number of distinct colours in the image, alpha left out.
inline int colourCount(const QImage& image) {
    QSet<QRgb> colours;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            colours.insert(line[x]);
    }
    return int(colours.size());
}

}  // namespace TrayTest
