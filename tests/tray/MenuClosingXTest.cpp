// How the real program's menu closes under the window manager
// MENU_CLOSE_MANAGER names (openbox when unset; "fluxbox", "icewm",
// "matchbox", "i3-bare": i3 without its bar, "xfwm4": xfwm4 without a
// desktop window), on a 1280 x 720 screen with no tray host, so that the
// status item stands in a window of its own at the top right. Each click
// comes the moment the pointer arrives:
// - opened by a click on the item, the menu closes on Escape pressed
//   through the X server;
// - opened again, it closes on a click on the root window, where nothing
//   else would take the click (nor the keyboard focus);
// - opened again, a click on the item closes it, and it stays closed.
// SIGTERM then ends the tray in order.
#include "MenuWindow.h"
#include "TrayProcess.h"
#include "WindowChecks.h"
#include "XDesk.h"

namespace {

using TrayTest::TrayProcess;

constexpr QSize KScreen(1280, 720);
// A point of the root window on every desktop here: below the item, left
// of the menu, above the panels along the bottom edge.
constexpr QPoint KOnTheRoot(200, 400);

XDesk::Manager manager() {
    return XDesk::managerNamed(qEnvironmentVariable("MENU_CLOSE_MANAGER"));
}

bool logged(const TrayProcess& tray, const QString& pattern) {
    if (tray.waitFor(pattern, XDesk::KDesktopWaitMs)) return true;
    qWarning().noquote() << "no" << pattern << "in the tray's log:\n" << tray.log().right(6000);
    return false;
}

int count(const TrayProcess& tray, const QString& line) {
    return tray.log().count(line);
}

}  // namespace

class MenuClosingXTest : public QObject {
    Q_OBJECT

private slots:
    void escapeTheRootAndTheItemCloseIt() {
        XDesk::Desktop desktop;
        QVERIFY2(desktop.start(KScreen.width(), KScreen.height(), {"xdotool", "xwininfo"}, manager()),
                 qPrintable(desktop.error));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // The engine as a plain server: the tablet's mode would start the
        // LAN beacon on the machine's own network.
        TrayProcess tray({"--set", QStringLiteral("server/port=%1").arg(TrayTest::freePort()), "--set",
                          "setup/complete=true", "--set", "remoteMic/declinedRepair=26.11.17|@0", "--set",
                          "server/compatibilityMode=on", "--engine", "--test-pattern", "64x48"},
                         env);
        QVERIFY(logged(tray, QStringLiteral("item=fixed-window")));
        QVERIFY(logged(tray, QStringLiteral("event loop started")));
        const QRect item = XDesk::waitWindow(QStringLiteral("\"Orvane Mirror\"\\)  24x24\\+"));
        QVERIFY(item.isValid());
        const QRect screen(QPoint(), KScreen);
        QVERIFY2(!item.contains(KOnTheRoot), "the item stands on the root's point");

        // Opens the menu with a click on the item, the pointer coming from
        // the root's point, then closes it as close() does.
        const auto openThenClose = [&](const std::function<bool()>& close, const char* how) {
            const int ups = count(tray, QStringLiteral("menu up")),
                      downs = count(tray, QStringLiteral("menu down"));
            QVERIFY(WindowChecks::pointerTo(KOnTheRoot));
            QVERIFY(XDesk::clickOnArrival(item.center()));
            QVERIFY2(XDesk::spinUntil([&] { return count(tray, QStringLiteral("menu up")) > ups; }), how);
            MenuWindow::Shown menu;
            QVERIFY2(XDesk::spinUntil([&] {
                         menu = MenuWindow::shown(tray.log(), 1, screen);
                         return !menu.id.isEmpty();
                     }),
                     how);
            QVERIFY2(!menu.rect.contains(KOnTheRoot), how);
            QVERIFY(close());
            QVERIFY2(XDesk::spinUntil([&] { return count(tray, QStringLiteral("menu down")) > downs; }),
                     qPrintable(QLatin1String(how) + "\n" + tray.log().right(3000)));
            QVERIFY2(XDesk::spinUntil([&] { return MenuWindow::shown(tray.log(), 1, screen).id.isEmpty(); }),
                     how);
        };
        openThenClose([] { return XDesk::tool({"xdotool", "key", "Escape"}) == 0; }, "Escape");
        if (QTest::currentTestFailed()) return;
        openThenClose([] { return XDesk::clickOnArrival(KOnTheRoot); }, "a click on the root");
        if (QTest::currentTestFailed()) return;
        openThenClose([&] { return XDesk::clickOnArrival(item.center()); }, "a click on the item");
        if (QTest::currentTestFailed()) return;
        // The click that closed it opened nothing again.
        const int ups = count(tray, QStringLiteral("menu up"));
        QTest::qWait(1000);
        QCOMPARE(count(tray, QStringLiteral("menu up")), ups);

        tray.signal(SIGTERM);
        QCOMPARE(tray.waitExit(), 0);
    }
};

TRAY_TEST_MAIN(MenuClosingXTest)
#include "MenuClosingXTest.moc"
