/*
 * Settles how Qt Quick will draw in this process, and logs that choice together with the window
 * materials. The command-line mode and the environment go into one static record through apply,
 * which then sets Qt's process-wide switches; the alpha and effects questions and the log are
 * answered from that record. apply has to come before the first Quick window, because Qt takes up
 * those switches when a window or its scene graph is made. Window materials have a second record,
 * overwritten by each resolve call and read back by report. Neither record has a lock.
 */
#include "tray/skins/GfxProbe.h"

#include "tray/shell/Diag.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>

namespace GfxProbe {
namespace {

// Read in this order; the first one set and not empty decides when no mode
// is given.
constexpr const char* KOverrideVariables[] = {"QSG_RHI_BACKEND", "QT_QUICK_BACKEND",
                                              "QSG_RHI_PREFER_SOFTWARE_RENDERER"};

// The probe of this platform: windows are always composed. No graphics
// device is probed here; Qt picks the graphics API when the first window
// needs one, and the graphics section names the one it takes.
Report& record() {
    // Built once, on the first call, so a question asked before apply still finds composition set
    // and the default backend.
    static Report r = [] {
        Report probed;
        probed.composition = true;
        return probed;
    }();
    return r;
}

// Takes an int because Report::backend is one; a number outside the enum reads as "default".
const char* backendName(int backend) {
    switch (backend) {
        case RhiSoftware:
            return "rhi-software(warp)";
        case Raster:
            return "raster(software scenegraph)";
        default:
            return "default";
    }
}

// Qt Quick's graphics API by name.
const char* apiName(QSGRendererInterface::GraphicsApi api) {
    // An API with no case here, such as Direct3D 12 in newer Qt, is logged as "unknown".
    switch (api) {
        case QSGRendererInterface::Software:
            return "software";
        case QSGRendererInterface::OpenVG:
            return "openvg";
        case QSGRendererInterface::OpenGL:
            return "opengl";
        case QSGRendererInterface::Direct3D11:
            return "d3d11";
        case QSGRendererInterface::Vulkan:
            return "vulkan";
        case QSGRendererInterface::Metal:
            return "metal";
        case QSGRendererInterface::Null:
            return "null";
        default:
            return "unknown";
    }
}

// Gives the setting as the log shows it, for example "QSG_RHI_BACKEND=vulkan". Name and value go
// in through one arg call, so a "%1" inside the value is not replaced.
QString environmentOverride() {
    for (const char* name : KOverrideVariables) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty()) return QStringLiteral("%1=%2").arg(QLatin1String(name), value);
    }
    return QString();
}

// A 1920 by 1080 screen to the left of the primary one prints as "1920x1080+-1920+0": the plus is
// a separator and a negative offset keeps its sign.
QString rect(const QRect& r) {
    return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

}  // namespace

QString usage() {
    return QStringLiteral(
        "  --gfx=MODE         auto (default), hardware, warp or raster; forces the\n"
        "                     scene-graph path so all three can be tested anywhere\n");
}

const Report& report() {
    return record();
}

void apply(const QString& value) {
    Report& r = record();
    // Lower-cased first, so "--gfx=D3D11" matches and is logged as "--gfx=d3d11". "software" is a
    // second word for warp, not for the software scene graph, which only "raster" selects.
    QString mode = value.isEmpty() ? QStringLiteral("auto") : value.toLower();
    const bool warp = mode == QLatin1String("warp") || mode == QLatin1String("software");
    const bool hardware = mode == QLatin1String("hardware") || mode == QLatin1String("d3d11");
    const bool raster = mode == QLatin1String("raster");
    // From here on mode is "auto" exactly when none of the three flags is set. The environment
    // test below relies on that: it comes first in the chain, yet cannot take the place of an
    // explicit mode.
    if (!warp && !hardware && !raster) mode = QStringLiteral("auto");

    const QString fromEnvironment = environmentOverride();
    if (mode == QLatin1String("auto") && !fromEnvironment.isEmpty()) {
        r.backend = Default;
        r.override = fromEnvironment;
        r.reason = QStringLiteral("left alone, the environment already asked for a backend");
    } else if (warp) {
        r.backend = RhiSoftware;
        r.override = QStringLiteral("--gfx=") + mode;
        r.reason = QStringLiteral(
            "forced: a software adapter, where the graphics API lets one be picked "
            "(QSG_RHI_PREFER_SOFTWARE_RENDERER=1)");
    } else if (hardware) {
        r.backend = Default;
        r.override = QStringLiteral("--gfx=") + mode;
        r.reason = QStringLiteral("forced: Qt's default backend");
    } else if (raster) {
        r.backend = Raster;
        r.override = QStringLiteral("--gfx=raster");
        r.reason = QStringLiteral("forced: software scene graph");
    } else {
        // No override is recorded, as nobody asked for one; after a first call the log then has no
        // override line.
        r.backend = Default;
        r.reason = QStringLiteral("Qt picks the graphics API, nothing to change");
    }

    // Default needs no call here. The other two must reach Qt before its scene graph starts, as a
    // running one does not switch over.
    if (r.backend == Raster)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    else if (r.backend == RhiSoftware)
        qputenv("QSG_RHI_PREFER_SOFTWARE_RENDERER", "1");
    // alphaAvailable reads the backend from the same record, so this has to stay below the
    // branches that set it. Raster turns the default alpha buffer off. Qt gives the default to
    // windows created afterwards, not to existing ones.
    QQuickWindow::setDefaultAlphaBuffer(alphaAvailable());

    Diag::info("gfx") << QStringLiteral("backend=%1 rhiPorted=%2 composition=%3 alphaBuffer=%4 effects=%5")
                             .arg(QLatin1String(backendName(r.backend)))
                             .arg(int(r.rhiPorted))
                             .arg(int(r.composition))
                             .arg(int(QQuickWindow::hasDefaultAlphaBuffer()))
                             .arg(int(effectsAvailable()));
    Diag::info("gfx") << QStringLiteral("adapter=") +
                             (r.adapter.isEmpty() ? QStringLiteral("(unknown)") : r.adapter);
    if (!r.override.isEmpty()) Diag::info("gfx") << QStringLiteral("override ") + r.override;
    Diag::info("gfx") << r.reason;
}

bool alphaAvailable() {
    const Report& r = record();
    return r.composition && r.backend != Raster;
}

bool effectsAvailable() {
    return record().backend != Raster;
}

void logReport() {
    const Report& r = record();
    Diag::section("graphics");
    // The software scene graph draws without a graphics API, whatever
    // graphicsApi() says the hardware interface would take.
    const bool softwareGraph = QQuickWindow::sceneGraphBackend() == QLatin1String("software");
    Diag::info("gfx") << QStringLiteral("api=%1").arg(
        QLatin1String(softwareGraph ? "software" : apiName(QQuickWindow::graphicsApi())));
    Diag::info("gfx")
        << QStringLiteral("chosen=%1 (%2)").arg(QLatin1String(backendName(r.backend)), r.reason);
    // An empty name means that no other scene graph was asked for, hence "(rhi)" in the log.
    const QString sceneGraph = QQuickWindow::sceneGraphBackend();
    Diag::info("gfx") << QStringLiteral(
                             "QQuickWindow::graphicsApi=%1 sceneGraphBackend=%2 defaultAlphaBuffer=%3")
                             .arg(int(QQuickWindow::graphicsApi()))
                             .arg(sceneGraph.isEmpty() ? QStringLiteral("(rhi)") : sceneGraph)
                             .arg(int(QQuickWindow::hasDefaultAlphaBuffer()));

    // The cast fails for a plain QCoreApplication and when there is no application at all. Screens
    // exist only with a GUI application, so the report ends here in both cases.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    Diag::section("screens");
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        // One substitution pass, so a "%" in a screen's name stays as it is.
        Diag::info("gfx") << QStringLiteral(
                                 "screen \"%1\" geom=%2 avail=%3 dpr=%4 logicalDpi=%5 depth=%6 refresh=%7%8")
                                 .arg(screen->name(), rect(screen->geometry()),
                                      rect(screen->availableGeometry()),
                                      QString::number(screen->devicePixelRatio()),
                                      QString::number(screen->logicalDotsPerInch()),
                                      QString::number(screen->depth()),
                                      QString::number(screen->refreshRate()),
                                      screen == primary ? QStringLiteral(" primary") : QString());
    }
    Diag::info("gfx") << QStringLiteral("platform=") + QGuiApplication::platformName();
}

}  // namespace GfxProbe

namespace Backdrop {
namespace {

// The flag is needed because the initial report, solid with radius 0, looks just like a real
// request for solid.
struct State {
    Report report;
    bool resolved = false;  // a request has been answered
};

State& state() {
    static State s;
    return s;
}

}  // namespace

const char* name(SkinDefs::Material material) {
    switch (material) {
        case SkinDefs::Vibrancy:
            return "vibrancy";
        case SkinDefs::Mica:
            return "mica";
        case SkinDefs::Acrylic:
            return "acrylic";
        default:
            return "solid";
    }
}

// Tests the value given, not what the platform can do: Mica counts as native although resolve
// answers Solid for it. To learn about the actual window, pass what resolve returned.
bool isNative(SkinDefs::Material material) {
    return material != SkinDefs::Solid;
}

// Overwrites the one record, so with several requests the last is the one reported. The radius is
// kept for the log and takes no part in the choice. Mica with radius 8 records requested=mica,
// resolved=solid, radius=8 and returns Solid.
SkinDefs::Material resolve(SkinDefs::Material requested, int radius) {
    State& s = state();
    s.report.requested = requested;
    s.report.radius = radius;
    s.resolved = true;
    // The system menu hosting the popup gives vibrancy behind its window;
    // nothing else gives a window a material here.
    if (requested == SkinDefs::Vibrancy) {
        s.report.resolved = SkinDefs::Vibrancy;
        s.report.reason = QStringLiteral("NSVisualEffectView behind the NSMenu");
    } else {
        s.report.resolved = SkinDefs::Solid;
        s.report.reason = QStringLiteral("no window material on this platform");
    }
    return s.report.resolved;
}

// resolve sets the flag, so the recorded defaults go through it at most once, and it does not call
// back here. The reference is to the live record: its contents change with the next request.
const Report& report() {
    State& s = state();
    if (!s.resolved) resolve(s.report.requested, s.report.radius);
    return s.report;
}

void logReport() {
    // Goes through report() and not the state itself, so a log written before any request still
    // has a reason to show.
    const Report& r = report();
    Diag::section("backdrop");
    Diag::info("backdrop")
        << QStringLiteral(
               "requested=%1 resolved=%2 radius=%3 build=%4 composition=%5 transparency=%6 "
               "remote=%7 highContrast=%8")
               .arg(QLatin1String(name(r.requested)), QLatin1String(name(r.resolved)))
               .arg(r.radius)
               .arg(r.build)
               .arg(int(r.composition))
               .arg(int(r.transparency))
               .arg(int(r.remote))
               .arg(int(r.highContrast));
    Diag::info("backdrop") << QStringLiteral("reason: ") + r.reason;
}

}  // namespace Backdrop

namespace SystemFrame {

bool systemDraws() {
    return false;
}

// Writes no section heading either, so calling it leaves no trace in the log.
void logReport() {}

}  // namespace SystemFrame
