// The UI probe's figures:
//   - the analysis of two 1920 x 1080 pictures, one photo-like with about a
//     million colours and one desktop-like with a few hundred
//     (UiProbe::analyse in process, median of the runs), each beside ImageMagick's colour histogram of the
//     same PNG (`convert P.png -format %c histogram:info:-`, median of a few process runs) in the same run,
//     and their ratio; with the mean luma of both ways of sampling (`convert P.png -sample 512x512 -grayscale
//     Rec709Luma -format "%[fx:mean*255]" info:`);
//   - `Tavro --probe=1 --gfx=raster` from start to exit with hyperfine,
//     offscreen and on Xvfb with openbox (when both are installed).
// The tray starts its engine, whose LAN beacon must stay inside a network
// namespace of the benchmark's own: each hyperfine runs inside
// `unshare -rn` (with Xvfb and openbox in there too), in a private HOME,
// settings and runtime folder and simulated world.
//
// Usage: bench_ui_probe [runs] [picture.png ...]; given pictures are
// analysed and measured beside the generated ones.
#include "TrayChildWorld.h"
#include "tests/e2e/BenchFigures.h"
#include "tests/tray/diagnostics/PhotoLike.h"
#include "tray/diagnostics/UiProbe.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QString KTavro = QStringLiteral(TAVRO_BUNDLE_DIR "/Contents/MacOS/Tavro");

// The middle value of v (0 for none).
double median(const std::vector<double>& v) {
    return Tavro::E2e::percentile(v, 0.5);
}

// A desktop-like picture: a plain backdrop with a few flat windows, text
// and borders, so the histogram holds few colours, as a screen grab does.
QImage desktopLike(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(32, 36, 44));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 6; ++i) {
        const QRect window(80 + i * 260, 60 + i * 130, 720, 460);
        painter.setPen(QColor(90, 90, 100));
        painter.setBrush(i % 2 ? QColor(236, 236, 240) : QColor(24, 24, 32));
        painter.drawRoundedRect(window, 10, 10);
        painter.setPen(i % 2 ? QColor(30, 30, 30) : QColor(240, 240, 240));
        for (int line = 0; line < 14; ++line)
            painter.drawText(window.adjusted(24, 40 + line * 28, -24, 0),
                             QStringLiteral("Display %1 mirrored at 60 Hz, 1584 x 1184").arg(line));
    }
    return image;
}

// Runs a program to its end; its standard output, or empty on failure.
QByteArray run(const QString& program, const QStringList& args, qint64* elapsedNs = nullptr) {
    QProcess p;
    QElapsedTimer clock;
    clock.start();
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return QByteArray();
    if (elapsedNs) *elapsedNs = clock.nsecsElapsed();
    return p.readAllStandardOutput();
}

void analysisFigures(const QString& path, int runs) {
    const QImage picture(path);
    if (picture.isNull()) {
        std::printf("%s: not a picture\n", qPrintable(path));
        return;
    }
    std::vector<double> ours;
    UiProbe::ImageStats stats;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        stats = UiProbe::analyse(picture);
        ours.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::vector<double> magick;
    int histogramLines = 0;
    for (int i = 0; i < std::max(3, runs / 10); ++i) {
        qint64 ns = 0;
        const QByteArray out = run(
            QStringLiteral("convert"),
            {path, QStringLiteral("-format"), QStringLiteral("%c"), QStringLiteral("histogram:info:-")}, &ns);
        if (out.isEmpty()) {
            std::printf("convert failed: install imagemagick\n");
            return;
        }
        histogramLines = int(out.count('\n'));
        magick.push_back(double(ns) / 1e6);
    }
    const QByteArray mean =
        run(QStringLiteral("convert"),
            {path, QStringLiteral("-sample"), QStringLiteral("512x512"), QStringLiteral("-grayscale"),
             QStringLiteral("Rec709Luma"), QStringLiteral("-format"), QStringLiteral("%[fx:mean*255]"),
             QStringLiteral("info:")});
    std::printf("%s (%dx%d)\n", qPrintable(path), picture.width(), picture.height());
    std::printf("  %s\n", qPrintable(UiProbe::statsLine(QStringLiteral("window"), picture.size(), stats)));
    std::printf("  UiProbe::analyse            median %8.3f ms over %d runs\n", median(ours), runs);
    std::printf("  convert histogram:info:-    median %8.3f ms over %zu runs (%d colours)\n", median(magick),
                magick.size(), histogramLines);
    std::printf("  ratio ImageMagick / analyse %8.1f\n", median(magick) / std::max(1e-9, median(ours)));
    std::printf("  meanLuma %.3f, ImageMagick's sampled Rec709Luma mean %s\n", stats.meanLuma,
                mean.trimmed().constData());
}

// hyperfine on --probe=1 inside a network namespace of its own; with xvfb,
// Xvfb and openbox are started in there first.
void probeFigures(const QString& platform, int runs) {
    QTemporaryDir dir;
    QProcessEnvironment env = trayChildEnvironment(dir.path(), platform, false);
    const QString command = "'" + KTavro + "' --no-log-file --probe=1 --gfx=raster";
    QString script = QStringLiteral("ip link set lo up || exit 1\n");
    if (platform == QLatin1String("xcb")) {
        script += QStringLiteral(
            "exec 3>\"$ROOT/display\"\n"
            "Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &\n"
            "XPID=$!\n"
            "for i in $(seq 100); do [ -s \"$ROOT/display\" ] && break; sleep 0.05; done\n"
            "export DISPLAY=:$(cat \"$ROOT/display\")\n"
            "openbox --sm-disable >/dev/null 2>&1 &\n"
            "OPID=$!\n"
            "for i in $(seq 200); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' "
            "&& "
            "break; sleep 0.05; done\n");
    }
    script += QStringLiteral("hyperfine --warmup 1 --runs %1 -N \"$COMMAND\"\nRC=$?\n").arg(runs);
    if (platform == QLatin1String("xcb")) script += QStringLiteral("kill $OPID $XPID\nwait\n");
    script += QStringLiteral("exit $RC\n");
    env.insert(QStringLiteral("ROOT"), dir.path());
    env.insert(QStringLiteral("COMMAND"), command);
    env.insert(QStringLiteral("FONTCONFIG_FILE"), QStringLiteral(TAVRO_SOURCE_DIR "/tray/skins/fonts.conf"));
    std::printf("--probe=1 --gfx=raster, %s:\n", qPrintable(platform));
    std::fflush(stdout);
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral("unshare"), {"-rn", "--", "sh", "-c", script});
    if (!p.waitForFinished(600000)) {
        p.kill();
        p.waitForFinished();
    }
}

bool have(const char* tool) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty();
}

}  // namespace

int main(int argc, char** argv) {
    // Text is drawn into the desktop-like picture: fonts need the GUI side,
    // which needs no screen.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(3, atoi(argv[1])) : 30;
    QTemporaryDir dir;
    const QString generated = dir.path() + QStringLiteral("/photo-1920x1080.png");
    TrayTest::photoLike(1920, 1080).save(generated);
    analysisFigures(generated, runs);
    const QString desktop = dir.path() + QStringLiteral("/desktop-1920x1080.png");
    desktopLike(1920, 1080).save(desktop);
    analysisFigures(desktop, runs);
    for (int i = 2; i < argc; ++i)
        analysisFigures(QString::fromLocal8Bit(argv[i]), runs);

    if (!have("hyperfine") || !have("unshare")) {
        std::printf("hyperfine or unshare missing: no --probe figures\n");
        return 0;
    }
    probeFigures(QStringLiteral("offscreen"), std::min(runs, 20));
    if (have("Xvfb") && have("openbox"))
        probeFigures(QStringLiteral("xcb"), std::min(runs, 20));
    else
        std::printf("Xvfb or openbox missing: no Xvfb figures\n");
    return 0;
}
