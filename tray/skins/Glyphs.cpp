#include "tray/skins/Glyphs.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickImageProvider>

namespace Glyphs {

namespace {

QString gMode = QStringLiteral("auto");

class Provider : public QQuickImageProvider {
public:
    Provider() : QQuickImageProvider(QQuickImageProvider::Image) {}

    QImage requestImage(const QString& id, QSize* size, const QSize& requested) override {
        const int side = requested.isValid() && requested.width() > 0 ? requested.width() : 16;
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(0xf2, 0xf2, 0xf2), side / 8.0));
        const QRectF box(side * 0.2, side * 0.2, side * 0.6, side * 0.6);
        if (id.startsWith(QLatin1String("quit")))
            p.drawLine(box.topLeft(), box.bottomRight()), p.drawLine(box.topRight(), box.bottomLeft());
        else
            p.drawEllipse(box);
        p.end();
        if (size) *size = image.size();
        return image;
    }
};

}  // namespace

QString usage() {
    return QStringLiteral(
        "  --icons=WHICH      auto (default), font, traced, or a font family: draw\n"
        "                     icons as characters in the system icon font, as the\n"
        "                     outlines traced from it, or as the named family would\n");
}

void apply(const QString& which) {
    gMode = which.isEmpty() ? QStringLiteral("auto") : which;
}

QString mode() {
    return gMode;
}

void install(QQmlEngine* engine) {
    if (engine) engine->addImageProvider(QStringLiteral("glyph"), new Provider);
}

}  // namespace Glyphs
