// The tray on a real X desktop, driven only by the pointer and the keyboard:
// a 1920x1080 Xvfb and openbox inside the test's own network namespace, the
// tray built as start-up builds it (skins, model, debug store, engine host,
// the QML windows, the banners and the wiring) over the real engine, and
// xdotool pressing at the items the menu and the Advanced window name, their
// places read from the X server. Each case runs under both skins.
//
// The drive: the status item opens the menu; the power switch stops and
// starts the engine and shows the model, not the click; with a tablet client
// a zoom tile (the checked one too) asks for a display with a new id, which
// the engine answers, and a slider drag reaches the tablet as a backlight
// level; Settings opens Advanced, where a toggle then Cancel changes nothing,
// typed ports 0 and 70000 never reach the model, and Apply with a new port
// restarts the engine on its new command line; the brand mark's right click
// toggles the Debug window.
//
// The pictures: `xwd -root` through ImageMagick of the menu in each state the
// real engine reaches (stopped, ready, a tablet connected in landscape, with
// warmth, in portrait, the external-client mode) and those it cannot reach
// here: starting and restarting as the engine host reports them, and by the
// engine's own lines waiting for permission, the connect card with the
// beacon on and off, the USB faults 0 to 9 with and without a blocker. Each
// must hold more than a handful of colours, on the whole screen and inside
// the menu. The other windows the same way, each checked inside its own
// rectangle: the menu with the tablet's microphone recording for one app and
// for two and with each display driver route in place of the display block,
// by the engine's own lines; Advanced plain, with the approval note, with
// the restart note of a connected tablet and in the external-client mode;
// the four banner prompts from the engine's presence report; the USB switch
// with and without the blocking app's settings and the USB notice worked
// and failed, built as the tray builds its windows (it never opens them by
// itself); the dialog window with one button and with two.
// TAVRO_MENU_SHOTS keeps them in that folder ("xwd-<skin>-<state>.png");
// otherwise they go with the test's private folder.
//
// The engine runs in the tablet's mode, whose LAN beacon must stay inside a
// network namespace of the test's own; Xvfb runs in there too.
#include "EngineLines.h"
#include "EngineRig.h"
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "XDesk.h"
#include "engine/audio/RemoteMicEngine.h"
#include "engine/core/StatusLines.h"
#include "engine/link/UsbStatus.h"
#include "platform/shell/Process.h"
#include "platform/shell/ShellSim.h"
#include "platform/world/World.h"
#include "shared/DisplayCodec.h"
#include "tests/support/FreePort.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/TabletClient.h"
#include "tray/model/StatusBannerHost.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/UiTrace.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QWidget>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>

namespace {

using TrayTest::displayLine;
using TrayTest::micInUseLine;

using Tavro::testing::TabletClient;

using TrayTest::KFewColours;
using XDesk::colourCount;
using XDesk::KWaitMs;
using XDesk::rootPicture;
using XDesk::spinUntil;
using XDesk::tool;

// One whole case, both engines and every picture included, with room for a
// machine busy with other work (a case takes 30 to 120 s there).
constexpr int KCaseLimitMs = 300000;
// A window counts as drawn once no frame has followed for this long.
constexpr int KQuietMs = 150;

// ---- The desktop of the inner run -------------------------------------------

// Started before the application object connects to it.
XDesk::Desktop& desktop() {
    static XDesk::Desktop d;
    return d;
}

// Where a window's content stands on the screen, as the X server says;
// empty while it is not viewable.
QRect onScreen(const QWindow* window) {
    QString out;
    if (tool({"xwininfo", "-id", QString::number(window->winId())}, &out) != 0) return QRect();
    if (!out.contains(QLatin1String("IsViewable"))) return QRect();
    const auto field = [&out](const char* name) {
        const QRegularExpression re(QLatin1String(name) + QStringLiteral(":\\s*(-?\\d+)"));
        return re.match(out).captured(1).toInt();
    };
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                 field("Height"));
}

// ---- The tray as start-up builds it -------------------------------------------

std::string joined(const QStringList& list) {
    return list.join(QLatin1Char('\n')).toStdString();
}

class XTray {
public:
    // Settings first (the model reads them as it is made), then everything
    // else in start-up's order.
    explicit XTray(const QString& skinArg) {
        logPath = TrayTest::startLog(TrayTest::root().path());
        // The simulated displays settle twenty times faster than real ones.
        TrayTest::writeFile(qEnvironmentVariable("TAVRO_SIM_DIR") + QStringLiteral("/world.json"),
                            "{\"timeFactor\": 0.05}\n");
        Settings& settings = Settings::instance();
        settings.setSetupComplete(true);
        settings.displayMirrorMode = true;
        settings.displayResEnable = true;
        rig = std::make_unique<TrayTest::EngineRig>();
        const auto provider = rig->host.argsProvider;
        rig->host.argsProvider = [this, provider](const QString& socket) {
            const QStringList args = provider(socket);
            commandLines << args.join(QLatin1Char(' '));
            return args;
        };

        skinName = Skins::resolve({QStringLiteral("Tavro"), skinArg});
        const SkinDefs::Definition& definition = *SkinDefs::byName(skinName);
        const QString style = Skins::controlsStyle(definition);
        if (!style.isEmpty()) QQuickStyle::setStyle(style);
        Glyphs::apply(QStringLiteral("auto"));
        appSkin = std::make_unique<Skin>(definition, Skin::App);
        shellSkin = std::make_unique<Skin>(definition, Skin::Shell);
        nightSkin = std::make_unique<Skin>(definition, Skin::Night);

        Tray& tray = rig->tray;
        tray.createIcon();
        qml = std::make_unique<QQmlApplicationEngine>();
        Skins::install(qml.get(), skinName);
        Glyphs::install(qml.get());
        qml->rootContext()->setContextProperty(QStringLiteral("backend"), &tray);
        qml->rootContext()->setContextProperty(QStringLiteral("debugStore"), &rig->store);
        qml->rootContext()->setContextProperty(QStringLiteral("skin"), appSkin.get());
        UiTrace::watchApp();
        menu = qobject_cast<QQuickWindow*>(build(QStringLiteral("Tray"), shellSkin.get()));
        build(QStringLiteral("Setup"), nightSkin.get());
        qml->load(QUrl(QStringLiteral("qrc:/qml/Debug.qml")));
        tray.setEngine(qml.get());
        banner = std::make_unique<StatusBannerHost>(qml.get(), &tray, nullptr);
        rig->context.banner = banner.get();
        rig->wire();
        if (menu) watchFrames(menu);
    }

    ~XTray() {
        if (rig->host.running()) {
            QSignalSpy quitReady(&rig->host, &EngineHost::quitReady);
            rig->host.quit(false);
            spinUntil([&] { return !quitReady.isEmpty(); });
        }
        NativeHelper::hideMenu();
        rig->tray.setAdvShow(false);
        banner.reset();
        qml.reset();
        NativeHelper::removeIcon();
    }

    QString log() const { return TrayTest::logText(logPath); }
    std::string trail() const { return log().right(3000).toStdString(); }
    Tray& tray() { return rig->tray; }
    EngineHost& host() { return rig->host; }
    const QStringList& sent() const { return rig->sent; }
    bool ok() const { return menu && failures.isEmpty(); }

    // ---- Frames ------------------------------------------------------------
    void watchFrames(QQuickWindow* window) {
        if (frames.contains(window)) return;
        frames[window] = 0;
        QObject::connect(window, &QQuickWindow::frameSwapped, &watcher, [this, window] {
            ++frames[window];
            lastFrame.restart();
        });
        // A window built again may come back at the same address.
        QObject::connect(window, &QObject::destroyed, &watcher, [this, window] { frames.remove(window); });
    }
    // Draws the window once more and waits until that frame and any that
    // follow (layouts settling) have reached the screen.
    bool settle(QQuickWindow* window) {
        watchFrames(window);
        const int before = frames.value(window);
        window->update();
        return spinUntil([&] {
            return window->isExposed() && frames.value(window) > before && lastFrame.elapsed() >= KQuietMs;
        });
    }
    // The window's content rectangle on the screen once the window manager
    // has placed it (two reads agree).
    QRect placed(QQuickWindow* window) {
        QRect last;
        QRect now;
        spinUntil([&] {
            now = onScreen(window);
            const bool same = now.isValid() && now == last;
            last = now;
            return same && window->isExposed();
        });
        return now;
    }

    // ---- Items ---------------------------------------------------------------
    // The innermost shown item of that name (a row and the field inside it
    // may share one).
    static QQuickItem* itemIn(QQuickWindow* window, const QString& name) {
        if (!window) return nullptr;
        QQuickItem* found = nullptr;
        QList<QQuickItem*> all{window->contentItem()};
        for (qsizetype i = 0; i < all.size(); ++i) {
            QQuickItem* item = all[i];
            if (!item->isVisible()) continue;
            if (item->objectName() == name && item->width() > 0 && item->height() > 0) found = item;
            all += item->childItems();
        }
        return found;
    }
    // The Advanced window while it is up (its title is hidden, as on the
    // Mac): the one with the Apply button.
    static QQuickWindow* advanced(const QString& apply) {
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (auto* quick = qobject_cast<QQuickWindow*>(w);
                quick && quick->isVisible() && itemIn(quick, apply))
                return quick;
        return nullptr;
    }
    // The copy the Advanced window edits.
    static QObject* advancedCopy(QQuickWindow* window) {
        for (QObject* o : window->findChildren<QObject*>())
            if (QByteArray(o->metaObject()->className()).startsWith("AdvancedModel")) return o;
        return nullptr;
    }

    // ---- The pointer and the keyboard ---------------------------------------
    // Moves the pointer onto the named item (fx of its width along, half its
    // height down) and clicks the button there; false when the item is not
    // on the screen.
    bool click(QQuickWindow* window, const QString& name, int button = 1, qreal fx = 0.5) {
        QPoint at;
        if (!pointAt(window, name, fx, &at)) return false;
        return clickAt(at, button);
    }
    // Moves the pointer there and waits until it is; then, unless button is
    // 0, clicks. xdotool's --sync waits for good when the pointer is there
    // already, so it first steps off the spot.
    bool clickAt(const QPoint& at, int button = 1) {
        QString where;
        tool({"xdotool", "getmouselocation"}, &where);
        if (where.startsWith(QStringLiteral("x:%1 y:%2 ").arg(at.x()).arg(at.y())) &&
            !xdotool({"mousemove", "--sync", QString::number(at.x() + 1), QString::number(at.y())}))
            return false;
        QStringList args{"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())};
        if (button != 0) args << QStringLiteral("click") << QString::number(button);
        return xdotool(args);
    }
    bool xdotool(const QStringList& args) {
        return tool(QStringList{QStringLiteral("xdotool")} + args) == 0 ||
               fail(QStringLiteral("xdotool %1 failed").arg(args.join(QLatin1Char(' '))));
    }
    bool pointAt(QQuickWindow* window, const QString& name, qreal fx, QPoint* at) {
        if (!window || !settle(window)) return fail(QStringLiteral("%1: window not drawn").arg(name));
        QQuickItem* item = itemIn(window, name);
        if (!item) return fail(QStringLiteral("%1: not shown").arg(name));
        const QRect screen = placed(window);
        if (!screen.isValid()) return fail(QStringLiteral("%1: window not on the screen").arg(name));
        const QPointF local = item->mapToScene(QPointF(item->width() * fx, item->height() / 2));
        if (!QRectF(0, 0, window->width(), window->height()).contains(local))
            return fail(QStringLiteral("%1: outside its window").arg(name));
        *at = screen.topLeft() + local.toPoint();
        return true;
    }
    // A click on the status item, the fixed window where no tray host runs.
    bool clickStatusItem() {
        QWidget* item = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("statusItem") && w->isVisible()) item = w;
        if (!item) return fail(QStringLiteral("no status item"));
        QRect r;
        if (!spinUntil([&] { return (r = onScreen(item->windowHandle())).isValid(); }))
            return fail(QStringLiteral("status item not on the screen"));
        return clickAt(r.center());
    }
    // The menu up and drawn: a display change in progress closes it and the
    // model reopens it when the engine has answered; otherwise the status
    // item opens it.
    bool openMenu() {
        spinUntil([&] { return !tray().displayBusy() && (!tray().menuShow() || menu->isVisible()); });
        if (!menu->isVisible() && !clickStatusItem()) return false;
        if (!spinUntil([&] { return menu->isVisible() && NativeHelper::menuIsOpen(); }))
            return fail(QStringLiteral("the menu did not open"));
        if (!settle(menu)) return fail(QStringLiteral("the menu did not draw"));
        return placed(menu).isValid() || fail(QStringLiteral("the menu is not on the screen"));
    }
    bool clickInMenu(const QString& name, int button = 1, qreal fx = 0.5) {
        return openMenu() && click(menu, name, button, fx);
    }

    // ---- Pictures ---------------------------------------------------------------
    // The whole screen with the menu open in its current state.
    void shoot(const QString& state) {
        if (openMenu()) keepPicture(menu, state);
    }
    // The whole screen with another window up, once it has drawn and the
    // window manager has placed it.
    void shootWindow(QQuickWindow* window, const QString& state) {
        if (!window || !settle(window)) {
            fail(state + QStringLiteral(": the window did not draw"));
            return;
        }
        keepPicture(window, state);
    }

    bool fail(const QString& why) {
        failures << why;
        return false;
    }

    // Builds qrc:/qml/<name>.qml in a context of its own with that skin
    // (the app skin by default), as start-up builds its windows; null (and
    // a failure) when it does not load.
    QObject* build(const QString& name, Skin* skin = nullptr) {
        auto* context = new QQmlContext(qml->rootContext(), qml.get());
        context->setContextProperty(QStringLiteral("skin"), skin ? skin : appSkin.get());
        QQmlComponent component(qml.get(), QUrl(QStringLiteral("qrc:/qml/%1.qml").arg(name)),
                                QQmlComponent::PreferSynchronous);
        QObject* object = component.isReady() ? component.create(context) : nullptr;
        if (!object) {
            fail(QStringLiteral("failed to build %1: %2").arg(name, component.errorString()));
            return nullptr;
        }
        object->setParent(context);
        return object;
    }
    // A window made from QML text by the tray's engine (the app skin), as
    // if it were a file of the tray's own folder.
    QQuickWindow* buildFromText(const QByteArray& text, const QString& name) {
        QQmlComponent component(qml.get());
        component.setData(text, QUrl(QStringLiteral("qrc:/qml/%1.qml").arg(name)));
        QObject* object = component.isReady() ? component.create() : nullptr;
        if (!object) {
            fail(QStringLiteral("failed to build %1: %2").arg(name, component.errorString()));
            return nullptr;
        }
        object->setParent(qml.get());
        return qobject_cast<QQuickWindow*>(object);
    }
    StatusBannerHost& bannerHost() { return *banner; }

    QString logPath;
    QString skinName;
    QStringList commandLines;  // every engine start's arguments, joined by blanks
    QStringList failures;
    int shots = 0;
    QQuickWindow* menu = nullptr;

private:
    // `xwd -root` kept as xwd-<skin>-<state>.png; the screen and the
    // window's rectangle on it must each hold more than a handful of
    // colours.
    void keepPicture(QQuickWindow* window, const QString& state) {
        const QRect panel = placed(window);
        const QString keep = qEnvironmentVariable("TAVRO_MENU_SHOTS");
        const QString folder = keep.isEmpty() ? TrayTest::root().path() : keep;
        const QString path = QStringLiteral("%1/xwd-%2-%3.png").arg(folder, skinName, state);
        int colours = 0;
        if (!rootPicture(path, &colours)) {
            fail(state + QStringLiteral(": no picture"));
            return;
        }
        const QImage screen(path);
        const QRect inside = panel & screen.rect();
        const int windowColours = inside.isEmpty() ? 0 : colourCount(screen.copy(inside));
        if (colours <= KFewColours || windowColours <= KFewColours)
            fail(QStringLiteral("%1: %2 colours on the screen, %3 in the window at %4,%5 %6x%7")
                     .arg(state)
                     .arg(colours)
                     .arg(windowColours)
                     .arg(panel.x())
                     .arg(panel.y())
                     .arg(panel.width())
                     .arg(panel.height()));
        if (keep.isEmpty()) QFile::remove(path);
        ++shots;
    }

    std::unique_ptr<TrayTest::EngineRig> rig;
    std::unique_ptr<Skin> appSkin, shellSkin, nightSkin;
    std::unique_ptr<QQmlApplicationEngine> qml;
    std::unique_ptr<StatusBannerHost> banner;
    QObject watcher;  // outlives every window it follows
    QHash<QQuickWindow*, int> frames;
    QElapsedTimer lastFrame;
};

// The engine's start line as its tray channel writes it.
QString startedLine(const Tray& tray, bool beacon) {
    return QStringList{QStringLiteral("STARTED"),
                       tray.realIP(),
                       QString::number(tray.realPort()),
                       QStringLiteral("studio"),
                       beacon ? QStringLiteral("1") : QStringLiteral("0"),
                       QStringLiteral("MacBookPro18,1")}
        .join(QLatin1Char('\t'));
}

QString usbLine(int fault, const char* blocker, const char* blockerName) {
    Tavro::UsbStatus status;
    status.stage = fault ? Tavro::UsbFaulted : Tavro::UsbSearching;
    status.fault = Tavro::UsbFault(fault);
    status.blocker = blocker;
    status.blockerName = blockerName;
    return Tavro::usbStateLine(status);
}

// The engine's presence report: a session held in the background, its
// resume target reachable, with the tablet's sleep and lock flags; or
// nothing held.
QString presenceLine(bool held, bool asleep = false, bool canWake = false, bool locked = false) {
    const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    return QStringLiteral("PRESENCE_SNAPSHOT 1 0 %1 0 %2 %1 0 0 0 - %3 %4 %5")
        .arg(flag(held), held ? QStringLiteral("4660") : QStringLiteral("0"), flag(asleep), flag(canWake),
             flag(locked));
}

// Runs this program as from a bundle carrying the login agent, so that
// Advanced offers the login item and its approval note.
void bundleWithLoginAgent() {
    const QString bundle = TrayTest::root().path() + QStringLiteral("/apps/Orvane Mirror.app");
    TrayTest::writeFile(bundle + "/Contents/MacOS/Tavro", "#!/bin/sh\n", true);
    TrayTest::writeFile(bundle + "/Contents/Info.plist",
                        "<plist><dict><key>CFBundleIdentifier</key><string>com.halvenworks.Tavro</string>"
                        "</dict></plist>");
    TrayTest::writeLoginAgent(bundle);
    platform::shell::sim::setExecutablePath((bundle + "/Contents/MacOS/Tavro").toStdString());
}

// The login agent registered, in force ("enabled") or waiting for the
// person's approval ("requires-approval").
void loginStatus(const char* status) {
    using platform::world::Json;
    platform::world::write(platform::shell::sim::KLoginItemsFile,
                           Json::object({{"approvalRequired", std::string(status) == "requires-approval"}}));
    platform::shell::ServiceError error;
    platform::shell::registerService("com.halvenworks.Tavro.LoginAgent.plist", &error);
}

// The requests ids of the DISPLAY lines sent so far.
QList<quint64> displayIds(const QStringList& sent) {
    QList<quint64> ids;
    for (const QString& line : sent) {
        Tavro::DisplayIntent intent;
        if (line.startsWith(QLatin1String("DISPLAY ")) && Tavro::decodeDisplayIntent(line, intent))
            ids << intent.sequence;
    }
    return ids;
}

// A tablet client that streams and has reported its backlight.
bool connectTablet(TabletClient& client, uint16_t port) {
    return client.connectTo(port) && client.handshake() &&
           client.setEncodings(TabletClient::tabletEncodings({0})) && client.requestScreen(false) &&
           client.backlight(40);
}

// Reads the client's messages until the engine's backlight level arrives.
bool backlightReached(TabletClient& client, int* level) {
    for (int i = 0; i < 200; ++i) {
        TabletClient::ServerMessage message;
        if (!client.readMessage(&message)) return false;
        if (message.type == 252) {
            *level = message.level;
            return true;
        }
    }
    return false;
}

// What the drive presses in each skin's Advanced window, and the setting its
// toggle stands for.
struct AdvancedNames {
    QString apply, cancel, port, toggle;
    bool Settings::*setting;
};

const AdvancedNames& advancedNames(const char* skin) {
    static const AdvancedNames mac{"advanced.apply", "advanced.cancel", "advanced.port",
                                   "advanced.videoCodec", &Settings::serverVideoCodec};
    static const AdvancedNames winui{"adv.apply", "adv.cancel", "adv.port", "adv.altBigText.switch",
                                     &Settings::serverAltBigText};
    return qstrcmp(skin, "winui") == 0 ? winui : mac;
}

class TrayXDrive : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!Tavro::testing::inOwnNetwork()) return;
        ASSERT_TRUE(desktop().error.isEmpty()) << desktop().error.toStdString();
    }
};

#define ASSERT_X(tray, condition)                                                            \
    ASSERT_TRUE((condition) && (tray).failures.isEmpty()) << #condition << "\n"              \
                                                          << joined((tray).failures) << "\n" \
                                                          << (tray).trail()

TEST_P(TrayXDrive, PointerAndKeysDriveTheMenuAdvancedAndTheEngine) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KCaseLimitMs);
    XTray x(QStringLiteral("--skin=") + QLatin1String(GetParam()));
    ASSERT_X(x, x.ok());
    Tray& tray = x.tray();
    EngineHost& host = x.host();
    const QStringList& sent = x.sent();
    host.start();
    ASSERT_X(x, spinUntil([&] { return tray.state() == Tray::Running; }));
    const uint16_t port = uint16_t(tray.realPort());

    // The power switch asks; the switch keeps showing the engine's state
    // until the engine has really stopped, then started again.
    QQuickItem* power = nullptr;
    bool onWhenAsked = false;
    int stateWhenAsked = -1;
    QObject::connect(&tray, &Tray::reqStop, &tray, [&] {
        QTimer::singleShot(0, &tray, [&] {
            stateWhenAsked = tray.state();
            onWhenAsked = power && power->property("checked").toBool();
        });
    });
    ASSERT_X(x, x.openMenu());
    power = XTray::itemIn(x.menu, QStringLiteral("tray.power"));
    ASSERT_X(x, power && power->property("checked").toBool());
    ASSERT_X(x, x.clickInMenu(QStringLiteral("tray.power")));
    ASSERT_X(x, spinUntil([&] { return stateWhenAsked >= 0; }));
    EXPECT_EQ(stateWhenAsked, int(Tray::Running));
    EXPECT_TRUE(onWhenAsked) << "the switch showed the click, not the engine";
    ASSERT_X(x, spinUntil([&] { return tray.state() == Tray::Stopped && !host.running(); }));
    ASSERT_X(x, x.openMenu());
    power = XTray::itemIn(x.menu, QStringLiteral("tray.power"));
    ASSERT_X(x, power && !power->property("checked").toBool());
    ASSERT_X(x, x.clickInMenu(QStringLiteral("tray.power")));
    ASSERT_X(x, spinUntil([&] { return tray.state() == Tray::Running; }));
    EXPECT_EQ(x.commandLines.size(), 2);

    // A tablet: the checked zoom tile and another one each ask for a display
    // with a new id, and the engine answers each id.
    TabletClient client;
    ASSERT_TRUE(connectTablet(client, port)) << client.error();
    ASSERT_X(x, spinUntil([&] { return tray.clients() == 1 && tray.backlight() == 40; }));
    QSignalSpy answers(&host, &EngineHost::displayState);
    const auto answered = [&](quint64 id) {
        for (const QList<QVariant>& a : answers)
            if (a[9].toULongLong() == id && a[10].toBool()) return true;
        return false;
    };
    const QString checkedTile = QStringLiteral("tray.zoom.%1").arg(tray.preset());
    const QString otherTile = QStringLiteral("tray.zoom.%1").arg(tray.preset() == 0 ? 2 : 0);
    for (const QString& tile : {checkedTile, checkedTile, otherTile}) {
        const qsizetype before = displayIds(sent).size();
        ASSERT_X(x, x.openMenu());
        QQuickItem* shown = XTray::itemIn(x.menu, tile);
        ASSERT_X(x, shown != nullptr);
        EXPECT_EQ(shown->property("checked").toBool(), tile == checkedTile) << tile.toStdString();
        ASSERT_X(x, x.clickInMenu(tile));
        ASSERT_X(x, spinUntil([&] { return displayIds(sent).size() == before + 1; }));
        const QList<quint64> ids = displayIds(sent);
        if (before > 0) {
            EXPECT_GT(ids.last(), ids[before - 1]) << tile.toStdString();
        }
        ASSERT_X(x, spinUntil([&] { return answered(ids.last()); }));
    }

    // A drag on the brightness slider: the levels go out as the knob moves,
    // and the tablet gets the last one.
    QPoint from, to;
    ASSERT_X(x, x.openMenu());
    ASSERT_X(x, x.pointAt(x.menu, QStringLiteral("tray.brightness"), 0.4, &from));
    ASSERT_X(x, x.pointAt(x.menu, QStringLiteral("tray.brightness"), 0.9, &to));
    QQuickItem* slider = XTray::itemIn(x.menu, QStringLiteral("tray.brightness"));
    const auto pressed = [&] { return slider->property("pressed").toBool(); };
    ASSERT_X(x, x.clickAt(from, 0) && x.xdotool({"mousedown", "1"}));
    ASSERT_X(x, spinUntil(pressed));
    for (int step = 1; step <= 4; ++step) {
        const qsizetype before = sent.size();
        ASSERT_X(x, x.clickAt(QPoint(from.x() + (to.x() - from.x()) * step / 4, from.y()), 0));
        ASSERT_X(x, spinUntil([&] { return sent.size() > before; }));
    }
    ASSERT_X(x, x.xdotool({"mouseup", "1"}));
    ASSERT_X(x, spinUntil([&] { return !pressed(); }));
    const QStringList levels = sent.filter(QRegularExpression(QStringLiteral("^BACKLIGHT \\d+$")));
    ASSERT_GE(levels.size(), 2) << joined(sent);
    const int last = levels.last().mid(10).toInt();
    EXPECT_GE(last, 80);
    int reached = -1;
    ASSERT_TRUE(backlightReached(client, &reached)) << client.error();
    // The tablet follows every level; the last one it reads is the drag's end.
    while (reached != last && backlightReached(client, &reached)) {
    }
    EXPECT_EQ(reached, last);
    client.close();
    ASSERT_X(x, spinUntil([&] { return tray.clients() == 0; }));

    // Settings opens Advanced; a toggle then Cancel changes nothing.
    const AdvancedNames& names = advancedNames(GetParam());
    const Settings& settings = Settings::instance();
    const bool stored = settings.*names.setting;
    const qsizetype sentBefore = sent.size();
    QQuickWindow* adv = nullptr;
    QQuickItem* box = nullptr;
    const auto openAdvanced = [&] {
        return x.clickInMenu(QStringLiteral("tray.settings")) &&
               spinUntil([&] { return (adv = XTray::advanced(names.apply)) != nullptr; }) &&
               spinUntil([&] { return (box = XTray::itemIn(adv, names.toggle)) != nullptr; });
    };
    ASSERT_X(x, openAdvanced());
    ASSERT_X(x, x.click(adv, names.toggle));
    ASSERT_X(x, spinUntil([&] { return box->property("checked").toBool() != stored; }));
    ASSERT_X(x, x.click(adv, names.cancel));
    ASSERT_X(x, spinUntil([&] { return !XTray::advanced(names.apply) && !tray.advShow(); }));
    EXPECT_EQ(settings.*names.setting, stored);
    EXPECT_EQ(x.commandLines.size(), 2);
    EXPECT_EQ(sent.size(), sentBefore) << joined(sent.mid(sentBefore));
    ASSERT_X(x, openAdvanced());
    EXPECT_EQ(box->property("checked").toBool(), stored);

    // Typed ports: 0 and 70000 never reach the copy; a new port does, and
    // Apply restarts the engine on it.
    QObject* copy = XTray::advancedCopy(adv);
    ASSERT_TRUE(copy);
    QQuickItem* field = XTray::itemIn(adv, names.port);
    ASSERT_X(x, field != nullptr);
    const auto type = [&](const QString& text) {
        return x.click(adv, names.port) && spinUntil([&] { return field->hasActiveFocus(); }) &&
               x.xdotool({"key", "ctrl+a"}) && x.xdotool({"type", "--delay", "30", text}) &&
               spinUntil([&] { return field->property("text").toString() == text; });
    };
    ASSERT_X(x, type(QStringLiteral("0")));
    EXPECT_EQ(copy->property("port").toInt(), int(port));
    ASSERT_X(x, type(QStringLiteral("70000")));
    EXPECT_NE(copy->property("port").toInt(), 70000);
    EXPECT_NE(copy->property("port").toInt(), 0);
    const uint16_t newPort = Tavro::testing::freeServerPort();
    ASSERT_NE(newPort, 0);
    ASSERT_X(x, type(QString::number(newPort)));
    EXPECT_EQ(copy->property("port").toInt(), int(newPort));
    ASSERT_X(x, x.click(adv, names.apply));
    ASSERT_X(x, spinUntil([&] {
                 return x.commandLines.size() == 3 && tray.state() == Tray::Running &&
                        tray.realPort() == newPort;
             }));
    EXPECT_TRUE(x.commandLines.last().contains(QStringLiteral(" -p %1 ").arg(newPort)))
        << x.commandLines.last().toStdString();
    EXPECT_EQ(settings.serverPort, int(newPort));
    EXPECT_FALSE(XTray::advanced(names.apply));

    // The brand mark's right click shows the Debug window, and hides it.
    ASSERT_X(x, x.clickInMenu(QStringLiteral("tray.brand"), 3));
    ASSERT_X(x, spinUntil([&] { return tray.debugShow() && !x.menu->isVisible(); }));
    ASSERT_X(x, x.clickInMenu(QStringLiteral("tray.brand"), 3));
    ASSERT_X(x, spinUntil([&] { return !tray.debugShow(); }));
}

TEST_P(TrayXDrive, MenuPicturesInEveryStateTheDesktopReaches) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KCaseLimitMs);
    XTray x(QStringLiteral("--skin=") + QLatin1String(GetParam()));
    ASSERT_X(x, x.ok());
    Tray& tray = x.tray();
    EngineHost& host = x.host();

    // Before the engine runs: the start-up states the real engine passes too
    // quickly to be pictured, as the engine host reports them, and the
    // permission request the engine makes only on macOS.
    emit host.starting();
    x.shoot(QStringLiteral("starting"));
    emit host.relaunching(2, 4000);
    x.shoot(QStringLiteral("restarting"));
    host.inject(QStringLiteral("CAP_NEEDED"));
    ASSERT_X(x, spinUntil([&] { return tray.state() == Tray::WaitingPermission; }));
    x.shoot(QStringLiteral("permission"));

    // The real engine: ready, with its connect card; then its start line
    // with the beacon bound and without.
    host.start();
    ASSERT_X(x, spinUntil([&] { return tray.state() == Tray::Running && tray.realPort() > 0; }));
    x.shoot(QStringLiteral("ready"));
    for (const bool beacon : {true, false}) {
        host.inject(startedLine(tray, beacon));
        ASSERT_X(x, spinUntil([&] { return tray.beaconSupported() == beacon; }));
        x.shoot(beacon ? QStringLiteral("ready-beacon") : QStringLiteral("ready-no-beacon"));
    }

    // Every USB fault, by itself and with a known app holding the tablet.
    for (int fault = 0; fault <= 9; ++fault)
        for (const bool blocked : {false, true}) {
            host.inject(usbLine(fault, blocked ? "superdisplay" : "", blocked ? "SuperDisplay" : ""));
            ASSERT_X(x, spinUntil([&] {
                         return tray.usbFault() == fault &&
                                tray.usbBlocker() == (blocked ? "superdisplay" : "");
                     }));
            x.shoot(QStringLiteral("usb-%1%2")
                        .arg(fault)
                        .arg(blocked ? QStringLiteral("-superdisplay") : QString()));
        }
    host.inject(usbLine(0, "", ""));

    // A tablet in landscape, then with warmth, then upright.
    TabletClient client;
    ASSERT_TRUE(connectTablet(client, uint16_t(tray.realPort()))) << client.error();
    ASSERT_X(x, spinUntil([&] { return tray.clients() == 1 && tray.backlight() == 40; }));
    x.shoot(QStringLiteral("connected"));
    ASSERT_TRUE(client.warmth(30)) << client.error();
    ASSERT_X(x, spinUntil([&] { return tray.hasWarmth() != 0; }));
    x.shoot(QStringLiteral("warmth"));
    ASSERT_TRUE(client.orientation(true)) << client.error();
    ASSERT_X(x, spinUntil([&] { return tray.portrait() != 0; }));
    x.shoot(QStringLiteral("portrait"));
    client.close();
    ASSERT_X(x, spinUntil([&] { return tray.clients() == 0; }));

    // The power switch's way off, then the external-client mode: the engine
    // started again on its command line.
    tray.stopServer();
    ASSERT_X(x, spinUntil([&] { return tray.state() == Tray::Stopped && !host.running(); }));
    x.shoot(QStringLiteral("stopped"));
    const Settings& s = Settings::instance();
    const qsizetype starts = x.commandLines.size();
    tray.applySettings(s.serverPort, s.serverHyperJPG, s.serverVideoCodec, s.cursorForceRich,
                       s.cursorCrosshair, true, s.cursorServerSide, s.colorGrayscale, s.colorGrayscaleRed,
                       s.inputSwapModifiers, s.inputClipboard, s.inputStickyKeys, s.inputFineScrolling,
                       s.inputScrollInvertY, s.inputScrollInvertX, s.serverAltBigText, s.captureAppleScale);
    tray.startServer();
    ASSERT_X(x, spinUntil([&] { return x.commandLines.size() > starts && tray.state() == Tray::Running; }));
    EXPECT_FALSE(x.commandLines.last().contains(QLatin1String("--usb")));
    x.shoot(QStringLiteral("compat"));
    ASSERT_X(x, x.failures.isEmpty());
    EXPECT_EQ(x.shots, 31);
}

// Whether a shown item of the window has a text that begins with words.
bool showsText(QQuickWindow* window, const QString& words) {
    QList<QQuickItem*> all{window->contentItem()};
    for (qsizetype i = 0; i < all.size(); ++i) {
        QQuickItem* item = all[i];
        if (!item->isVisible()) continue;
        if (item->property("text").toString().startsWith(words)) return true;
        all += item->childItems();
    }
    return false;
}

TEST_P(TrayXDrive, PicturesOfTheOtherWindowsAndTheMenusEngineReports) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KCaseLimitMs);
    bundleWithLoginAgent();
    loginStatus("enabled");
    XTray x(QStringLiteral("--skin=") + QLatin1String(GetParam()));
    ASSERT_X(x, x.ok());
    Tray& tray = x.tray();
    EngineHost& host = x.host();
    const bool winui = qstrcmp(GetParam(), "winui") == 0;
    host.start();
    ASSERT_X(x, spinUntil([&] { return tray.state() == Tray::Running && tray.realPort() > 0; }));

    // Advanced, opened as Settings opens it, pictured and closed again; the
    // restart note shows only with a tablet connected, the approval note
    // only while the system waits for the person.
    const QString apply = advancedNames(GetParam()).apply;
    const QString restartNote =
        winui ? QStringLiteral("adv.restartNote") : QStringLiteral("advanced.restartNote");
    const QString approval = QStringLiteral("Waiting for permission to run in the background");
    const auto advanced = [&](const QString& look, const std::function<bool(QQuickWindow*)>& shows) {
        tray.setAdvShow(true);
        QQuickWindow* adv = nullptr;
        if (!spinUntil([&] { return (adv = XTray::advanced(apply)) != nullptr; }))
            return x.fail(look + QStringLiteral(": Advanced did not open"));
        x.shootWindow(adv, QStringLiteral("advanced-") + look);
        const bool right = shows(adv);
        // Gone for good, as the model destroys it on hide.
        const QPointer<QQuickWindow> closing(adv);
        tray.setAdvShow(false);
        if (!spinUntil([&] { return !closing && !XTray::advanced(apply); }))
            return x.fail(look + QStringLiteral(": Advanced did not close"));
        return right || x.fail(look + QStringLiteral(": the window does not show it"));
    };
    ASSERT_X(x, advanced(QStringLiteral("plain"), [&](QQuickWindow* w) {
                 return !showsText(w, approval) && !XTray::itemIn(w, restartNote);
             }));
    loginStatus("requires-approval");
    ASSERT_X(x,
             advanced(QStringLiteral("approval"), [&](QQuickWindow* w) { return showsText(w, approval); }));
    loginStatus("enabled");

    TabletClient client;
    ASSERT_TRUE(connectTablet(client, uint16_t(tray.realPort()))) << client.error();
    ASSERT_X(x, spinUntil([&] { return tray.clients() == 1 && tray.backlight() == 40; }));
    ASSERT_X(x, advanced(QStringLiteral("client"),
                         [&](QQuickWindow* w) { return XTray::itemIn(w, restartNote) != nullptr; }));

    // The menu with the tablet's microphone recording for one app, then
    // two: the engine's audio report, which it sends only on a change.
    for (const int readers : {1, 2}) {
        const QString words = readers == 1 ? QStringLiteral("1 app using KX-3 microphone")
                                           : QStringLiteral("2 apps using KX-3 microphone");
        host.inject(micInUseLine(readers));
        ASSERT_X(x, x.openMenu());
        QQuickItem* usage = nullptr;
        ASSERT_X(x, spinUntil([&] {
                     usage = XTray::itemIn(x.menu, QStringLiteral("tray.micUsage.text"));
                     return usage && usage->property("text").toString() == words;
                 }));
        x.shoot(readers == 1 ? QStringLiteral("mic-1-app") : QStringLiteral("mic-2-apps"));
        EXPECT_EQ(usage->property("text").toString(), words);
    }
    host.inject(Tavro::audioStateLine(true, std::string(), 0, Tavro::RemoteMicEngine::Diagnostics(), false));

    // The display driver's routes in place of the display block, each
    // reported while the menu is open (opening it reads the driver's facts
    // again, which here always say "supported").
    struct Route {
        int support;
        const char* name;
        const char* row;
    };
    const Route routes[] = {{1, "no-display-driver", "tray.display.settings"},
                            {2, "arm-pc", "tray.display.settings"},
                            {3, "unsupported", "tray.display.settings"},
                            {4, "driver-stopped", "tray.display.repair"},
                            {5, "old-windows", "tray.display.settings"}};
    ASSERT_X(x, x.openMenu());
    for (const Route& route : routes) {
        host.inject(displayLine(route.support));
        ASSERT_X(x, spinUntil([&] {
                     return tray.displaySupport() == route.support &&
                            XTray::itemIn(x.menu, QLatin1String(route.row)) &&
                            !XTray::itemIn(x.menu, QStringLiteral("tray.display"));
                 }));
        x.shoot(QStringLiteral("display-") + QLatin1String(route.name));
        EXPECT_EQ(tray.displaySupport(), route.support) << route.name;
        EXPECT_TRUE(XTray::itemIn(x.menu, QLatin1String(route.row))) << route.name;
    }
    host.inject(displayLine(0));
    ASSERT_X(x, spinUntil([&] { return tray.displaySupport() == 0; }));
    const qsizetype closedAt = x.log().size();
    const qsizetype callsAtClose = tray.calls().size();
    client.close();
    ASSERT_X(x, spinUntil([&] { return tray.clients() == 0; }));
    // A while after its last client has gone the engine gives the virtual
    // display back ("no-client") and reports its presence again; the banner
    // prompts below come after that report, which would replace them.
    const QString noClient =
        QString::fromLatin1(QByteArray("no-client").toBase64(QByteArray::OmitTrailingEquals));
    const QRegularExpression released(
        QStringLiteral("IPC send: DISPLAY_STATE [^\\n]*%1[^\\n]*\\n(?:[^\\n]*\\n)*?"
                       "[^\\n]*IPC send: PRESENCE_SNAPSHOT ")
            .arg(noClient));
    ASSERT_X(x, spinUntil([&] { return released.match(x.log().mid(closedAt)).hasMatch(); }));
    // The departed tablet's session stays held, and counts as streaming, for
    // its recovery window (15 s); when that ends the engine reports its
    // presence once more, with no session left, which would replace a prompt
    // shown before it. So the prompts come after the tray has taken that
    // report (the engine's line is in the log as it sends it, before the
    // tray reads it), however long a loaded machine took to get here.
    static const QRegularExpression noSessionLeft(
        QStringLiteral("IPC send: PRESENCE_SNAPSHOT 1(?: \\S+){7} 0 - "));
    ASSERT_X(x, spinUntil(
                    [&] {
                        return noSessionLeft.match(x.log().mid(closedAt)).hasMatch() &&
                               tray.calls().mid(callsAtClose).contains(QStringLiteral("setPresence(0,0)"));
                    },
                    KWaitMs + 15000));
    NativeHelper::hideMenu();
    ASSERT_X(x, spinUntil([&] { return !x.menu->isVisible(); }));

    // The four banner prompts, from the engine's presence report of a
    // tablet held in the background: one banner on this one screen.
    struct Prompt {
        const char* name;
        bool asleep, canWake, locked;
        const char* message;
    };
    const Prompt prompts[] = {
        {"other-app", false, false, false, "KX-3 currently using another app"},
        {"asleep", true, true, false, "KX-3 is asleep"},
        {"asleep-no-wake", true, false, false, "KX-3 is asleep. Press its power button"},
        {"locked", false, false, true, "KX-3 is locked. Unlock it to resume"},
    };
    StatusBannerHost& banners = x.bannerHost();
    const auto bannerUp = [&] {
        if (banners.replicaCount() != 1 || banners.shownCount() != 1) return false;
        const QQuickWindow* w = banners.replicas().first().window.data();
        return w && w->property("vyStatusBannerRevealed").toBool();
    };
    for (const Prompt& prompt : prompts) {
        host.inject(presenceLine(true, prompt.asleep, prompt.canWake, prompt.locked));
        ASSERT_X(x,
                 spinUntil([&] { return bannerUp() && banners.message() == QLatin1String(prompt.message); }));
        QQuickWindow* window = banners.replicas().first().window.data();
        QQuickItem* message = XTray::itemIn(window, QStringLiteral("statusBannerMessage"));
        ASSERT_X(x, message && message->property("text").toString() == QLatin1String(prompt.message));
        x.shootWindow(window, QStringLiteral("banner-") + QLatin1String(prompt.name));
    }
    host.inject(presenceLine(false));
    ASSERT_X(x, spinUntil([&] { return banners.shownCount() == 0; }));

    // The USB dialogs, which the tray never opens by itself: built as the
    // tray builds its windows, staged by the model over the engine's report
    // of a known app holding the tablet.
    host.inject(usbLine(Tavro::UsbBusy, "superdisplay", "SuperDisplay"));
    ASSERT_X(x, spinUntil([&] { return tray.usbFault() == Tavro::UsbBusy; }));
    auto* usbSwitch = qobject_cast<QQuickWindow*>(x.build(QStringLiteral("UsbSwitch")));
    auto* usbNotice = qobject_cast<QQuickWindow*>(x.build(QStringLiteral("UsbNotice")));
    ASSERT_X(x, usbSwitch && usbNotice);
    for (const bool settings : {false, true}) {
        tray.stageUsbSwitch(settings);
        ASSERT_X(x, spinUntil([&] { return usbSwitch->isVisible(); }));
        ASSERT_X(x, spinUntil([&] {
                     return (XTray::itemIn(usbSwitch, QStringLiteral("usbswitch.primary")) != nullptr) ==
                            settings;
                 }));
        x.shootWindow(usbSwitch,
                      settings ? QStringLiteral("usbswitch-settings") : QStringLiteral("usbswitch"));
        tray.dismissUsbSwitch();
        ASSERT_X(x, spinUntil([&] { return !usbSwitch->isVisible(); }));
    }
    for (const bool failed : {false, true}) {
        tray.stageUsbNotice(failed);
        ASSERT_X(x, spinUntil([&] { return usbNotice->isVisible(); }));
        const QString shown =
            failed ? QStringLiteral("usbnotice.failed") : QStringLiteral("usbnotice.worked");
        const QString hidden =
            failed ? QStringLiteral("usbnotice.worked") : QStringLiteral("usbnotice.failed");
        ASSERT_X(x, spinUntil([&] {
                     return XTray::itemIn(usbNotice, shown) && !XTray::itemIn(usbNotice, hidden);
                 }));
        x.shootWindow(usbNotice,
                      failed ? QStringLiteral("usbnotice-failed") : QStringLiteral("usbnotice-worked"));
        tray.dismissUsbNotice();
        ASSERT_X(x, spinUntil([&] { return !usbNotice->isVisible(); }));
    }

    // The dialog window with one button and with two.
    for (const QByteArray& secondary : {QByteArray(), QByteArrayLiteral("Not now")}) {
        QQuickWindow* dialog = x.buildFromText(
            "import QtQuick\nimport \"qrc:/qml\"\n"
            "VyDialog { width: 480; height: 300; a11yId: \"dlg\"; heading: \"Use the USB cable?\"\n"
            "  primaryText: \"Switch to USB\"; secondaryText: \"" +
                secondary +
                "\"\n"
                "  VyWrap { content: \"The tablet is connected over the network and by cable.\" }\n"
                "}\n",
            QStringLiteral("DialogSheet"));
        ASSERT_X(x, dialog != nullptr);
        dialog->setProperty("shown", true);
        ASSERT_X(x, spinUntil([&] {
                     return dialog->isVisible() && XTray::itemIn(dialog, QStringLiteral("dlg.primary"));
                 }));
        EXPECT_EQ(XTray::itemIn(dialog, QStringLiteral("dlg.secondary")) != nullptr, !secondary.isEmpty());
        x.shootWindow(dialog, secondary.isEmpty() ? QStringLiteral("dialog-1-button")
                                                  : QStringLiteral("dialog-2-buttons"));
        dialog->setProperty("shown", false);
        ASSERT_X(x, spinUntil([&] { return !dialog->isVisible(); }));
        delete dialog;
    }

    // Last, Advanced in the external-client mode, which restarts the engine
    // on its new command line: the extras of that mode show.
    const Settings& s = Settings::instance();
    const qsizetype starts = x.commandLines.size();
    tray.applySettings(s.serverPort, s.serverHyperJPG, s.serverVideoCodec, s.cursorForceRich,
                       s.cursorCrosshair, true, s.cursorServerSide, s.colorGrayscale, s.colorGrayscaleRed,
                       s.inputSwapModifiers, s.inputClipboard, s.inputStickyKeys, s.inputFineScrolling,
                       s.inputScrollInvertY, s.inputScrollInvertX, s.serverAltBigText, s.captureAppleScale);
    ASSERT_X(x, spinUntil([&] { return x.commandLines.size() > starts && tray.state() == Tray::Running; }));
    const QString compatExtra =
        winui ? QStringLiteral("adv.hyperJpg") : QStringLiteral("advanced.smartCompression");
    ASSERT_X(x, advanced(QStringLiteral("compat"),
                         [&](QQuickWindow* w) { return XTray::itemIn(w, compatExtra) != nullptr; }));
    ASSERT_X(x, x.failures.isEmpty());
    EXPECT_EQ(x.shots, 21);
}

INSTANTIATE_TEST_SUITE_P(Skins, TrayXDrive, ::testing::Values("mac", "winui"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    if (!Tavro::testing::inOwnNetwork()) {
        // The outer run only runs each case again inside its own network.
        QCoreApplication app(argc, argv);
        return RUN_ALL_TESTS();
    }
    // Inside: the desktop first, so that the application connects to it.
    const bool ready = desktop().start(1920, 1080, {"xdotool", "xwd", "xwininfo", "convert", "identify"});
    qputenv("QT_QPA_PLATFORM", ready ? "xcb" : "offscreen");
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        TrayTest::nameApplication();
        result = RUN_ALL_TESTS();
    }
    desktop().stop();
    return result;
}
