// The remote microphone in the tray model. The engine's audio reports are
// written by the engine's own status-line writer (linked in) and handed to
// the engine host as if the engine had sent them, reaching the model through
// the start-up wiring. Checked: the stored report and its names and texts,
// the broker refusal (confirmed only when it still stands, undone by an
// available microphone, ignored while the engine is stopped), the support
// state's words and actions, the repair announcement once per repair key,
// the inspection's receipt, the two policy settings with their engine
// commands, and the sixteen-line summary on the clipboard with its toast.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "engine/audio/RemoteMicEngine.h"
#include "engine/core/StatusLines.h"
#include "tests/tray/QuietLink.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/Tray.h"
#include "tray/shell/LaunchContext.h"
#include "tray/shell/Settings.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"
#include "tray/shell/host/EngineHost.h"

#include <QClipboard>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QWidget>

#include <functional>
#include <memory>

using P = Tray;
using Diagnostics = Tavro::RemoteMicEngine::Diagnostics;

namespace {

// The support states as the model stores them (ints).
namespace Mic = Tavro::MacAudioSupport;
constexpr int Ready = int(Mic::State::Ready), Install = int(Mic::State::Install),
              Repair = int(Mic::State::Repair), RestartRequired = int(Mic::State::RestartRequired),
              Update = int(Mic::State::Update), NotPackaged = int(Mic::State::NotPackaged),
              DidNotLoad = int(Mic::State::DidNotLoad);

// The broker refusal's confirmation time in these tests.
constexpr int KConfirmMs = 100;

// The engine's availability faults: 1 the broker cannot be reached, 2 it
// refused the engine.
constexpr int KUnreachable = 1;
constexpr int KRefused = 2;

QString audioLine(bool available, int fault, const std::function<void(Diagnostics&)>& fill = {},
                  const std::string& reason = {}) {
    Diagnostics d;
    if (fill) fill(d);
    return Tavro::audioStateLine(available, reason, fault, d, false);
}

// A microphone streaming to two apps, every counter set.
void streaming(Diagnostics& d) {
    d.active = true;
    d.queuedMs = 40;
    d.received = 1000;
    d.decoded = 990;
    d.dropped = 3;
    d.underruns = 2;
    d.ppm = -12;
    d.sink.deviceUnderrunFrames = 480;
    d.sink.activeReaders = 2;
    d.sink.transport.state = 4;
    d.sink.transport.flags = 0x1f;
    d.sink.transport.error = 0;
    d.sink.defaultInputState = 8;
    d.sink.defaultRoleMask = 7;
    d.sink.defaultInput.knownRoleMask = 7;
    d.sink.defaultInputFailures = 1;
}

QWidget* findToast(const QString& text) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        const auto* label = w->findChild<QLabel*>();
        if (label && label->text() == text && w->isVisible()) return w;
    }
    return nullptr;
}

// Runs the event loop until everything queued before it has run (the
// announcement goes out on the next turn of the loop).
void nextTurn() {
    bool done = false;
    QTimer::singleShot(0, [&done] { done = true; });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

class TrayMicStateTest : public QObject {
    Q_OBJECT

    QString mLog;
    TrayContext c;  // lives as long as the process: handlers hold it by reference
    std::unique_ptr<Tray> tray;
    std::unique_ptr<EngineHost> host;
    std::unique_ptr<LaunchContext> launch;
    QStringList sent;

    // A fresh model wired to a fresh engine host, launched by the person,
    // with the engine running.
    void build() {
        tray.reset();
        host.reset();
        Settings::instance().clear();
        tray = std::make_unique<Tray>();
        host = std::make_unique<EngineHost>();
        launch = std::make_unique<LaunchContext>(QList<QString>{QStringLiteral("Tavro")});
        tray->launch = launch.get();
        tray->setBrokerRefusalConfirmMs(KConfirmMs);
        sent.clear();
        c = TrayContext();
        c.tray = tray.get();
        c.engine = host.get();
        c.link = TrayTest::quietEngineLink([this](const QString& line) { sent << line; });
        Wiring::connectAll(c);
        line(QStringLiteral("STARTED\t127.0.0.1\t5901\tstudio\t0\tMacmini9,1"));
        QCOMPARE(tray->state(), int(P::Running));
    }
    void line(const QString& text) { host->inject(text); }
    int logCount(const QString& needle) const { return TrayTest::logText(mLog).count(needle); }
    // Lets a refusal's confirmation time pass: proving that nothing
    // happened needs the time in which it would have.
    static void outlastConfirmation() { QTest::qWait(3 * KConfirmMs); }
    // The refusal confirmed, waited for.
    void confirmRefusal() {
        line(audioLine(false, KRefused, {}, "audio broker denied: not signed by the team"));
        QTRY_VERIFY_WITH_TIMEOUT(tray->remoteMicBrokerRefused(), 3000);
    }
    static void writeReceipt(const QString& version, qint64 installTime) {
        const QString path = Tavro::MacAudioSupport::systemFile(Tavro::MacAudioSupport::receiptPath);
        TrayTest::writeFile(path, QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                 "<plist version=\"1.0\"><dict>\n"
                                                 "<key>PackageVersion</key><string>%1</string>\n"
                                                 "<key>install-time</key><integer>%2</integer>\n"
                                                 "</dict></plist>\n")
                                      .arg(version)
                                      .arg(installTime)
                                      .toUtf8());
    }

private slots:
    void initTestCase() {
        mLog = TrayTest::startLog(TrayTest::root().path());
        QCoreApplication::setApplicationVersion(QStringLiteral("26.11.17"));
    }
    void cleanupTestCase() {
        tray.reset();
        host.reset();
        QFile::remove(Tavro::MacAudioSupport::systemFile(Tavro::MacAudioSupport::receiptPath));
    }

    // The engine's report as the model keeps it: unknown state numbers read
    // as 0 and "Unknown", the role masks keep their three role bits, a
    // negative reader count is 0, and the default-input sentence follows
    // the state (the detail itself for a failure that has one).
    void reportValues_data() {
        QTest::addColumn<QString>("report");
        QTest::addColumn<int>("runtimeState");
        QTest::addColumn<QString>("runtimeName");
        QTest::addColumn<int>("defaultState");
        QTest::addColumn<QString>("defaultName");
        QTest::addColumn<QString>("description");
        QTest::addColumn<int>("roleMask");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<int>("readers");
        const QString claimed =
            QStringLiteral("Orvane Microphone is the Windows default for system, media, and calls.");
        const QString idle =
            QStringLiteral("Orvane Mirror selects Orvane Microphone when Remote Mic starts.");
        QTest::newRow("streaming to two apps") << audioLine(true, 0, streaming) << 4 << "Streaming" << 8
                                               << "Claimed" << claimed << 7 << true << 2;
        QTest::newRow("runtime state 9")
            << audioLine(true, 0, [](Diagnostics& d) { d.sink.transport.state = 9; }) << 0 << "Unknown" << 0
            << "Unknown" << idle << 0 << false << 0;
        QTest::newRow("default input 12")
            << audioLine(true, 0, [](Diagnostics& d) { d.sink.defaultInputState = 12; }) << 0 << "Unknown"
            << 0 << "Unknown" << idle << 0 << false << 0;
        QTest::newRow("faulted with a detail")
            << audioLine(true, 0,
                         [](Diagnostics& d) {
                             d.sink.defaultInputState = 11;
                             d.sink.defaultInputDetail = "claim refused: <b>busy</b>";
                         })
            << 0 << "Unknown" << 11 << "Faulted"
            << "claim refused: <b>busy</b>" << 0 << false << 0;
        QTest::newRow("faulted without a detail")
            << audioLine(true, 0, [](Diagnostics& d) { d.sink.defaultInputState = 11; }) << 0 << "Unknown"
            << 11 << "Faulted"
            << "Windows did not accept the default-microphone change." << 0 << false << 0;
        QTest::newRow("two of three roles, high bits set")
            << audioLine(true, 0,
                         [](Diagnostics& d) {
                             d.sink.transport.state = 7;
                             d.sink.defaultInputState = 5;
                             d.sink.defaultRoleMask = 0xFD;
                         })
            << 7 << "Faulted" << 5 << "PartiallySelected"
            << "Windows accepted only some default microphone roles; Link is retrying." << 5 << false << 0;
        // No engine writes a negative count; a line that carries one still
        // reads as no readers.
        QTest::newRow("negative readers")
            << "AUDIO_STATE 1 1 0 0 0 0 0 0 0 - -1 1 0 0 10 0 0 0 - -1" << 1 << "Stopped" << 10 << "Restored"
            << "The microphones selected before Remote Mic started were restored." << 0 << false << 0;
    }
    void reportValues() {
        QFETCH(QString, report);
        QFETCH(int, runtimeState);
        QFETCH(QString, runtimeName);
        QFETCH(int, defaultState);
        QFETCH(QString, defaultName);
        QFETCH(QString, description);
        QFETCH(int, roleMask);
        QFETCH(bool, selected);
        QFETCH(int, readers);
        build();
        line(report);
        QCOMPARE(tray->property("remoteMicRuntimeState").toInt(), runtimeState);
        QCOMPARE(tray->property("remoteMicRuntimeStateName").toString(), runtimeName);
        QCOMPARE(tray->property("remoteMicDefaultInputState").toInt(), defaultState);
        QCOMPARE(tray->property("remoteMicDefaultInputStateName").toString(), defaultName);
        QCOMPARE(tray->property("remoteMicDefaultInputDescription").toString(), description);
        QCOMPARE(tray->property("remoteMicDefaultRoleMask").toInt(), roleMask);
        QCOMPARE(tray->property("remoteMicDefaultInputSelected").toBool(), selected);
        QCOMPARE(tray->property("remoteMicActiveReaders").toInt(), readers);
        QVERIFY(tray->remoteMicAvailable());
    }

    // One signal per change: the same report again changes nothing; an
    // engine that stops clears the runtime state in one change.
    void reportSignals() {
        build();
        QSignalSpy changed(tray.get(), &Tray::remoteMicStateChanged);
        const QString report = audioLine(true, 0, streaming);
        QCOMPARE(report.split(QLatin1Char(' ')).size(), 1 + 33);  // the model takes the first twenty
        line(report);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(tray->remoteMicReceived(), 1000ull);
        QCOMPARE(tray->remoteMicDropped(), 3ull);
        QCOMPARE(tray->remoteMicUnderruns(), 2ull);
        QCOMPARE(tray->remoteMicDeviceUnderrunFrames(), 480ull);
        QCOMPARE(tray->remoteMicQueuedMs(), 40);
        QVERIFY(tray->remoteMicActive());
        line(report);
        QCOMPARE(changed.count(), 1);
        // Only a counter that is not a property moved: still a change.
        line(audioLine(true, 0, [](Diagnostics& d) {
            streaming(d);
            d.decoded = 991;
        }));
        QCOMPARE(changed.count(), 2);
        emit host->stopped();
        QCOMPARE(changed.count(), 3);
        QVERIFY(!tray->remoteMicAvailable());
        QVERIFY(!tray->remoteMicActive());
        QCOMPARE(tray->remoteMicReceived(), 0ull);
        QCOMPARE(tray->remoteMicRuntimeStateName(), QStringLiteral("Unknown"));
        emit host->stopped();
        QCOMPARE(changed.count(), 3);
    }

    // A confirmed refusal turns a working installation into an update (or
    // the missing package) and leaves the others as they are; a report of an
    // available microphone undoes it.
    void brokerRefusal_data() {
        QTest::addColumn<int>("inspected");
        QTest::addColumn<bool>("packaged");
        QTest::addColumn<int>("effective");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("actionable");
        QTest::newRow("ready") << int(Ready) << true << int(Update) << "Update Orvane Microphone"
                               << "Update" << true;
        QTest::newRow("ready, no package")
            << int(Ready) << false << int(NotPackaged) << "Orvane Microphone package missing"
            << "" << false;
        QTest::newRow("restart required")
            << int(RestartRequired) << true << int(Update) << "Update Orvane Microphone"
            << "Update" << true;
        QTest::newRow("did not load, no package")
            << int(DidNotLoad) << false << int(NotPackaged) << "Orvane Microphone package missing"
            << "" << false;
        QTest::newRow("repair stays") << int(Repair) << true << int(Repair) << "Repair Orvane Microphone"
                                      << "Repair" << true;
        QTest::newRow("install stays") << int(Install) << true << int(Install) << "Set up Orvane Microphone"
                                       << "Install" << true;
    }
    void brokerRefusal() {
        QFETCH(int, inspected);
        QFETCH(bool, packaged);
        QFETCH(int, effective);
        QFETCH(QString, title);
        QFETCH(QString, action);
        QFETCH(bool, actionable);
        build();
        tray->applyRemoteMicSupport(inspected, packaged);
        const int refusedBefore = logCount(QStringLiteral("engine refused by the audio broker"));
        confirmRefusal();
        QCOMPARE(logCount(QStringLiteral("engine refused by the audio broker")), refusedBefore + 1);
        QCOMPARE(tray->remoteMicSupport(), effective);
        QCOMPARE(tray->rawRemoteMicSupport(), inspected);
        QCOMPARE(tray->remoteMicSupportTitle(), title);
        QCOMPARE(tray->remoteMicSupportActionLabel(), action);
        QCOMPARE(tray->remoteMicSupportActionable(), actionable);
        QCOMPARE(tray->remoteMicSupportMessage(),
                 Tavro::MacAudioSupport::message(Tavro::MacAudioSupport::State(effective)));

        // An engine that stops says nothing about the broker.
        emit host->stopped();
        QVERIFY(tray->remoteMicBrokerRefused());
        QCOMPARE(tray->remoteMicSupport(), effective);

        const int acceptedBefore = logCount(QStringLiteral("engine accepted by the audio broker"));
        line(QStringLiteral("STARTED\t127.0.0.1\t5901\tstudio\t0\tMacmini9,1"));
        line(audioLine(true, 0));
        QVERIFY(!tray->remoteMicBrokerRefused());
        QCOMPARE(tray->remoteMicSupport(), inspected);
        QCOMPARE(logCount(QStringLiteral("engine accepted by the audio broker")), acceptedBefore + 1);
    }

    // A refusal is only believed when it still stands after the
    // confirmation time: withdrawn in time, by an available microphone or
    // another fault, nothing changes and only the confirming line is
    // written; a repeated report does not start a second wait.
    void refusalWithdrawn_data() {
        QTest::addColumn<QString>("withdrawal");
        QTest::newRow("microphone available") << audioLine(true, 0);
        QTest::newRow("broker unreachable") << audioLine(false, KUnreachable);
    }
    void refusalWithdrawn() {
        QFETCH(QString, withdrawal);
        build();
        tray->applyRemoteMicSupport(Ready, true);
        const QString confirming =
            QStringLiteral("the audio broker refused the engine; confirming before asking for a repair");
        const int confirmingBefore = logCount(confirming);
        const int refusedBefore = logCount(QStringLiteral("engine refused by the audio broker"));
        const int acceptedBefore = logCount(QStringLiteral("engine accepted by the audio broker"));
        QSignalSpy support(tray.get(), &Tray::remoteMicSupportChanged);
        line(audioLine(false, KRefused));
        line(audioLine(false, KRefused));
        line(withdrawal);
        outlastConfirmation();
        QVERIFY(!tray->remoteMicBrokerRefused());
        QCOMPARE(support.count(), 0);
        QCOMPARE(tray->remoteMicSupport(), int(Ready));
        QCOMPARE(logCount(confirming), confirmingBefore + 1);
        QCOMPARE(logCount(QStringLiteral("engine refused by the audio broker")), refusedBefore);
        QCOMPARE(logCount(QStringLiteral("engine accepted by the audio broker")), acceptedBefore);
    }

    // A refusal whose confirmation falls while the engine is stopped is not
    // believed.
    void refusalWhileStopped() {
        build();
        tray->applyRemoteMicSupport(Ready, true);
        line(audioLine(false, KRefused));
        emit host->stopped();
        QCOMPARE(tray->state(), int(P::Stopped));
        outlastConfirmation();
        QVERIFY(!tray->remoteMicBrokerRefused());
        QCOMPARE(tray->remoteMicSupport(), int(Ready));
    }

    // Words, flags and actions of each support state; the action installs
    // only what the bundle can install, and always after a restart is due.
    void supportStates_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("packaged");
        QTest::addColumn<int>("uiState");
        QTest::addColumn<QString>("uiName");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("setupAction");
        QTest::addColumn<bool>("actionable");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("installs");
        QTest::newRow("ready") << int(Ready) << true << int(P::RemoteMicReady) << "Ready"
                               << "Orvane Microphone ready"
                               << ""
                               << "" << false << true << false;
        QTest::newRow("ready, no package") << int(Ready) << false << int(P::RemoteMicReady) << "Ready"
                                           << "Orvane Microphone ready"
                                           << ""
                                           << "" << false << false << false;
        QTest::newRow("install") << int(Install) << true << int(P::RemoteMicMissing) << "Missing"
                                 << "Set up Orvane Microphone"
                                 << "Install"
                                 << "Install" << true << true << true;
        QTest::newRow("install, no package") << int(Install) << false << int(P::RemoteMicMissing) << "Missing"
                                             << "Set up Orvane Microphone"
                                             << "Install"
                                             << "Install" << false << true << false;
        QTest::newRow("repair") << int(Repair) << true << int(P::RemoteMicDisabled) << "Disabled"
                                << "Repair Orvane Microphone"
                                << "Repair"
                                << "Repair" << true << true << true;
        QTest::newRow("restart required")
            << int(RestartRequired) << true << int(P::RemoteMicRestartRequired) << "RestartRequired"
            << "Restarting your Mac enables Orvane Microphone"
            << ""
            << "Reinstall" << false << true << true;
        QTest::newRow("restart required, no package")
            << int(RestartRequired) << false << int(P::RemoteMicRestartRequired) << "RestartRequired"
            << "Restarting your Mac enables Orvane Microphone"
            << ""
            << "Reinstall" << false << true << true;
        QTest::newRow("update") << int(Update) << true << int(P::RemoteMicStale) << "Stale"
                                << "Update Orvane Microphone"
                                << "Update"
                                << "Update" << true << true << true;
        QTest::newRow("not packaged")
            << int(NotPackaged) << false << int(P::RemoteMicPackageMissing) << "PackageMissing"
            << "Orvane Microphone package missing"
            << ""
            << "" << false << true << false;
        QTest::newRow("did not load") << int(DidNotLoad) << true << int(P::RemoteMicFault) << "Fault"
                                      << "Repair Orvane Microphone"
                                      << "Repair"
                                      << "Repair" << true << true << true;
        QTest::newRow("did not load, no package")
            << int(DidNotLoad) << false << int(P::RemoteMicFault) << "Fault"
            << "Repair Orvane Microphone"
            << "Repair"
            << "Repair" << false << true << false;
    }
    void supportStates() {
        QFETCH(int, state);
        QFETCH(bool, packaged);
        QFETCH(int, uiState);
        QFETCH(QString, uiName);
        QFETCH(QString, title);
        QFETCH(QString, action);
        QFETCH(QString, setupAction);
        QFETCH(bool, actionable);
        QFETCH(bool, visible);
        QFETCH(bool, installs);
        build();
        tray->applyRemoteMicSupport(state, packaged);
        QCOMPARE(tray->property("remoteMicSupport").toInt(), state);
        QCOMPARE(tray->property("remoteMicUiState").toInt(), uiState);
        QCOMPARE(tray->property("remoteMicUiStateName").toString(), uiName);
        QCOMPARE(tray->property("remoteMicSupportTitle").toString(), title);
        QCOMPARE(tray->property("remoteMicSupportActionLabel").toString(), action);
        QCOMPARE(tray->property("remoteMicSetupActionLabel").toString(), setupAction);
        QCOMPARE(tray->property("remoteMicSupportActionable").toBool(), actionable);
        QCOMPARE(tray->property("remoteMicSupportNeedsAttention").toBool(), state != Ready);
        QCOMPARE(tray->property("remoteMicSupportVisible").toBool(), visible);
        QCOMPARE(tray->property("remoteMicSupportDescription").toString(),
                 Tavro::MacAudioSupport::message(Tavro::MacAudioSupport::State(state)));
        QCOMPARE(tray->property("remoteMicSetupDescription").toString(),
                 QStringLiteral("Orvane Microphone lets apps on your Mac use KX-3's microphone."));
        tray->clearCalls();
        tray->performRemoteMicSupportAction();
        QCOMPARE(tray->calls().contains(QStringLiteral("installRemoteMic()")), installs);
    }

    // A support state is signalled once per change, and a state outside the
    // known ones shows as a fault with no sentence.
    void supportSignals() {
        build();
        tray->applyRemoteMicSupport(Update, true);
        QSignalSpy changed(tray.get(), &Tray::remoteMicSupportChanged);
        tray->applyRemoteMicSupport(Update, true);
        QCOMPARE(changed.count(), 0);
        tray->applyRemoteMicSupport(Update, false);
        QCOMPARE(changed.count(), 1);
        tray->applyRemoteMicSupport(9, false);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(tray->remoteMicUiStateName(), QStringLiteral("Fault"));
        QCOMPARE(tray->remoteMicUiState(), int(P::RemoteMicFault));
        QVERIFY(tray->remoteMicSupportMessage().isEmpty());
    }

    // Which situations reopen the wizard by themselves: an update the
    // person has not declined, announced on the next turn of the event loop,
    // and only while no wizard runs, waits or is previewed.
    void announcement_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("packaged");
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("announced");
        QTest::newRow("update") << int(Update) << true << "" << true;
        QTest::newRow("update declined") << int(Update) << true << "declined" << false;
        QTest::newRow("update, another repair declined") << int(Update) << true << "declined other" << true;
        QTest::newRow("update, no package") << int(Update) << false << "" << false;
        QTest::newRow("repair") << int(Repair) << true << "" << false;
        QTest::newRow("did not load") << int(DidNotLoad) << true << "" << false;
        QTest::newRow("restart required") << int(RestartRequired) << true << "" << false;
        QTest::newRow("install") << int(Install) << true << "" << false;
        QTest::newRow("no launch context") << int(Update) << true << "no launch" << false;
        QTest::newRow("wizard deferred") << int(Update) << true << "deferred" << false;
        QTest::newRow("wizard showing") << int(Update) << true << "wizard" << false;
        QTest::newRow("preview") << int(Update) << true << "preview" << false;
    }
    void announcement() {
        QFETCH(int, state);
        QFETCH(bool, packaged);
        QFETCH(QString, situation);
        QFETCH(bool, announced);
        build();
        tray->applyRemoteMicSupport(Ready, false);
        Settings& settings = Settings::instance();
        if (situation == QLatin1String("declined"))
            settings.remoteMicDeclinedRepair = tray->remoteMicRepairKey();
        if (situation == QLatin1String("declined other"))
            settings.remoteMicDeclinedRepair = QStringLiteral("1|2@3");
        if (situation == QLatin1String("no launch")) tray->launch = nullptr;
        if (situation == QLatin1String("deferred")) tray->setSetupDeferred(true, P::PhaseConnecting, true);
        if (situation == QLatin1String("wizard")) tray->setPhase(P::PhaseCap);
        if (situation == QLatin1String("preview")) tray->setPreview(true);
        QSignalSpy needed(tray.get(), &Tray::remoteMicRepairNeeded);
        tray->applyRemoteMicSupport(state, packaged);
        QCOMPARE(needed.count(), 0);  // not before the next turn of the loop
        nextTurn();
        QCOMPARE(needed.count(), announced ? 1 : 0);
        QCOMPARE(tray->lastAnnouncedRepairKey() == tray->remoteMicRepairKey(), announced);
    }

    // One announcement per repair key: the same situation again says
    // nothing, a newer receipt (a new key) announces again; a confirmed
    // broker refusal announces too. The wiring answers by reopening the
    // wizard at its microphone step.
    void announcedOncePerKey() {
        writeReceipt(QStringLiteral("26.11.17"), 1700000000);
        build();
        QCOMPARE(tray->remoteMicReceiptVersion(), QStringLiteral("26.11.17"));
        QSignalSpy needed(tray.get(), &Tray::remoteMicRepairNeeded);
        tray->applyRemoteMicSupport(Update, true);
        QTRY_COMPARE(needed.count(), 1);
        QVERIFY2(tray->setupPhase() == P::PhaseAudio || tray->setupPhase() == P::PhaseAudioBusy,
                 qPrintable(tray->setupPhaseName()));
        QVERIFY(
            logCount(QStringLiteral(
                "Remote Mic support cannot be used by this app, re-entering setup at the Remote Mic step")) >=
            1);
        QCOMPARE(tray->lastAnnouncedRepairKey(), QStringLiteral("26.11.17|26.11.17@1700000000"));

        // Back out of the wizard without declining; the same key again.
        tray->setPhase(P::PhaseNone);
        tray->applyRemoteMicSupport(Repair, true);
        tray->applyRemoteMicSupport(Update, true);
        nextTurn();
        QCOMPARE(needed.count(), 1);

        writeReceipt(QStringLiteral("26.11.18"), 1700000600);
        tray->refreshRemoteMicSupport();  // no package in this bundle: NotPackaged
        QCOMPARE(tray->remoteMicSupport(), int(NotPackaged));
        tray->applyRemoteMicSupport(Update, true);
        QTRY_COMPARE(needed.count(), 2);
        QCOMPARE(tray->lastAnnouncedRepairKey(), QStringLiteral("26.11.17|26.11.18@1700000600"));

        // A refusal of a working installation is a repair situation of its
        // own once confirmed.
        tray->setPhase(P::PhaseNone);
        Settings::instance().remoteMicDeclinedRepair.clear();
        tray->applyRemoteMicSupport(Ready, true);
        writeReceipt(QStringLiteral("26.11.19"), 1700001200);
        tray->refreshRemoteMicSupport();
        tray->applyRemoteMicSupport(Ready, true);
        confirmRefusal();
        QTRY_COMPARE(needed.count(), 3);
        QCOMPARE(tray->remoteMicSupport(), int(Update));
        QFile::remove(Tavro::MacAudioSupport::systemFile(Tavro::MacAudioSupport::receiptPath));
    }

    // The inspection's facts reach the model: the state and sentence of an
    // empty system root and a bundle without the package, and the receipt
    // the repair key is made of.
    void refreshFromInspection() {
        writeReceipt(QStringLiteral("26.11.18"), 1700000000);
        build();
        QCOMPARE(tray->rawRemoteMicSupport(), int(NotPackaged));
        QVERIFY(!tray->remoteMicPackaged());
        QCOMPARE(tray->remoteMicSupportMessage(),
                 QStringLiteral("This build does not include Orvane Microphone support."));
        QCOMPARE(tray->remoteMicReceiptVersion(), QStringLiteral("26.11.18"));
        QCOMPARE(tray->remoteMicReceiptTime(), qint64(1700000000));
        QCOMPARE(tray->remoteMicRepairKey(), QStringLiteral("26.11.17|26.11.18@1700000000"));
        QFile::remove(Tavro::MacAudioSupport::systemFile(Tavro::MacAudioSupport::receiptPath));
        tray->refreshRemoteMicSupport();
        QVERIFY(tray->remoteMicReceiptVersion().isEmpty());
        QCOMPARE(tray->remoteMicReceiptTime(), qint64(0));
    }

    // A ready microphone found outside an installation ends the wizard's
    // microphone step that waited for it.
    void readyEndsTheWizardStep() {
        build();
        tray->setPhase(P::PhaseAudioBusy);
        tray->applyRemoteMicSupport(Ready, true);
        QCOMPARE(tray->remoteMicInstallStage(), int(P::RemoteMicInstallComplete));
        QTRY_COMPARE(tray->setupPhase(), int(P::PhaseAudioDone));
    }

    // The policy settings: a new value is stored and written at once,
    // signalled and sent to the engine (through the QML property write too);
    // the value in force changes nothing and sends nothing.
    void policySettings_data() {
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("command");
        QTest::newRow("keep selected") << "remoteMicKeepSelected"
                                       << "remoteMic/keepSelected"
                                       << "REMOTE_MIC_POLICY";
        QTest::newRow("echo cancel") << "remoteMicEchoCancel"
                                     << "remoteMic/echoCancel"
                                     << "REMOTE_MIC_ECHO_CANCEL";
    }
    void policySettings() {
        QFETCH(QString, property);
        QFETCH(QString, key);
        QFETCH(QString, command);
        build();
        const QByteArray name = property.toLatin1();
        QSignalSpy changed(tray.get(), &Tray::remoteMicPolicyChanged);
        QVERIFY(tray->property(name).toBool());  // on by default
        QVERIFY(tray->setProperty(name, true));
        QCOMPARE(changed.count(), 0);
        QVERIFY(sent.isEmpty());

        QVERIFY(tray->setProperty(name, false));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(sent, QStringList{command + QStringLiteral(" 0")});
        QVERIFY(!tray->property(name).toBool());
        QSettings stored;
        QCOMPARE(stored.value(key).toBool(), false);

        QVERIFY(tray->setProperty(name, true));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(sent.last(), command + QStringLiteral(" 1"));
        QCOMPARE(QSettings().value(key).toBool(), true);
    }

    // The summary on the clipboard: sixteen lines from the model's state and
    // the engine's last report, hexadecimal in lower case without leading
    // zeros, "-" for empty texts; then the toast says so.
    void clipboardSummary() {
        build();
        tray->applyRemoteMicSupport(Update, true);
        line(audioLine(true, 0, streaming, "playing"));
        tray->copyRemoteMicDiagnostics();
        const QStringList expected{
            "Orvane Mirror 26.11.17",
            "Remote Mic state: Stale",
            "Support detail: A newer Orvane Microphone version is available.",
            "Package available: yes",
            "Package version: -",
            "Installed version: -",
            "Restart required: no",
            "Output available/active: yes/yes",
            "Runtime state/flags/error: Streaming/0x1f/0",
            "Default input state: Claimed",
            "Default input selected/known roles: 0x7/0x7",
            "Default input failures/detail: 1 / -",
            "Queue/correction: 40 ms / -12 ppm",
            "Received/decoded/dropped/underruns/device-underrun-frames: 1000/990/3/2/480",
            "Active capture readers: 2",
            "Runtime detail: playing"};
        QCOMPARE(QGuiApplication::clipboard()->text().split(QLatin1Char('\n')), expected);
        const QString toast = QStringLiteral("Remote Mic diagnostics copied.");
        QVERIFY(findToast(toast));
        QVERIFY(tray->calls().contains(QStringLiteral("showToast(%1,2500)").arg(toast)));
        QTRY_VERIFY_WITH_TIMEOUT(!findToast(toast), 5000);

        // A stopped engine: nothing streams, and the empty texts are dashes.
        emit host->stopped();
        line(audioLine(false, KUnreachable, [](Diagnostics& d) {
            d.sink.transport.error = 35;
            d.sink.defaultInputState = 11;
            d.sink.defaultInputDetail = "no device";
            d.sink.defaultRoleMask = 2;
        }));
        tray->copyRemoteMicDiagnostics();
        const QStringList lines = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 16);
        QCOMPARE(lines[7], QStringLiteral("Output available/active: no/no"));
        QCOMPARE(lines[8], QStringLiteral("Runtime state/flags/error: Unknown/0x0/35"));
        QCOMPARE(lines[10], QStringLiteral("Default input selected/known roles: 0x2/0x0"));
        QCOMPARE(lines[11], QStringLiteral("Default input failures/detail: 0 / no device"));
        QCOMPARE(lines[15], QStringLiteral("Runtime detail: -"));
    }
};

TRAY_TEST_MAIN(TrayMicStateTest)
#include "TrayMicStateTest.moc"
