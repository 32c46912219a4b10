// Where the tray's windows may go: the shell's edge and the work area of a
// screen (as geometry tables and on two offscreen screens), whole logical
// pixels inside device pixels at whole and fractional ratios, the model's
// roomFor (screen under the pointer, frame margins, the inset falling back
// to the margins alone) and placeWindow's limit of two identical puts.
#include "TwoScreens.h"
#include "tray/model/Tray.h"
#include "tray/model/TrayPlacement.h"
#include "tray/shell/DevicePixels.h"

#include <QCursor>
#include <QGuiApplication>
#include <QRasterWindow>
#include <QScreen>

#include <memory>

namespace {

const QRect KScreen(0, 0, 1920, 1080);

// A point outside every screen.
const QPoint KNowhere(-5000, -5000);

}  // namespace

class TrayPlacementTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Tray> mTray;

private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::screens().size(), 2);
        QVERIFY(TrayTest::screenNamed("left") && TrayTest::screenNamed("right"));
        mTray = std::make_unique<Tray>();
    }

    void edgeOfGeometry_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<int>("edge");
        QTest::newRow("work area is the screen") << KScreen << 8;
        QTest::newRow("menu bar") << QRect(0, 25, 1920, 1055) << 1;
        QTest::newRow("menu bar and a bottom dock") << QRect(0, 25, 1920, 985) << 8;
        QTest::newRow("left dock wider than the menu bar") << QRect(80, 25, 1840, 1055) << 2;
        QTest::newRow("right dock") << QRect(0, 25, 1860, 1055) << 4;
        QTest::newRow("top equals bottom") << QRect(0, 30, 1920, 1020) << 8;
        QTest::newRow("top equals left") << QRect(30, 30, 1890, 1050) << 1;
        QTest::newRow("left equals right") << QRect(30, 0, 1860, 1080) << 2;
        QTest::newRow("inverted work area") << QRect(QPoint(100, 100), QPoint(50, 900)) << 8;
        QTest::newRow("work area off the screen") << QRect(80, 25, 1920, 1055) << 8;
        QTest::newRow("null work area") << QRect() << 8;
    }
    void edgeOfGeometry() {
        QFETCH(QRect, available);
        QFETCH(int, edge);
        QCOMPARE(TrayPlacement::edgeOf(KScreen, available), edge);
        // The same on a screen that does not start at the origin.
        const QPoint shift(1920, -300);
        if (!available.isNull())
            QCOMPARE(TrayPlacement::edgeOf(KScreen.translated(shift), available.translated(shift)), edge);
    }

    void roomOfGeometry_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<int>("edge");
        QTest::addColumn<QRect>("room");
        const QRect menuBar(0, 25, 1920, 1055);
        QTest::newRow("a sound work area is kept") << menuBar << 2 << menuBar;
        // Reported 80 px to the right of where it can be: same size, moved on.
        const QRect shifted(80, 25, 1840, 1055);
        QTest::newRow("off-screen, left shell: top right")
            << shifted.translated(80, 0) << 2 << QRect(80, 0, 1840, 1055);
        QTest::newRow("off-screen, top shell: bottom left")
            << shifted.translated(80, 0) << 1 << QRect(0, 25, 1840, 1055);
        QTest::newRow("off-screen, bottom shell: top left")
            << shifted.translated(80, 0) << 8 << QRect(0, 0, 1840, 1055);
        QTest::newRow("off-screen, right shell: top left")
            << shifted.translated(80, 0) << 4 << QRect(0, 0, 1840, 1055);
        QTest::newRow("wider and taller than the screen") << QRect(-10, -10, 4000, 3000) << 8 << KScreen;
        QTest::newRow("inverted: the whole screen")
            << QRect(QPoint(100, 100), QPoint(50, 50)) << 1 << KScreen;
        QTest::newRow("null: the whole screen") << QRect() << 8 << KScreen;
    }
    void roomOfGeometry() {
        QFETCH(QRect, available);
        QFETCH(int, edge);
        QFETCH(QRect, room);
        QCOMPARE(TrayPlacement::roomOf(KScreen, available, edge), room);
    }

    void screensAndNoScreen() {
        QCOMPARE(TrayPlacement::edgeOn(nullptr), 8);
        QCOMPARE(TrayPlacement::roomOn(nullptr), QRect(QPoint(0, 0), QPoint(-1, -1)));
        QScreen* right = TrayTest::screenNamed("right");
        QCOMPARE(TrayPlacement::edgeOn(right), 8);
        QCOMPARE(TrayPlacement::roomOn(right), QRect(1920, 0, 1280, 800));
        QCOMPARE(TrayPlacement::margin(), 15);
        QCOMPARE(TrayPlacement::shellEdge(), 8);
    }

    // roomFor: the screen under the pointer, else the window's, else the
    // primary one; the room less the frame and the edge, or less the frame
    // alone when the edge would turn it inside out.
    void roomFor_data() {
        QTest::addColumn<QPoint>("pointer");
        QTest::addColumn<QString>("windowScreen");  // empty: no window
        QTest::addColumn<bool>("framed");
        QTest::addColumn<int>("edge");
        QTest::addColumn<QRect>("screenRoom");
        QTest::addColumn<bool>("edgeTaken");
        const QRect left(0, 0, 1920, 1080);
        const QRect right(1920, 0, 1280, 800);
        QTest::newRow("pointer on the second screen")
            << QPoint(2000, 100) << "left" << false << 20 << right << true;
        QTest::newRow("pointer nowhere, window's screen")
            << KNowhere << "right" << false << 20 << right << true;
        QTest::newRow("pointer nowhere, no window: primary") << KNowhere << "" << false << 20 << left << true;
        QTest::newRow("framed window") << QPoint(10, 10) << "left" << true << 12 << left << true;
        QTest::newRow("edge past half the height")
            << QPoint(2000, 10) << "right" << true << 401 << right << false;
        QTest::newRow("edge past half, no window")
            << QPoint(2000, 10) << "" << false << 700 << right << false;
        QTest::newRow("no edge") << QPoint(10, 10) << "" << false << 0 << left << true;
    }
    void roomFor() {
        QFETCH(QPoint, pointer);
        QFETCH(QString, windowScreen);
        QFETCH(bool, framed);
        QFETCH(int, edge);
        QFETCH(QRect, screenRoom);
        QFETCH(bool, edgeTaken);
        QCursor::setPos(pointer);
        QCOMPARE(QCursor::pos(), pointer);
        std::unique_ptr<QRasterWindow> window;
        QMargins frame;
        if (!windowScreen.isEmpty()) {
            window = std::make_unique<QRasterWindow>();
            window->setScreen(TrayTest::screenNamed(windowScreen));
            if (!framed) window->setFlag(Qt::FramelessWindowHint);
        }
        const QRect room = mTray->roomFor(window.get(), edge);
        if (window) frame = window->frameMargins();
        if (framed) QVERIFY(!frame.isNull());  // the offscreen frame, so the margins show
        const int e = edgeTaken ? edge : 0;
        QCOMPARE(room, screenRoom.adjusted(frame.left() + e, frame.top() + e, -frame.right() - e,
                                           -frame.bottom() - e));
    }

    // Whole logical pixels inside device pixels: the rectangle, and that
    // every window Qt would place in it (position and size each rounded to
    // device pixels) lies inside the device pixels, at its corners too.
    void logicalInsideDevice_data() {
        QTest::addColumn<QRect>("device");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QPoint>("nativeOrigin");
        QTest::addColumn<QPoint>("logicalOrigin");
        QTest::addColumn<QRect>("logical");
        QTest::newRow("ratio 1: the same pixels")
            << QRect(0, 24, 1280, 676) << 1.0 << QPoint() << QPoint() << QRect(0, 24, 1280, 676);
        QTest::newRow("1.5: a spare pixel at the far edges")
            << QRect(0, 0, 1280, 700) << 1.5 << QPoint() << QPoint() << QRect(0, 0, 852, 466);
        // 854 logical pixels would let a window at 1 of 853 end at 1282.
        QTest::newRow("1.5, an odd width")
            << QRect(0, 0, 1281, 701) << 1.5 << QPoint() << QPoint() << QRect(0, 0, 853, 466);
        QTest::newRow("1.5, less a frame of 1, 20, 1, 1")
            << QRect(1, 20, 1278, 679) << 1.5 << QPoint() << QPoint() << QRect(1, 14, 851, 451);
        QTest::newRow("2: exact, odd edges inwards")
            << QRect(1, 21, 1277, 659) << 2.0 << QPoint() << QPoint() << QRect(1, 11, 638, 329);
        QTest::newRow("1.25 on a second screen") << QRect(1920, 10, 1600, 890) << 1.25 << QPoint(1920, 0)
                                                 << QPoint(1280, 0) << QRect(1280, 8, 1279, 711);
        QTest::newRow("empty") << QRect(10, 10, 0, 5) << 1.5 << QPoint() << QPoint() << QRect();
        QTest::newRow("no ratio") << QRect(0, 0, 100, 100) << 0.0 << QPoint() << QPoint() << QRect();
    }
    void logicalInsideDevice() {
        QFETCH(QRect, device);
        QFETCH(double, ratio);
        QFETCH(QPoint, nativeOrigin);
        QFETCH(QPoint, logicalOrigin);
        QFETCH(QRect, logical);
        const QRect room = DevicePixels::logicalInside(device, ratio, nativeOrigin, logicalOrigin);
        QCOMPARE(room, logical);
        if (room.isEmpty()) return;
        // Qt's rounding of a window's logical geometry to device pixels.
        const auto onDevice = [&](int at, int length, int logicalFrom, int nativeFrom) {
            const int start = nativeFrom + qRound((at - logicalFrom) * ratio);
            return std::make_pair(start, start + qRound(length * ratio));
        };
        for (int w : {room.width(), room.width() - 1, 1})
            for (int x : {room.left(), room.left() + room.width() - w}) {
                const auto [from, to] = onDevice(x, w, logicalOrigin.x(), nativeOrigin.x());
                QVERIFY2(from >= device.left() && to <= device.left() + device.width(),
                         qPrintable(QStringLiteral("x %1 w %2: %3..%4").arg(x).arg(w).arg(from).arg(to)));
            }
        for (int h : {room.height(), room.height() - 1, 1})
            for (int y : {room.top(), room.top() + room.height() - h}) {
                const auto [from, to] = onDevice(y, h, logicalOrigin.y(), nativeOrigin.y());
                QVERIFY2(from >= device.top() && to <= device.top() + device.height(),
                         qPrintable(QStringLiteral("y %1 h %2: %3..%4").arg(y).arg(h).arg(from).arg(to)));
            }
    }

    void roomForNotAWindow() {
        QCursor::setPos(10, 10);
        QObject notAWindow;
        QCOMPARE(mTray->roomFor(&notAWindow, 5), QRect(5, 5, 1910, 1070));
    }

    // The same rectangle at the same scale goes on twice, then is ignored
    // until the rectangle or the scale changes.
    void placeWindowRepeats() {
        QRasterWindow window;
        window.setFlag(Qt::FramelessWindowHint);
        window.setScreen(TrayTest::screenNamed("left"));
        const QRect a(100, 100, 300, 200);
        int puts = 0;
        auto put = [&](const QRect& r) {
            window.setGeometry(0, 0, 10, 10);  // what the system might have made of it
            mTray->placeWindow(&window, r.x(), r.y(), r.width(), r.height());
            if (window.geometry() == r) ++puts;
            return window.property("vyPutTries").toInt();
        };
        QCOMPARE(put(a), 1);
        QCOMPARE(put(a), 2);
        QCOMPARE(put(a), 2);
        QCOMPARE(puts, 2);
        const QRect b = a.translated(1, 0);
        QCOMPARE(put(b), 1);
        QCOMPARE(put(a), 1);
        QCOMPARE(puts, 4);
        QCOMPARE(window.property("vyPutRect").toRect(), a);
        QCOMPARE(window.property("vyPutScale").toDouble(), 1.0);

        // Another scale: the same rectangle applies again.
        QCOMPARE(put(a), 2);
        window.setScreen(TrayTest::screenNamed("right"));
        QCOMPARE(window.devicePixelRatio(), 2.0);
        QCOMPARE(put(a), 1);
        QCOMPARE(window.property("vyPutScale").toDouble(), 2.0);
    }

    void placeWindowRefuses_data() {
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("h");
        QTest::newRow("zero width") << 0 << 100;
        QTest::newRow("negative height") << 100 << -1;
    }
    void placeWindowRefuses() {
        QFETCH(int, w);
        QFETCH(int, h);
        QRasterWindow window;
        window.setGeometry(5, 5, 50, 50);
        mTray->placeWindow(&window, 100, 100, w, h);
        QCOMPARE(window.geometry(), QRect(5, 5, 50, 50));
        QVERIFY(!window.property("vyPutTries").isValid());
        QObject notAWindow;
        mTray->placeWindow(&notAWindow, 1, 1, 10, 10);
        mTray->placeWindow(nullptr, 1, 1, 10, 10);
        QVERIFY(!notAWindow.property("vyPutRect").isValid());
    }
};

TWO_SCREEN_TEST_MAIN(TrayPlacementTest)

#include "TrayPlacementTest.moc"
