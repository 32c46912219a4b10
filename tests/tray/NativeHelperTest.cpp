// The desktop glue's own rules, offscreen: the icon table and the status
// item's model, the menu window's sizing, opening, closing and reopening
// after screen changes, the panel line, the Command-comma hook, the setup
// overlay's hit test and lines, the banner scrim, the power assertions and
// the hidden-icon alert; the overlays' input shapes and drawn parts in
// device pixels at every ratio.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/power/Power.h"
#include "platform/power/PowerSim.h"
#include "platform/shell/Desktop.h"
#include "platform/shell/Process.h"
#include "tray/model/Tray.h"
#include "tray/shell/DrawnParts.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/XWindows.h"
#include "tray/skins/Skin.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <QWidget>
#include <QtMath>

#include <memory>

namespace {

const char* const KMenuQml =
    "import QtQuick\n"
    "Window { width: 200; height: 100; property int measured: 0\n"
    "  function measure() { measured++ } }\n";

}  // namespace

class NativeHelperTest : public QObject {
    Q_OBJECT

    QString mLog;
    QQmlEngine mQml;
    std::unique_ptr<Tray> mTray;
    QPointer<QQuickWindow> mMenu;
    QList<bool> mChanges;

    int countInLog(const QString& needle) const { return TrayTest::logText(mLog).count(needle); }

private slots:
    void initTestCase() {
        mLog = TrayTest::startLog(TrayTest::root().path());
        platform::shell::sim::setExecutablePath(TAVRO_BUNDLE_DIR "/Contents/MacOS/Tavro");
        mTray = std::make_unique<Tray>();
        QQmlComponent component(&mQml);
        component.setData(KMenuQml, QUrl());
        mMenu = qobject_cast<QQuickWindow*>(component.create());
        QVERIFY(mMenu);
        NativeHelper::createIcon(mTray.get(), true);
        NativeHelper::styleMenu(mMenu);
        NativeHelper::onMenuStateChanged([this](bool open) { mChanges << open; });
    }

    void iconTable_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("attention");
        QTest::addColumn<QString>("image");
        QTest::addColumn<bool>("templateImage");
        QTest::newRow("stopped") << 0 << false << "ic_tray_stop" << true;
        QTest::newRow("starting") << 1 << false << "ic_tray_stop" << true;
        QTest::newRow("waiting") << 2 << false << "ic_tray" << true;
        QTest::newRow("running") << 3 << false << "ic_tray" << true;
        QTest::newRow("running, attention") << 3 << true << "ic_tray_attn" << false;
        QTest::newRow("stopped, attention") << 0 << true << "ic_tray_attn" << false;
        QTest::newRow("state above 3") << 5 << false << "ic_tray_attn" << false;
    }
    void iconTable() {
        QFETCH(int, state);
        QFETCH(bool, attention);
        QFETCH(QString, image);
        QFETCH(bool, templateImage);
        NativeHelper::updateIcon(state, attention);
        const NativeHelper::ItemModel item = NativeHelper::itemModel();
        QCOMPARE(item.imageName, image);
        QCOMPARE(item.templateImage, templateImage);
        QCOMPARE(item.width, 18);
        QCOMPARE(item.height, 18);
    }

    // Every image is set to 18 x 18 points, whatever the artwork's own size
    // and shape: a wide picture is squeezed, not letterboxed, both in the
    // item's model and where the status item draws it (a template image in
    // white on the fixed item's dark fill, as on a dark menu bar).
    void iconSetTo18Points() {
        const QString bundle = TrayTest::root().path() + QStringLiteral("/Wide.app");
        QDir().mkpath(bundle + QStringLiteral("/Contents/Resources"));
        QImage wide(40, 20, QImage::Format_ARGB32);
        wide.fill(QColor(0xFF, 0x20, 0x20));
        QVERIFY(wide.save(bundle + QStringLiteral("/Contents/Resources/ic_tray.png")));
        platform::shell::sim::setExecutablePath(
            (bundle + QStringLiteral("/Contents/MacOS/Tavro")).toStdString());
        NativeHelper::updateIcon(3, false);
        platform::shell::sim::setExecutablePath(TAVRO_BUNDLE_DIR "/Contents/MacOS/Tavro");
        const NativeHelper::ItemModel item = NativeHelper::itemModel();
        QCOMPARE(item.imageName, QStringLiteral("ic_tray"));
        QCOMPARE(QSize(item.width, item.height), QSize(18, 18));

        QWidget* drawn = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("statusItem")) drawn = w;
        QVERIFY(drawn);
        const QImage picture = drawn->grab().toImage();
        QCOMPARE(NativeHelper::itemModel().tint, QStringLiteral("#ffffff"));
        QRect shape;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                if (qRed(picture.pixel(x, y)) > 200 && qGreen(picture.pixel(x, y)) > 200 &&
                    qBlue(picture.pixel(x, y)) > 200)
                    shape |= QRect(x, y, 1, 1);
        const qreal ratio = picture.devicePixelRatio();
        QCOMPARE(shape.size(), QSize(qRound(18 * ratio), qRound(18 * ratio)));
        QCOMPARE(shape.center(), picture.rect().center());
        NativeHelper::updateIcon(3, false);  // the bundle's own again
    }

    // The fixed window stands in for a tray host; a second createIcon
    // changes nothing; a missing image keeps the previous one.
    void statusItem() {
        NativeHelper::updateIcon(1, false);
        NativeHelper::ItemModel item = NativeHelper::itemModel();
        QVERIFY(item.exists && item.enabled && item.visible && item.menuAttached);
        QVERIFY(!item.systemTray);
        const QRect where = NativeHelper::iconGeometry();
        NativeHelper::createIcon(mTray.get(), true);
        QCOMPARE(NativeHelper::iconGeometry(), where);
        NativeHelper::hideIcon();
        QVERIFY(!NativeHelper::itemModel().enabled);
        NativeHelper::showIcon();
        platform::shell::sim::setExecutablePath(TrayTest::root().path().toStdString() + "/elsewhere/Tavro");
        NativeHelper::updateIcon(3, true);
        platform::shell::sim::setExecutablePath(TAVRO_BUNDLE_DIR "/Contents/MacOS/Tavro");
        QCOMPARE(NativeHelper::itemModel().imageName, QStringLiteral("ic_tray_stop"));
        QVERIFY(countInLog("[native] failed load icon ic_tray_attn") == 1);
    }

    void sizeMenuGuardsAndLine() {
        const int before = countInLog("menu size ");
        NativeHelper::sizeMenu(0, 300);
        NativeHelper::sizeMenu(298, 0);
        QCOMPARE(countInLog("menu size "), before);
        NativeHelper::sizeMenu(298, 140);
        NativeHelper::sizeMenu(298, 140);
        QCOMPARE(countInLog("menu size 298x140 (was "), 1);
        QCOMPARE(mMenu->size(), QSize(298, 140));
        QCOMPARE(mMenu->flags() & (Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
                 Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    }

    // Opening measures the content and tells the model; the panel line is
    // written once per rectangle; closing tells the model again.
    void openAndClose() {
        mChanges.clear();
        mTray->clearCalls();
        QVERIFY(NativeHelper::menuPanelOnScreen().isNull());
        const int measured = mMenu->property("measured").toInt();
        const int panels = countInLog("menu panel ");
        NativeHelper::openTrayMenu();
        QTRY_VERIFY(NativeHelper::menuIsOpen());
        QCOMPARE(mMenu->property("measured").toInt(), measured + 1);
        QTRY_VERIFY(mTray->calls().contains("noteMenuVisible(1)"));
        QVERIFY(mTray->calls().contains("noteUserInteraction()"));
        QCOMPARE(countInLog("menu panel 298x140+"), 1);
        NativeHelper::menuPanelOnScreen();
        QCOMPARE(countInLog("menu panel "), panels + 1);
        NativeHelper::hideMenu();
        QVERIFY(!NativeHelper::menuIsOpen());
        QCOMPARE(mChanges, (QList<bool>{true, false}));
        QTRY_VERIFY(mTray->calls().contains("noteMenuVisible(0)"));
    }

    // A burst of screen changes closes the menu once and reopens it 250 ms
    // after the last.
    void reopenDebounce() {
        NativeHelper::openTrayMenu();
        QTRY_VERIFY(NativeHelper::menuIsOpen());
        mChanges.clear();
        QElapsedTimer last;
        // The clock starts before each change, so that a change that takes
        // long on a loaded machine does not shorten the delay measured.
        for (int i = 0; i < 3; ++i) {
            last.start();
            NativeHelper::screensChanged();
            QTest::qWait(60);
        }
        QCOMPARE(mChanges, QList<bool>{false});
        QTRY_VERIFY(NativeHelper::menuIsOpen());
        QVERIFY2(last.elapsed() >= NativeHelper::KReopenDelayMs - 5,
                 qPrintable(QString::number(last.elapsed())));
        QCOMPARE(mChanges, (QList<bool>{false, true}));
        // Opened again by the person in between: not opened a second time.
        // The check waits until the reopen timer has had its turn: a timer
        // started after it and due 100 ms later has fired (the event loop
        // fires expired timers in the order they fall due), however late a
        // loaded machine runs the loop.
        NativeHelper::screensChanged();
        bool pastTheReopen = false;
        QTimer::singleShot(NativeHelper::KReopenDelayMs + 100, this,
                           [&pastTheReopen] { pastTheReopen = true; });
        NativeHelper::openTrayMenu();
        QTRY_VERIFY(NativeHelper::menuIsOpen());
        QTRY_VERIFY(pastTheReopen);
        QCOMPARE(mChanges, (QList<bool>{false, true, false, true}));
        NativeHelper::hideMenu();
    }

    void commandComma_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("taken");
        QTest::newRow("release") << int(QEvent::KeyRelease) << int(Qt::ControlModifier) << 0 << true;
        QTest::newRow("press") << int(QEvent::KeyPress) << int(Qt::ControlModifier) << 0 << false;
        QTest::newRow("with shift") << int(QEvent::KeyRelease) << int(Qt::ControlModifier | Qt::ShiftModifier)
                                    << 0 << false;
        QTest::newRow("during setup") << int(QEvent::KeyRelease) << int(Qt::ControlModifier) << 2 << false;
    }
    void commandComma() {
        QFETCH(int, type);
        QFETCH(int, modifiers);
        QFETCH(int, phase);
        QFETCH(bool, taken);
        mTray->setPhase(phase);
        mTray->clearCalls();
        QKeyEvent key(QEvent::Type(type), Qt::Key_Comma, Qt::KeyboardModifiers(modifiers),
                      QStringLiteral(","));
        QCoreApplication::sendEvent(mMenu, &key);
        QCoreApplication::processEvents();
        QCOMPARE(mTray->calls().contains("focusAdv()"), taken);
        mTray->setAdvShow(false);
        mTray->setPhase(0);
    }

    void hitTestEdges_data() {
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::addColumn<bool>("hit");
        QTest::newRow("top left corner") << 10.0 << 20.0 << true;
        QTest::newRow("right edge") << 40.0 << 30.0 << true;
        QTest::newRow("bottom edge") << 15.0 << 60.0 << true;
        QTest::newRow("one past the right") << 41.0 << 30.0 << false;
        QTest::newRow("one past the bottom") << 15.0 << 61.0 << false;
        QTest::newRow("left of it") << 9.0 << 30.0 << false;
        QTest::newRow("missing keys read 0") << 0.0 << 0.0 << true;
    }
    void hitTestEdges() {
        QFETCH(double, x);
        QFETCH(double, y);
        QFETCH(bool, hit);
        const QList<QVariant> rects{QVariantMap{{"x", 10}, {"y", 20}, {"w", 30}, {"h", 40}},
                                    QVariantMap{{"w", 0.5}}};
        QCOMPARE(NativeHelper::hitRects(NativeHelper::parseRects(rects), x, y), hit);
    }

    // The Guide's band beside the status item on a 1584 x 1184 screen:
    // right beside the window holding the item and never over it, pointing
    // up from below an item in the upper half and down from above one in
    // the lower half, as tall as the light reaches or the screen leaves.
    void guideBandBesideTheItem_data() {
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("work");
        QTest::addColumn<QRect>("item");
        QTest::addColumn<QRect>("holder");
        QTest::addColumn<QRect>("band");
        QTest::addColumn<bool>("down");
        const QRect s(0, 0, 1584, 1184);
        const QRect topPanel(0, 0, 1584, 26), bottomPanel(0, 1158, 1584, 26);
        QTest::newRow("trayer along the top")
            << s << s << QRect(781, 1, 22, 24) << topPanel << QRect(0, 26, 1584, 560) << false;
        QTest::newRow("trayer as it starts: the bottom")
            << s << s << QRect(1, 1159, 22, 24) << bottomPanel << QRect(0, 598, 1584, 560) << true;
        QTest::newRow("bottom panel reserving its strip")
            << s << QRect(0, 0, 1584, 1158) << QRect(1561, 1159, 22, 24) << bottomPanel
            << QRect(0, 598, 1584, 560) << true;
        QTest::newRow("menu bar taller than the item")
            << s << QRect(0, 24, 1584, 1160) << QRect(1500, 0, 22, 22) << QRect() << QRect(0, 24, 1584, 560)
            << false;
        QTest::newRow("fixed window, no tray host")
            << s << s << QRect(1562, 0, 22, 22) << QRect(1562, 0, 22, 22) << QRect(0, 22, 1584, 560) << false;
        QTest::newRow("panel down the left side, item low")
            << s << s << QRect(2, 700, 22, 24) << QRect(0, 0, 26, 1184) << QRect(0, 140, 1584, 560) << true;
        QTest::newRow("panel down the left side, item high")
            << s << s << QRect(2, 100, 22, 24) << QRect(0, 0, 26, 1184) << QRect(0, 124, 1584, 560) << false;
        QTest::newRow("no item: below the menu bar's place")
            << s << QRect(0, 24, 1584, 1160) << QRect() << QRect() << QRect(0, 24, 1584, 560) << false;
        const QRect low(0, 0, 1584, 400);
        QTest::newRow("short screen, bottom panel")
            << low << low << QRect(1, 375, 22, 24) << QRect(0, 374, 1584, 26) << QRect(0, 0, 1584, 374)
            << true;
        QTest::newRow("second screen's coordinates")
            << QRect(1584, 0, 1280, 800) << QRect(1584, 0, 1280, 800) << QRect(1600, 0, 22, 24)
            << QRect(1584, 0, 1280, 24) << QRect(1584, 24, 1280, 560) << false;
    }
    void guideBandBesideTheItem() {
        QFETCH(QRect, screen);
        QFETCH(QRect, work);
        QFETCH(QRect, item);
        QFETCH(QRect, holder);
        QFETCH(QRect, band);
        QFETCH(bool, down);
        const NativeHelper::GuideBand got = NativeHelper::guideBand(screen, work, item, holder);
        QCOMPARE(got.rect, band);
        QCOMPARE(got.pointsDown, down);
        QVERIFY(!got.rect.intersects(item));
    }

    // The X input shape in device pixels takes a pointer exactly where the
    // hit test (logical pixels, both edges included) does, at every ratio:
    // a device pixel d lies at the logical position d / ratio.
    void inputShapeAgreesWithTheHitTest_data() {
        QTest::addColumn<double>("ratio");
        for (const double ratio : {1.0, 1.25, 1.5, 2.0})
            QTest::addRow("%g", ratio) << ratio;
    }
    void inputShapeAgreesWithTheHitTest() {
        QFETCH(double, ratio);
        const QList<QVariant> list{QVariantMap{{"x", 10}, {"y", 20}, {"w", 30}, {"h", 40}},
                                   QVariantMap{{"x", 50.4}, {"y", 3.2}, {"w", 7.3}, {"h", 0.5}},
                                   QVariantMap{{"x", 70.5}, {"y", 70.5}, {"w", 0.2}, {"h", 0.2}}};
        const QList<NativeHelper::HitRect> rects = NativeHelper::parseRects(list);
        QList<QRectF> logical;
        for (const NativeHelper::HitRect& r : rects)
            logical.append(QRectF(r.x, r.y, r.w, r.h));
        QRegion shape;
        for (const QRect& r : XWindows::inputSpans(logical, ratio))
            shape += r;
        int mismatches = 0, taken = 0;
        for (int y = 0; y < int(100 * ratio); ++y)
            for (int x = 0; x < int(100 * ratio); ++x) {
                const bool hit = NativeHelper::hitRects(rects, x / ratio, y / ratio);
                taken += hit ? 1 : 0;
                if (hit != shape.contains(QPoint(x, y))) ++mismatches;
            }
        QCOMPARE(mismatches, 0);
        QVERIFY(taken > 0);
    }

    // A drawn part's shape covers every device pixel the part touches at
    // every ratio, and no more; a radius rounds the corners off.
    void drawnPartsInDevicePixels_data() {
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QRect>("covered");
        // The part (10.5, 20.25) 30 x 41 in logical pixels.
        QTest::addRow("1") << 1.0 << QRect(10, 20, 31, 42);
        QTest::addRow("1.25") << 1.25 << QRect(13, 25, 38, 52);
        QTest::addRow("1.5") << 1.5 << QRect(15, 30, 46, 62);
        QTest::addRow("2") << 2.0 << QRect(21, 40, 60, 83);
    }
    void drawnPartsInDevicePixels() {
        QFETCH(double, ratio);
        QFETCH(QRect, covered);
        const QRectF part(10.5, 20.25, 30, 41);
        QCOMPARE(DrawnParts::deviceRegion({part}, 0, ratio), QRegion(covered));
        const QRegion round = DrawnParts::deviceRegion({part}, 8, ratio);
        QVERIFY(!round.contains(covered.topLeft()));
        QVERIFY(!round.contains(covered.bottomRight()));
        QVERIFY(round.contains(covered.center()));
        QVERIFY(round.contains(QPoint(covered.center().x(), covered.top() + 1)));
        // The corner cut grows with the ratio: 8 logical pixels in.
        QVERIFY(!round.contains(covered.topLeft() + QPoint(qFloor(2 * ratio), qFloor(2 * ratio))));
        QVERIFY(covered.contains(round.boundingRect()));
        QVERIFY(DrawnParts::deviceRegion({QRectF(5, 5, 0, 10)}, 0, ratio).isEmpty());
    }

    // The overlay takes the pointer only over its rectangles; the same list
    // twice writes one line.
    void setupOverlay() {
        QQuickWindow overlay;
        overlay.resize(400, 300);
        const int ready = countInLog("overlay ready rects=0 passthrough=1");
        NativeHelper::styleSetup(&overlay);
        QCOMPARE(countInLog("overlay ready rects=0 passthrough=1"), ready + 1);
        QVERIFY(overlay.flags() & Qt::WindowTransparentForInput);
        const QList<QVariant> rects{QVariantMap{{"x", 10}, {"y", 10}, {"w", 50}, {"h", 50}}};
        NativeHelper::setSetupClickableRects(rects);
        NativeHelper::setSetupClickableRects(rects);
        QCOMPARE(countInLog("rects=1 passthrough="), 1);
        QCursor::setPos(overlay.geometry().topLeft() + QPoint(20, 20));
        NativeHelper::setupHitTest();
        QVERIFY(!NativeHelper::setupPassthrough());
        QVERIFY(!(overlay.flags() & Qt::WindowTransparentForInput));
        QVERIFY(countInLog("transition passthrough=0 ") >= 1);
        QCursor::setPos(overlay.geometry().topLeft() + QPoint(200, 200));
        NativeHelper::setupHitTest();
        QVERIFY(NativeHelper::setupPassthrough());
        NativeHelper::setSetupClickableRects({});
    }

    void bannerScrim() {
        NativeHelper::ScrimAlphas a = NativeHelper::bannerScrimAlphas();
        QVERIFY(qAbs(a.start - 0.32) < 1e-9 && qAbs(a.end - 0.54) < 1e-9);
        SkinDefs::Definition def = SkinDefs::mac();
        def.colorsDark.insert(QStringLiteral("bannerScrim"), QColor(0, 0, 0, 5));
        {
            Skin skin(def, Skin::App);
            a = NativeHelper::bannerScrimAlphas();
            QVERIFY(qAbs(a.start - 0.0) < 1e-9);
            QVERIFY(qAbs(a.end - (5 / 255.0 + 0.1)) < 1e-6);
        }
        def.colorsDark.insert(QStringLiteral("bannerScrim"), QColor(Qt::transparent));
        Skin skin(def, Skin::App);
        a = NativeHelper::bannerScrimAlphas();
        QVERIFY(qAbs(a.start - 0.32) < 1e-9 && qAbs(a.end - 0.54) < 1e-9);
    }

    // Under a skin that draws its own title bar the Advanced window has no
    // system frame (it would show two title bars); otherwise it keeps a
    // titled frame with only a close button.
    void advancedFrameFollowsTheSkin() {
        for (const bool winui : {false, true}) {
            Skin skin(winui ? SkinDefs::winui() : SkinDefs::mac(), Skin::App);
            QWindow window;
            NativeHelper::styleAdv(&window);
            QCOMPARE(bool(window.flags() & Qt::FramelessWindowHint), winui);
            QCOMPARE(bool(window.flags() & Qt::WindowCloseButtonHint), !winui);
            QVERIFY(window.flags() & Qt::WindowStaysOnTopHint);
        }
    }

    // The assertions are the power world's: a program reading its file sees
    // them, in order, beside the engine's activities; one the world cannot
    // take is tried again by the next preventSleep; the assertions of a
    // process that ended no longer count.
    void powerAssertions() {
        const QString file = qEnvironmentVariable("TAVRO_SIM_DIR") + QStringLiteral("/power.json");
        QProcess ended;
        ended.start(QStringLiteral("true"));
        QVERIFY(ended.waitForFinished(10000));
        TrayTest::writeFile(file,
                            "{\"assertions\": [{\"id\": 1, \"type\": \"PreventSystemSleep\", "
                            "\"level\": 255, \"name\": \"ended\", \"pid\": " +
                                QByteArray::number(ended.processId()) + "}]}");
        QVERIFY(platform::power::sim::assertions().empty());
        const int created = platform::power::sim::assertionsCreated();
        NativeHelper::allowSleep();
        QCOMPARE(platform::power::sim::assertionsCreated(), created);

        // A world file that cannot be written: nothing is held yet.
        QFile::remove(file);
        QVERIFY(QDir().mkpath(file));
        NativeHelper::preventSleep();
        QCOMPARE(platform::power::sim::assertionsCreated(), created);
        QVERIFY(QDir(file).removeRecursively());
        NativeHelper::preventSleep();
        NativeHelper::preventSleep();
        QCOMPARE(platform::power::sim::assertionsCreated(), created + 4);

        // The engine's activities go to the same file.
        const platform::power::Activity activity = platform::power::beginActivity(0, "engine awake");
        QVERIFY(platform::power::sim::pollSimFile());
        const QJsonObject world = QJsonDocument::fromJson(TrayTest::readFile(file).toUtf8()).object();
        QCOMPARE(world.value("activities").toArray(), QJsonArray{"engine awake"});
        const QJsonArray held = world.value("assertions").toArray();
        QCOMPARE(held.size(), 4);
        const char* const types[] = {"NetworkClientActive", "PreventUserIdleSystemSleep",
                                     "PreventSystemSleep", "PreventUserIdleDisplaySleep"};
        for (int i = 0; i < held.size(); ++i) {
            const QJsonObject a = held[i].toObject();
            QCOMPARE(a.value("type").toString(), QString::fromLatin1(types[i]));
            QCOMPARE(a.value("level").toInt(), 255);
            QCOMPARE(a.value("name").toString(), QStringLiteral("Orvane Mirror is mirroring to a KX-3"));
            QCOMPARE(a.value("pid").toInteger(), QCoreApplication::applicationPid());
        }
        platform::power::endActivity(activity);
        NativeHelper::allowSleep();
        QVERIFY(platform::power::sim::assertions().empty());
        QVERIFY(QJsonDocument::fromJson(TrayTest::readFile(file).toUtf8())
                    .object()
                    .value("assertions")
                    .toArray()
                    .isEmpty());
    }

    void hiddenIconAlert() {
        platform::shell::Alert seen;
        platform::shell::sim::setAlertHook([&seen](const platform::shell::Alert& alert) {
            seen = alert;
            return 0;
        });
        NativeHelper::showIconHiddenAlert();
        platform::shell::sim::setAlertHook(nullptr);
        QCOMPARE(seen.style, 1);
        QCOMPARE(seen.message, std::string("\u201cOrvane Mirror\u201d Might Be Hidden"));
        QCOMPARE(
            seen.informative,
            std::string(
                "The menu bar icon needed to access Orvane Mirror settings appears hidden.\n\n"
                "There may be too many items in your Mac menu bar, or a menu bar management app may "
                "be interfering.\n\n"
                "Please adjust your Mac\u2019s settings to reveal Orvane Mirror\u2019s menu bar icon.\n\n"
                "Alternatively, you can open Orvane Mirror from Spotlight to show its menu."));
        QCOMPARE(seen.buttons, std::vector<std::string>{"OK"});
    }

    void pushButtonMeasure() {
        const QVariantMap m = NativeHelper::pushButtonGeometry();
        QCOMPARE(m.value("major").toInt(), 0);
        QVERIFY(m.value("bezelHeight").toDouble() > 0);
        for (const char* key : {"insetLeft", "insetRight", "insetTop", "insetBottom"})
            QVERIFY(m.contains(key));
    }

    // Removing the item forgets the menu window and leaves the item in its
    // place, disabled, until the process ends; repairs without an item only
    // log.
    void removeIcon() {
        NativeHelper::removeIcon();
        QVERIFY(!NativeHelper::itemModel().exists);
        QVERIFY(!NativeHelper::menuWindow());
        QWidget* left = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("statusItem.removed")) left = w;
        QVERIFY(left && left->isVisible() && !left->isEnabled());
        QTest::mouseClick(left, Qt::LeftButton);
        QVERIFY(!NativeHelper::menuIsOpen());
        NativeHelper::openTrayMenu();
        QTest::qWait(20);
        QVERIFY(!NativeHelper::menuIsOpen());
        NativeHelper::moveIconToVisibleArea();
        QCOMPARE(countInLog("[icon] ABORT: sStatusItem is nil"), 1);
        QVERIFY(NativeHelper::isIconPositionSuspect());
        QCOMPARE(NativeHelper::iconXInGuide(), -1);
    }

    void cleanupTestCase() {
        delete mMenu;
        mTray.reset();
    }
};

TRAY_TEST_MAIN(NativeHelperTest)
#include "NativeHelperTest.moc"
