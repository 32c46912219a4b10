// The real tray (the bundle's Tavro) beside tray hosts that come and go, on
// a 1280 x 720 screen:
// - under openbox with no tray host, the status item stands in a window of
//   its own at the top right; trayer, started once the tray runs, takes the
//   item into its panel; trayer ended, the item stands in its own window
//   again; trayer started anew takes it in again;
// - with no window manager and tint2's tray holding the item, jwm starts,
//   takes the tray's selection from tint2 (which lives on) and the item
//   moves into jwm's tray.
// SIGTERM then ends the tray in order.
#include "TrayProcess.h"
#include "XDesk.h"
#include "XPeek.h"

#include <QRegularExpression>

#include <algorithm>
#include <functional>

namespace {

using TrayTest::TrayProcess;

constexpr QSize KScreen(1280, 720);
// The status item's own window at Xft.dpi 96.
constexpr int KItemSide = 24;
constexpr const char* KSelection = "_NET_SYSTEM_TRAY_S0";

// The shown windows of a class (WM_CLASS's class or instance), by id.
QList<unsigned long> shown(const char* option, const char* name) {
    QString ids;
    XDesk::tool({"xdotool", "search", "--onlyvisible", QLatin1String(option), QLatin1String(name)}, &ids);
    QList<unsigned long> out;
    for (const QString& id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        out << id.trimmed().toULong();
    return out;
}

QRect rectOf(unsigned long window) {
    QString info;
    XDesk::tool({"xwininfo", "-id", QString::number(window)}, &info);
    static const QRegularExpression field(
        QStringLiteral(
            "Absolute upper-left X:\\s+(-?\\d+).*Absolute upper-left Y:\\s+(-?\\d+).*Width:\\s+(\\d+)"
            ".*Height:\\s+(\\d+)"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = field.match(info);
    return m.hasMatch() ? QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                                m.captured(4).toInt())
                        : QRect();
}

// The status item stands in its own window: a tray window of the item's
// size at the screen's top right.
bool ownWindowShows() {
    for (const unsigned long w : shown("--classname", "Tavro"))
        if (rectOf(w) == QRect(KScreen.width() - KItemSide, 0, KItemSide, KItemSide)) return true;
    return false;
}

// A tray window shows inside the host: held by it (the test says how).
bool dockedWhere(const std::function<bool(unsigned long)>& held) {
    for (const unsigned long w : shown("--classname", "Tavro"))
        if (held(w)) return true;
    return false;
}

// Inside a shown window of the host's class: trayer's panel, tint2's.
bool dockedInPanel(const char* hostClass) {
    const QList<unsigned long> panels = shown("--class", hostClass);
    return dockedWhere([&](unsigned long w) {
        return std::any_of(panels.begin(), panels.end(),
                           [&](unsigned long p) { return XPeek::within(w, p); });
    });
}

// Inside the window that owns the tray's selection (jwm's tray).
bool dockedInOwner() {
    const unsigned long owner = XPeek::selectionOwner(KSelection);
    return owner && dockedWhere([&](unsigned long w) { return XPeek::within(w, owner); });
}

bool logged(const TrayProcess& tray, const QString& pattern) {
    if (tray.waitFor(pattern, XDesk::KDesktopWaitMs)) return true;
    qWarning().noquote() << "no" << pattern << "in the tray's log:\n" << tray.log().right(6000);
    return false;
}

int count(const QString& text, const QString& needle) {
    return text.count(needle);
}

std::unique_ptr<TrayProcess> startTray() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The engine as a plain server: the tablet's mode would start the LAN
    // beacon on the machine's own network.
    return std::make_unique<TrayProcess>(
        QStringList{"--set", QStringLiteral("server/port=%1").arg(TrayTest::freePort()), "--set",
                    "setup/complete=true", "--set", "remoteMic/declinedRepair=26.11.17|@0", "--set",
                    "server/compatibilityMode=on", "--engine", "--test-pattern", "64x48"},
        env);
}

std::unique_ptr<tavro_test::Child> trayer() {
    return std::make_unique<tavro_test::Child>(std::vector<std::string>{
        "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
        "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false"});
}

const QString KDocked = QStringLiteral("came: the status item docks in it");
const QString KOwnWindow = QStringLiteral("no tray host now: the status item stands in a window of its own");

}  // namespace

class TrayHostsXTest : public QObject {
    Q_OBJECT

private slots:
    void trayerComesGoesAndComesAgain() {
        XDesk::Desktop desktop;
        QVERIFY2(desktop.start(KScreen.width(), KScreen.height(), {"trayer", "xdotool"}),
                 qPrintable(desktop.error));
        std::unique_ptr<TrayProcess> tray = startTray();
        QVERIFY(logged(*tray, QStringLiteral("createStatusItem seed=1 item=fixed-window")));
        QVERIFY(XDesk::spinUntil(ownWindowShows, XDesk::KDesktopWaitMs));

        std::unique_ptr<tavro_test::Child> host = trayer();
        QVERIFY(logged(*tray, KDocked));
        QVERIFY2(XDesk::spinUntil([] { return dockedInPanel("trayer"); }, XDesk::KDesktopWaitMs),
                 qPrintable(tray->log().right(3000)));
        QVERIFY(!ownWindowShows());

        host.reset();
        QVERIFY(logged(*tray, KOwnWindow));
        QVERIFY(XDesk::spinUntil(ownWindowShows, XDesk::KDesktopWaitMs));

        host = trayer();
        QVERIFY(XDesk::spinUntil([&] { return count(tray->log(), KDocked) == 2; }, XDesk::KDesktopWaitMs));
        QVERIFY2(XDesk::spinUntil([] { return dockedInPanel("trayer"); }, XDesk::KDesktopWaitMs),
                 qPrintable(tray->log().right(3000)));
        QVERIFY(!ownWindowShows());

        tray->signal(SIGTERM);
        QCOMPARE(tray->waitExit(), 0);
    }

    void jwmTakesTheTrayFromTint2() {
        XDesk::Desktop desktop;
        QVERIFY2(desktop.start(KScreen.width(), KScreen.height(), {"tint2", "jwm", "xdotool"},
                               XDesk::Manager::None),
                 qPrintable(desktop.error));
        XDesk::LoggedChild tint2({"tint2"}, TrayTest::root().path() + QStringLiteral("/tint2.log"));
        QVERIFY2(XDesk::waitPlain([] { return XPeek::selectionOwner(KSelection) != 0; }),
                 "tint2 hosts no tray");
        const unsigned long tint2Tray = XPeek::selectionOwner(KSelection);
        std::unique_ptr<TrayProcess> tray = startTray();
        QVERIFY(logged(*tray, QStringLiteral("createStatusItem seed=1 item=tray-icon")));
        QVERIFY2(XDesk::spinUntil([] { return dockedInPanel("Tint2"); }, XDesk::KDesktopWaitMs),
                 qPrintable(tray->log().right(3000)));

        XDesk::LoggedChild jwm({"jwm"}, TrayTest::root().path() + QStringLiteral("/jwm.log"));
        QVERIFY2(XDesk::waitPlain([&] {
                     const unsigned long owner = XPeek::selectionOwner(KSelection);
                     return owner != 0 && owner != tint2Tray;
                 }),
                 "jwm took no tray");
        const QString announced =
            QStringLiteral("tray host window=0x%1 ").arg(XPeek::selectionOwner(KSelection), 0, 16) + KDocked;
        QVERIFY(logged(*tray, QRegularExpression::escape(announced)));
        QVERIFY2(XDesk::spinUntil(dockedInOwner, XDesk::KDesktopWaitMs), qPrintable(tray->log().right(3000)));
        QVERIFY(tint2.running());

        tray->signal(SIGTERM);
        QCOMPARE(tray->waitExit(), 0);
    }
};

TRAY_TEST_MAIN(TrayHostsXTest)
#include "TrayHostsXTest.moc"
