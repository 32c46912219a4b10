// The tray's windows over the real model and QML on an X desktop of
// 1280 x 720 pixels at Xft.dpi 144 (a device pixel ratio of 1.5: 853 x 480
// logical pixels), with trayer's panel along the top and the window manager
// WINDOW_TEST_MANAGER names ("fluxbox", "icewm"; openbox when unset), drawn
// by the software scene graph:
//
// - the Advanced window, in both skins, fits the work area: its frame (the
//   manager's title bar and all), Cancel and Apply (and the sheet's port
//   field) lie inside it while the settings scroll; a setting switched and
//   Apply, each clicked the moment the pointer arrives, reach the stored
//   settings; an edit followed by Escape is dropped and closes the window;
// - every kind of tray window (the menu, the setup wizard, the Advanced
//   window, the Guide, a status banner, the Debug window) writes size hints
//   (xprop WM_NORMAL_HINTS) that say its size: no base and no increment, a
//   minimum and a maximum equal to the size its X window has;
// - an overlay resized past the screen from outside (out of the
//   manager's hands, so nothing stops that) never has Qt hear of the size,
//   asks its own size back and is shown again;
// - the Debug window, made 900 logical pixels wide, stands inside the work
//   area, narrower; its header row takes a click on arrival, and its body
//   keeps its full-size layout and scrolls sideways under the wheel;
// - the menu in a staged state with a tablet connected and the longest rows
//   lies inside the work area: its rows scroll under the wheel between the
//   title strip and the footer, which stay in view, and the footer's
//   Disconnect takes a click; once the tablet has gone, the menu fits again,
//   laid out as before it scrolled, and Exit quits the tray;
// - the menu closed and opened again at once shows each time.
// No layout or binding of any window runs in a loop.
#include "TrayTestEnv.h"
#include "WindowChecks.h"
#include "XDesk.h"
#include "XPeek.h"
#include "diagnostics/SnapshotLines.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/diagnostics/TrayStage.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/StatusBannerHost.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/Settings.h"
#include "tray/shell/XWindows.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"
#include "tray/shell/host/EngineHost.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

using WindowChecks::AdvancedNames;
using WindowChecks::KAdvanced;
using WindowChecks::named;
using WindowChecks::onScreen;
using WindowChecks::pointerTo;
using WindowChecks::ReadHints;
using WindowChecks::readHints;
using WindowChecks::reveal;
using WindowChecks::settled;
using WindowChecks::text;
using WindowChecks::workArea;
using XDesk::spinUntil;

namespace {

constexpr int KWidth = 1280, KHeight = 720;
constexpr double KRatio = 1.5;
// X's map state of a window that shows.
constexpr int KViewable = 2;
// How long one turn of the wheel gets to move a scroller's content, and how
// many turns it gets to bring a part into view.
constexpr int KTurnMs = 5000;
constexpr int KTurns = 40;

XDesk::Desktop& desktop() {
    static XDesk::Desktop d;
    return d;
}

XDesk::Manager manager() {
    return XDesk::managerNamed(qEnvironmentVariable("WINDOW_TEST_MANAGER"));
}

QQuickItem* findItem(QQuickItem* root, const std::function<bool(QQuickItem*)>& match) {
    if (!root) return nullptr;
    if (match(root)) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, match)) return found;
    return nullptr;
}

// Qt's warnings about layouts or bindings that ran in a loop ("Polish loop
// detected", "possible QQuickItem::polish() loop", "Binding loop detected"),
// noted on their way to the output.
QStringList& loops() {
    static QStringList all;
    return all;
}
QtMessageHandler gPassOn = nullptr;
void noteLoops(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("olish loop")) || message.contains(QLatin1String("polish() loop")) ||
        message.contains(QLatin1String("inding loop")))
        loops() << message;
    if (gPassOn) gPassOn(type, context, message);
}

// The index of the staged state of that title.
int scenario(const char* title) {
    const QList<TrayStage::Scenario>& all = TrayStage::scenarios();
    for (int i = 0; i < all.size(); ++i)
        if (all[i].title == QLatin1String(title)) return i;
    return -1;
}

// The visible items of a window, each with its class, name and rectangle in
// the window: what two layouts of the same state must share. A layout that
// holds nothing visible is left out: it draws nothing, takes no room, and
// keeps whatever size it last had (a row shown and hidden again leaves it so
// with or without any scrolling).
QStringList layoutOf(QQuickWindow* window) {
    QStringList out;
    QList<QQuickItem*> items{window->contentItem()};
    for (qsizetype i = 0; i < items.size(); ++i) {
        QQuickItem* item = items[i];
        if (!item->isVisible()) continue;
        const QList<QQuickItem*> children = item->childItems();
        if (item->inherits("QQuickLayout") &&
            std::none_of(children.begin(), children.end(), [](QQuickItem* c) { return c->isVisible(); }))
            continue;
        const QRectF at = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        out << QStringLiteral("%1 %2 %3,%4 %5x%6")
                   .arg(QLatin1String(item->metaObject()->className()), item->objectName())
                   .arg(at.x())
                   .arg(at.y())
                   .arg(at.width())
                   .arg(at.height());
        items += item->childItems();
    }
    return out;
}

}  // namespace

Q_DECLARE_METATYPE(const AdvancedNames*)

class WindowSizesXTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Tray> mTray;
    DebugStore mStore;
    // The skin and the QML engine with its file selector, built anew for
    // each skin: the Advanced window's frame follows the skin last made.
    std::unique_ptr<Skin> mSkin;
    std::unique_ptr<QQmlApplicationEngine> mQml;
    // The menu, built once as start-up builds it (one per process: the
    // status item hosts one menu window), in an engine of its own with the
    // shell's skin.
    std::unique_ptr<Skin> mShellSkin;
    std::unique_ptr<QQmlApplicationEngine> mMenuQml;
    std::unique_ptr<QObject> mMenu;
    QRect mWorkArea;
    // The engine's lines reach the model through an engine host with no
    // engine, wired as start-up wires it; what the model asks of the engine
    // is noted instead.
    EngineHost mHost;
    TrayContext mContext;
    QStringList mAsked;

    QQuickWindow* menu() {
        if (!mMenu) {
            mTray->createIcon();
            const SkinDefs::Definition& def = *SkinDefs::byName(QStringLiteral("mac"));
            mShellSkin = std::make_unique<Skin>(def, Skin::Shell);
            mMenuQml = std::make_unique<QQmlApplicationEngine>();
            Skins::install(mMenuQml.get(), def.name);
            Glyphs::install(mMenuQml.get());
            mMenuQml->rootContext()->setContextProperty(QStringLiteral("backend"), mTray.get());
            mMenuQml->rootContext()->setContextProperty(QStringLiteral("debugStore"), &mStore);
            mMenuQml->rootContext()->setContextProperty(QStringLiteral("skin"), mShellSkin.get());
            QQmlComponent component(mMenuQml.get(), QUrl(QStringLiteral("qrc:/qml/Tray.qml")));
            mMenu.reset(component.create());
            if (!mMenu) qWarning("Tray.qml: %s", qPrintable(component.errorString()));
        }
        return qobject_cast<QQuickWindow*>(mMenu.get());
    }

    // Opens the menu at the status item; false when it does not show. A
    // menu hidden a moment ago counts as exposed until Qt has read the
    // unmapping of its window, and the opening comes an event-loop pass
    // later: the exposure waited for is the one of this opening. It opens
    // once the manager has handled the going of the windows before it, as a
    // person's click would find it.
    bool openMenu(QQuickWindow* window) {
        if (!window || !spinUntil([] { return NativeHelper::iconGeometry().isValid(); }) ||
            !spinUntil([window] { return !window->isExposed(); }) || !XPeek::managerRoundTrip())
            return false;
        NativeHelper::openTrayMenu();
        return spinUntil([window] { return NativeHelper::menuIsOpen() && window->isExposed(); });
    }

    QQmlApplicationEngine* engineFor(const char* name) {
        mTray->setAdvShow(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        mQml.reset();
        mSkin.reset();
        const SkinDefs::Definition& def = *SkinDefs::byName(QLatin1String(name));
        mSkin = std::make_unique<Skin>(def, Skin::App);
        mQml = std::make_unique<QQmlApplicationEngine>();
        Skins::install(mQml.get(), def.name);
        Glyphs::install(mQml.get());
        mQml->rootContext()->setContextProperty(QStringLiteral("backend"), mTray.get());
        mQml->rootContext()->setContextProperty(QStringLiteral("debugStore"), &mStore);
        mQml->rootContext()->setContextProperty(QStringLiteral("skin"), mSkin.get());
        mTray->setEngine(mQml.get());
        return mQml.get();
    }

    QQuickWindow* advanced() const { return mTray->findChild<QQuickWindow*>(QStringLiteral("advanced")); }

    // Opens the Advanced window and waits until the manager has framed it
    // and it rests; its frame on the screen, in device pixels.
    QRect openAdvanced() {
        mTray->setAdvShow(true);
        QQuickWindow* win = advanced();
        if (!win || !QTest::qWaitForWindowExposed(win, XDesk::KWaitMs)) return QRect();
        return settled([win] { return XWindows::topLevelHolderPixels(win); });
    }

    // The hints of a shown window say its size and nothing a manager could
    // make another size of.
    static void hintsSayTheSize(QWindow* window, const char* kind) {
        const QRect x = XWindows::rootGeometry(window);
        const ReadHints h = readHints(window->winId());
        const QByteArray what = QByteArray(kind) + ": " + h.text.toUtf8();
        QVERIFY2(x.isValid(), what.constData());
        QVERIFY2(!h.base.isValid() && !h.increment.isValid(), what.constData());
        QVERIFY2(h.size == x.size(), what.constData());
        QVERIFY2(h.minimum == x.size() && h.maximum == x.size(), what.constData());
    }

    // Clicks the item the moment the pointer arrives, from a pointer at
    // rest at the screen's corner.
    static bool click(QQuickItem* item) {
        return item && item->isVisible() && pointerTo(QPoint(1, KHeight - 2)) &&
               XDesk::clickOnArrival(onScreen(item).center());
    }

    static QPointF offset(QQuickItem* scroller) {
        return QPointF(scroller->property("contentX").toReal(), scroller->property("contentY").toReal());
    }

    // Turns the wheel at a point of the screen (button 5 down, 7 right)
    // until the item lies whole in the scroller's view; false when it never
    // does, or a turn moves nothing before it does.
    static bool wheelUntilShown(QQuickItem* scroller, QQuickItem* item, const QPoint& at,
                                const char* button) {
        if (!pointerTo(at)) return false;
        for (int turn = 0; turn < KTurns && !onScreen(scroller).contains(onScreen(item)); ++turn) {
            const QPointF before = offset(scroller);
            if (XDesk::tool({"xdotool", "click", QLatin1String(button)}) != 0) return false;
            // The content moves, then comes to rest.
            if (!spinUntil(
                    [&] { return offset(scroller) != before && !scroller->property("moving").toBool(); },
                    KTurnMs))
                return false;
        }
        return onScreen(scroller).contains(onScreen(item));
    }

    // The overlay takes the pointer at the point of the screen (device
    // pixels): the X server's input shape of its window holds it.
    static bool takesPointerAt(QWindow* window, const QPoint& at) {
        const QPoint local = at - XWindows::rootGeometry(window).topLeft();
        for (const QRect& r : XPeek::shape(window->winId(), XPeek::Input))
            if (r.contains(local)) return true;
        return false;
    }

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), qPrintable(desktop().error));
        QCOMPARE(qApp->devicePixelRatio(), KRatio);
        mWorkArea = workArea();
        QVERIFY2(mWorkArea.isValid() && mWorkArea.top() >= 24, qPrintable(text(mWorkArea)));
        mTray = std::make_unique<Tray>();
        mTray->setState(Tray::Running);
        mHost.debugStore = &mStore;
        mContext.tray = mTray.get();
        mContext.engine = &mHost;
        mContext.debugStore = &mStore;
        mContext.link.send = [this](const QString& line) { mAsked << line; };
        mContext.link.start = [this] { mAsked << QStringLiteral("start"); };
        mContext.link.stop = [this] { mAsked << QStringLiteral("stop"); };
        mContext.link.restart = [this] { mAsked << QStringLiteral("restart"); };
        mContext.link.quit = [this](bool) { mAsked << QStringLiteral("quit"); };
        mContext.link.disconnectClients = [this] { mAsked << QStringLiteral("disconnect"); };
        mContext.link.running = [] { return true; };
        Wiring::connectAll(mContext);
        engineFor("mac");
    }

    void cleanupTestCase() {
        mTray->setAdvShow(false);
        mTray->setGuideShow(false);
        mTray->setDebugShow(false);
        NativeHelper::removeIcon();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        mMenu.reset();
        mMenuQml.reset();
        mQml.reset();
        mTray.reset();
    }

    void advancedFitsTheWorkArea_data() {
        QTest::addColumn<const AdvancedNames*>("names");
        for (const AdvancedNames& n : KAdvanced)
            QTest::newRow(n.skin) << &n;
    }
    void advancedFitsTheWorkArea() {
        QFETCH(const AdvancedNames*, names);
        Settings::instance().clear();
        engineFor(names->skin);
        QVERIFY(pointerTo(mWorkArea.center()));

        const QRect frame = openAdvanced();
        QQuickWindow* win = advanced();
        QVERIFY(win);
        QVERIFY2(mWorkArea.contains(frame), qPrintable(text(frame) + " in " + text(mWorkArea)));
        hintsSayTheSize(win, names->skin);
        // The settings are taller than the room: they scroll, and what
        // stays outside them is whole on the screen, inside the window.
        QQuickItem* scroller = named(win, QLatin1String(names->scroller));
        QVERIFY(scroller);
        QVERIFY(scroller->property("contentHeight").toReal() > scroller->height());
        const QRect client = XWindows::rootGeometry(win);
        for (const char* part : {names->cancel, names->apply, names->port}) {
            if (!part) continue;
            QQuickItem* item = named(win, QLatin1String(part));
            QVERIFY2(item && item->isVisible(), part);
            const QRect at = onScreen(item);
            QVERIFY2(client.contains(at) && mWorkArea.contains(at), qPrintable(part + (" " + text(at))));
        }

        // A setting switched, then Apply: both clicked on arrival.
        QVERIFY(!Settings::instance().cursorCrosshair);
        QQuickItem* setting = named(win, QLatin1String(names->setting));
        QVERIFY(setting && reveal(scroller, setting));
        QVERIFY(click(setting));
        QVERIFY(spinUntil([&] {
            const QVariant on = setting->property("on");
            return (on.isValid() ? on : setting->property("checked")).toBool();
        }));
        QVERIFY(click(named(win, QLatin1String(names->apply))));
        QVERIFY(spinUntil([&] { return mTray->advShow() == 0; }));
        QVERIFY(spinUntil([] { return Settings::instance().cursorCrosshair; }));

        // Opened again: switched back, then Escape drops the edit.
        QVERIFY(openAdvanced().isValid());
        win = advanced();
        setting = named(win, QLatin1String(names->setting));
        scroller = named(win, QLatin1String(names->scroller));
        QVERIFY(setting && reveal(scroller, setting));
        QVERIFY(click(setting));
        QVERIFY(spinUntil([&] {
            const QVariant on = setting->property("on");
            return !(on.isValid() ? on : setting->property("checked")).toBool();
        }));
        QVERIFY(QTest::qWaitForWindowActive(win, XDesk::KWaitMs));
        QCOMPARE(XDesk::tool({"xdotool", "key", "Escape"}), 0);
        QVERIFY(spinUntil([&] { return mTray->advShow() == 0; }));
        QVERIFY(Settings::instance().cursorCrosshair);
    }

    // The menu, the wizard, the Guide, a banner and the Debug window: each
    // shown, then its hints read.
    void everyWindowSaysItsSize() {
        QQmlApplicationEngine* qml = engineFor("mac");
        QQuickWindow* menuWindow = menu();
        QVERIFY(openMenu(menuWindow));
        hintsSayTheSize(menuWindow, "menu");
        NativeHelper::hideMenu();

        mTray->setPreview(true);
        mTray->applyRemoteMicSupport(int(Tavro::MacAudioSupport::State::Install), true);
        mTray->setSetupPendingCapabilities(1);
        mTray->setPhase(Tray::PhaseAudio);
        QQmlComponent setupComponent(qml, QUrl(QStringLiteral("qrc:/qml/Setup.qml")));
        std::unique_ptr<QObject> setup(setupComponent.create());
        auto* setupWindow = qobject_cast<QQuickWindow*>(setup.get());
        QVERIFY2(setupWindow, qPrintable(setupComponent.errorString()));
        QVERIFY(QTest::qWaitForWindowExposed(setupWindow, XDesk::KWaitMs));
        hintsSayTheSize(setupWindow, "wizard");
        setup.reset();
        mTray->setPhase(0);
        mTray->setPreview(false);

        mTray->setGuideShow(true);
        QQuickWindow* guide = nullptr;
        QVERIFY(spinUntil([&] {
            guide = qobject_cast<QQuickWindow*>(mTray->guideWindow());
            return guide && guide->isExposed();
        }));
        hintsSayTheSize(guide, "Guide");
        mTray->setGuideShow(false);

        StatusBannerHost host(qml, mTray.get(), nullptr);
        host.setSuppressed(false);
        host.setSnapshot(false, true, 4660, true, false, false, false);
        QVERIFY(spinUntil([&] {
            return host.replicaCount() == 1 && host.replicas()[0].window &&
                   host.replicas()[0].window->isExposed();
        }));
        hintsSayTheSize(host.replicas()[0].window, "banner");

        QQmlComponent debugComponent(qml, QUrl(QStringLiteral("qrc:/qml/Debug.qml")));
        std::unique_ptr<QObject> debug(debugComponent.create());
        auto* debugWindow = qobject_cast<QQuickWindow*>(debug.get());
        QVERIFY2(debugWindow, qPrintable(debugComponent.errorString()));
        mTray->setDebugShow(true);
        QVERIFY(QTest::qWaitForWindowExposed(debugWindow, XDesk::KWaitMs));
        hintsSayTheSize(debugWindow, "Debug");
        mTray->setDebugShow(false);
    }

    // The Debug window, which no manager manages, resized from outside to
    // 4000 x 3000 pixels, past the screen both ways (the X server keeps a
    // picture of that size for a window with an alpha channel, so not
    // larger): Qt never hears of that size, the window asks its own back
    // and is shown again.
    void overlayResizedPastTheScreen() {
        QQmlApplicationEngine* qml = engineFor("mac");
        QQmlComponent component(qml, QUrl(QStringLiteral("qrc:/qml/Debug.qml")));
        std::unique_ptr<QObject> made(component.create());
        auto* window = qobject_cast<QQuickWindow*>(made.get());
        QVERIFY2(window, qPrintable(component.errorString()));
        mTray->setDebugShow(true);
        QVERIFY(QTest::qWaitForWindowExposed(window, XDesk::KWaitMs));
        const QSize own = XWindows::rootGeometry(window).size();
        const QSize logical = window->size();
        QSignalSpy widths(window, &QWindow::widthChanged);
        QSignalSpy heights(window, &QWindow::heightChanged);
        QCOMPARE(XDesk::tool({"xdotool", "windowsize", QString::number(window->winId()), "4000", "3000"}), 0);
        QVERIFY2(
            spinUntil([&] { return XWindows::rootGeometry(window).size() == own && window->isExposed(); }),
            qPrintable(text(XWindows::rootGeometry(window))));
        QCOMPARE(window->size(), logical);
        QCOMPARE(widths.count(), 0);
        QCOMPARE(heights.count(), 0);
        mTray->setDebugShow(false);
    }

    // The Debug window, made 900 x 440, on a screen 853 logical pixels wide
    // with trayer's panel along its top: it stands inside the work area,
    // narrower; Back, in its header row, takes a click made the moment the
    // pointer arrives; the body keeps the layout of the full size and
    // scrolls sideways under the wheel until its last column shows whole.
    void debugWindowFitsTheWorkArea() {
        loops().clear();
        QQmlApplicationEngine* qml = engineFor("mac");
        const std::vector<VyScreen::Display> displays{
            TrayTest::snapshotDisplay(1), TrayTest::snapshotDisplay(2),
            TrayTest::snapshotDisplay(9, DebugStore::KVirtualVendor)};
        for (int i = 0; i < 2; ++i)
            mHost.inject(TrayTest::snapshotLine("snap" + std::to_string(i + 1),
                                                TrayTest::KSnapshotMs + i * 1000, displays));
        for (int n = 1; n <= 3; ++n)
            mHost.inject(QStringLiteral("DISPLAY_TRACE:%1|%2|server|desired|origin=menu")
                             .arg(TrayTest::KSnapshotMs + 2000 + n)
                             .arg(n));
        QCOMPARE(mStore.eventIndex(), 1);

        QQmlComponent component(qml, QUrl(QStringLiteral("qrc:/qml/Debug.qml")));
        std::unique_ptr<QObject> made(component.create());
        auto* window = qobject_cast<QQuickWindow*>(made.get());
        QVERIFY2(window, qPrintable(component.errorString()));
        mTray->setDebugShow(true);
        QVERIFY(QTest::qWaitForWindowExposed(window, XDesk::KWaitMs));
        const QRect frame = settled([window] { return XWindows::rootGeometry(window); });
        QVERIFY2(mWorkArea.contains(frame), qPrintable(text(frame) + " in " + text(mWorkArea)));
        QVERIFY2(window->width() < 900 && window->height() == 440,
                 qPrintable(QStringLiteral("%1x%2").arg(window->width()).arg(window->height())));

        QQuickItem* row = named(window, QStringLiteral("debug.row"));
        QVERIFY(row && frame.contains(onScreen(row)));
        QQuickItem* back = named(window, QStringLiteral("debug.back"));
        QVERIFY(back);
        const QPoint backAt = onScreen(back).center();
        QVERIFY(spinUntil([&] { return takesPointerAt(window, backAt); }));
        QVERIFY(click(back));
        QVERIFY(spinUntil([&] { return mStore.eventIndex() == 0; }));

        QQuickItem* body = named(window, QStringLiteral("debug.body"));
        QQuickItem* virtualColumn = named(window, QStringLiteral("debug.virtual"));
        QVERIFY(body && virtualColumn && virtualColumn->isVisible());
        QVERIFY(body->property("contentWidth").toReal() > body->width());
        QVERIFY(!onScreen(body).contains(onScreen(virtualColumn->childItems().constFirst())));
        // Turned over the transitions' title: on a desktop without a
        // compositing manager only the parts that carry lines show, and the
        // pointer elsewhere is over the desktop.
        QQuickItem* transitions = named(window, QStringLiteral("debug.transitions"));
        QVERIFY(transitions && !transitions->childItems().isEmpty());
        const QPoint wheelAt = onScreen(transitions->childItems().constFirst()).center();
        QVERIFY(spinUntil([&] { return takesPointerAt(window, wheelAt); }));
        QQuickItem* virtualTitle = virtualColumn->childItems().constFirst();
        QVERIFY2(wheelUntilShown(body, virtualTitle, wheelAt, "7"),
                 qPrintable(text(onScreen(virtualTitle)) + " in " + text(onScreen(body))));
        QVERIFY(frame.contains(onScreen(row)));
        mTray->setDebugShow(false);
        QVERIFY2(loops().isEmpty(), qPrintable(loops().join(QLatin1Char('\n'))));
    }

    // The menu staged with a tablet connected and the longest rows (warmth,
    // the display block, the overlong USB fault) is taller than the work
    // area, whether that state comes while it is open or before it opens:
    // it lies inside the work area, its rows scroll under the wheel down to
    // the last while the title and the footer stay where they are, and the
    // footer's Disconnect takes a click. The tablet gone, the menu fits
    // again, laid out as it was before it scrolled, and Exit quits the tray.
    // Last of the cases: the quit takes the status item away.
    // The menu closed and opened again in one go, before the manager has
    // read its closing, shows each time: mapped while the manager still
    // holds it, its window would stay unmapped under icewm.
    void menuClosedAndOpenedAtOnceShows() {
        QQuickWindow* menuWindow = menu();
        QVERIFY(menuWindow);
        TrayStage::apply(mHost, *mTray, scenario("Idle"));
        QVERIFY(openMenu(menuWindow));
        for (int round = 1; round <= 5; ++round) {
            QVERIFY(spinUntil([menuWindow] { return XWindows::mapState(menuWindow) == KViewable; }));
            NativeHelper::hideMenu();
            NativeHelper::openTrayMenu();
            QVERIFY2(spinUntil([menuWindow] {
                         return NativeHelper::menuIsOpen() && XWindows::mapState(menuWindow) == KViewable;
                     }),
                     qPrintable(QStringLiteral("round %1: open %2, map state %3")
                                    .arg(round)
                                    .arg(NativeHelper::menuIsOpen())
                                    .arg(XWindows::mapState(menuWindow))));
        }
        // Closed, opened and closed again while the opening waits for the
        // manager: it stays closed once the manager has let the window go.
        NativeHelper::hideMenu();
        NativeHelper::openTrayMenu();
        QCoreApplication::processEvents();
        NativeHelper::hideMenu();
        QVERIFY(spinUntil([menuWindow] { return !XWindows::heldByManager(menuWindow); }));
        QVERIFY(XWindows::roundTrip());
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QVERIFY(!NativeHelper::menuIsOpen() && !menuWindow->isVisible());
    }

    void longMenuScrollsInTheWorkArea() {
        loops().clear();
        engineFor("mac");
        QQuickWindow* menuWindow = menu();
        QVERIFY(menuWindow);
        QVERIFY(pointerTo(QPoint(2, KHeight / 2)));
        TrayStage::apply(mHost, *mTray, scenario("Idle"));
        QVERIFY(openMenu(menuWindow));
        const QRect idle = settled([menuWindow] { return XWindows::rootGeometry(menuWindow); });
        QVERIFY2(mWorkArea.contains(idle), qPrintable(text(idle) + " in " + text(mWorkArea)));
        QQuickItem* scroller = named(menuWindow, QStringLiteral("tray.scroller"));
        QVERIFY(scroller && !scroller->isVisible());
        const QStringList idleLayout = layoutOf(menuWindow);

        // The tablet comes while the menu is open, then the menu opens anew.
        TrayStage::apply(mHost, *mTray, scenario("USB dropped mid-stream"));
        mHost.inject(QStringLiteral("CLIENT_WARMTH 45"));
        for (const QString& line : TrayStage::scenarios().at(scenario("Overlong fault text")).lines)
            if (line.startsWith(QLatin1String("USB_STATE "))) mHost.inject(line);
        QVERIFY(spinUntil([&] { return scroller->isVisible(); }));
        QRect frame = settled([menuWindow] { return XWindows::rootGeometry(menuWindow); });
        QVERIFY2(mWorkArea.contains(frame), qPrintable(text(frame) + " in " + text(mWorkArea)));
        NativeHelper::hideMenu();
        QVERIFY(openMenu(menuWindow));
        frame = settled([menuWindow] { return XWindows::rootGeometry(menuWindow); });
        QVERIFY2(mWorkArea.contains(frame), qPrintable(text(frame) + " in " + text(mWorkArea)));
        hintsSayTheSize(menuWindow, "long menu");
        QVERIFY(scroller->isVisible());
        QVERIFY(scroller->property("contentHeight").toReal() > scroller->height());
        QQuickItem* title = named(menuWindow, QStringLiteral("tray.title"));
        QQuickItem* disconnect = named(menuWindow, QStringLiteral("tray.disconnect"));
        QVERIFY(title && disconnect);
        const QRect titleAt = onScreen(title), disconnectAt = onScreen(disconnect);
        QVERIFY2(frame.contains(titleAt) && frame.contains(disconnectAt),
                 qPrintable(text(titleAt) + ", " + text(disconnectAt) + " in " + text(frame)));
        // The last row: the scroller's last row that takes room.
        QQuickItem* last = nullptr;
        const auto* content = scroller->property("contentItem").value<QQuickItem*>();
        for (QQuickItem* rowItem : content->childItems().constFirst()->childItems())
            if (rowItem->isVisible() && rowItem->height() > 0) last = rowItem;
        QVERIFY(last && !onScreen(scroller).contains(onScreen(last)));
        QVERIFY2(wheelUntilShown(scroller, last, onScreen(scroller).center(), "5"),
                 qPrintable(text(onScreen(last)) + " in " + text(onScreen(scroller))));
        QCOMPARE(onScreen(title), titleAt);
        QCOMPARE(onScreen(disconnect), disconnectAt);
        QVERIFY(click(disconnect));
        QVERIFY(spinUntil([&] { return mAsked.contains(QLatin1String("disconnect")); }));

        // The pointer off the menu, so that nothing of it is hovered.
        TrayStage::apply(mHost, *mTray, scenario("Idle"));
        QVERIFY(pointerTo(QPoint(2, KHeight / 2)));
        QVERIFY(spinUntil([&] { return !scroller->isVisible() && layoutOf(menuWindow) == idleLayout; }));
        QCOMPARE(settled([menuWindow] { return XWindows::rootGeometry(menuWindow); }), idle);
        QVERIFY(click(named(menuWindow, QStringLiteral("tray.exit"))));
        QVERIFY(
            spinUntil([&] { return mAsked.contains(QLatin1String("quit")) && !NativeHelper::menuIsOpen(); }));
        QVERIFY2(loops().isEmpty(), qPrintable(loops().join(QLatin1Char('\n'))));
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    gPassOn = qInstallMessageHandler(noteLoops);
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    bool ready = desktop().start(KWidth, KHeight, {"xdotool", "xrdb", "trayer", "xwininfo"}, manager());
    std::unique_ptr<tavro_test::Child> trayer;
    if (ready) {
        const QString resources = TrayTest::root().path() + QStringLiteral("/Xresources");
        TrayTest::writeFile(resources, "Xft.dpi: 144\n");
        ready = XDesk::tool({"xrdb", "-merge", resources}) == 0;
        // The tray host's panel along the top, which the manager keeps
        // windows out of.
        trayer = std::make_unique<tavro_test::Child>(std::vector<std::string>{
            "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
            "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false"});
        ready = ready && XDesk::waitPlain([] { return workArea().top() >= 24; });
        if (!ready)
            desktop().error =
                QStringLiteral("trayer's panel did not come: work area %1").arg(text(workArea()));
    }
    if (!ready) qWarning("%s", qPrintable(desktop().error));
    qputenv("QT_QPA_PLATFORM", ready ? "xcb" : "offscreen");
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        TrayTest::nameApplication();
        QQuickStyle::setStyle(Skins::controlsStyle(*SkinDefs::byName(QStringLiteral("mac"))));
        WindowSizesXTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    trayer.reset();
    desktop().stop();
    return result;
}
#include "WindowSizesXTest.moc"
