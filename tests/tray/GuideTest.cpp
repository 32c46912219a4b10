// The Guide over the real tray model and the real Guide.qml, drawn by the
// software scene graph: one window for two shows, the status item's checks
// (visible, suspect and put back into view, not fixable, also with the
// menu opened while its alert waits, position memory on), the timeline's marks on a shortened time scale,
// images that cannot load settling as errors, the load and creation failures, and pictures of the Guide
// mid-play. The status item is the shell's stand-in window, moved where each case needs it. Set
// TRAY_TEST_SHOT_DIR to keep the pictures.
#include "ColourCount.h"
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/Desktop.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/Settings.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaProperty>
#include <QPainter>
#include <QPointer>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>

namespace {

constexpr int KItemSide = 24;  // the stand-in status item's side

void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QWidget* statusItem() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("statusItem")) return w;
    return nullptr;
}

// Sends qrc:/qml/Guide.qml elsewhere while a file is set.
class GuideRedirect : public QQmlAbstractUrlInterceptor {
public:
    QUrl target;
    QUrl intercept(const QUrl& url, DataType) override {
        if (!target.isEmpty() && url == QUrl(QStringLiteral("qrc:/qml/Guide.qml"))) return target;
        return url;
    }
};

// Standard error into a file while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const QString& path) : mPath(path) {
        std::fflush(stderr);
        mSaved = dup(2);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    QString text() {
        restore();
        return TrayTest::readFile(mPath);
    }

private:
    void restore() {
        if (mSaved < 0) return;
        std::fflush(stderr);
        dup2(mSaved, 2);
        ::close(mSaved);
        mSaved = -1;
    }
    QString mPath;
    int mSaved = -1;
};

// The window's progress values each time one changes, with the time.
struct Sample {
    qint64 ms;
    double draw, fin, erase, opacity;
};

class Recorder : public QObject {
    Q_OBJECT
public:
    QElapsedTimer clock;
    QList<Sample> samples;
    QPointer<QObject> window;

    void watch(QObject* w) {
        window = w;
        clock.start();
        const QMetaObject* meta = w->metaObject();
        const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("sample()"));
        for (const char* name : {"drawProgress", "finProgress", "eraseProgress", "opacity"}) {
            const QMetaProperty p = meta->property(meta->indexOfProperty(name));
            connect(w, p.notifySignal(), this, slot);
        }
    }
public slots:
    void sample() {
        if (!window) return;
        samples.append({clock.elapsed(), window->property("drawProgress").toDouble(),
                        window->property("finProgress").toDouble(),
                        window->property("eraseProgress").toDouble(),
                        window->property("opacity").toDouble()});
    }
};

// Every image in the window's scene, delegates included.
QList<QQuickItem*> imagesOf(QQuickWindow* window) {
    QList<QQuickItem*> found;
    QList<QQuickItem*> pending{window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeLast();
        if (item->inherits("QQuickImage")) found.append(item);
        pending.append(item->childItems());
    }
    return found;
}

}  // namespace

class GuideTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Skin> mSkin;
    std::unique_ptr<QQmlApplicationEngine> mQml;
    std::unique_ptr<Tray> mTray;
    GuideRedirect mRedirect;
    QString mLog;
    int mAlerts = 0;
    QString mAlertTitle;
    // The person clicks the status item while the alert waits: the menu
    // opens (which ends the Guide) inside the alert's own event loop.
    bool mMenuDuringAlert = false;

    QQuickWindow* guide() const { return qobject_cast<QQuickWindow*>(mTray->guideWindow()); }
    QString stage() const { return guide() ? guide()->property("stage").toString() : QString(); }
    int guideWindows() const {
        int n = 0;
        for (QWindow* w : QGuiApplication::allWindows())
            if (w->objectName() == QLatin1String("guide")) ++n;
        return n;
    }

    // Shows the Guide and waits for its window.
    QQuickWindow* show(double timeScale) {
        mTray->setGuideTimeScale(timeScale);
        mTray->setGuideShow(true);
        if (!QTest::qWaitFor([this] { return guide() != nullptr; }, 5000)) return nullptr;
        return guide();
    }

    void hide() {
        mTray->setGuideShow(false);
        flushDeletes();
    }

    // A fresh stand-in status item at x on the first screen's top edge; no
    // item at all when x is null.
    void placeItem(std::optional<int> x) {
        NativeHelper::removeIcon();
        if (!x) return;
        mTray->createIcon();
        QWidget* item = statusItem();
        QVERIFY(item);
        item->move(*x, QGuiApplication::primaryScreen()->geometry().y());
        QTRY_COMPARE_WITH_TIMEOUT(item->frameGeometry().x(), *x, 3000);
    }

private slots:
    void initTestCase() {
        Q_INIT_RESOURCE(qml);
        mLog = TrayTest::startLog(TrayTest::root().path());
        // The software scene graph as --gfx=raster chooses it, offscreen and
        // on X alike: the frame-by-frame checks need every frame drawn.
        GfxProbe::apply(QStringLiteral("raster"));
        const SkinDefs::Definition* def = SkinDefs::byName(QStringLiteral("mac"));
        QVERIFY(def);
        const QString style = Skins::controlsStyle(*def);
        if (!style.isEmpty()) QQuickStyle::setStyle(style);
        mSkin = std::make_unique<Skin>(*def, Skin::App);
        mTray = std::make_unique<Tray>();
        mQml = std::make_unique<QQmlApplicationEngine>();
        mQml->addUrlInterceptor(&mRedirect);
        Skins::install(mQml.get(), def->name);
        Glyphs::install(mQml.get());
        mQml->rootContext()->setContextProperty(QStringLiteral("backend"), mTray.get());
        mQml->rootContext()->setContextProperty(QStringLiteral("skin"), mSkin.get());
        mTray->setEngine(mQml.get());
        platform::shell::sim::setAlertHook([this](const platform::shell::Alert& alert) {
            ++mAlerts;
            mAlertTitle = QString::fromStdString(alert.message);
            if (mMenuDuringAlert) {
                QEventLoop answer;
                QTimer::singleShot(0, &answer, [this] { mTray->noteMenuVisible(true); });
                QTimer::singleShot(100, &answer, &QEventLoop::quit);
                answer.exec();
                mTray->noteMenuVisible(false);
            }
            return 0;
        });
    }

    void cleanupTestCase() {
        hide();
        platform::shell::sim::setAlertHook(nullptr);
        NativeHelper::removeIcon();
        mTray.reset();
        mQml.reset();
    }

    void init() {
        mAlerts = 0;
        mAlertTitle.clear();
        mMenuDuringAlert = false;
        // The engine keeps what a URL loaded: a redirect set or cleared
        // needs its cache dropped.
        if (!mRedirect.target.isEmpty()) {
            mRedirect.target.clear();
            mQml->clearComponentCache();
        }
        mTray->setRememberIconPos(false);
        placeItem(500);
    }

    void cleanup() { hide(); }

    // Without the baked images every image of the Guide ends in Error, none
    // stays loading, and the Guide still plays to its end. First of the
    // cases that show the Guide: the images' cache would otherwise still
    // hold what an earlier case loaded.
    void missingImagesSettleAsError() {
        Q_CLEANUP_RESOURCE(tray_glyph_art);
        const auto restore = qScopeGuard([] { Q_INIT_RESOURCE(tray_glyph_art); });
        QElapsedTimer clock;
        clock.start();
        QPointer<QQuickWindow> win = show(0.4);
        QVERIFY(win);
        QList<QPointer<QQuickItem>> images;
        for (QQuickItem* image : imagesOf(win))
            images.append(image);
        QVERIFY(images.size() >= 13);
        const auto statuses = [&images] {
            QStringList out;
            for (const QPointer<QQuickItem>& i : images)
                out.append(i ? QString::number(i->property("status").toInt()) : QStringLiteral("gone"));
            return out.join(QLatin1Char(' '));
        };
        // Image.Error is 3.
        QTRY_VERIFY2_WITH_TIMEOUT(statuses() == QStringList(images.size(), QStringLiteral("3")).join(' '),
                                  qPrintable(statuses()), 2000);
        QTRY_VERIFY_WITH_TIMEOUT(!mTray->guideShow(), 5000);
        // Ended by its own timeline (8240 ms at full pace), not by an alert.
        QVERIFY2(clock.elapsed() >= 8240 * 0.4 * 0.95, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(mAlerts, 0);
    }

    // A Guide.qml that does not parse, or whose window cannot be made, is
    // reported with its line; no window shows and the Guide stays wanted.
    void loadFailures_data() {
        QTest::addColumn<QByteArray>("qml");
        QTest::addColumn<QString>("line");
        QTest::newRow("parse") << QByteArray("import QtQuick\nWindow {\n")
                               << "[tray] ERROR: failed to load Guide.qml: ";
        QTest::newRow("create") << QByteArray("import QtQuick\nWindow { required property int missing }\n")
                                << "[tray] ERROR: failed to create Guide window";
    }
    void loadFailures() {
        QFETCH(QByteArray, qml);
        QFETCH(QString, line);
        const QString file =
            TrayTest::root().path() + QStringLiteral("/broken-%1.qml").arg(QTest::currentDataTag());
        TrayTest::writeFile(file, qml);
        mRedirect.target = QUrl::fromLocalFile(file);
        mQml->clearComponentCache();
        StderrCapture err(TrayTest::root().path() + QStringLiteral("/stderr.txt"));
        const QString errPath = TrayTest::root().path() + QStringLiteral("/stderr.txt");
        mTray->setGuideShow(true);
        QTRY_VERIFY(TrayTest::readFile(errPath).contains(QLatin1String("[tray] ERROR:")));
        const QString text = err.text();
        QVERIFY2(text.contains(line), qPrintable(text));
        QCOMPARE(text.count(QStringLiteral("[tray] ERROR:")), 1);
        QVERIFY(mTray->guideShow());
        QCOMPARE(guideWindows(), 0);
    }

    // Showing twice, and showing again while the first load runs, makes one
    // window; hiding before the load ends leaves none when it ends.
    void oneWindowForTwoShows() {
        QSignalSpy changed(mTray.get(), &Tray::guideShowChanged);
        mTray->setGuideShow(true);
        mTray->setGuideShow(true);
        QVERIFY(show(1.0));
        mTray->setGuideShow(true);
        QCOMPARE(guideWindows(), 1);
        QCOMPARE(changed.count(), 1);

        hide();
        QVERIFY(!mTray->guideShow());
        QCOMPARE(guideWindows(), 0);
        QCOMPARE(changed.count(), 2);

        // A load cut short by a hide: nothing comes of it later. A second
        // load of the same file, queued behind it, marks when it would have
        // ended.
        mQml->clearComponentCache();
        mTray->setGuideShow(true);
        const bool loadedAtOnce = guide() != nullptr;
        hide();
        QQmlComponent marker(mQml.get(), QUrl(QStringLiteral("qrc:/qml/Guide.qml")),
                             QQmlComponent::Asynchronous);
        QTRY_VERIFY(!marker.isLoading());
        QCoreApplication::processEvents();
        flushDeletes();
        QCOMPARE(guideWindows(), 0);
        QVERIFY(!mTray->guideWindow());
        if (loadedAtOnce) qInfo("the Guide's component loaded at once from the cache");
    }

    // The Guide that follows a completed wizard: hiding it settles launch at
    // login once and clears the follow-up.
    void followUpSettlesOnHide() {
        mTray->setSetupTimerLengths(20, 40);
        mTray->clearCalls();
        mTray->completeSetup();
        QTRY_VERIFY_WITH_TIMEOUT(guide() != nullptr, 5000);
        QVERIFY(mTray->guideFollowUp());
        QVERIFY(!mTray->calls().contains(QStringLiteral("settleFirstRun()")));
        mTray->hideGuide();
        QVERIFY(!mTray->guideFollowUp());
        QCOMPARE(mTray->calls().count(QStringLiteral("settleFirstRun()")), 1);
        flushDeletes();
        QCOMPARE(guideWindows(), 0);
        mTray->setSetupTimerLengths(Tray::KGuideFollowUpMs, Tray::KSetupDeactivateMs);
    }

    // Where the arrow points and what the Guide does for each state of the
    // status item: "none" has no item at all, "left" puts it off the screen's
    // left edge.
    void iconChecks_data() {
        QTest::addColumn<bool>("remember");
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("fixTried");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("arrowAt");  // -1: the re-placed item's centre
        QTest::addColumn<bool>("menuDuringAlert");

        QTest::newRow("visible") << false << "500" << false << "playing" << 500 + KItemSide / 2 << false;
        QTest::newRow("suspect, fixed") << false << "left" << true << "playing" << -1 << false;
        QTest::newRow("not fixable: alert") << false << "none" << true << "alerted" << 0 << false;
        QTest::newRow("not fixable: the menu opens over the alert")
            << false << "none" << true << "alerted" << 0 << true;
        QTest::newRow("memory on, unknown") << true << "none" << false << "playing" << 0 << false;
        QTest::newRow("memory on, suspect") << true << "left" << false << "playing" << 0 << false;
    }
    void iconChecks() {
        QFETCH(bool, remember);
        QFETCH(QString, item);
        QFETCH(bool, fixTried);
        QFETCH(QString, outcome);
        QFETCH(int, arrowAt);
        QFETCH(bool, menuDuringAlert);
        mMenuDuringAlert = menuDuringAlert;
        mTray->setRememberIconPos(remember);
        placeItem(item == QLatin1String("none")   ? std::nullopt
                  : item == QLatin1String("left") ? std::optional<int>(-400)
                                                  : std::optional<int>(item.toInt()));
        QPointer<QWidget> before = statusItem();

        QElapsedTimer clock;
        clock.start();
        QPointer<QQuickWindow> win = show(1.0);
        QVERIFY(win);
        QCOMPARE(stage(), fixTried ? QStringLiteral("fixing") : QStringLiteral("playing"));
        QTRY_VERIFY_WITH_TIMEOUT(stage() != QLatin1String("fixing") || !win, 3000);
        // The recheck waits its 500 ms (a coarse timer may end a few percent early).
        if (fixTried) QVERIFY2(clock.elapsed() >= 450, qPrintable(QString::number(clock.elapsed())));

        if (outcome == QLatin1String("alerted")) {
            // The alert comes once the Guide's handler that asked for it has
            // returned: its event loop ends the Guide outside that handler.
            QTRY_COMPARE_WITH_TIMEOUT(mAlerts, 1, 3000);
            QCOMPARE(mAlertTitle, QStringLiteral("\u201cOrvane Mirror\u201d Might Be Hidden"));
            QVERIFY(!mTray->guideShow());
            flushDeletes();
            QVERIFY(!win);
            return;
        }
        QCOMPARE(mAlerts, 0);
        QCOMPARE(stage(), outcome);
        QCOMPARE(before ? statusItem() != before.data() : statusItem() != nullptr, fixTried);
        if (arrowAt < 0) {
            const QRect screen = QGuiApplication::primaryScreen()->geometry();
            QCOMPARE(statusItem()->frameGeometry().x(), screen.x() + screen.width() - KItemSide);
            arrowAt = screen.width() - KItemSide / 2;
        }
        QCOMPARE(win->property("localIconX").toInt(), arrowAt);
        QVERIFY(mTray->guideShow());
    }

    // The timeline: the arrow draws, its fins extend
    // only after 850 ms of drawing and retract in the last 240 ms before the
    // window fades, and the Guide hides itself at the end, settling nothing
    // when it did not follow the wizard.
    void timelineMarks() {
        // At its own pace: the marks span enough frames on a busy machine,
        // whose renderer draws them far apart.
        constexpr double KScale = 1.0;
        Recorder recorder;
        QElapsedTimer clock;
        clock.start();
        QPointer<QQuickWindow> win = show(KScale);
        QVERIFY(win);
        recorder.watch(win);
        QTRY_VERIFY_WITH_TIMEOUT(!mTray->guideShow(), 30000);
        const qint64 total = clock.elapsed();
        // 8240 ms at full pace.
        QVERIFY2(total >= 8240 * KScale * 0.95 && total < 8240 * KScale + 1500,
                 qPrintable(QString::number(total)));
        flushDeletes();
        QVERIFY(!win);

        QVERIFY(recorder.samples.size() > 20);
        double maxDraw = 0, maxFin = 0, maxOpacity = 0;
        const Sample* firstFin = nullptr;
        const Sample* retract = nullptr;
        for (const Sample& s : recorder.samples) {
            maxDraw = qMax(maxDraw, s.draw);
            maxOpacity = qMax(maxOpacity, s.opacity);
            if (!firstFin && s.fin > 0) firstFin = &s;
            if (s.fin > maxFin) maxFin = s.fin;
            if (!retract && maxFin >= 1 && s.fin < 1) retract = &s;
        }
        QCOMPARE(maxDraw, 1.0);
        QCOMPARE(maxFin, 1.0);
        QVERIFY(maxOpacity > 0.99);
        QVERIFY(firstFin && retract);
        // 850 of 1200 ms of a cubic ease-out is 97.5 % drawn.
        QVERIFY2(firstFin->draw > 0.95, qPrintable(QString::number(firstFin->draw)));
        // 650 of 900 ms of erasing is 97.9 % erased; the window is still up.
        QVERIFY2(retract->erase > 0.95, qPrintable(QString::number(retract->erase)));
        QVERIFY(retract->opacity > 0.9);
        QCOMPARE(recorder.samples.last().opacity, 0.0);
        QVERIFY(!mTray->guideFollowUp());
    }

    // The arrow is its strokes seen as a mask over the vertical gradient,
    // pale yellow at the tip to orange at the base: along the curve's core,
    // where the brightest stroke is opaque, the colour is the gradient's of
    // that row whatever the stroke.
    void arrowIsTheGradientThroughItsStrokes() {
        QQmlComponent component(mQml.get());
        component.setData(R"(import QtQuick
Window {
    width: 120; height: 160; color: "black"; visible: true
    QtObject {
        id: fixed
        property real drawProgress: 1; property real eraseProgress: 0
        property real curveOpacity: 1; property real finProgress: 1
        function ms(v) { return v }
    }
    Item { x: 30; width: 90; height: 160; GuideArrow { g: fixed } }
})",
                          QUrl(QStringLiteral("qrc:/qml/ArrowProbe.qml")));
        std::unique_ptr<QObject> object(component.create(mQml->rootContext()));
        auto* window = qobject_cast<QQuickWindow*>(object.get());
        QVERIFY2(window, qPrintable(component.errorString()));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The core's colour on a row: the brightest pixel there.
        const auto core = [](const QImage& image, int y) {
            QRgb best = 0;
            for (int x = 0; x < image.width(); ++x)
                if (qGreen(image.pixel(x, y)) + qRed(image.pixel(x, y)) > qGreen(best) + qRed(best))
                    best = image.pixel(x, y);
            return QColor(best);
        };
        QColor tip, base;
        QVERIFY(QTest::qWaitFor([&] {
            const QImage shot = window->grabWindow();
            tip = core(shot, 15);
            base = core(shot, 95);
            return tip.red() > 240 && base.red() > 240;
        }));
        // Rows 15 and 95 of a gradient from y -9.5 (#ffee66) through 0.35
        // (#ffcc44) to y 119.5 (#ff8800): green about 220 and 156.
        QVERIFY2(qAbs(tip.green() - 220) <= 12, qPrintable(tip.name()));
        QVERIFY2(qAbs(base.green() - 156) <= 12, qPrintable(base.name()));
        QVERIFY2(base.blue() < 48, qPrintable(base.name()));
    }

    // The Guide mid-draw and at the flare, over a grey desktop: many colours
    // of light, every image loaded.
    void picturesMidPlay() {
        QPointer<QQuickWindow> win = show(1.0);
        QVERIFY(win);
        QVERIFY(QTest::qWaitForWindowExposed(win));
        const QList<QQuickItem*> images = imagesOf(win);
        QVERIFY(images.size() >= 13);
        for (QQuickItem* image : images)
            QTRY_COMPARE(image->property("status").toInt(), 1);
        QObject* flare = win->findChild<QObject*>(QStringLiteral("guide.flare"));
        QVERIFY(flare);
        const QString shots = qEnvironmentVariable("TRAY_TEST_SHOT_DIR");
        const struct {
            const char* name;
            std::function<bool()> ready;
        } moments[] = {
            {"guide-drawing", [&] { return win->property("drawProgress").toDouble() > 0.55; }},
            {"guide-flare", [&] { return flare->property("intensity").toDouble() > 0.8; }},
        };
        for (const auto& m : moments) {
            QVERIFY2(QTest::qWaitFor(m.ready, 5000), m.name);
            const QImage shot = win->grabWindow();
            QVERIFY(!shot.isNull());
            QImage desk(shot.size(), QImage::Format_ARGB32);
            desk.fill(QColor(0x6b, 0x72, 0x80));
            QPainter(&desk).drawImage(0, 0, shot);
            const QImage top = desk.copy(0, 0, desk.width(), qMin(desk.height(), 260));
            const int colours = TrayTest::colourCount(top);
            QVERIFY2(colours > 200, qPrintable(QString::number(colours)));
            if (!shots.isEmpty())
                top.save(shots + QLatin1Char('/') + QLatin1String(m.name) + QStringLiteral(".png"));
        }
    }
};

TRAY_TEST_MAIN(GuideTest)
#include "GuideTest.moc"
