// What the window manager WINDOW_TEST_MANAGER names ("fluxbox", "icewm";
// openbox when unset) makes of the tray's windows, over the real model and
// QML on an X desktop of 1280 x 720 pixels at Xft.dpi 144 with no tray host
// (the status item is a small window of its own) and no compositor, drawn
// by the software scene graph:
//
// - no window of the tray's but the Advanced window is a task: each one the
//   manager takes among its clients (_NET_CLIENT_LIST, what wmctrl -l
//   lists) carries _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER
//   in its _NET_WM_STATE as read back once the manager has it (the status
//   item's window and the menu, opened a second time too, as a manager
//   forgets a withdrawn window's states), and the banner, the wizard, the
//   Guide and the Debug window stay out of the manager's hands; the menu is
//   a popup menu, the banner and the Guide notifications
//   (_NET_WM_WINDOW_TYPE); the Advanced window, a real window, is a task;
// - the Debug window, opened by a right click on the menu's brand mark the
//   moment the pointer arrives, closes on Escape pressed through the X
//   server; opened again, on a click on its Close made on arrival; and once
//   the menu opened over it has taken the focus, a click on the Debug
//   window's header takes the focus back (the menu closes) and Escape
//   closes the Debug window.
#include "TrayTestEnv.h"
#include "XDesk.h"
#include "XPeek.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/StatusBannerHost.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/XWindows.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

using XDesk::spinUntil;

namespace {

constexpr int KWidth = 1280, KHeight = 720;
constexpr double KRatio = 1.5;

XDesk::Desktop& desktop() {
    static XDesk::Desktop d;
    return d;
}

XDesk::Manager manager() {
    return XDesk::managerNamed(qEnvironmentVariable("WINDOW_TEST_MANAGER"));
}

// The manager's clients, as wmctrl -l lists them.
QList<WId> clients() {
    QString out;
    XDesk::tool({"xprop", "-root", "_NET_CLIENT_LIST"}, &out);
    QList<WId> ids;
    static const QRegularExpression id(QStringLiteral("0x[0-9a-f]+"));
    for (auto it = id.globalMatch(out.mid(out.indexOf(QLatin1Char('#')) + 1)); it.hasNext();)
        ids << WId(it.next().captured().toULong(nullptr, 16));
    return ids;
}

// The atoms of a window's ATOM-list property as xprop reads them.
QStringList atoms(WId window, const char* property) {
    QString out;
    XDesk::tool({"xprop", "-id", QString::number(window), property}, &out);
    const int at = out.indexOf(QLatin1String(" = "));
    return at < 0 ? QStringList() : out.mid(at + 3).trimmed().split(QStringLiteral(", "), Qt::SkipEmptyParts);
}

// The manager has the window: it lists it and has set its WM_STATE.
bool managed(WId window) {
    QString state;
    XDesk::tool({"xprop", "-id", QString::number(window), "WM_STATE"}, &state);
    return state.contains(QLatin1String("Normal")) && clients().contains(window);
}

// A window's place among the manager's tasks, once it shows: out of the
// manager's hands, or managed with its states as the manager has them.
struct TaskView {
    bool managed = false;
    QStringList states;
    QStringList types;
};

TaskView viewOf(QWindow* window) {
    TaskView view;
    const WId id = window->winId();
    // A managed window is listed once the manager has mapped it; one out of
    // its hands never is.
    view.managed = spinUntil([&] { return managed(id); },
                             window->flags() & Qt::BypassWindowManagerHint ? 0 : XDesk::KWaitMs);
    view.states = atoms(id, "_NET_WM_STATE");
    view.types = atoms(id, "_NET_WM_WINDOW_TYPE");
    return view;
}

QByteArray describe(const char* kind, const TaskView& v) {
    return QByteArray(kind) + (v.managed ? " managed" : " unmanaged") + "; states " +
           v.states.join(QLatin1Char(' ')).toUtf8() + "; types " + v.types.join(QLatin1Char(' ')).toUtf8();
}

bool skipsTaskList(const TaskView& v) {
    return v.states.contains(QLatin1String("_NET_WM_STATE_SKIP_TASKBAR")) &&
           v.states.contains(QLatin1String("_NET_WM_STATE_SKIP_PAGER"));
}

// An item's rectangle on the X screen, in device pixels.
QRect onScreen(QQuickItem* item) {
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QPointF global = item->window()->mapToGlobal(scene.topLeft());
    return QRectF(global * KRatio, scene.size() * KRatio).toAlignedRect();
}

// Moves the pointer there (xdotool's --sync would wait for good for a
// pointer that is there already).
bool pointerTo(const QPoint& at) {
    const QString x = QString::number(at.x()), y = QString::number(at.y());
    QString where;
    XDesk::tool({"xdotool", "getmouselocation"}, &where);
    if (where.startsWith(QStringLiteral("x:%1 y:%2 ").arg(x, y))) return true;
    return XDesk::tool({"xdotool", "mousemove", "--sync", x, y}) == 0;
}

// Clicks the item with the button the moment the pointer arrives, from a
// pointer at rest at the screen's bottom-left corner.
bool clickOnArrival(QQuickItem* item, const char* button = "1") {
    if (!item || !item->isVisible() || !pointerTo(QPoint(1, KHeight - 2))) return false;
    const QPoint at = onScreen(item).center();
    return XDesk::tool({"xdotool", "mousemove", "--sync", QString::number(at.x()), QString::number(at.y()),
                        "click", QLatin1String(button)}) == 0;
}

// The overlay takes the pointer at the point of the screen (device pixels):
// the X server's input shape of its window holds it.
bool takesPointerAt(QWindow* window, const QPoint& at) {
    const QPoint local = at - XWindows::rootGeometry(window).topLeft();
    for (const QRect& r : XPeek::shape(window->winId(), XPeek::Input))
        if (r.contains(local)) return true;
    return false;
}

}  // namespace

class WindowRolesXTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Tray> mTray;
    DebugStore mStore;
    std::unique_ptr<Skin> mSkin, mShellSkin;
    std::unique_ptr<QQmlApplicationEngine> mQml, mMenuQml;
    std::unique_ptr<QObject> mMenu, mDebug;

    QQmlApplicationEngine* newEngine(Skin* skin) {
        auto* qml = new QQmlApplicationEngine;
        Skins::install(qml, QStringLiteral("mac"));
        Glyphs::install(qml);
        qml->rootContext()->setContextProperty(QStringLiteral("backend"), mTray.get());
        qml->rootContext()->setContextProperty(QStringLiteral("debugStore"), &mStore);
        qml->rootContext()->setContextProperty(QStringLiteral("skin"), skin);
        return qml;
    }

    static std::unique_ptr<QObject> build(QQmlApplicationEngine* qml, const char* file) {
        QQmlComponent component(qml, QUrl(QLatin1String(file)));
        std::unique_ptr<QObject> made(component.create());
        if (!made) qWarning("%s: %s", file, qPrintable(component.errorString()));
        return made;
    }

    QQuickWindow* menu() const { return qobject_cast<QQuickWindow*>(mMenu.get()); }
    QQuickWindow* debug() const { return qobject_cast<QQuickWindow*>(mDebug.get()); }
    QQuickWindow* advanced() const { return mTray->findChild<QQuickWindow*>(QStringLiteral("advanced")); }

    QQuickItem* named(QQuickWindow* window, const char* name) const {
        return window ? window->findChild<QQuickItem*>(QLatin1String(name)) : nullptr;
    }

    // Opens the menu at the status item, as a click on the item does (once
    // the menu has drawn its first frame out of sight).
    bool openMenu() {
        NativeHelper::openTrayMenu();
        return spinUntil([this] { return NativeHelper::menuIsOpen() && menu()->isExposed(); });
    }

    // Keys go to the window, once the manager is done with the menu that
    // went (it parks the focus on a window of its own as it lets the menu
    // go, in the same turn in which it drops the menu from its clients, so
    // a key pressed in between would reach the parked focus): the menu is
    // no client of the manager's and the manager has handled everything
    // sent to it since, the X server has the keyboard focus on the window,
    // and Qt has heard so (it hears of a loss only a while later, and of
    // everything only once it has read it).
    bool keysReach(QWindow* window) {
        const WId menuId = menu()->winId();
        if (!spinUntil([&] { return !clients().contains(menuId); }) || !XPeek::managerRoundTrip())
            return false;
        return spinUntil([&] {
            QString focus;
            XDesk::tool({"xdotool", "getwindowfocus"}, &focus);
            return focus.trimmed().toULongLong() == window->winId() &&
                   QGuiApplication::focusWindow() == window;
        });
    }

    // The Debug window opened from the menu: a right click on the brand
    // mark the moment the pointer arrives closes the menu and shows it.
    bool openDebugFromTheMenu() {
        return openMenu() && clickOnArrival(named(menu(), "tray.brand"), "3") && spinUntil([this] {
                   return mTray->debugShow() && debug()->isExposed() && !menu()->isVisible();
               });
    }

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), qPrintable(desktop().error));
        QCOMPARE(qApp->devicePixelRatio(), KRatio);
        mTray = std::make_unique<Tray>();
        mTray->setState(Tray::Running);
        const SkinDefs::Definition& def = *SkinDefs::byName(QStringLiteral("mac"));
        mSkin = std::make_unique<Skin>(def, Skin::App);
        mShellSkin = std::make_unique<Skin>(def, Skin::Shell);
        mQml.reset(newEngine(mSkin.get()));
        mTray->setEngine(mQml.get());
        // The status item (its own window: no tray host runs) and the menu,
        // once per process as start-up builds them.
        mTray->createIcon();
        QVERIFY(!NativeHelper::itemModel().systemTray);
        mMenuQml.reset(newEngine(mShellSkin.get()));
        mMenu = build(mMenuQml.get(), "qrc:/qml/Tray.qml");
        mDebug = build(mQml.get(), "qrc:/qml/Debug.qml");
        QVERIFY(menu() && debug());
        QVERIFY(spinUntil([] { return NativeHelper::iconGeometry().isValid(); }));
    }

    void cleanupTestCase() {
        mTray->setAdvShow(false);
        mTray->setGuideShow(false);
        mTray->setDebugShow(false);
        NativeHelper::removeIcon();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        mDebug.reset();
        mMenu.reset();
        mMenuQml.reset();
        mQml.reset();
        mTray.reset();
    }

    void onlyTheAdvancedWindowIsATask() {
        // The status item's own window, shown since start-up.
        QWindow* item = nullptr;
        QVERIFY(spinUntil([&] {
            for (QWindow* w : QGuiApplication::topLevelWindows())
                if (NativeHelper::isStatusItemWindow(w)) item = w;
            return item && item->isExposed();
        }));
        const TaskView itemView = viewOf(item);
        QVERIFY2(!itemView.managed || skipsTaskList(itemView), describe("status item", itemView));

        // The menu, opened twice: the manager drops a window's states as it
        // withdraws it.
        for (int opening = 1; opening <= 2; ++opening) {
            QVERIFY(openMenu());
            const TaskView view = viewOf(menu());
            const QByteArray what = describe("menu", view) + " (opening " + QByteArray::number(opening) + ")";
            QVERIFY2(view.managed && skipsTaskList(view), what.constData());
            QVERIFY2(view.types.value(0) == QLatin1String("_NET_WM_WINDOW_TYPE_POPUP_MENU"),
                     what.constData());
            NativeHelper::hideMenu();
            const WId id = menu()->winId();
            QVERIFY(spinUntil([&] { return !clients().contains(id); }));
        }

        // A status banner.
        StatusBannerHost host(mQml.get(), mTray.get(), nullptr);
        host.setSuppressed(false);
        host.setSnapshot(false, true, 4660, true, false, false, false);
        QVERIFY(spinUntil([&] {
            return host.replicaCount() == 1 && host.replicas()[0].window &&
                   host.replicas()[0].window->isExposed();
        }));
        const TaskView banner = viewOf(host.replicas()[0].window);
        QVERIFY2(!banner.managed, describe("banner", banner));
        QVERIFY2(banner.types.value(0) == QLatin1String("_NET_WM_WINDOW_TYPE_NOTIFICATION"),
                 describe("banner", banner));
        host.setSnapshot(false, false, 0, false, false, false, false);

        // The setup wizard, in its preview.
        mTray->setPreview(true);
        mTray->applyRemoteMicSupport(int(Tavro::MacAudioSupport::State::Install), true);
        mTray->setSetupPendingCapabilities(1);
        mTray->setPhase(Tray::PhaseAudio);
        std::unique_ptr<QObject> setup = build(mQml.get(), "qrc:/qml/Setup.qml");
        auto* setupWindow = qobject_cast<QQuickWindow*>(setup.get());
        QVERIFY(setupWindow && QTest::qWaitForWindowExposed(setupWindow, XDesk::KWaitMs));
        const TaskView wizard = viewOf(setupWindow);
        QVERIFY2(!wizard.managed, describe("wizard", wizard));
        setup.reset();
        mTray->setPhase(0);
        mTray->setPreview(false);

        // The Guide.
        mTray->setGuideShow(true);
        QQuickWindow* guide = nullptr;
        QVERIFY(spinUntil([&] {
            guide = qobject_cast<QQuickWindow*>(mTray->guideWindow());
            return guide && guide->isExposed();
        }));
        const TaskView guideView = viewOf(guide);
        QVERIFY2(!guideView.managed, describe("Guide", guideView));
        QVERIFY2(guideView.types.value(0) == QLatin1String("_NET_WM_WINDOW_TYPE_NOTIFICATION"),
                 describe("Guide", guideView));
        mTray->setGuideShow(false);

        // The Debug window.
        mTray->setDebugShow(true);
        QVERIFY(QTest::qWaitForWindowExposed(debug(), XDesk::KWaitMs));
        const TaskView debugView = viewOf(debug());
        QVERIFY2(!debugView.managed, describe("Debug", debugView));
        mTray->setDebugShow(false);

        // The Advanced window is a window of its own: a task.
        mTray->setAdvShow(true);
        QVERIFY(spinUntil([&] { return advanced() && advanced()->isExposed(); }));
        const TaskView adv = viewOf(advanced());
        QVERIFY2(adv.managed && !adv.states.contains(QLatin1String("_NET_WM_STATE_SKIP_TASKBAR")),
                 describe("Advanced", adv));
        mTray->setAdvShow(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void debugWindowClosesOnEscapeAndOnClose() {
        // Escape, with the focus the window took as it showed.
        QVERIFY(openDebugFromTheMenu());
        QVERIFY(keysReach(debug()));
        QCOMPARE(XDesk::tool({"xdotool", "key", "Escape"}), 0);
        QVERIFY(spinUntil([this] { return !mTray->debugShow() && !debug()->isVisible(); }));

        // Close, clicked the moment the pointer arrives: it lies in the
        // rectangles that take the pointer.
        QVERIFY(openDebugFromTheMenu());
        QQuickItem* close = named(debug(), "debug.close");
        QVERIFY(close && close->isVisible());
        const QRect closeAt = onScreen(close);
        QVERIFY2(XWindows::rootGeometry(debug()).contains(closeAt), "Close lies off the window");
        QVERIFY(spinUntil([&] { return takesPointerAt(debug(), closeAt.center()); }));
        QVERIFY(clickOnArrival(close));
        QVERIFY(spinUntil([this] { return !mTray->debugShow() && !debug()->isVisible(); }));

        // The menu opened over it takes the focus; a click on the Debug
        // window's header takes it back (the menu closes, as it does when
        // the focus goes elsewhere) and Escape closes the Debug window.
        QVERIFY(openDebugFromTheMenu());
        QVERIFY(keysReach(debug()));
        QVERIFY(openMenu());
        QVERIFY(QTest::qWaitForWindowActive(menu(), XDesk::KWaitMs));
        QQuickItem* copy = named(debug(), "debug.copy");
        QVERIFY(copy);
        const QPoint copyAt = onScreen(copy).center();
        QVERIFY2(!XWindows::topLevelHolderPixels(menu()).contains(copyAt), "the menu stands over Copy");
        QVERIFY(spinUntil([&] { return takesPointerAt(debug(), copyAt); }));
        QVERIFY(clickOnArrival(copy));
        QVERIFY(spinUntil([this] { return !NativeHelper::menuIsOpen(); }));
        QVERIFY(keysReach(debug()));
        QCOMPARE(XDesk::tool({"xdotool", "key", "Escape"}), 0);
        QVERIFY(spinUntil([this] { return !mTray->debugShow() && !debug()->isVisible(); }));
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    bool ready = desktop().start(KWidth, KHeight, {"xdotool", "xrdb", "xwininfo"}, manager());
    if (ready) {
        const QString resources = TrayTest::root().path() + QStringLiteral("/Xresources");
        TrayTest::writeFile(resources, "Xft.dpi: 144\n");
        ready = XDesk::tool({"xrdb", "-merge", resources}) == 0;
        if (!ready) desktop().error = QStringLiteral("xrdb did not take Xft.dpi");
    }
    if (!ready) qWarning("%s", qPrintable(desktop().error));
    qputenv("QT_QPA_PLATFORM", ready ? "xcb" : "offscreen");
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        TrayTest::nameApplication();
        QQuickStyle::setStyle(Skins::controlsStyle(*SkinDefs::byName(QStringLiteral("mac"))));
        WindowRolesXTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    desktop().stop();
    return result;
}
#include "WindowRolesXTest.moc"
