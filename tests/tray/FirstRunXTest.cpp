// A first launch, seen from outside and from inside.
//
// FirstRunX: the real Tavro program from the application bundle on its own X
// desktop (Xvfb with openbox), in the test's own network namespace (its
// engine runs in the tablet's mode, whose LAN beacon must stay inside), on a
// simulated macOS 14 that has granted every permission and with nothing
// stored yet. The engine starts with "--setup-mode"; on its replies and
// xdotool clicks at the buttons the wizard reports as clickable (their
// rectangles come from its "setup-hit" lines; each click comes the moment
// the pointer arrives) the wizard walks capture, accessibility, network
// discovery, direct access and the microphone (skipped) to "Setup
// Complete"; after its 2000 ms hold setup/complete and the four
// capabilities are stored, and the Guide plays over the status item. An
// `xwd -root` picture of every step must hold more than a handful of
// colours. Also the first start on an X screen grown for a separate display,
// whose output has no CRTC, through the wizard, the Guide and the menu to a
// Mode choice (GrownScreenToTheMenuAndAModeChoice, below), and the port
// held at the first start.
//
// InstallPictures: the menu's microphone row and the wizard's microphone
// card over the real model, offscreen, each while an installation it
// started runs through the system tool stand-ins (held at "Preparing
// components…" by the world's install.json) and after it failed; their
// words are checked and each picture must hold more than 200 colours.
// "Not now" then ends the wizard's step without calling the microphone
// ready. TAVRO_TEST_SKIN picks the skin.
//
// TAVRO_FIRSTRUN_SHOTS keeps the pictures in that folder; otherwise they go
// with the test's private folder.
#include "MenuWindow.h"
#include "PersonsTray.h"
#include "TrayLogCapture.h"
#include "TrayProcess.h"
#include "TrayTestEnv.h"
#include "WindowChecks.h"
#include "XDesk.h"
#include "XPeek.h"
#include "tests/support/OwnNetwork.h"
#include "tests/tray/QuietLink.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/Tray.h"
#include "tray/shell/Settings.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"
#include "tray/shell/host/EngineHost.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpSocket>
#include <QTest>

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

using TrayTest::KFewColours;
using TrayTest::lastRects;
using TrayTest::PersonsTray;
using TrayTest::RectsLine;
using XDesk::colourCount;
using XDesk::KWaitMs;
using XDesk::rootPicture;
using XDesk::spinUntil;
using XDesk::tool;

// The whole walk, the desktop and the Guide included.
constexpr int KWalkLimitMs = 90000;
// The wizard's rectangles, and a window's picture, count as settled once
// they have not changed for this long (the wizard reports its rectangles
// every 100 ms and logs only changes; a progress bar eases over 260 ms).
constexpr int KSettledMs = 400;
// The wizard's hold on its completion screen.
constexpr int KCompletionHoldMs = 2000;
// How long the Guide's timeline plays, from its first frame to its end.
constexpr double KGuideSeconds = 8.2;

QString shotFolder() {
    const QString keep = qEnvironmentVariable("TAVRO_FIRSTRUN_SHOTS");
    return keep.isEmpty() ? TrayTest::root().path() : keep;
}

// Removes a picture unless the pictures are kept.
void dropShot(const QString& path) {
    if (qEnvironmentVariableIsEmpty("TAVRO_FIRSTRUN_SHOTS")) QFile::remove(path);
}

// ---- The desktop ----------------------------------------------------------------

// The screen as the X server has it now: the root window's pixels (`xwd
// -root` would compose a window of another visual by its whole rectangle,
// garbling the Guide's shaped 32-bit window where it does not cover the
// screen).
QImage screenNow() {
    return XPeek::rootImage();
}

// The absolute rectangle of the first window of that size in the X tree.
QRect windowOfSize(const QSize& size) {
    QString tree;
    tool({"xwininfo", "-root", "-tree"}, &tree);
    static const QRegularExpression geometry(
        QStringLiteral("(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)"));
    for (auto it = geometry.globalMatch(tree); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.captured(1).toInt() == size.width() && m.captured(2).toInt() == size.height())
            return QRect(m.captured(3).toInt(), m.captured(4).toInt(), size.width(), size.height());
    }
    return QRect();
}

// ---- The wizard's reports in the tray log --------------------------------------

// The real tray on the desktop, followed through its log.
class FirstRunTray {
public:
    explicit FirstRunTray(const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        process = std::make_unique<TrayTest::TrayProcess>(args, env);
    }

    QString log() const { return process->log(); }
    std::string trail() const { return log().right(3000).toStdString(); }

    // Waits for a line matching pattern in the log past from.
    bool waitFor(const QString& pattern, qsizetype from = 0, int limitMs = KWaitMs) const {
        const QRegularExpression re(pattern);
        return spinUntil([&] { return re.match(log().mid(from)).hasMatch(); }, limitMs);
    }

    // The wizard's rectangles once they have held still, reported after the
    // log position from, and accepted by want; an empty list at the deadline.
    QList<QRectF> settledRects(qsizetype from, const std::function<bool(const QList<QRectF>&)>& want) {
        RectsLine seen;
        QElapsedTimer still;
        still.start();
        QList<QRectF> result;
        spinUntil([&] {
            const RectsLine now = lastRects(log());
            if (now.end != seen.end) {
                seen = now;
                still.restart();
                return false;
            }
            if (seen.end <= from || still.elapsed() < KSettledMs || !want(seen.rects)) return false;
            result = seen.rects;
            return true;
        });
        return result;
    }

    // Clicks at a point of the screen the moment the pointer arrives there,
    // as a person may: the overlay's input shape already holds the reported
    // rectangles. *clickedAt: where the log stood right before the click;
    // clock starts right before it.
    bool clickAt(const QPoint& at, qsizetype* clickedAt, QElapsedTimer* clock, QString* why) {
        if (tool({"xdotool", "mousemove", "--sync", "2", "2"}) != 0)
            return note(why, "xdotool mousemove failed");
        *clickedAt = log().size();
        clock->start();
        return XDesk::clickOnArrival(at) || note(why, "xdotool click failed");
    }

    static bool note(QString* why, const char* text) {
        *why = QLatin1String(text);
        return false;
    }

    std::unique_ptr<TrayTest::TrayProcess> process;
};

// The stored settings of the private world.
QString settingsPath() {
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Orvane/Orvane Mirror.conf");
}

// The command line of this process's child with that program name.
QString childCommandLine(qint64 parent, const QString& program) {
    QDir proc(QStringLiteral("/proc"));
    for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 2 || fields[1].toLongLong() != parent) continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        if (!args.isEmpty() && args[0].endsWith("/" + program.toUtf8()))
            return QString::fromUtf8(args.join(' ')).trimmed();
    }
    return QString();
}

// Whether the picture shows the Guide's light at the status item: the lens
// flare that lights when the arrow reaches its tip. Counted as warm orange
// pixels in the top strip: the drawing arrow with its ember gives about 800,
// the flare at its height about 1800.
constexpr int KFlareLight = 1200;
bool showsFlare(const QImage& screen) {
    int warm = 0;
    for (int y = 0; y < std::min(screen.height(), 160); ++y)
        for (int x = 0; x < screen.width(); ++x) {
            const QColor c = screen.pixelColor(x, y);
            if (c.red() > 200 && c.green() > 90 && c.green() < 230 && c.blue() < 120) ++warm;
        }
    return warm > KFlareLight;
}

// The tray log's time stamp, in seconds, of the first line matching pattern;
// -1 when there is none.
double logTime(const QString& log, const QString& pattern) {
    const QRegularExpression re(QStringLiteral("\\[ *([\\d.]+)\\][^\\n]*") + pattern);
    const QRegularExpressionMatch m = re.match(log);
    return m.hasMatch() ? m.captured(1).toDouble() : -1;
}

// One button the walk presses: which of the reported buttons (after the
// close button), the engine's reply that must have come before the step's
// card is shown, and whether the card waited on the engine after the last
// press (its Retry, across the card's whole width, is then not the button).
struct Step {
    const char* name;
    const char* reply;  // empty: none
    int button;
    bool afterBusy;
};

// A first run on macOS 14 with every permission granted: capture and
// accessibility arrive with the engine's first lines, so the capture card
// and the accessibility card each wait only for "Continue".
const Step KWalk[] = {
    {"capture-done", "IPC send: CAP_GRANTED", 0, false},
    {"input-done", "IPC send: INPUT_GRANTED", 0, false},
    {"network", "", 0, false},
    {"network-done", "IPC send: NETWORK_DONE", 0, true},
    {"direct", "", 0, false},
    {"direct-done", "IPC send: STARTED", 0, true},
    {"microphone", "", 1, false},  // Skip, beside Install
    {"microphone-done", "", 0, false},
};

TEST(FirstRunX, RealTrayWalksTheWizardToTheGuide) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KWalkLimitMs);
    const QSize screen(1920, 1080);
    XDesk::Desktop desktop;
    ASSERT_TRUE(
        desktop.start(screen.width(), screen.height(), {"xdotool", "xwd", "xwininfo", "convert", "identify"}))
        << desktop.error.toStdString();

    // The simulated Mac: macOS 14, every permission granted; nothing stored
    // but the engine's port.
    const QString world = qEnvironmentVariable("TAVRO_SIM_DIR");
    TrayTest::writeFile(world + "/system.json", "{\"productVersion\": \"14.4\"}\n");
    TrayTest::writeFile(world + "/permissions.json",
                        "{\"screenCapture\": \"granted\", \"accessibility\": true, \"microphone\": 3}\n");
    const int port = TrayTest::freePort();
    ASSERT_GT(port, 0);
    TrayTest::writeFile(settingsPath(), QStringLiteral("[server]\nport=%1\n").arg(port).toUtf8());

    FirstRunTray tray({"--gfx=raster", "--engine", "--test-pattern", "64x48"});
    ASSERT_TRUE(
        tray.waitFor(QStringLiteral("\\[tray\\] macOS now requires additional permissions, "
                                    "re-entering setup")))
        << tray.trail();
    ASSERT_TRUE(tray.waitFor(QStringLiteral("\\[host\\] connected to tray IPC"))) << tray.trail();
    const QString engine = childCommandLine(tray.process->pid(), QStringLiteral("TavroServer"));
    EXPECT_TRUE(engine.split(QLatin1Char(' ')).contains(QLatin1String("--setup-mode")))
        << engine.toStdString();
    EXPECT_TRUE(engine.contains(QStringLiteral(" -p %1 ").arg(port))) << engine.toStdString();

    // The panel at the screen's right edge, the whole screen high.
    QRect window;
    ASSERT_TRUE(spinUntil([&] {
        return (window = windowOfSize({760, screen.height()})).isValid();
    })) << tray.trail();
    EXPECT_EQ(window.right(), screen.width() - 1);

    // Pictures of the whole screen, kept once ready(now) says the
    // screen shows what the picture is for (read straight from the X server
    // until then, several times a second); the picture and the area it is
    // about must each hold more than a handful of colours.
    int shots = 0;
    using Ready = std::function<bool(const QImage&)>;
    const auto picture = [&](const QString& name, const QRect& area, const Ready& ready) {
        const QString path = QStringLiteral("%1/firstrun-%2-%3.png")
                                 .arg(shotFolder())
                                 .arg(++shots, 2, 10, QLatin1Char('0'))
                                 .arg(name);
        int reads = 0;
        int unread = 0;
        const bool shown = spinUntil([&] {
            const QImage now = screenNow();
            ++reads;
            if (now.isNull()) ++unread;
            return !now.isNull() && ready(now);
        });
        EXPECT_TRUE(shown) << name.toStdString() << ": not shown in " << reads << " reads of the screen ("
                           << unread << " unreadable)";
        int colours = -1;  // stays so when no picture was made
        rootPicture(path, &colours);
        const QImage kept(path);
        EXPECT_GT(colours, KFewColours) << name.toStdString();
        EXPECT_GT(kept.isNull() ? 0 : colourCount(kept.copy(area)), KFewColours)
            << name.toStdString() << ": nothing drawn there";
        dropShot(path);
    };
    // The wizard's panel once it has stayed the same for a while: the intro
    // (whose parts pause between them) and the card's changes have played.
    const QRect panel = window.adjusted(380, 0, 0, 0);
    const auto settled = [&] {
        auto last = std::make_shared<QImage>();
        auto still = std::make_shared<QElapsedTimer>();
        return Ready([=](const QImage& now) {
            const QImage part = now.copy(panel);
            if (part != *last) {
                *last = part;
                still->start();
                return false;
            }
            return still->elapsed() >= KSettledMs;
        });
    };

    // Each step: the engine's reply first where the card waits for one,
    // then the card's buttons reported after it and held still; the press
    // moves the wizard on.
    qsizetype from = 0;
    qsizetype replyAt = 0;  // the engine's replies come in order
    QList<QRectF> pressedRects;
    qreal askWidth = 0;
    QElapsedTimer sincePress;  // from right before the last press
    for (const Step& step : KWalk) {
        SCOPED_TRACE(step.name);
        if (*step.reply) {
            const QString reply = QLatin1String(step.reply);
            ASSERT_TRUE(tray.waitFor(QRegularExpression::escape(reply), replyAt)) << tray.trail();
            replyAt = tray.log().indexOf(reply, replyAt);
            from = std::max(from, replyAt);
        }
        // A card's Continue is as wide as the button it asked with.
        const QList<QRectF> rects = tray.settledRects(from, [&](const QList<QRectF>& r) {
            if (r.size() < 2 + step.button || r == pressedRects) return false;
            return !step.afterBusy || r[1].width() <= askWidth;
        });
        ASSERT_GE(rects.size(), 2 + step.button) << tray.trail();
        ASSERT_EQ(rects[0], QRectF(701, 60, 30, 30)) << "the close button moved";
        const QRectF button = rects[1 + step.button];
        picture(QLatin1String(step.name), panel, settled());
        const QPoint at = window.topLeft() + button.center().toPoint();
        QString why;
        ASSERT_TRUE(tray.clickAt(at, &from, &sincePress, &why)) << why.toStdString() << "\n" << tray.trail();
        pressedRects = rects;
        askWidth = button.width();
    }

    // "Setup Complete": no button but the close button; then, after the
    // hold, the stored completion and the exit.
    const QList<QRectF> complete =
        tray.settledRects(from, [](const QList<QRectF>& r) { return r.size() == 1; });
    ASSERT_EQ(complete.size(), 1) << tray.trail();
    picture(QStringLiteral("complete"), panel, settled());
    QSettings stored(settingsPath(), QSettings::IniFormat);
    ASSERT_TRUE(spinUntil([&] {
        stored.sync();
        return stored.value(QStringLiteral("setup/complete")).toBool();
    })) << tray.trail();
    // Counted from before the press that entered the completion screen, so
    // never shorter than the hold; a coarse Qt timer, which may fire up to
    // 5 % early.
    EXPECT_GE(sincePress.elapsed(), KCompletionHoldMs * 95 / 100);
    EXPECT_EQ(stored.value(QStringLiteral("setup/completedCapabilities")).toInt(), 15);
    EXPECT_FALSE(tray.log().contains(QLatin1String("[setup] waiting for exit assets")));

    // The Guide: its window comes up and its arrow reaches up to the status
    // item, where the flare lights; at the end of its timeline it goes.
    ASSERT_TRUE(tray.waitFor(QStringLiteral("ui +guide watching"))) << tray.trail();
    ASSERT_TRUE(tray.waitFor(QStringLiteral("ui +guide expose exposed=1"))) << tray.trail();
    picture(QStringLiteral("guide"), QRect(screen.width() - 500, 0, 500, 250),
            [](const QImage& now) { return showsFlare(now); });
    ASSERT_TRUE(tray.waitFor(QStringLiteral("ui +guide [^\\n]*visible=0"), 0, 15000)) << tray.trail();
    // It played its whole timeline (an item it could not point at would
    // have ended it at once, with an alert).
    const double shown = logTime(tray.log(), QStringLiteral("ui +guide expose exposed=1"));
    const double gone = logTime(tray.log(), QStringLiteral("ui +guide [^\\n]*visible=0"));
    EXPECT_GE(gone - shown, KGuideSeconds * 0.95) << tray.trail();
    EXPECT_FALSE(tray.log().contains(QLatin1String("[tray] ERROR")));

    // The next engine leaves setup mode; the tray quits in order.
    tray.process->signal(SIGTERM);
    EXPECT_EQ(tray.process->waitExit(), 0);
    const QString log = tray.log();
    EXPECT_TRUE(log.contains(QLatin1String("loopDetected=0")));
    EXPECT_EQ(shots, int(std::size(KWalk)) + 2);
}

// ---- The port held at the first start --------------------------------------------

// Where the wizard's line for entering the phase ends in the log, after
// the position from; -1 when it does not come.
qsizetype phaseEntered(const FirstRunTray& tray, int phase, const char* name, qsizetype from) {
    const QRegularExpression line(
        QStringLiteral("setup phase %1 \\(%2\\)[^\\n]*\\n").arg(phase).arg(QLatin1String(name)));
    qsizetype end = -1;
    spinUntil([&] {
        const QRegularExpressionMatch m = line.match(tray.log(), from);
        if (m.hasMatch()) end = m.capturedEnd();
        return m.hasMatch();
    });
    return end;
}

// The first start of a person's machine (the default world: no macOS
// version, so the wizard opens at the microphone step) while another program
// holds the engine's port: the engine that comes back from the capture step
// is told to serve and reports the conflict, and the wizard turns to its
// port step, which names the holder, with Force Quit and Retry. Once the
// person has freed the port, Retry starts the engine and the wizard goes on
// through the microphone step to its end.
TEST(FirstRunX, PortHeldAtTheFirstStartGetsThePortStep) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KWalkLimitMs);
    const QSize screen(1600, 900);
    XDesk::Desktop desktop;
    ASSERT_TRUE(desktop.start(screen.width(), screen.height(), {"xdotool", "xwininfo", "socat"}))
        << desktop.error.toStdString();
    // Another program on the engine's default port.
    auto holder = std::make_unique<XDesk::LoggedChild>(
        std::vector<std::string>{"socat", "TCP-LISTEN:5901,reuseaddr,fork", "SYSTEM:true"},
        TrayTest::root().path() + QStringLiteral("/socat.log"));
    ASSERT_TRUE(spinUntil([] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, 5901);
        return probe.waitForConnected(200);
    })) << holder->output().toStdString();

    FirstRunTray tray({"--gfx=raster"});
    const QRect window = TrayTest::wizardPanel(screen);
    ASSERT_TRUE(window.isValid()) << tray.trail();
    // The holder named, and the port step instead of the microphone's card:
    // the close button, Force Quit and Retry.
    ASSERT_TRUE(tray.waitFor(QStringLiteral("\\[tray\\] port conflict: socat \\(PID \\d+\\) by user ")))
        << tray.trail();
    qsizetype from = phaseEntered(tray, Tray::PhasePort, "Port conflict", 0);
    ASSERT_GT(from, 0) << tray.trail();
    EXPECT_TRUE(tray.log().contains(QLatin1String("IPC send: PORT_CONFLICT 5901")));
    const QList<QRectF> port = tray.settledRects(from, [](const QList<QRectF>& r) { return r.size() == 3; });
    ASSERT_EQ(port.size(), 3) << tray.trail();
    EXPECT_EQ(port[0], TrayTest::KWizardClose);

    // The person quits the other program and presses Retry; each later
    // button once its card is shown.
    holder.reset();
    QElapsedTimer clock;
    QString why;
    const auto press = [&](const QRectF& button) {
        return tray.clickAt(window.topLeft() + button.center().toPoint(), &from, &clock, &why);
    };
    ASSERT_TRUE(press(port[2])) << why.toStdString();
    ASSERT_TRUE(tray.waitFor(QStringLiteral("IPC send: STARTED"), from)) << tray.trail();
    from = phaseEntered(tray, Tray::PhasePortDone, "Port done", from);
    ASSERT_GT(from, 0) << tray.trail();
    struct Next {
        int buttons;  // reported with the close button
        int press;
        int phase;
        const char* name;
    };
    // Continue to the microphone's card, its Skip, its Continue.
    for (const Next& next :
         {Next{2, 1, Tray::PhaseAudio, "Remote Mic"}, Next{3, 2, Tray::PhaseAudioDone, "Remote Mic done"},
          Next{2, 1, Tray::PhaseComplete, "Complete"}}) {
        SCOPED_TRACE(next.name);
        const QList<QRectF> rects =
            tray.settledRects(from, [&](const QList<QRectF>& r) { return r.size() == next.buttons; });
        ASSERT_EQ(rects.size(), next.buttons) << tray.trail();
        ASSERT_TRUE(press(rects[next.press])) << why.toStdString();
        from = phaseEntered(tray, next.phase, next.name, from);
        ASSERT_GT(from, 0) << tray.trail();
    }
    ASSERT_TRUE(tray.waitFor(QStringLiteral("setup phase 0 \\(None\\): setup complete"), from))
        << tray.trail();
    QSettings stored(settingsPath(), QSettings::IniFormat);
    EXPECT_TRUE(stored.value(QStringLiteral("setup/complete")).toBool());
    // Served since the retry; never taken for a missing permission.
    const QString log = tray.log();
    EXPECT_EQ(log.count(QLatin1String("IPC send: PORT_CONFLICT")), 1);
    EXPECT_FALSE(log.contains(QLatin1String("CAP_NEEDED")));
    tray.process->signal(SIGTERM);
    EXPECT_EQ(tray.process->waitExit(), 0);
}

// ---- A first start on a grown screen ---------------------------------------------

// Where the skin audit's baseline of the menu with one client puts the item
// of that text, in the menu's coordinates (the audit holds its baselines to
// the real layout); invalid when it has none.
QRect baselineItem(const QString& text) {
    QFile file(QStringLiteral(QT_TESTCASE_SOURCEDIR "/diagnostics/baselines/mac/stage-one-client.mac.json"));
    if (!file.open(QIODevice::ReadOnly)) return QRect();
    const QJsonObject dump = QJsonDocument::fromJson(file.readAll()).object();
    for (const QJsonValue& v : dump.value(QLatin1String("items")).toArray()) {
        const QJsonObject item = v.toObject();
        if (item.value(QLatin1String("text")).toString() == text)
            return QRect(item.value(QLatin1String("x")).toInt(), item.value(QLatin1String("y")).toInt(),
                         item.value(QLatin1String("w")).toInt(), item.value(QLatin1String("h")).toInt());
    }
    return QRect();
}

// The menu's window while it shows (its laid-out size, on the screen);
// invalid when it does not show within the wait.
QRect shownMenu(const PersonsTray& tray, const QRect& screen) {
    QRect menu;
    spinUntil([&] { return (menu = MenuWindow::shown(tray.log(), 1, screen).rect).isValid(); });
    return menu;
}

// Whether the menu stands at the item: right above or below it (the item
// may sit a few pixels inside its panel) and over its columns.
bool atTheItem(const QRect& menu, const QRect& item) {
    const int gap = std::max(item.top() - menu.bottom() - 1, menu.top() - item.bottom() - 1);
    return menu.isValid() && gap >= 0 && gap <= 8 && menu.left() <= item.right() &&
           menu.right() >= item.left();
}

std::string text(const QRect& r) {
    return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()).toStdString();
}

// A person's first start on an X screen grown for a separate display as
// the README says: Xvfb started at 3200 x 1200 and shrunk to 1280 x 800
// with `xrandr --fb`, so that its only output has no CRTC and RandR lists
// no monitor (Qt reports a 0x0 screen); openbox with trayer along the
// bottom edge, reserving nothing; the tray from the bundle with its
// defaults, as a person (no passwd entry) in a network of its own. The
// wizard stands at the right edge of the work area, still once at rest;
// Skip and Get Started end it; the Guide plays in its band above trayer's
// panel at the status item as it is (not made anew, as an item that could
// not be pointed at would be), and a click on the item ends it and opens
// the menu at the item. With the tablet's client connected, a click on "Use As Separate
// Display" closes the menu, which stays closed through the display's change
// until the next click on the item opens it there. The tray runs on
// throughout and quits in order.
TEST(FirstRunX, GrownScreenToTheMenuAndAModeChoice) {
    if (!Tavro::testing::inOwnNetwork())
        return Tavro::testing::rerunInOwnNetwork(
            KWalkLimitMs, Tavro::testing::rightsWanted(Tavro::testing::NamespaceRights::Person));
    QElapsedTimer road;
    road.start();
    const QSize size(1280, 800);
    const QRect screen(QPoint(), size);
    XDesk::Desktop desktop;
    ASSERT_TRUE(desktop.start(3200, 1200, {"xdotool", "xwininfo", "xrandr", "trayer"}))
        << desktop.error.toStdString();
    // Shrunk below its start size, the only output keeps no CRTC (xrandr
    // says so with an error of RandR's, and fails).
    tool({"xrandr", "--fb", QStringLiteral("%1x%2").arg(size.width()).arg(size.height())});
    QString monitors;
    tool({"xrandr", "--listmonitors"}, &monitors);
    ASSERT_TRUE(monitors.startsWith(QLatin1String("Monitors: 0"))) << monitors.toStdString();
    QString root;
    tool({"xwininfo", "-root"}, &root);
    ASSERT_TRUE(root.contains(QLatin1String("Width: 1280")) && root.contains(QLatin1String("Height: 800")))
        << root.toStdString();
    tavro_test::Child trayer({"trayer"});
    ASSERT_TRUE(XDesk::waitPlain([] { return XPeek::owned("_NET_SYSTEM_TRAY_S0"); })) << "no trayer";

    PersonsTray tray(QStringLiteral(TAVRO_BUNDLE_DIR));
    // The microphone step (close, Install, Skip), its panel at the right
    // edge of the work area: the whole screen, as trayer reserves nothing.
    const QList<QRectF> offer = tray.restingButtons(0, 3, 60000);
    ASSERT_EQ(offer.size(), 3) << tray.trail();
    const QRect wizard = TrayTest::wizardPanel(size);
    QString tree;
    tool({"xwininfo", "-root", "-tree"}, &tree);
    ASSERT_TRUE(wizard.isValid()) << tree.toStdString() << tray.trail();
    // At rest the wizard is not placed anew: no exposure of its window for
    // a second (sized to nothing on each of its placements, it had four).
    const qsizetype restAt = tray.log().size();
    QTest::qWait(1000);
    EXPECT_LE(tray.log().mid(restAt).count(QRegularExpression(QStringLiteral("ui +setup expose"))), 1)
        << tray.trail();
    qsizetype clickedAt = 0;
    QString why;
    ASSERT_TRUE(tray.clickOverlay(wizard.topLeft() + offer[2].center().toPoint(), &clickedAt, &why))
        << why.toStdString();
    const QList<QRectF> done = tray.restingButtons(clickedAt, 2);
    ASSERT_EQ(done.size(), 2) << tray.trail();
    const QRect panel = XDesk::waitWindow(QStringLiteral("\\(\"panel\" \"trayer\"\\)"));
    const QRect item = XDesk::waitWindow(QStringLiteral("\"Orvane Mirror\"\\)  2[0-4]x2[0-4]\\+"));
    ASSERT_TRUE(panel.isValid() && panel.contains(item)) << text(panel) << " " << text(item);
    ASSERT_TRUE(tray.clickOverlay(wizard.topLeft() + done[1].center().toPoint(), &clickedAt, &why))
        << why.toStdString();

    // The Guide in its band right above the panel, playing: shown and not
    // gone, the item as it was.
    ASSERT_TRUE(tray.waitFor(QStringLiteral("ui +guide expose exposed=1"), clickedAt)) << tray.trail();
    const QRect band = XDesk::waitWindow(
        QStringLiteral("\\(\"Tavro\" \"Orvane Mirror\"\\)\\s+%1x\\d+\\+").arg(size.width()));
    EXPECT_EQ(band.bottom() + 1, panel.top()) << text(band);
    EXPECT_TRUE(screen.contains(band)) << text(band);
    static const QRegularExpression guideGone(QStringLiteral("ui +guide [^\\n]*visible=0"));
    EXPECT_FALSE(guideGone.match(tray.log(), clickedAt).hasMatch()) << "the Guide ended at once\n"
                                                                    << tray.trail();
    EXPECT_EQ(tray.log().count(QLatin1String("createStatusItem")), 1) << tray.trail();

    // A click on the item (the pointer coming from the screen's middle),
    // after which the menu shows at the item; *at: the log's end before it.
    const auto clickItem = [&](qsizetype* at) {
        *at = tray.log().size();
        return WindowChecks::pointerTo(screen.center()) && XDesk::clickOnArrival(item.center());
    };
    const QString menuUp = QStringLiteral("I tray +menu up");
    qsizetype itemAt = 0;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(clickItem(&itemAt));
    ASSERT_TRUE(tray.waitFor(menuUp, itemAt)) << tray.trail();
    const qint64 firstMenuMs = clock.elapsed();
    ASSERT_TRUE(tray.waitFor(guideGone.pattern(), itemAt)) << tray.trail();
    const QRect ready = shownMenu(tray, screen);
    EXPECT_TRUE(atTheItem(ready, item)) << text(ready) << " for the item " << text(item);
    EXPECT_TRUE(screen.contains(ready)) << text(ready);
    ASSERT_EQ(tool({"xdotool", "key", "Escape"}), 0);
    ASSERT_TRUE(tray.waitFor(QStringLiteral("I tray +menu down"), itemAt)) << tray.trail();

    // The tablet's client; once its display has settled the menu, opened
    // by a click, shows the Mode section.
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(QStringLiteral(TABLET_CLIENT_PATH), {"--seconds", "120", "127.0.0.1:5901"});
    ASSERT_TRUE(client.waitForStarted());
    const qsizetype connectedAt = tray.log().size();
    ASSERT_TRUE(tray.waitFor(QStringLiteral("IPC send: CLIENT_CONNECTED 1"), connectedAt)) << tray.trail();
    ASSERT_TRUE(tray.waitFor(
        QStringLiteral("display state changed underneath us: enabled=1 mirror=1 [^\\n]*outcome=converged"),
        connectedAt))
        << tray.trail();
    ASSERT_TRUE(clickItem(&itemAt));
    ASSERT_TRUE(tray.waitFor(menuUp, itemAt)) << tray.trail();
    const QRect connected = shownMenu(tray, screen);
    ASSERT_TRUE(atTheItem(connected, item)) << text(connected) << " for the item " << text(item);
    const QRect separate = baselineItem(QStringLiteral("Use As Separate Display"));
    ASSERT_TRUE(separate.isValid());
    ASSERT_EQ(connected.width(), 298) << "the audit's baseline is of a menu 298 wide";

    // The Mode choice closes the menu; through the display's change and
    // well past it nothing opens the menu again.
    const qsizetype choseAt = tray.log().size();
    ASSERT_TRUE(XDesk::clickOnArrival(connected.topLeft() + separate.center()));
    ASSERT_TRUE(tray.waitFor(QStringLiteral("I tray +menu down"), choseAt)) << tray.trail();
    ASSERT_TRUE(tray.waitFor(QStringLiteral("state 2 mirror-mode "), choseAt)) << tray.trail();
    ASSERT_TRUE(tray.waitFor(
        QStringLiteral("display state changed underneath us: enabled=1 mirror=0 [^\\n]*outcome=converged"),
        choseAt))
        << tray.trail();
    QTest::qWait(1000);
    EXPECT_EQ(tray.log().mid(choseAt).count(QRegularExpression(menuUp)), 0) << tray.trail();
    EXPECT_FALSE(MenuWindow::shown(tray.log(), 1, screen).rect.isValid());

    // The next click on the item opens it, at the item.
    clock.restart();
    ASSERT_TRUE(clickItem(&itemAt));
    ASSERT_TRUE(tray.waitFor(menuUp, itemAt)) << tray.trail();
    const qint64 againMs = clock.elapsed();
    const QRect again = shownMenu(tray, screen);
    EXPECT_TRUE(atTheItem(again, item)) << text(again) << " for the item " << text(item);
    tool({"xrandr", "--listmonitors"}, &monitors);
    std::printf(
        "[first run, grown screen] wizard %s, Guide band %s, item %s; menu %s (%lld ms after the click), "
        "with the client %s, after the Mode choice %s (%lld ms after the next click); %lld ms in all\n"
        "%s",
        text(wizard).c_str(), text(band).c_str(), text(item).c_str(), text(ready).c_str(),
        static_cast<long long>(firstMenuMs), text(connected).c_str(), text(again).c_str(),
        static_cast<long long>(againMs), static_cast<long long>(road.elapsed()), qPrintable(monitors));

    client.kill();
    client.waitForFinished(5000);
    ASSERT_TRUE(tray.running()) << tray.trail();
    EXPECT_EQ(tray.quit(), 0) << tray.trail();
}

// ---- Pictures of an installation ------------------------------------------------

QString skinName() {
    const QString name = qEnvironmentVariable("TAVRO_TEST_SKIN");
    return name.isEmpty() ? QStringLiteral("mac") : name;
}

// The engine's start line as its tray channel writes it.
QString startedLine() {
    return QStringList{QStringLiteral("STARTED"), QStringLiteral("192.0.2.7"),
                       QStringLiteral("5901"),    QStringLiteral("studio"),
                       QStringLiteral("1"),       QStringLiteral("MacBookPro18,1")}
        .join(QLatin1Char('\t'));
}

// Every text an item and what it holds show, rich text as its source.
QStringList textsIn(QQuickItem* root) {
    QStringList all;
    QList<QQuickItem*> items{root};
    for (qsizetype i = 0; i < items.size(); ++i) {
        QQuickItem* item = items[i];
        if (!item->isVisible() || item->opacity() <= 0) continue;
        const QVariant text = item->property("text");
        if (text.isValid() && !text.toString().isEmpty()) all << text.toString();
        items += item->childItems();
    }
    return all;
}

// The innermost shown item of that name.
QQuickItem* itemNamed(QQuickWindow* window, const char* name) {
    QQuickItem* found = nullptr;
    QList<QQuickItem*> items{window->contentItem()};
    for (qsizetype i = 0; i < items.size(); ++i) {
        QQuickItem* item = items[i];
        if (!item->isVisible()) continue;
        if (item->objectName() == QLatin1String(name) && item->width() > 0 && item->height() > 0)
            found = item;
        items += item->childItems();
    }
    return found;
}

QPoint centreOf(const QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

bool hasTextStarting(const QStringList& texts, const QString& start) {
    for (const QString& t : texts)
        if (t.startsWith(start)) return true;
    return false;
}

// A window's picture with its words, glyphs and rows drawn has more colours
// than this.
constexpr int KManyColours = 200;

class InstallPictures : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::instance().clear();
        const SkinDefs::Definition* definition = SkinDefs::byName(skinName());
        ASSERT_TRUE(definition);
        shellSkin = std::make_unique<Skin>(*definition, Skin::Shell);
        nightSkin = std::make_unique<Skin>(*definition, Skin::Night);
        store = std::make_unique<DebugStore>();
        tray = std::make_unique<Tray>();
        host = std::make_unique<EngineHost>();
        context.tray = tray.get();
        context.engine = host.get();
        context.debugStore = store.get();
        context.link = TrayTest::quietEngineLink();
        Wiring::connectAll(context);
        tray->createIcon();

        qml = std::make_unique<QQmlApplicationEngine>();
        Skins::install(qml.get(), skinName());
        Glyphs::install(qml.get());
        qml->rootContext()->setContextProperty(QStringLiteral("backend"), tray.get());
        qml->rootContext()->setContextProperty(QStringLiteral("debugStore"), store.get());
        qml->rootContext()->setContextProperty(QStringLiteral("skin"), shellSkin.get());
        menu = qobject_cast<QQuickWindow*>(build(QStringLiteral("Tray"), shellSkin.get()));
        wizard = qobject_cast<QQuickWindow*>(build(QStringLiteral("Setup"), nightSkin.get(), 0.05));
        ASSERT_TRUE(menu && wizard);
        tray->setEngine(qml.get());
        // A tablet connected: the menu shows the microphone's row.
        host->inject(startedLine());
        host->inject(QStringLiteral("CLIENT_CONNECTED 1"));
    }

    void TearDown() override {
        // The failure report runs on a thread of its own; the installer has
        // ended with its failure.
        EXPECT_TRUE(spinUntil([] { return Tray::installWorkersRunning() == 0; }, 60000));
        for (QProcess* process : tray->findChildren<QProcess*>())
            if (process->state() != QProcess::NotRunning && !process->waitForFinished(10000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        tray->setMenuShow(false);
        qml.reset();
        tray.reset();
        host.reset();
        QFile::remove(qEnvironmentVariable("TAVRO_SIM_DIR") + QStringLiteral("/install.json"));
    }

    QObject* build(const QString& name, Skin* skin, double timeScale = 1) {
        auto* child = new QQmlContext(qml->rootContext(), qml.get());
        child->setContextProperty(QStringLiteral("skin"), skin);
        QQmlComponent component(qml.get(), QUrl(QStringLiteral("qrc:/qml/%1.qml").arg(name)),
                                QQmlComponent::PreferSynchronous);
        if (!component.isReady()) {
            ADD_FAILURE() << name.toStdString() << ": " << component.errorString().toStdString();
            return nullptr;
        }
        QObject* made = component.beginCreate(child);
        made->setParent(child);
        if (timeScale != 1) made->setProperty("timeScale", timeScale);
        component.completeCreate();
        return made;
    }

    QQuickItem* audioCard() const { return wizard->findChild<QQuickItem*>(QStringLiteral("audioCard")); }

    // The wizard rests on the phase: its intro played, its cards shown and
    // its scroll glided to the card in focus after the intro.
    bool wizardRestsAt(int phase) const {
        const QQuickItem* view = wizard->findChild<QQuickItem*>(QStringLiteral("view"));
        return wizard->property("phase").toInt() == phase && !wizard->property("introRunning").toBool() &&
               wizard->property("stepsOpacity").toDouble() > 0.99 && view &&
               std::abs(view->property("contentY").toDouble() - wizard->property("wantedScroll").toDouble()) <
                   0.5;
    }

    // The menu open, pictured once it has settled.
    QImage menuPicture() {
        if (!menu->isVisible()) tray->setMenuShow(false);
        tray->setMenuShow(true);
        EXPECT_TRUE(spinUntil([&] { return menu->isExposed(); }));
        return settledPicture(menu);
    }

    // The window's picture once it has stayed the same for a while: its
    // layouts have placed the last change and its animations (a progress
    // bar easing to its stage, the scroll gliding to the card) have ended.
    static QImage settledPicture(QQuickWindow* window) {
        QImage last = window->grabWindow();
        QElapsedTimer unchanged;
        unchanged.start();
        const bool settled = spinUntil([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            const QImage now = window->grabWindow();
            if (now != last) {
                last = now;
                unchanged.restart();
            }
            return unchanged.elapsed() >= KSettledMs;
        });
        EXPECT_TRUE(settled) << qPrintable(window->objectName()) << " kept changing";
        return last;
    }

    // The picture kept as <name>.png; it must hold many colours.
    void keep(const QImage& picture, const QString& name) {
        ASSERT_FALSE(picture.isNull()) << name.toStdString();
        const QString path = QStringLiteral("%1/%2.png").arg(shotFolder(), name);
        picture.save(path);
        EXPECT_GT(colourCount(picture), KManyColours) << name.toStdString();
        dropShot(path);
    }

    std::unique_ptr<Skin> shellSkin, nightSkin;
    std::unique_ptr<DebugStore> store;
    std::unique_ptr<Tray> tray;
    std::unique_ptr<EngineHost> host;
    TrayContext context;
    std::unique_ptr<QQmlApplicationEngine> qml;
    QQuickWindow* menu = nullptr;
    QQuickWindow* wizard = nullptr;
};

// The menu's row starts an installation, and the wizard's Install button
// another one; each is held at its third stage for a while, then fails.
TEST_F(InstallPictures, MenuRowAndWizardCardWhileInstallingAndAfterAFailure) {
    ASSERT_EQ(tray->remoteMicSupport(), int(Tavro::MacAudioSupport::State::Install));
    ASSERT_TRUE(tray->remoteMicPackaged());
    // The package's first script holds after its first word for a while,
    // then fails at its second.
    TrayTest::writeFile(
        qEnvironmentVariable("TAVRO_SIM_DIR") + QStringLiteral("/install.json"),
        "{\"hangAt\": \"configuring-files\", \"hangMs\": 6000, \"failAt\": \"stopping-service\"}\n");
    const QString setting = QStringLiteral("Setting up Orvane Microphone");
    const QString stage = QStringLiteral("Preparing components…");
    const QString failed = QStringLiteral("Orvane Microphone could not be installed. Try again. Details: ~/");
    const auto stageReached = [&](int wanted) {
        return spinUntil([&] { return tray->remoteMicInstallStage() == wanted; }, 30000);
    };

    // The menu (no wizard runs: its status item opens it), where the row
    // offers the installation and a click starts it.
    menuPicture();
    QQuickItem* row = itemNamed(menu, "tray.remoteMic.support");
    ASSERT_TRUE(row) << textsIn(menu->contentItem()).join('|').toStdString();
    QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, centreOf(row));
    ASSERT_TRUE(tray->remoteMicInstalling());

    // Installing: the row shows the stage's words and takes no click.
    ASSERT_TRUE(stageReached(Tray::RemoteMicInstallConfiguring));
    const QImage menuInstalling = menuPicture();
    QStringList texts = textsIn(menu->contentItem());
    ASSERT_EQ(tray->remoteMicInstallStage(), Tray::RemoteMicInstallConfiguring) << "held too briefly";
    EXPECT_TRUE(texts.contains(setting)) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(stage)) << texts.join('|').toStdString();
    EXPECT_FALSE(itemNamed(menu, "tray.remoteMic.support"));
    keep(menuInstalling, QStringLiteral("install-menu-%1-installing").arg(skinName()));

    // Failed: the failure's sentence with the way to its log, and the row
    // offers the installation again.
    ASSERT_TRUE(stageReached(Tray::RemoteMicInstallFailed));
    ASSERT_TRUE(tray->remoteMicInstallCanRetry());
    const QImage menuFailed = menuPicture();
    texts = textsIn(menu->contentItem());
    EXPECT_TRUE(texts.contains(QStringLiteral("Set up Orvane Microphone"))) << texts.join('|').toStdString();
    EXPECT_TRUE(hasTextStarting(texts, failed)) << texts.join('|').toStdString();
    EXPECT_FALSE(texts.contains(setting));
    EXPECT_TRUE(itemNamed(menu, "tray.remoteMic.support"));
    keep(menuFailed, QStringLiteral("install-menu-%1-failed").arg(skinName()));
    tray->setMenuShow(false);
    ASSERT_TRUE(spinUntil([] { return Tray::installWorkersRunning() == 0; }, 60000));

    // The wizard at its microphone step, as a first run reaches it; its
    // Install button starts the installation.
    tray->setSetupPendingCapabilities(15);
    tray->setPhase(Tray::PhaseAudio);
    ASSERT_TRUE(spinUntil([&] { return wizardRestsAt(Tray::PhaseAudio); }));
    QQuickItem* install = audioCard()->property("actionButton").value<QQuickItem*>();
    ASSERT_TRUE(install && install->isVisible());
    wizard->grabWindow();
    QTest::mouseClick(wizard, Qt::LeftButton, Qt::NoModifier, centreOf(install));
    ASSERT_EQ(tray->setupPhase(), int(Tray::PhaseAudioBusy));
    ASSERT_TRUE(tray->remoteMicInstalling());

    // Installing: the card's title and words follow the stage, with its
    // progress.
    ASSERT_TRUE(stageReached(Tray::RemoteMicInstallConfiguring));
    const QImage cardInstalling = settledPicture(wizard);
    texts = textsIn(audioCard());
    ASSERT_EQ(tray->remoteMicInstallStage(), Tray::RemoteMicInstallConfiguring) << "held too briefly";
    EXPECT_TRUE(texts.contains(setting)) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(stage)) << texts.join('|').toStdString();
    EXPECT_DOUBLE_EQ(audioCard()->property("busyProgress").toDouble(), 0.34);
    EXPECT_FALSE(texts.contains(QStringLiteral("Try again")));
    keep(cardInstalling, QStringLiteral("install-wizard-%1-installing").arg(skinName()));

    // Failed: the sentence, "Try again" and "Not now", no progress; the
    // step stays.
    ASSERT_TRUE(stageReached(Tray::RemoteMicInstallFailed));
    const QImage cardFailed = settledPicture(wizard);
    texts = textsIn(audioCard());
    EXPECT_TRUE(hasTextStarting(texts, failed)) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Try again"))) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Not now"))) << texts.join('|').toStdString();
    EXPECT_FALSE(texts.contains(stage));
    EXPECT_LT(audioCard()->property("busyProgress").toDouble(), 0);
    keep(cardFailed, QStringLiteral("install-wizard-%1-failed").arg(skinName()));
    EXPECT_EQ(tray->setupPhase(), int(Tray::PhaseAudioBusy));

    // "Not now" ends the step without calling the microphone ready.
    QQuickItem* notNow = audioCard()->property("busySecondaryButton").value<QQuickItem*>();
    ASSERT_TRUE(notNow && notNow->isVisible());
    QTest::mouseClick(wizard, Qt::LeftButton, Qt::NoModifier, centreOf(notNow));
    ASSERT_EQ(tray->setupPhase(), int(Tray::PhaseAudioDone));
    settledPicture(wizard);
    texts = textsIn(audioCard());
    EXPECT_TRUE(texts.contains(QStringLiteral("Get Started"))) << texts.join('|').toStdString();
    EXPECT_FALSE(texts.contains(QStringLiteral("Orvane Microphone is ready.")))
        << texts.join('|').toStdString();
}

// An installer that the watchdog gave up on runs on as root; until it ends
// the menu's row takes no click and the wizard's "Try again" shows that it
// waits ("Please wait…", disabled, a click starts nothing); then both offer
// the installation again.
TEST_F(InstallPictures, RetryWaitsWhileAnAbandonedInstallerRuns) {
    constexpr int KWatchdogMs = 700;
    tray->setInstallLimits(60000, KWatchdogMs);
    TrayTest::writeFile(qEnvironmentVariable("TAVRO_SIM_DIR") + QStringLiteral("/install.json"),
                        "{\"hangAt\": \"configuring-files\", \"skip\": [\"configuring-files\"], "
                        "\"hangMs\": 10000}\n");
    // The menu's row starts it; the watchdog gives up on it.
    menuPicture();
    QQuickItem* row = itemNamed(menu, "tray.remoteMic.support");
    ASSERT_TRUE(row);
    QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, centreOf(row));
    ASSERT_TRUE(tray->remoteMicInstalling());
    ASSERT_TRUE(
        spinUntil([&] { return tray->remoteMicInstallStage() == Tray::RemoteMicInstallFailed; }, 30000));
    ASSERT_TRUE(tray->remoteMicInstallCanRetry());
    ASSERT_TRUE(tray->remoteMicInstallerWaiting()) << "the hanging installer ended before the watchdog";
    const QString token = tray->installToken();
    menuPicture();
    EXPECT_TRUE(
        hasTextStarting(textsIn(menu->contentItem()), QStringLiteral("The installer stopped responding")));
    EXPECT_FALSE(itemNamed(menu, "tray.remoteMic.support"));
    tray->setMenuShow(false);

    // The wizard at its microphone step after that failure.
    tray->setSetupPendingCapabilities(15);
    tray->setPhase(Tray::PhaseAudioBusy);
    ASSERT_TRUE(spinUntil([&] { return wizardRestsAt(Tray::PhaseAudioBusy); }));
    QQuickItem* retry = audioCard()->property("retryButton").value<QQuickItem*>();
    ASSERT_TRUE(retry);
    settledPicture(wizard);
    ASSERT_TRUE(tray->remoteMicInstallerWaiting()) << "held too briefly";
    EXPECT_TRUE(retry->isVisible());
    EXPECT_FALSE(retry->isEnabled());
    EXPECT_EQ(retry->property("text").toString(), QStringLiteral("Please wait…"));
    EXPECT_TRUE(hasTextStarting(textsIn(audioCard()), QStringLiteral("The installer stopped responding")));
    QTest::mouseClick(wizard, Qt::LeftButton, Qt::NoModifier, centreOf(retry));
    EXPECT_FALSE(tray->remoteMicInstalling());
    EXPECT_EQ(tray->installToken(), token);
    EXPECT_EQ(tray->remoteMicInstallStage(), Tray::RemoteMicInstallFailed);

    // The installer ends on its own: the retry is offered again, and the
    // menu's row once the wizard is gone.
    ASSERT_TRUE(spinUntil([&] { return !tray->remoteMicInstallerWaiting(); }, 30000));
    EXPECT_TRUE(spinUntil([&] { return retry->isEnabled(); }));
    EXPECT_EQ(retry->property("text").toString(), QStringLiteral("Try again"));
    tray->setPhase(Tray::PhaseNone);
    menuPicture();
    EXPECT_TRUE(itemNamed(menu, "tray.remoteMic.support"));
    tray->setMenuShow(false);
}

}  // namespace

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    TrayTest::nameApplication();
    // The install logs go beside the tray log, here inside HOME.
    QDir().mkpath(TrayTest::home() + QStringLiteral("/logs"));
    TrayTest::startLog(TrayTest::home() + QStringLiteral("/logs"));
    const SkinDefs::Definition* definition = SkinDefs::byName(skinName());
    if (definition && !Skins::controlsStyle(*definition).isEmpty())
        QQuickStyle::setStyle(Skins::controlsStyle(*definition));
    return RUN_ALL_TESTS();
}
