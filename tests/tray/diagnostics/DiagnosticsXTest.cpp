// The Debug window and the gallery on a real X desktop (Xvfb with openbox),
// driven by xdotool at a person's pace: the overlay lets a click outside its
// header row and its "Cap" buttons through to a window beneath, takes one on
// Back (which steps back) made at once, 50 ms and 120 ms after the pointer
// arrives, and one on Cap (which asks for that display), Copy puts the shown
// snapshot on the X clipboard as another client reads it (xclip), and the
// gallery holds its page while the pointer rests on it. `xwd -root`
// pictures of both go to TRAY_TEST_SHOT_DIR when that is set.
#include "../TrayTestEnv.h"
#include "QmlWindowRig.h"
#include "SnapshotLines.h"
#include "XDesk.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/model/Tray.h"
#include "tray/shell/host/EngineHost.h"
#include "tray/skins/GfxProbe.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QRasterWindow>
#include <QSignalSpy>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <memory>

using TrayTest::spinUntil;
using XDesk::tool;

namespace {

constexpr qint64 KMs = TrayTest::KSnapshotMs;
// A window managed by a freshly started openbox on a busy machine has taken
// over 5 s to be mapped and exposed.
constexpr int KExposeMs = 20000;

// Xvfb and openbox, started before the application object connects.
XDesk::Desktop& desktop() {
    static XDesk::Desktop d;
    return d;
}

// A plain window that counts the presses it receives.
class Target : public QRasterWindow {
public:
    int presses = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(0, 0, width(), height()), QColor(0x2e, 0x7d, 0x32));
    }
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

QString snapshotLine(const std::string& label, qint64 ms, const std::vector<uint32_t>& ids) {
    std::vector<VyScreen::Display> displays;
    for (uint32_t id : ids)
        displays.push_back(TrayTest::snapshotDisplay(id));
    return TrayTest::snapshotLine(label, ms, displays);
}

// Whether the X server sends the pointer to the window anywhere: its input
// shape is empty until the overlay has handed over its rectangles.
bool takesInput(QWindow* window) {
    Display* display = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->display();
    int count = 0;
    int ordering = 0;
    XRectangle* rects =
        XShapeGetRectangles(display, ::Window(window->winId()), ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    return count > 0;
}

// Moves the pointer there and clicks delayMs after it arrives (at once by
// default), as a person may.
bool clickAt(QPoint global, int delayMs = 0) {
    return XDesk::clickOnArrival(global, delayMs);
}

QPoint centreOnScreen(QQuickItem* item) {
    return item->window()->mapToGlobal(
        item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
}

void keepScreen(const QString& name) {
    const QString dir = qEnvironmentVariable("TRAY_TEST_SHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    QProcess shot;
    shot.start(QStringLiteral("sh"),
               {"-c", "xwd -root -silent | convert xwd:- \"$0\"", dir + "/" + name + ".png"});
    spinUntil([&] { return shot.state() == QProcess::NotRunning; }, 10000);
}

}  // namespace

class DiagnosticsXTest : public QObject {
    Q_OBJECT

    struct DebugRig {
        Tray tray;
        DebugStore store;
        EngineHost host;
        QStringList asked;
        TrayTest::QmlWindowRig qml;

        DebugRig() {
            host.debugStore = &store;
            QObject::connect(&store, &DebugStore::captureRequested,
                             [this](uint id) { asked << QString::number(id); });
            qml.context()->setContextProperty(QStringLiteral("backend"), &tray);
            qml.context()->setContextProperty(QStringLiteral("debugStore"), &store);
        }
        QQuickWindow* show() {
            QQuickWindow* win = qml.build(QStringLiteral("Debug"));
            if (!win) return nullptr;
            tray.setDebugShow(true);
            return QTest::qWaitForWindowExposed(win, KExposeMs) ? win : nullptr;
        }
    };

private slots:
    void initTestCase() { QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "no X desktop"); }

    void overlayClicksAndClipboard() {
        // Placed by the test itself: a freshly started openbox under load
        // has left a window it was asked to map unmapped.
        Target target;
        target.setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        target.setGeometry(300, 200, 500, 200);
        target.show();
        QVERIFY(QTest::qWaitForWindowExposed(&target, KExposeMs));

        DebugRig rig;
        QQuickWindow* overlay = rig.show();
        QVERIFY(overlay);
        for (int i = 0; i < 4; ++i)
            rig.host.inject(snapshotLine("snap" + std::to_string(i + 1), KMs + i * 1000, {1, 2}));
        rig.host.inject(QStringLiteral("DISPLAY_TRACE:%1|3|server|desired|origin=menu").arg(KMs + 4000));
        QCOMPARE(rig.store.eventIndex(), 3);
        QVERIFY(spinUntil([&] { return rig.qml.item("debug.transitions")->isVisible(); }));
        // The overlay has handed over its rectangles: from now on the X
        // server routes every click by them.
        QVERIFY(spinUntil([&] { return takesInput(overlay); }));

        // Beneath the overlay's body, away from the header and the Cap
        // buttons, a click at once reaches the window below.
        const QRect under = target.geometry();
        QVERIFY(overlay->geometry().contains(under.center()));
        QVERIFY(clickAt(under.center()));
        QVERIFY(spinUntil([&] { return target.presses == 1; }));
        QCOMPARE(rig.store.eventIndex(), 3);

        // Back takes a click made at once, 50 ms and 120 ms after the
        // pointer arrives, each stepping back; nothing reaches beneath.
        const QPoint back = centreOnScreen(rig.qml.item("debug.back"));
        int index = 3;
        for (const int delayMs : {0, 50, 120}) {
            // From beside the overlay's header each time (xdotool's --sync
            // would wait for good for a pointer that is there already).
            const QPoint away = under.center() + QPoint(0, 20);
            QVERIFY(tool({"xdotool", "mousemove", "--sync", QString::number(away.x()),
                          QString::number(away.y())}) == 0);
            QVERIFY(clickAt(back, delayMs));
            --index;
            QVERIFY2(spinUntil([&] { return rig.store.eventIndex() == index; }, 5000),
                     qPrintable(QStringLiteral("the click %1 ms after arriving was lost").arg(delayMs)));
        }
        QCOMPARE(target.presses, 1);

        // The second display's Cap asks for display 2.
        QQuickItem* group = nullptr;
        QMetaObject::invokeMethod(rig.qml.object("debug.screenRepeater"), "itemAt",
                                  Q_RETURN_ARG(QQuickItem*, group), Q_ARG(int, 1));
        QVERIFY(group);
        QVERIFY(clickAt(centreOnScreen(group->property("capBtn").value<QQuickItem*>())));
        QVERIFY(spinUntil([&] { return rig.asked == QStringList{"2"}; }));
        keepScreen(QStringLiteral("debug-overlay"));

        // Copy, then another X client reads the clipboard.
        QVERIFY(clickAt(centreOnScreen(rig.qml.item("debug.copy"))));
        QVERIFY(spinUntil([] { return !QGuiApplication::clipboard()->text().isEmpty(); }));
        QProcess xclip;
        xclip.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-o"});
        QVERIFY(spinUntil([&] { return xclip.state() == QProcess::NotRunning; }, 10000));
        const QString pasted = QString::fromUtf8(xclip.readAllStandardOutput());
        QVERIFY2(pasted.startsWith(QLatin1String("EVENT 1/4\n")), qPrintable(pasted));
        QVERIFY(pasted.contains(QLatin1String("\nsnap1\nscreens\n  id #1 <7001>")));
        QCOMPARE(pasted, QGuiApplication::clipboard()->text());
        QCOMPARE(target.presses, 1);
    }

    void galleryHoldsUnderThePointer() {
        TrayTest::QmlWindowRig qml;
        tool({"xdotool", "mousemove", "1500", "900"});
        QQuickWindow* win = qml.build(QStringLiteral("Gallery"), {{QStringLiteral("timeScale"), 0.02}});
        QVERIFY(win);
        QVERIFY(QTest::qWaitForWindowExposed(win, KExposeMs));
        QSignalSpy flips(win, SIGNAL(altChanged()));
        QVERIFY(spinUntil([&] { return flips.count() >= 2; }));
        keepScreen(QStringLiteral("gallery-") + TrayTest::testSkinName());

        const QPoint middle = win->mapToGlobal(QPoint(win->width() / 2, win->height() / 2));
        QVERIFY(tool({"xdotool", "mousemove", QString::number(middle.x()), QString::number(middle.y())}) ==
                0);
        QObject* timer = qml.object("gallery.pageTimer");
        QVERIFY(spinUntil([&] { return !timer->property("running").toBool(); }));
        const int seen = int(flips.count());
        const bool alt = win->property("alt").toBool();
        // Ten periods of the scaled 50 ms timer with the pointer resting.
        QTest::qWait(500);
        QCOMPARE(int(flips.count()), seen);
        QCOMPARE(win->property("alt").toBool(), alt);

        QVERIFY(tool({"xdotool", "mousemove", "1500", "900"}) == 0);
        QVERIFY(spinUntil([&] { return flips.count() > seen; }));
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    const bool ready = desktop().start(1920, 1080, {"xdotool", "xclip", "xwd", "convert"});
    if (!ready) qWarning("%s", qPrintable(desktop().error));
    qputenv("QT_QPA_PLATFORM", ready ? "xcb" : "offscreen");
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        TrayTest::nameApplication();
        TrayTest::useTestSkinStyle();
        DiagnosticsXTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    desktop().stop();
    return result;
}
#include "DiagnosticsXTest.moc"
