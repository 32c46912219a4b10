// The setup wizard's model with the start-up wiring around it: the entry
// decision, the person's buttons, the engine's replies (its own status lines
// handed to the engine host), the auto-advance, the microphone step,
// deferral at a login start, completion and the preview; and one walk with
// the real engine in setup mode.
#include "EngineRig.h"
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/Process.h"
#include "platform/shell/ShellSim.h"
#include "platform/sys/System.h"
#include "platform/world/World.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/Tray.h"
#include "tray/shell/Capabilities.h"
#include "tray/shell/LaunchContext.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/Settings.h"
#include "tray/shell/app/SetupEntry.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"
#include "tray/shell/host/EngineHost.h"

#include <QDeadlineTimer>
#include <QSignalSpy>

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>

namespace {

using P = Tray;
using Mic = Tavro::MacAudioSupport::State;
using platform::world::Json;

constexpr int KNoMic = -1;  // leave the microphone as the model found it

const char* const KStarted = "STARTED\t127.0.0.1\t5901\tmac-mini\t0\tMac";

bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Runs the zero-delay steps the model queued until the phase stays put.
void settle(Tray& tray) {
    for (int i = 0; i < 50; ++i) {
        const int before = tray.setupPhase();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (tray.setupPhase() == before) return;
    }
}

QString& logPath() {
    static QString path;
    return path;
}

int logCount(const QString& needle) {
    return needle.isEmpty() ? 0 : TrayTest::logText(logPath()).count(needle);
}

void setPermissions(const Json& value) {
    platform::world::write(platform::shell::sim::KPermissionsFile, value);
}

// The model and its start-up wiring, with the engine's side recorded: the
// command lines it would be sent and the engine-host operations.
struct Rig {
    TrayContext c;
    QStringList sent;
    QStringList actions;
    std::unique_ptr<LaunchContext> launch;
    std::unique_ptr<Tray> tray;
    std::unique_ptr<EngineHost> host;

    explicit Rig(const QStringList& launchArgs = {}) {
        launch = std::make_unique<LaunchContext>(launchArgs);
        tray = std::make_unique<Tray>();
        tray->launch = launch.get();
        host = std::make_unique<EngineHost>();
        c.tray = tray.get();
        c.engine = host.get();
        c.launch = launch.get();
        c.requiredCapabilities = 15;
        c.link.send = [this](const QString& line) { sent << line; };
        c.link.start = [this] { actions << "start"; };
        c.link.stop = [this] { actions << "stop"; };
        c.link.restart = [this] { actions << "restart"; };
        c.link.quit = [this](bool) { actions << "quit"; };
        c.link.disconnectClients = [this] { actions << "disconnect"; };
        c.link.running = [] { return true; };
        Wiring::connectAll(c);
    }
    // Puts the wizard at phase without the recorded call or auto-advance.
    void at(int phase, int pending = 15) {
        tray->setSetupPendingCapabilities(pending);
        tray->setPhase(phase);
        settle(*tray);
        sent.clear();
        actions.clear();
        tray->clearCalls();
    }
    void mic(int state, bool packaged) {
        if (state != KNoMic) tray->applyRemoteMicSupport(state, packaged);
    }
    void line(const char* text) { host->inject(QString::fromLatin1(text)); }
};

class TraySetup : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::instance().clear();
        setPermissions(Json::object());
        platform::sys::sim::setProductVersion("14.0");
        QCoreApplication::setApplicationVersion(QStringLiteral("26.11.17"));
    }
    void TearDown() override {
        platform::sys::sim::clearProductVersion();
        platform::shell::sim::setExecutablePath({});
    }
};

// ---------------------------------------------------------------------------
// The entry decision

struct EntryCase {
    const char* name;
    const char* version;
    bool complete;
    int stored;  // -2: never written
    bool capture;
    bool input;
    bool micRepair;
    SetupEntry::RunKind kind;
    bool login;
    int phase;
    bool autoAdvance;
    int pending;
    int storedAfter;
    bool deferred;
    int deferredPhase;  // checked when deferred
    bool deferredAutoAdvance;
    const char* line;
};
std::ostream& operator<<(std::ostream& out, const EntryCase& c) {
    return out << c.name;
}

using SK = SetupEntry::RunKind;
const EntryCase KEntryCases[] = {
    {"FirstRunOn14", "14.0", false, -2, false, false, false, SK::Ordinary, false, P::PhaseConnecting, false,
     15, 0, false, 0, false, "[tray] macOS now requires additional permissions, re-entering setup"},
    {"FirstRunOn13", "13.4", false, -2, false, false, false, SK::Ordinary, false, P::PhaseConnecting, false,
     9, 0, false, 0, false, ""},
    {"AccessibilityRevoked", "14.0", true, 15, true, false, false, SK::Ordinary, false, P::PhaseInput, true,
     8, 7, false, 0, false, "[tray] a permission was revoked (accessibility), re-entering setup"},
    {"ScreenRecordingRevoked", "14.0", true, 15, false, true, false, SK::Ordinary, false, P::PhaseConnecting,
     true, 1, 14, false, 0, false, "[tray] a permission was revoked (screen recording), re-entering setup"},
    {"AccessibilityNeverGivenOn13", "13.0", true, 1, true, false, false, SK::Ordinary, false, P::PhaseInput,
     true, 8, 1, false, 0, false, "[tray] accessibility is not granted, re-entering setup at the input step"},
    // -1 with setup/complete counts as capture only, then the live grant adds input.
    {"StoredMinusOneOn14", "14.0", true, -2, true, true, false, SK::Ordinary, false, P::PhaseNetwork, false,
     6, 9, false, 0, false, "[tray] macOS now requires additional permissions, re-entering setup"},
    {"StoredMinusOneOn13", "13.0", true, -2, true, true, false, SK::Ordinary, false, P::PhaseNone, false, 0,
     9, false, 0, false, ""},
    {"AllDone", "15.1", true, 15, true, true, false, SK::Ordinary, false, P::PhaseNone, false, 0, 15, false,
     0, false, ""},
    {"LoginStartDeferred", "14.0", true, 15, true, false, false, SK::Ordinary, true, P::PhaseNone, false, 8,
     7, true, P::PhaseInput, true, "[tray] setup needed but this is a login start, deferring"},
    {"LoginStartFirstRun", "14.0", false, -2, false, false, false, SK::Ordinary, true, P::PhaseNone, false,
     15, 0, true, P::PhaseConnecting, true, "[tray] setup needed but this is a login start, deferring"},
    {"ScriptedRun", "14.0", false, -2, false, false, false, SK::Scripted, false, P::PhaseNone, false, 15, 0,
     false, 0, false, "[tray] scripted run, setup wizard left for the next ordinary launch"},
    {"MicrophoneRepair", "14.0", true, 15, true, true, true, SK::Ordinary, false, P::PhaseAudio, false, 0, 15,
     false, 0, false,
     "[tray] Remote Mic support needs Disabled repair, re-entering setup at the Remote Mic step"},
    {"MicrophoneRepairAtLogin", "14.0", true, 15, true, true, true, SK::Ordinary, true, P::PhaseNone, false,
     0, 15, true, P::PhaseAudio, false, "[tray] setup needed but this is a login start, deferring"},
    {"PreviewAtPhase3", "14.0", true, 15, true, true, false, SK::Preview, false, P::PhaseCapBusy, false, 15,
     15, false, 0, false, ""},
};

class SetupEntryDecision : public TraySetup, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(SetupEntryDecision, ChoosesPhaseAndStoresCapabilities) {
    const EntryCase& k = GetParam();
    platform::sys::sim::setProductVersion(k.version);
    Settings& s = Settings::instance();
    s.setSetupComplete(k.complete);
    if (k.stored != -2) s.setCompletedCapabilities(k.stored);
    Rig rig(k.login ? QStringList{"--login"} : QStringList{});
    rig.tray->setRemoteMicRepairDue(k.micRepair);
    const int before = logCount(QString::fromLatin1(k.line));

    SetupEntry::Inputs in;
    in.required = Capabilities::required();
    in.capture = k.capture;
    in.input = k.input;
    in.kind = k.kind;
    in.previewPhase = 3;
    SetupEntry::decide(*rig.tray, rig.launch.get(), in);
    settle(*rig.tray);

    EXPECT_EQ(rig.tray->setupPhase(), k.phase);
    EXPECT_EQ(rig.tray->autoAdvance(), k.autoAdvance);
    EXPECT_EQ(rig.tray->pendingCapabilities(), k.pending);
    EXPECT_EQ(s.setupCompletedCapabilities, k.storedAfter);
    EXPECT_EQ(rig.tray->setupDeferred(), k.deferred);
    if (k.deferred) {
        EXPECT_EQ(rig.tray->setupDeferredPhase(), k.deferredPhase);
        EXPECT_EQ(rig.tray->setupDeferredAutoAdvance(), k.deferredAutoAdvance);
    }
    // A wizard that starts takes setup/complete back; a deferred or scripted
    // one leaves it.
    if (k.phase != P::PhaseNone && k.kind == SK::Ordinary) EXPECT_FALSE(s.setupComplete);
    if (k.kind == SK::Scripted || k.deferred) EXPECT_EQ(s.setupComplete, k.complete);
    if (*k.line) EXPECT_EQ(logCount(QString::fromLatin1(k.line)), before + 1) << k.line;
    // What the engine has granted is only known from its reports.
    EXPECT_FALSE(rig.tray->captureSeen);
    EXPECT_FALSE(rig.tray->inputSeen);
    EXPECT_EQ(rig.tray->setupPreview(), k.kind == SK::Preview);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupEntryDecision, ::testing::ValuesIn(KEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A deferred wizard starts at the first menu opening, with its stored
// auto-advance, and the engine restarts into setup mode.
TEST_F(TraySetup, LoginStartRunsTheDeferredWizardWhenTheMenuOpens) {
    Settings::instance().setSetupComplete(true);
    Settings::instance().setCompletedCapabilities(15);
    Rig rig({"--login"});
    SetupEntry::Inputs in;
    in.required = 15;
    in.capture = true;
    in.input = false;
    SetupEntry::decide(*rig.tray, rig.launch.get(), in);
    ASSERT_TRUE(rig.tray->setupDeferred());
    const int before = logCount("[tray] user opened the menu, running the setup we deferred");
    rig.tray->noteUserInteraction();
    EXPECT_FALSE(rig.tray->setupDeferred());
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseInput));
    EXPECT_TRUE(rig.tray->autoAdvance());
    EXPECT_EQ(rig.actions, QStringList{"restart"});
    EXPECT_EQ(logCount("[tray] user opened the menu, running the setup we deferred"), before + 1);
    // The next opening changes nothing.
    rig.tray->noteUserInteraction();
    EXPECT_EQ(rig.actions, QStringList{"restart"});
}

// The status item's button is off while a phase shows and back at the end.
TEST_F(TraySetup, StatusItemIsDisabledWhileThePhaseShows) {
    Settings::instance().setSetupComplete(true);
    Settings::instance().setCompletedCapabilities(15);
    Rig rig({"--login"});
    rig.tray->createIcon();
    SetupEntry::Inputs in;
    in.required = 15;
    in.capture = true;
    SetupEntry::decide(*rig.tray, rig.launch.get(), in);
    ASSERT_TRUE(rig.tray->setupDeferred());
    EXPECT_TRUE(NativeHelper::itemModel().enabled);
    rig.tray->noteUserInteraction();
    ASSERT_EQ(rig.tray->setupPhase(), int(P::PhaseInput));
    EXPECT_FALSE(NativeHelper::itemModel().enabled);
    rig.tray->setSetupTimerLengths(10, 20);
    rig.at(P::PhaseComplete);
    rig.tray->completeSetup();
    EXPECT_TRUE(NativeHelper::itemModel().enabled);
}

// ---------------------------------------------------------------------------
// The auto-advance

struct AdvanceCase {
    int phase;
    int landing;  // where the wizard comes to rest on its own
};
std::ostream& operator<<(std::ostream& out, const AdvanceCase& c) {
    return out << "phase" << c.phase;
}

// Everything pending, nothing reported granted, no microphone step: the
// phases of the set 0x82D90 move on by themselves, every other stays.
const AdvanceCase KAdvanceCases[] = {
    {P::PhaseConnecting, P::PhaseConnecting},
    {P::PhaseCap, P::PhaseCap},
    {P::PhaseCapBusy, P::PhaseCapBusy},
    {P::PhaseCapDone, P::PhaseInput},
    {P::PhaseInput, P::PhaseInput},
    {P::PhaseInputBusy, P::PhaseInputBusy},
    {P::PhaseInputDone, P::PhaseNetworkBusy},
    {P::PhaseNetwork, P::PhaseNetworkBusy},
    {P::PhaseNetworkBusy, P::PhaseNetworkBusy},
    {P::PhaseNetworkDone, P::PhaseDirectBusy},
    {P::PhaseDirect, P::PhaseDirectBusy},
    {P::PhaseDirectBusy, P::PhaseDirectBusy},
    {P::PhaseDirectDone, P::PhaseComplete},
    {P::PhasePort, P::PhasePort},
    {P::PhasePortBusy, P::PhasePortBusy},
    {P::PhasePortDone, P::PhasePortDone},
    {P::PhaseAudio, P::PhaseAudio},
    {P::PhaseAudioBusy, P::PhaseAudioBusy},
    {P::PhaseAudioDone, P::PhaseComplete},
    {P::PhaseComplete, P::PhaseComplete},
};

class SetupAutoAdvance : public TraySetup, public ::testing::WithParamInterface<AdvanceCase> {};

TEST_P(SetupAutoAdvance, LeavesExactlyTheAutoAdvancePhases) {
    const AdvanceCase& k = GetParam();
    Rig rig;
    rig.mic(int(Mic::Ready), false);
    rig.tray->setSetupPendingCapabilities(15);
    rig.tray->setAutoAdvance(true);
    rig.tray->setPhase(k.phase);
    // Queued, not run inside setPhase.
    EXPECT_EQ(rig.tray->setupPhase(), k.phase);
    settle(*rig.tray);
    EXPECT_EQ(rig.tray->setupPhase(), k.landing);
}

INSTANTIATE_TEST_SUITE_P(Phases, SetupAutoAdvance, ::testing::ValuesIn(KAdvanceCases));

// On a first run every done phase waits for the person.
TEST_F(TraySetup, WithoutAutoAdvanceDonePhasesWait) {
    Rig rig;
    for (int phase : {P::PhaseCapDone, P::PhaseInputDone, P::PhaseNetwork, P::PhaseDirectDone}) {
        rig.tray->setPhase(phase);
        settle(*rig.tray);
        EXPECT_EQ(rig.tray->setupPhase(), phase);
    }
    EXPECT_TRUE(rig.sent.isEmpty());
}

// The same phase again: no signal and nothing queued.
TEST_F(TraySetup, SamePhaseTwiceDoesNothingTheSecondTime) {
    Rig rig;
    rig.tray->setAutoAdvance(true);
    rig.tray->setPhase(P::PhaseCap);
    QSignalSpy changes(rig.tray.get(), &Tray::setupPhaseChanged);
    rig.tray->setPhase(P::PhaseCap);
    settle(*rig.tray);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseCap));
}

// A button handled before the queued step: the step must not act again on
// the card the button led to.
TEST_F(TraySetup, QueuedAdvanceDoesNotActOnTheNextCard) {
    Rig rig;
    rig.at(P::PhaseConnecting);
    rig.tray->setAutoAdvance(true);
    rig.tray->setPhase(P::PhaseCapDone);
    rig.tray->setupAction();  // the person's Continue, first in the queue
    ASSERT_EQ(rig.tray->setupPhase(), int(P::PhaseInput));
    settle(*rig.tray);
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseInput));
    EXPECT_TRUE(rig.sent.isEmpty()) << rig.sent.join(',').toStdString();
}

// ---------------------------------------------------------------------------
// The person's buttons

struct ButtonCase {
    const char* name;
    int phase;
    int pending;
    bool inputSeen;
    int mic;  // a MacAudioSupport state, or KNoMic
    bool packaged;
    int after;
    QStringList sent;
    QStringList actions;
};
std::ostream& operator<<(std::ostream& out, const ButtonCase& c) {
    return out << c.name;
}

const ButtonCase KActionCases[] = {
    {"Capture", P::PhaseCap, 15, false, KNoMic, false, P::PhaseCapBusy, {"SETUP_CAP"}, {}},
    {"CaptureDoneToInput", P::PhaseCapDone, 15, false, KNoMic, false, P::PhaseInput, {}, {}},
    {"CaptureDoneInputSeen", P::PhaseCapDone, 15, true, KNoMic, false, P::PhaseInputDone, {}, {}},
    {"CaptureDoneNothingElse",
     P::PhaseCapDone,
     1,
     false,
     KNoMic,
     false,
     P::PhaseDirectBusy,
     {"SETUP_NETWORK", "SETUP_DIRECT"},
     {}},
    {"Input", P::PhaseInput, 15, false, KNoMic, false, P::PhaseInputBusy, {"SETUP_INPUT"}, {}},
    {"InputDoneToNetwork", P::PhaseInputDone, 15, false, KNoMic, false, P::PhaseNetwork, {}, {}},
    {"InputDoneToDirect", P::PhaseInputDone, 12, false, KNoMic, false, P::PhaseDirect, {"SETUP_NETWORK"}, {}},
    {"InputDoneOn13",
     P::PhaseInputDone,
     9,
     false,
     KNoMic,
     false,
     P::PhaseDirectBusy,
     {"SETUP_NETWORK", "SETUP_DIRECT"},
     {}},
    {"Network", P::PhaseNetwork, 15, false, KNoMic, false, P::PhaseNetworkBusy, {"SETUP_NETWORK"}, {}},
    {"NetworkDoneToDirect", P::PhaseNetworkDone, 15, false, KNoMic, false, P::PhaseDirect, {}, {}},
    {"NetworkDoneNoDirect",
     P::PhaseNetworkDone,
     10,
     false,
     KNoMic,
     false,
     P::PhaseDirectBusy,
     {"SETUP_DIRECT"},
     {}},
    {"Direct", P::PhaseDirect, 15, false, KNoMic, false, P::PhaseDirectBusy, {"SETUP_DIRECT"}, {}},
    {"DirectDoneMicReady", P::PhaseDirectDone, 15, false, int(Mic::Ready), true, P::PhaseComplete, {}, {}},
    {"DirectDoneMicInstall", P::PhaseDirectDone, 15, false, int(Mic::Install), true, P::PhaseAudio, {}, {}},
    {"DirectDoneNoPackage",
     P::PhaseDirectDone,
     15,
     false,
     int(Mic::Install),
     false,
     P::PhaseComplete,
     {},
     {}},
    {"PortDoneRestartRequired",
     P::PhasePortDone,
     15,
     false,
     int(Mic::RestartRequired),
     false,
     P::PhaseAudio,
     {},
     {}},
    {"PortDoneNotPackaged",
     P::PhasePortDone,
     15,
     false,
     int(Mic::NotPackaged),
     false,
     P::PhaseComplete,
     {},
     {}},
    {"MicNothingToInstall",
     P::PhaseAudio,
     15,
     false,
     int(Mic::NotPackaged),
     false,
     P::PhaseAudioDone,
     {},
     {}},
    {"MicInstall", P::PhaseAudio, 15, false, int(Mic::Install), true, P::PhaseAudioBusy, {}, {}},
    {"MicRepair", P::PhaseAudio, 15, false, int(Mic::Repair), true, P::PhaseAudioBusy, {}, {}},
    {"MicDone", P::PhaseAudioDone, 15, false, KNoMic, false, P::PhaseComplete, {}, {}},
    {"Connecting", P::PhaseConnecting, 15, false, KNoMic, false, P::PhaseConnecting, {}, {}},
    {"CaptureBusy", P::PhaseCapBusy, 15, false, KNoMic, false, P::PhaseCapBusy, {}, {}},
    {"Port", P::PhasePort, 15, false, KNoMic, false, P::PhasePort, {}, {}},
    {"Complete", P::PhaseComplete, 15, false, KNoMic, false, P::PhaseComplete, {}, {}},
    {"NoWizard", P::PhaseNone, 15, false, KNoMic, false, P::PhaseNone, {}, {}},
};

const ButtonCase KRetryCases[] = {
    {"CaptureBusy", P::PhaseCapBusy, 15, false, KNoMic, false, P::PhaseCapBusy, {"SETUP_RETRY_CAP"}, {}},
    {"InputBusy", P::PhaseInputBusy, 15, false, KNoMic, false, P::PhaseInputBusy, {}, {"restart"}},
    {"NetworkBusy",
     P::PhaseNetworkBusy,
     15,
     false,
     KNoMic,
     false,
     P::PhaseNetworkBusy,
     {"SETUP_NETWORK"},
     {}},
    {"DirectBusy", P::PhaseDirectBusy, 15, false, KNoMic, false, P::PhaseDirectBusy, {"SETUP_DIRECT"}, {}},
    {"MicBusyNowReady", P::PhaseAudioBusy, 15, false, int(Mic::Ready), true, P::PhaseAudioDone, {}, {}},
    {"MicBusyPackageGone", P::PhaseAudioBusy, 15, false, int(Mic::Repair), false, P::PhaseAudioDone, {}, {}},
    {"MicBusyRestartRequired",
     P::PhaseAudioBusy,
     15,
     false,
     int(Mic::RestartRequired),
     false,
     P::PhaseAudioBusy,
     {},
     {}},
    {"MicBusyStillBroken",
     P::PhaseAudioBusy,
     15,
     false,
     int(Mic::DidNotLoad),
     true,
     P::PhaseAudioBusy,
     {},
     {}},
    {"Capture", P::PhaseCap, 15, false, KNoMic, false, P::PhaseCap, {}, {}},
    {"NetworkDone", P::PhaseNetworkDone, 15, false, KNoMic, false, P::PhaseNetworkDone, {}, {}},
    {"Port", P::PhasePort, 15, false, KNoMic, false, P::PhasePort, {}, {}},
    {"Complete", P::PhaseComplete, 15, false, KNoMic, false, P::PhaseComplete, {}, {}},
};

void checkButton(const ButtonCase& k, const std::function<void(Tray&)>& press) {
    Rig rig;
    rig.mic(k.mic, k.packaged);
    rig.at(k.phase, k.pending);
    rig.tray->inputSeen = k.inputSeen;
    press(*rig.tray);
    settle(*rig.tray);
    EXPECT_EQ(rig.tray->setupPhase(), k.after);
    EXPECT_EQ(rig.sent, k.sent);
    EXPECT_EQ(rig.actions, k.actions);
}

class SetupActionButton : public TraySetup, public ::testing::WithParamInterface<ButtonCase> {};
TEST_P(SetupActionButton, MovesAndAsksTheEngine) {
    checkButton(GetParam(), [](Tray& t) { t.setupAction(); });
}
INSTANTIATE_TEST_SUITE_P(Phases, SetupActionButton, ::testing::ValuesIn(KActionCases),
                         [](const auto& info) { return std::string(info.param.name); });

class SetupRetryButton : public TraySetup, public ::testing::WithParamInterface<ButtonCase> {};
TEST_P(SetupRetryButton, AsksAgain) {
    checkButton(GetParam(), [](Tray& t) { t.setupRetry(); });
}
INSTANTIATE_TEST_SUITE_P(Phases, SetupRetryButton, ::testing::ValuesIn(KRetryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The engine's lines

struct EventCase {
    const char* name;
    const char* line;
    int phase;
    int pending;
    int mic;
    bool packaged;
    int after;
    QStringList sent;
    QStringList actions;
    int seen;  // 1 capture, 2 input: what the model holds afterwards
    int storedAfter;
    const char* log;
};
std::ostream& operator<<(std::ostream& out, const EventCase& c) {
    return out << c.name;
}

// Seen before each line: capture and input both reported granted (3);
// setup/completedCapabilities 15.
const EventCase KEventCases[] = {
    {"CapNeededConnecting",
     "CAP_NEEDED",
     P::PhaseConnecting,
     15,
     KNoMic,
     false,
     P::PhaseCap,
     {},
     {},
     3,
     15,
     ""},
    {"CapNeededBusy", "CAP_NEEDED", P::PhaseCapBusy, 15, KNoMic, false, P::PhaseCapBusy, {}, {}, 3, 15, ""},
    {"CapGrantedConnecting",
     "CAP_GRANTED",
     P::PhaseConnecting,
     15,
     KNoMic,
     false,
     P::PhaseCapDone,
     {},
     {},
     3,
     15,
     ""},
    {"CapGrantedBusy", "CAP_GRANTED", P::PhaseCapBusy, 15, KNoMic, false, P::PhaseCapDone, {}, {}, 3, 15, ""},
    {"CapGrantedAtMic",
     "CAP_GRANTED",
     P::PhaseAudio,
     15,
     KNoMic,
     false,
     P::PhaseAudio,
     {"SETUP_NETWORK", "SETUP_DIRECT"},
     {},
     3,
     15,
     ""},
    {"CapGrantedAtPortBusy",
     "CAP_GRANTED",
     P::PhasePortBusy,
     15,
     KNoMic,
     false,
     P::PhasePortBusy,
     {"SETUP_NETWORK", "SETUP_DIRECT"},
     {},
     3,
     15,
     ""},
    {"CapGrantedAtInput", "CAP_GRANTED", P::PhaseInput, 15, KNoMic, false, P::PhaseInput, {}, {}, 3, 15, ""},
    {"CapWaitingInWizard",
     "CAP_WAITING",
     P::PhaseCapBusy,
     15,
     KNoMic,
     false,
     P::PhaseCapBusy,
     {},
     {},
     2,
     15,
     ""},
    {"CapWaitingOutside",
     "CAP_WAITING",
     P::PhaseNone,
     0,
     KNoMic,
     false,
     P::PhaseConnecting,
     {},
     {"restart"},
     2,
     14,
     "[tray] screen recording lost at runtime, re-entering setup"},
    {"InputNeeded", "INPUT_NEEDED", P::PhaseInput, 15, KNoMic, false, P::PhaseInput, {}, {}, 1, 15, ""},
    {"InputGrantedBusy",
     "INPUT_GRANTED",
     P::PhaseInputBusy,
     15,
     KNoMic,
     false,
     P::PhaseInputDone,
     {},
     {},
     3,
     15,
     ""},
    {"InputGrantedAsking",
     "INPUT_GRANTED",
     P::PhaseInput,
     15,
     KNoMic,
     false,
     P::PhaseInput,
     {},
     {},
     3,
     15,
     ""},
    {"InputWaitingInWizard",
     "INPUT_WAITING",
     P::PhaseInputBusy,
     15,
     KNoMic,
     false,
     P::PhaseInputBusy,
     {},
     {},
     1,
     15,
     ""},
    {"InputWaitingOutside",
     "INPUT_WAITING",
     P::PhaseNone,
     0,
     KNoMic,
     false,
     P::PhaseInput,
     {},
     {},
     1,
     7,
     "[tray] accessibility not trusted, re-entering setup at the input step"},
    {"NetworkDone",
     "NETWORK_DONE",
     P::PhaseNetworkBusy,
     15,
     KNoMic,
     false,
     P::PhaseNetworkDone,
     {},
     {},
     3,
     15,
     ""},
    {"NetworkDoneEarly",
     "NETWORK_DONE",
     P::PhaseNetwork,
     15,
     KNoMic,
     false,
     P::PhaseNetwork,
     {},
     {},
     3,
     15,
     ""},
    {"StartedDirectPending",
     KStarted,
     P::PhaseDirectBusy,
     15,
     KNoMic,
     false,
     P::PhaseDirectDone,
     {},
     {},
     3,
     15,
     ""},
    {"StartedNoMicStep",
     KStarted,
     P::PhaseDirectBusy,
     9,
     int(Mic::Ready),
     false,
     P::PhaseComplete,
     {},
     {},
     3,
     15,
     ""},
    {"StartedMicStep",
     KStarted,
     P::PhaseDirectBusy,
     9,
     int(Mic::Update),
     true,
     P::PhaseAudio,
     {},
     {},
     3,
     15,
     ""},
    {"StartedAtPort",
     KStarted,
     P::PhasePort,
     15,
     int(Mic::Ready),
     false,
     P::PhaseComplete,
     {},
     {},
     3,
     15,
     ""},
    {"StartedAtPortBusy", KStarted, P::PhasePortBusy, 15, KNoMic, false, P::PhasePortDone, {}, {}, 3, 15, ""},
    {"StartedElsewhere", KStarted, P::PhaseNetwork, 15, KNoMic, false, P::PhaseNetwork, {}, {}, 3, 15, ""},
    {"PortConflictAtCapture",
     "PORT_CONFLICT 5901",
     P::PhaseCap,
     15,
     KNoMic,
     false,
     P::PhaseCap,
     {},
     {},
     3,
     15,
     "[tray] received PORT_CONFLICT on port 5901"},
    {"PortConflictDirectBusy",
     "PORT_CONFLICT 5901",
     P::PhaseDirectBusy,
     15,
     KNoMic,
     false,
     P::PhasePort,
     {},
     {},
     3,
     15,
     "[tray] received PORT_CONFLICT on port 5901"},
    // Before the direct step the conflict waits for it; past it (a wizard
    // entered for the microphone alone, whose engine was told to serve
    // once capture was granted) nothing would ask again: the port step.
    {"PortConflictAtDirect",
     "PORT_CONFLICT 5901",
     P::PhaseDirect,
     15,
     KNoMic,
     false,
     P::PhaseDirect,
     {},
     {},
     3,
     15,
     ""},
    {"PortConflictAtMicrophone",
     "PORT_CONFLICT 5901",
     P::PhaseAudio,
     0,
     int(Mic::Install),
     true,
     P::PhasePort,
     {},
     {},
     3,
     15,
     "[tray] received PORT_CONFLICT on port 5901"},
    {"PortConflictAtComplete",
     "PORT_CONFLICT 5901",
     P::PhaseComplete,
     0,
     KNoMic,
     false,
     P::PhasePort,
     {},
     {},
     3,
     15,
     ""},
    {"PortConflictPortBusy",
     "PORT_CONFLICT 5901",
     P::PhasePortBusy,
     15,
     KNoMic,
     false,
     P::PhasePort,
     {},
     {},
     3,
     15,
     ""},
    {"PortConflictOutside",
     "PORT_CONFLICT 5901",
     P::PhaseNone,
     0,
     KNoMic,
     false,
     P::PhasePort,
     {},
     {},
     3,
     15,
     "[tray] port conflict outside setup, re-entering setup mode"},
};

class SetupEngineLine : public TraySetup, public ::testing::WithParamInterface<EventCase> {};

TEST_P(SetupEngineLine, MovesTheWizard) {
    const EventCase& k = GetParam();
    Settings::instance().setCompletedCapabilities(15);
    Rig rig;
    rig.mic(k.mic, k.packaged);
    rig.at(k.phase, k.pending);
    rig.tray->captureSeen = true;
    rig.tray->inputSeen = true;
    const int before = logCount(QString::fromLatin1(k.log));
    rig.line(k.line);
    settle(*rig.tray);
    EXPECT_EQ(rig.tray->setupPhase(), k.after);
    EXPECT_EQ(rig.sent, k.sent);
    EXPECT_EQ(rig.actions, k.actions);
    EXPECT_EQ(int(rig.tray->captureSeen) | int(rig.tray->inputSeen) << 1, k.seen);
    EXPECT_EQ(Settings::instance().setupCompletedCapabilities, k.storedAfter);
    if (*k.log) EXPECT_EQ(logCount(QString::fromLatin1(k.log)), before + 1) << k.log;
    // Re-entered from outside: the wizard advances by itself and asks only
    // for what was lost (all required after a port conflict).
    if (k.phase == P::PhaseNone) {
        EXPECT_TRUE(rig.tray->autoAdvance());
        EXPECT_FALSE(Settings::instance().setupComplete);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, SetupEngineLine, ::testing::ValuesIn(KEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A conflict at the capture step leaves the wizard but is recorded; the
// engine's start line clears it.
TEST_F(TraySetup, PortConflictIsRecordedWhereverTheWizardIs) {
    Rig rig;
    rig.at(P::PhaseCap);
    rig.line("PORT_CONFLICT 6001");
    EXPECT_EQ(rig.tray->calls(), (QStringList{"setState(2)", "setPortConflict(6001)"}));
    EXPECT_EQ(rig.tray->state(), int(P::WaitingPermission));
    rig.tray->clearCalls();
    rig.at(P::PhasePort);
    rig.line(KStarted);
    EXPECT_TRUE(rig.tray->calls().contains("clearPortConflict()"));
    EXPECT_EQ(rig.tray->state(), int(P::Running));
}

// Lost grants at a login start defer the re-entry; the menu runs it.
TEST_F(TraySetup, RuntimeLossAtALoginStartIsDeferred) {
    Settings::instance().setCompletedCapabilities(15);
    Rig rig({"--login"});
    rig.line("INPUT_WAITING");
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseNone));
    EXPECT_TRUE(rig.tray->setupDeferred());
    EXPECT_EQ(rig.tray->setupDeferredPhase(), int(P::PhaseConnecting));
    EXPECT_TRUE(rig.actions.isEmpty());
    rig.tray->noteUserInteraction();
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseConnecting));
    EXPECT_TRUE(rig.tray->autoAdvance());
    EXPECT_EQ(rig.actions, QStringList{"restart"});
}

// The microphone repair re-enters at its step, only outside the wizard and
// not while quitting.
TEST_F(TraySetup, MicrophoneRepairReentersAtTheMicrophoneStep) {
    Rig rig;
    rig.c.appQuitting = true;
    emit rig.tray->remoteMicRepairNeeded();
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseNone));
    rig.c.appQuitting = false;
    rig.at(P::PhaseCap);
    emit rig.tray->remoteMicRepairNeeded();
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseCap));
    rig.at(P::PhaseNone);
    rig.tray->setMenuShow(true);
    emit rig.tray->remoteMicRepairNeeded();
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseAudio));
    EXPECT_FALSE(rig.tray->menuShow());
    EXPECT_EQ(rig.tray->lastAnnouncedRepairKey(), rig.tray->remoteMicRepairKey());
}

// macOS latches accessibility to the running process: a trust report during
// the input phases restarts the engine, elsewhere it does nothing.
TEST_F(TraySetup, AccessibilityTrustRestartsTheEngineOnlyAtTheInputSteps) {
    const struct {
        int phase;
        bool trusted;
        bool restarts;
    } cases[] = {{P::PhaseInput, true, true},       {P::PhaseInputBusy, true, true},
                 {P::PhaseInputBusy, false, false}, {P::PhaseCapBusy, true, false},
                 {P::PhaseInputDone, true, false},  {P::PhaseNone, true, false}};
    for (const auto& k : cases) {
        Rig rig;
        rig.at(k.phase);
        rig.tray->onInputTrustReport(k.trusted);
        EXPECT_EQ(rig.actions, k.restarts ? QStringList{"restart"} : QStringList{}) << k.phase << k.trusted;
    }
    // The same through the system's accessibility notification.
    Rig rig;
    setPermissions(Json::object({{"accessibility", true}}));
    rig.at(P::PhaseInputBusy);
    platform::shell::sim::postDistributedNotification(platform::shell::sim::KAccessibilityNotification);
    ASSERT_TRUE(spinUntil([&] { return !rig.actions.isEmpty(); }));
    EXPECT_EQ(rig.actions, QStringList{"restart"});
}

// ---------------------------------------------------------------------------
// The microphone step

TEST_F(TraySetup, UndecidedMicrophoneAccessIsAskedBeforeTheStepEnds) {
    for (bool granted : {false, true}) {
        setPermissions(
            Json::object({{"microphone", 0}, {"microphoneAnswer", granted}, {"microphoneAnswerMs", 20}}));
        Rig rig;
        rig.mic(int(Mic::NotPackaged), false);
        rig.at(P::PhaseAudio);
        QSignalSpy support(rig.tray.get(), &Tray::remoteMicSupportChanged);
        const QString line = granted ? "[tray] microphone granted" : "[tray] microphone declined";
        const int before = logCount(line);
        rig.tray->setupAction();
        EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseAudioBusy));
        EXPECT_TRUE(rig.tray->micRequestPending());
        EXPECT_TRUE(rig.tray->remoteMicInstallStatus().startsWith("Allow microphone access")) << granted;
        EXPECT_GE(support.count(), 1);
        // A second finish while the question is open asks nothing more.
        rig.tray->finishRemoteMicStep();
        ASSERT_TRUE(spinUntil([&] { return rig.tray->setupPhase() == P::PhaseAudioDone; })) << granted;
        EXPECT_FALSE(rig.tray->micRequestPending());
        EXPECT_EQ(logCount(line), before + 1);
        Json world;
        platform::world::read(platform::shell::sim::KPermissionsFile, &world);
        EXPECT_EQ(world["microphoneRequests"].toInt(), 1);
    }
}

// An answer that arrives after the model is gone reaches nothing.
TEST_F(TraySetup, MicrophoneAnswerAfterTheModelIsGoneIsDropped) {
    setPermissions(Json::object({{"microphone", 0}, {"microphoneAnswer", true}, {"microphoneAnswerMs", 20}}));
    const int before = logCount("[tray] microphone granted");
    {
        Rig rig;
        rig.mic(int(Mic::NotPackaged), false);
        rig.at(P::PhaseAudio);
        rig.tray->setupAction();
        ASSERT_TRUE(rig.tray->micRequestPending());
    }
    // A second model asks and hears its own answer, due well after the
    // first one's, which was dropped without a line.
    Rig rig;
    rig.mic(int(Mic::NotPackaged), false);
    rig.at(P::PhaseAudio);
    setPermissions(
        Json::object({{"microphone", 0}, {"microphoneAnswer", true}, {"microphoneAnswerMs", 150}}));
    rig.tray->setupAction();
    ASSERT_TRUE(spinUntil([&] { return rig.tray->setupPhase() == P::PhaseAudioDone; }));
    EXPECT_EQ(logCount("[tray] microphone granted"), before + 1);
}

struct SkipCase {
    const char* name;
    int phase;
    int mic;
    bool packaged;
    bool stores;
    int after;
};
std::ostream& operator<<(std::ostream& out, const SkipCase& c) {
    return out << c.name;
}

const SkipCase KSkipCases[] = {
    {"RepairOffered", P::PhaseAudio, int(Mic::Repair), true, true, P::PhaseAudioDone},
    {"UpdateWhileBusy", P::PhaseAudioBusy, int(Mic::Update), true, true, P::PhaseAudioDone},
    {"RestartRequired", P::PhaseAudio, int(Mic::RestartRequired), false, true, P::PhaseAudioDone},
    {"NoPackage", P::PhaseAudio, int(Mic::Install), false, false, P::PhaseAudioDone},
    {"NotPackaged", P::PhaseAudio, int(Mic::NotPackaged), false, false, P::PhaseAudioDone},
    {"OtherPhase", P::PhaseDirectDone, int(Mic::Repair), true, false, P::PhaseDirectDone},
};

class SetupSkipMicrophone : public TraySetup, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SetupSkipMicrophone, RemembersTheDeclinedRepair) {
    const SkipCase& k = GetParam();
    Rig rig;
    rig.mic(k.mic, k.packaged);
    rig.at(k.phase);
    rig.tray->skipRemoteMicSetup();
    EXPECT_EQ(rig.tray->setupPhase(), k.after);
    EXPECT_EQ(Settings::instance().remoteMicDeclinedRepair,
              k.stores ? rig.tray->remoteMicRepairKey() : QString());
    if (k.stores) EXPECT_FALSE(rig.tray->remoteMicRepairDue());
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupSkipMicrophone, ::testing::ValuesIn(KSkipCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TraySetup, RepairKeyNamesVersionAndReceipt) {
    Rig rig;
    EXPECT_TRUE(rig.tray->remoteMicRepairKey().startsWith("26.11.17|"));
    EXPECT_TRUE(rig.tray->remoteMicRepairKey().contains('@'));
}

// System Settings lists the application under its bundle's name.
TEST_F(TraySetup, AppNameIsTheBundlesName) {
    Rig rig;
    EXPECT_EQ(rig.tray->appName(), QCoreApplication::applicationName());
    const QString bundle = TrayTest::root().path() + "/named/Orvane Mirror.app";
    const QString exe = TrayTest::makeBundle(bundle, "com.halvenworks.Tavro", QString());
    TrayTest::writeFile(bundle + "/Contents/Info.plist",
                        "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
                        "<key>CFBundleName</key><string>Orvane Mirror Beta</string>\n</dict></plist>\n");
    platform::shell::sim::setExecutablePath(exe.toStdString());
    EXPECT_EQ(rig.tray->appName(), QStringLiteral("Orvane Mirror Beta"));
    QDir(TrayTest::root().path() + "/named").removeRecursively();
}

// ---------------------------------------------------------------------------
// Completion

TEST_F(TraySetup, CompletionStoresTheCapabilitiesAndTheGuideFollows) {
    Rig rig;
    rig.tray->setSetupTimerLengths(20, 40);
    rig.tray->setAutoAdvance(true);
    rig.at(P::PhaseComplete);
    QSignalSpy phase(rig.tray.get(), &Tray::setupPhaseChanged);
    QSignalSpy conflict(rig.tray.get(), &Tray::portConflictChanged);
    rig.tray->completeSetup();
    const Settings& s = Settings::instance();
    EXPECT_TRUE(s.setupComplete);
    EXPECT_EQ(s.setupCompletedCapabilities, 15);
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseNone));
    EXPECT_FALSE(rig.tray->autoAdvance());
    EXPECT_EQ(phase.count(), 1);
    EXPECT_EQ(conflict.count(), 1);
    EXPECT_FALSE(rig.tray->guideShow());
    ASSERT_TRUE(spinUntil([&] { return rig.tray->guideShow(); }));
    EXPECT_TRUE(rig.tray->guideFollowUp());
}

// At a login start nobody touched the Guide stays away and launch at login
// is settled instead (the bundle carries the login agent).
TEST_F(TraySetup, CompletionAtAnUntouchedLoginStartSettlesLaunchAtLogin) {
    const QString bundle = TrayTest::root().path() + "/apps/Orvane Mirror.app";
    const QString exe = TrayTest::makeBundle(bundle, "com.halvenworks.Tavro", QString());
    TrayTest::writeLoginAgent(bundle);
    platform::shell::sim::setExecutablePath(exe.toStdString());
    Rig rig({"--login"});
    rig.tray->setSetupTimerLengths(10, 20);
    rig.at(P::PhaseComplete);
    rig.tray->completeSetup();
    ASSERT_TRUE(spinUntil([] { return Settings::instance().launchAtLoginChosen; }));
    EXPECT_TRUE(Settings::instance().launchAtLogin);
    EXPECT_TRUE(QFileInfo(TrayTest::autostartEntry()).isFile());
    EXPECT_FALSE(rig.tray->guideShow());
    EXPECT_FALSE(rig.tray->guideFollowUp());
    QDir(TrayTest::root().path() + "/apps").removeRecursively();
}

// ---------------------------------------------------------------------------
// Preview

TEST_F(TraySetup, PreviewStepsLoopsAndStoresNothing) {
    Settings::instance().setSetupComplete(true);
    Settings::instance().setCompletedCapabilities(15);
    Rig rig;
    SetupEntry::Inputs in;
    in.required = 15;
    in.capture = true;
    in.input = true;
    in.kind = SK::Preview;
    in.previewPhase = 3;
    SetupEntry::decide(*rig.tray, rig.launch.get(), in);
    ASSERT_TRUE(rig.tray->setupPreview());
    EXPECT_EQ(rig.tray->remoteMicSupport(), int(Mic::Install));
    EXPECT_TRUE(rig.tray->remoteMicPackaged());
    EXPECT_EQ(rig.tray->remoteMicSupportMessage(), QStringLiteral("Install Orvane Microphone."));
    EXPECT_TRUE(rig.tray->setupNeedsAudio());

    rig.tray->previewStep(-5);
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseConnecting));
    rig.tray->previewStep(40);
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseComplete));
    rig.tray->setupAction();
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseComplete));
    rig.tray->previewStep(-2);
    rig.tray->setupAction();
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseAudioDone));
    rig.tray->setupRetry();
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseAudioDone));
    rig.tray->previewStep(-2);
    rig.tray->skipRemoteMicSetup();
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseAudioDone));
    EXPECT_TRUE(rig.sent.isEmpty());
    EXPECT_FALSE(rig.tray->resumeSetupAt(P::PhaseAudio, P::PhaseAudio));
    rig.tray->completeSetup();
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseConnecting));
    EXPECT_TRUE(Settings::instance().setupComplete);
    EXPECT_EQ(Settings::instance().setupCompletedCapabilities, 15);
    EXPECT_TRUE(Settings::instance().remoteMicDeclinedRepair.isEmpty());
    for (int i = 0; i < 5; ++i)
        rig.tray->previewVariant();
    EXPECT_EQ(rig.tray->previewVariantIndex(), 0);
}

// Outside preview the preview's verbs do nothing.
TEST_F(TraySetup, PreviewVerbsNeedThePreview) {
    Rig rig;
    rig.at(P::PhaseCap);
    rig.tray->previewStep(1);
    rig.tray->previewVariant();
    EXPECT_EQ(rig.tray->setupPhase(), int(P::PhaseCap));
    EXPECT_EQ(rig.tray->previewVariantIndex(), 0);
}

struct PreviewCase {
    int phase;
    int variant;
    // microphone fixture
    int stage;
    bool installing;
    bool canRetry;
    const char* status;
    // port fixture
    bool conflict;
    bool loading;
    bool sameUser;
    bool ours;
    bool killFailed;
};
std::ostream& operator<<(std::ostream& out, const PreviewCase& c) {
    return out << "phase" << c.phase << "variant" << c.variant;
}

const PreviewCase KPreviewCases[] = {
    {P::PhaseAudioBusy, 0, 1, true, false, "Waiting for approval…", false, false, false, false, false},
    {P::PhaseAudioBusy, 1, 3, true, false, "Preparing components…", false, false, false, false, false},
    {P::PhaseAudioBusy, 2, 7, true, false, "Starting audio service…", false, false, false, false, false},
    {P::PhaseAudioBusy, 3, 9, true, false, "Connecting with apps…", false, false, false, false, false},
    {P::PhaseAudioBusy, 4, 12, false, true, "Orvane Microphone could not be installed.", false, false, false,
     false, false},
    {P::PhaseAudioDone, 4, 11, false, false, "Orvane Microphone is ready.", false, false, false, false,
     false},
    {P::PhaseAudio, 2, 0, false, false, "", false, false, false, false, false},
    {P::PhasePort, 0, 0, false, false, "", true, false, true, false, false},
    {P::PhasePort, 1, 0, false, false, "", true, false, false, false, false},
    {P::PhasePort, 2, 0, false, false, "", true, false, true, true, false},
    {P::PhasePortBusy, 3, 0, false, false, "", true, true, false, true, false},
    {P::PhasePortDone, 4, 0, false, false, "", true, false, true, false, true},
    {P::PhaseDirect, 4, 0, false, false, "", false, false, false, false, false},
};

class SetupPreviewFixture : public TraySetup, public ::testing::WithParamInterface<PreviewCase> {};

TEST_P(SetupPreviewFixture, ShowsTheVariant) {
    const PreviewCase& k = GetParam();
    Rig rig;
    rig.tray->setPreview(true);
    rig.tray->setPhase(P::PhaseConnecting);
    for (int i = 0; i < k.variant; ++i)
        rig.tray->previewVariant();
    // Another port fixture first, to be replaced or cleared.
    rig.tray->setPhase(k.phase == P::PhasePortBusy ? P::PhasePort : P::PhasePortBusy);
    QSignalSpy conflict(rig.tray.get(), &Tray::portConflictChanged);
    rig.tray->setPhase(k.phase);
    EXPECT_GE(conflict.count(), 1);
    Tray& t = *rig.tray;
    EXPECT_EQ(t.remoteMicInstallStage(), k.stage);
    EXPECT_EQ(t.remoteMicInstalling(), k.installing);
    EXPECT_EQ(t.remoteMicInstallCanRetry(), k.canRetry);
    EXPECT_EQ(t.remoteMicInstallFailed(), k.stage == P::RemoteMicInstallFailed);
    EXPECT_EQ(t.remoteMicInstallStatus(), QString::fromUtf8(k.status));
    EXPECT_EQ(t.hasPortConflict(), k.conflict);
    EXPECT_EQ(t.portConflictLoading(), k.loading);
    if (!k.conflict) return;
    EXPECT_EQ(t.conflictPort(), 5901);
    EXPECT_EQ(t.conflictPid(), 4242);
    EXPECT_FALSE(t.conflictKillSuccess());
    EXPECT_EQ(t.conflictKillFailed(), k.killFailed);
    EXPECT_EQ(t.conflictIsSameUser(), k.sameUser);
    EXPECT_EQ(t.conflictIsTavro(), k.ours);
    EXPECT_EQ(t.conflictProcessName(), k.ours ? "Orvane Mirror" : "Screens Connect");
    if (k.sameUser)
        EXPECT_EQ(t.conflictProcessUser(), "you");
    else
        EXPECT_FALSE(t.conflictProcessUser().isEmpty());
    EXPECT_EQ(t.conflictKillCommand(), "sudo kill -9 4242");
}

INSTANTIATE_TEST_SUITE_P(Variants, SetupPreviewFixture, ::testing::ValuesIn(KPreviewCases));

// ---------------------------------------------------------------------------
// The real engine in setup mode

std::string joined(const QStringList& list) {
    return list.join(QLatin1Char(' ')).toStdString();
}

// A first run on macOS 14 with every permission granted, the engine in
// compatibility mode (no tablet mode, so no LAN beacon): the engine starts
// with "--setup-mode", its replies walk the wizard with the person's
// presses, and completion records the four capabilities.
TEST_F(TraySetup, FirstRunWalksTheWizardWithTheRealEngine) {
    LaunchContext launch({});
    TrayTest::EngineRig rig;
    ASSERT_NE(rig.port, 0);
    Settings& settings = Settings::instance();
    settings.store("server/compatibilityMode", settings.serverCompatibilityMode, true);
    settings.store("server/port", settings.serverPort, int(rig.port));
    QStringList args;
    rig.host.argsProvider = [&](const QString& name) {
        args = rig.tray.getArgs(name);
        return args;
    };
    rig.tray.launch = &launch;
    rig.context.launch = &launch;
    rig.context.requiredCapabilities = Capabilities::required();
    rig.wire();
    rig.tray.setSetupTimerLengths(20, 40);
    rig.tray.applyRemoteMicSupport(int(Mic::NotPackaged), false);
    const auto engineLog = [] { return TrayTest::logText(logPath()).right(4000).toStdString(); };

    SetupEntry::Inputs in;
    in.required = rig.context.requiredCapabilities;
    in.capture = true;
    in.input = true;
    SetupEntry::decide(rig.tray, &launch, in);
    ASSERT_EQ(rig.tray.setupPhase(), int(P::PhaseConnecting));
    ASSERT_EQ(rig.tray.pendingCapabilities(), 15);

    QList<int> phases;
    QObject::connect(&rig.tray, &Tray::setupPhaseChanged, [&] { phases << rig.tray.setupPhase(); });
    rig.host.start();
    ASSERT_TRUE(
        spinUntil([&] { return rig.tray.setupPhase() == P::PhaseCapDone && rig.tray.inputSeen; }, 15000))
        << engineLog();
    EXPECT_TRUE(args.contains("--setup-mode")) << joined(args);
    EXPECT_FALSE(args.contains("--usb")) << joined(args);
    EXPECT_FALSE(args.contains("-z")) << joined(args);
    EXPECT_TRUE(rig.tray.captureSeen);

    // Continue through input (already granted) to the network step.
    rig.tray.setupAction();
    EXPECT_EQ(rig.tray.setupPhase(), int(P::PhaseInputDone));
    rig.tray.setupAction();
    EXPECT_EQ(rig.tray.setupPhase(), int(P::PhaseNetwork));
    rig.tray.setupAction();
    EXPECT_EQ(rig.sent.last(), QStringLiteral("SETUP_NETWORK"));
    ASSERT_TRUE(spinUntil([&] { return rig.tray.setupPhase() == P::PhaseNetworkDone; })) << engineLog();
    rig.tray.setupAction();
    EXPECT_EQ(rig.tray.setupPhase(), int(P::PhaseDirect));
    rig.tray.setupAction();
    EXPECT_EQ(rig.sent.last(), QStringLiteral("SETUP_DIRECT"));
    ASSERT_TRUE(spinUntil([&] { return rig.tray.setupPhase() == P::PhaseDirectDone; })) << engineLog();
    EXPECT_EQ(rig.tray.state(), int(P::Running));
    EXPECT_EQ(rig.tray.realPort(), int(rig.port));
    rig.tray.setupAction();
    EXPECT_EQ(rig.tray.setupPhase(), int(P::PhaseComplete));

    rig.tray.completeSetup();
    EXPECT_TRUE(settings.setupComplete);
    EXPECT_EQ(settings.setupCompletedCapabilities, 15);
    EXPECT_EQ(rig.tray.setupPhase(), int(P::PhaseNone));
    EXPECT_EQ(phases, (QList<int>{P::PhaseCapDone, P::PhaseInputDone, P::PhaseNetwork, P::PhaseNetworkBusy,
                                  P::PhaseNetworkDone, P::PhaseDirect, P::PhaseDirectBusy, P::PhaseDirectDone,
                                  P::PhaseComplete, P::PhaseNone}));
    ASSERT_TRUE(spinUntil([&] { return rig.tray.guideShow(); }));

    // The next engine leaves setup mode.
    EXPECT_FALSE(rig.tray.getArgs("x").contains("--setup-mode"));
    QSignalSpy quitReady(&rig.host, &EngineHost::quitReady);
    rig.host.quit(false);
    ASSERT_TRUE(spinUntil([&] { return !quitReady.isEmpty(); }, 10000));
    EXPECT_FALSE(rig.host.running());
}

}  // namespace

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    logPath() = TrayTest::startLog(TrayTest::root().path());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
