// The tray on a real X desktop (Xvfb with openbox): its icon in a tray host
// (trayer) opens the menu on a click, the menu follows a client of the
// engine, closes on a click elsewhere and quits from its Quit button; with
// no tray host the fixed window stands in; the setup overlay lets clicks
// beside its controls through to the window underneath; on the hardware
// path the menu's first frame is drawn out of sight before its first opening.
#include "TrayProcess.h"
#include "XDesk.h"
#include "XPeek.h"

#include <QImage>
#include <QRegularExpression>

#include <memory>

using TrayTest::freePort;
using TrayTest::lineOf;
using TrayTest::TrayProcess;

namespace {

using XDesk::colourCount;
using XDesk::tool;
using XDesk::waitWindow;
using XDesk::windowWith;

// Clicks the moment the pointer is there, as a person may.
void click(int x, int y) {
    XDesk::clickOnArrival(QPoint(x, y));
}

// How long the desktop's programs get to react; the waits end as soon as
// what they wait for is there.
constexpr int KWaitMs = XDesk::KDesktopWaitMs;

// The menu panel of the log's last "menu panel" line.
QRect lastPanel(const QString& log) {
    static const QRegularExpression re(QStringLiteral("menu panel (\\d+)x(\\d+)\\+(-?\\d+)\\+(-?\\d+)"));
    QRect r;
    for (auto it = re.globalMatch(log); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        r = QRect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(), m.captured(2).toInt());
    }
    return r;
}

QImage screenshot() {
    const QString png = TrayTest::root().path() + QStringLiteral("/screen.png");
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"),
                {"-c", QStringLiteral("xwd -root -silent | convert xwd:- png:'%1'").arg(png)});
    shell.waitForFinished(10000);
    QImage image(png);
    QFile::remove(png);
    return image;
}

// Within 2 of the colour in each channel: blends round either way.
bool closeTo(const QColor& a, const QColor& b) {
    return qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2 && qAbs(a.blue() - b.blue()) <= 2;
}

// Waits until the screen's pixel at p has the colour; false after KWaitMs.
bool waitPixel(const QPoint& p, const QColor& colour) {
    QDeadlineTimer deadline(KWaitMs);
    while (!deadline.hasExpired()) {
        if (closeTo(screenshot().pixelColor(p), colour)) return true;
        QThread::msleep(50);
    }
    return false;
}

// The menu's background in the mac skin (`surface`).
const QColor KMenuBackground(0x1e, 0x1e, 0x20);

// The footer's Exit button, at the bottom right corner of the menu as it is
// now: placed at the panel's corner, as tall as the content last reported.
QRect exitButton(const QRect& panel, const QString& log) {
    static const QRegularExpression re(QStringLiteral("menu size \\d+x(\\d+)"));
    int height = panel.height();
    for (auto it = re.globalMatch(log); it.hasNext();)
        height = it.next().captured(1).toInt();
    return QRect(panel.right() - 56, panel.top() + height - 31, 50, 22);
}

// Waits until the screen inside rect differs from before (or, with same,
// equals it).
bool waitRegion(const QRect& rect, const QImage& before, bool same) {
    QDeadlineTimer deadline(KWaitMs);
    while (!deadline.hasExpired()) {
        if ((screenshot().copy(rect) == before) == same) return true;
        QThread::msleep(50);
    }
    return false;
}

// The screen inside rect once it has stayed the same for 300 ms: the menu
// redraws after the engine's lines (a client coming and going changes its
// footer), so a picture taken at once may show a state about to go.
QImage settledRegion(const QRect& rect) {
    QDeadlineTimer deadline(KWaitMs);
    QImage last = screenshot().copy(rect);
    QElapsedTimer unchanged;
    unchanged.start();
    while (!deadline.hasExpired() && unchanged.elapsed() < 300) {
        QThread::msleep(50);
        const QImage now = screenshot().copy(rect);
        if (now != last) {
            last = now;
            unchanged.restart();
        }
    }
    return last;
}

QProcessEnvironment xEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return env;
}

// The microphone step the bundle's package would offer counts as skipped
// (the repair key of this version with no receipt).
QStringList trayArgs(int port, bool complete) {
    return {"--gfx=raster",
            "--set",
            QStringLiteral("server/port=%1").arg(port),
            "--set",
            complete ? QStringLiteral("setup/complete=true") : QStringLiteral("setup/complete=false"),
            "--set",
            "server/compatibilityMode=on",
            "--set",
            "remoteMic/declinedRepair=26.11.17|@0",
            "--engine",
            "--test-pattern",
            "64x48"};
}

int count(const QString& text, const QString& needle) {
    return text.count(needle);
}

}  // namespace

class TrayXTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        for (const char* tool :
             {"Xvfb", "openbox", "trayer", "xdotool", "xwd", "convert", "xwininfo", "xev", "gvnccapture"})
            QVERIFY2(tavro_test::haveTool(tool), tool);
    }

    void iconInATrayHost() {
        XDesk::Desktop desktop;
        QVERIFY2(desktop.start(1024, 768), qPrintable(desktop.error));
        tavro_test::Child trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                  "--height", "24", "--SetDockType", "true", "--transparent", "false"});
        QVERIFY(waitWindow(QStringLiteral("\\(\"panel\" \"trayer\"\\)")).isValid());
        const int port = freePort();
        TrayProcess tray(trayArgs(port, true), xEnvironment());
        QVERIFY2(tray.waitFor(QStringLiteral("systemTrayAvailable=1")), qPrintable(tray.log()));
        QVERIFY(tray.waitFor(QStringLiteral("connected to tray IPC")));
        const QRect icon = waitWindow(QStringLiteral("\"Orvane Mirror\"\\)  2[0-4]x2[0-4]\\+"));
        QVERIFY(icon.isValid());

        click(icon.center().x(), icon.center().y());
        QVERIFY2(tray.waitFor(QStringLiteral("menu up")), qPrintable(tray.log()));
        QVERIFY(tray.waitFor(QStringLiteral("menu size 298x\\d+")));
        const QRect panel = lastPanel(tray.log());
        QVERIFY(panel.isValid());
        QVERIFY(panel.top() >= icon.bottom() - 1);  // under the icon
        QVERIFY(waitPixel(panel.topLeft() + QPoint(4, 4), KMenuBackground));
        QCOMPARE(screenshot().pixelColor(100, 500), QColor(Qt::black));

        // A client of the engine comes and goes.
        const QString capture = TrayTest::root().path() + QStringLiteral("/client.png");
        QCOMPARE(tool({"gvnccapture", QStringLiteral("127.0.0.1:%1").arg(port - 5900), capture}), 0);
        QFile::remove(capture);
        QVERIFY(tray.waitFor(QStringLiteral("CLIENT_CONNECTED")));
        QVERIFY(tray.waitFor(QStringLiteral("CLIENT_DISCONNECTED")));

        // The button under the pointer is hovered; a click elsewhere closes
        // the menu, and opened again nothing is left hovered. Exit quits in
        // order.
        settledRegion(panel);
        const QRect exit = exitButton(panel, tray.log());
        const QImage plain = settledRegion(exit);
        tool(
            {"xdotool", "mousemove", QString::number(exit.center().x()), QString::number(exit.center().y())});
        QVERIFY(waitRegion(exit, plain, false));
        click(100, 500);
        QVERIFY(tray.waitFor(QStringLiteral("menu down")));
        QVERIFY(!tray.log().contains(QLatin1String("act menu open")));
        click(icon.center().x(), icon.center().y());
        QTRY_COMPARE_WITH_TIMEOUT(count(tray.log(), QStringLiteral("menu up")), 2, 10000);
        const QRect again = lastPanel(tray.log());
        QVERIFY(waitPixel(again.topLeft() + QPoint(4, 4), KMenuBackground));
        const QRect exitAgain = exitButton(again, tray.log());
        QVERIFY(waitRegion(exitAgain, plain, true));
        click(exitAgain.center().x(), exitAgain.center().y());
        QVERIFY2(tray.waitFor(QStringLiteral("\\[tray\\] quit requested")), qPrintable(tray.log()));
        QCOMPARE(tray.waitExit(), 0);
        const QString log = tray.log();
        QVERIFY(lineOf(log, "[host] stopped") > lineOf(log, "[tray] quit requested"));
        QVERIFY(log.contains(QLatin1String("loopDetected=0")));
        QVERIFY(log.trimmed().endsWith(QLatin1String("exit 0")));
    }

    void fixedWindowWithoutATrayHost() {
        XDesk::Desktop desktop;
        QVERIFY2(desktop.start(1024, 768), qPrintable(desktop.error));
        TrayProcess tray(trayArgs(freePort(), true), xEnvironment());
        QVERIFY2(tray.waitFor(QStringLiteral("systemTrayAvailable=0")), qPrintable(tray.log()));
        QVERIFY(tray.waitFor(QStringLiteral("item=fixed-window")));
        QVERIFY(tray.waitFor(QStringLiteral("event loop started")));
        QVERIFY(!tray.log().contains(QLatin1String("menu up")));
        const QRect item = waitWindow(QStringLiteral("\"Orvane Mirror\"\\)  24x24\\+"));
        QVERIFY(item.isValid());
        click(item.center().x(), item.center().y());
        QVERIFY2(tray.waitFor(QStringLiteral("menu up")), qPrintable(tray.log()));
        tray.signal(SIGTERM);
        QCOMPARE(tray.waitExit(), 0);
    }

    // On the hardware path (Mesa's software OpenGL) the menu draws its first
    // frame before anyone opens it, in a window placed outside the screen,
    // then hides; the first real opening shows it at the item, drawn.
    void menuDrawnOutOfSightFirst() {
        XDesk::Desktop desktop;
        QVERIFY2(desktop.start(1024, 768), qPrintable(desktop.error));
        QProcessEnvironment env = xEnvironment();
        env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
        QStringList args = trayArgs(freePort(), true);
        args[0] = QStringLiteral("--gfx=auto");
        TrayProcess tray(args, env);
        QVERIFY2(tray.waitFor(QStringLiteral(" ui +menu primed")), qPrintable(tray.log()));
        const QString before = tray.log();
        QVERIFY(before.contains(QLatin1String("QQuickWindow::graphicsApi=3")));  // OpenGL
        QVERIFY(!before.contains(QLatin1String("menu up")));
        // Every showing of the menu so far lay wholly left of and above the
        // screen.
        static const QRegularExpression shown(
            QStringLiteral("tray +visible=1 exposed=\\d geom=(\\d+)x(\\d+)\\+(-?\\d+)\\+(-?\\d+)"));
        int showings = 0;
        for (auto it = shown.globalMatch(before); it.hasNext(); ++showings) {
            const QRegularExpressionMatch m = it.next();
            QVERIFY2(m.captured(3).toInt() + m.captured(1).toInt() <= 0, qPrintable(m.captured(0)));
            QVERIFY2(m.captured(4).toInt() + m.captured(2).toInt() <= 0, qPrintable(m.captured(0)));
        }
        QCOMPARE(showings, 1);
        const QRect item = waitWindow(QStringLiteral("\"Orvane Mirror\"\\)  24x24\\+"));
        QVERIFY(item.isValid());
        click(item.center().x(), item.center().y());
        QVERIFY2(tray.waitFor(QStringLiteral("menu up")), qPrintable(tray.log()));
        const QRect panel = lastPanel(tray.log());
        QVERIFY(panel.intersects(QRect(0, 0, 1024, 768)));
        // Drawn on the screen: its texts and controls, not an empty window
        // (with an alpha channel and no compositor its surface shows black).
        QDeadlineTimer deadline(KWaitMs);
        int colours = 0;
        while ((colours = colourCount(screenshot().copy(panel))) < 16 && !deadline.hasExpired())
            QThread::msleep(50);
        QVERIFY2(colours >= 16, qPrintable(QString::number(colours)));
        tray.signal(SIGTERM);
        QCOMPARE(tray.waitExit(), 0);
    }

    // The setup overlay lets a click beside its controls through to the
    // window underneath, and takes a click on its close button, which quits.
    void setupOverlayClickThrough() {
        XDesk::Desktop desktop;
        QVERIFY2(desktop.start(1024, 768), qPrintable(desktop.error));
        // Under the overlay's clear half, left of its panel, watched by xev;
        // mapped before the tray, so the overlay lies above it.
        XPeek::XevWindow xev(QRect(300, 400, 200, 200));
        QVERIFY(xev.ok());
        TrayProcess tray(trayArgs(freePort(), false), xEnvironment());
        // The intro has ended once the close button sits at its place.
        QVERIFY2(
            tray.waitFor(QStringLiteral("setup-hit +rects=\\d+ passthrough=\\d \\[701,60 30x30\\]"), 20000),
            qPrintable(tray.log()));
        QByteArray seen = xev.output();
        click(400, 500);
        QTRY_VERIFY2_WITH_TIMEOUT((seen += xev.output()).contains("ButtonPress"),
                                  qPrintable(tray.log().right(1500)), 5000);
        QVERIFY(!tray.log().contains(QLatin1String("[tray] quit requested")));
        // The overlay spans the screen's right 760 pixels.
        click(1024 - 760 + 701 + 15, 60 + 15);
        QVERIFY2(tray.waitFor(QStringLiteral("\\[tray\\] quit requested")), qPrintable(tray.log()));
        QVERIFY(tray.log().contains(QLatin1String("transition passthrough=0 mouse_screen=980,75")));
        QCOMPARE(tray.waitExit(), 0);
    }
};

TRAY_TEST_MAIN(TrayXTest)
#include "TrayXTest.moc"
