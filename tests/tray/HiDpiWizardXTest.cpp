// The setup wizard over the real tray model and Setup.qml on an X desktop
// whose device pixel ratio is not 1 (ScaledDesk: Xft.dpi 192, QT_SCALE_FACTOR
// 1.5 or 2), with openbox and no compositor, drawn by the software scene
// graph as --gfx=raster draws it:
//
// - the microphone card's Install and Skip and its Get Started take a click
//   made the moment the pointer arrives on them (the X server routes it by
//   the overlay's input shape);
// - a click at once on the overlay's clear half reaches the xev window
//   beneath;
// - the lacquered panel shows whole (the window's bounding shape): its
//   picture, brought to logical size, is the picture of the same scene at
//   scale 1, which this program takes in a child process on a desktop of
//   its own (run with --reference PATH).
//
// TRAY_TEST_SHOT_DIR keeps the pictures.
#include "ScaledDesk.h"
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "XDesk.h"
#include "XPeek.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/Tray.h"
#include "tray/shell/Settings.h"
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
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtTest>

#include <cmath>
#include <memory>

using XDesk::spinUntil;

namespace {

constexpr QSize KScreen(1280, 800);
// The lacquered panel: the right part of the window, as wide as this.
constexpr int KPanelWidth = 380;
// The wizard's own timers and animations run at this fraction.
constexpr double KFast = 0.05;
// A picture counts as settled once it has held still this long.
constexpr int KStillMs = 400;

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

// The setup wizard as start-up builds it (the night skin in a child context
// of the root context that carries the model), in its preview, where the
// model steps from phase to phase on the cards' buttons without an engine:
// the capture step and the microphone's installation.
struct WizardScene {
    std::unique_ptr<Skin> appSkin, nightSkin;
    std::unique_ptr<Tray> tray;
    std::unique_ptr<QQmlApplicationEngine> qml;
    QQuickWindow* window = nullptr;

    bool build() {
        const SkinDefs::Definition& def = *SkinDefs::byName(QStringLiteral("mac"));
        const QString style = Skins::controlsStyle(def);
        if (!style.isEmpty()) QQuickStyle::setStyle(style);
        appSkin = std::make_unique<Skin>(def, Skin::App);
        nightSkin = std::make_unique<Skin>(def, Skin::Night);
        tray = std::make_unique<Tray>();
        tray->setPreview(true);
        tray->applyRemoteMicSupport(int(Tavro::MacAudioSupport::State::Install), true);
        tray->setSetupPendingCapabilities(1);
        tray->setPhase(Tray::PhaseAudio);
        qml = std::make_unique<QQmlApplicationEngine>();
        Skins::install(qml.get(), def.name);
        Glyphs::install(qml.get());
        qml->rootContext()->setContextProperty(QStringLiteral("backend"), tray.get());
        qml->rootContext()->setContextProperty(QStringLiteral("skin"), appSkin.get());
        auto* context = new QQmlContext(qml->rootContext(), qml.get());
        context->setContextProperty(QStringLiteral("skin"), nightSkin.get());
        QQmlComponent component(qml.get(), QUrl(QStringLiteral("qrc:/qml/Setup.qml")));
        if (!component.isReady()) {
            qWarning("Setup.qml: %s", qPrintable(component.errorString()));
            return false;
        }
        QObject* made = component.beginCreate(context);
        made->setParent(context);
        made->setProperty("timeScale", KFast);
        component.completeCreate();
        window = qobject_cast<QQuickWindow*>(made);
        return window && QTest::qWaitForWindowExposed(window, XDesk::KWaitMs);
    }

    // Puts the model at the phase and waits until the wizard rests on it:
    // its intro played and its scroll glided to the card in focus after it.
    bool at(int phase) {
        tray->setPhase(phase);
        return spinUntil([&] {
            const QQuickItem* view = window->findChild<QQuickItem*>(QStringLiteral("view"));
            return window->property("phase").toInt() == phase && !window->property("introRunning").toBool() &&
                   window->property("stepsOpacity").toDouble() > 0.99 && view &&
                   std::abs(view->property("contentY").toDouble() -
                            window->property("wantedScroll").toDouble()) < 0.5;
        });
    }

    QQuickItem* button(const char* name) const {
        auto* card = window->findChild<QQuickItem*>(QStringLiteral("audioCard"));
        return card ? card->findChild<QQuickItem*>(QLatin1String(name)) : nullptr;
    }

    // The panel on the X screen, in device pixels.
    QRect panelOnScreen() const {
        const QRectF global(window->mapToGlobal(QPointF(window->width() - KPanelWidth, 0)),
                            QSizeF(KPanelWidth, window->height()));
        return ScaledDesk::onScreen(global, window->devicePixelRatio());
    }
};

// The screen's rectangle once it has held still; a null picture when it
// kept changing.
QImage settled(const QRect& area) {
    QImage last;
    QElapsedTimer still;
    still.start();
    const bool held = spinUntil([&] {
        const QImage now = XPeek::rootImage();
        if (now.isNull()) return false;
        const QImage part = now.copy(area);
        if (part != last) {
            last = part;
            still.restart();
            return false;
        }
        return still.elapsed() >= KStillMs;
    });
    return held ? last : QImage();
}

// Moves the pointer off the wizard, to the screen's top-left corner.
bool pointerAway() {
    return XDesk::tool({"xdotool", "mousemove", "--sync", "0", "0"}) == 0 ||
           XDesk::tool({"xdotool", "mousemove", "0", "0"}) == 0;
}

// The luma correlation of two pictures of one size, -1 to 1.
double correlation(const QImage& a, const QImage& b) {
    double sa = 0, sb = 0, n = double(a.width()) * a.height();
    const auto luma = [](QRgb c) { return 0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c); };
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            sa += luma(a.pixel(x, y));
            sb += luma(b.pixel(x, y));
        }
    const double ma = sa / n, mb = sb / n;
    double xy = 0, xx = 0, yy = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const double da = luma(a.pixel(x, y)) - ma, db = luma(b.pixel(x, y)) - mb;
            xy += da * db;
            xx += da * da;
            yy += db * db;
        }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

// The reference: the scene at scale 1 on a desktop of its own, its panel
// saved as a picture at path. The exit status says whether it was taken.
int takeReference(int argc, char** argv, const QString& path) {
    QString error;
    if (!ScaledDesk::start(desktop(), KScreen, {QStringLiteral("1"), 1, false}, {"xdotool"}, &error)) {
        qWarning("%s", qPrintable(error));
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    int result = 1;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        TrayTest::nameApplication();
        XPeek::StripedDesk desk(KScreen);
        WizardScene scene;
        if (desk.ok() && pointerAway() && scene.build() && scene.at(Tray::PhaseAudio)) {
            const QImage panel = settled(scene.panelOnScreen());
            if (!panel.isNull() && panel.save(path)) result = 0;
        }
    }
    desktop().stop();
    return result;
}

}  // namespace

class HiDpiWizardXTest : public QObject {
    Q_OBJECT

    ScaledDesk::Scale mScale = ScaledDesk::fromEnvironment();
    QProcess mReference;
    QString mReferencePath;
    std::unique_ptr<XPeek::StripedDesk> mDesk;
    std::unique_ptr<XPeek::XevWindow> mXev;
    WizardScene mScene;

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), qPrintable(desktop().error));
        QVERIFY2(qAbs(qApp->devicePixelRatio() - mScale.ratio) < 1e-9,
                 qPrintable(QString::number(qApp->devicePixelRatio())));
        // The same scene at scale 1, taken meanwhile.
        mReferencePath = TrayTest::root().path() + QStringLiteral("/reference.png");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_SCALE_FACTOR"));
        env.remove(QStringLiteral("HIDPI_TEST_SCALE"));
        mReference.setProcessEnvironment(env);
        mReference.setProcessChannelMode(QProcess::ForwardedChannels);
        mReference.start(QCoreApplication::applicationFilePath(),
                         {QStringLiteral("--reference"), mReferencePath});
        QVERIFY(mReference.waitForStarted());

        mDesk = std::make_unique<XPeek::StripedDesk>(
            ScaledDesk::onScreen(QRectF(QPointF(), KScreen), mScale.ratio).size());
        QVERIFY(mDesk->ok());
        // Beneath the overlay's clear half, mapped before the wizard so the
        // wizard lies above it.
        mXev = std::make_unique<XPeek::XevWindow>(
            ScaledDesk::onScreen(QRectF(560, 300, 100, 100), mScale.ratio));
        QVERIFY(mXev->ok());
        QVERIFY(pointerAway());
        QVERIFY(mScene.build());
        QVERIFY(mScene.at(Tray::PhaseAudio));
    }

    void cleanupTestCase() {
        if (mReference.state() != QProcess::NotRunning) {
            mReference.terminate();
            mReference.waitForFinished(XDesk::KWaitMs);
        }
    }

    // Without a compositor only the drawn panel shows: all of it, in device
    // pixels, as the same scene shows at scale 1.
    void panelShownWhole() {
        QVERIFY(mScene.at(Tray::PhaseAudio));
        QVERIFY(pointerAway());
        const QRect panel = mScene.panelOnScreen();
        const QImage picture = settled(panel);
        QVERIFY(!picture.isNull());
        keep(picture, QStringLiteral("wizard-panel-") + mScale.name);
        int desk = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                if (picture.pixel(x, y) == XPeek::StripedDesk::at(panel.x() + x)) ++desk;
        QVERIFY2(desk < picture.width() * picture.height() / 1000, qPrintable(QString::number(desk)));

        QVERIFY(spinUntil([&] { return mReference.state() == QProcess::NotRunning; }, 60000));
        QCOMPARE(mReference.exitCode(), 0);
        const QImage reference(mReferencePath);
        QVERIFY(!reference.isNull());
        const QImage scaled =
            picture.scaled(reference.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        keep(reference, QStringLiteral("wizard-panel-reference"));
        const double similar = correlation(scaled.convertToFormat(QImage::Format_RGB32),
                                           reference.convertToFormat(QImage::Format_RGB32));
        QVERIFY2(similar > 0.9, qPrintable(QString::number(similar)));
    }

    // Install, Skip and Get Started, each clicked the moment the pointer
    // arrives, once the X server routes clicks there to the wizard.
    void buttonsTakeAClickOnArrival_data() {
        QTest::addColumn<int>("phase");
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("after");
        QTest::newRow("Install") << int(Tray::PhaseAudio) << "actionButton" << int(Tray::PhaseAudioBusy);
        QTest::newRow("Skip") << int(Tray::PhaseAudio) << "secondaryButton" << int(Tray::PhaseAudioDone);
        QTest::newRow("Get Started") << int(Tray::PhaseAudioDone) << "continueButton"
                                     << int(Tray::PhaseComplete);
    }
    void buttonsTakeAClickOnArrival() {
        QFETCH(int, phase);
        QFETCH(QString, button);
        QFETCH(int, after);
        QVERIFY(mScene.at(phase));
        QQuickItem* item = mScene.button(button.toLatin1().constData());
        QVERIFY(item && item->isVisible());
        // The card may still be gliding into place: the button where it
        // rests, once the overlay has handed it over to the X server.
        QRect device, last;
        QElapsedTimer still;
        still.start();
        QVERIFY(spinUntil([&] {
            const QRectF local = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            device = ScaledDesk::onScreen(QRectF(mScene.window->mapToGlobal(local.topLeft()), local.size()),
                                          mScale.ratio);
            if (device != last) {
                last = device;
                still.restart();
                return false;
            }
            QRegion input;
            for (const QRect& r : XPeek::shape(mScene.window->winId(), XPeek::Input))
                input += r.translated(ScaledDesk::onScreen(mScene.window, QPointF()));
            return still.elapsed() >= KStillMs && ScaledDesk::covers(input, device.adjusted(2, 2, -2, -2));
        }));
        QVERIFY(pointerAway());
        QVERIFY(XDesk::clickOnArrival(device.center()));
        QVERIFY2(spinUntil([&] { return mScene.tray->setupPhase() == after; }, 10000),
                 qPrintable(QString::number(mScene.tray->setupPhase())));
    }

    // Beside the panel the wizard lets a click at once through to the
    // window beneath.
    void clearHalfLetsClicksThrough() {
        QVERIFY(mScene.at(Tray::PhaseAudio));
        QByteArray seen = mXev->output();
        QVERIFY(pointerAway());
        QVERIFY(XDesk::clickOnArrival(mXev->area().center()));
        QVERIFY(spinUntil([&] { return (seen += mXev->output()).contains("ButtonPress"); }, 10000));
        QCOMPARE(mScene.tray->setupPhase(), int(Tray::PhaseAudio));
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    if (argc == 3 && QByteArray(argv[1]) == "--reference")
        return takeReference(1, argv, QString::fromLocal8Bit(argv[2]));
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
        HiDpiWizardXTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    desktop().stop();
    return result;
}
#include "HiDpiWizardXTest.moc"
