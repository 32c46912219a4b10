// The setup wizard's window over the real tray model, offscreen and drawn by
// the software scene graph (as --gfx=raster chooses it): which cards a run
// shows and how they are numbered and worded, the wait spinner and the quiet
// loading card, the clickable rectangles and the scroll on the screen this
// process was given (SETUP_TEST_SCREEN_HEIGHT, tall by default), the
// effects when SETUP_TEST_GFX asks for the hardware path, the
// completion hold and the exit pictures (one that fails to load must not
// stall setup), a second run's intro, clicks on the cards and the preview
// bar, and a picture of every preview phase and variant with its
// "SETUP_VIEW" line. Set TRAY_TEST_SHOT_DIR to keep the pictures.
#include "EngineRig.h"
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/ShellSim.h"
#include "platform/sys/System.h"
#include "platform/world/World.h"
#include "shared/MacPermissions.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/Tray.h"
#include "tray/shell/Capabilities.h"
#include "tray/shell/LaunchContext.h"
#include "tray/shell/Settings.h"
#include "tray/shell/app/SetupEntry.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QDeadlineTimer>
#include <QMetaProperty>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QWheelEvent>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

namespace {

using Mic = Tavro::MacAudioSupport::State;

constexpr int KCapture = 1;
constexpr int KNetwork = 2;
constexpr int KDirect = 4;
constexpr int KInput = 8;
constexpr int KAll = KCapture | KNetwork | KDirect | KInput;
// The wizard's own timers and animations run at this fraction in the cases
// that are not about their lengths.
constexpr double KFast = 0.05;

int screenHeight() {
    const int h = qEnvironmentVariableIntValue("SETUP_TEST_SCREEN_HEIGHT");
    return h > 0 ? h : 1440;
}

// Waits for done; the deadline is generous, for a machine that is busy with
// other work (the hardware path's glides draw on the processor).
bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(10);
    }
    return true;
}

// Points chosen image URLs elsewhere, to stand for a picture that cannot load.
class MissingPictures : public QQmlAbstractUrlInterceptor {
public:
    std::set<QString> missing;
    QUrl intercept(const QUrl& url, DataType type) override {
        if (type == UrlString && missing.count(url.toString()))
            return QUrl(QStringLiteral("qrc:/no-such-picture.png"));
        return url;
    }
};

// The number of distinct colours of a picture.
int colours(const QImage& image) {
    std::set<QRgb> seen;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            seen.insert(line[x]);
    }
    return int(seen.size());
}

}  // namespace

class SetupWindowTest : public QObject {
    Q_OBJECT

    QString mLog;
    std::unique_ptr<Skin> mAppSkin;
    std::unique_ptr<Skin> mNightSkin;
    std::unique_ptr<Tray> mTray;
    std::unique_ptr<QQmlApplicationEngine> mQml;
    MissingPictures mMissing;
    QQuickWindow* mWindow = nullptr;

    // The model for this case: preview or not, the capabilities still to ask
    // for and the microphone package's state (none: nothing to install).
    void makeTray(bool preview, int pending, Mic mic = Mic::Ready) {
        mTray = std::make_unique<Tray>();
        if (preview) mTray->setPreview(true);
        if (mic != Mic::Ready) mTray->applyRemoteMicSupport(int(mic), true);
        mTray->setSetupPendingCapabilities(pending);
    }

    // Builds the wizard as the start-up code does: the night skin in a child
    // context of the root context that carries the model.
    // backend: the model the window shows (default: mTray).
    QQuickWindow* build(double timeScale = KFast, Tray* backend = nullptr) {
        mQml = std::make_unique<QQmlApplicationEngine>();
        mQml->addUrlInterceptor(&mMissing);
        Skins::install(mQml.get(), QStringLiteral("mac"));
        Glyphs::install(mQml.get());
        mQml->rootContext()->setContextProperty(QStringLiteral("backend"), backend ? backend : mTray.get());
        mQml->rootContext()->setContextProperty(QStringLiteral("skin"), mAppSkin.get());
        auto* context = new QQmlContext(mQml->rootContext(), mQml.get());
        context->setContextProperty(QStringLiteral("skin"), mNightSkin.get());
        QQmlComponent component(mQml.get(), QUrl(QStringLiteral("qrc:/qml/Setup.qml")));
        if (!component.isReady()) qFatal("Setup.qml: %s", qPrintable(component.errorString()));
        QObject* made = component.beginCreate(context);
        made->setParent(context);
        made->setProperty("timeScale", timeScale);
        component.completeCreate();
        mWindow = qobject_cast<QQuickWindow*>(made);
        return mWindow;
    }

    QQuickItem* item(const char* name) const {
        return mWindow ? mWindow->findChild<QQuickItem*>(QLatin1String(name)) : nullptr;
    }
    QQuickItem* in(QQuickItem* parent, const char* name) const {
        return parent ? parent->findChild<QQuickItem*>(QLatin1String(name)) : nullptr;
    }
    // The intro has played and the scroll has glided to the card in focus
    // after it.
    bool introDone() const {
        QQuickItem* view = item("view");
        return mWindow && view && !mWindow->property("introRunning").toBool() &&
               qAbs(view->property("contentY").toDouble() - mWindow->property("wantedScroll").toDouble()) <
                   0.5;
    }

    // Puts the model at phase and waits for the window to settle on it.
    bool at(int phase) {
        mTray->setPhase(phase);
        return waitFor([&] {
            return mWindow->property("phase").toInt() == phase && introDone() &&
                   mWindow->property("stepsOpacity").toDouble() > 0.99;
        });
    }

    // The newest "SETUP_VIEW" line for phase.
    QString viewLine(int phase) const {
        const QStringList lines = TrayTest::logText(mLog).split(QLatin1Char('\n'));
        const QString head = QStringLiteral("SETUP_VIEW phase=%1 ").arg(phase);
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            const int at = it->indexOf(head);
            if (at >= 0) return it->mid(at);
        }
        return QString();
    }
    // The named rectangles of a SETUP_VIEW line.
    static QMap<QString, QRect> rects(const QString& line) {
        QMap<QString, QRect> out;
        const QStringList parts = line.split(QStringLiteral(" | "));
        for (int i = 1; i < parts.size(); ++i) {
            const QStringList f = parts[i].split(QLatin1Char(' '));
            if (f.size() >= 5) out[f[0]] = QRect(f[1].toInt(), f[2].toInt(), f[3].toInt(), f[4].toInt());
        }
        return out;
    }
    static int field(const QString& line, const char* name) {
        const QRegularExpression re(QStringLiteral("\\b%1=(-?\\d+)").arg(QLatin1String(name)));
        return re.match(line).captured(1).toInt();
    }

    // Waits for a SETUP_VIEW line of phase that holds still (the glide ended).
    QString settledView(int phase) {
        QString line;
        waitFor([&] {
            const QString now = viewLine(phase);
            const bool same = !now.isEmpty() && now == line;
            line = now;
            if (!same) QTest::qWait(150);
            return same;
        });
        return line;
    }

    static QString pictureDir() {
        return qEnvironmentVariableIsSet("TRAY_TEST_SHOT_DIR") ? qEnvironmentVariable("TRAY_TEST_SHOT_DIR")
                                                               : TrayTest::root().path();
    }

    void click(const QRect& r) { QTest::mouseClick(mWindow, Qt::LeftButton, Qt::NoModifier, r.center()); }

    QQuickItem* portStep() const { return item("portStep")->property("item").value<QQuickItem*>(); }
    static QRect sceneRect(QQuickItem* button) {
        return button->mapRectToScene(QRectF(0, 0, button->width(), button->height())).toRect();
    }

    // The port step's words for a preview variant: another app of this
    // account or of another one, this product in either, and a failed kill.
    void checkPortWords(int variant) {
        static const char* const KHeadlines[] = {"Another app prevented Orvane Mirror from starting",
                                                 "Another app prevented Orvane Mirror from starting",
                                                 "There are two copies of Orvane Mirror running",
                                                 "Another user has Orvane Mirror open",
                                                 "Another app prevented Orvane Mirror from starting"};
        QQuickItem* port = portStep();
        QVERIFY(port);
        QCOMPARE(port->property("title").toString(), QLatin1String(KHeadlines[variant]));
        const bool ours = variant == 2 || variant == 3;
        QCOMPARE(in(port, "actionButton")->property("text").toString(),
                 ours ? QStringLiteral("Continue") : QStringLiteral("Force Quit Other App"));
        QVERIFY(in(port, "warning")->isVisible());
        QCOMPARE(in(port, "failed")->isVisible(), variant == 4);
        if (variant == 4)
            QCOMPARE(in(port, "killCommand")->property("text").toString(), mTray->conflictKillCommand());
    }

private slots:
    void initTestCase() {
        Q_INIT_RESOURCE(qml);
        mLog = TrayTest::startLog(TrayTest::root().path());
        // SETUP_TEST_GFX=auto draws with the hardware path and its effects.
        const QString gfx = qEnvironmentVariable("SETUP_TEST_GFX", QStringLiteral("raster"));
        GfxProbe::apply(gfx);
        const SkinDefs::Definition& def = *SkinDefs::byName(QStringLiteral("mac"));
        mAppSkin = std::make_unique<Skin>(def, Skin::App);
        mNightSkin = std::make_unique<Skin>(def, Skin::Night);
        QCOMPARE(mNightSkin->effects(), gfx != QLatin1String("raster"));
    }

    void init() {
        Settings::sTransient = false;
        Settings::instance().clear();
        mMissing.missing.clear();
    }

    void cleanup() {
        mWindow = nullptr;
        mQml.reset();
        mTray.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A wizard started for the microphone alone shows the capture card
    // already complete and the microphone card numbered 2, nothing between.
    void microphoneAloneNumbersItsCardTwo() {
        makeTray(false, 0, Mic::Install);
        mTray->setPhase(Tray::PhaseAudio);
        QVERIFY(build());
        QVERIFY(at(Tray::PhaseAudio));
        QQuickItem* capture = item("captureCard");
        QQuickItem* audio = item("audioCard");
        QVERIFY(capture->isVisible());
        QVERIFY(capture->property("complete").toBool());
        QVERIFY(in(capture, "check")->isVisible());
        QVERIFY(!in(capture, "number")->isVisible());
        QVERIFY(audio->isVisible());
        QCOMPARE(audio->property("number").toInt(), 2);
        QVERIFY(audio->property("highlighted").toBool());
        for (const char* hidden : {"inputCard", "networkCard", "directCard"})
            QVERIFY2(!item(hidden)->isVisible(), hidden);
        QVERIFY(in(audio, "actionButton")->isVisible());
        QCOMPARE(in(audio, "secondaryButton")->property("text").toString(), QStringLiteral("Skip"));
    }

    // The microphone card's disc shows the check only for a microphone that
    // works: a skipped step ends with its number and without "ready".
    void microphoneCardChecksOnlyAWorkingMicrophone_data() {
        QTest::addColumn<int>("mic");
        QTest::addColumn<bool>("checked");
        QTest::newRow("skipped") << int(Mic::Install) << false;
        QTest::newRow("ready") << int(Mic::Ready) << true;
    }
    void microphoneCardChecksOnlyAWorkingMicrophone() {
        QFETCH(int, mic);
        QFETCH(bool, checked);
        makeTray(false, 0);
        mTray->applyRemoteMicSupport(mic, true);
        mTray->setPhase(Tray::PhaseAudio);
        QVERIFY(build());
        QVERIFY(at(Tray::PhaseAudio));
        mTray->skipRemoteMicSetup();
        QVERIFY(waitFor([&] { return mWindow->property("phase").toInt() == Tray::PhaseAudioDone; }));
        QQuickItem* audio = item("audioCard");
        QVERIFY(audio->property("complete").toBool());
        QCOMPARE(in(audio, "check")->isVisible(), checked);
        QCOMPARE(in(audio, "number")->isVisible(), !checked);
        QCOMPARE(audio->property("doneText").toString(),
                 checked ? QStringLiteral("Orvane Microphone is ready.") : QString());
    }

    // The continue button of the last shown card reads "Get Started".
    void continueWords_data() {
        QTest::addColumn<int>("pending");
        QTest::addColumn<bool>("mic");
        QTest::addColumn<QString>("card");
        QTest::addColumn<int>("phase");
        QTest::addColumn<QString>("words");
        QTest::newRow("capture and input: input finishes")
            << (KCapture | KInput) << false << "inputCard" << int(Tray::PhaseInputDone) << "Get Started";
        QTest::newRow("capture, input and microphone: input goes on")
            << (KCapture | KInput) << true << "inputCard" << int(Tray::PhaseInputDone) << "Continue";
        QTest::newRow("capture alone finishes")
            << KCapture << false << "captureCard" << int(Tray::PhaseCapDone) << "Get Started";
        QTest::newRow("all four: network goes on")
            << KAll << false << "networkCard" << int(Tray::PhaseNetworkDone) << "Continue";
        QTest::newRow("all four: direct finishes")
            << KAll << false << "directCard" << int(Tray::PhaseDirectDone) << "Get Started";
    }
    void continueWords() {
        QFETCH(int, pending);
        QFETCH(bool, mic);
        QFETCH(QString, card);
        QFETCH(int, phase);
        QFETCH(QString, words);
        makeTray(false, pending, mic ? Mic::Install : Mic::Ready);
        mTray->setPhase(phase);
        QVERIFY(build());
        QVERIFY(at(phase));
        QQuickItem* button = in(item(card.toLatin1().constData()), "continueButton");
        QVERIFY(button->isVisible());
        QCOMPARE(button->property("text").toString(), words);
    }

    // At PhaseConnecting the capture card is highlighted and shows only the
    // wait spinner: no words, no buttons, no Retry.
    void connectingShowsTheWaitSpinner() {
        makeTray(false, KAll);
        mTray->setPhase(Tray::PhaseConnecting);
        QVERIFY(build());
        QVERIFY(at(Tray::PhaseConnecting));
        QQuickItem* capture = item("captureCard");
        QVERIFY(capture->property("highlighted").toBool());
        QVERIFY(in(capture, "waitSpinner")->isVisible());
        for (const char* hidden : {"paragraphs", "askButtons", "busyRow", "continueButton", "retryButton"})
            QVERIFY2(!in(capture, hidden)->isVisible(), hidden);
        // The spinner is centred on the whole card, not on the text column.
        QQuickItem* spinner = in(capture, "waitSpinner")->childItems().first();
        const QPointF centre = spinner->mapToItem(capture, QPointF(spinner->width() / 2, 0));
        QCOMPARE(qRound(centre.x()), qRound(capture->width() / 2));
    }

    // At PhaseDirectBusy without the network and direct cards the capture
    // card is only a spinner, 80 high; with them it is the ordinary card.
    void directBusyWithoutLaterCardsIsAQuietWait_data() {
        QTest::addColumn<int>("pending");
        QTest::addColumn<bool>("loading");
        QTest::newRow("older macOS") << (KCapture | KInput) << true;
        QTest::newRow("macOS 14") << KAll << false;
    }
    void directBusyWithoutLaterCardsIsAQuietWait() {
        QFETCH(int, pending);
        QFETCH(bool, loading);
        makeTray(false, pending);
        mTray->setPhase(Tray::PhaseDirectBusy);
        QVERIFY(build());
        QVERIFY(at(Tray::PhaseDirectBusy));
        QQuickItem* capture = item("captureCard");
        QCOMPARE(capture->property("loading").toBool(), loading);
        QCOMPARE(in(capture, "loadingSpinner")->isVisible(), loading);
        if (loading) {
            QCOMPARE(capture->height(), 80.0);
            QVERIFY(waitFor([&] { return !in(capture, "indicator")->isVisible(); }));
        } else {
            QVERIFY(capture->height() != 80.0);
        }
    }

    // On a display shorter than the wizard the whole panel takes the wheel
    // and the focus card is scrolled into view; on a tall one only the
    // buttons take clicks and nothing scrolls.
    void clickableRegionsFollowTheDisplay() {
        makeTray(true, KAll, Mic::Install);
        mTray->setPhase(Tray::PhaseAudioDone);
        QVERIFY(build());
        QVERIFY(at(Tray::PhaseAudioDone));
        const QString line = settledView(Tray::PhaseAudioDone);
        QVERIFY2(!line.isEmpty(), qPrintable(TrayTest::logText(mLog).right(2000)));
        const bool tall = screenHeight() >= 1000;
        QCOMPARE(field(line, "overflow"), tall ? 0 : 1);
        const QMap<QString, QRect> named = rects(line);
        QVERIFY2(named.contains("close") && named.contains("audio.continue") && named.contains("preview.bar"),
                 qPrintable(line));
        // The continue button of the card in focus is inside the floor.
        const int floor = field(line, "floor");
        const QRect cont = named.value("audio.continue");
        QVERIFY2(cont.top() >= 0 && cont.bottom() <= floor, qPrintable(line));
        if (tall) {
            QCOMPARE(field(line, "scroll"), 0);
            QCOMPARE(field(line, "max"), 0);
        } else {
            QVERIFY2(field(line, "scroll") > 0, qPrintable(line));
            QVERIFY(field(line, "scroll") <= field(line, "max"));
        }
        // The whole panel takes the pointer only while the column overflows.
        const QString panel = QStringLiteral("[%1,0 %1x%2]").arg(mWindow->width() / 2).arg(mWindow->height());
        QVERIFY(waitFor([&] { return TrayTest::logText(mLog).contains(panel) != tall; }));
        if (tall) return;
        // A wheel notch over the panel scrolls by hand, and the view stays there.
        QQuickItem* view = item("view");
        const double before = view->property("contentY").toDouble();
        const QPointF over(mWindow->width() * 0.75, mWindow->height() / 2.0);
        QWheelEvent wheel(over, mWindow->mapToGlobal(over.toPoint()), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(mWindow, &wheel);
        QVERIFY(waitFor([&] { return view->property("contentY").toDouble() < before - 1; }));
        QVERIFY(mWindow->property("handScrolled").toBool());
        const double scrolled = view->property("contentY").toDouble();
        QTest::qWait(200);
        QCOMPARE(view->property("contentY").toDouble(), scrolled);
        // The next phase clears the mark and glides to its card again.
        mTray->setPhase(Tray::PhaseAudioBusy);
        QVERIFY(!mWindow->property("handScrolled").toBool());
        QVERIFY(waitFor([&] {
            return qAbs(view->property("contentY").toDouble() -
                        mWindow->property("wantedScroll").toDouble()) < 1 &&
                   view->property("contentY").toDouble() > scrolled + 1;
        }));
    }

    // completeSetup() waits for the hold (2000 ms at the wizard's own pace)
    // and for every exit picture. The wizard runs at a quarter of its pace
    // here, so that the exit's swell lasts long enough to be seen between
    // frames that a software renderer on a busy machine draws far apart.
    void completionWaitsForTheHoldAndThePictures() {
        constexpr double KSlow = 4.0;
        makeTray(false, KCapture);
        mTray->setPhase(Tray::PhaseComplete);
        QVERIFY(build(KSlow));
        QVERIFY(waitFor([&] { return introDone(); }));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(waitFor([&] { return mTray->setupPhase() == Tray::PhaseNone; }));
        QVERIFY2(clock.elapsed() >= 1950 * KSlow, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(Settings::instance().setupComplete);
        QVERIFY(!TrayTest::logText(mLog).contains(QStringLiteral("waiting for exit assets")));
        // The exit plays: a picture of the light at its swell. The exit is
        // held still in the frame that shows the swell (or, if frames came
        // far apart, the first past its peak) and pictured.
        QObject* exitAnimation = mWindow->findChild<QObject*>(QStringLiteral("exitAnimation"));
        QVERIFY(exitAnimation);
        double peak = 0;
        bool held = false;
        QObject frames;
        QObject::connect(mWindow, &QQuickWindow::afterAnimating, &frames, [&] {
            const double swell = mWindow->property("swooshSwell").toDouble();
            if (!held && (swell > 0.6 || swell < peak)) {
                held = true;
                exitAnimation->setProperty("paused", true);
            }
            peak = std::max(peak, swell);
        });
        QVERIFY(waitFor([&] { return held; }));
        QVERIFY2(mWindow->property("swooshSwell").toDouble() > 0.25,
                 qPrintable(QString::number(mWindow->property("swooshSwell").toDouble())));
        const QImage exit = mWindow->grabWindow();
        exitAnimation->setProperty("paused", false);
        QVERIFY(exit.save(pictureDir() + QStringLiteral("/setup-exit.png")));
        QVERIFY(colours(exit) > 16);
        // Then the window goes and, the Guide's pictures being in, so does the light.
        QVERIFY(waitFor([&] { return !mWindow->isVisible(); }));
        QVERIFY(waitFor([&] { return !mWindow->property("swooshRequested").toBool(); }));
    }

    // A picture of the exit that cannot load counts as settled: setup still
    // completes, and the wait is logged once.
    void aMissingExitPictureDoesNotStallSetup() {
        mMissing.missing = {QStringLiteral("qrc:/guide-ember.png")};
        makeTray(false, KCapture);
        mTray->setPhase(Tray::PhaseComplete);
        QVERIFY(build(0.25));
        QVERIFY(waitFor([&] { return mTray->setupPhase() == Tray::PhaseNone; }));
        const QString log = TrayTest::logText(mLog);
        QCOMPARE(log.count(QStringLiteral("[setup] waiting for exit assets: ")), 1);
        QVERIFY2(log.contains(QStringLiteral("main=1,back25=1,back50=1,back75=1,back100=1,guideReady=true")),
                 qPrintable(log.right(1500)));
    }

    // A second wizard in the same process plays the intro again.
    void aSecondRunReplaysTheIntro() {
        makeTray(false, KCapture);
        mTray->setPhase(Tray::PhaseComplete);
        QVERIFY(build(0.1));
        QVERIFY(waitFor([&] { return mTray->setupPhase() == Tray::PhaseNone; }));
        QVERIFY(waitFor([&] { return !mWindow->isVisible(); }));
        QVERIFY(mWindow->property("bgOpacity").toDouble() < 0.01);
        mTray->setPhase(Tray::PhaseConnecting);
        QVERIFY(mWindow->property("introRunning").toBool());
        QVERIFY(mWindow->property("headOpacity").toDouble() < 0.5);
        QVERIFY(waitFor([&] { return mWindow->isVisible() && introDone(); }));
        QCOMPARE(mWindow->property("bgOpacity").toDouble(), 1.0);
        QCOMPARE(mWindow->property("bgX").toDouble(), 0.0);
        QCOMPARE(mWindow->property("phase").toInt(), int(Tray::PhaseConnecting));
    }

    // A click on a card's button reaches the model; the microphone card's
    // second button skips the step.
    void cardButtonsReachTheModel() {
        makeTray(false, KCapture, Mic::Install);
        mTray->setPhase(Tray::PhaseCap);
        QVERIFY(build());
        QVERIFY(at(Tray::PhaseCap));
        QSignalSpy cap(mTray.get(), &Tray::reqSetupCap);
        QQuickItem* ok = in(item("captureCard"), "actionButton");
        QVERIFY(ok->isVisible());
        click(ok->mapRectToScene(QRectF(0, 0, ok->width(), ok->height())).toRect());
        QVERIFY(waitFor([&] { return cap.count() == 1; }));
        QCOMPARE(mTray->setupPhase(), int(Tray::PhaseCapBusy));

        QVERIFY(at(Tray::PhaseAudio));
        QQuickItem* skip = in(item("audioCard"), "secondaryButton");
        QVERIFY(skip->isVisible());
        click(skip->mapRectToScene(QRectF(0, 0, skip->width(), skip->height())).toRect());
        QVERIFY(waitFor([&] { return mTray->setupPhase() != Tray::PhaseAudio; }));
    }

    // A listener whose program lsof cannot name (lsof stood in by a script
    // that lists nothing): the step speaks of an app, its force quit says
    // that nothing could be closed, and the port offered instead is a
    // button the overlay takes clicks on, which stores that port and
    // restarts the engine.
    void portStepOffersAnotherPortWhenNothingCouldBeClosed() {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::Any, 0));
        const int held = holder.serverPort();
        QTemporaryDir stub;
        TrayTest::writeFile(stub.path() + "/lsof", "#!/bin/sh\necho 'COMMAND PID USER FD TYPE DEVICE'\n",
                            true);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(stub.path()) + ':' + path);
        makeTray(false, KCapture);
        mTray->setPhase(Tray::PhasePort);
        QVERIFY(build());
        mTray->setPortConflict(held);
        QVERIFY(waitFor([&] { return mTray->hasPortConflict() && !mTray->portConflictLoading(); }));
        qputenv("PATH", path);
        QVERIFY(at(Tray::PhasePort));
        QQuickItem* port = portStep();
        QVERIFY(waitFor([&] { return in(port, "actionButton")->isVisible(); }));
        QTextDocument first;
        first.setHtml(in(port, "paragraphs")->childItems().value(0)->property("text").toString());
        QCOMPARE(first.toPlainText(),
                 QStringLiteral("An app is using network port %1, which Orvane Mirror needs in order to work "
                                "properly.")
                     .arg(held));

        click(sceneRect(in(port, "actionButton")));
        QVERIFY(waitFor([&] { return in(port, "failed")->isVisible(); }));
        QVERIFY(!mTray->conflictKillSuccess());
        const int other = mTray->conflictOtherPort();
        QVERIFY(other > held + 1);
        QQuickItem* use = in(port, "otherPortButton");
        QVERIFY(waitFor([&] { return use->isVisible(); }));
        QCOMPARE(use->property("text").toString(), QStringLiteral("Use Port %1").arg(other));
        // The overlay takes clicks over the button.
        const QRect r = sceneRect(use);
        const QString rect =
            QStringLiteral("[%1,%2 %3x%4]").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        QVERIFY(waitFor([&] {
            const QString log = TrayTest::logText(mLog);
            const qsizetype last = log.lastIndexOf(QLatin1String("setup-hit  rects="));
            return last >= 0 && log.mid(last, log.indexOf(QLatin1Char('\n'), last) - last).contains(rect);
        }));

        QSignalSpy restart(mTray.get(), &Tray::reqRestart);
        click(r);
        QVERIFY(waitFor([&] { return restart.count() == 1; }));
        QCOMPARE(Settings::instance().serverPort, other);
        QCOMPARE(mTray->setupPhase(), int(Tray::PhasePortBusy));
        QVERIFY(waitFor([&] { return in(port, "loadingSpinner")->isVisible(); }));
    }

    // The port step over the real model: its buttons and what they call,
    // the spinner while the engine starts again, the completed step after a
    // force quit, the command after a failed one, and an owner's name that
    // the model holds escaped reading as the characters it is.
    void portStepFollowsTheModel() {
        makeTray(false, KCapture);
        mTray->setPhase(Tray::PhasePort);
        QVERIFY(build());
        // The model escapes the plain name once, as it does lsof's.
        mTray->stagePortConflict(QStringLiteral("so<b>cat"), QStringLiteral("you"), false, true, false, 5901);
        QVERIFY(at(Tray::PhasePort));
        QQuickItem* port = portStep();
        QVERIFY(port && port->isVisible());
        QVERIFY(in(port, "warning")->isVisible());
        QVERIFY(!in(port, "indicator")->isVisible());
        QStringList shown;
        for (QQuickItem* label : in(port, "paragraphs")->childItems()) {
            if (!label->isVisible() || label->property("text").toString().isEmpty()) continue;
            QTextDocument document;
            document.setHtml(label->property("text").toString());
            shown << document.toPlainText();
        }
        QVERIFY2(shown.size() == 2 &&
                     shown[0].startsWith(QLatin1String("The app \"so<b>cat\" is using network port "
                                                       "5901")),
                 qPrintable(shown.join(QLatin1Char('|'))));
        QVERIFY(!in(port, "failed")->isVisible());
        QVERIFY(!in(port, "continueButton")->isVisible());

        // Retry: the model resets and restarts the engine; the step is a spinner.
        QSignalSpy retried(mTray.get(), &Tray::reqRetryAfterPortConflict);
        QQuickItem* retry = in(port, "retryButton");
        QVERIFY(retry->isVisible());
        click(sceneRect(retry));
        QVERIFY(waitFor([&] { return retried.count() == 1; }));
        QCOMPARE(mTray->setupPhase(), int(Tray::PhasePortBusy));
        QVERIFY(waitFor([&] { return in(port, "loadingSpinner")->isVisible(); }));
        QCOMPARE(port->height(), 80.0);

        // A failed force quit: the words stay, with the command to run by hand.
        QVERIFY(at(Tray::PhasePort));
        mTray->stagePortConflict(QStringLiteral("Screens"), QStringLiteral("guest"), false, false, true,
                                 5901);
        QVERIFY(waitFor([&] { return in(port, "failed")->isVisible(); }));
        QCOMPARE(in(port, "killCommand")->property("text").toString(), mTray->conflictKillCommand());
        QVERIFY(in(port, "actionButton")->isVisible());

        // A successful one: the step is complete and Continue restarts the
        // engine, staying at the port phase until the engine reports.
        mTray->stagePortConflict(QStringLiteral("Screens"), QStringLiteral("you"), false, true, false, 5901,
                                 true);
        QVERIFY(waitFor([&] { return in(port, "continueButton")->isVisible(); }));
        QVERIFY(!in(port, "warning")->isVisible());
        QVERIFY(in(port, "check")->isVisible());
        QVERIFY(!in(port, "actionButton")->isVisible());
        QVERIFY(!in(port, "retryButton")->isVisible());
        QCOMPARE(in(port, "continueButton")->property("text").toString(), QStringLiteral("Continue"));
        click(sceneRect(in(port, "continueButton")));
        QVERIFY(waitFor([&] { return retried.count() == 2; }));
        QCOMPARE(mTray->setupPhase(), int(Tray::PhasePort));
        QVERIFY(mTray->portConflictLoading());

        // Started: the last card says so and its continue ends the wizard.
        QVERIFY(at(Tray::PhasePortDone));
        QCOMPARE(port->property("title").toString(), QStringLiteral("Successfully Started"));
        QVERIFY(!in(port, "paragraphs")->isVisible());
        QQuickItem* done = in(port, "continueButton");
        QVERIFY(waitFor([&] { return done->isVisible(); }));
        QCOMPARE(done->property("text").toString(), QStringLiteral("Get Started"));
        click(sceneRect(done));
        QVERIFY(waitFor([&] { return mTray->setupPhase() != Tray::PhasePortDone; }));
    }

    // The preview bar's Prev, Alt and Next step the model.
    void previewBarSteps() {
        makeTray(true, KAll, Mic::Install);
        mTray->setPhase(Tray::PhasePort);
        QVERIFY(build());
        QVERIFY(at(Tray::PhasePort));
        QQuickItem* alt = item("previewAlt");
        QVERIFY(alt->isVisible());
        const int variant = mTray->previewVariantIndex();
        click(alt->mapRectToScene(QRectF(0, 0, alt->width(), alt->height())).toRect());
        QVERIFY(waitFor([&] { return mTray->previewVariantIndex() == variant + 1; }));
        QQuickItem* next = item("previewNext");
        click(next->mapRectToScene(QRectF(0, 0, next->width(), next->height())).toRect());
        QVERIFY(waitFor([&] { return mTray->setupPhase() == Tray::PhasePortBusy; }));
        QQuickItem* prev = item("previewPrev");
        click(prev->mapRectToScene(QRectF(0, 0, prev->width(), prev->height())).toRect());
        click(prev->mapRectToScene(QRectF(0, 0, prev->width(), prev->height())).toRect());
        QVERIFY(waitFor([&] { return mTray->setupPhase() == Tray::PhaseDirectDone; }));
        QVERIFY(waitFor([&] { return !alt->isVisible(); }));
    }

    // Every preview phase and variant: a picture with more than a handful of
    // colours and a SETUP_VIEW line naming the clickable buttons it shows.
    void previewPictures() {
        makeTray(true, KAll, Mic::Install);
        mTray->setPhase(Tray::PhaseConnecting);
        QVERIFY(build());
        struct Expect {
            int phase;
            const char* name;
        };
        const Expect KNamed[] = {{2, "s1.action"},     {4, "s1.continue"},      {5, "input.action"},
                                 {6, "input.retry"},   {7, "input.continue"},   {8, "s2.action"},
                                 {10, "s2.continue"},  {11, "s3.action"},       {13, "s3.continue"},
                                 {17, "audio.action"}, {17, "audio.secondary"}, {19, "audio.continue"},
                                 {14, "port.action"},  {14, "port.retry"},      {16, "port.continue"}};
        // The port buttons a phase must not offer: none while the engine
        // starts again, no continue while asking, only continue once started.
        const Expect KHidden[] = {{14, "port.continue"}, {15, "port.action"}, {15, "port.retry"},
                                  {15, "port.continue"}, {16, "port.action"}, {16, "port.retry"}};
        int pictures = 0;
        for (int phase = Tray::PhaseConnecting; phase <= Tray::PhaseComplete; ++phase) {
            const bool hasVariants =
                (phase >= Tray::PhasePort && phase <= Tray::PhasePortDone) || phase == Tray::PhaseAudioBusy;
            for (int variant = 0; variant < (hasVariants ? 5 : 1); ++variant) {
                if (variant == 0)
                    QVERIFY(at(phase));
                else
                    mTray->previewVariant();
                const QString line = settledView(phase);
                QVERIFY2(line.contains(QStringLiteral(" | close ")) &&
                             line.contains(QStringLiteral(" | preview.bar ")),
                         qPrintable(QStringLiteral("phase %1: %2").arg(phase).arg(line)));
                for (const Expect& e : KNamed)
                    if (e.phase == phase)
                        QVERIFY2(rects(line).contains(QLatin1String(e.name)),
                                 qPrintable(QStringLiteral("%1 missing: %2").arg(e.name, line)));
                for (const Expect& e : KHidden)
                    if (e.phase == phase)
                        QVERIFY2(!rects(line).contains(QLatin1String(e.name)),
                                 qPrintable(QStringLiteral("%1 shown: %2").arg(e.name, line)));
                if (phase == Tray::PhasePort) {
                    checkPortWords(mTray->previewVariantIndex());
                    if (QTest::currentTestFailed()) return;
                }
                const QImage picture = mWindow->grabWindow();
                QCOMPARE(picture.width(), mWindow->width());
                const QString file = QStringLiteral("%1/setup-preview-%2-%3.png")
                                         .arg(pictureDir())
                                         .arg(phase, 2, 10, QChar('0'))
                                         .arg(hasVariants ? mTray->previewVariantIndex() : 0);
                QVERIFY(picture.save(file));
                const int count = colours(picture);
                QVERIFY2(count > 16, qPrintable(QStringLiteral("%1 has %2 colours").arg(file).arg(count)));
                ++pictures;
            }
        }
        QCOMPARE(pictures, 20 + 4 * 4);
    }
    // A world that denies screen recording, with the real engine in setup
    // mode behind the wizard, clicked as a person would: the engine says
    // permission is not granted, the capture card waits after its OK (the
    // engine's CAP_WAITING) and its Retry opens the Screen Recording pane
    // (recorded in the world); a grant given in the world completes the
    // card with no engine start in between, and that engine then captures.
    void deniedScreenRecordingWithTheRealEngine() {
        constexpr const char* KPane =
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
        qunsetenv("DISPLAY");
        QVERIFY(platform::world::write(platform::shell::sim::KPermissionsFile,
                                       platform::world::Json::object({{"screenCapture", "never"}})));
        QVERIFY(platform::world::write(platform::shell::sim::KWorkspaceFile, platform::world::Json()));
        QVERIFY(!Tavro::MacPermissions::captureGranted());
        platform::sys::sim::setProductVersion("14.0");  // every step of the wizard
        LaunchContext launch({});
        TrayTest::EngineRig rig;
        // Whatever ends the case, the window goes before the model it shows,
        // and the world is put back.
        struct Restore {
            SetupWindowTest& test;
            ~Restore() {
                test.mWindow = nullptr;
                test.mQml.reset();
                platform::world::write(platform::shell::sim::KPermissionsFile, platform::world::Json());
                platform::sys::sim::clearProductVersion();
            }
        } restore{*this};
        QVERIFY(rig.port != 0);
        rig.tray.extraEngineArgs.clear();  // the real capture back end, over the simulated display
        Settings& settings = Settings::instance();
        settings.store("server/compatibilityMode", settings.serverCompatibilityMode, true);
        rig.tray.launch = &launch;
        rig.context.launch = &launch;
        rig.context.requiredCapabilities = Capabilities::required();
        rig.wire();
        SetupEntry::Inputs inputs;
        inputs.required = rig.context.requiredCapabilities;
        inputs.capture = Tavro::MacPermissions::captureGranted();
        inputs.input = true;
        SetupEntry::decide(rig.tray, &launch, inputs);
        QCOMPARE(rig.tray.setupPhase(), int(Tray::PhaseConnecting));
        QVERIFY(build(KFast, &rig.tray));
        QSignalSpy starting(&rig.host, &EngineHost::starting);
        QSignalSpy waiting(&rig.host, &EngineHost::capWaiting);
        const auto engineSaid = [&](const char* text) { return TrayTest::logText(mLog).contains(text); };
        rig.host.start();

        QVERIFY(waitFor([&] { return rig.tray.setupPhase() == Tray::PhaseCap; }));
        QVERIFY(waitFor([&] { return engineSaid("screen recording permission not yet granted"); }));
        QVERIFY(waitFor([&] { return mWindow->property("phase").toInt() == Tray::PhaseCap && introDone(); }));
        QQuickItem* card = item("captureCard");
        QQuickItem* ok = in(card, "actionButton");
        QVERIFY(waitFor([&] { return ok->isVisible(); }));
        click(sceneRect(ok));
        QVERIFY(waitFor([&] { return waiting.count() == 1; }));
        QCOMPARE(rig.sent.last(), QStringLiteral("SETUP_CAP"));
        QCOMPARE(rig.tray.setupPhase(), int(Tray::PhaseCapBusy));
        QCOMPARE(rig.tray.state(), int(Tray::WaitingPermission));
        QVERIFY(waitFor([&] { return in(card, "busyRow")->isVisible(); }));
        QVERIFY(!in(card, "check")->isVisible());

        QQuickItem* retry = in(card, "retryButton");
        QVERIFY(waitFor([&] { return retry->isVisible(); }));
        click(sceneRect(retry));
        QVERIFY(waitFor([&] { return waiting.count() == 2; }));
        QCOMPARE(rig.sent.last(), QStringLiteral("SETUP_RETRY_CAP"));
        const std::vector<std::string> opened = platform::shell::sim::openedURLs();
        QCOMPARE(opened, std::vector<std::string>{KPane});
        QCOMPARE(rig.tray.setupPhase(), int(Tray::PhaseCapBusy));

        QVERIFY(platform::world::write(platform::shell::sim::KPermissionsFile,
                                       platform::world::Json::object({{"screenCapture", "granted"}})));
        QVERIFY(waitFor([&] { return rig.tray.setupPhase() == Tray::PhaseCapDone; }));
        QVERIFY(engineSaid("screen capture granted"));
        QVERIFY(waitFor([&] { return in(card, "check")->isVisible(); }));
        QCOMPARE(starting.count(), 1);
        QCOMPARE(rig.host.relaunches(), 0);

        // The same engine serves and captures once it is told to go on.
        for (const int next : {Tray::PhaseInputDone, Tray::PhaseNetwork, Tray::PhaseNetworkDone,
                               Tray::PhaseDirect, Tray::PhaseDirectDone}) {
            rig.tray.setupAction();
            QVERIFY2(waitFor([&] { return rig.tray.setupPhase() == next; }, 10000),
                     qPrintable(QStringLiteral("at %1, not %2").arg(rig.tray.setupPhase()).arg(next)));
        }
        QCOMPARE(rig.tray.state(), int(Tray::Running));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, rig.port);
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(waitFor([&] { return engineSaid("ms: 1584x1184[100%]"); }));
        QCOMPARE(starting.count(), 1);
        client.abort();

        QSignalSpy quitReady(&rig.host, &EngineHost::quitReady);
        rig.host.quit(false);
        QVERIFY(waitFor([&] { return !quitReady.isEmpty(); }));
    }
};

// One screen of the height the case list asks for.
int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    const QString config = TrayTest::root().path() + QStringLiteral("/screens.json");
    TrayTest::writeFile(config, QStringLiteral(R"({"screens": [{"name": "main", "x": 0, "y": 0, "width": 1600,
        "height": %1, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                                    .arg(screenHeight())
                                    .toUtf8());
    // The effects need the hardware path: an X display (the case list runs
    // the process under Xvfb) instead of the offscreen platform.
    if (qEnvironmentVariable("SETUP_TEST_GFX", QStringLiteral("raster")) == QLatin1String("raster"))
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    else
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    SetupWindowTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "SetupWindowTest.moc"
