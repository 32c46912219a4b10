// The tray's windows over the real model and QML under a window manager
// that sizes windows itself, as SIZING_TEST_MANAGER names it ("matchbox":
// matchbox-window-manager, which holds every window it frames at the work
// area, with tint2's panel along the bottom; "i3": i3, which tiles what is
// neither a dialog nor of a fixed size, with its bar along the bottom and no
// work area published), on the screen SIZING_TEST_SCREEN gives as
// WIDTHxHEIGHT@DPI (1920x1080@120 unless told), drawn by the software scene
// graph:
//
// - the Advanced window, in both skins, settles: its X window, the size Qt
//   lays it out in (the size the manager gave it), its size hints and its
//   drawing all hold still; its hints read twice, the manager done with
//   everything in between, are the same, and its frame lies in the work
//   area; a setting switched and Apply, each clicked the moment the pointer
//   arrives, reach the stored settings, and an edit then Escape is dropped;
// - the menu, opened twice, and the status item's own window while it
//   shows settle the same way and carry skip-taskbar and skip-pager in
//   their _NET_WM_STATE as the manager has it once it has mapped them;
// - the setup wizard stands in the work area, as tall as it, and settles;
//   at its microphone card, and after a click on Skip, at every scroll of
//   its column, its close button stands over no part of the subtitle that
//   shows (where the subtitle passes beneath it, the shelf hides it);
// - the Debug window and a status banner settle in the work area.
#include "TrayTestEnv.h"
#include "WindowChecks.h"
#include "XDesk.h"
#include "XPeek.h"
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

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtTest>

#include <cmath>
#include <memory>

using WindowChecks::AdvancedNames;
using WindowChecks::KAdvanced;
using WindowChecks::named;
using WindowChecks::onScreen;
using WindowChecks::pointerTo;
using WindowChecks::readHints;
using WindowChecks::text;
using XDesk::spinUntil;

namespace {

struct Screen {
    int width = 1920, height = 1080, dpi = 120;
    double ratio() const { return dpi / 96.0; }
};

Screen screenWanted() {
    Screen s;
    static const QRegularExpression form(QStringLiteral("^(\\d+)x(\\d+)@(\\d+)$"));
    const QRegularExpressionMatch m = form.match(qEnvironmentVariable("SIZING_TEST_SCREEN"));
    if (m.hasMatch()) s = {m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()};
    return s;
}

const Screen KScreen = screenWanted();

XDesk::Manager manager() {
    return qEnvironmentVariable("SIZING_TEST_MANAGER") == QLatin1String("i3") ? XDesk::Manager::I3
                                                                              : XDesk::Manager::Matchbox;
}

XDesk::Desktop& desktop() {
    static XDesk::Desktop d;
    return d;
}

// The work area, in device pixels: the one the manager publishes, else (i3)
// the screen less its bar along the bottom or the top.
QRect workArea() {
    return WindowChecks::workAreaOf(QSize(KScreen.width, KScreen.height));
}

// Counts the expose events a window gets: each one is a frame drawn. It
// may outlive the window (Qt drops a filter that is gone).
class Exposes : public QObject {
public:
    explicit Exposes(QWindow* window) { window->installEventFilter(this); }
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Expose) ++count;
        return false;
    }
};

// What a shown window is as the X server and Qt have it, and how often it
// has drawn: held still, the window neither moves, nor is resized, nor
// rewrites its hints, nor draws.
struct Seen {
    QRect x;
    QSize qt;
    QString hints;
    int exposes = 0;
    bool operator==(const Seen& o) const {
        return x == o.x && qt == o.qt && hints == o.hints && exposes == o.exposes;
    }
    bool operator!=(const Seen& o) const { return !(*this == o); }
};

QString describe(const Seen& s) {
    return QStringLiteral("X %1, Qt %2x%3, %4 exposes, hints %5")
        .arg(text(s.x))
        .arg(s.qt.width())
        .arg(s.qt.height())
        .arg(s.exposes)
        .arg(s.hints.simplified());
}

// The window once it has settled; invalid x when it never did.
Seen settle(QWindow* window, const Exposes* exposes) {
    Seen last;
    const Seen held = WindowChecks::settled<Seen>(
        [&] {
            last = {XWindows::rootGeometry(window), window->size(), readHints(window->winId()).text,
                    exposes->count};
            return last;
        },
        [](const Seen& s) { return s.x.isValid() && !s.hints.isEmpty(); });
    if (!held.x.isValid()) qWarning().noquote() << "never settled; last:" << describe(last);
    return held;
}

// A settled window reads the same hints once the manager has handled
// everything sent to it meanwhile.
bool hintsHold(QWindow* window) {
    const QString first = readHints(window->winId()).text;
    return XPeek::managerRoundTrip() && readHints(window->winId()).text == first;
}

bool skipsTaskList(QWindow* window) {
    const QList<QByteArray> states = XWindows::states(window);
    return states.contains("_NET_WM_STATE_SKIP_TASKBAR") && states.contains("_NET_WM_STATE_SKIP_PAGER");
}

// A window the manager maps carries both states once it has mapped it (the
// manager's rewrite of the property and the tray's answer to it both done),
// and still after the manager has handled everything since.
bool keptOffTaskList(QWindow* window) {
    return XPeek::managerRoundTrip() && spinUntil([&] { return skipsTaskList(window); }) &&
           XPeek::managerRoundTrip() && skipsTaskList(window);
}

// The overlay takes the pointer at the point of the screen (device pixels):
// the X server's input shape of its window holds it.
bool takesPointerAt(QWindow* window, const QPoint& at) {
    const QPoint local = at - XWindows::rootGeometry(window).topLeft();
    for (const QRect& r : XPeek::shape(window->winId(), XPeek::Input))
        if (r.contains(local)) return true;
    return false;
}

QRectF inScene(QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

}  // namespace

Q_DECLARE_METATYPE(const AdvancedNames*)

class SizingManagersXTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Tray> mTray;
    DebugStore mStore;
    std::unique_ptr<Skin> mSkin, mShellSkin;
    std::unique_ptr<QQmlApplicationEngine> mQml, mMenuQml;
    std::unique_ptr<QObject> mMenu;
    QRect mArea;

    QQmlApplicationEngine* newEngine(Skin* skin, const QString& skinName) {
        auto* qml = new QQmlApplicationEngine;
        Skins::install(qml, skinName);
        Glyphs::install(qml);
        qml->rootContext()->setContextProperty(QStringLiteral("backend"), mTray.get());
        qml->rootContext()->setContextProperty(QStringLiteral("debugStore"), &mStore);
        qml->rootContext()->setContextProperty(QStringLiteral("skin"), skin);
        return qml;
    }

    // The app skin and the engine for it, anew: the Advanced window's frame
    // follows the skin last made.
    QQmlApplicationEngine* engineFor(const char* name) {
        mTray->setAdvShow(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        mQml.reset();
        mSkin.reset();
        const SkinDefs::Definition& def = *SkinDefs::byName(QLatin1String(name));
        mSkin = std::make_unique<Skin>(def, Skin::App);
        mQml.reset(newEngine(mSkin.get(), def.name));
        mTray->setEngine(mQml.get());
        return mQml.get();
    }

    std::unique_ptr<QObject> build(const char* file) {
        QQmlComponent component(mQml.get(), QUrl(QLatin1String(file)));
        std::unique_ptr<QObject> made(component.create());
        if (!made) qWarning("%s: %s", file, qPrintable(component.errorString()));
        return made;
    }

    QQuickWindow* menu() const { return qobject_cast<QQuickWindow*>(mMenu.get()); }
    QQuickWindow* advanced() const { return mTray->findChild<QQuickWindow*>(QStringLiteral("advanced")); }

    // A settled window whose hints hold and whose frame lies in the work
    // area (what of it shows: the wizard's panel, its right part; the Debug
    // window reaches one pixel above an edge nothing reserves).
    void settlesInTheWorkArea(QWindow* window, const Exposes* exposes, const char* kind, int shownWidth = 0,
                              int lift = 0) {
        const Seen seen = settle(window, exposes);
        QVERIFY2(seen.x.isValid(), kind);
        QVERIFY2(hintsHold(window), kind);
        QRect frame = XWindows::topLevelHolderPixels(window);
        if (shownWidth > 0) frame.setLeft(frame.right() + 1 - shownWidth);
        const QRect area = mArea.top() == 0 ? mArea.adjusted(0, -lift, 0, 0) : mArea;
        QVERIFY2(area.contains(frame),
                 qPrintable(QLatin1String(kind) + " " + text(frame) + " in " + text(area)));
    }

    // The Advanced window opened and settled; null when it did not come.
    QQuickWindow* openAdvanced(std::unique_ptr<Exposes>* exposes) {
        mTray->setAdvShow(true);
        QQuickWindow* win = advanced();
        if (!win) return nullptr;
        exposes->reset(new Exposes(win));
        return QTest::qWaitForWindowExposed(win, XDesk::KWaitMs) ? win : nullptr;
    }

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), qPrintable(desktop().error));
        QCOMPARE(qApp->devicePixelRatio(), KScreen.ratio());
        mArea = workArea();
        QVERIFY2(mArea.isValid() && mArea.height() < KScreen.height, qPrintable(text(mArea)));
        mTray = std::make_unique<Tray>();
        mTray->setState(Tray::Running);
        const SkinDefs::Definition& def = *SkinDefs::byName(QStringLiteral("mac"));
        mShellSkin = std::make_unique<Skin>(def, Skin::Shell);
        engineFor("mac");
        mTray->createIcon();
        mMenuQml.reset(newEngine(mShellSkin.get(), def.name));
        QQmlComponent component(mMenuQml.get(), QUrl(QStringLiteral("qrc:/qml/Tray.qml")));
        mMenu.reset(component.create());
        QVERIFY2(menu(), qPrintable(component.errorString()));
        QVERIFY(spinUntil([] { return NativeHelper::iconGeometry().isValid(); }));
    }

    void cleanupTestCase() {
        mTray->setAdvShow(false);
        mTray->setDebugShow(false);
        NativeHelper::removeIcon();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        mMenu.reset();
        mMenuQml.reset();
        mQml.reset();
        mTray.reset();
    }

    void advancedSettles_data() {
        QTest::addColumn<const AdvancedNames*>("names");
        for (const AdvancedNames& n : KAdvanced)
            QTest::newRow(n.skin) << &n;
    }
    void advancedSettles() {
        QFETCH(const AdvancedNames*, names);
        Settings::instance().clear();
        engineFor(names->skin);
        QVERIFY(pointerTo(mArea.center()));
        std::unique_ptr<Exposes> exposes;
        QQuickWindow* win = openAdvanced(&exposes);
        QVERIFY(win);
        settlesInTheWorkArea(win, exposes.get(), names->skin);
        // Laid out in the size its X window has, to within a logical pixel.
        const QRect x = XWindows::rootGeometry(win);
        QVERIFY2(
            std::abs(win->width() * KScreen.ratio() - x.width()) <= KScreen.ratio() &&
                std::abs(win->height() * KScreen.ratio() - x.height()) <= KScreen.ratio(),
            qPrintable(QStringLiteral("Qt %1x%2 in X %3").arg(win->width()).arg(win->height()).arg(text(x))));

        // A setting switched, then Apply: both clicked on arrival.
        const QPoint rest(1, KScreen.height - 2);
        QVERIFY(!Settings::instance().cursorCrosshair);
        QQuickItem* scroller = named(win, QLatin1String(names->scroller));
        QQuickItem* setting = named(win, QLatin1String(names->setting));
        QVERIFY(scroller && setting && WindowChecks::reveal(scroller, setting));
        QVERIFY(WindowChecks::click(setting, rest));
        QVERIFY(spinUntil([&] {
            const QVariant on = setting->property("on");
            return (on.isValid() ? on : setting->property("checked")).toBool();
        }));
        QVERIFY(WindowChecks::click(named(win, QLatin1String(names->apply)), rest));
        QVERIFY(spinUntil([&] { return mTray->advShow() == 0; }));
        QVERIFY(spinUntil([] { return Settings::instance().cursorCrosshair; }));

        // Opened again: switched back, then Escape drops the edit.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        win = openAdvanced(&exposes);
        QVERIFY(win);
        settlesInTheWorkArea(win, exposes.get(), names->skin);
        scroller = named(win, QLatin1String(names->scroller));
        setting = named(win, QLatin1String(names->setting));
        QVERIFY(scroller && setting && WindowChecks::reveal(scroller, setting));
        QVERIFY(WindowChecks::click(setting, rest));
        QVERIFY(spinUntil([&] {
            const QVariant on = setting->property("on");
            return !(on.isValid() ? on : setting->property("checked")).toBool();
        }));
        QVERIFY(QTest::qWaitForWindowActive(win, XDesk::KWaitMs));
        QCOMPARE(XDesk::tool({"xdotool", "key", "Escape"}), 0);
        QVERIFY(spinUntil([&] { return mTray->advShow() == 0; }));
        QVERIFY(Settings::instance().cursorCrosshair);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void menuAndItemStayOffTheTaskList() {
        // The status item's own window, while no tray host has taken it in.
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (NativeHelper::isStatusItemWindow(w) && w->isExposed()) {
                QVERIFY2(keptOffTaskList(w), XWindows::states(w).join(' ').constData());
            }
        Exposes exposes(menu());
        for (int opening = 1; opening <= 2; ++opening) {
            NativeHelper::openTrayMenu();
            QVERIFY(spinUntil([this] { return NativeHelper::menuIsOpen() && menu()->isExposed(); }));
            QVERIFY2(keptOffTaskList(menu()), XWindows::states(menu()).join(' ').constData());
            settlesInTheWorkArea(menu(), &exposes, "menu");
            NativeHelper::hideMenu();
            QVERIFY(spinUntil([this] { return XWindows::mapState(menu()) == 0; }));
        }
    }

    void wizardFitsAndItsCloseKeepsOffTheSubtitle() {
        engineFor("mac");
        mTray->setPreview(true);
        mTray->applyRemoteMicSupport(int(Tavro::MacAudioSupport::State::Install), true);
        mTray->setSetupPendingCapabilities(1);
        mTray->setPhase(Tray::PhaseAudio);
        std::unique_ptr<QObject> made = build("qrc:/qml/Setup.qml");
        auto* wizard = qobject_cast<QQuickWindow*>(made.get());
        QVERIFY(wizard);
        wizard->setProperty("timeScale", 0.05);
        Exposes exposes(wizard);
        QVERIFY(QTest::qWaitForWindowExposed(wizard, XDesk::KWaitMs));
        QVERIFY(spinUntil([&] { return !wizard->property("introRunning").toBool(); }));
        settlesInTheWorkArea(wizard, &exposes, "wizard",
                             qRound(wizard->property("bgW").toInt() * KScreen.ratio()));
        const QRect x = XWindows::rootGeometry(wizard);
        QVERIFY2(std::abs(x.top() - mArea.top()) <= 1 && std::abs(x.bottom() - mArea.bottom()) <= 1,
                 qPrintable(text(x) + " in " + text(mArea)));

        closeKeepsOffTheSubtitle(wizard);
        QQuickItem* audio = named(wizard, QStringLiteral("audioCard"));
        QQuickItem* skip = audio ? audio->findChild<QQuickItem*>(QStringLiteral("secondaryButton")) : nullptr;
        QVERIFY(skip && skip->isVisible());
        const QPoint skipAt = onScreen(skip).center();
        QVERIFY(spinUntil([&] { return takesPointerAt(wizard, skipAt); }));
        QVERIFY(WindowChecks::click(skip, QPoint(1, KScreen.height - 2)));
        QVERIFY(spinUntil([this] { return mTray->setupPhase() == Tray::PhaseAudioDone; }));
        closeKeepsOffTheSubtitle(wizard);
        made.reset();
        mTray->setPhase(0);
        mTray->setPreview(false);
    }

    void debugAndBannerSettle() {
        QQmlApplicationEngine* qml = engineFor("mac");
        std::unique_ptr<QObject> made = build("qrc:/qml/Debug.qml");
        auto* debug = qobject_cast<QQuickWindow*>(made.get());
        QVERIFY(debug);
        Exposes debugExposes(debug);
        mTray->setDebugShow(true);
        QVERIFY(QTest::qWaitForWindowExposed(debug, XDesk::KWaitMs));
        settlesInTheWorkArea(debug, &debugExposes, "Debug", 0, qCeil(KScreen.ratio()));
        mTray->setDebugShow(false);

        StatusBannerHost host(qml, mTray.get(), nullptr);
        host.setSuppressed(false);
        host.setSnapshot(false, true, 4660, true, false, false, false);
        QVERIFY(spinUntil([&] {
            return host.replicaCount() == 1 && host.replicas()[0].window &&
                   host.replicas()[0].window->isExposed();
        }));
        QWindow* banner = host.replicas()[0].window;
        Exposes bannerExposes(banner);
        settlesInTheWorkArea(banner, &bannerExposes, "banner");
        host.setSnapshot(false, false, 0, false, false, false, false);
    }

private:
    // At every scroll of the wizard's column, once its glide has come to
    // rest: where the subtitle meets the close button, the shelf's solid
    // part, shown whole, lies over the meeting.
    void closeKeepsOffTheSubtitle(QQuickWindow* wizard) {
        QQuickItem* view = named(wizard, QStringLiteral("view"));
        QQuickItem* subtitle = named(wizard, QStringLiteral("description"));
        QQuickItem* close = named(wizard, QStringLiteral("closeButton"));
        QQuickItem* shelf = named(wizard, QStringLiteral("shelf"));
        QVERIFY(view && subtitle && close && shelf && subtitle->isVisible());
        QVERIFY(spinUntil([&] {
            return std::abs(view->property("contentY").toReal() - wizard->property("wantedScroll").toReal()) <
                   0.5;
        }));
        const qreal most = wizard->property("maxScroll").toReal();
        const qreal solid = wizard->property("shelfHeight").toReal();
        for (qreal y = 0; y <= most + 2; y += 2) {
            view->setProperty("contentY", std::min(y, most));
            // The shelf's fade (ten milliseconds here) comes to rest.
            QVERIFY(spinUntil([&] { return shelf->opacity() == 0 || shelf->opacity() == 1; }));
            const QRectF meeting = inScene(subtitle) & inScene(close);
            if (meeting.isEmpty()) continue;
            const QRectF cover = QRectF(inScene(shelf).topLeft(), QSizeF(shelf->width(), solid));
            QVERIFY2(shelf->isVisible() && shelf->opacity() == 1 && cover.contains(meeting),
                     qPrintable(QStringLiteral("scroll %1: the close button over the subtitle").arg(y)));
        }
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    const bool matchbox = manager() == XDesk::Manager::Matchbox;
    bool ready = desktop().start(KScreen.width, KScreen.height,
                                 {"xdotool", "xrdb", "xwininfo", matchbox ? "tint2" : "i3bar"}, manager());
    std::unique_ptr<tavro_test::Child> panel;
    if (ready) {
        const QString resources = TrayTest::root().path() + QStringLiteral("/Xresources");
        TrayTest::writeFile(resources, QStringLiteral("Xft.dpi: %1\n").arg(KScreen.dpi).toUtf8());
        ready = XDesk::tool({"xrdb", "-merge", resources}) == 0;
        // The panel along the bottom, which the manager keeps windows out of.
        if (ready && matchbox) panel = std::make_unique<tavro_test::Child>(std::vector<std::string>{"tint2"});
        ready = ready && XDesk::waitPlain([] { return workArea().height() < KScreen.height; });
        if (!ready) desktop().error = QStringLiteral("no panel came: work area %1").arg(text(workArea()));
    }
    if (!ready) qWarning("%s", qPrintable(desktop().error));
    qputenv("QT_QPA_PLATFORM", ready ? "xcb" : "offscreen");
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        TrayTest::nameApplication();
        QQuickStyle::setStyle(Skins::controlsStyle(*SkinDefs::byName(QStringLiteral("mac"))));
        SizingManagersXTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    panel.reset();
    desktop().stop();
    return result;
}
#include "SizingManagersXTest.moc"
