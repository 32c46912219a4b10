// The flyout on a real X desktop: Xvfb with openbox and a bottom tray host
// (trayer) that reserves its strip. The flyout opens in the bottom right
// corner of the real work area, at the tray icon; an icon reported off the
// strip is not used and the line says where it and the strip are.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "tests/platform/capture/XTestTools.h"
#include "tray/model/TrayPlacement.h"
#include "tray/model/TrayPopup.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>

#include <memory>

namespace {

// The desktop's programs come up in well under a second on a quiet machine
// and much slower on a busy one; every wait ends as soon as it is met.
constexpr int KWaitMs = 30000;
const QColor KFill(0x2a, 0x7f, 0xd4);

class Flat : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), KFill); }
};

QString runText(const std::vector<std::string>& args) {
    std::string out;
    tavro_test::runTool(args, &out);
    return QString::fromStdString(out);
}

bool waitForWindowManager() {
    QDeadlineTimer deadline(KWaitMs);
    while (!deadline.hasExpired()) {
        if (runText({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).contains(QLatin1String("window id")))
            return tavro_test::waitForManagedMaps({}, int(deadline.remainingTime()));
        QThread::msleep(50);
    }
    return false;
}

// The work area the window manager publishes is shorter than the screen:
// a dock's strut is in effect.
bool workAreaShortened(int screenHeight, int waitMs) {
    const QRegularExpression area(QStringLiteral("= -?\\d+, -?\\d+, \\d+, (\\d+)"));
    QDeadlineTimer deadline(waitMs);
    while (!deadline.hasExpired()) {
        const QRegularExpressionMatch m = area.match(runText({"xprop", "-root", "_NET_WORKAREA"}));
        if (m.hasMatch() && m.captured(1).toInt() < screenHeight) return true;
        QThread::msleep(50);
    }
    return false;
}

// A bottom tray host reserving its strip. Now and then trayer comes up
// with its panel never mapped (it then sits idle with no strut in effect);
// a fresh one is started in its place, a bounded number of times.
std::unique_ptr<tavro_test::Child> startTrayHost(int screenHeight) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto trayer = std::make_unique<tavro_test::Child>(std::vector<std::string>{
            "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "24",
            "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false"});
        if (trayer->ok() && workAreaShortened(screenHeight, KWaitMs / 3)) return trayer;
        fprintf(stderr, "trayer attempt %d: no strut in the work area\n", attempt + 1);
    }
    return nullptr;
}

// Where X has the window called name: xwininfo's absolute corner and size.
QRect xGeometry(const QString& name) {
    const QString info = runText({"xwininfo", "-name", name.toStdString()});
    auto number = [&info](const char* label) {
        const QRegularExpression re(QLatin1String(label) + QStringLiteral(":\\s+(-?\\d+)"));
        return re.match(info).captured(1).toInt();
    };
    if (!info.contains(QLatin1String("Absolute upper-left X"))) return QRect();
    return QRect(number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
                 number("Height"));
}

}  // namespace

class TrayPopupXTest : public QObject {
    Q_OBJECT

    QString mLog;

private slots:
    void initTestCase() {
        mLog = TrayTest::startLog(TrayTest::root().path());
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }

    void flyoutAtTheIcon() {
        QScreen* screen = QGuiApplication::primaryScreen();
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), KWaitMs);
        // The tray host's strip leaves the work area.
        QTRY_VERIFY_WITH_TIMEOUT(screen->availableGeometry().height() < screen->geometry().height(), KWaitMs);
        QCOMPARE(TrayPlacement::edgeOn(screen), 8);
        QSystemTrayIcon icon;
        QPixmap picture(22, 22);
        picture.fill(Qt::white);
        icon.setIcon(QIcon(picture));
        icon.show();
        QTRY_VERIFY_WITH_TIMEOUT(icon.geometry().isValid() && icon.geometry().y() > 0, KWaitMs);

        Flat window;
        window.setTitle(QStringLiteral("flyout"));
        TrayPopup popup;
        bool offStrip = false;
        popup.iconRect = [&] { return offStrip ? QRect(900, 500, 24, 24) : icon.geometry(); };
        popup.attach(&window);
        popup.setContentSize(300, 200);
        popup.open(TrayPopup::IconClick);
        const QRect room = screen->availableGeometry();
        QCOMPARE(popup.room(), room);
        QCOMPARE(popup.anchor(), icon.geometry());
        const QRect at = icon.geometry();
        const QRect expected(std::min(room.right() - 300 - 15 + 1, at.right() - 300 + 1),
                             room.bottom() - 15 - 200 + 1, 300, 200);
        QCOMPARE(window.geometry(), expected);
        QVERIFY(expected.right() <= at.right());
        QVERIFY(expected.bottom() < at.top());
        QTRY_VERIFY_WITH_TIMEOUT(window.isExposed(), KWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(xGeometry(QStringLiteral("flyout")), expected, KWaitMs);
        // Drawn where X has it: the root window's pixel at its centre.
        auto drawn = [&] {
            return screen->grabWindow(0, expected.center().x(), expected.center().y(), 1, 1)
                .toImage()
                .pixelColor(0, 0);
        };
        QTRY_COMPARE_WITH_TIMEOUT(drawn(), KFill, KWaitMs);
        QVERIFY(TrayTest::logText(mLog).contains(
            QLatin1String("open (icon-click): bottom taskbar, icon anchored")));

        // An icon reported in the middle of the screen is not trusted.
        popup.close(TrayPopup::AppRequest);
        offStrip = true;
        popup.open(TrayPopup::AppRequest);
        QCOMPARE(popup.anchor(), QRect());
        QCOMPARE(window.geometry(),
                 QRect(room.right() - 300 - 15 + 1, room.bottom() - 15 - 200 + 1, 300, 200));
        const QRect strip(QPoint(0, room.bottom() + 1), screen->geometry().bottomRight());
        QVERIFY2(TrayTest::logText(mLog).contains(
                     QStringLiteral("the icon was not used: it reports 24x24 at 900,500 and the taskbar is "
                                    "%1x%2 at %3,%4")
                         .arg(strip.width())
                         .arg(strip.height())
                         .arg(strip.x())
                         .arg(strip.y())),
                 qPrintable(TrayTest::logText(mLog).right(800)));
        popup.close(TrayPopup::Shutdown);
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    for (const char* tool : {"Xvfb", "openbox", "trayer", "xprop", "xwininfo"})
        if (!tavro_test::haveTool(tool)) {
            fprintf(stderr, "missing tool %s (run scripts/install-deps)\n", tool);
            return 1;
        }
    tavro_test::Xvfb xvfb(1920, 1080);
    if (!xvfb.ok()) return 1;
    tavro_test::Child openbox({"openbox", "--sm-disable"});
    if (!waitForWindowManager()) return 1;
    const std::unique_ptr<tavro_test::Child> trayer = startTrayHost(1080);
    if (!trayer) return 1;
    qputenv("QT_QPA_PLATFORM", "xcb");
    int code = 0;
    {
        QApplication app(argc, argv);
        TrayTest::nameApplication();
        TrayPopupXTest test;
        code = QTest::qExec(&test, argc, argv);
    }
    return code;
}

#include "TrayPopupXTest.moc"
