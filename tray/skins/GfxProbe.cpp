#include "tray/skins/GfxProbe.h"

#include <QLoggingCategory>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace GfxProbe {

namespace {

QString gMode = QStringLiteral("auto");

}  // namespace

QString usage() {
    return QStringLiteral(
        "  --gfx=MODE         auto (default), hardware, warp or raster; forces the\n"
        "                     scene-graph path so all three can be tested anywhere\n");
}

void apply(const QString& mode) {
    gMode = mode.isEmpty() ? QStringLiteral("auto") : mode;
    if (gMode == QLatin1String("raster")) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    } else if (gMode == QLatin1String("warp") || gMode == QLatin1String("software")) {
        qputenv("QSG_RHI_PREFER_SOFTWARE_RENDERER", "1");
    }
}

QString mode() {
    return gMode;
}

void logReport() {
    const QSGRendererInterface::GraphicsApi api = QQuickWindow::graphicsApi();
    qInfo().noquote() << QStringLiteral("[gfx] mode=%1 api=%2 QSG_RHI_BACKEND=%3 QT_QUICK_BACKEND=%4")
                             .arg(gMode)
                             .arg(int(api))
                             .arg(qEnvironmentVariable("QSG_RHI_BACKEND"),
                                  qEnvironmentVariable("QT_QUICK_BACKEND"));
}

}  // namespace GfxProbe

namespace SystemFrame {
void logReport() {
    qInfo().noquote() << QStringLiteral("[frame] native frames: none (plain Qt windows)");
}
}  // namespace SystemFrame

namespace Backdrop {
void logReport() {
    qInfo().noquote() << QStringLiteral("[backdrop] material: none (opacity only)");
}
}  // namespace Backdrop
