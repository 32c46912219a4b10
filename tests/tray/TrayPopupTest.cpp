// The flyout controller on two offscreen screens: the reopen guard on a
// driven clock, opening and closing for a reason (ignored, refused and
// re-entrant cases with their lines), the content size applied at once or
// after settling, the corner against the icon and the work area, and the
// reason names.
#include "TrayLogCapture.h"
#include "TwoScreens.h"
#include "tray/model/TrayPopup.h"

#include <QGuiApplication>
#include <QRasterWindow>
#include <QScreen>
#include <QSignalSpy>

#include <memory>

namespace {

// One flyout over a plain window, on a clock the test moves.
struct Flyout {
    qint64 clock = 1'000'000;
    QRect icon;
    std::unique_ptr<QRasterWindow> window = std::make_unique<QRasterWindow>();
    TrayPopup popup;

    Flyout() {
        popup.clock = [this] { return clock; };
        popup.iconRect = [this] { return icon; };
        popup.attach(window.get());
    }
};

}  // namespace

class TrayPopupTest : public QObject {
    Q_OBJECT

    QString mLog;

    int linesWith(const QString& needle) const { return TrayTest::logText(mLog).count(needle); }

private slots:
    void initTestCase() {
        const QString path = TrayTest::root().path() + QStringLiteral("/popup.log");
        static QByteArray logArg = "--log-file=" + QFile::encodeName(path);
        static char program[] = "popup-test";
        static char verbose[] = "--verbose";
        static char* argv[] = {program, logArg.data(), verbose, nullptr};
        Diag::start(3, argv);
        mLog = path;
        QCOMPARE(QGuiApplication::screens().size(), 2);
    }

    void attachSetsUpTheWindow() {
        Flyout f;
        QVERIFY(f.window->flags() & Qt::Tool);
        QVERIFY(f.window->flags() & Qt::WindowStaysOnTopHint);
        QVERIFY(f.window->flags() & Qt::FramelessWindowHint);
        QVERIFY(!f.window->isVisible());
        QVERIFY(!f.popup.isOpen());
        f.popup.attach(nullptr);
        QRasterWindow other;
        f.popup.attach(&other);  // the first window stays
        f.popup.setContentSize(120, 80);
        QCOMPARE(f.window->size(), QSize(120, 80));
        QVERIFY(!other.flags().testFlag(Qt::WindowStaysOnTopHint));
        f.window.reset();
        f.popup.open(TrayPopup::AppRequest);  // the window is gone: refused, no crash
        QVERIFY(!f.popup.isOpen());
    }

    // A close by taking the focus followed by the icon's own click must not
    // reopen; a click 300 ms after the close does.
    void reopenGuard() {
        Flyout f;
        QSignalSpy changes(&f.popup, &TrayPopup::openChanged);
        f.popup.setContentSize(300, 200);
        f.popup.toggle(TrayPopup::IconClick);  // never closed: opens
        QVERIFY(f.popup.isOpen());
        f.popup.close(TrayPopup::LostForeground);
        QVERIFY(!f.popup.isOpen());
        f.clock += 100;
        f.popup.toggle(TrayPopup::IconClick);
        QVERIFY(!f.popup.isOpen());
        QCOMPARE(linesWith("toggle refused (icon-click): closed 100ms ago, inside the 300ms reopen guard"),
                 1);
        f.clock += 199;
        f.popup.toggle(TrayPopup::IconClick);
        QVERIFY(!f.popup.isOpen());
        f.clock += 1;
        f.popup.toggle(TrayPopup::IconClick);
        QVERIFY(f.popup.isOpen());
        f.popup.toggle(TrayPopup::IconClick);  // open: closes
        QVERIFY(!f.popup.isOpen());
        QCOMPARE(changes.count(), 4);
        QCOMPARE(changes.at(0).at(0).toBool(), true);
        QCOMPARE(changes.at(1).at(0).toBool(), false);
    }

    void ignoredAndRefused() {
        TrayPopup bare;
        bare.open(TrayPopup::SecondInstance);
        QCOMPARE(linesWith("open refused (second-instance): no window yet"), 1);

        Flyout f;
        f.popup.setContentSize(200, 100);
        f.popup.close(TrayPopup::OtherWindow);
        QCOMPARE(linesWith("close ignored (other-window): not open"), 1);
        f.popup.open(TrayPopup::AppRequest);
        QSignalSpy changes(&f.popup, &TrayPopup::openChanged);
        f.popup.open(TrayPopup::AppRequest);
        QCOMPARE(linesWith("open ignored (app-request): already open"), 1);
        QCOMPARE(changes.count(), 0);

        // Something that reopens the flyout while it is being hidden.
        QObject::connect(f.window.get(), &QWindow::visibleChanged, &f.popup, [&f](bool visible) {
            if (!visible) f.popup.open(TrayPopup::OtherWindow);
        });
        f.popup.close(TrayPopup::Shutdown);
        QVERIFY(!f.popup.isOpen());
        QCOMPARE(linesWith("open refused (other-window): re-entrant"), 1);
        QCOMPARE(linesWith("act popup close (shutdown)"), 1);
    }

    void settledAfterExposure() {
        Flyout f;
        f.popup.setContentSize(200, 100);
        f.popup.open(TrayPopup::AppRequest);
        QTRY_VERIFY(f.window->isExposed());
        QVERIFY(!f.popup.settled());  // exposed, but only just opened
        f.clock += 250;
        QVERIFY(f.popup.settled());
        f.popup.close(TrayPopup::AppRequest);
        f.popup.open(TrayPopup::AppRequest);
        QVERIFY(!f.popup.settled());
    }

    // The first size, while hidden, applies at once; a later one waits for
    // the settle timer and places the flyout anew.
    void contentSize() {
        Flyout f;
        f.icon = QRect(1000, 1056, 24, 24);
        f.window->resize(50, 50);
        f.popup.setContentSize(0, 100);
        f.popup.setContentSize(100, -1);
        QCOMPARE(f.window->size(), QSize(50, 50));
        f.popup.setContentSize(300, 200);
        QCOMPARE(f.window->size(), QSize(300, 200));
        QVERIFY(f.popup.sizeIsRight());
        f.popup.open(TrayPopup::IconClick);
        const QRect first = f.window->geometry();
        QCOMPARE(first, QRect(1024 - 300, 1080 - 15 - 200, 300, 200));

        f.popup.setContentSize(320, 260);
        QCOMPARE(f.window->size(), QSize(300, 200));
        QVERIFY(!f.popup.sizeIsRight());
        QTRY_VERIFY(f.popup.sizeIsRight());
        QCOMPARE(f.window->geometry(), QRect(1024 - 320, 1080 - 15 - 260, 320, 260));
        f.popup.setContentSize(320, 260);  // already right: nothing to do
        QVERIFY(f.popup.sizeIsRight());

        // A display change re-sizes to what the content last asked for.
        f.window->resize(10, 10);
        f.popup.onDisplayChanged("the display's scaling changed");
        QVERIFY(!f.popup.sizeIsRight());
        QTRY_COMPARE(f.window->size(), QSize(320, 260));
        QVERIFY(f.popup.sizeIsRight());
        QVERIFY(
            linesWith("display changed (the display's scaling changed): dpr 1, window 10x10, content wants "
                      "320x260") == 1);
        QVERIFY(linesWith("act popup display-changed (the display's scaling changed)") == 1);
    }

    // Bottom shell on offscreen screens (the work area is the screen, so
    // the icon is always trusted): the corner, never past the icon, inside
    // the room.
    void corner_data() {
        QTest::addColumn<QRect>("icon");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("placed");
        QTest::addColumn<QString>("screen");
        QTest::newRow("icon at x 1000: right edges meet")
            << QRect(1000, 1056, 24, 24) << QSize(300, 200) << QRect(724, 865, 300, 200) << "left";
        QTest::newRow("icon at the far right: the margin")
            << QRect(1890, 1056, 24, 24) << QSize(300, 200) << QRect(1605, 865, 300, 200) << "left";
        QTest::newRow("icon at the far left: kept in the room")
            << QRect(10, 1056, 24, 24) << QSize(300, 200) << QRect(0, 865, 300, 200) << "left";
        QTest::newRow("icon on the second screen")
            << QRect(2500, 776, 24, 24) << QSize(300, 200) << QRect(2224, 585, 300, 200) << "right";
        QTest::newRow("wider and taller than the room")
            << QRect(2500, 776, 24, 24) << QSize(1400, 900) << QRect(1920, 0, 1400, 900) << "right";
        QTest::newRow("no icon: the primary screen's corner")
            << QRect() << QSize(300, 200) << QRect(1605, 865, 300, 200) << "left";
    }
    void corner() {
        QFETCH(QRect, icon);
        QFETCH(QSize, size);
        QFETCH(QRect, placed);
        QFETCH(QString, screen);
        Flyout f;
        f.icon = icon;
        f.popup.setContentSize(size.width(), size.height());
        QCOMPARE(f.popup.findCorner().first, TrayTest::screenNamed(screen));
        QCOMPARE(f.popup.findCorner().second, 8);
        f.popup.open(TrayPopup::IconClick);
        QCOMPARE(f.window->geometry(), placed);
        QCOMPARE(f.popup.room(), TrayTest::screenNamed(screen)->geometry());
        QCOMPARE(f.popup.anchor(), icon.isValid() ? icon : QRect());
        QVERIFY(TrayTest::logText(mLog).contains(
            QStringLiteral("open (icon-click): bottom taskbar, icon %1, at %2,%3 %4x%5")
                .arg(icon.isValid() ? "anchored" : "not on it")
                .arg(placed.x())
                .arg(placed.y())
                .arg(placed.width())
                .arg(placed.height())));
    }

    // A window moved to another screen is followed there, and the content's
    // size is applied again once things settle.
    void followsTheWindowToAnotherScreen() {
        Flyout f;
        f.popup.setContentSize(300, 200);
        f.window->setScreen(TrayTest::screenNamed("right"));
        QVERIFY(linesWith("display changed (moved to another display): dpr 2, window 300x200, content wants "
                          "300x200") >= 1);
        QVERIFY(!f.popup.sizeIsRight());
        QTRY_VERIFY(f.popup.sizeIsRight());
    }

    void reasonNames() {
        const std::pair<int, const char*> names[] = {
            {0, "icon-click"},   {1, "second-instance"}, {2, "app-request"}, {3, "lost-foreground"},
            {4, "other-window"}, {5, "shutdown"},        {9, "shutdown"}};
        for (const auto& [value, text] : names)
            QCOMPARE(TrayPopup::reasonName(TrayPopup::Reason(value)), text);
    }
};

TWO_SCREEN_TEST_MAIN(TrayPopupTest)

#include "TrayPopupTest.moc"
