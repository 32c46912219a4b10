// The start-up's wiring on the tray model, whose calls are recorded: the
// engine's status into the model and the banners, the model's, guard's and
// banners' requests into engine commands, the display actions of a second
// start, the quit requests, and the setup entry decision.
#include "BannerWorld.h"
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/Desktop.h"
#include "platform/shell/ShellSim.h"
#include "platform/sys/System.h"
#include "shared/DisplayCodec.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/model/StatusBannerHost.h"
#include "tray/model/Tray.h"
#include "tray/shell/Capabilities.h"
#include "tray/shell/InstanceGuard.h"
#include "tray/shell/LaunchContext.h"
#include "tray/shell/Settings.h"
#include "tray/shell/app/Quit.h"
#include "tray/shell/app/SetupEntry.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"
#include "tray/shell/host/EngineHost.h"

#include <qpa/qwindowsysteminterface.h>

#include <csignal>
#include <functional>
#include <memory>

using P = Tray;

// Plays both sides of the wiring without a real engine. Each test calls build() for a fresh model,
// hosts and context, emits a signal from one side, then compares what reached the other: recorded
// model calls, lines in sent, engine requests in actions, or text in the log. The link's functions
// are lambdas that record into this object, so commands end there. The log is not restarted
// between tests, so log checks compare counts before and after, or ask for a minimum. Global state
// such as settings, the simulated system version and the simulated Apple event must be put back
// for the next test.
class TrayWiringTest : public QObject {
    Q_OBJECT

    QString mLog;
    // Held by value and assigned over in build(), so its address stays the same for handlers
    // connected earlier. A test can also change a flag after the wiring is done and the handlers
    // see it.
    TrayContext c;  // lives as long as the process: handlers hold it by reference
    std::unique_ptr<Tray> tray;
    std::unique_ptr<EngineHost> engine;
    std::unique_ptr<StatusBannerHost> banner;
    std::unique_ptr<DebugStore> store;
    std::unique_ptr<InstanceGuard> guard;
    std::unique_ptr<LaunchContext> launch;
    // Lines passed to link.send, in order. enterPhase() leaves them alone, so a test that checks
    // several steps clears them itself.
    QStringList sent;
    // Calls to the other link functions, as short words in order. A quit carries its force flag,
    // so an ordinary one reads quit(0) and a forced one quit(1).
    QStringList actions;
    // What link.running answers. It is read at the moment of the call, so a test can flip it
    // between two requests.
    bool engineRunning = false;
    // Banners showing at the moment of the latest send; -1 until something has been sent in this
    // process, since build() does not reset it.
    int bannersShownAtSend = -1;

    // Counts over the whole log since initTestCase(), including what earlier tests wrote. An exact
    // check therefore needs a count taken beforehand.
    int countInLog(const QString& needle) const { return TrayTest::logText(mLog).count(needle); }

    // The wiring around a fresh model, with the engine's side recorded.
    void build(const QStringList& launchArgs = {}) {
        // The banner host was handed the model as a raw pointer, so it is released before the
        // model.
        banner.reset();
        tray.reset();
        engine.reset();
        // The settings are one shared instance. Clearing them between the old model and the new
        // one keeps values stored by an earlier test out of this one.
        Settings::instance().clear();
        // This frees the previous launch context, which the old model pointed to. That model is
        // already gone by now, and the new one gets its pointer just below.
        launch = std::make_unique<LaunchContext>(launchArgs);
        tray = std::make_unique<Tray>();
        tray->launch = launch.get();
        engine = std::make_unique<EngineHost>();
        store = std::make_unique<DebugStore>();
        guard = std::make_unique<InstanceGuard>();
        // Built without a QML engine, which is enough for tests that do not look at banner
        // windows. streamArmHidesBannersFirst() brings its own host for that.
        banner = std::make_unique<StatusBannerHost>(nullptr, tray.get(), nullptr);
        sent.clear();
        actions.clear();
        engineRunning = false;
        // Resets in place the flags a test may have left set, such as appQuitting and
        // eventLoopStarted. The pointers and link functions have to be filled in again afterwards.
        c = TrayContext();
        c.tray = tray.get();
        c.engine = engine.get();
        c.banner = banner.get();
        c.debugStore = store.get();
        c.guard = guard.get();
        c.launch = launch.get();
        // Set by hand instead of asking Capabilities::required(), so these tests do not depend on
        // the simulated system version.
        c.requiredCapabilities = 15;
        // Takes the banner count inside the send itself, so it shows the state the engine would
        // meet. Going through c.banner rather than the member lets a test put another host in
        // place.
        c.link.send = [this](const QString& line) {
            bannersShownAtSend = c.banner->shownCount();
            sent << line;
        };
        c.link.start = [this] { actions << "start"; };
        c.link.stop = [this] { actions << "stop"; };
        c.link.restart = [this] { actions << "restart"; };
        c.link.quit = [this](bool force) { actions << QStringLiteral("quit(%1)").arg(force ? 1 : 0); };
        c.link.disconnectClients = [this] { actions << "disconnect"; };
        c.link.running = [this] { return engineRunning; };
        // Runs once per build, on new senders. The connections of the previous build went away
        // with the objects that emitted them, so a signal is not handled twice.
        Wiring::connectAll(c);
        // Drops whatever was recorded while building and wiring, so a test starts from an empty
        // list.
        tray->clearCalls();
    }

    // The model's phase set without the recorded call.
    void enterPhase(int phase) {
        tray->setPhase(phase);
        // Empties the whole record, not just the call above. Compare earlier calls before changing
        // the phase.
        tray->clearCalls();
    }

private slots:
    void initTestCase() { mLog = TrayTest::startLog(TrayTest::root().path()); }

    // The banners are hidden, and the window system has it, before the
    // engine hears STREAM_READY.
    void streamArmHidesBannersFirst() {
        build();
        // Banner windows for real: a QML engine with the skin.
        Q_INIT_RESOURCE(qml);
        BannerWorld::Scene scene(QStringLiteral("mac"));
        // A second host on the same model, this one with an engine that can make windows. It and
        // the scene are locals of this test.
        StatusBannerHost shown(&scene.engine, tray.get(), nullptr);
        c.banner = &shown;
        emit engine->presenceSnapshot(false, true, false, 5, true, 0, 0, 1, false, false, false);
        // Waits for a banner to be up first. Without that, a count of zero at the send would prove
        // nothing about hiding.
        QVERIFY(BannerWorld::spinUntil([&] { return shown.shownCount() > 0; }));
        // The second number is 2^32 + 1. Cut to 32 bits it would arrive as 1, so the exact line
        // below also checks that all 64 bits get through.
        emit engine->streamArm(5, 4294967297ULL);
        QCOMPARE(sent, QStringList{"STREAM_READY 5 4294967297"});
        QCOMPARE(bannersShownAtSend, 0);
        // The context outlives the local host, so its pointer goes back to the member before the
        // local one is destroyed.
        c.banner = banner.get();
    }

    void screenRecordingLostInsideTheWizard() {
        build();
        // A stored value to watch: inside the wizard the loss must leave it at 9, whereas outside
        // the wizard setup is entered again.
        Settings::instance().setCompletedCapabilities(9);
        enterPhase(P::PhaseCap);
        tray->captureSeen = true;
        emit engine->capWaiting();
        // The full list of calls, so a change of phase or a toast would fail here. The running
        // wizard already covers the loss.
        QCOMPARE(tray->calls(), QStringList{"setState(2)"});
        QVERIFY(!tray->captureSeen);
        QCOMPARE(Settings::instance().setupCompletedCapabilities, 9);
        QVERIFY(actions.isEmpty());
    }

    void screenRecordingLostOutsideTheWizard() {
        build();
        const int before = countInLog("screen recording lost at runtime");
        emit engine->capWaiting();
        QCOMPARE(Settings::instance().setupCompletedCapabilities, 0);
        QCOMPARE(tray->setupPhase(), int(P::PhaseConnecting));
        // 1 is the screen recording bit. The revoked row of setupEntry_data() shows the same bit
        // going, from 15 to 14.
        QCOMPARE(tray->pendingCapabilities(), 1);
        // Outside the wizard the loss restarts the engine exactly once; inside it, in the test
        // above, not at all.
        QCOMPARE(actions, QStringList{"restart"});
        QCOMPARE(countInLog("[tray] screen recording lost at runtime, re-entering setup"), before + 1);
    }

    // A login start defers the re-entry: no restart, no phase.
    void screenRecordingLostAtALoginStartIsDeferred() {
        build({"--login"});
        emit engine->capWaiting();
        QCOMPARE(tray->setupPhase(), int(P::PhaseNone));
        QVERIFY(tray->setupDeferred());
        QVERIFY(actions.isEmpty());
        // The first menu opening runs it and restarts the engine.
        QSignalSpy restart(tray.get(), &Tray::reqRestart);
        tray->noteUserInteraction();
        QCOMPARE(tray->setupPhase(), int(P::PhaseConnecting));
        QCOMPARE(restart.count(), 1);
        QCOMPARE(actions, QStringList{"restart"});
    }

    void screenRecordingGranted() {
        build();
        emit engine->capGranted();
        // With no wizard up, the grant gives a toast and sends nothing to the engine.
        QCOMPARE(tray->calls(), QStringList{"showToast(Screen capture granted,6000)"});
        QVERIFY(sent.isEmpty());
        enterPhase(P::PhaseAudio);
        emit engine->capGranted();
        // At the microphone step the network and direct steps are asked for at once, in this
        // order.
        QCOMPARE(sent, (QStringList{"SETUP_NETWORK", "SETUP_DIRECT"}));
        sent.clear();
        enterPhase(P::PhaseCapBusy);
        emit engine->capGranted();
        // While the wizard is waiting for this very grant, it moves to the step's done page and
        // sends no command.
        QCOMPARE(tray->setupPhase(), int(P::PhaseCapDone));
        QVERIFY(sent.isEmpty());
    }

    void startedMovesTheWizardOn_data() {
        QTest::addColumn<int>("before");
        // Capability bits still to be set up. The direct step is bit 4, so the row with 2 counts
        // as not pending for it.
        QTest::addColumn<int>("pending");
        QTest::addColumn<bool>("audio");
        QTest::addColumn<int>("after");
        QTest::newRow("direct busy, direct pending")
            << int(P::PhaseDirectBusy) << 4 << false << int(P::PhaseDirectDone);
        // 2 & 4 is 0, so the direct step is not owed and there is no done page to show. With no
        // microphone repair due either, the wizard completes.
        QTest::newRow("direct busy, not pending")
            << int(P::PhaseDirectBusy) << 2 << false << int(P::PhaseComplete);
        QTest::newRow("direct busy, not pending, mic")
            << int(P::PhaseDirectBusy) << 0 << true << int(P::PhaseAudio);
        QTest::newRow("port, no mic step") << int(P::PhasePort) << 0 << false << int(P::PhaseComplete);
        QTest::newRow("port, mic step") << int(P::PhasePort) << 0 << true << int(P::PhaseAudio);
        QTest::newRow("port busy") << int(P::PhasePortBusy) << 0 << false << int(P::PhasePortDone);
        // This row and the next one check that a start leaves alone a phase that was not waiting
        // for it.
        QTest::newRow("network stays") << int(P::PhaseNetwork) << 0 << false << int(P::PhaseNetwork);
        QTest::newRow("no wizard") << int(P::PhaseNone) << 0 << false << int(P::PhaseNone);
    }
    void startedMovesTheWizardOn() {
        QFETCH(int, before);
        QFETCH(int, pending);
        QFETCH(bool, audio);
        QFETCH(int, after);
        build();
        tray->setRemoteMicRepairDue(audio);
        tray->setSetupPendingCapabilities(pending);
        // Comes after the two setters because it also empties the record. The comparison of the
        // first four calls relies on nothing being listed before the signal.
        enterPhase(before);
        // A value other than zero, so the 0 checked at the end shows that a successful start
        // resets the count.
        tray->setEngineRelaunches(3);
        emit engine->started("192.0.2.7", 5901, "mac-mini", "Mac", true);
        QCOMPARE(tray->setupPhase(), after);
        // Compares the first four calls and no more, because what follows them depends on the
        // row's phase.
        QCOMPARE(tray->calls().mid(0, 4),
                 (QStringList{"setRealIP(192.0.2.7,5901)", "setBeaconInfo(mac-mini,Mac,1)", "setState(3)",
                              "clearPortConflict()"}));
        QCOMPARE(tray->engineRelaunches(), 0);
    }

    void clientFeatures() {
        build();
        // 255 stands for a client without warmth control: the feature is switched off and no
        // setWarmth call follows. The 40 further down is an ordinary level and is passed on.
        emit engine->clientWarmth(255);
        QCOMPARE(tray->calls(), (QStringList{"setHasPellara(1)", "setHasWarmth(0)"}));
        tray->clearCalls();
        emit engine->clientWarmth(40);
        QCOMPARE(tray->calls(), (QStringList{"setHasPellara(1)", "setHasWarmth(1)", "setWarmth(40)"}));
        tray->clearCalls();
        emit engine->clientCountChanged(0);
        // With the last client gone, its features and the portrait state are cleared too. A count
        // of 2 below changes the count alone.
        QCOMPARE(tray->calls(),
                 (QStringList{"setClients(0)", "setHasPellara(0)", "setHasWarmth(0)", "setPortrait(0)"}));
        tray->clearCalls();
        emit engine->clientCountChanged(2);
        QCOMPARE(tray->calls(), QStringList{"setClients(2)"});
    }

    void portConflict() {
        build();
        enterPhase(P::PhaseNetwork);
        emit engine->portConflict(5901);
        QCOMPARE(tray->calls(), (QStringList{"setState(2)", "setPortConflict(5901)"}));
        QCOMPARE(tray->setupPhase(), int(P::PhaseNetwork));
        // Starts over with no wizard up, where the same conflict opens setup at the port step
        // instead of leaving the phase as it was.
        build();
        emit engine->portConflict(5901);
        QCOMPARE(tray->setupPhase(), int(P::PhasePort));
        QCOMPARE(tray->pendingCapabilities(), 15);
        QVERIFY(countInLog("[tray] port conflict outside setup, re-entering setup mode") >= 1);
        // The signal was emitted twice, once in the wizard and once outside it, and both are
        // logged. The line on re-entering setup is needed from the second one.
        QVERIFY(countInLog("[tray] received PORT_CONFLICT on port 5901") >= 2);
    }

    // While quitting, the last state stays on screen.
    void stoppedWhileQuitting() {
        build();
        tray->setState(P::Running);
        tray->setClients(1);
        tray->clearCalls();
        c.appQuitting = true;
        emit engine->stopped();
        // Presence is still cleared, but the state and the client count keep their last values.
        // The same signal with the flag off takes the state to 0.
        QCOMPARE(tray->calls(), QStringList{"setPresence(0,0)"});
        QCOMPARE(tray->state(), int(P::Running));
        c.appQuitting = false;
        emit engine->stopped();
        QVERIFY(tray->calls().contains("setState(0)"));
        // Checks the first three values and the final -1 of the last call; the values between them
        // are left open.
        QVERIFY(tray->calls().last().startsWith("applyRemoteMicState(0,0,0,"));
        QVERIFY2(tray->calls().last().endsWith(",-1)"), qPrintable(tray->calls().last()));
    }

    void micRepairIgnoredWhileQuittingOrInTheWizard() {
        build();
        c.appQuitting = true;
        emit tray->remoteMicRepairNeeded();
        c.appQuitting = false;
        enterPhase(P::PhaseCap);
        emit tray->remoteMicRepairNeeded();
        QCOMPARE(tray->calls(), QStringList{});
        enterPhase(P::PhaseNone);
        emit tray->remoteMicRepairNeeded();
        QCOMPARE(tray->setupPhase(), int(P::PhaseAudio));
    }

    void accessibility() {
        build();
        enterPhase(P::PhaseInputBusy);
        emit engine->inputGranted();
        QVERIFY(tray->inputSeen);
        QCOMPARE(tray->setupPhase(), int(P::PhaseInputDone));
        enterPhase(P::PhaseNone);
        emit engine->inputWaiting();
        QVERIFY(!tray->inputSeen);
        QCOMPARE(tray->setupPhase(), int(P::PhaseInput));
        // Unlike lost screen recording, lost accessibility opens its step without restarting the
        // engine.
        QVERIFY(actions.isEmpty());
    }

    // Every request that becomes one engine command, with its exact line.
    void requestsBecomeCommands() {
        build();
        // One request and the exact lines it must send. The lambdas capture locals by reference,
        // so they must run before the function returns.
        struct Case {
            const char* name;
            std::function<void()> act;
            QStringList lines;
        };
        // Holds the same values as the arguments of the display case below: 792 by 592, scale 150,
        // sequence 9. The expected line comes from the shared encoder, so the case checks that
        // each argument lands in its field, not the text format.
        Tavro::DisplayIntent intent;
        intent.sequence = 9;
        intent.origin = "test";
        intent.enabled = true;
        intent.width = 792;
        intent.height = 592;
        intent.hidpi = true;
        intent.mirror = false;
        intent.scale = 150;
        // The large numbers guard the widths. 4294967295 is 2^32 - 1 and would turn negative as a
        // signed 32-bit value; 4294967296 + 5 needs 64 bits and would otherwise arrive as 5.
        // Booleans go out as 1 or 0.
        const Case cases[] = {
            {"audio query", [&] { emit tray->reqAudioQuery(); }, {"AUDIO_QUERY"}},
            {"usb query", [&] { emit tray->reqUsbQuery(); }, {"USB_QUERY"}},
            {"backlight", [&] { emit tray->reqBacklight(7); }, {"BACKLIGHT 7"}},
            {"warmth", [&] { emit tray->reqWarmth(9); }, {"WARMTH 9"}},
            {"mic policy", [&] { emit tray->reqRemoteMicPolicy(true); }, {"REMOTE_MIC_POLICY 1"}},
            {"echo cancel", [&] { emit tray->reqRemoteMicEchoCancel(false); }, {"REMOTE_MIC_ECHO_CANCEL 0"}},
            {"rescale", [&] { emit tray->reqRescale(1584, 1184); }, {"CAPTURE_RESIZE 1584 1184"}},
            {"capture display 0", [&] { emit store->captureRequested(0); }, {"CAPTURE_DISPLAY 0"}},
            {"capture display max",
             [&] { emit store->captureRequested(4294967295u); },
             {"CAPTURE_DISPLAY 4294967295"}},
            {"resume above 2^32",
             [&] { emit banner->resumeRequested(4294967296ULL + 5); },
             {"RESUME_VELMO 4294967301"}},
            {"setup cap (granted)", [&] { emit tray->reqSetupCap(); }, {"SETUP_CAP"}},
            {"setup retry cap", [&] { emit tray->reqSetupRetryCap(); }, {"SETUP_RETRY_CAP"}},
            {"setup input", [&] { emit tray->reqSetupInput(); }, {"SETUP_INPUT"}},
            {"setup network", [&] { emit tray->reqSetupNetwork(); }, {"SETUP_NETWORK"}},
            {"setup direct", [&] { emit tray->reqSetupDirect(); }, {"SETUP_DIRECT"}},
            {"display",
             [&] { emit tray->reqDisplay(true, 792, 592, true, false, 150, 9, "test"); },
             {Tavro::encodeDisplayIntent(intent)}},
        };
        for (const Case& k : cases) {
            // One build serves all the cases, so the lines of the previous case are cleared here.
            sent.clear();
            k.act();
            QVERIFY2(sent == k.lines, qPrintable(QStringLiteral("%1: %2").arg(k.name, sent.join('|'))));
        }
        // Checked once after the loop: none of these requests may start, stop, restart or quit the
        // engine.
        QVERIFY(actions.isEmpty());
    }

    void requestsDriveTheEngine() {
        build();
        emit tray->reqStart();
        emit tray->reqStop();
        emit tray->reqRestart();
        emit tray->reqDisconnect();
        // Retrying the accessibility step is done by an engine restart, which is the second
        // "restart" in the list below.
        emit tray->reqSetupRetryInput();
        emit tray->reqRetryAfterPortConflict();
        engineRunning = true;
        // The same request as above, but with the engine running: it sends SETUP_DIRECT instead of
        // starting the engine. Seven requests thus leave six actions and one line.
        emit tray->reqRetryAfterPortConflict();
        QCOMPARE(actions, (QStringList{"start", "stop", "restart", "disconnect", "restart", "start"}));
        QCOMPARE(sent, QStringList{"SETUP_DIRECT"});
    }

    // Both menu quits log and ask the engine host; the guard's quit is
    // ignored once quitting.
    void quitRequests() {
        build();
        const int before = countInLog("[tray] quit requested");
        emit tray->reqQuit();
        emit tray->reqQuit();
        QCOMPARE(actions, (QStringList{"quit(0)", "quit(0)"}));
        QVERIFY(c.appQuitting);
        // The flag set by the menu quits makes this one a no-op: no third action and no third log
        // line.
        emit guard->quitRequested();
        QCOMPARE(actions.size(), 2);
        QCOMPARE(countInLog("[tray] quit requested"), before + 2);
    }

    // Each key reaches its model member: the window and orientation calls
    // are recorded, the display choices show in their properties (default
    // preset 3, best on, mirror on; "mirror" is tried from off).
    void displayActions_data() {
        QTest::addColumn<int>("phase");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("property");
        QTest::addColumn<int>("value");
        // An empty property name tells the test to check the recorded calls and skip the property.
        const QString none;
        QTest::newRow("advanced during the wizard")
            << int(P::PhaseCap) << "advanced:1" << QStringList{"setAdvShow(1)"} << none << 0;
        QTest::newRow("preset 2") << 0 << "preset:2" << QStringList{} << "preset" << 2;
        // A value that is not a number counts as 0. The setting starts on, so the change to off
        // shows. The next row does the same with a number above 2147483647.
        QTest::newRow("best not a number") << 0 << "best:x" << QStringList{} << "resEnable" << 0;
        QTest::newRow("best beyond int") << 0 << "best:99999999999" << QStringList{} << "resEnable" << 0;
        QTest::newRow("mirror on") << 0 << "mirror:1" << QStringList{} << "mirrorMode" << 1;
        QTest::newRow("portrait") << 0 << "portrait:1" << QStringList{"setPortrait(1)"} << none << 0;
        QTest::newRow("no colon") << 0 << "mirror" << QStringList{} << "mirrorMode" << 0;
        // An action needs exactly one colon. The preset stays at its default of 3 rather than
        // becoming 1.
        QTest::newRow("two colons") << 0 << "preset:1:2" << QStringList{} << "preset" << 3;
        QTest::newRow("capital key") << 0 << "Advanced:1" << QStringList{} << "advShow" << 0;
        QTest::newRow("unknown key") << 0 << "zoom:1" << QStringList{} << "preset" << 3;
    }
    void displayActions() {
        QFETCH(int, phase);
        QFETCH(QString, action);
        QFETCH(QStringList, calls);
        QFETCH(QString, property);
        QFETCH(int, value);
        build();
        Settings& settings = Settings::instance();
        // Must follow build(), which clears the settings. From off, "mirror:1" makes a change that
        // can be seen, and a bare "mirror" would show up if it were taken as on.
        settings.store("display/mirrorMode", settings.displayMirrorMode, false);
        enterPhase(phase);
        emit guard->displayActionRequested(action);
        QCOMPARE(tray->calls(), calls);
        if (!property.isEmpty()) QCOMPARE(tray->property(property.toLatin1().constData()).toInt(), value);
    }

    // A second start while the wizard shows brings the wizard back.
    void showRequestDuringTheWizard() {
        build();
        enterPhase(P::PhaseCap);
        emit guard->showRequested();
        QCOMPARE(tray->calls(), QStringList{"noteUserInteraction()"});
        // The model and the wiring share this launch context from build(), so the note can be read
        // back here.
        QVERIFY(launch->userInteracted);
    }

    void requiredCapabilitiesByVersion_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("required");
        QTest::newRow("unset") << "" << 0;
        QTest::newRow("0") << "0" << 0;
        // 9 is 1 + 8, screen recording and accessibility. From 14 on, the bits 2 and 4 are added,
        // giving 15.
        QTest::newRow("13") << "13.6" << 9;
        QTest::newRow("14") << "14.2.1" << 15;
        QTest::newRow("15") << "15.0" << 15;
        QTest::newRow("26") << "26.1" << 15;
    }
    void requiredCapabilitiesByVersion() {
        QFETCH(QString, version);
        QFETCH(int, required);
        platform::sys::sim::setProductVersion(version.toStdString());
        QCOMPARE(Capabilities::required(), required);
        // The simulated version belongs to the process and would change what later tests find
        // required.
        platform::sys::sim::clearProductVersion();
    }

    void setupEntry_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<int>("stored");  // -2: never written
        QTest::addColumn<bool>("capture");
        QTest::addColumn<bool>("input");
        QTest::addColumn<bool>("repair");
        // Cast to SetupEntry::RunKind: 0 is an ordinary run, 1 a preview and 2 a scripted run.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("launchArgs");
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("storedAfter");
        // The log line the decision must write exactly once; empty when no line is checked.
        QTest::addColumn<QString>("line");
        const QStringList none;
        // A finished setup with no stored capabilities counts as 9. Version 14 requires 15, so 6
        // is missing, and the wizard opens at the network step with 9 kept.
        QTest::newRow("legacy file on 14, all granted")
            << "14.0" << true << -2 << true << true << false << 0 << none << int(P::PhaseNetwork) << 9
            << "[tray] macOS now requires additional permissions, re-entering setup";
        // Accessibility is missing as well, so 8 is taken off the assumed 9, leaving 1, and the
        // wizard starts at the earlier input step.
        QTest::newRow("legacy file on 14, no accessibility")
            << "14.0" << true << -2 << true << false << false << 0 << none << int(P::PhaseInput) << 1
            << "[tray] macOS now requires additional permissions, re-entering setup";
        QTest::newRow("screen recording revoked")
            << "14.0" << true << 15 << false << true << false << 0 << none << int(P::PhaseConnecting) << 14
            << "[tray] a permission was revoked (screen recording), re-entering setup";
        // Version 13 requires no more than the stored 9, so the missing 8 is reported as a revoked
        // permission, not as a new requirement.
        QTest::newRow("accessibility revoked on 13")
            << "13.0" << true << 9 << true << false << false << 0 << none << int(P::PhaseInput) << 1
            << "[tray] a permission was revoked (accessibility), re-entering setup";
        // No capability is missing here. The repair alone reopens the wizard, and the stored 15
        // stays whole.
        QTest::newRow("microphone repair due")
            << "15.0" << true << 15 << true << true << true << 0 << none << int(P::PhaseAudio) << 15
            << "[tray] Remote Mic support needs Disabled repair, re-entering setup at the Remote Mic "
               "step";
        QTest::newRow("nothing required, complete")
            << "" << true << -2 << true << true << false << 0 << none << int(P::PhaseNone) << 9 << "";
        QTest::newRow("13, legacy file, all granted")
            << "13.0" << true << -2 << true << true << false << 0 << none << int(P::PhaseNone) << 9 << "";
        QTest::newRow("26, all stored")
            << "26.0" << true << 15 << true << true << false << 0 << none << int(P::PhaseNone) << 15 << "";
        QTest::newRow("first run") << "" << false << -2 << true << true << false << 0 << none
                                   << int(P::PhaseConnecting) << 0 << "";
        QTest::newRow("first run at login")
            << "14.0" << false << -2 << true << true << false << 0 << QStringList{"--login"}
            << int(P::PhaseNone) << 0 << "[tray] setup needed but this is a login start, deferring";
        QTest::newRow("scripted run")
            << "14.0" << false << -2 << true << true << false << 2 << none << int(P::PhaseNone) << 0
            << "[tray] scripted run, setup wizard left for the next ordinary launch";
        QTest::newRow("preview") << "" << true << 15 << true << true << false << 1 << none << 3 << 15 << "";
    }
    void setupEntry() {
        QFETCH(QString, version);
        QFETCH(bool, complete);
        QFETCH(int, stored);
        QFETCH(bool, capture);
        QFETCH(bool, input);
        QFETCH(bool, repair);
        QFETCH(int, kind);
        QFETCH(QStringList, launchArgs);
        QFETCH(int, phase);
        QFETCH(int, storedAfter);
        QFETCH(QString, line);
        // Comes first because it clears the settings and replaces the model that the lines below
        // prepare.
        build(launchArgs);
        Settings& s = Settings::instance();
        s.setSetupComplete(complete);
        // Leaving the value unwritten is what makes a row a legacy file; writing 0 would be a
        // different case.
        if (stored != -2) s.setCompletedCapabilities(stored);
        tray->setRemoteMicRepairDue(repair);
        if (!version.isEmpty()) platform::sys::sim::setProductVersion(version.toStdString());
        const int before = line.isEmpty() ? 0 : countInLog(line);
        SetupEntry::Inputs in;
        in.required = Capabilities::required();
        in.capture = capture;
        in.input = input;
        in.kind = SetupEntry::RunKind(kind);
        in.previewPhase = 3;
        SetupEntry::decide(*tray, launch.get(), in);
        // Put back before the checks, since a failing QCOMPARE returns from the function at once.
        platform::sys::sim::clearProductVersion();
        QCOMPARE(tray->setupPhase(), phase);
        QCOMPARE(s.setupCompletedCapabilities, storedAfter);
        if (!line.isEmpty()) QCOMPARE(countInLog(line), before + 1);
        // Only the engine's reports say what it has been granted.
        QVERIFY(!tray->captureSeen);
        // An ordinary run that opens the wizard also marks setup as unfinished. The preview shows
        // a phase too but is left out of this rule.
        if (phase != P::PhaseNone && kind == 0) QVERIFY(!s.setupComplete);
        if (kind == 1) QCOMPARE(tray->pendingCapabilities(), 15);
        if (!launchArgs.isEmpty()) QVERIFY(tray->setupDeferred());
    }

    void systemSettingsSender_data() {
        QTest::addColumn<QString>("bundle");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("accepted");
        const QString apps = QString::fromStdString(platform::shell::systemApplicationsFolder());
        QTest::newRow("preferences id") << "com.apple.systempreferences"
                                        << "" << true;
        QTest::newRow("settings extension id") << "com.apple.settings.PrivacySecurity"
                                               << "" << true;
        // The identifier has to match to its end; one more character is enough to refuse it.
        QTest::newRow("similar id") << "com.apple.systempreferences2"
                                    << "" << false;
        QTest::newRow("in the applications folder")
            << "" << apps + "System Settings.app/Contents/MacOS/System Settings" << true;
        QTest::newRow("look-alike folder")
            << ""
            << "/home/someone/System Settings.app/Contents/MacOS/kill" << false;
        // The applications folder has to be at the start of the path. Found further along, it does
        // not count.
        QTest::newRow("nested look-alike")
            << ""
            << "/tmp/x" + apps + "System Settings.app/Contents/MacOS/kill" << false;
        QTest::newRow("privacy extension")
            << ""
            << "/System/Library/ExtensionKit/Extensions/SecurityPrivacyExtension.appex/x" << true;
        QTest::newRow("other extension")
            << ""
            << "/System/Library/ExtensionKit/Extensions/Display.appex/x" << false;
        QTest::newRow("nobody") << ""
                                << "" << false;
    }
    void systemSettingsSender() {
        QFETCH(QString, bundle);
        QFETCH(QString, path);
        QFETCH(bool, accepted);
        QuitReopen::Sender sender;
        sender.bundle = bundle.toStdString();
        sender.path = path.toStdString();
        QCOMPARE(Quit::senderIsSystemSettings(sender), accepted);
    }

    // A quit event is held until the engine is gone; a second one while
    // quitting passes.
    void quitEvents() {
        build();
        const int before = countInLog("origin=own reason= pid=0 bundle= path= setup=0 reopen=0");
        // True means the event is held while the engine is asked to quit. Further down the same
        // call returns false, which lets the quit go through.
        QVERIFY(Quit::handleQuitEvent(c));
        QCOMPARE(actions, QStringList{"quit(0)"});
        QVERIFY(c.appQuitting);
        QCOMPARE(countInLog("origin=own reason= pid=0 bundle= path= setup=0 reopen=0"), before + 1);
        QVERIFY(!Quit::handleQuitEvent(c));
        QCOMPARE(actions.size(), 1);
    }

    // The system's quit event: where it came from decides the relaunch. With
    // no sender to name, it relaunches only inside the wizard (as System
    // Settings quits an app after a permission change); a logout, restart
    // or shutdown and a named sender never do.
    void quitAppleEvents_data() {
        QTest::addColumn<QByteArray>("reason");  // empty: none given
        QTest::addColumn<bool>("namedSender");   // this process, outside System Settings
        QTest::addColumn<bool>("wizard");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("reopen");
        QTest::newRow("no sender, wizard") << QByteArray() << false << true << "appleevent" << true;
        QTest::newRow("no sender, no wizard") << QByteArray() << false << false << "appleevent" << false;
        // A reason that does not mean the end of the session is treated like no reason, so the
        // wizard still leads to a relaunch.
        QTest::newRow("other reason, wizard") << QByteArray("quia") << false << true << "appleevent" << true;
        QTest::newRow("named sender, wizard") << QByteArray() << true << true << "appleevent" << false;
        QTest::newRow("logout, wizard") << QByteArray("logo") << false << true << "session-end" << false;
        QTest::newRow("shutdown") << QByteArray("shut") << false << false << "session-end" << false;
    }
    void quitAppleEvents() {
        QFETCH(QByteArray, reason);
        QFETCH(bool, namedSender);
        QFETCH(bool, wizard);
        QFETCH(QString, origin);
        QFETCH(bool, reopen);
        build();
        if (wizard) enterPhase(P::PhaseCap);
        platform::shell::AppleEvent event{"aevt", "quit"};
        if (!reason.isEmpty()) {
            event.hasReason = true;
            // Packs the four letters with the first in the highest byte, so "logo" becomes
            // 0x6C6F676F. The cast to uchar keeps a byte above 127 from being extended with its
            // sign. A reason must have four characters.
            event.reasonType = quint32(uchar(reason[0])) << 24 | quint32(uchar(reason[1])) << 16 |
                               quint32(uchar(reason[2])) << 8 | quint32(uchar(reason[3]));
        }
        const qint64 self = QCoreApplication::applicationPid();
        if (namedSender) {
            event.hasSender = true;
            // Naming this very process gives a sender that exists and whose path can be looked up,
            // but which is not System Settings.
            event.senderPid = int32_t(self);
        }
        platform::shell::sim::setCurrentAppleEvent(event);
        // The whole line is compared. For the logout row it reads origin=session-end reason=logo
        // pid=0 bundle= path= setup=1 reopen=0.
        const QString expected =
            QStringLiteral("origin=%1 reason=%2 pid=%3 bundle= path=%4 setup=%5 reopen=%6")
                .arg(origin, QString::fromLatin1(reason))
                .arg(namedSender ? self : 0)
                .arg(namedSender ? QCoreApplication::applicationFilePath() : QString())
                .arg(wizard ? 1 : 0)
                .arg(reopen ? 1 : 0);
        const QString relaunch = QStringLiteral("not running from an app bundle, not reopening");
        const int before = countInLog(expected), relaunchesBefore = countInLog(relaunch);
        QVERIFY(Quit::handleQuitEvent(c));
        // The simulated event is global, so it is removed right after the call, before a check can
        // end the test early.
        platform::shell::sim::setCurrentAppleEvent(std::nullopt);
        QCOMPARE(actions, QStringList{"quit(0)"});
        QVERIFY(c.appQuitting);
        QCOMPARE(countInLog(expected), before + 1);
        // A relaunch is asked for (and refused here, outside a bundle).
        QCOMPARE(countInLog(relaunch), relaunchesBefore + (reopen ? 1 : 0));
    }

    // The application becoming active opens what the person expects: the
    // wizard again while it runs, else the menu when nothing of the tray
    // shows; nothing while the menu, Advanced, the Debug window or the
    // Guide shows, before the event loop has started, or at a login start
    // nobody has touched yet.
    void applicationBecameActive_data() {
        QTest::addColumn<QStringList>("launchArgs");
        QTest::addColumn<bool>("loopStarted");
        QTest::addColumn<bool>("interacted");
        QTest::addColumn<QString>("showing");  // "wizard", "debug", "advanced", "guide" or ""
        QTest::addColumn<QString>("act");      // the action line, empty for none
        const QString open = QStringLiteral("act menu open (app became active, nothing visible)");
        const QString reshow = QStringLiteral("act setup reshow (app became active)");
        const QStringList login{QStringLiteral("--login")};
        QTest::newRow("nothing visible") << QStringList() << true << false << "" << open;
        QTest::newRow("wizard") << QStringList() << true << false << "wizard" << reshow;
        QTest::newRow("debug window") << QStringList() << true << false << "debug" << QString();
        QTest::newRow("advanced") << QStringList() << true << false << "advanced" << QString();
        QTest::newRow("before the event loop") << QStringList() << false << false << "" << QString();
        QTest::newRow("login start") << login << true << false << "" << QString();
        // The login rule comes before the wizard rule: until somebody has touched the application,
        // even a running wizard is not brought back.
        QTest::newRow("login start, wizard") << login << true << false << "wizard" << QString();
        QTest::newRow("login start, touched") << login << true << true << "" << open;
    }
    void applicationBecameActive() {
        QFETCH(QStringList, launchArgs);
        QFETCH(bool, loopStarted);
        QFETCH(bool, interacted);
        QFETCH(QString, showing);
        QFETCH(QString, act);
        build(launchArgs);
        // Set after build(), which replaces both the context and the launch context.
        c.eventLoopStarted = loopStarted;
        launch->userInteracted = interacted;
        if (showing == QLatin1String("wizard")) enterPhase(P::PhaseCap);
        if (showing == QLatin1String("debug")) tray->setDebugShow(true);
        if (showing == QLatin1String("advanced")) tray->setAdvShow(true);
        // Any action line of the window tracing.
        const QRegularExpression anyAct(QStringLiteral("\\] I ui +act "));
        const auto actCount = [&] { return int(TrayTest::logText(mLog).count(anyAct)); };
        // Taken after the windows are opened, because showing Advanced writes an action line of
        // its own.
        const int acts = actCount(), wanted = act.isEmpty() ? 0 : countInLog(act);
        // The platform reports the activation as it would on a click.
        QWindowSystemInterface::handleApplicationStateChanged<QWindowSystemInterface::SynchronousDelivery>(
            Qt::ApplicationInactive, true);
        // Sent after an inactive state so that it is a real change. Synchronous delivery runs the
        // handlers before the call returns, so the log can be read straight away.
        QWindowSystemInterface::handleApplicationStateChanged<QWindowSystemInterface::SynchronousDelivery>(
            Qt::ApplicationActive, true);
        // Counts action lines of any kind, so a wrong or additional action fails even when the
        // expected one is there.
        QCOMPARE(actCount(), acts + (act.isEmpty() ? 0 : 1));
        if (!act.isEmpty()) QCOMPARE(countInLog(act), wanted + 1);
        tray->setDebugShow(false);
        tray->setAdvShow(false);
    }

    // The signal timer's tick: forced quit, started again by a later signal.
    void signalTicks() {
        build();
        // With no signal recorded, a tick does nothing.
        Quit::pollSignal(c);
        QVERIFY(actions.isEmpty());
        Quit::recordSignal(SIGTERM, 0);
        Quit::pollSignal(c);
        QCOMPARE(actions, QStringList{"quit(1)"});
        // The first tick used up the recorded signal, so this one adds no quit. A new signal asks
        // again, even though the application is already quitting.
        Quit::pollSignal(c);
        Quit::recordSignal(SIGINT, 0);
        Quit::pollSignal(c);
        QCOMPARE(actions, (QStringList{"quit(1)", "quit(1)"}));
        // SIGINT is number 2. The line for the earlier SIGTERM would carry 15.
        QVERIFY(countInLog("origin=signal sig=2 pid=0 bundle= path= setup=0 reopen=0") >= 1);
    }

    void cleanupTestCase() {
        // The same order as in build(). The store, the guard and the launch context go later, with
        // the test object itself.
        banner.reset();
        tray.reset();
        engine.reset();
        Settings::instance().clear();
    }
};

// The test object is declared after the application in this main, so the members it still holds
// are destroyed while the application exists.
TRAY_TEST_MAIN(TrayWiringTest)
#include "TrayWiringTest.moc"
