// The skins' refresh: a refresh that finds nothing changed (what every
// theme-change event of the process costs each of the three skins once the
// first has rebuilt; goal under 20 us) beside a full rebuild of the three
// skins, forced by a new accent in the application palette.
//
//   bench_skin_refresh
//
// Runs offscreen in a scratch simulated world of its own, without an
// appearance.json, so the palette decides the scheme and the accent.

#include "tray/skins/Skin.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPalette>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <memory>

namespace {

const SkinDefs::Definition& definition(int index) {
    return index == 0 ? SkinDefs::mac() : SkinDefs::winui();
}

void BM_RefreshNothingChanged(benchmark::State& state) {
    const SkinDefs::Definition& def = definition(int(state.range(0)));
    const QString file = qEnvironmentVariable("TAVRO_SIM_DIR") + QStringLiteral("/appearance.json");
    QFile::remove(file);
    if (state.range(1)) {
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write("{\"scheme\": \"light\", \"accent\": \"#007AFF\"}\n");
        out.close();
        // Old enough that a refresh trusts the file's stat.
        out.setFileTime(QDateTime::currentDateTime().addSecs(-10), QFileDevice::FileModificationTime);
    }
    Skin skin(def, Skin::App);
    int emitted = 0;
    QObject::connect(&skin, &Skin::changed, [&emitted] { ++emitted; });
    for (auto _ : state)
        skin.refresh();
    state.SetLabel(def.name.toStdString() + (state.range(1) ? " with appearance.json" : ""));
    state.counters["rebuilds"] = emitted;
    QFile::remove(file);
}
BENCHMARK(BM_RefreshNothingChanged)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

// The three skins rebuilding for one desktop change, the palette's new
// accent included.
void BM_RebuildThree(benchmark::State& state) {
    const SkinDefs::Definition& def = definition(int(state.range(0)));
    std::unique_ptr<Skin> skins[3];
    for (int follow = Skin::App; follow <= Skin::Night; ++follow)
        skins[follow] = std::make_unique<Skin>(def, Skin::Follow(follow));
    const QColor accents[2] = {QColor(0x00, 0x7A, 0xFF), QColor(0xFF, 0x3B, 0x30)};
    int turn = 0;
    int emitted = 0;
    for (const auto& skin : skins)
        QObject::connect(skin.get(), &Skin::changed, [&emitted] { ++emitted; });
    for (auto _ : state) {
        QPalette palette = QGuiApplication::palette();
        palette.setColor(QPalette::Highlight, accents[turn ^= 1]);
        QGuiApplication::setPalette(palette);
        for (const auto& skin : skins)
            skin->refresh();
    }
    state.SetLabel(def.name.toStdString());
    state.counters["rebuilds/iteration"] =
        benchmark::Counter(double(emitted) / double(state.iterations()), benchmark::Counter::kDefaults);
}
BENCHMARK(BM_RebuildThree)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir world(QDir::tempPath() + QStringLiteral("/skin-bench-XXXXXX"));
    qputenv("TAVRO_SIM_DIR", QFile::encodeName(world.path()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
