// The tray staging walk: `Tavro --stage-shoot=DIR --audit --audit-dir=DIR/audit
// --gfx=raster` offscreen on one fixed 1920 x 1080 screen, once per skin
// (mac; winui with traced icons), from start to exit, and per scenario the
// time of each phase, read from the tray log's own clock:
//   settle   staging the lines, opening the menu and the settle wait (the
//            own-window scenarios wait out their 4000 ms);
//   picture  the window and screen grabs, their analysis and the PNG files;
//   audit    the audit's walk of the item tree, its findings and its dump.
// The goal is each skin under 60 s on two cores: run it as
// `taskset -c 0,1 bench_stage_walk`.
//
// Every run is in a private HOME, settings and runtime folder and simulated
// world, with the tree's fontconfig file. Usage: bench_stage_walk [runs]
#include "TrayChildWorld.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QString KTavro = QStringLiteral(TAVRO_BUNDLE_DIR "/Contents/MacOS/Tavro");
constexpr int KWalkLimitMs = 180000;

struct Phase {
    QString name;
    double settleMs = 0;
    double pictureMs = 0;
    double auditMs = 0;
};

double secondsOf(const QString& line) {
    return line.mid(1, 9).trimmed().toDouble();
}

// The phases of every capture in the log, in walk order.
std::vector<Phase> phasesOf(const QString& log) {
    static const QRegularExpression KWaitStart(QStringLiteral(" probe +waiting "));
    static const QRegularExpression KPicture(
        QStringLiteral(" probe +(window \\d+x\\d+ |stage-\\S+ window grab)"));
    static const QRegularExpression KProbe(QStringLiteral(" probe +"));
    static const QRegularExpression KAuditEnd(
        QStringLiteral(" audit +wrote .*/(stage-[a-z0-9-]+)\\.[a-z]+\\.json"));
    std::vector<Phase> phases;
    double previousEnd = -1;
    double picture = -1;
    double lastProbe = -1;
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        if (previousEnd < 0 && KWaitStart.match(line).hasMatch()) previousEnd = secondsOf(line);
        if (previousEnd < 0) continue;
        if (picture < 0) {
            if (KPicture.match(line).hasMatch()) picture = lastProbe = secondsOf(line);
            continue;
        }
        if (KProbe.match(line).hasMatch()) lastProbe = secondsOf(line);
        const QRegularExpressionMatch end = KAuditEnd.match(line);
        if (!end.hasMatch()) continue;
        const double t = secondsOf(line);
        phases.push_back({end.captured(1), (picture - previousEnd) * 1000, (lastProbe - picture) * 1000,
                          (t - lastProbe) * 1000});
        previousEnd = t;
        picture = -1;
    }
    return phases;
}

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 1;
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/bench-stage-XXXXXX"));
    const QString screen = root.path() + QStringLiteral("/screen.json");
    {
        QFile f(screen);
        f.open(QIODevice::WriteOnly);
        f.write(
            "{\"screens\":[{\"name\":\"fixed\",\"x\":0,\"y\":0,\"width\":1920,\"height\":1080,"
            "\"logicalDpi\":96,\"logicalBaseDpi\":96,\"dpr\":1}]}");
    }
    int failures = 0;
    for (const char* skin : {"mac", "winui"}) {
        std::vector<double> totals;
        std::vector<Phase> sums;
        for (int run = 0; run < runs; ++run) {
            const QString dir = root.path() + QStringLiteral("/%1-%2").arg(QLatin1String(skin)).arg(run);
            QProcessEnvironment env =
                trayChildEnvironment(dir, QStringLiteral("offscreen:configfile=") + screen, false);
            env.insert(QStringLiteral("FONTCONFIG_FILE"),
                       QStringLiteral(TAVRO_SOURCE_DIR "/tray/skins/fonts.conf"));
            QStringList args{QStringLiteral("--log-file=") + dir + QStringLiteral("/tray.log"),
                             QStringLiteral("--stage-shoot=") + dir + QStringLiteral("/shots"),
                             QStringLiteral("--audit"),
                             QStringLiteral("--audit-dir=") + dir + QStringLiteral("/shots/audit"),
                             QStringLiteral("--gfx=raster")};
            if (QLatin1String(skin) == QLatin1String("winui"))
                args << QStringLiteral("--skin=winui") << QStringLiteral("--icons=traced");
            QElapsedTimer clock;
            clock.start();
            QProcess child;
            child.setProcessEnvironment(env);
            child.setStandardOutputFile(QProcess::nullDevice());
            child.setStandardErrorFile(QProcess::nullDevice());
            child.start(KTavro, args);
            const bool ended = child.waitForFinished(KWalkLimitMs);
            const double ms = double(clock.elapsed());
            if (!ended) {
                child.kill();
                child.waitForFinished();
            }
            const std::vector<Phase> phases = phasesOf(readAll(dir + QStringLiteral("/tray.log")));
            if (!ended || child.exitCode() != 0 || phases.size() != 29) {
                std::printf("%s run %d: FAILED (exit %d, %zu captures)\n", skin, run,
                            ended ? child.exitCode() : -1, phases.size());
                ++failures;
                continue;
            }
            totals.push_back(ms);
            if (sums.empty())
                sums = phases;
            else
                for (size_t i = 0; i < phases.size(); ++i) {
                    sums[i].settleMs += phases[i].settleMs;
                    sums[i].pictureMs += phases[i].pictureMs;
                    sums[i].auditMs += phases[i].auditMs;
                }
            QDir(dir).removeRecursively();
        }
        if (totals.empty()) continue;
        std::sort(totals.begin(), totals.end());
        std::printf("\n%s: whole walk %.1f s (median of %zu, start to exit)\n", skin,
                    totals[totals.size() / 2] / 1000, totals.size());
        std::printf("  %-36s %9s %9s %9s\n", "scenario (mean ms)", "settle", "picture", "audit");
        double settle = 0, picture = 0, audit = 0;
        const double n = double(totals.size());
        for (const Phase& p : sums) {
            std::printf("  %-36s %9.1f %9.1f %9.1f\n", qPrintable(p.name), p.settleMs / n, p.pictureMs / n,
                        p.auditMs / n);
            settle += p.settleMs / n;
            picture += p.pictureMs / n;
            audit += p.auditMs / n;
        }
        std::printf("  %-36s %9.1f %9.1f %9.1f\n", "total", settle, picture, audit);
    }
    return failures ? 1 : 0;
}
