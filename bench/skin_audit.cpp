// The skin audit on the gallery window and the comparison of two of its
// dumps, per skin (mac; winui with traced icons), with the software scene
// graph on the offscreen platform's fixed 1920 x 1080 screen at 96 DPI:
//   inspect        ms per SkinAudit::inspect of the gallery with its window
//                  picture (walk, every check, the report lines), p50 and min;
//   inspect+dump   the same with the JSON dump written;
//   diff           ms per SkinAudit::diff of the gallery's two states' dumps
//                  (in process, p50 and min);
//   Tavro diff     ms from start to exit of `Tavro --audit-diff=A,B` on the
//                  same dumps (p50 and min), with its exit code.
// Each skin runs in a child process of its own (the Controls style and the
// graphics path are chosen once per process) in a private HOME, settings,
// runtime folder and simulated world. The tray log is not started, so the
// report lines are composed but written nowhere.
//
// Usage: bench_skin_audit [rounds]
// TAVRO_AUDIT_DUMPS=<folder> keeps the dumps there.
#include "TrayChildWorld.h"
#include "tests/e2e/BenchFigures.h"
#include "tray/diagnostics/SkinAudit.h"
#include "tray/model/Tray.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

// The tray's QML files, compiled into the tray's library.
static void initQmlResources() {
    Q_INIT_RESOURCE(qml);
}

namespace {

constexpr int KDefaultRounds = 50;
constexpr int KProgramRounds = 10;
constexpr int KWaitMs = 30000;

struct Figures {
    double p50 = -1;
    double min = -1;
};

Figures figures(const std::vector<double>& v) {
    if (v.empty()) return {};
    return {Tavro::E2e::percentile(v, 0.5), *std::min_element(v.begin(), v.end())};
}

Figures timed(int rounds, const std::function<void()>& step) {
    std::vector<double> ms;
    ms.reserve(size_t(rounds));
    QElapsedTimer clock;
    for (int i = 0; i < rounds; ++i) {
        clock.start();
        step();
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    return figures(ms);
}

int itemCount(const QString& dump) {
    QFile file(dump);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    return int(
        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("items")).toArray().size());
}

// The child: the gallery as start-up builds it, audited again and again.
int measure(int argc, char** argv, const QString& skinName, int rounds, const QString& dumps) {
    initQmlResources();
    GfxProbe::apply(QStringLiteral("raster"));
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Orvane Mirror"));
    const SkinDefs::Definition& def = *SkinDefs::byName(skinName);
    const QString style = Skins::controlsStyle(def);
    if (!style.isEmpty()) QQuickStyle::setStyle(style);
    Glyphs::apply(skinName == QLatin1String("winui") ? QStringLiteral("traced") : QStringLiteral("auto"));
    Skin appSkin(def, Skin::App);
    SkinAudit::configure(def.name, appSkin.metric().value(QStringLiteral("grid"), 0).toDouble());
    auto tray = std::make_unique<Tray>();
    QQmlApplicationEngine qml;
    Skins::install(&qml, def.name);
    Glyphs::install(&qml);
    qml.rootContext()->setContextProperty(QStringLiteral("backend"), tray.get());
    qml.rootContext()->setContextProperty(QStringLiteral("skin"), &appSkin);
    qml.load(QUrl(QStringLiteral("qrc:/qml/Gallery.qml")));
    auto* gallery = qobject_cast<QQuickWindow*>(qml.rootObjects().value(0));
    if (!gallery || !spinUntilWithin([&] { return gallery->isExposed(); }, KWaitMs)) {
        std::fprintf(stderr, "%s: the gallery did not open\n", qPrintable(skinName));
        return 1;
    }
    const QImage picture = gallery->grabWindow();
    const QString name = QStringLiteral("gallery");

    const SkinAudit::Plan walkOnly = SkinAudit::planFrom({QStringLiteral("--audit")});
    const Figures inspect =
        timed(rounds, [&] { SkinAudit::inspect(gallery, picture, QImage(), name, walkOnly); });
    const SkinAudit::Plan dumping = SkinAudit::planFrom({QStringLiteral("--audit-dir=") + dumps});
    const Figures inspectDump =
        timed(rounds, [&] { SkinAudit::inspect(gallery, picture, QImage(), name, dumping); });

    // The two states of every component, one dump each.
    const QString a = QStringLiteral("%1/gallery-rest.%2.json").arg(dumps, def.name);
    const QString b = QStringLiteral("%1/gallery-alt.%2.json").arg(dumps, def.name);
    SkinAudit::inspect(gallery, picture, QImage(), QStringLiteral("gallery-rest"), dumping);
    gallery->setProperty("alt", true);
    const QImage altPicture = gallery->grabWindow();
    SkinAudit::inspect(gallery, altPicture, QImage(), QStringLiteral("gallery-alt"), dumping);
    int differences = 0;
    const Figures diff = timed(rounds, [&] { differences = SkinAudit::diff(a, b); });

    int exitCode = -1;
    const Figures program = timed(KProgramRounds, [&] {
        QProcess tavro;
        tavro.start(QStringLiteral(TAVRO_TRAY_BIN),
                    {QStringLiteral("--audit-diff=") + a + QLatin1Char(',') + b});
        tavro.waitForFinished(KWaitMs);
        exitCode = tavro.exitCode();
    });

    std::printf("%-6s gallery %dx%d items=%d (alt %d)\n", qPrintable(def.name), gallery->width(),
                gallery->height(), itemCount(a), itemCount(b));
    std::printf("%-6s inspect        p50 %7.2f ms  min %7.2f ms\n", qPrintable(def.name), inspect.p50,
                inspect.min);
    std::printf("%-6s inspect+dump   p50 %7.2f ms  min %7.2f ms\n", qPrintable(def.name), inspectDump.p50,
                inspectDump.min);
    std::printf("%-6s diff           p50 %7.2f ms  min %7.2f ms  (%d unexpected differences)\n",
                qPrintable(def.name), diff.p50, diff.min, differences);
    std::printf("%-6s Tavro diff     p50 %7.2f ms  min %7.2f ms  (exit %d)\n", qPrintable(def.name),
                program.p50, program.min, exitCode);
    std::fflush(stdout);
    return 0;
}

int runChild(const QString& self, const QString& skin, int rounds, const QString& root,
             const QString& screens, const QString& dumps) {
    QProcessEnvironment env =
        trayChildEnvironment(root, QStringLiteral("offscreen:configfile=") + screens, false);
    env.insert(QStringLiteral("FONTCONFIG_FILE"), QStringLiteral(TAVRO_SOURCE_DIR "/tray/skins/fonts.conf"));
    QDir().mkpath(dumps);
    return runTrayChild(self, env, {QStringLiteral("--child"), skin, QString::number(rounds), dumps}, 300000);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && QByteArray(argv[1]) == "--child")
        return measure(1, argv, QString::fromLocal8Bit(argv[2]), std::max(1, QByteArray(argv[3]).toInt()),
                       QString::fromLocal8Bit(argv[4]));
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : KDefaultRounds;
    QCoreApplication app(argc, argv);
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/bench-audit-XXXXXX"));
    const QString screens = root.path() + QStringLiteral("/screens.json");
    QFile config(screens);
    if (!config.open(QIODevice::WriteOnly)) return 1;
    config.write(R"({"screens": [{"name": "fixed", "x": 0, "y": 0, "width": 1920, "height": 1080,
                     "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    config.close();
    const QString kept = qEnvironmentVariable("TAVRO_AUDIT_DUMPS");
    const QString self = QCoreApplication::applicationFilePath();
    int failures = 0;
    for (const QString skin : {"mac", "winui"}) {
        const QString dumps = (kept.isEmpty() ? root.path() + QStringLiteral("/dumps") : kept) + "/" + skin;
        failures += runChild(self, skin, rounds, root.path() + "/" + skin, screens, dumps);
    }
    return failures == 0 ? 0 : 1;
}
