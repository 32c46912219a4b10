// Placement on two offscreen screens side by side: centring on the screen
// under the pointer, the setup overlay brought to the pointer's screen and
// moved back to the first by its 0.25 s timer, and the banners' screen
// eligibility and identity.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "tray/shell/NativeHelper.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QQuickWindow>
#include <QScreen>

class NativeScreensTest : public QObject {
    Q_OBJECT

    QScreen* second() const { return QGuiApplication::screens().value(1); }

private slots:
    void initTestCase() {
        TrayTest::startLog(TrayTest::root().path());
        QCOMPARE(QGuiApplication::screens().size(), 2);
    }

    void centreOnThePointersScreen() {
        QWindow w;
        w.resize(300, 200);
        QCursor::setPos(second()->geometry().center());
        NativeHelper::center(&w);
        const QRect a = second()->availableGeometry();
        QCOMPARE(w.x(), int(a.x() + (a.width() - 300) * 0.5));
        QCOMPARE(w.y(), int(a.y() + (a.height() - 200) * 0.5));
        QCursor::setPos(QGuiApplication::screens().first()->geometry().center());
        NativeHelper::center(&w);
        QVERIFY(QGuiApplication::screens().first()->geometry().contains(w.geometry()));
    }

    // Brought to the pointer's screen, then put back on the first screen by
    // the overlay's own timer within 0.25 s.
    void reshowSetupIsUndoneByTheTimer() {
        QQuickWindow overlay;
        overlay.resize(400, 300);
        NativeHelper::styleSetup(&overlay);
        const QRect first = QGuiApplication::screens().first()->geometry();
        QCOMPARE(overlay.x(), first.x() + first.width() - 400);
        QCursor::setPos(second()->geometry().center());
        NativeHelper::reshowSetup();
        const QRect g = second()->geometry();
        QCOMPARE(overlay.x(), g.x() + g.width() - 400);
        QVERIFY(overlay.isVisible());
        QElapsedTimer clock;
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(overlay.x(), first.x() + first.width() - 400, 1000);
        QVERIFY(clock.elapsed() <= 400);
    }

    void eligibilityAndIdentity() {
        QVERIFY(!NativeHelper::statusScreenEligible(nullptr));
        QCOMPARE(NativeHelper::statusScreenIdentity(nullptr), QString());
        for (QScreen* screen : QGuiApplication::screens()) {
            QVERIFY(NativeHelper::statusScreenEligible(screen));
            QCOMPARE(NativeHelper::statusScreenIdentity(screen), screen->name() + QStringLiteral("|||"));
        }
        QVERIFY(NativeHelper::statusScreenIdentity(QGuiApplication::screens()[0]) !=
                NativeHelper::statusScreenIdentity(second()));
    }
};

// Two screens through the offscreen platform's configuration file.
int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    const QString config = TrayTest::root().path() + QStringLiteral("/screens.json");
    TrayTest::writeFile(config, R"({"screens": [
        {"name": "Left", "x": 0, "y": 0, "width": 1024, "height": 768, "logicalDpi": 96, "dpr": 1},
        {"name": "Right", "x": 1024, "y": 0, "width": 800, "height": 600, "logicalDpi": 96, "dpr": 1}]})");
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    NativeScreensTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "NativeScreensTest.moc"
