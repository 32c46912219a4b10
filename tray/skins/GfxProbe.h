#pragma once
// The scene-graph path: --gfx=MODE, applied before the application object
// exists. "raster" switches Qt Quick to its software scene graph; "warp" and
// "software" ask the hardware interface to prefer a software rasteriser
// (QSG_RHI_PREFER_SOFTWARE_RENDERER=1); "auto" and "hardware" leave Qt's
// choice, which QSG_RHI_BACKEND and QT_QUICK_BACKEND may still override.
//
// Threads: main thread.

#include <QString>

namespace GfxProbe {

QString usage();
void apply(const QString& mode);
// The mode applied ("auto" before apply).
QString mode();
void logReport();

}  // namespace GfxProbe

// The window frame and backdrop material facts of this system, for the
// build report.
namespace SystemFrame {
void logReport();
}
namespace Backdrop {
void logReport();
}
