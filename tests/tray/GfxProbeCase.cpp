// One start-up of the scene-graph choice, as the tray makes it: the log, then
// the first --gfx= value applied before the application object exists, then
// the application and the graphics report. Prints on stdout, one line:
//   alpha=A effects=E defaultAlphaBuffer=D sceneGraph=S preferSoftware=P
// (sceneGraph: Qt Quick's scene-graph backend, empty for the hardware
// interface).
#include "tray/shell/Diag.h"
#include "tray/skins/GfxProbe.h"

#include <QGuiApplication>
#include <QQuickWindow>

#include <cstdio>

int main(int argc, char** argv) {
    Diag::start(argc, argv);
    GfxProbe::apply(Diag::argValue(argc, argv, "--gfx=", QStringLiteral("auto")));
    QGuiApplication app(argc, argv);
    std::printf("alpha=%d effects=%d defaultAlphaBuffer=%d sceneGraph=%s preferSoftware=%s\n",
                int(GfxProbe::alphaAvailable()), int(GfxProbe::effectsAvailable()),
                int(QQuickWindow::hasDefaultAlphaBuffer()), qPrintable(QQuickWindow::sceneGraphBackend()),
                qgetenv("QSG_RHI_PREFER_SOFTWARE_RENDERER").constData());
    GfxProbe::logReport();
    std::fflush(stdout);
    Diag::stop();
    return 0;
}
