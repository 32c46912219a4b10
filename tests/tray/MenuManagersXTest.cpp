// The real tray (the bundle's Tavro, on the hardware path over Mesa's
// software rasteriser, where the menu once crashed) beside trayer at the top
// right of a 1280 x 720 screen, under the window manager MENU_TEST_MANAGER
// names ("fluxbox", "icewm"; openbox when unset), at Xft.dpi 144 and then
// 192 (the tray started anew for each, on the same desktop): a click on the
// status item the moment the pointer arrives opens the menu, the menu is
// drawn and the tray lives on with it open, its X window is the size the
// tray laid out (its last "menu size" line in device pixels) and its size
// hints say that size and nothing a manager could multiply; SIGTERM then
// ends the tray in order.
#include "MenuWindow.h"
#include "TrayProcess.h"
#include "XDesk.h"
#include "XPeek.h"

#include <QFile>
#include <QRegularExpression>

namespace {

using TrayTest::TrayProcess;

constexpr QSize KScreen(1280, 720);

XDesk::Manager manager() {
    return XDesk::managerNamed(qEnvironmentVariable("MENU_TEST_MANAGER"));
}

// Whether the process runs (not ended, not a zombie waiting to be reaped).
bool alive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const int end = line.lastIndexOf(')');
    return end > 0 && line.size() > end + 2 && line.at(end + 2) != 'Z';
}

using MenuWindow::laidOut;
using MenuWindow::Shown;
using MenuWindow::shownWindows;

// Waits for a line of the tray's log; the log's end on the test's output
// when it does not come.
bool logged(const TrayProcess& tray, const QString& pattern) {
    if (tray.waitFor(pattern, XDesk::KDesktopWaitMs)) return true;
    qWarning().noquote() << "no" << pattern << "in the tray's log:\n" << tray.log().right(8000);
    return false;
}

// The status item's window in trayer's panel: the tray's window as tall as
// the panel's row; no id when there is none.
Shown iconInThePanel() {
    static const QRegularExpression line(QStringLiteral(
        "^\\s*(0x[0-9a-f]+) \"Orvane Mirror\": \\(\"Tavro\" \"Orvane Mirror\"\\)  ([1-4]\\d)x(2[0-4])"
        "\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)"));
    QString tree;
    XDesk::tool({"xwininfo", "-root", "-tree"}, &tree);
    for (const QString& text : tree.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(text);
        if (m.hasMatch())
            return {m.captured(1), QRect(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(2).toInt(),
                                         m.captured(3).toInt())};
    }
    return {};
}

QString text(const QRect& r) {
    return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

}  // namespace

class MenuManagersXTest : public QObject {
    Q_OBJECT

private slots:
    void menuOpensAtItsOwnSize() {
        XDesk::Desktop desktop;
        QVERIFY2(desktop.start(KScreen.width(), KScreen.height(), {"trayer", "xdotool", "xrdb", "xwininfo"},
                               manager()),
                 qPrintable(desktop.error));
        tavro_test::Child trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                  "--height", "24", "--SetDockType", "true", "--SetPartialStrut", "true",
                                  "--transparent", "false"});
        QVERIFY(XDesk::waitWindow(QStringLiteral("\\(\"panel\" \"trayer\"\\)")).isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));

        for (const int dpi : {144, 192}) {
            const double ratio = dpi / 96.0;
            const QString resources = TrayTest::root().path() + QStringLiteral("/Xresources");
            TrayTest::writeFile(resources, QStringLiteral("Xft.dpi: %1\n").arg(dpi).toUtf8());
            QCOMPARE(XDesk::tool({"xrdb", "-merge", resources}), 0);

            // The engine as a plain server: the tablet's mode would start the
            // LAN beacon on the machine's own network.
            TrayProcess tray(
                {"--gfx=auto", "--set", QStringLiteral("server/port=%1").arg(TrayTest::freePort()), "--set",
                 "setup/complete=true", "--set", "remoteMic/declinedRepair=26.11.17|@0", "--set",
                 "server/compatibilityMode=on", "--engine", "--test-pattern", "64x48"},
                env);
            QVERIFY(logged(tray, QStringLiteral("systemTrayAvailable=1")));
            QVERIFY2(tray.log().contains(QStringLiteral(" dpr=%1 ").arg(ratio)),
                     qPrintable(tray.log().right(3000)));
            // The item in trayer's panel, as tall as the panel's row, once
            // it shows there (the host takes the window in before the tray
            // maps it) where the panel has made room for it: trayer first
            // puts an item it takes in past the panel's end (beyond the
            // screen's right edge) and only then widens the panel.
            Shown icon;
            QVERIFY2(XDesk::spinUntil(
                         [&] {
                             icon = iconInThePanel();
                             return !icon.id.isEmpty() && XPeek::mapState(icon.id.toULong(nullptr, 0)) == 2 &&
                                    QRect(QPoint(), KScreen).contains(icon.rect) &&
                                    XDesk::windowWith(QStringLiteral("\\(\"panel\" \"trayer\"\\)"))
                                        .contains(icon.rect);
                         },
                         XDesk::KDesktopWaitMs),
                     qPrintable(tray.log().right(3000)));

            // A click the moment the pointer arrives from the screen's corner.
            QCOMPARE(XDesk::tool({"xdotool", "mousemove", "--sync", "2", "700"}), 0);
            QVERIFY(XDesk::clickOnArrival(icon.rect.center()));
            QVERIFY(logged(tray, QStringLiteral("menu up")));

            // Its window is the size the tray laid out, in device pixels
            // (the log's latest "menu size" line, which may be written a
            // moment after "menu up"); no window of the tray's is anywhere
            // near 65534 pixels.
            QSize expected;
            Shown menu;
            QList<Shown> shown;
            QVERIFY2(XDesk::spinUntil([&] {
                         const QSize logical = laidOut(tray.log());
                         expected = QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio));
                         // On the screen: the menu draws its first frame
                         // out of sight before it first opens.
                         shown = shownWindows();
                         menu = Shown();
                         for (const Shown& s : shown)
                             if (s.rect.size() == expected && s.rect.intersects(QRect(QPoint(), KScreen)))
                                 menu = s;
                         return !menu.id.isEmpty();
                     }),
                     qPrintable(QStringLiteral("want %1x%2, shown: %3")
                                    .arg(expected.width())
                                    .arg(expected.height())
                                    .arg(shown.isEmpty() ? QString() : text(shown.last().rect))));
            for (const Shown& s : shownWindows())
                QVERIFY2(s.rect.width() <= KScreen.width() && s.rect.height() <= KScreen.height(),
                         qPrintable(text(s.rect)));

            // Drawn, on the screen: its texts and controls, not an empty
            // window; and the tray lives on.
            const QRect onScreen = menu.rect.intersected(QRect(QPoint(), KScreen));
            int colours = 0;
            QVERIFY2(XDesk::spinUntil([&] {
                         const QImage screen = XPeek::rootImage();
                         colours = screen.isNull() ? 0 : XDesk::colourCount(screen.copy(onScreen));
                         return colours >= 16 || !alive(tray.pid());
                     }),
                     qPrintable(QString::number(colours)));
            QVERIFY2(alive(tray.pid()), qPrintable(tray.log().right(2000)));

            QString hints;
            XDesk::tool({"xprop", "-id", menu.id, "WM_NORMAL_HINTS"}, &hints);
            const QString size = QStringLiteral("%1 by %2").arg(expected.width()).arg(expected.height());
            QVERIFY2(hints.contains(QStringLiteral("minimum size: ") + size) &&
                         hints.contains(QStringLiteral("maximum size: ") + size),
                     qPrintable(hints));
            QVERIFY2(
                !hints.contains(QLatin1String("increment")) && !hints.contains(QLatin1String("base size")),
                qPrintable(hints));

            tray.signal(SIGTERM);
            QCOMPARE(tray.waitExit(), 0);
        }
    }
};

TRAY_TEST_MAIN(MenuManagersXTest)
#include "MenuManagersXTest.moc"
