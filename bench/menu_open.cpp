// The menu's opening: from "act menu open" to the menu window's first frame
// swapped, 50 openings of the tray's menu (Tray.qml as start-up builds it,
// with the skin's Controls style), p50 and p99 in ms, on three paths:
//   raster, offscreen        the software scene graph (--gfx=raster);
//   raster, Xvfb+openbox     the same on a real X server with a window manager;
//   llvmpipe, Xvfb+openbox   Qt's default OpenGL scene graph on Mesa's
//                            software rasteriser (LIBGL_ALWAYS_SOFTWARE=1).
// On the hardware path the first opening comes after the tray has drawn the
// menu's first frame out of sight, as it does at start-up.
// Each path runs in a child process of its own (the platform and the
// graphics interface are chosen once per process), in a private HOME,
// settings and runtime folder and simulated world. Each child names the
// graphics interface and OpenGL renderer its menu really drew with and the
// colours of a picture of it; a run fails when the picture has fewer than 16
// colours, and the llvmpipe run when it did not draw with OpenGL on llvmpipe.
//
// Usage: bench_menu_open [openings]
// TAVRO_MENU_SHOTS=<folder> keeps the pictures there (bench-<path>.png).
#include "TrayChildWorld.h"
#include "tests/e2e/BenchFigures.h"
#include "tests/platform/capture/XTestTools.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/UiTrace.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QMutex>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSGRendererInterface>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

// The tray's QML files, compiled into the tray's library.
static void initQmlResources() {
    Q_INIT_RESOURCE(qml);
}

namespace {

constexpr int KDefaultOpenings = 50;
constexpr int KWaitMs = 30000;
constexpr int KFewestColours = 16;

using Tavro::E2e::percentile;

bool spinUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(KWaitMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The number of distinct colours in a picture.
int colourCount(const QImage& picture) {
    const QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
    QSet<QRgb> seen;
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            seen.insert(line[x]);
    }
    return int(seen.size());
}

// The graphics interface a window drew its frames with, and the OpenGL
// renderer's name, read once on the thread that renders.
struct Renderer {
    QMutex lock;
    QSGRendererInterface::GraphicsApi api = QSGRendererInterface::Unknown;
    QString glRenderer;
    bool read = false;

    void watch(QQuickWindow* window) {
        QObject::connect(
            window, &QQuickWindow::beforeRendering, window,
            [this, window] {
                QMutexLocker locked(&lock);
                if (read) return;
                read = true;
                api = window->rendererInterface()->graphicsApi();
                if (QOpenGLContext* gl = QOpenGLContext::currentContext())
                    glRenderer = QString::fromLatin1(
                        reinterpret_cast<const char*>(gl->functions()->glGetString(GL_RENDERER)));
            },
            Qt::DirectConnection);
    }
    QString describe() {
        QMutexLocker locked(&lock);
        const char* name = api == QSGRendererInterface::Software ? "software scene graph"
                           : api == QSGRendererInterface::OpenGL ? "OpenGL"
                                                                 : "other";
        return glRenderer.isEmpty() ? QString::fromLatin1(name)
                                    : QStringLiteral("%1 (%2)").arg(QLatin1String(name), glRenderer);
    }
    bool onLlvmpipe() {
        QMutexLocker locked(&lock);
        return api == QSGRendererInterface::OpenGL && glRenderer.contains(QLatin1String("llvmpipe"));
    }
};

// The child: builds the menu as start-up does and opens it again and again.
// gfx is the tray's --gfx= value; any but "raster" must draw with OpenGL on
// llvmpipe.
int measure(int argc, char** argv, int openings, const char* label, const QString& gfx) {
    initQmlResources();
    GfxProbe::apply(gfx);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Orvane Mirror"));
    qputenv("QML_DISABLE_DISTANCEFIELD", "1");
    const SkinDefs::Definition& def = *SkinDefs::byName(QStringLiteral("mac"));
    const QString style = Skins::controlsStyle(def);
    if (!style.isEmpty()) QQuickStyle::setStyle(style);
    Skin appSkin(def, Skin::App);
    Skin shellSkin(def, Skin::Shell);
    auto tray = std::make_unique<Tray>();
    tray->createIcon();
    QQmlApplicationEngine qml;
    Skins::install(&qml, def.name);
    Glyphs::install(&qml);
    qml.rootContext()->setContextProperty(QStringLiteral("backend"), tray.get());
    qml.rootContext()->setContextProperty(QStringLiteral("skin"), &appSkin);
    auto* context = new QQmlContext(qml.rootContext(), &qml);
    context->setContextProperty(QStringLiteral("skin"), &shellSkin);
    QQmlComponent component(&qml, QUrl(QStringLiteral("qrc:/qml/Tray.qml")),
                            QQmlComponent::PreferSynchronous);
    auto* menu = qobject_cast<QQuickWindow*>(component.create(context));
    if (!menu) {
        std::fprintf(stderr, "the menu did not build: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    Renderer renderer;
    renderer.watch(menu);
    // A frame counts when its synchronisation began after the opening: one
    // already on its way when the menu was hidden does not. The scene graph
    // may render on a thread of its own, hence the atomics.
    std::atomic<bool> synced{false};
    std::atomic<qint64> swappedAt{0};
    QElapsedTimer clock;
    clock.start();
    QObject::connect(
        menu, &QQuickWindow::beforeSynchronizing, menu, [&] { synced = true; }, Qt::DirectConnection);
    QObject::connect(
        menu, &QQuickWindow::frameSwapped, menu,
        [&] {
            if (synced && swappedAt == 0) swappedAt = clock.nsecsElapsed();
        },
        Qt::DirectConnection);
    // On the hardware path the tray draws the menu's first frame out of
    // sight once it has a size; a person's first click comes after that.
    if (gfx != QLatin1String("raster") &&
        !spinUntil([&] { return menu->isSceneGraphInitialized() && !menu->isVisible(); })) {
        std::fprintf(stderr, "%s: the menu was never drawn ahead of its first opening\n", label);
        return 1;
    }
    std::vector<double> ms;
    ms.reserve(size_t(openings));
    for (int i = 0; i < openings; ++i) {
        synced = false;
        swappedAt = 0;
        const qint64 start = clock.nsecsElapsed();
        UiTrace::act(QStringLiteral("menu"), "open", QStringLiteral("bench"));
        NativeHelper::openTrayMenu();
        if (!spinUntil([&] { return swappedAt != 0; })) {
            std::fprintf(stderr, "%s: no frame after opening %d\n", label, i);
            return 1;
        }
        ms.push_back(double(swappedAt - start) / 1e6);
        NativeHelper::hideMenu();
        if (!spinUntil([] { return !NativeHelper::menuIsOpen(); })) return 1;
        QCoreApplication::processEvents();
    }
    // What the menu drew, open once more: a picture of a handful of colours
    // means an empty window, whose figures would say nothing.
    NativeHelper::openTrayMenu();
    if (!spinUntil([&] { return menu->isExposed(); })) return 1;
    const QImage picture = menu->grabWindow();
    NativeHelper::hideMenu();
    const int colours = colourCount(picture);
    const QString shots = qEnvironmentVariable("TAVRO_MENU_SHOTS");
    if (!shots.isEmpty())
        picture.save(shots + QStringLiteral("/bench-") +
                     QString::fromLatin1(label).replace(QRegularExpression(QStringLiteral("\\W+")),
                                                        QStringLiteral("-")) +
                     QStringLiteral(".png"));
    // The first opening also makes the window's surface and, with OpenGL, its
    // context and shaders; of 50, the nearest-rank p99 is the slowest, so the
    // later openings get a p99 of their own.
    const std::vector<double> later(ms.begin() + 1, ms.end());
    std::printf(
        "%-23s openings %d  p50 %.2f ms  p99 %.2f ms  (first %.2f ms, later p99 %.2f ms)  [%s, %d colours]\n",
        label, openings, percentile(ms, 0.5), percentile(ms, 0.99), ms.front(), percentile(later, 0.99),
        qPrintable(renderer.describe()), colours);
    delete menu;
    if (colours < KFewestColours) {
        std::fprintf(stderr, "%s: the menu drew nothing (%d colours)\n", label, colours);
        return 1;
    }
    if (gfx != QLatin1String("raster") && !renderer.onLlvmpipe()) {
        std::fprintf(stderr, "%s: the menu did not draw with OpenGL on llvmpipe\n", label);
        return 1;
    }
    return 0;
}

bool waitForWindowManager() {
    QDeadlineTimer deadline(KWaitMs);
    while (!deadline.hasExpired()) {
        std::string out;
        tavro_test::runTool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out);
        if (out.find("window id") != std::string::npos) return true;
        QThread::msleep(50);
    }
    return false;
}

// Runs one path in a child: platform, the tray's --gfx= value, and whether
// OpenGL is Mesa's software rasteriser.
int runChild(const QString& self, const QString& platform, const QString& gfx, bool llvmpipe,
             const QString& label, int openings, const QString& root) {
    const QProcessEnvironment env = trayChildEnvironment(root, platform, llvmpipe);
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    child.start(self, {QStringLiteral("--child"), label, QString::number(openings), gfx});
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
        return 1;
    }
    return child.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && QByteArray(argv[1]) == "--child") {
        const QByteArray label = argv[2];
        return measure(1, argv, std::max(1, QByteArray(argv[3]).toInt()), label.constData(),
                       QString::fromLatin1(argv[4]));
    }
    const int openings = argc > 1 ? std::max(1, std::atoi(argv[1])) : KDefaultOpenings;
    QCoreApplication app(argc, argv);
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/bench-menu-XXXXXX"));
    const QString self = QCoreApplication::applicationFilePath();
    const QString raster = QStringLiteral("raster");
    int failures = runChild(self, QStringLiteral("offscreen"), raster, false,
                            QStringLiteral("raster, offscreen"), openings, root.path() + "/offscreen");
    {
        tavro_test::Xvfb xvfb(1920, 1080);
        if (!xvfb.ok()) return 1;
        tavro_test::Child openbox({"openbox", "--sm-disable"});
        if (!waitForWindowManager()) return 1;
        failures += runChild(self, QStringLiteral("xcb"), raster, false,
                             QStringLiteral("raster, Xvfb+openbox"), openings, root.path() + "/xvfb");
        failures += runChild(self, QStringLiteral("xcb"), QStringLiteral("auto"), true,
                             QStringLiteral("llvmpipe, Xvfb+openbox"), openings, root.path() + "/llvmpipe");
    }
    return failures == 0 ? 0 : 1;
}
