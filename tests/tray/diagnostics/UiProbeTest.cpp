// The UI probe in process: its options, the settle waits (inside the call,
// a frame awaited, the menu's full height, no window, the deadline), the
// picture analysis and its log line, the pictures written and named, the
// analysis beside ImageMagick's, and the six-step script over small windows
// standing in for the menu and the Advanced window.
#include "MagickLuma.h"
#include "PhotoLike.h"
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/ShellSim.h"
#include "platform/world/World.h"
#include "tray/diagnostics/UiProbe.h"
#include "tray/shell/UiTrace.h"

#include <QDeadlineTimer>
#include <QPainter>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>

#include <functional>
#include <memory>

namespace {

constexpr int KWaitMs = 5000;

bool spinUntil(const std::function<bool()>& done, int limitMs = KWaitMs) {
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A plain Qt Quick window of the given size and colour, with an optional
// scene inside, built from QML so the window is what the tray's are.
std::unique_ptr<QQuickWindow> makeWindow(QQmlEngine& engine, int w, int h, const QString& colour,
                                         const QString& scene = QString()) {
    QQmlComponent component(&engine);
    component.setData(QStringLiteral("import QtQuick\nWindow { width: %1; height: %2; color: \"%3\"\n%4\n}\n")
                          .arg(w)
                          .arg(h)
                          .arg(colour, scene)
                          .toUtf8(),
                      QUrl());
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    if (!window) qWarning() << component.errors();
    return window;
}

// Shows the window and waits until it has drawn a frame.
bool showDrawn(QQuickWindow* window) {
    QSignalSpy frames(window, &QQuickWindow::frameSwapped);
    window->show();
    return spinUntil([&] { return window->isExposed() && frames.count() > 0; });
}

void setCaptureGrant(const char* state) {
    platform::world::write(platform::shell::sim::KPermissionsFile,
                           platform::world::Json::object({{"screenCapture", state}}));
}

QImage filled(int w, int h, QRgb colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

}  // namespace

class UiProbeTest : public QObject {
    Q_OBJECT

    QString mLog;
    QQmlEngine* mEngine = nullptr;
    int mLogStart = 0;

    // The log written since the current test function began.
    QString log() const { return TrayTest::logText(mLog).mid(mLogStart); }

private slots:
    void initTestCase() {
        mLog = TrayTest::startLog(TrayTest::root().path());
        mEngine = new QQmlEngine(this);
    }
    void init() {
        mLogStart = TrayTest::logText(mLog).size();
        UiProbe::setPlacement({});
        setCaptureGrant("granted");
    }

    // ---- Options ------------------------------------------------------------

    void planFrom_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("shots");  // relative to the test's folder
        QTest::addColumn<bool>("created");
        QTest::newRow("nothing") << QStringList{"--verbose"} << 0 << "" << false;
        QTest::newRow("--probe alone") << QStringList{"--probe"} << 8 << "" << false;
        QTest::newRow("seconds") << QStringList{"--probe=3"} << 3 << "" << false;
        QTest::newRow("zero") << QStringList{"--probe=0"} << 8 << "" << false;
        QTest::newRow("negative") << QStringList{"--probe=-3"} << 8 << "" << false;
        QTest::newRow("not a number") << QStringList{"--probe=abc"} << 8 << "" << false;
        QTest::newRow("empty value") << QStringList{"--probe="} << 8 << "" << false;
        QTest::newRow("later wins") << QStringList{"--probe=3", "--probe=5"} << 5 << "" << false;
        QTest::newRow("shots alone do nothing")
            << QStringList{"--probe-shots=@/alone"} << 0 << "alone" << false;
        QTest::newRow("shots made with parents")
            << QStringList{"--probe-shots=@/a/b/c", "--probe=2"} << 2 << "a/b/c" << true;
        QTest::newRow("later shots win")
            << QStringList{"--probe", "--probe-shots=@/first", "--probe-shots=@/second"} << 8 << "second"
            << true;
    }
    void planFrom() {
        QFETCH(QStringList, args);
        QFETCH(int, seconds);
        QFETCH(QString, shots);
        QFETCH(bool, created);
        QTemporaryDir base;
        for (QString& a : args)
            a.replace(QLatin1Char('@'), base.path());
        const UiProbe::Plan plan = UiProbe::planFrom(args);
        QCOMPARE(plan.seconds, seconds);
        QCOMPARE(plan.shotsDir, shots.isEmpty() ? QString() : base.path() + "/" + shots);
        if (!shots.isEmpty()) QCOMPARE(QFileInfo(plan.shotsDir).isDir(), created);
        // Nothing else appears beside what was asked for.
        QCOMPARE(QDir(base.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), created ? 1 : 0);
    }

    void windowNamed() {
        auto first = makeWindow(*mEngine, 20, 20, "white");
        auto second = makeWindow(*mEngine, 20, 20, "white");
        first->setObjectName(QStringLiteral("advanced"));
        second->setObjectName(QStringLiteral("advanced"));
        QCOMPARE(UiProbe::windowNamed(QStringLiteral("advanced")), first.get());
        QCOMPARE(UiProbe::windowNamed(QStringLiteral("menu")), nullptr);
    }

    // ---- Settle waits ---------------------------------------------------------

    // A menu inside the native menu is settled once its scene graph runs
    // and the panel shows its full height; already so, the wait ends before
    // whenSettled returns.
    void shellComposedNeedsFullHeight_data() {
        QTest::addColumn<int>("placedHeight");  // -1: no placement function; 0: an invalid answer
        QTest::addColumn<bool>("atOnce");
        QTest::newRow("no placement: the geometry") << -1 << true;
        QTest::newRow("invalid answer: the geometry") << 0 << true;
        QTest::newRow("full height") << 120 << true;
        QTest::newRow("taller panel") << 140 << true;
        QTest::newRow("panel one pixel short") << 119 << false;
    }
    void shellComposedNeedsFullHeight() {
        QFETCH(int, placedHeight);
        QFETCH(bool, atOnce);
        auto menu = makeWindow(*mEngine, 80, 120, "white");
        QVERIFY(showDrawn(menu.get()));
        QVERIFY(menu->isSceneGraphInitialized());
        QQuickWindow* w = menu.get();
        if (placedHeight >= 0)
            UiProbe::setPlacement([w, placedHeight](QWindow* window) {
                return window == w && placedHeight > 0 ? QRect(0, 0, 80, placedHeight) : QRect();
            });
        int ran = 0;
        UiProbe::whenSettled([] { return true; }, UiProbe::Target{[w] { return w; }, true}, KWaitMs,
                             [&ran] { ++ran; });
        QCOMPARE(ran, atOnce ? 1 : 0);
        if (!atOnce) {
            UiProbe::noteChanged();
            QCOMPARE(ran, 0);
            UiProbe::setPlacement([](QWindow*) { return QRect(0, 0, 80, 120); });
            UiProbe::noteChanged();
            QCOMPARE(ran, 1);
        }
        UiProbe::noteChanged();
        QCOMPARE(ran, 1);
        QVERIFY(!log().contains(QLatin1String("gave up waiting")));
    }

    // A normal window that is visible, exposed and drawn still waits for
    // its next frame, which the wait asks for: with no other reason to draw,
    // the window settles long before the deadline.
    void normalWindowWaitsForAFrame() {
        auto window = makeWindow(*mEngine, 100, 60, "steelblue");
        QVERIFY(showDrawn(window.get()));
        QQuickWindow* w = window.get();
        int ran = 0;
        QElapsedTimer clock;
        clock.start();
        UiProbe::whenSettled({}, UiProbe::Target{[w] { return w; }, false}, KWaitMs, [&ran] { ++ran; });
        QCOMPARE(ran, 0);
        QVERIFY(spinUntil([&] { return ran > 0; }));
        QVERIFY2(clock.elapsed() < KWaitMs / 2, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(log().contains(QLatin1String("waiting ready=1 window=1 visible=1 exposed=1 shown=0")));
        QVERIFY(log().contains(QLatin1String("waiting ready=1 window=1 visible=1 exposed=1 shown=1")));
        QVERIFY(!log().contains(QLatin1String("gave up waiting")));
    }

    // A hidden window holds the wait; showing it is noticed and its first
    // frame ends the wait.
    void hiddenWindowSettlesOnceShown() {
        auto window = makeWindow(*mEngine, 100, 60, "white");
        QQuickWindow* w = window.get();
        int ran = 0;
        UiProbe::whenSettled({}, UiProbe::Target{[w] { return w; }, false}, KWaitMs, [&ran] { ++ran; });
        QCOMPARE(ran, 0);
        QVERIFY(log().contains(QLatin1String("waiting ready=1 window=1 visible=0 exposed=0 shown=0")));
        w->show();
        QVERIFY(spinUntil([&] { return ran > 0; }));
        QCOMPARE(ran, 1);
        QVERIFY(!log().contains(QLatin1String("gave up waiting")));
    }

    // Without a window the wait ends as soon as the condition holds: at
    // once when it already does, else on the next check.
    void noWindowEndsOnReady() {
        int ranAtOnce = 0;
        UiProbe::whenSettled([] { return true; }, UiProbe::Target{}, KWaitMs, [&ranAtOnce] { ++ranAtOnce; });
        QCOMPARE(ranAtOnce, 1);

        bool ready = false;
        int ran = 0;
        UiProbe::whenSettled([&ready] { return ready; }, UiProbe::Target{[] { return nullptr; }, false},
                             KWaitMs, [&ran] { ++ran; });
        UiProbe::noteChanged();
        QCOMPARE(ran, 0);
        ready = true;
        UiProbe::noteChanged();
        QCOMPARE(ran, 1);
        QVERIFY(log().contains(QLatin1String("waiting ready=0 window=0 visible=0 exposed=0 shown=0")));
        QVERIFY(log().contains(QLatin1String("waiting ready=1 window=0 visible=0 exposed=0 shown=0")));
    }

    // A condition that never holds ends by the deadline with the warning;
    // `then` runs once and never again, also while other waits go on.
    void deadlineWarnsAndEndsOnce() {
        int ran = 0;
        UiProbe::whenSettled([] { return false; }, UiProbe::Target{}, 150, [&ran] { ++ran; });
        QVERIFY(spinUntil([&] { return ran > 0; }));
        QVERIFY(log().contains(QLatin1String("gave up waiting after 150ms")));
        bool laterEnded = false;
        UiProbe::whenSettled([] { return false; }, UiProbe::Target{}, 100,
                             [&laterEnded] { laterEnded = true; });
        QVERIFY(spinUntil([&] { return laterEnded; }));
        UiProbe::noteChanged();
        QCOMPARE(ran, 1);
        QCOMPARE(log().count(QLatin1String("gave up waiting")), 2);
    }

    // ---- Analysis -------------------------------------------------------------

    void analyse_data() {
        QTest::addColumn<QImage>("picture");
        QTest::addColumn<qint64>("samples");
        QTest::addColumn<double>("meanLuma");
        QTest::addColumn<QString>("line");
        // Five red pixels and three blue; low bits cleared, #ff0007 and
        // #f80000 share a bin.
        QImage redBlue = filled(4, 2, qRgb(255, 0, 7));
        redBlue.setPixel(3, 0, qRgb(248, 0, 0));
        for (const QPoint p : {QPoint(0, 0), QPoint(1, 0), QPoint(0, 1)})
            redBlue.setPixel(p, qRgb(0, 0, 255));
        QTest::newRow("two colours, bits cleared")
            << redBlue << qint64(8) << (3 * 0.0722 * 255 + 4 * (0.2126 * 255 + 0.0722 * 7) + 0.2126 * 248) / 8
            << "window 4x2 meanLuma=40.9 colours=#f80000:62.5% #0000f8:37.5%";
        // Five colours, each once more than the next: only the four most
        // frequent are listed, in order.
        QImage five(15, 1, QImage::Format_RGB32);
        const QRgb shades[] = {qRgb(0, 0, 0), qRgb(64, 64, 64), qRgb(128, 128, 128), qRgb(192, 192, 192),
                               qRgb(255, 255, 255)};
        int x = 0;
        for (int i = 0; i < 5; ++i)
            for (int n = 0; n < 5 - i; ++n)
                five.setPixel(x++, 0, shades[i]);
        QTest::newRow("four most frequent")
            << five << qint64(15) << (4 * 64.0 + 3 * 128 + 2 * 192 + 255) / 15
            << "window 15x1 meanLuma=85.3 colours=#000000:33.3% #404040:26.7% #808080:20.0% #c0c0c0:13.3%";
        // 80 of 100 pixels is flat; 79 is not.
        QImage flat = filled(10, 10, qRgb(250, 250, 250));
        for (int i = 0; i < 20; ++i)
            flat.setPixel(i % 10, i / 10, qRgb(0, 0, 0));
        QTest::newRow("80% flat")
            << flat << qint64(100) << 200.0
            << "window 10x10 meanLuma=200.0 colours=#f8f8f8:80.0% #000000:20.0% FLAT (one "
               "colour dominates: nothing was drawn on top)";
        QImage almost = flat;
        almost.setPixel(0, 2, qRgb(0, 0, 0));
        QTest::newRow("79% not flat") << almost << qint64(100) << 197.5
                                      << "window 10x10 meanLuma=197.5 colours=#f8f8f8:79.0% #000000:21.0%";
        // Larger than 512 one way: sampled to 512 x 384, logged at its size.
        QImage wide = filled(1024, 768, qRgb(0, 0, 0));
        QPainter(&wide).fillRect(0, 0, 640, 768, QColor(255, 255, 255));
        QTest::newRow("1024x768") << wide << qint64(512 * 384) << 0.625 * 255
                                  << "window 1024x768 meanLuma=159.4 colours=#f8f8f8:62.5% #000000:37.5%";
        QImage tall = filled(300, 2048, qRgb(10, 200, 30));
        QTest::newRow("tall") << tall << qint64(75 * 512) << 0.2126 * 10 + 0.7152 * 200 + 0.0722 * 30
                              << "window 300x2048 meanLuma=147.3 colours=#08c818:100.0% FLAT (one colour "
                                 "dominates: nothing was drawn on top)";
    }
    void analyse() {
        QFETCH(QImage, picture);
        QFETCH(qint64, samples);
        QFETCH(double, meanLuma);
        QFETCH(QString, line);
        const UiProbe::ImageStats stats = UiProbe::analyse(picture);
        QCOMPARE(stats.samples, samples);
        QVERIFY2(qAbs(stats.meanLuma - meanLuma) < 1e-6,
                 qPrintable(QStringLiteral("%1 vs %2").arg(stats.meanLuma).arg(meanLuma)));
        qint64 listed = 0;
        for (const auto& c : stats.colours)
            listed += c.second;
        QVERIFY(listed <= samples);
        QCOMPARE(UiProbe::statsLine(QStringLiteral("window"), picture.size(), stats), line);
    }

    void analyseEmpty() {
        const UiProbe::ImageStats stats = UiProbe::analyse(QImage());
        QCOMPARE(stats.samples, 0);
        QVERIFY(stats.colours.isEmpty());
    }

    // ---- Pictures ---------------------------------------------------------

    // The window's part of a screen picture, in the picture's pixels.
    void screenCut_data() {
        QTest::addColumn<QRect>("window");
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QRect>("cut");
        const QRect hd(0, 0, 1920, 1080);
        QTest::newRow("scale 1") << QRect(100, 30, 300, 200) << hd << QSize(1920, 1080)
                                 << QRect(100, 30, 300, 200);
        QTest::newRow("scale 2") << QRect(100, 30, 300, 200) << hd << QSize(3840, 2160)
                                 << QRect(200, 60, 600, 400);
        QTest::newRow("scale 1.5 truncates")
            << QRect(101, 33, 301, 201) << hd << QSize(2880, 1620) << QRect(151, 49, 451, 301);
        QTest::newRow("second screen") << QRect(2020, 40, 300, 200) << QRect(1920, 0, 1280, 800)
                                       << QSize(2560, 1600) << QRect(200, 80, 600, 400);
        QTest::newRow("picture smaller than the screen: scale 1")
            << QRect(100, 30, 300, 200) << hd << QSize(960, 540) << QRect(100, 30, 300, 200);
        QTest::newRow("partly outside: clipped")
            << QRect(1800, 1000, 300, 200) << hd << QSize(1920, 1080) << QRect(1800, 1000, 120, 80);
        QTest::newRow("wholly outside: the whole picture")
            << QRect(-400, 30, 300, 200) << hd << QSize(1920, 1080) << QRect(0, 0, 1920, 1080);
    }
    void screenCut() {
        QFETCH(QRect, window);
        QFETCH(QRect, screen);
        QFETCH(QSize, picture);
        QTEST(UiProbe::screenCut(window, screen, picture), "cut");
    }

    // A 1024 x 768 window drawn all white: analysed, logged at its own size
    // as one colour with the FLAT remark, and written under the folder. The
    // offscreen screen has no picture to give.
    void captureAllWhiteWindow() {
        QTemporaryDir shots;
        auto window = makeWindow(*mEngine, 1024, 768, "white");
        QVERIFY(showDrawn(window.get()));
        UiProbe::captureAll(UiProbe::Plan{1, shots.path()}, QStringLiteral("white"), window.get());
        const QString text = log();
        QVERIFY2(
            text.contains(QLatin1String("window 1024x768 meanLuma=255.0 colours=#f8f8f8:100.0% FLAT (one "
                                        "colour dominates: nothing was drawn on top)")),
            qPrintable(text));
        const QString path = shots.path() + QStringLiteral("/white-window.png");
        QVERIFY(text.contains(QStringLiteral("wrote ") + path));
        QCOMPARE(QImage(path).size(), QSize(1024, 768));
    }

    // Every other visible Qt Quick window is pictured with the same name
    // plus its object name (or "-window"); hidden ones are not; a hidden
    // named window is reported as skipped.
    void captureAllNamesTheOtherWindows() {
        QTemporaryDir shots;
        auto main =
            makeWindow(*mEngine, 60, 40, "white", "Rectangle { width: 30; height: 20; color: \"red\" }");
        auto named = makeWindow(*mEngine, 50, 30, "navy");
        auto unnamed = makeWindow(*mEngine, 40, 30, "green");
        auto hidden = makeWindow(*mEngine, 40, 30, "black");
        named->setObjectName(QStringLiteral("other"));
        hidden->setObjectName(QStringLiteral("hidden"));
        for (QQuickWindow* w : {main.get(), named.get(), unnamed.get()})
            QVERIFY(showDrawn(w));
        // Window pictures only: what the offscreen screen gives is not the
        // point here.
        setCaptureGrant("never");
        const UiProbe::Plan plan{1, shots.path()};
        UiProbe::captureAll(plan, QStringLiteral("s"), main.get());
        QStringList files = QDir(shots.path()).entryList(QDir::Files, QDir::Name);
        QCOMPARE(files, (QStringList{"s-other-window.png", "s-window-window.png", "s-window.png"}));
        QCOMPARE(QImage(shots.path() + "/s-other-window.png").size(), QSize(50, 30));

        main->hide();
        UiProbe::captureAll(plan, QStringLiteral("h"), main.get());
        QVERIFY(log().contains(QLatin1String("h window grab skipped: not visible")));
        QVERIFY(!QFile::exists(shots.path() + "/h-window.png"));
        QVERIFY(QFile::exists(shots.path() + "/h-other-window.png"));
        QVERIFY(!log().contains(QLatin1String("-hidden")));
    }

    // Without a folder the pictures are analysed and logged but not
    // written; a folder that cannot take them is reported per picture.
    void captureAllWithoutOrBadFolder() {
        auto window = makeWindow(*mEngine, 40, 30, "orange");
        QVERIFY(showDrawn(window.get()));
        UiProbe::captureAll(UiProbe::Plan{1, QString()}, QStringLiteral("nofolder"), window.get());
        QVERIFY(log().contains(QLatin1String("window 40x30 meanLuma=")));
        QVERIFY(!log().contains(QLatin1String("wrote ")));

        QTemporaryDir base;
        TrayTest::writeFile(base.path() + "/file", "not a folder");
        const QString bad = base.path() + "/file/sub";
        UiProbe::captureAll(UiProbe::Plan{1, bad}, QStringLiteral("bad"), window.get());
        QVERIFY(log().contains(QStringLiteral("could not write ") + bad + "/bad-window.png"));
    }

    // Without the screen-recording grant: window pictures only, with a
    // notice once per process.
    void captureAllWithoutGrant() {
        setCaptureGrant("never");
        auto window = makeWindow(*mEngine, 40, 30, "orange");
        QVERIFY(showDrawn(window.get()));
        UiProbe::captureAll(UiProbe::Plan{1, QString()}, QStringLiteral("a"), window.get());
        UiProbe::captureAll(UiProbe::Plan{1, QString()}, QStringLiteral("b"), window.get());
        // Once per process: the naming case above was the first without it.
        QCOMPARE(
            TrayTest::logText(mLog).count(QLatin1String("no Screen Recording grant: window pictures only")),
            1);
        QCOMPARE(log().count(QLatin1String("screen grab produced nothing")), 2);
        QCOMPARE(log().count(QLatin1String("window 40x30 meanLuma=")), 2);
    }

    // The mean luma logged for a picture matches ImageMagick's sampled
    // Rec. 709 luma of the PNG written for it within 0.5: a window with
    // text and colours (its logged line), a photo-like 1920 x 1080 picture,
    // a translucent one as a window with a transparent background grabs,
    // and one smaller than the sample size.
    void meanLumaMatchesImageMagick() {
        QTemporaryDir shots;
        auto window =
            makeWindow(*mEngine, 360, 240, "#f4f4f6",
                       "Column { x: 12; y: 10; spacing: 6\n"
                       "  Repeater { model: 6; Rectangle { width: 300; height: 30; radius: 6;"
                       "    color: index % 2 ? \"#2b5fd9\" : \"#e8e8ec\"\n"
                       "    Text { x: 10; anchors.verticalCenter: parent.verticalCenter;"
                       "      text: \"Display \" + index + \" mirrored, 60 Hz\"; font.pixelSize: 15;"
                       "      color: index % 2 ? \"white\" : \"#202020\" } } } }");
        QVERIFY(showDrawn(window.get()));
        UiProbe::captureAll(UiProbe::Plan{1, shots.path()}, QStringLiteral("menu"), window.get());
        const QRegularExpression logged(QStringLiteral("window 360x240 meanLuma=([0-9.]+) "));
        const QRegularExpressionMatch match = logged.match(log());
        QVERIFY2(match.hasMatch(), qPrintable(log()));

        QImage translucent(640, 400, QImage::Format_ARGB32_Premultiplied);
        translucent.fill(Qt::transparent);
        {
            QPainter painter(&translucent);
            QLinearGradient fade(0, 0, 640, 0);
            fade.setColorAt(0, QColor(24, 24, 32, 40));
            fade.setColorAt(1, QColor(240, 200, 120, 230));
            painter.setBrush(fade);
            painter.setPen(Qt::NoPen);
            painter.drawRoundedRect(QRect(10, 10, 620, 300), 24, 24);
        }
        const QList<QPair<QString, QImage>> pictures{{"photo", TrayTest::photoLike(1920, 1080)},
                                                     {"translucent", translucent},
                                                     {"small", TrayTest::photoLike(300, 200)}};
        QList<QPair<QString, double>> ours{{"menu-window", match.captured(1).toDouble()}};
        for (const auto& [name, picture] : pictures) {
            QVERIFY(picture.save(shots.path() + "/" + name + "-window.png"));
            ours.append({name + "-window", UiProbe::analyse(picture).meanLuma});
        }
        for (const auto& [name, mean] : ours) {
            QString error;
            const double magick = ProbeTest::magickMeanLuma(shots.path() + "/" + name + ".png", &error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QVERIFY2(qAbs(mean - magick) <= 0.5,
                     qPrintable(QStringLiteral("%1: %2 vs ImageMagick %3").arg(name).arg(mean).arg(magick)));
        }
    }

    // ---- The script ---------------------------------------------------------

    // Six steps over stand-in windows: open, close, reopen, close, Advanced
    // open and closed; pictures of the three named steps only; then the
    // summary, the completion line and the quit, once. Without a
    // menuIsOpen hook the menu window's visibility counts.
    void scriptRunsSixSteps_data() {
        QTest::addColumn<bool>("openHook");
        QTest::addColumn<bool>("shellComposed");
        QTest::newRow("menuIsOpen hook") << true << false;
        QTest::newRow("visibility, composed by the shell") << false << true;
    }
    void scriptRunsSixSteps() {
        QFETCH(bool, openHook);
        QFETCH(bool, shellComposed);
        QTemporaryDir shots;
        auto menu = makeWindow(*mEngine, 120, 90, "#fafafa", "Text { x: 8; y: 8; text: \"Menu\" }");
        auto advanced = makeWindow(*mEngine, 160, 100, "#e0e0e8", "Text { x: 8; y: 8; text: \"Advanced\" }");
        menu->setObjectName(QStringLiteral("tray"));
        QQuickWindow* m = menu.get();
        QQuickWindow* a = advanced.get();
        UiTrace::watch(m, QStringLiteral("tray"));

        QStringList calls;
        std::function<void(bool)> listener;
        UiProbe::Hooks hooks;
        hooks.openMenu = [&] {
            calls << "open";
            m->show();
            if (listener) listener(true);
        };
        hooks.closeMenu = [&] {
            calls << "close";
            m->hide();
            if (listener) listener(false);
        };
        hooks.menuWindow = [m] { return m; };
        if (openHook) hooks.menuIsOpen = [m] { return m->isVisible(); };
        hooks.onMenuStateChanged = [&listener](std::function<void(bool)> f) { listener = std::move(f); };
        hooks.menuComposedByShell = shellComposed;
        hooks.setAdvancedShown = [&](bool show) {
            calls << (show ? "advanced on" : "advanced off");
            if (show) {
                a->setObjectName(QStringLiteral("advanced"));
                a->show();
            } else {
                a->hide();
            }
        };
        int quits = 0;
        hooks.quit = [&quits] { ++quits; };

        UiProbe::run(UiProbe::Plan{2, shots.path()}, hooks);
        QVERIFY(spinUntil([&] { return quits > 0; }, 20000));
        QVERIFY(listener);
        QCOMPARE(calls, (QStringList{"open", "close", "open", "close", "advanced on", "advanced off"}));

        const QString text = log();
        const QStringList order{"scripted run, up to 2s a window, shots in " + shots.path(),
                                "act menu open (probe script)",
                                "wrote " + shots.path() + "/01-menu-open-window.png",
                                "act menu close (probe script)",
                                "act menu reopen (probe script)",
                                "wrote " + shots.path() + "/02-menu-reopen-window.png",
                                "act advanced open (probe script)",
                                "wrote " + shots.path() + "/03-advanced-window.png",
                                "ui summary",
                                "scripted run complete, loopDetected=0"};
        qsizetype at = 0;
        for (const QString& needle : order) {
            const qsizetype found = text.indexOf(needle, at);
            QVERIFY2(found >= 0, qPrintable(QStringLiteral("missing in order: %1\n%2").arg(needle, text)));
            at = found + needle.size();
        }
        QCOMPARE(text.count(QLatin1String("(probe script)")), 4);
        QVERIFY(!text.contains(QLatin1String("gave up waiting")));
        QCOMPARE(
            QDir(shots.path()).entryList({"*-window.png"}, QDir::Files, QDir::Name),
            (QStringList{"01-menu-open-window.png", "02-menu-reopen-window.png", "03-advanced-window.png"}));
        // The unnamed steps take no pictures at all.
        const QRegularExpression named(QStringLiteral("^(01-menu-open|02-menu-reopen|03-advanced)-"));
        for (const QString& file : QDir(shots.path()).entryList(QDir::Files))
            QVERIFY2(named.match(file).hasMatch(), qPrintable(file));
        QCOMPARE(QImage(shots.path() + "/03-advanced-window.png").size(), QSize(160, 100));

        // Nothing of the run is left pending.
        listener(true);
        QCOMPARE(quits, 1);
    }

    // A step whose window never comes still takes its picture when the
    // time-out ends it, and the script goes on to the end.
    void scriptGoesOnAfterATimeOut() {
        int quits = 0;
        int opens = 0;
        UiProbe::Hooks hooks;
        hooks.openMenu = [&opens] { ++opens; };
        hooks.menuIsOpen = [] { return false; };
        hooks.quit = [&quits] { ++quits; };
        UiProbe::run(UiProbe::Plan{1, QString()}, hooks);
        QVERIFY(spinUntil([&] { return quits > 0; }, 10000));
        QCOMPARE(opens, 2);
        const QString text = log();
        // Both menu steps and the Advanced step wait out their second.
        QCOMPARE(text.count(QLatin1String("gave up waiting after 1000ms")), 3);
        // One capture each for the three named steps, of the screen alone.
        QCOMPARE(text.count(QRegularExpression(QStringLiteral("probe +screen "))), 3);
        QVERIFY(!text.contains(QLatin1String("probe      window ")));
        QVERIFY(text.contains(QLatin1String("scripted run complete, loopDetected=0")));
    }

    void noRunWithoutSeconds() {
        int calls = 0;
        UiProbe::Hooks hooks;
        hooks.openMenu = [&calls] { ++calls; };
        hooks.quit = [&calls] { ++calls; };
        UiProbe::run(UiProbe::Plan{0, QString()}, hooks);
        QCoreApplication::processEvents();
        QCOMPARE(calls, 0);
        QVERIFY(!log().contains(QLatin1String("scripted run")));
    }
};

TRAY_TEST_MAIN(UiProbeTest)
#include "UiProbeTest.moc"
