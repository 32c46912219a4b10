// The tray's other click-through windows over the real model and QML on an
// X desktop whose device pixel ratio is not 1 (ScaledDesk: Xft.dpi 192,
// QT_SCALE_FACTOR 1.5 or 2), with openbox and no compositor, drawn by the
// software scene graph:
//
// - the Debug window takes a click on Back and on a display's Cap made the
//   moment the pointer arrives, lets one on its body through to the xev
//   window beneath, and shows only its drawn parts (the header and each
//   column as far as its lines reach), the desktop everywhere else, also
//   for lines that came while it was hidden;
// - the Guide lets a click at once on its panel through to the xev window
//   beneath, and the status item beside it takes one;
// - a status banner's Resume button takes a click on arrival.
//
// TRAY_TEST_SHOT_DIR keeps the pictures.
#include "ScaledDesk.h"
#include "TrayTestEnv.h"
#include "XDesk.h"
#include "XPeek.h"
#include "tests/tray/diagnostics/SnapshotLines.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/model/StatusBannerHost.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/XWindows.h"
#include "tray/shell/host/EngineHost.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QWidget>
#include <QtTest>

#include <memory>

using XDesk::spinUntil;

namespace {

constexpr QSize KScreen(1280, 800);

XDesk::Desktop& desktop() {
    static XDesk::Desktop d;
    return d;
}

void keep(const QImage& picture, const QString& name) {
    const QString dir = qEnvironmentVariable("TRAY_TEST_SHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    picture.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

QQuickItem* findItem(QQuickItem* root, const std::function<bool(QQuickItem*)>& match) {
    if (!root) return nullptr;
    if (match(root)) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, match)) return found;
    return nullptr;
}

QQuickItem* named(QQuickWindow* window, const QString& name) {
    return findItem(window->contentItem(), [&](QQuickItem* i) { return i->objectName() == name; });
}

// An item's rectangle on the X screen, in device pixels.
QRect onScreen(QQuickItem* item) {
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    QWindow* window = item->window();
    return ScaledDesk::onScreen(QRectF(window->mapToGlobal(scene.topLeft()), scene.size()),
                                window->devicePixelRatio());
}

// The window's input shape on the X screen, in device pixels.
QRegion inputOnScreen(QWindow* window) {
    QRegion input;
    for (const QRect& r : XPeek::shape(window->winId(), XPeek::Input))
        input += r.translated(ScaledDesk::onScreen(window, QPointF()));
    return input;
}

bool pointerAway() {
    return XDesk::tool({"xdotool", "mousemove", "0", "0"}) == 0;
}

QWidget* statusItem() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("statusItem")) return w;
    return nullptr;
}

}  // namespace

class HiDpiOverlayXTest : public QObject {
    Q_OBJECT

    ScaledDesk::Scale mScale = ScaledDesk::fromEnvironment();
    std::unique_ptr<Skin> mSkin;
    std::unique_ptr<Tray> mTray;
    std::unique_ptr<QQmlApplicationEngine> mQml;
    DebugStore mStore;
    EngineHost mHost;

    QRect deviceRect(const QRectF& logical) const { return ScaledDesk::onScreen(logical, mScale.ratio); }

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), qPrintable(desktop().error));
        QVERIFY2(qAbs(qApp->devicePixelRatio() - mScale.ratio) < 1e-9,
                 qPrintable(QString::number(qApp->devicePixelRatio())));
        const SkinDefs::Definition& def = *SkinDefs::byName(QStringLiteral("mac"));
        mSkin = std::make_unique<Skin>(def, Skin::App);
        mTray = std::make_unique<Tray>();
        mTray->setRememberIconPos(true);
        mQml = std::make_unique<QQmlApplicationEngine>();
        Skins::install(mQml.get(), def.name);
        Glyphs::install(mQml.get());
        mHost.debugStore = &mStore;
        mQml->rootContext()->setContextProperty(QStringLiteral("backend"), mTray.get());
        mQml->rootContext()->setContextProperty(QStringLiteral("debugStore"), &mStore);
        mQml->rootContext()->setContextProperty(QStringLiteral("skin"), mSkin.get());
        mTray->setEngine(mQml.get());
    }

    void cleanupTestCase() {
        mTray->setGuideShow(false);
        NativeHelper::removeIcon();
        mQml.reset();
        mTray.reset();
    }

    // Back and Cap on arrival, the body through to xev, and only the drawn
    // parts on the screen.
    void debugWindow() {
        XPeek::StripedDesk desk(deviceRect(QRectF(QPointF(), KScreen)).size());
        QVERIFY(desk.ok());
        // Beneath the body, below the display column's lines.
        XPeek::XevWindow xev(deviceRect(QRectF(60, 395, 120, 35)));
        QVERIFY(xev.ok());
        QQmlComponent component(mQml.get(), QUrl(QStringLiteral("qrc:/qml/Debug.qml")));
        std::unique_ptr<QObject> made(component.create());
        auto* window = qobject_cast<QQuickWindow*>(made.get());
        QVERIFY2(window, qPrintable(component.errorString()));
        // Lines that come while the window is still hidden, as at start-up:
        // a display, the virtual display (vendor 505) and a transition.
        for (int i = 0; i < 4; ++i)
            mHost.inject(
                TrayTest::snapshotLine("snap" + std::to_string(i), TrayTest::KSnapshotMs + i * 1000,
                                       {TrayTest::snapshotDisplay(1), TrayTest::snapshotDisplay(2, 505)}));
        mHost.inject(
            QStringLiteral("DISPLAY_TRACE:%1|3|server|desired|origin=menu").arg(TrayTest::KSnapshotMs));
        mTray->setDebugShow(true);
        QVERIFY(QTest::qWaitForWindowExposed(window, XDesk::KWaitMs));
        QQuickItem* back = named(window, QStringLiteral("debug.back"));
        QQuickItem* group = nullptr;
        QMetaObject::invokeMethod(named(window, QStringLiteral("debug.screenRepeater")), "itemAt",
                                  Q_RETURN_ARG(QQuickItem*, group), Q_ARG(int, 0));
        QVERIFY(back && group);
        // Both a pixel in from every edge: the window stands a logical
        // pixel above the screen, which a fractional ratio rounds.
        const QRect backOnScreen = onScreen(back).adjusted(1, 1, -1, -1);
        const QRect cap = onScreen(group->property("capBtn").value<QQuickItem*>()).adjusted(1, 1, -1, -1);
        QVERIFY(spinUntil([&] {
            const QRegion input = inputOnScreen(window);
            return ScaledDesk::covers(input, backOnScreen) && ScaledDesk::covers(input, cap);
        }));

        // Back and the first display's Cap on arrival; the body lets a
        // click through.
        QSignalSpy captures(&mStore, &DebugStore::captureRequested);
        QVERIFY(pointerAway());
        QVERIFY(XDesk::clickOnArrival(backOnScreen.center()));
        QVERIFY(spinUntil([&] { return mStore.eventIndex() == 2; }, 10000));
        QVERIFY(pointerAway());
        QVERIFY(XDesk::clickOnArrival(cap.center()));
        QVERIFY(spinUntil([&] { return captures.count() == 1; }, 10000));
        QCOMPARE(captures.at(0).at(0).toUInt(), 1u);
        QByteArray seen = xev.output();
        QVERIFY(pointerAway());
        QVERIFY(XDesk::clickOnArrival(xev.area().center()));
        QVERIFY(spinUntil([&] { return (seen += xev.output()).contains("ButtonPress"); }, 10000));
        QCOMPARE(mStore.eventIndex(), 2);

        // Only the drawn parts show, as the window's bounding shape: the
        // header and the columns' lines with the Cap buttons, not the body
        // beneath them, where the xev window shows.
        bool shaped = false;
        QRegion shown;
        const QPoint origin = XWindows::rootGeometry(window).topLeft();
        for (const QRect& r : XPeek::shape(window->winId(), XPeek::Bounding, &shaped))
            shown += r.translated(origin);
        QVERIFY(shaped);
        const QRect header = onScreen(named(window, QStringLiteral("debug.row")))
                                 .intersected(deviceRect(QRectF(QPointF(), KScreen)));
        QVERIFY(ScaledDesk::covers(shown, header.adjusted(1, 1, -1, -1)));
        QVERIFY(ScaledDesk::covers(shown, cap));
        QVERIFY(!shown.intersects(xev.area()));
        QImage screen;
        QVERIFY(spinUntil([&] {
            screen = XPeek::rootImage();
            return !screen.isNull() && screen.pixel(xev.area().center()) == XPeek::XevWindow::KColour &&
                   screen.pixel(backOnScreen.center()) != XPeek::StripedDesk::at(backOnScreen.center().x());
        }));
        keep(screen, QStringLiteral("debug-") + mScale.name);
        // Outside the shape the desktop, inside it the window's black and
        // its lines: no stripe.
        const QRect frame = XWindows::rootGeometry(window).intersected(screen.rect());
        int wrong = 0;
        for (int y = frame.top(); y <= frame.bottom(); ++y)
            for (int x = frame.left(); x <= frame.right(); ++x) {
                const QRgb c = screen.pixel(x, y);
                const bool desk = c == XPeek::StripedDesk::at(x) || xev.area().contains(x, y);
                if (desk == shown.contains(QPoint(x, y))) ++wrong;
            }
        QCOMPARE(wrong, 0);
        mTray->setDebugShow(false);
    }

    // The Guide over an xev window: a click at once on its panel reaches
    // the window beneath, and the status item takes one.
    void guideLetsClicksThrough() {
        NativeHelper::removeIcon();
        mTray->createIcon();
        QWidget* item = statusItem();
        QVERIFY(item);
        int presses = 0;
        struct Counter : QObject {
            int* count;
            explicit Counter(int* c) : count(c) {}
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonDblClick)
                    ++*count;
                return false;
            }
        } counter(&presses);
        item->installEventFilter(&counter);
        const QRect itemRect = item->frameGeometry();
        // Under the Guide's panel, left of the note.
        XPeek::XevWindow xev(deviceRect(QRectF(itemRect.center().x() - 330, 60, 60, 40)));
        QVERIFY(xev.ok());
        mTray->setGuideShow(true);
        QQuickWindow* guide = nullptr;
        QVERIFY(spinUntil([&] {
            guide = qobject_cast<QQuickWindow*>(mTray->guideWindow());
            return guide && guide->property("flare").toDouble() > 0.5;
        }));
        QVERIFY(guide->geometry().top() >= itemRect.bottom() + 1);
        QRegion panel;
        for (const QVariant& v : guide->property("drawnRects").toList()) {
            const QVariantMap m = v.toMap();
            panel += deviceRect(QRectF(guide->mapToGlobal(QPointF(m["x"].toDouble(), m["y"].toDouble())),
                                       QSizeF(m["w"].toDouble(), m["h"].toDouble())));
        }
        QVERIFY(ScaledDesk::covers(panel, xev.area()));

        QByteArray seen = xev.output();
        QVERIFY(pointerAway());
        QVERIFY(XDesk::clickOnArrival(xev.area().center()));
        QVERIFY(spinUntil([&] { return (seen += xev.output()).contains("ButtonPress"); }, 10000));
        QVERIFY(pointerAway());
        QVERIFY(XDesk::clickOnArrival(deviceRect(itemRect).center()));
        QVERIFY(spinUntil([&] { return presses == 1; }, 10000));
        item->removeEventFilter(&counter);
        mTray->setGuideShow(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The Resume button of a banner on arrival.
    void bannerButton() {
        StatusBannerHost host(mQml.get(), mTray.get(), nullptr);
        QSignalSpy resumes(&host, &StatusBannerHost::resumeRequested);
        host.setSuppressed(false);
        host.setSnapshot(false, true, 4660, true, false, false, false);
        QVERIFY(spinUntil([&] {
            return host.replicaCount() == 1 && host.replicas()[0].window &&
                   host.replicas()[0].window->property("vyStatusBannerRevealed").toBool();
        }));
        QQuickWindow* banner = host.replicas()[0].window;
        QQuickItem* resume = findItem(banner->contentItem(), [](QQuickItem* i) {
            return i->property("a11yId").toString() == QLatin1String("statusBannerResume");
        });
        QVERIFY(resume && resume->isVisible());
        const QRect at = onScreen(resume);
        QVERIFY(pointerAway());
        QVERIFY(XDesk::clickOnArrival(at.center()));
        QVERIFY(spinUntil([&] { return resumes.count() == 1; }, 10000));
        QCOMPARE(resumes.at(0).at(0).toULongLong(), 4660ULL);
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    QString error;
    const bool ready = ScaledDesk::start(desktop(), KScreen, ScaledDesk::fromEnvironment(),
                                         {"xdotool", "xev", "stdbuf", "xrdb"}, &error);
    if (!ready) qWarning("%s", qPrintable(error));
    qputenv("QT_QPA_PLATFORM", ready ? "xcb" : "offscreen");
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        TrayTest::nameApplication();
        QQuickStyle::setStyle(Skins::controlsStyle(*SkinDefs::byName(QStringLiteral("mac"))));
        HiDpiOverlayXTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    desktop().stop();
    return result;
}
#include "HiDpiOverlayXTest.moc"
