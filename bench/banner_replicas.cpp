// The status banners' replicas after a screen change: a rebuild that must
// make every banner window anew (what a changed usable area or pixel ratio
// costs), reported per screen, beside a rebuild that keeps them all, and the
// time from a new replica to its first drawn frame (when it is revealed).
//
//   bench_banner_replicas
//
// Runs offscreen (Qt Quick's software scene graph, as --gfx=raster) on
// three screens named in a scratch simulated display world, mac skin.

#include "platform/display/DisplaySim.h"
#include "tray/model/StatusBannerHost.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr quint64 KTarget = 7;

struct Desk {
    Desk() : skin(SkinDefs::mac(), Skin::App), host(nullptr) {
        Skins::install(&engine, QStringLiteral("mac"));
        Glyphs::install(&engine);
        engine.rootContext()->setContextProperty(QStringLiteral("skin"), &skin);
        host = std::make_unique<StatusBannerHost>(&engine, nullptr, nullptr);
    }
    ~Desk() { host.reset(); }
    Skin skin;
    QQmlEngine engine;
    std::unique_ptr<StatusBannerHost> host;
};

bool revealed(const StatusBannerHost& host) {
    if (host.replicaCount() == 0) return false;
    for (const StatusBannerHost::Replica& r : host.replicas())
        if (!r.window || !r.window->property("vyStatusBannerRevealed").toBool()) return false;
    return true;
}

bool spinUntilRevealed(const StatusBannerHost& host) {
    QDeadlineTimer deadline(5000);
    while (!revealed(host)) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Every replica replaced: the old windows are destroyed (as a changed room
// or ratio does) and the rebuild makes one window per eligible screen.
void BM_RebuildReplacingAll(benchmark::State& state) {
    Desk desk;
    desk.host->setSnapshot(false, true, KTarget, true, false, false, false);
    desk.host->rebuild();
    const int screens = desk.host->replicaCount();
    for (auto _ : state) {
        state.PauseTiming();
        desk.host->clear();
        state.ResumeTiming();
        desk.host->rebuild();
    }
    state.counters["screens"] = screens;
    state.counters["per screen"] = benchmark::Counter(
        double(state.iterations()) * screens, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RebuildReplacingAll)->Unit(benchmark::kMillisecond);

// A screen signal whose screens, rooms and ratios are unchanged: every
// replica is kept.
void BM_RebuildKeepingAll(benchmark::State& state) {
    Desk desk;
    desk.host->setSnapshot(false, true, KTarget, true, false, false, false);
    desk.host->rebuild();
    for (auto _ : state)
        desk.host->rebuild();
    state.counters["screens"] = desk.host->replicaCount();
}
BENCHMARK(BM_RebuildKeepingAll)->Unit(benchmark::kMicrosecond);

// From the rebuild to every new replica drawn once and revealed.
void BM_RebuildToRevealed(benchmark::State& state) {
    Desk desk;
    desk.host->setSnapshot(false, true, KTarget, true, false, false, false);
    int failures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        desk.host->clear();
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        desk.host->rebuild();
        failures += spinUntilRevealed(*desk.host) ? 0 : 1;
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
    state.counters["screens"] = desk.host->replicaCount();
    state.counters["failures"] = failures;
}
BENCHMARK(BM_RebuildToRevealed)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir world(QDir::tempPath() + QStringLiteral("/banner-bench-XXXXXX"));
    qputenv("TAVRO_SIM_DIR", QFile::encodeName(world.path()));
    const QString config = world.path() + QStringLiteral("/screens.json");
    QFile file(config);
    file.open(QIODevice::WriteOnly);
    file.write(R"({"screens": [
        {"name": "A", "x": 0, "y": 0, "width": 1440, "height": 900, "logicalDpi": 96, "dpr": 2},
        {"name": "B", "x": 1440, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "dpr": 1},
        {"name": "C", "x": 3360, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "dpr": 1.5}]})");
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    namespace sim = platform::display::sim;
    sim::World displays;
    displays.displays.clear();
    int id = 1;
    for (const char* name : {"A", "B", "C"}) {
        sim::SimDisplay d;
        d.id = uint32_t(id++);
        d.name = name;
        d.uuid = std::string("UUID-") + name;
        displays.displays.push_back(d);
    }
    sim::write(displays);
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    QApplication app(argc, argv);
    // The skins' Controls style, applied before any QML engine as the tray does.
    QQuickStyle::setStyle(Skins::controlsStyle(SkinDefs::mac()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
