// bench_mic_install_ready: from the click on the wizard's "Install" to the
// microphone's ready state, in the default world of a fresh machine. The
// build's Tavro is started as a person starts it (no options, no
// TAVRO_SIM_DIR, a private HOME, settings and XDG_RUNTIME_DIR whose
// tavro-sim folder is the world) on Xvfb with openbox, in namespaces of its
// own (loopback only, for the engine's LAN beacon; its own /dev/shm). Each
// run starts from a fresh world and HOME; the click comes once the wizard's
// overlay has the pointer. Prints each run's time from the click to the
// tray logging the ready stage (and the tray's own count from the
// attempt's start), then the medians.
// Usage: bench_mic_install_ready [runs]   (default 5). Not run by ctest.
#include "tests/tray/PersonsTray.h"
#include "tests/tray/XDesk.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr const char* KInside = "TAVRO_BENCH_OWN_MACHINE";
constexpr int KWidth = 1920, KHeight = 1080;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// One run in a fresh world: the click-to-ready time seen from outside and
// the tray's own count, in ms; false when it did not get there.
bool oneRun(int index, double* wallMs, double* trayMs) {
    QTemporaryDir fresh(QDir::tempPath() + QStringLiteral("/bench-install-ready-XXXXXX"));
    for (const char* sub : {"home", "config", "run"})
        QDir().mkpath(fresh.filePath(QLatin1String(sub)));
    QFile::setPermissions(fresh.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", QFile::encodeName(fresh.filePath(QStringLiteral("home"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(fresh.filePath(QStringLiteral("config"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(fresh.filePath(QStringLiteral("run"))));
    const QString world = fresh.filePath(QStringLiteral("run/tavro-sim"));
    bool ok = false;
    {
        TrayTest::PersonsTray tray(QStringLiteral(TAVRO_BUNDLE_DIR));
        const QList<QRectF> offer = tray.restingButtons(0, 3);
        const QRect window = TrayTest::wizardPanel({KWidth, KHeight});
        qsizetype clickedAt = 0;
        QString why;
        QElapsedTimer clock;
        if (offer.size() == 3 && window.isValid() &&
            tray.clickOverlay(window.topLeft() + offer[1].center().toPoint(), &clickedAt, &why, &clock)) {
            static const QRegularExpression ready(QStringLiteral("stage=11 elapsed_ms=(\\d+) "));
            QRegularExpressionMatch m;
            ok = XDesk::spinUntil([&] { return (m = ready.match(tray.log().mid(clickedAt))).hasMatch(); },
                                  90000);
            *wallMs = double(clock.elapsed());
            if (ok) *trayMs = m.captured(1).toDouble();
        } else {
            std::fprintf(stderr, "run %d: no Install to click: %s\n", index, qPrintable(why));
        }
        tray.quit();
    }
    QDir(world).removeRecursively();
    return ok;
}

int inside(int runs) {
    qunsetenv("TAVRO_SIM_DIR");
    XDesk::Desktop desktop;
    if (!desktop.start(KWidth, KHeight, {"xdotool", "xwininfo"})) {
        std::fprintf(stderr, "bench_mic_install_ready: %s\n", qPrintable(desktop.error));
        return 1;
    }
    std::vector<double> walls, trays;
    for (int i = 1; i <= runs; ++i) {
        double wall = 0, tray = 0;
        if (!oneRun(i, &wall, &tray)) {
            std::printf("run %d: not ready after %.0f ms\n", i, wall);
            continue;
        }
        walls.push_back(wall);
        trays.push_back(tray);
        std::printf("run %d: click to ready %.0f ms (tray's count from the attempt's start %.0f ms)\n", i,
                    wall, tray);
        std::fflush(stdout);
    }
    std::printf(
        "bench_mic_install_ready: %zu of %d runs ready; median click to ready %.0f ms, tray's count %.0f "
        "ms\n",
        walls.size(), runs, median(walls), median(trays));
    return walls.size() == size_t(runs) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (qEnvironmentVariableIsSet(KInside)) {
        // A runtime folder for the bench itself; each run has its own.
        const QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        QApplication app(argc, argv);
        return inside(runs);
    }
    // Again inside a user, network and mount namespace of its own.
    qputenv(KInside, "1");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The skins' families, as the README tells a person to start the tray.
    if (qEnvironmentVariableIsEmpty("FONTCONFIG_FILE"))
        qputenv("FONTCONFIG_FILE", TAVRO_SOURCE_DIR "/tray/skins/fonts.conf");
    QCoreApplication app(argc, argv);
    QProcess inner;
    inner.setProcessChannelMode(QProcess::ForwardedChannels);
    inner.start(QStringLiteral("unshare"),
                {"-rnm", "--", "sh", "-c",
                 "ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec \"$0\" \"$@\"",
                 QFile::symLinkTarget(QStringLiteral("/proc/self/exe")), QString::number(runs)});
    if (!inner.waitForStarted() || !inner.waitForFinished(-1)) return 1;
    return inner.exitCode();
}
