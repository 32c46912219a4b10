// Click to reaction on an overlay's button: the Debug window's "Back" over
// the tray's model, the debug store and the real Debug.qml on an Xvfb screen
// of 1280 by 800 logical pixels with openbox, drawn by the software scene
// graph, at scale 1 and at scale 2 (QT_SCALE_FACTOR=2 on a screen of 2560 by
// 1600, where the overlay's X input shape is in device pixels) in the same
// run; the time from the click to the store's handler (DebugStore::stepBack,
// seen as its event index moving back). Two ways to click, 60 times each, the
// pointer resting on the button: `xdotool click 1` started as a person's
// tools start it (its own start-up included), and the same XTest button
// press sent from this process (the X server and the tray alone). p50, p99
// and max in ms. Each scale runs in a child process with a private HOME,
// settings and runtime folder and simulated world, on an X server of its
// own.
//
// Usage: bench_overlay_click
#include "TrayChildWorld.h"
#include "tests/e2e/BenchFigures.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/tray/diagnostics/SnapshotLines.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/model/Tray.h"
#include "tray/shell/host/EngineHost.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <algorithm>
#include <cstdio>
#include <vector>

static void initQmlResources() {
    Q_INIT_RESOURCE(qml);
}

namespace {

constexpr int KClicks = 60;
constexpr int KWaitMs = 30000;

using Tavro::E2e::percentile;

QQuickItem* named(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = named(child, name)) return found;
    return nullptr;
}

void report(const char* label, const std::vector<double>& ms) {
    std::printf("%-28s clicks %3zu  p50 %6.2f  p99 %6.2f  max %6.2f ms\n", label, ms.size(),
                percentile(ms, 0.5), percentile(ms, 0.99),
                ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()));
}

int measure(int argc, char** argv) {
    initQmlResources();
    GfxProbe::apply(QStringLiteral("raster"));
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Orvane Mirror"));
    const SkinDefs::Definition& def = *SkinDefs::byName(QStringLiteral("mac"));
    const QString style = Skins::controlsStyle(def);
    if (!style.isEmpty()) QQuickStyle::setStyle(style);
    Skin skin(def, Skin::App);
    Tray tray;
    DebugStore store;
    EngineHost host;
    host.debugStore = &store;
    QQmlApplicationEngine qml;
    Skins::install(&qml, def.name);
    Glyphs::install(&qml);
    qml.rootContext()->setContextProperty(QStringLiteral("backend"), &tray);
    qml.rootContext()->setContextProperty(QStringLiteral("debugStore"), &store);
    qml.rootContext()->setContextProperty(QStringLiteral("skin"), &skin);
    qml.load(QUrl(QStringLiteral("qrc:/qml/Debug.qml")));
    auto* window =
        qml.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(qml.rootObjects().first());
    if (!window) return 1;
    for (int i = 0; i < 2 * KClicks + 10; ++i)
        host.inject(TrayTest::snapshotLine("snap" + std::to_string(i), TrayTest::KSnapshotMs + i * 1000,
                                           {TrayTest::snapshotDisplay(1)}));
    tray.setDebugShow(true);
    QQuickItem* back = nullptr;
    if (!spinUntilWithin(
            [&] {
                back = named(window->contentItem(), QStringLiteral("debug.back"));
                return window->isExposed() && back && back->width() > 0;
            },
            KWaitMs))
        return 1;
    // The pointer on Back, in the X server's device pixels.
    const QPointF logical =
        window->mapToGlobal(back->mapToScene(QPointF(back->width() / 2, back->height() / 2)));
    const QPoint at = (logical * window->devicePixelRatio()).toPoint();
    QProcess::execute(QStringLiteral("xdotool"),
                      {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())});
    Display* x = XOpenDisplay(nullptr);
    // The overlay hands its rectangles over every 250 ms: clicked until the
    // first click reaches Back.
    const int before = store.eventIndex();
    QElapsedTimer warm;
    warm.start();
    while (store.eventIndex() == before) {
        if (warm.elapsed() > KWaitMs) {
            std::fprintf(stderr, "no click reached Back\n");
            return 1;
        }
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        XFlush(x);
        spinUntilWithin([&] { return store.eventIndex() != before; }, 250);
    }

    std::vector<double> viaTool, viaXTest;
    QElapsedTimer clock;
    for (int round = 0; round < 2 * KClicks; ++round) {
        const bool tool = round % 2 == 0;
        const int index = store.eventIndex();
        QProcess click;
        clock.start();
        if (tool) {
            click.start(QStringLiteral("xdotool"), {"click", "1"});
        } else {
            XTestFakeButtonEvent(x, 1, True, CurrentTime);
            XTestFakeButtonEvent(x, 1, False, CurrentTime);
            XFlush(x);
        }
        if (!spinUntilWithin([&] { return store.eventIndex() == index - 1; }, KWaitMs)) {
            std::fprintf(stderr, "a click did not reach Back (round %d)\n", round);
            return 1;
        }
        (tool ? viaTool : viaXTest).push_back(double(clock.nsecsElapsed()) / 1e6);
        if (tool) click.waitForFinished(5000);
        spinUntilWithin([] { return false; }, 20);
    }
    XCloseDisplay(x);
    const QString scale = QString::number(window->devicePixelRatio());
    std::printf("Scale %s (device pixel ratio %s, X screen %dx%d):\n", qPrintable(scale), qPrintable(scale),
                int(window->screen()->geometry().width() * window->devicePixelRatio()),
                int(window->screen()->geometry().height() * window->devicePixelRatio()));
    report("  xdotool click 1", viaTool);
    report("  XTest press and release", viaXTest);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && QByteArray(argv[1]) == "--child") return measure(1, argv);
    QCoreApplication app(argc, argv);
    std::printf("Click to the Debug overlay's Back handler (Xvfb, openbox, software scene graph)\n");
    std::fflush(stdout);
    for (const int scale : {1, 2}) {
        QTemporaryDir root(QDir::tempPath() + QStringLiteral("/bench-overlay-click-XXXXXX"));
        tavro_test::Xvfb xvfb(1280 * scale, 800 * scale);
        if (!xvfb.ok()) return 1;
        tavro_test::Child openbox({"openbox", "--sm-disable"});
        QProcessEnvironment env = trayChildEnvironment(root.path(), QStringLiteral("xcb"), false);
        env.remove(QStringLiteral("QT_SCREEN_SCALE_FACTORS"));
        if (scale == 1)
            env.remove(QStringLiteral("QT_SCALE_FACTOR"));
        else
            env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(scale));
        if (runTrayChild(QCoreApplication::applicationFilePath(), env, {QStringLiteral("--child")}, 300000) !=
            0)
            return 1;
    }
    return 0;
}
