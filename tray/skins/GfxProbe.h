#pragma once
// What the tray's windows can look like on this machine, decided before and
// while the skins are built.
//
// GfxProbe picks the Qt Quick scene-graph path from --gfx=MODE and the
// environment before the application object exists, so that the default
// path, the hardware interface on a software rasteriser and the software
// scene graph can each be forced anywhere; it then tells the skins whether
// windows may have an alpha buffer and whether shader effects run, and
// writes the "graphics" and "screens" sections of the tray log.
//
// Backdrop turns the window material a skin asks for into the one this
// platform gives (only vibrancy, from the system menu that hosts the menu
// popup; everything else is solid) and keeps a report of the last request.
//
// SystemFrame says whether the system draws window frames (it does not).
//
// All three keep plain process-wide records. Threads: main thread only;
// GfxProbe::apply runs before any other tray thread exists.

#include "tray/skins/SkinDefs.h"

#include <QString>

namespace GfxProbe {

// Scene-graph paths.
enum Backend : int {
    Default = 0,      // Qt's own choice of graphics interface
    RhiSoftware = 1,  // the hardware interface on a software rasteriser
    Raster = 2,       // Qt Quick's software scene graph
};

struct Report {
    int backend = Default;
    bool composition = false;  // windows are composed, so transparent ones work
    bool rhiPorted = true;     // this Qt has the hardware-interface scene graph
    QString adapter;
    QString override;  // the option or environment setting that chose the path
    QString reason;
};

// The --help lines of --gfx=.
QString usage();
// Chooses and applies the path for the value of the first "--gfx=" argument
// ("auto" when there is none); before the application object exists.
// Unknown words count as "auto"; an explicit mode wins over QSG_RHI_BACKEND,
// QT_QUICK_BACKEND and QSG_RHI_PREFER_SOFTWARE_RENDERER, which otherwise are
// left to decide.
void apply(const QString& value);
// Windows may have a transparent buffer: the desktop composes and the path is
// not the software scene graph.
bool alphaAvailable();
// Shader effects draw: the path is not the software scene graph.
bool effectsAvailable();
// The "graphics" section, and the "screens" section in a GUI application.
void logReport();
// The record, probed on first use.
const Report& report();

}  // namespace GfxProbe

namespace Backdrop {

struct Report {
    SkinDefs::Material requested = SkinDefs::Solid;
    SkinDefs::Material resolved = SkinDefs::Solid;
    int radius = 0;  // corner radius handed over with the request
    int build = 0;   // operating-system build, for the log
    bool composition = false;
    bool transparency = false;
    bool remote = false;
    bool highContrast = false;
    QString reason;  // why the resolved material was chosen
};

// "vibrancy", "mica", "acrylic", and "solid" for any other value.
const char* name(SkinDefs::Material material);
// Anything but solid.
bool isNative(SkinDefs::Material material);
// Records the request and returns the material given in its place.
SkinDefs::Material resolve(SkinDefs::Material requested, int radius);
// The record of the last request; resolves the recorded one first when
// nothing has been resolved yet.
const Report& report();
// The "backdrop" section of the tray log.
void logReport();

}  // namespace Backdrop

namespace SystemFrame {

// Whether the system draws window frames, title bars and corners.
bool systemDraws();
// The window-frame section of the tray log; nothing here, where the system
// draws none.
void logReport();

}  // namespace SystemFrame
