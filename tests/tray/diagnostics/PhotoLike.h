#pragma once
// A photo-like picture for the probe's picture analysis: gradients, soft
// overlapping shapes and fine noise, so its histogram holds many colours
// (where a screen grab of windows and text holds few). The same pixels on
// every call for the same size.
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QRandomGenerator>

namespace TrayTest {

inline QImage photoLike(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(11);
    for (int y = 0; y < h; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int n = int(random.bounded(32)) - 16;
            row[x] = qRgb(qBound(0, 30 + 190 * x / w + n, 255), qBound(0, 210 - 160 * y / h + n, 255),
                          qBound(0, 80 + 90 * ((x * 3 + y) % 311) / 311 + n, 255));
        }
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 24; ++i) {
        painter.setBrush(QColor::fromHsv(i * 15, 160, 220, 150));
        painter.drawEllipse(QPoint(w * (i % 6) / 6 + 120, h * (i / 6) / 4 + 100), 140, 90);
    }
    return image;
}

}  // namespace TrayTest
