// The Guide from asking for it to its first frame on the screen: the time
// from Tray::setGuideShow(true) to the Guide window's first swapped frame,
// over the tray's model and QML on an Xvfb screen of 1920 by 1080 with
// openbox, the status item at x = 1500. Three desktops, each in a child
// process of its own (private HOME, settings, runtime folder and simulated
// world): Qt's OpenGL scene graph on Mesa's software rasteriser without a
// compositor (the Guide's opaque panel) and with xcompmgr running (its
// translucent form), and the software scene graph without a compositor.
// The first opening also compiles Guide.qml; the later ones reuse it. For
// each: the first opening, then p50 and p99 (of 12) of the later ones, in ms.
//
// Usage: bench_guide_open
#include "GuideScene.h"
#include "TrayChildWorld.h"
#include "tests/e2e/BenchFigures.h"
#include "tests/platform/capture/XTestTools.h"
#include "tray/model/Tray.h"
#include "tray/shell/Compositor.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

static void initQmlResources() {
    Q_INIT_RESOURCE(qml);
}

namespace {

constexpr int KOpenings = 13;  // the first, then twelve more
constexpr int KWaitMs = 30000;

using Tavro::E2e::percentile;

int measure(int argc, char** argv, const char* label, const QString& gfx) {
    initQmlResources();
    GfxProbe::apply(gfx);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Orvane Mirror"));
    GuideScene scene;
    Skin& skin = scene.skin;
    Tray* tray = scene.tray.get();

    std::vector<double> openings;
    QElapsedTimer clock;
    for (int i = 0; i < KOpenings; ++i) {
        bool swapped = false;
        QMetaObject::Connection watch;
        clock.start();
        tray->setGuideShow(true);
        const bool shown = spinUntilWithin(
            [&] {
                auto* window = qobject_cast<QQuickWindow*>(tray->guideWindow());
                if (window && !watch)
                    watch = QObject::connect(
                        window, &QQuickWindow::frameSwapped, window, [&] { swapped = true; },
                        Qt::DirectConnection);
                return swapped;
            },
            KWaitMs);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        if (!shown) {
            std::fprintf(stderr, "%s: the Guide drew no frame\n", label);
            return 1;
        }
        openings.push_back(ms);
        QObject::disconnect(watch);
        tray->setGuideShow(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        spinUntilWithin([] { return false; }, 100);
    }
    const std::vector<double> later(openings.begin() + 1, openings.end());
    std::printf("%-34s first %7.1f ms   later p50 %6.1f  p99 %6.1f ms   (translucent=%d)\n", label,
                openings[0], percentile(later, 0.5), percentile(later, 0.99), int(skin.translucent()));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && QByteArray(argv[1]) == "--child")
        return measure(1, argv, argv[2], QString::fromLatin1(argv[3]));
    QCoreApplication app(argc, argv);
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/bench-guide-open-XXXXXX"));
    const QString self = QCoreApplication::applicationFilePath();
    tavro_test::Xvfb xvfb(1920, 1080);
    if (!xvfb.ok()) return 1;
    tavro_test::Child openbox({"openbox", "--sm-disable"});
    std::printf("Guide open to first frame (Xvfb 1920x1080, openbox)\n");
    std::fflush(stdout);
    struct Case {
        const char* label;
        const char* gfx;
        bool llvmpipe;
        bool compositor;
    };
    const Case cases[] = {{"OpenGL, no compositor", "auto", true, false},
                          {"OpenGL, xcompmgr", "auto", true, true},
                          {"software scene graph, no compositor", "raster", false, false}};
    int failures = 0;
    int serial = 0;
    for (const Case& c : cases) {
        std::unique_ptr<tavro_test::Child> compositor;
        if (c.compositor) {
            compositor = std::make_unique<tavro_test::Child>(std::vector<std::string>{"xcompmgr"});
            spinUntilWithin([] { return false; }, 1000);
        }
        const QString folder = root.path() + QStringLiteral("/%1").arg(++serial);
        const QProcessEnvironment env = trayChildEnvironment(folder, QStringLiteral("xcb"), c.llvmpipe);
        failures += runTrayChild(
                        self, env,
                        {QStringLiteral("--child"), QString::fromLatin1(c.label), QString::fromLatin1(c.gfx)},
                        300000) != 0;
    }
    return failures == 0 ? 0 : 1;
}
