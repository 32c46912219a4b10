// The tray's windows over the real model and QML on small desks, one row of
// the table below each run (SMALL_DESK names it; the first when unset),
// drawn by the software scene graph:
//
//   i3_bar          i3 at 1280 x 720, Xft.dpi 192, its bar (a tray host) along the bottom
//   i3_bare         i3 at 1280 x 720, Xft.dpi 192, no bar: no tray host and no work area
//   openbox_trayer  openbox at 1280 x 720, Xft.dpi 192, trayer where it puts itself (the
//                   bottom edge, reserving nothing)
//   icewm           icewm at 1600 x 900, Xft.dpi 144, its taskbar along the bottom, no tray host
//   openbox_grown   openbox_trayer on an X screen whose only output has no CRTC: Xvfb
//                   started at 3200 x 1200 and shrunk to 1280 x 720 with xrandr --fb, as
//                   for a separate display (no RandR monitor: Qt reports a 0x0 screen)
//
// On each:
// - the setup wizard, shown at the microphone step as on a first start,
//   stands in the work area, and at its first show, for as long as its
//   intro plays, it is not scrolled and its heading stands in the work area
//   with its pixels on the screen;
// - the Guide plays at the status item and is gone within 100 ms of the
//   menu's opening by a click on the item made the moment the pointer
//   arrives; the menu opens at the item, in the work area;
// - an alert comes up whole in the work area;
// - the Debug window stands in the work area, and every line of its body,
//   the engine's longest among them, shows whole (wrapped where its column
//   is narrower).
#include "ScaledDesk.h"
#include "TrayTestEnv.h"
#include "WindowChecks.h"
#include "XDesk.h"
#include "XPeek.h"
#include "diagnostics/SnapshotLines.h"
#include "platform/shell/Desktop.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/XWindows.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>

using WindowChecks::named;
using WindowChecks::text;
using XDesk::spinUntil;

namespace {

struct Desk {
    const char* name;
    XDesk::Manager manager;
    int width, height, dpi;
    bool trayer;
    // The size Xvfb starts at before xrandr --fb shrinks it to width x
    // height; empty: it starts at that size.
    QSize grownFrom;
};

const Desk KDesks[] = {
    {"i3_bar", XDesk::Manager::I3, 1280, 720, 192, false, {}},
    {"i3_bare", XDesk::Manager::I3Bare, 1280, 720, 192, false, {}},
    {"openbox_trayer", XDesk::Manager::Openbox, 1280, 720, 192, true, {}},
    {"icewm", XDesk::Manager::Icewm, 1600, 900, 144, false, {}},
    {"openbox_grown", XDesk::Manager::Openbox, 1280, 720, 192, true, {3200, 1200}},
};

const Desk& deskWanted() {
    const QString name = qEnvironmentVariable("SMALL_DESK");
    for (const Desk& d : KDesks)
        if (name == QLatin1String(d.name)) return d;
    return KDesks[0];
}

const Desk& KDesk = deskWanted();
const double KRatio = KDesk.dpi / 96.0;

// How late the Guide may go after the menu shows.
constexpr int KGuideGoneMs = 100;
// How far, in logical pixels, the menu may stand from the status item: the
// item may sit a few pixels inside its panel, which the menu keeps clear of.
constexpr int KMenuNearItem = 8;
// The heading's pixels that must show: white text on the dark panel.
constexpr int KHeadingPixels = 50;

XDesk::Desktop& desktop() {
    static XDesk::Desktop d;
    return d;
}

QRect workArea() {
    return WindowChecks::workAreaOf(QSize(KDesk.width, KDesk.height));
}

// The root window's size now.
QSize rootSize() {
    QString out;
    XDesk::tool({"xwininfo", "-root"}, &out);
    static const QRegularExpression w(QStringLiteral("Width: (\\d+)")), h(QStringLiteral("Height: (\\d+)"));
    return QSize(w.match(out).captured(1).toInt(), h.match(out).captured(1).toInt());
}

// The pixels of the picture inside the rectangle that are near white.
int whitePixels(const QImage& picture, const QRect& r) {
    int n = 0;
    const QRect in = r & picture.rect();
    for (int y = in.top(); y <= in.bottom(); ++y)
        for (int x = in.left(); x <= in.right(); ++x) {
            const QRgb c = picture.pixel(x, y);
            if (qRed(c) >= 200 && qGreen(c) >= 200 && qBlue(c) >= 200) ++n;
        }
    return n;
}

}  // namespace

class SmallDesksXTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Tray> mTray;
    DebugStore mStore;
    std::unique_ptr<Skin> mSkin, mShellSkin, mNightSkin;
    std::unique_ptr<QQmlApplicationEngine> mQml, mMenuQml, mSetupQml;
    std::unique_ptr<QObject> mMenu;
    QRect mArea;

    QQmlApplicationEngine* newEngine(Skin* skin) {
        auto* qml = new QQmlApplicationEngine;
        Skins::install(qml, QStringLiteral("mac"));
        Glyphs::install(qml);
        qml->rootContext()->setContextProperty(QStringLiteral("backend"), mTray.get());
        qml->rootContext()->setContextProperty(QStringLiteral("debugStore"), &mStore);
        qml->rootContext()->setContextProperty(QStringLiteral("skin"), skin);
        return qml;
    }

    std::unique_ptr<QObject> build(QQmlApplicationEngine* qml, const char* file) {
        QQmlComponent component(qml, QUrl(QLatin1String(file)));
        std::unique_ptr<QObject> made(component.create());
        if (!made) qWarning("%s: %s", file, qPrintable(component.errorString()));
        return made;
    }

    QQuickWindow* menu() const { return qobject_cast<QQuickWindow*>(mMenu.get()); }

    // The window's frame, once it holds still, lies in the work area. At a
    // fractional ratio a window that reaches the screen's last pixels (at
    // an edge of the work area that is the screen's own) may end one past
    // them, off the screen: Qt rounds its place and size to whole pixels.
    void inTheWorkArea(QWindow* window, const char* kind) {
        const QRect frame =
            WindowChecks::settled([window] { return XWindows::topLevelHolderPixels(window); });
        QVERIFY2(frame.isValid(), kind);
        const QRect screen(0, 0, KDesk.width, KDesk.height);
        const int spare = KRatio == std::floor(KRatio) ? 0 : 1;
        const QRect room = mArea.adjusted(
            mArea.left() == screen.left() ? -spare : 0, mArea.top() == screen.top() ? -spare : 0,
            mArea.right() == screen.right() ? spare : 0, mArea.bottom() == screen.bottom() ? spare : 0);
        QVERIFY2(room.contains(frame),
                 qPrintable(QLatin1String(kind) + " " + text(frame) + " in " + text(mArea)));
    }

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), qPrintable(desktop().error));
        QCOMPARE(qApp->devicePixelRatio(), KRatio);
        mArea = workArea();
        QVERIFY(mArea.isValid());
        mTray = std::make_unique<Tray>();
        mTray->setState(Tray::Running);
        const SkinDefs::Definition& def = *SkinDefs::byName(QStringLiteral("mac"));
        mSkin = std::make_unique<Skin>(def, Skin::App);
        mShellSkin = std::make_unique<Skin>(def, Skin::Shell);
        mNightSkin = std::make_unique<Skin>(def, Skin::Night);
        mQml.reset(newEngine(mSkin.get()));
        mTray->setEngine(mQml.get());
        mTray->createIcon();
        mMenuQml.reset(newEngine(mShellSkin.get()));
        mMenu = build(mMenuQml.get(), "qrc:/qml/Tray.qml");
        QVERIFY(menu());
        mSetupQml.reset(newEngine(mNightSkin.get()));
        QVERIFY(spinUntil([] { return NativeHelper::iconGeometry().isValid(); }));
    }

    void cleanupTestCase() {
        mTray->setGuideShow(false);
        mTray->setDebugShow(false);
        NativeHelper::removeIcon();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        mMenu.reset();
        mMenuQml.reset();
        mSetupQml.reset();
        mQml.reset();
        mTray.reset();
    }

    void wizardFitsAndOpensAtItsHeading() {
        mTray->applyRemoteMicSupport(int(Tavro::MacAudioSupport::State::Install), true);
        mTray->setSetupPendingCapabilities(1);
        mTray->setPhase(Tray::PhaseAudio);
        std::unique_ptr<QObject> made = build(mSetupQml.get(), "qrc:/qml/Setup.qml");
        auto* wizard = qobject_cast<QQuickWindow*>(made.get());
        QVERIFY(wizard);
        QQuickItem* heading = named(wizard, QStringLiteral("heading"));
        QQuickItem* view = named(wizard, QStringLiteral("view"));
        QVERIFY(heading && view);
        QVERIFY(QTest::qWaitForWindowExposed(wizard, XDesk::KWaitMs));
        // For as long as the intro plays: the scroll, and the most of the
        // heading that shows once it has faded in.
        bool introSeen = false;
        qreal mostScroll = 0;
        int mostPixels = 0;
        QRect headingAt;
        QVERIFY(spinUntil(
            [&] {
                const bool intro = wizard->property("introRunning").toBool();
                if (!intro) return introSeen;
                introSeen = true;
                mostScroll = std::max(mostScroll, view->property("contentY").toReal());
                if (wizard->property("headOpacity").toReal() >= 0.99) {
                    headingAt = WindowChecks::onScreen(heading);
                    mostPixels = std::max(mostPixels, whitePixels(XPeek::rootImage(), headingAt));
                }
                return false;
            },
            30000));
        std::printf(
            "[small desks] %s: the wizard's heading %s with %d of its pixels white, the intro "
            "scrolled %.1f\n",
            KDesk.name, qPrintable(text(headingAt)), mostPixels, mostScroll);
        QCOMPARE(mostScroll, 0.0);
        QVERIFY2(mArea.contains(headingAt), qPrintable(text(headingAt) + " in " + text(mArea)));
        QVERIFY2(mostPixels >= KHeadingPixels, qPrintable(QString::number(mostPixels)));
        inTheWorkArea(wizard, "wizard");
        mTray->setPhase(0);
        QVERIFY(spinUntil([&] { return !wizard->isVisible(); }));
    }

    void guideGoesAsTheMenuOpens() {
        QVERIFY(spinUntil([this] { return NativeHelper::itemModel().enabled; }));
        mTray->setGuideShow(true);
        QPointer<QQuickWindow> guide;
        QVERIFY(spinUntil([&] {
            guide = mTray->findChild<QQuickWindow*>(QStringLiteral("guide"));
            return guide && guide->property("stage").toString() == QLatin1String("playing") &&
                   XWindows::mapState(guide) == 2 && guide->opacity() > 0.5;
        }));
        const QRect item = ScaledDesk::onScreen(QRectF(NativeHelper::iconGeometry()), KRatio)
                               .intersected(QRect(0, 0, KDesk.width, KDesk.height));
        QVERIFY2(item.isValid(), qPrintable(text(item)));
        QVERIFY(WindowChecks::pointerTo(mArea.center()));
        QVERIFY(XDesk::clickOnArrival(item.center()));
        QElapsedTimer clock;
        clock.start();
        qint64 menuUp = -1, guideGone = -1;
        while ((menuUp < 0 || guideGone < 0) && clock.elapsed() < XDesk::KWaitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            // Let go as under the application's running event loop.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (menuUp < 0 && XWindows::mapState(menu()) == 2) menuUp = clock.elapsed();
            if (guideGone < 0 && (!guide || XWindows::mapState(guide) != 2)) guideGone = clock.elapsed();
        }
        std::printf(
            "[small desks] %s: the menu shown %lld ms after the click, the Guide gone %lld ms after it\n",
            KDesk.name, static_cast<long long>(menuUp), static_cast<long long>(guideGone));
        QVERIFY(menuUp >= 0);
        QVERIFY(guideGone >= 0);
        QVERIFY2(guideGone - menuUp <= KGuideGoneMs,
                 qPrintable(QStringLiteral("%1 ms after the menu").arg(guideGone - menuUp)));
        QVERIFY(!mTray->guideShow());
        // At the item: beside it, above or below, and over its columns.
        inTheWorkArea(menu(), "menu");
        const QRect at = XWindows::topLevelHolderPixels(menu());
        const int gap = std::max(item.top() - at.bottom() - 1, at.top() - item.bottom() - 1);
        std::printf("[small desks] %s: the menu %s at the item %s\n", KDesk.name, qPrintable(text(at)),
                    qPrintable(text(item)));
        QVERIFY2(gap >= -1 && gap <= qRound(KMenuNearItem * KRatio) && at.left() <= item.right() &&
                     at.right() >= item.left(),
                 qPrintable(text(at) + " for the item " + text(item)));
        NativeHelper::hideMenu();
        QVERIFY(spinUntil([this] { return !NativeHelper::menuIsOpen(); }));
    }

    // An alert comes up whole in the work area, where it takes its answer.
    void alertInTheWorkArea() {
        platform::shell::Alert alert;
        alert.style = 1;
        alert.message = "\u201cOrvane Mirror\u201d Might Be Hidden";
        alert.informative = "The menu bar icon needed to access Orvane Mirror settings appears hidden.";
        alert.buttons = {"OK"};
        // Read while the alert's own event loop runs: its frame once mapped
        // and still for 300 ms, then the answer.
        QRect shown, last;
        QElapsedTimer still, clock;
        clock.start();
        QTimer poll;
        poll.setInterval(20);
        connect(&poll, &QTimer::timeout, &poll, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QDialog*>(widget);
                if (!box || !box->isVisible()) continue;
                const QRect frame = XWindows::topLevelHolderPixels(box->windowHandle());
                const bool mapped = XWindows::mapState(box->windowHandle()) == 2 && frame.isValid();
                if (!mapped || frame != last) {
                    last = mapped ? frame : QRect();
                    still.start();
                } else if (still.elapsed() >= 300) {
                    shown = frame;
                    box->accept();
                }
                if (clock.elapsed() > XDesk::KWaitMs) box->reject();
            }
        });
        poll.start();
        NativeHelper::presentAlert(alert);
        std::printf("[small desks] %s: the alert %s\n", KDesk.name, qPrintable(text(shown)));
        QVERIFY2(shown.isValid(), "the alert never showed");
        QVERIFY2(mArea.contains(shown), qPrintable(text(shown) + " in " + text(mArea)));
    }

    void debugInTheWorkArea() {
        // Two displays, and display transitions up to the engine's longest
        // line, the one that tells how to serve a standard viewer.
        mStore.recordFromLine(TrayTest::snapshotLine(
            "enumerate", TrayTest::KSnapshotMs,
            {TrayTest::snapshotDisplay(1), TrayTest::snapshotDisplay(1000, DebugStore::KVirtualVendor)}, 1));
        mStore.recordDisplayTrace(
            QStringLiteral(
                "DISPLAY_TRACE:%1|0|server|plain-rfb-client|origin=client-init,serve-with=compatibilityMode")
                .arg(TrayTest::KSnapshotMs));
        mStore.recordDisplayTrace(
            QStringLiteral(
                "DISPLAY_TRACE:%1|7|tray|desired|origin=mirror-mode,enabled=1,mode=905x676,hidpi=1,mirror=0,"
                "scale=200")
                .arg(TrayTest::KSnapshotMs + 1));
        std::unique_ptr<QObject> made = build(mQml.get(), "qrc:/qml/Debug.qml");
        auto* debug = qobject_cast<QQuickWindow*>(made.get());
        QVERIFY(debug);
        mTray->setDebugShow(true);
        QVERIFY(QTest::qWaitForWindowExposed(debug, XDesk::KWaitMs));
        inTheWorkArea(debug, "Debug");
        QQuickItem* body = named(debug, QStringLiteral("debug.body"));
        QVERIFY(body);
        QSignalSpy frames(debug, &QQuickWindow::frameSwapped);
        debug->update();
        QVERIFY(spinUntil([&] { return !frames.isEmpty(); }));
        // Every line whole, and all of it within the body's reach (the body
        // scrolls to its far edge).
        QQuickItem* content = body->property("contentItem").value<QQuickItem*>();
        QVERIFY(content);
        int lines = 0;
        QString cut;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* under) {
            for (QQuickItem* child : under->childItems()) {
                if (!child->isVisible()) continue;
                if (child->inherits("QQuickText") && !child->parentItem()->inherits("QQuickAbstractButton")) {
                    ++lines;
                    const QRectF r =
                        child->mapRectToItem(content, QRectF(0, 0, child->width(), child->height()));
                    if (child->property("truncated").toBool() || r.right() > content->width() + 0.5)
                        cut += child->property("text").toString() + QLatin1Char('\n');
                }
                walk(child);
            }
        };
        walk(content);
        std::printf("[small desks] %s: the Debug window %s, %d lines in its body\n", KDesk.name,
                    qPrintable(text(XWindows::topLevelHolderPixels(debug))), lines);
        QVERIFY(lines >= 6);
        QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("cut:\n") + cut));
        mTray->setDebugShow(false);
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    const bool grown = !KDesk.grownFrom.isEmpty();
    const QSize startSize = grown ? KDesk.grownFrom : QSize(KDesk.width, KDesk.height);
    bool ready = desktop().start(startSize.width(), startSize.height(),
                                 {"xdotool", "xrdb", "xwininfo", "xrandr", KDesk.trayer ? "trayer" : ""},
                                 KDesk.manager);
    // Shrunk below its start size, the screen's only output keeps no CRTC
    // (xrandr says so with an error of RandR's, and fails).
    if (ready && grown) {
        XDesk::tool({"xrandr", "--fb", QStringLiteral("%1x%2").arg(KDesk.width).arg(KDesk.height)});
        ready = rootSize() == QSize(KDesk.width, KDesk.height);
        QString monitors;
        XDesk::tool({"xrandr", "--listmonitors"}, &monitors);
        if (ready) ready = monitors.startsWith(QLatin1String("Monitors: 0"));
        if (!ready) desktop().error = QStringLiteral("xrandr did not shrink the screen: ") + monitors;
    }
    std::unique_ptr<tavro_test::Child> trayer;
    if (ready) {
        const QString resources = TrayTest::root().path() + QStringLiteral("/Xresources");
        TrayTest::writeFile(resources, QStringLiteral("Xft.dpi: %1\n").arg(KDesk.dpi).toUtf8());
        ready = XDesk::tool({"xrdb", "-merge", resources}) == 0;
        if (ready && KDesk.trayer) {
            trayer = std::make_unique<tavro_test::Child>(std::vector<std::string>{"trayer"});
            ready = XDesk::waitPlain([] { return XPeek::owned("_NET_SYSTEM_TRAY_S0"); });
        }
        // A panel, where the desk has one, has taken its strip.
        if (ready && KDesk.manager == XDesk::Manager::I3)
            ready = XDesk::waitPlain([] { return WindowChecks::i3Bar().isValid(); });
        if (ready && KDesk.manager == XDesk::Manager::Icewm)
            ready = XDesk::waitPlain([] { return workArea().height() < KDesk.height; });
        if (!ready)
            desktop().error =
                QStringLiteral("the desk's panel did not come: work area %1").arg(text(workArea()));
    }
    if (!ready) qWarning("%s", qPrintable(desktop().error));
    qputenv("QT_QPA_PLATFORM", ready ? "xcb" : "offscreen");
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        TrayTest::nameApplication();
        QQuickStyle::setStyle(Skins::controlsStyle(*SkinDefs::byName(QStringLiteral("mac"))));
        SmallDesksXTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    trayer.reset();
    desktop().stop();
    return result;
}
#include "SmallDesksXTest.moc"
