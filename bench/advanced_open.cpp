// The Advanced window's opening: from `setAdvShow(true)` (the window built
// from its file, as at every showing) to its first frame swapped, drawn by
// the software scene graph offscreen, p50 and p99 in ms. Two runs in one
// process: the engine compiling the files anew at every opening (its
// component cache cleared), and the engine reusing the compiled files, which
// is what a precompiled build gives every opening. Runs in a private HOME,
// settings and runtime folder and simulated world.
//
// Usage: bench_advanced_open [openings]
#include "tests/e2e/BenchFigures.h"
#include "tests/tray/BannerWorld.h"
#include "tests/tray/TrayTestEnv.h"
#include "tray/model/Tray.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <vector>

// The tray's QML files, compiled into the tray's library.
static void initQmlResources() {
    Q_INIT_RESOURCE(qml);
}

namespace {

constexpr int KDefaultOpenings = 50;
constexpr int KWaitMs = 30000;

using BannerWorld::spinUntil;
using Tavro::E2e::percentile;

// Opens and closes the window `openings` times; false when a frame never came.
bool run(Tray& tray, QQmlApplicationEngine& qml, int openings, bool recompile, const char* label) {
    std::vector<double> ms;
    ms.reserve(size_t(openings));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < openings; ++i) {
        if (recompile) qml.clearComponentCache();
        qint64 swappedAt = 0;
        const qint64 start = clock.nsecsElapsed();
        tray.setAdvShow(true);
        auto* window = tray.findChild<QQuickWindow*>(QStringLiteral("advanced"));
        if (!window) {
            std::fprintf(stderr, "%s: the window did not build\n", label);
            return false;
        }
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
            if (swappedAt == 0) swappedAt = clock.nsecsElapsed();
        });
        if (!spinUntil([&] { return swappedAt != 0; }, KWaitMs)) {
            std::fprintf(stderr, "%s: no frame after opening %d\n", label, i);
            return false;
        }
        ms.push_back(double(swappedAt - start) / 1e6);
        tray.setAdvShow(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::printf("%-34s openings %d  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", label, openings,
                percentile(ms, 0.5), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int openings = argc > 1 ? std::max(1, std::atoi(argv[1])) : KDefaultOpenings;
    TrayTest::prepareEnvironment();
    initQmlResources();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    const SkinDefs::Definition& def = *SkinDefs::byName(QStringLiteral("mac"));
    Skin appSkin(def, Skin::App);
    Tray tray;
    QQmlApplicationEngine qml;
    Skins::install(&qml, def.name);
    Glyphs::install(&qml);
    qml.rootContext()->setContextProperty(QStringLiteral("backend"), &tray);
    qml.rootContext()->setContextProperty(QStringLiteral("skin"), &appSkin);
    tray.setEngine(&qml);

    const bool ok = run(tray, qml, openings, true, "compiled at every opening") &&
                    run(tray, qml, openings, false, "compiled once, reused");
    return ok ? 0 : 1;
}
