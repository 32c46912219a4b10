// The Debug window visible while 10,000 DEBUG_EVENT lines (four displays
// each, one of them the virtual display, as the display helper writes them)
// arrive through EngineHost::inject: the time from the first line until the
// event loop is idle again (every line handled, the window's bindings
// followed and its next frame swapped), offscreen with the software scene
// graph (as --gfx=raster), in ms, median of 5 rounds. Four ways:
//   no window      the engine host and the store alone, for comparison;
//   hidden         the same lines with the window hidden (its bindings still
//                  follow the store; nothing is drawn);
//   burst          all 10,000 lines in one turn of the event loop;
//   paced          100 lines per turn of the event loop, with a frame drawn
//                  between turns, as lines arrive from a busy engine.
// Also the microseconds per line of each.
//
// Usage: bench_debug_window [mac|winui]
#include "tests/e2e/BenchFigures.h"
#include "tests/tray/SpinUntil.h"
#include "tests/tray/TrayTestEnv.h"
#include "tests/tray/diagnostics/SnapshotLines.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/model/Tray.h"
#include "tray/shell/host/EngineHost.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int KLines = 10000;
constexpr int KRounds = 5;
constexpr int KPerTurn = 100;

// A laptop with an external display, the virtual display and a mirror of it.
QStringList snapshotLines() {
    std::vector<VyScreen::Display> displays;
    for (uint32_t i = 0; i < 4; ++i) {
        VyScreen::Display d = TrayTest::snapshotDisplay(4 - i, i == 1 ? 505 : 1552);
        d.builtin = i == 0;
        d.hidpi = true;
        d.inMirrorSet = i >= 1;
        d.mirrorsDisplay = i == 3 ? 3 : 0;
        displays.push_back(d);
    }
    QStringList lines;
    for (int n = 0; n < KLines; ++n)
        lines << TrayTest::snapshotLine("reconcileDisplays", TrayTest::KSnapshotMs + n, displays, 2);
    return lines;
}

// Longest wait for a frame; a round that waits longer has failed.
constexpr int KFrameWaitMs = 30000;

struct Rig {
    Tray tray;
    DebugStore store;
    EngineHost host;
    std::unique_ptr<Skin> skin;
    std::unique_ptr<QQmlApplicationEngine> qml;
    QQuickWindow* window = nullptr;
    int frames = 0;

    Rig(const SkinDefs::Definition& def, bool withWindow) {
        host.debugStore = &store;
        if (!withWindow) return;
        skin = std::make_unique<Skin>(def, Skin::App);
        qml = std::make_unique<QQmlApplicationEngine>();
        Skins::install(qml.get(), def.name);
        Glyphs::install(qml.get());
        qml->rootContext()->setContextProperty(QStringLiteral("skin"), skin.get());
        qml->rootContext()->setContextProperty(QStringLiteral("backend"), &tray);
        qml->rootContext()->setContextProperty(QStringLiteral("debugStore"), &store);
        QQmlComponent component(qml.get(), QUrl(QStringLiteral("qrc:/qml/Debug.qml")));
        window = qobject_cast<QQuickWindow*>(component.create(qml->rootContext()));
        if (window) QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] { ++frames; });
    }
    ~Rig() { delete window; }

    // Until a frame after everything so far has been swapped (or, hidden,
    // until the posted events are handled); false when no frame came.
    bool settle() {
        if (!window || !window->isVisible()) {
            QCoreApplication::processEvents();
            return true;
        }
        const int before = frames;
        window->update();
        return TrayTest::spinUntil([&] { return frames > before; }, KFrameWaitMs);
    }
};

// One round: ms from the first line until idle; -1 when the window failed.
double round(const SkinDefs::Definition& def, const QStringList& lines, bool withWindow, bool visible,
             int perTurn) {
    Rig rig(def, withWindow);
    if (withWindow && !rig.window) return -1;
    rig.tray.setDebugShow(visible);
    if (visible &&
        !TrayTest::spinUntil([&] { return rig.window->isExposed() && rig.frames > 0; }, KFrameWaitMs))
        return -1;
    QElapsedTimer clock;
    clock.start();
    for (int at = 0; at < lines.size(); at += perTurn) {
        const int end = std::min<int>(int(lines.size()), at + perTurn);
        for (int i = at; i < end; ++i)
            rig.host.inject(lines[i]);
        if (!rig.settle()) return -1;
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const QString skinName = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("mac");
    const SkinDefs::Definition* def = SkinDefs::byName(skinName);
    if (!def) {
        std::fprintf(stderr, "usage: bench_debug_window [mac|winui]\n");
        return 2;
    }
    TrayTest::prepareEnvironment();
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    const QString style = Skins::controlsStyle(*def);
    if (!style.isEmpty()) QQuickStyle::setStyle(style);
    const QStringList lines = snapshotLines();

    struct Way {
        const char* name;
        bool window;
        bool visible;
        int perTurn;
    };
    const Way ways[] = {{"no window", false, false, KLines},
                        {"hidden", true, false, KLines},
                        {"burst", true, true, KLines},
                        {"paced", true, true, KPerTurn}};
    std::printf("Debug window, %d DEBUG_EVENT lines of 4 displays, skin %s, median of %d rounds\n", KLines,
                qPrintable(skinName), KRounds);
    for (const Way& way : ways) {
        std::vector<double> ms;
        for (int r = 0; r < KRounds; ++r) {
            ms.push_back(round(*def, lines, way.window, way.visible, way.perTurn));
            if (ms.back() < 0) {
                std::fprintf(stderr, "%s: the Debug window was not created or drew no frame\n", way.name);
                return 1;
            }
        }
        const double m = Tavro::E2e::percentile(ms, 0.5);
        std::printf("%-11s until idle %8.1f ms  (%6.1f us per line; min %.1f ms, max %.1f ms)\n", way.name, m,
                    m * 1000.0 / KLines, *std::min_element(ms.begin(), ms.end()),
                    *std::max_element(ms.begin(), ms.end()));
    }
    return 0;
}
