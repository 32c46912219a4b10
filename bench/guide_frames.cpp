// The Guide's frames: one whole play of the Guide (about 8.2 s, the real
// pace) over the tray's model and QML on an Xvfb screen of 1920 by 1080, the
// status item at x = 1500, with Qt's OpenGL scene graph on Mesa's
// software rasteriser (LIBGL_ALWAYS_SOFTWARE=1), where the effects run, and
// beside it the software scene graph (--gfx=raster), where they do not. For
// each: the frames swapped, the interval between swaps and the time from a
// frame's synchronisation to its swap (the work of one frame), as p50, p99
// and max in ms. Each path runs in a child process of its own in a private
// HOME, settings and runtime folder and simulated world.
//
// Usage: bench_guide_frames
// TAVRO_GUIDE_SHOTS=<folder> keeps pictures of each path mid-draw and at the
// flare (the figures of such a run include the grabs).
#include "GuideScene.h"
#include "TrayChildWorld.h"
#include "tests/e2e/BenchFigures.h"
#include "tests/platform/capture/XTestTools.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

static void initQmlResources() {
    Q_INIT_RESOURCE(qml);
}

namespace {

constexpr int KWaitMs = 30000;
constexpr int KMaxFrames = 4096;  // far more than one play swaps

using Tavro::E2e::percentile;

// The child: shows the Guide once and records every frame until it hides.
int measure(int argc, char** argv, const char* label, const QString& gfx) {
    initQmlResources();
    GfxProbe::apply(gfx);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Orvane Mirror"));
    GuideScene scene;
    Tray* tray = scene.tray.get();

    // Swap times and frame work, written on the render thread into storage
    // reserved up front.
    std::vector<qint64> swaps(KMaxFrames), work(KMaxFrames);
    std::atomic<int> frames{0};
    std::atomic<qint64> syncAt{0};
    QElapsedTimer clock;
    clock.start();
    QString api;
    QQuickWindow* window = nullptr;
    tray->setGuideShow(true);
    QDeadlineTimer deadline(KWaitMs);
    while (!(window = qobject_cast<QQuickWindow*>(tray->guideWindow())) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!window) {
        std::fprintf(stderr, "%s: no Guide window\n", label);
        return 1;
    }
    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window, [&] { syncAt = clock.nsecsElapsed(); },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::beforeRendering, window,
        [&] {
            if (!api.isEmpty()) return;
            api = window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software
                      ? QStringLiteral("software scene graph")
                      : QStringLiteral("OpenGL");
            if (QOpenGLContext* gl = QOpenGLContext::currentContext())
                api += QStringLiteral(" (%1)").arg(QString::fromLatin1(
                    reinterpret_cast<const char*>(gl->functions()->glGetString(GL_RENDERER))));
        },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&] {
            const int i = frames.load();
            if (i >= KMaxFrames) return;
            const qint64 now = clock.nsecsElapsed();
            swaps[size_t(i)] = now;
            work[size_t(i)] = now - syncAt.load();
            frames = i + 1;
        },
        Qt::DirectConnection);
    const QString shots = qEnvironmentVariable("TAVRO_GUIDE_SHOTS");
    bool drawingShot = false, flareShot = false;
    QObject* flare = window->findChild<QObject*>(QStringLiteral("guide.flare"));
    deadline = QDeadlineTimer(KWaitMs);
    while (tray->guideShow() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (shots.isEmpty()) continue;
        if (!drawingShot && window->property("drawProgress").toDouble() > 0.6) {
            drawingShot = true;
            window->grabWindow().save(shots + QStringLiteral("/guide-drawing-") + gfx +
                                      QStringLiteral(".png"));
        }
        if (!flareShot && flare && flare->property("intensity").toDouble() > 0.8) {
            flareShot = true;
            window->grabWindow().save(shots + QStringLiteral("/guide-flare-") + gfx + QStringLiteral(".png"));
        }
    }
    if (tray->guideShow()) {
        std::fprintf(stderr, "%s: the Guide did not end\n", label);
        return 1;
    }
    const int n = std::min(frames.load(), KMaxFrames);
    std::vector<double> intervals, works;
    for (int i = 1; i < n; ++i) {
        intervals.push_back(double(swaps[size_t(i)] - swaps[size_t(i - 1)]) / 1e6);
        works.push_back(double(work[size_t(i)]) / 1e6);
    }
    std::printf(
        "%-24s frames %4d  interval p50 %6.2f  p99 %6.2f  max %6.2f ms  |  work p50 %6.2f  p99 %6.2f  "
        "max %6.2f ms  [%s]\n",
        label, n, percentile(intervals, 0.5), percentile(intervals, 0.99),
        intervals.empty() ? -1 : *std::max_element(intervals.begin(), intervals.end()),
        percentile(works, 0.5), percentile(works, 0.99),
        works.empty() ? -1 : *std::max_element(works.begin(), works.end()), qPrintable(api));
    // Where the slowest frames fall in the play (ms from the first frame).
    std::vector<int> order(intervals.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return intervals[size_t(a)] > intervals[size_t(b)]; });
    std::printf("%-24s slowest:", "");
    for (size_t k = 0; k < std::min<size_t>(4, order.size()); ++k) {
        const size_t i = size_t(order[k]) + 1;
        std::printf("  %.0f ms at %.0f ms", intervals[i - 1], double(swaps[i] - swaps[0]) / 1e6);
    }
    std::printf("\n");
    return n > 10 ? 0 : 1;
}

int runChild(const QString& self, const QString& gfx, bool llvmpipe, const QString& label,
             const QString& root) {
    const QProcessEnvironment env = trayChildEnvironment(root, QStringLiteral("xcb"), llvmpipe);
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(self, {QStringLiteral("--child"), label, gfx});
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
        return 1;
    }
    return child.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && QByteArray(argv[1]) == "--child")
        return measure(1, argv, argv[2], QString::fromLatin1(argv[3]));
    QCoreApplication app(argc, argv);
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/bench-guide-XXXXXX"));
    const QString self = QCoreApplication::applicationFilePath();
    tavro_test::Xvfb xvfb(1920, 1080);
    if (!xvfb.ok()) return 1;
    int failures = runChild(self, QStringLiteral("auto"), true, QStringLiteral("llvmpipe, Xvfb"),
                            root.path() + "/llvmpipe");
    failures += runChild(self, QStringLiteral("raster"), false, QStringLiteral("raster, Xvfb"),
                         root.path() + "/raster");
    return failures == 0 ? 0 : 1;
}
