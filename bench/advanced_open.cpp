// The Advanced window's opening: from `setAdvShow(true)` (the window built
// from its file, as at every showing) to its first frame swapped, drawn by
// the software scene graph offscreen (as --gfx=raster), mac skin, in ms.
//
// Three runs of the same QML files, each in a child process of its own with
// a private HOME, settings and runtime folder, QML disk cache folder and
// simulated world:
//   plain QML      the files as the tray ships them, compiled from source by
//                  the engine whenever it loads them (QML_DISABLE_DISK_CACHE,
//                  which also turns off any compiled-in units, so it is set
//                  only here);
//   plain + disk   the same with Qt's disk cache, empty at the start: the
//                  first opening compiles and writes the cache files, later
//                  loads may read them (a first launch of the tray);
//   qmlcachegen    bench_advanced_open_compiled, the same files under the
//                  same names compiled ahead of time into the program; it
//                  fails unless the engine finds a compiled unit for each.
// Each reports the first opening (every component loaded for the first time
// in the process; the median of 5 processes started anew), 50 openings with
// the engine's type cache cleared before each (the files loaded anew, as
// after the cache let them go), and 50 openings with the cache kept; then
// the ratios against qmlcachegen.
//
// Usage: bench_advanced_open [openings]
#include "tests/e2e/BenchFigures.h"
#include "tests/tray/BannerWorld.h"
#include "tests/tray/TrayTestEnv.h"
#include "tray/model/Tray.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <vector>

#ifdef TAVRO_QML_AHEAD_OF_TIME
#include <private/qqmlmetatype_p.h>
#else
// The tray's QML files, compiled into the tray's library.
static void initQmlResources() {
    Q_INIT_RESOURCE(qml);
}
#endif

namespace {

constexpr int KDefaultOpenings = 50;
constexpr int KWaitMs = 30000;
constexpr int KChildWaitMs = 300000;
constexpr int KStarts = 5;

using BannerWorld::spinUntil;
using Tavro::E2e::percentile;

struct Series {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

// One opening to its first frame, and the closing that destroys the window;
// the time in ms, or a negative value when no frame came.
double openOnce(Tray& tray, QElapsedTimer& clock) {
    qint64 swappedAt = 0;
    const qint64 start = clock.nsecsElapsed();
    tray.setAdvShow(true);
    auto* window = tray.findChild<QQuickWindow*>(QStringLiteral("advanced"));
    if (!window) return -1;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (swappedAt == 0) swappedAt = clock.nsecsElapsed();
    });
    const bool drawn = spinUntil([&] { return swappedAt != 0; }, KWaitMs);
    tray.setAdvShow(false);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return drawn ? double(swappedAt - start) / 1e6 : -1;
}

// Opens and closes the window `openings` times; false when a frame never came.
bool run(Tray& tray, QQmlApplicationEngine& qml, int openings, bool reload, Series& out) {
    std::vector<double> ms;
    ms.reserve(size_t(openings));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < openings; ++i) {
        if (reload) qml.clearComponentCache();
        const double t = openOnce(tray, clock);
        if (t < 0) {
            std::fprintf(stderr, "no frame after opening %d\n", i);
            return false;
        }
        ms.push_back(t);
    }
    out = {percentile(ms, 0.5), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end())};
    return true;
}

#ifdef TAVRO_QML_AHEAD_OF_TIME
// How many of the QML files under qrc:/qml/ the engine finds compiled into
// the program; files, their count.
int compiledUnits(int& files) {
    int found = 0;
    files = 0;
    QDirIterator it(QStringLiteral(":/qml"), {QStringLiteral("*.qml")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QUrl url(QStringLiteral("qrc") + it.next());
        ++files;
        QQmlMetaType::CachedUnitLookupError error = QQmlMetaType::CachedUnitLookupError::NoError;
        if (QQmlMetaType::findCachedCompilationUnit(url, &error)) ++found;
    }
    return found;
}
#endif

// The child: one build of the files, its figures on standard output and a
// last "figures" line for the parent; with no openings, only the first.
// diskCache: Qt's QML disk cache is on.
int measure(int argc, char** argv, int openings, bool diskCache) {
    TrayTest::prepareEnvironment();
    qputenv("QML_DISK_CACHE_PATH", QFile::encodeName(TrayTest::root().path() + QStringLiteral("/qmlcache")));
    if (!diskCache) qputenv("QML_DISABLE_DISK_CACHE", "1");
#ifndef TAVRO_QML_AHEAD_OF_TIME
    initQmlResources();
#endif
    GfxProbe::apply(QStringLiteral("raster"));
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    qputenv("QML_DISABLE_DISTANCEFIELD", "1");
    const SkinDefs::Definition& def = *SkinDefs::byName(QStringLiteral("mac"));
    // The skin's Controls style, before any QML engine, as the tray sets it.
    const QString style = Skins::controlsStyle(def);
    if (!style.isEmpty()) QQuickStyle::setStyle(style);
#ifdef TAVRO_QML_AHEAD_OF_TIME
    const char* variant = "qmlcachegen";
    int files = 0;
    const int units = compiledUnits(files);
    if (openings > 0)
        std::printf("%-12s ahead-of-time units for %d of %d files under qrc:/qml/\n", variant, units, files);
    if (units == 0 || units != files) return 1;
#else
    const char* variant = diskCache ? "plain + disk" : "plain QML";
#endif
    Skin appSkin(def, Skin::App);
    Tray tray;
    QQmlApplicationEngine qml;
    Skins::install(&qml, def.name);
    Glyphs::install(&qml);
    qml.rootContext()->setContextProperty(QStringLiteral("backend"), &tray);
    qml.rootContext()->setContextProperty(QStringLiteral("skin"), &appSkin);
    tray.setEngine(&qml);

    QElapsedTimer clock;
    clock.start();
    const double first = openOnce(tray, clock);
    if (first < 0) {
        std::fprintf(stderr, "%s: the window did not open\n", variant);
        return 1;
    }
    Series reloaded, kept;
    if (openings == 0) {
        std::printf("figures %f 0 0 0 0\n", first);
        return 0;
    }
    if (!run(tray, qml, openings, true, reloaded) || !run(tray, qml, openings, false, kept)) return 1;
    std::printf("%-12s files reloaded at each opening  openings %d  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n",
                variant, openings, reloaded.p50, reloaded.p99, reloaded.max);
    std::printf("%-12s type cache kept                 openings %d  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n",
                variant, openings, kept.p50, kept.p99, kept.max);
    std::printf("figures %f %f %f %f %f\n", first, reloaded.p50, reloaded.p99, kept.p50, kept.p99);
    std::fflush(stdout);
    return 0;
}

#ifndef TAVRO_QML_AHEAD_OF_TIME
// Runs one child ("disk" or "nodisk": the QML disk cache on or off) and
// reads its figures (first, reloaded p50 and p99, kept p50 and p99); its
// other lines are passed on.
bool runChild(const QString& program, int openings, const char* cache, std::vector<double>& figures) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, {QStringLiteral("--child"), QString::number(openings), QLatin1String(cache)});
    if (!child.waitForFinished(KChildWaitMs)) {
        child.kill();
        child.waitForFinished();
        std::fprintf(stderr, "%s did not finish\n", qPrintable(program));
        return false;
    }
    figures.clear();
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("figures ")) {
            if (!line.isEmpty()) std::printf("%s\n", line.constData());
            continue;
        }
        for (const QByteArray& word : line.mid(8).split(' '))
            figures.push_back(word.toDouble());
    }
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 && figures.size() == 5;
}

// One build measured: the full series once, then the first opening of more
// processes; figures[0] becomes the median first opening.
bool runVariant(const QString& program, const char* label, int openings, const char* cache,
                std::vector<double>& figures) {
    if (!runChild(program, openings, cache, figures)) return false;
    std::vector<double> firsts{figures[0]}, more;
    for (int i = 1; i < KStarts; ++i) {
        if (!runChild(program, 0, cache, more)) return false;
        firsts.push_back(more[0]);
    }
    figures[0] = percentile(firsts, 0.5);
    std::printf("%-12s first opening median %.2f ms of %d starts (%.2f to %.2f ms)\n", label, figures[0],
                KStarts, *std::min_element(firsts.begin(), firsts.end()),
                *std::max_element(firsts.begin(), firsts.end()));
    return true;
}

// Each figure of a over the same figure of b.
void printRatios(const char* label, const std::vector<double>& a, const std::vector<double>& b) {
    std::printf("%-25s first opening %.2fx  reloaded p50 %.2fx  p99 %.2fx  type cache kept p50 %.2fx\n",
                label, a[0] / b[0], a[1] / b[1], a[2] / b[2], a[3] / b[3]);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // A child: --child OPENINGS disk|nodisk.
    const bool child = argc >= 4 && QByteArray(argv[1]) == "--child";
    if (child) return measure(1, argv, std::max(0, std::atoi(argv[2])), QByteArray(argv[3]) == "disk");
#ifdef TAVRO_QML_AHEAD_OF_TIME
    std::fprintf(stderr, "run bench_advanced_open, which runs this program\n");
    return 2;
#else
    const int openings = argc > 1 ? std::max(1, std::atoi(argv[1])) : KDefaultOpenings;
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();
    std::vector<double> plain, plainDisk, compiled;
    if (!runVariant(self, "plain QML", openings, "nodisk", plain) ||
        !runVariant(self, "plain + disk", openings, "disk", plainDisk))
        return 1;
#ifdef TAVRO_ADVANCED_COMPILED_BIN
    if (!QFileInfo::exists(QStringLiteral(TAVRO_ADVANCED_COMPILED_BIN))) {
        std::printf("qmlcachegen  not built (ninja bench_advanced_open_compiled builds it)\n");
        return 0;
    }
    if (!runVariant(QStringLiteral(TAVRO_ADVANCED_COMPILED_BIN), "qmlcachegen", openings, "disk", compiled))
        return 1;
    printRatios("plain QML/qmlcachegen", plain, compiled);
    printRatios("plain + disk/qmlcachegen", plainDisk, compiled);
#else
    std::printf(
        "qmlcachegen  not built (QtQml's private headers, qt6-declarative-private-dev, are missing)\n");
#endif
    return 0;
#endif
}
