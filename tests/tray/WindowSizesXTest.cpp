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
//   asks its own size back and is shown again.
#include "TrayTestEnv.h"
#include "XDesk.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/StatusBannerHost.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/Settings.h"
#include "tray/shell/XWindows.h"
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

using XDesk::spinUntil;

namespace {

constexpr int KWidth = 1280, KHeight = 720;
constexpr double KRatio = 1.5;
// A place counts as settled once it has held this long.
constexpr int KStillMs = 400;

XDesk::Desktop& desktop() {
    static XDesk::Desktop d;
    return d;
}

XDesk::Manager manager() {
    return XDesk::managerNamed(qEnvironmentVariable("WINDOW_TEST_MANAGER"));
}

// The work area the manager publishes (the screen less the panels), in
// device pixels; invalid when it publishes none.
QRect workArea() {
    QString out;
    XDesk::tool({"xprop", "-root", "-notype", "_NET_WORKAREA"}, &out);
    static const QRegularExpression numbers(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)"));
    const QRegularExpressionMatch m = numbers.match(out);
    if (!m.hasMatch()) return QRect();
    return QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
}

// What xprop reads of a window's WM_NORMAL_HINTS: each field the hints set.
struct ReadHints {
    QString text;
    QSize size, minimum, maximum, increment, base;
};

ReadHints readHints(WId window) {
    ReadHints h;
    XDesk::tool({"xprop", "-id", QString::number(window), "WM_NORMAL_HINTS"}, &h.text);
    const auto field = [&](const char* name) {
        const QRegularExpression re(QLatin1String(name) + QStringLiteral(": (-?\\d+) by (-?\\d+)"));
        const QRegularExpressionMatch m = re.match(h.text);
        return m.hasMatch() ? QSize(m.captured(1).toInt(), m.captured(2).toInt()) : QSize();
    };
    h.size = field("specified size");
    h.minimum = field("minimum size");
    h.maximum = field("maximum size");
    h.increment = field("resize increment");
    h.base = field("base size");
    return h;
}

QQuickItem* findItem(QQuickItem* root, const std::function<bool(QQuickItem*)>& match) {
    if (!root) return nullptr;
    if (match(root)) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, match)) return found;
    return nullptr;
}

// The innermost item of that name: a settings card may carry its control's
// name as well as the control.
QQuickItem* named(QQuickWindow* window, const QString& name) {
    const QList<QQuickItem*> found = window->findChildren<QQuickItem*>(name);
    for (QQuickItem* candidate : found)
        if (std::none_of(found.begin(), found.end(), [&](QQuickItem* other) {
                return other != candidate && candidate->isAncestorOf(other);
            }))
            return candidate;
    return nullptr;
}

// An item's rectangle on the X screen, in device pixels.
QRect onScreen(QQuickItem* item) {
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QPointF global = item->window()->mapToGlobal(scene.topLeft());
    return QRectF(global * KRatio, scene.size() * KRatio).toAlignedRect();
}

// A rectangle once it has held still; invalid when it kept changing or
// never became valid.
QRect settled(const std::function<QRect()>& read) {
    QRect last;
    QElapsedTimer still;
    still.start();
    const bool held = spinUntil([&] {
        const QRect now = read();
        if (now != last || !now.isValid()) {
            last = now;
            still.restart();
            return false;
        }
        return still.elapsed() >= KStillMs;
    });
    return held ? last : QRect();
}

bool pointerTo(const QPoint& at) {
    return XDesk::tool(
               {"xdotool", "mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}) == 0;
}

QString text(const QRect& r) {
    return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

// The names of the Advanced window's parts under a skin.
struct AdvancedNames {
    const char* skin;
    const char* scroller;
    const char* setting;  // a check box or switch on the copy's crosshair
    const char* cancel;
    const char* apply;
    const char* port;  // the port field, when it is outside the scrolled part
};

const AdvancedNames KAdvanced[] = {
    {"mac", "advanced.scroller", "advanced.crosshair", "advanced.cancel", "advanced.apply", "advanced.port"},
    {"winui", "adv.scroller", "adv.crosshair", "adv.cancel", "adv.apply", nullptr},
};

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

    // Opens the menu at the status item; false when it does not show.
    bool openMenu(QQuickWindow* window) {
        if (!window || !spinUntil([] { return NativeHelper::iconGeometry().isValid(); })) return false;
        NativeHelper::openTrayMenu();
        return QTest::qWaitForWindowExposed(window, XDesk::KWaitMs);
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

    // Scrolls the window's settings until the item lies whole in view.
    static bool reveal(QQuickItem* scroller, QQuickItem* item) {
        const QRectF view = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
        const QRectF place = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        const qreal y = scroller->property("contentY").toReal();
        if (place.bottom() > view.bottom())
            scroller->setProperty("contentY", y + place.bottom() - view.bottom());
        if (place.top() < view.top()) scroller->setProperty("contentY", y - (view.top() - place.top()));
        return spinUntil([&] {
            const QRectF now = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            return view.contains(now);
        });
    }

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), qPrintable(desktop().error));
        QCOMPARE(qApp->devicePixelRatio(), KRatio);
        mWorkArea = workArea();
        QVERIFY2(mWorkArea.isValid() && mWorkArea.top() >= 24, qPrintable(text(mWorkArea)));
        mTray = std::make_unique<Tray>();
        mTray->setState(Tray::Running);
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
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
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
