// The tray's windows on a real X desktop (Xvfb with openbox), with and
// without a compositing manager (xcompmgr), over the real model, QML and
// desktop glue on Qt's OpenGL scene graph (Mesa's software rasteriser):
//
// - the compositor watch follows xcompmgr starting and stopping, and the
//   skin's translucency, window fill and corner radius with it;
// - an overlay's input shape is exactly its clickable rectangles, set the
//   moment the list changes (setup and Debug), and empty for the Guide;
// - a window's drawn parts become its bounding shape only while nothing
//   composes;
// - the Guide starts below the status item and, without a compositor,
//   leaves every pixel of the desktop outside its panel as it was, the
//   item's included; with one it lets the desktop show through its
//   backdrop, and it changes form when the compositor stops mid-play;
//   the status item under it takes clicks 0, 50 and 120 ms after the
//   pointer arrives;
// - the menu keeps the skin's opaque surface without a compositor and shows
//   the desktop through its material with one, at the same size;
// - a status banner carries its backdrop and scrim (opaque and cut to its
//   rounded corners without a compositor, translucent with one), its
//   sharing type and TAVRO_BANNER_DIAG's line, and the fence leaves it
//   unmapped on the server's side when it returns.
//
// The desktop the pictures compare against is a striped window the server
// paints itself (XPeek::StripedDesk). TRAY_TEST_SHOT_DIR keeps the pictures.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "XDesk.h"
#include "XPeek.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/model/StatusBannerHost.h"
#include "tray/model/Tray.h"
#include "tray/shell/Compositor.h"
#include "tray/shell/DrawnParts.h"
#include "tray/shell/MaterialBackdrop.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/XWindows.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QDir>
#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QWidget>

#include <algorithm>
#include <memory>

using XDesk::spinUntil;
using XDesk::tool;

namespace {

constexpr QSize KScreen(1280, 800);
// The stand-in status item's side and where the Guide points at it.
constexpr int KItemSide = 24;
constexpr int KItemX = 1100;

XDesk::Desktop& desktop() {
    static XDesk::Desktop d;
    return d;
}

QVariantMap rectMap(double x, double y, double w, double h) {
    return {{QStringLiteral("x"), x},
            {QStringLiteral("y"), y},
            {QStringLiteral("w"), w},
            {QStringLiteral("h"), h}};
}

QList<QRect> sorted(QList<QRect> rects) {
    std::sort(rects.begin(), rects.end(), [](const QRect& a, const QRect& b) {
        return std::make_pair(a.y(), a.x()) < std::make_pair(b.y(), b.x());
    });
    return rects;
}

QWidget* statusItem() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("statusItem")) return w;
    return nullptr;
}

// Keeps a picture in TRAY_TEST_SHOT_DIR as <name>.png when that is set.
void keep(const QImage& picture, const QString& name) {
    const QString dir = qEnvironmentVariable("TRAY_TEST_SHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    picture.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

int luma(QRgb c) {
    return (299 * qRed(c) + 587 * qGreen(c) + 114 * qBlue(c)) / 1000;
}

// The union of the rectangles a window reports as drawn, on the screen.
QRegion drawnOnScreen(QWindow* window) {
    QRegion region;
    for (const QVariant& v : window->property("drawnRects").toList()) {
        const QVariantMap m = v.toMap();
        region += QRectF(m.value("x").toDouble(), m.value("y").toDouble(), m.value("w").toDouble(),
                         m.value("h").toDouble())
                      .toAlignedRect()
                      .translated(window->position());
    }
    return region.intersected(window->geometry());
}

// Pixels outside `keep` that differ between the two pictures.
int changedOutside(const QImage& before, const QImage& now, const QRegion& keep) {
    int changed = 0;
    for (int y = 0; y < now.height(); ++y)
        for (int x = 0; x < now.width(); ++x)
            if (!keep.contains(QPoint(x, y)) && now.pixel(x, y) != before.pixel(x, y)) ++changed;
    return changed;
}

}  // namespace

class DesktopXTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Skin> mSkin;
    std::unique_ptr<QQmlApplicationEngine> mQml;
    std::unique_ptr<Tray> mTray;
    QString mLog;

    QQuickWindow* guide() const { return qobject_cast<QQuickWindow*>(mTray->guideWindow()); }

    // The Guide, shown and drawing its arrow (the flare has lit).
    QQuickWindow* showGuide() {
        mTray->setGuideShow(true);
        if (!spinUntil([this] { return guide() && guide()->property("flare").toDouble() > 0.5; }, 20000))
            return nullptr;
        return guide();
    }

    void hideGuide() {
        mTray->setGuideShow(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), qPrintable(desktop().error));
        for (const char* name : {"xcompmgr", "xdotool", "xwd"})
            QVERIFY2(tavro_test::haveTool(name), name);
        mLog = TrayTest::startLog(TrayTest::root().path());
        const SkinDefs::Definition* def = SkinDefs::byName(QStringLiteral("mac"));
        QVERIFY(def);
        mSkin = std::make_unique<Skin>(*def, Skin::App);
        mTray = std::make_unique<Tray>();
        mTray->setRememberIconPos(true);
        mQml = std::make_unique<QQmlApplicationEngine>();
        Skins::install(mQml.get(), def->name);
        Glyphs::install(mQml.get());
        mQml->rootContext()->setContextProperty(QStringLiteral("backend"), mTray.get());
        mQml->rootContext()->setContextProperty(QStringLiteral("skin"), mSkin.get());
        mTray->setEngine(mQml.get());
    }

    void cleanupTestCase() {
        hideGuide();
        NativeHelper::removeIcon();
        mTray.reset();
        mQml.reset();
    }

    void compositorIsFollowed() {
        CompositorWatch& watch = CompositorWatch::instance();
        QVERIFY(watch.watching());
        QCOMPARE(watch.selectionName(), QStringLiteral("_NET_WM_CM_S0"));
        QVERIFY(!watch.composited());
        const QColor surface = mSkin->color().value(QStringLiteral("surface")).value<QColor>();
        QVERIFY(!mSkin->translucent());
        QCOMPARE(mSkin->windowFill(), surface);
        QCOMPARE(mSkin->metric().value(QStringLiteral("surfaceRadius")).toInt(), 0);

        QSignalSpy changes(&watch, &CompositorWatch::compositedChanged);
        QSignalSpy skinChanges(mSkin.get(), &Skin::changed);
        XPeek::Compositor compositor;
        QVERIFY(compositor.up());
        QVERIFY(spinUntil([&] { return watch.composited(); }));
        QVERIFY(mSkin->translucent());
        QCOMPARE(mSkin->windowFill(), QColor(Qt::transparent));
        QCOMPARE(mSkin->metric().value(QStringLiteral("surfaceRadius")).toInt(), 6);
        QVERIFY(compositor.stop());
        QVERIFY(spinUntil([&] { return !watch.composited(); }));
        QVERIFY(!mSkin->translucent());
        QCOMPARE(changes.count(), 2);
        QCOMPARE(changes.at(0).at(0).toBool(), true);
        QCOMPARE(skinChanges.count(), 2);
        QVERIFY(TrayTest::logText(mLog).contains(QLatin1String("no compositor: nobody owns _NET_WM_CM_S0")));
    }

    // The server sends a click to the overlay exactly over its rectangles,
    // both edges included (from ceil(x) to floor(x + w)), as soon as the
    // list is handed over: no pointer poll stands between.
    void overlayInputIsTheClickableRects() {
        QQuickWindow setup;
        setup.resize(760, 600);
        NativeHelper::styleSetup(&setup);
        setup.show();
        QVERIFY(QTest::qWaitForWindowExposed(&setup, 20000));
        QVERIFY(XWindows::roundTrip());
        QVERIFY(XPeek::shape(setup.winId(), XPeek::Input).isEmpty());

        NativeHelper::setSetupClickableRects({rectMap(701, 60, 30, 30), rectMap(10.5, 20.25, 40.5, 10)});
        QVERIFY(XWindows::roundTrip());
        QCOMPARE(sorted(XPeek::shape(setup.winId(), XPeek::Input)),
                 (QList<QRect>{QRect(11, 21, 41, 10), QRect(701, 60, 31, 31)}));
        NativeHelper::setSetupClickableRects({});
        QVERIFY(XWindows::roundTrip());
        QVERIFY(XPeek::shape(setup.winId(), XPeek::Input).isEmpty());

        QQuickWindow debug;
        debug.resize(900, 440);
        NativeHelper::styleDebug(&debug);
        debug.show();
        QVERIFY(QTest::qWaitForWindowExposed(&debug, 20000));
        NativeHelper::setDebugClickableRects({rectMap(0, 0, 900, 24), rectMap(10, 100, 40, 20)});
        QVERIFY(XWindows::roundTrip());
        QCOMPARE(sorted(XPeek::shape(debug.winId(), XPeek::Input)),
                 (QList<QRect>{QRect(0, 0, 901, 25), QRect(10, 100, 41, 21)}));

        QQuickWindow guideWindow;
        guideWindow.resize(400, 300);
        NativeHelper::styleGuide(&guideWindow);
        guideWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&guideWindow, 20000));
        QVERIFY(XWindows::roundTrip());
        QVERIFY(XPeek::shape(guideWindow.winId(), XPeek::Input).isEmpty());
        NativeHelper::cleanupGuide();
    }

    void drawnPartsFollowTheCompositor() {
        XPeek::StripedDesk desk(KScreen);
        QVERIFY(desk.ok());
        QQuickWindow window;
        window.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        window.setPosition(200, 200);
        window.setColor(Qt::transparent);
        window.resize(300, 200);
        DrawnParts::set(&window, {QRectF(10, 10, 100, 50)}, 0);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 20000));
        QVERIFY(!DrawnParts::showsDesktopThrough(&window));
        QVERIFY(XWindows::roundTrip());
        bool shaped = false;
        QCOMPARE(XPeek::shape(window.winId(), XPeek::Bounding, &shaped),
                 QList<QRect>{QRect(10, 10, 100, 50)});
        QVERIFY(shaped);
        // On the screen the desktop shows round the drawn part.
        QVERIFY(spinUntil([&] {
            const QImage screen = XPeek::rootImage();
            return screen.pixel(205, 205) == XPeek::StripedDesk::at(205) &&
                   screen.pixel(350, 350) == XPeek::StripedDesk::at(350) &&
                   screen.pixel(215, 215) != XPeek::StripedDesk::at(215);
        }));
        {
            XPeek::Compositor compositor;
            QVERIFY(compositor.up());
            QVERIFY(spinUntil([&] {
                XWindows::roundTrip();
                XPeek::shape(window.winId(), XPeek::Bounding, &shaped);
                return !shaped;
            }));
            QVERIFY(DrawnParts::showsDesktopThrough(&window));
        }
        QVERIFY(spinUntil([&] {
            XWindows::roundTrip();
            return XPeek::shape(window.winId(), XPeek::Bounding, &shaped) ==
                   QList<QRect>{QRect(10, 10, 100, 50)};
        }));
        DrawnParts::set(&window, {}, 0);
        QVERIFY(XWindows::roundTrip());
        QVERIFY(XPeek::shape(window.winId(), XPeek::Bounding, &shaped).isEmpty());
        QVERIFY(shaped);
    }

    // Without a compositor every pixel outside the Guide's panel is the
    // desktop's as before; with one the desktop shows through the backdrop,
    // and when the compositor stops mid-play the Guide takes its panel.
    void guideOverTheDesktop() {
        XPeek::StripedDesk desk(KScreen);
        QVERIFY(desk.ok());
        NativeHelper::removeIcon();
        mTray->createIcon();
        QWidget* item = statusItem();
        QVERIFY(item);
        item->move(KItemX, 0);
        QVERIFY(spinUntil([&] { return item->frameGeometry().topLeft() == QPoint(KItemX, 0); }));
        QTest::qWait(0);
        QImage before;
        QVERIFY(spinUntil([&] {
            before = XPeek::settledRoot();
            return !before.isNull() && before.pixel(40, 400) == XPeek::StripedDesk::at(40);
        }));

        QQuickWindow* window = showGuide();
        QVERIFY2(window, qPrintable(TrayTest::logText(mLog).right(2000)));
        QVERIFY(!window->property("translucent").toBool());
        // The Guide starts below the item, its panel across the item's
        // column.
        const QRect itemRect = item->frameGeometry();
        QCOMPARE(window->y(), itemRect.bottom() + 1);
        QRegion panel = drawnOnScreen(window);
        QVERIFY(!panel.isEmpty());
        QVERIFY(panel.boundingRect().left() < itemRect.left() &&
                panel.boundingRect().right() > itemRect.right());
        QVERIFY(XWindows::roundTrip());
        const QImage opaque = XPeek::rootImage();
        keep(opaque, QStringLiteral("guide-no-compositor"));
        QCOMPARE(changedOutside(before, opaque, panel), 0);
        const QImage inside = opaque.copy(panel.boundingRect().intersected(opaque.rect()));
        QVERIFY(XDesk::colourCount(inside) > 64);
        // Inside the panel the stripes are gone: the panel is opaque.
        const QPoint probe(KItemX + KItemSide / 2 - 300, 90);
        QVERIFY(panel.contains(probe));
        QCOMPARE(QColor(opaque.pixel(probe)), QColor(0x1e, 0x12, 0x10));
        hideGuide();

        XPeek::Compositor compositor;
        QVERIFY(compositor.up());
        QVERIFY(spinUntil([&] { return mSkin->translucent(); }));
        QImage composed;
        QVERIFY(spinUntil([&] {
            composed = XPeek::rootImage();
            return !composed.isNull() && composed.pixel(probe) == before.pixel(probe);
        }));
        window = showGuide();
        QVERIFY(window);
        QVERIFY(window->property("translucent").toBool());
        const QImage through = XPeek::rootImage();
        keep(through, QStringLiteral("guide-xcompmgr"));
        // The backdrop darkens the desktop round the item, and the stripes
        // still show through it; far from the item the desktop is as it was.
        const QRgb light = through.pixel(probe.x() - probe.x() % 16 + 3, probe.y());
        const QRgb dark = through.pixel(probe.x() - probe.x() % 16 + 11, probe.y());
        QVERIFY2(luma(light) < luma(XPeek::StripedDesk::KLight) * 85 / 100, qPrintable(QColor(light).name()));
        QVERIFY2(luma(light) > luma(XPeek::StripedDesk::KLight) * 20 / 100, qPrintable(QColor(light).name()));
        QVERIFY2(luma(light) > luma(dark) + 20, qPrintable(QColor(light).name() + QColor(dark).name()));
        QCOMPARE(through.pixel(100, 700), composed.pixel(100, 700));

        // Mid-play the compositor goes: the Guide takes its opaque panel and
        // the desktop outside it is the desktop again.
        QVERIFY(compositor.stop());
        QVERIFY(spinUntil([&] { return !window->property("translucent").toBool(); }));
        panel = drawnOnScreen(window);
        QVERIFY(!panel.isEmpty());
        QImage after;
        const bool settled = spinUntil([&] {
            XWindows::roundTrip();
            after = XPeek::rootImage();
            return changedOutside(before, after, panel) == 0 &&
                   QColor(after.pixel(probe)) == QColor(0x1e, 0x12, 0x10);
        });
        QVERIFY2(settled, qPrintable(QString::number(changedOutside(before, after, panel))));
        hideGuide();
    }

    // The Guide lets every click through: the status item it points at
    // takes a click made at once, 50 ms and 120 ms after the pointer
    // arrives on it.
    void itemUnderTheGuideAtAPersonsPace() {
        NativeHelper::removeIcon();
        mTray->createIcon();
        QWidget* item = statusItem();
        QVERIFY(item);
        item->move(KItemX, 0);
        QVERIFY(spinUntil([&] { return item->frameGeometry().topLeft() == QPoint(KItemX, 0); }));
        int presses = 0;
        struct Counter : QObject {
            int* count;
            explicit Counter(int* c) : count(c) {}
            // A second click soon after the first comes as a double click,
            // which the item takes as a press too.
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonDblClick)
                    ++*count;
                return false;
            }
        } counter(&presses);
        item->installEventFilter(&counter);
        QVERIFY(showGuide());
        const QPoint at = item->frameGeometry().center();
        int expected = 0;
        for (const int delayMs : {0, 50, 120}) {
            QVERIFY(tool({"xdotool", "mousemove", "--sync", "600", "500"}) == 0);
            QVERIFY(XDesk::clickOnArrival(at, delayMs));
            ++expected;
            QVERIFY2(spinUntil([&] { return presses == expected; }, 5000),
                     qPrintable(QStringLiteral("the click %1 ms after arriving was lost").arg(delayMs)));
        }
        item->removeEventFilter(&counter);
        hideGuide();
    }

    // The menu: opaque in the skin's surface without a compositor; with one,
    // the menu's material behind its content lets the desktop show through;
    // either way it keeps the size its content needs.
    void menuAcrossTheCompositor() {
        XPeek::StripedDesk desk(KScreen);
        QVERIFY(desk.ok());
        NativeHelper::removeIcon();
        mTray->createIcon();
        DebugStore store;
        mQml->rootContext()->setContextProperty(QStringLiteral("debugStore"), &store);
        auto* context = new QQmlContext(mQml->rootContext(), mQml.get());
        context->setContextProperty(QStringLiteral("skin"), mSkin.get());
        QQmlComponent component(mQml.get(), QUrl(QStringLiteral("qrc:/qml/Tray.qml")),
                                QQmlComponent::PreferSynchronous);
        std::unique_ptr<QObject> object(component.isReady() ? component.create(context) : nullptr);
        auto* menu = qobject_cast<QQuickWindow*>(object.get());
        QVERIFY2(menu, qPrintable(component.errorString()));
        QVERIFY(menu == NativeHelper::menuWindow());
        NativeHelper::openTrayMenu();
        QVERIFY(spinUntil([&] { return NativeHelper::menuIsOpen() && menu->isExposed(); }));
        const QRect opened = NativeHelper::menuPanelOnScreen();
        // Below the window manager's windows too, whatever it stacks them by.
        desk.lower();
        const QPoint inside = opened.topLeft() + QPoint(4, 4);
        const QRgb surface = mSkin->color().value(QStringLiteral("surface")).value<QColor>().rgb();
        QRgb seen = 0;
        QVERIFY2(spinUntil([&] { return (seen = XPeek::rootImage().pixel(inside)) == surface; }),
                 qPrintable(QColor(seen).name()));
        {
            XPeek::Compositor compositor;
            QVERIFY(compositor.up());
            const int x = inside.x() + 16 - inside.x() % 16;
            QVERIFY(spinUntil([&] {
                const QImage screen = XPeek::rootImage();
                return luma(screen.pixel(x + 3, inside.y())) > luma(screen.pixel(x + 11, inside.y())) + 8;
            }));
            QVERIFY2(spinUntil([&] { return NativeHelper::menuPanelOnScreen() == opened; }),
                     qPrintable(QStringLiteral("%1,%2 %3x%4 (opened at %5,%6 %7x%8)")
                                    .arg(NativeHelper::menuPanelOnScreen().x())
                                    .arg(NativeHelper::menuPanelOnScreen().y())
                                    .arg(NativeHelper::menuPanelOnScreen().width())
                                    .arg(NativeHelper::menuPanelOnScreen().height())
                                    .arg(opened.x())
                                    .arg(opened.y())
                                    .arg(opened.width())
                                    .arg(opened.height())));
            keep(XPeek::rootImage(), QStringLiteral("menu-xcompmgr"));
        }
        QVERIFY(spinUntil([&] { return XPeek::rootImage().pixel(inside) == surface; }));
        QVERIFY(spinUntil([&] { return NativeHelper::menuPanelOnScreen() == opened; }));
        NativeHelper::hideMenu();
        mQml->rootContext()->setContextProperty(QStringLiteral("debugStore"), nullptr);
    }

    void bannerFormsAndFence() {
        XPeek::StripedDesk desk(KScreen);
        QVERIFY(desk.ok());
        qputenv("TAVRO_BANNER_DIAG", "1");
        StatusBannerHost host(mQml.get(), mTray.get(), nullptr);
        host.setSuppressed(false);
        host.setSnapshot(false, true, 4660, true, false, false, false);
        const auto revealed = [&] {
            return host.replicaCount() == 1 && host.replicas()[0].window &&
                   host.replicas()[0].window->property("vyStatusBannerRevealed").toBool();
        };
        QVERIFY(spinUntil(revealed));
        QQuickWindow* window = host.replicas()[0].window;
        const WId id = window->winId();
        QCOMPARE(XPeek::cardinal(id, "_TAVRO_SHARING_TYPE"), 0L);
        MaterialBackdrop* backdrop = MaterialBackdrop::of(window);
        QVERIFY(backdrop);
        QVERIFY(!backdrop->translucent());
        // The mac skin's "bannerScrim" is black at 0.44 (112 of 255).
        QVERIFY(qAbs(backdrop->scrimTop() - 0.32) < 0.005);
        QVERIFY(qAbs(backdrop->scrimBottom() - 0.54) < 0.005);

        // Opaque and cut to its corners: the corner shows the desktop.
        QVERIFY(XWindows::roundTrip());
        bool shaped = false;
        const QList<QRect> cut = XPeek::shape(id, XPeek::Bounding, &shaped);
        QVERIFY(shaped);
        QRegion shown;
        for (const QRect& r : cut)
            shown += r;
        QVERIFY(!shown.contains(QPoint(0, 0)));
        QVERIFY(shown.contains(QPoint(window->width() / 2, window->height() / 2)));
        const QPoint origin = window->position();
        QImage screen;
        QVERIFY(spinUntil([&] {
            screen = XPeek::rootImage();
            return screen.pixel(origin) == XPeek::StripedDesk::at(origin.x()) &&
                   screen.pixel(origin + QPoint(12, 2)) != XPeek::StripedDesk::at(origin.x() + 12);
        }));
        keep(screen, QStringLiteral("banner-no-compositor"));
        // The scrim is lighter at the top edge than at the bottom one.
        const QRgb top = screen.pixel(origin + QPoint(12, 2));
        const QRgb bottom = screen.pixel(origin + QPoint(12, window->height() - 3));
        QVERIFY2(luma(top) > luma(bottom), qPrintable(QColor(top).name() + " " + QColor(bottom).name()));
        const QString diagnosis =
            QStringLiteral(
                "qtLayerOpaque=0 embedded=1 panelVisible=1 fxClass=MaterialBackdrop fxOnScreen=1 "
                "panelFrame=%1,%2 %3x%4")
                .arg(origin.x())
                .arg(origin.y())
                .arg(window->width())
                .arg(window->height());
        QVERIFY(spinUntil([&] {
            return QRegularExpression(QStringLiteral(" banner-diag +") +
                                      QRegularExpression::escape(diagnosis))
                .match(TrayTest::logText(mLog))
                .hasMatch();
        }));

        {
            // With a compositor the desktop shows through the backdrop.
            XPeek::Compositor compositor;
            QVERIFY(compositor.up());
            QVERIFY(spinUntil([&] { return backdrop->translucent(); }));
            QVERIFY(spinUntil([&] {
                XWindows::roundTrip();
                XPeek::shape(id, XPeek::Bounding, &shaped);
                if (shaped) return false;
                screen = XPeek::rootImage();
                const int x = origin.x() + 16 - origin.x() % 16;
                return luma(screen.pixel(x + 3, origin.y() + 2)) >
                       luma(screen.pixel(x + 11, origin.y() + 2)) + 8;
            }));
        }

        keep(screen, QStringLiteral("banner-xcompmgr"));
        // The fence: unmapped on the server's side when it returns.
        QCOMPARE(XPeek::mapState(id), 2);
        host.hideAndFence();
        QCOMPARE(XPeek::mapState(id), 0);

        // TAVRO_BANNER_CAPTURABLE makes the next banner read-only.
        host.setSnapshot(false, false, 0, false, false, false, false);
        QCOMPARE(host.replicaCount(), 0);
        qputenv("TAVRO_BANNER_CAPTURABLE", "");
        host.setSnapshot(false, true, 4660, true, false, false, false);
        QVERIFY(spinUntil(revealed));
        QCOMPARE(XPeek::cardinal(host.replicas()[0].window->winId(), "_TAVRO_SHARING_TYPE"), 1L);
        qunsetenv("TAVRO_BANNER_CAPTURABLE");
        qunsetenv("TAVRO_BANNER_DIAG");
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    const bool ready = desktop().start(KScreen.width(), KScreen.height(), {"xwd", "xdotool", "xcompmgr"});
    if (!ready) qWarning("%s", qPrintable(desktop().error));
    qputenv("QT_QPA_PLATFORM", ready ? "xcb" : "offscreen");
    qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
    GfxProbe::apply(QStringLiteral("auto"));
    Q_INIT_RESOURCE(qml);
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        TrayTest::nameApplication();
        QQuickStyle::setStyle(Skins::controlsStyle(*SkinDefs::byName(QStringLiteral("mac"))));
        DesktopXTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    desktop().stop();
    return result;
}
#include "DesktopXTest.moc"
