#include "engine/core/Engine.h"

#include "engine/audio/MacBrokerVirtualMicTransport.h"
#include "engine/audio/MacDefaultInput.h"
#include "engine/audio/MacDefaultInputController.h"
#include "engine/audio/RemoteMicEngine.h"
#include "engine/audio/VirtualMicAvailability.h"
#include "engine/audio/VirtualMicSink.h"
#include "engine/base/EngineLog.h"
#include "engine/base/Global.h"
#include "engine/core/CrashHandler.h"
#include "engine/core/Descriptors.h"
#include "engine/core/Options.h"
#include "engine/core/Server.h"
#include "engine/core/SleepHandler.h"
#include "engine/core/TrayChannel.h"
#include "engine/core/UsbBench.h"
#include "engine/core/UsbProbe.h"
#include "engine/link/Beacon.h"
#include "engine/link/TcpLinkListener.h"
#include "engine/link/UsbAoaHost.h"
#include "engine/link/UsbLinkListener.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/mac/MacClip.h"
#include "engine/mac/MacInput.h"
#include "engine/mac/MacSleepWatch.h"
#include "engine/mac/StaleCaptureObjects.h"
#include "engine/mac/WindowServer.h"
#include "shared/MacPermissions.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QMetaObject>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

constexpr const char* KHostTag = "[host] ";
constexpr const char* KAppName = "Tavro server";
constexpr const char* KOrganisation = "Orvane";
constexpr const char* KOrganisationDomain = "orvane.example";
constexpr const char* KVersion = KProductVersion;
constexpr const char* KWebAddress = "https://mirror.orvane.example";
constexpr int KBannerWidth = 50;
constexpr int KSettleSleepMs = 100;  // between the two event passes of the orderly stop

Server* gServer = nullptr;
Beacon* gBeacon = nullptr;
QLocalSocket* gIpcSocket = nullptr;  // the tray channel; null without one
TrayChannel* gTray = nullptr;        // owns gIpcSocket; null without --ipc or after ten failed attempts
std::atomic<bool> GShutdownRequested{false};
std::atomic<int32_t> GCtrlCCount{0};
std::atomic<bool> GCleaning{false};
std::atomic<bool> GCleaned{false};

void signalHandler(int signal) {
    if (signal == SIGTERM || signal == SIGINT) GShutdownRequested.store(true);
}

void setSignal(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// One line to the tray. Without a tray channel nothing is sent.
void sendToTray(const std::string& line) {
    if (gTray) gTray->send(QString::fromStdString(line));
}

void watchdogThread() {
    std::this_thread::sleep_for(std::chrono::seconds(KShutdownWatchdogSeconds));
    if (GCleaning.load() && !GCleaned.load()) {
        logErr("");
        logErr("shutdown taking too long so forcing exit!");
        exitNow(1);
    }
}

// Runs every KShutdownPollMs on the main thread; also re-entrantly while the
// orderly stop processes pending events.
void shutdownPoll() {
    if (!GShutdownRequested.exchange(false)) return;
    const int32_t previous = GCtrlCCount.fetch_add(1);
    if (!GCleaning.load()) {
        GCleaning.store(true);
        logOut("");
        logOut("shutting down...");
        std::thread(watchdogThread).detach();
        if (gBeacon) gBeacon->stop();
        if (gServer) gServer->stop();
        // A timer does not re-enter its own slot, so each event pass gets
        // the poll posted: a request that arrives meanwhile is seen there.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &shutdownPoll, Qt::QueuedConnection);
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(KSettleSleepMs));
        QMetaObject::invokeMethod(QCoreApplication::instance(), &shutdownPoll, Qt::QueuedConnection);
        QCoreApplication::processEvents();
        GCleaned.store(true);
        logOut("done!");
        // Queued log and trace lines are flushed before the process ends
        // without destructors or exit handlers.
        exitNow(0);
    } else if (previous > 0) {
        logOut("");
        logOut("force quit (second ctrl+c)!");
        exitNow(1);
    }
}

// Each client costs descriptors; the soft limit is often far below the hard
// one, so the engine takes what it may.
void raiseDescriptors() {
    long long was = 0;
    const long long now = raiseDescriptorLimit(&was);
    if (now > was && was > 0)
        logOut("descriptor limit raised (was " + std::to_string(was) + ", now " + std::to_string(now) + ")");
}

// Whether screen capture is allowed. Setup mode asks the system's preflight
// only; serving asks the capture back end's probe.
bool capturePermission(bool setupMode) {
    if (!setupMode) return SysCapture::checkPermission();
    const CapturePermissionCalls& calls = loadedPermissionCalls();
    return calls.preflight ? calls.preflight() : true;
}

void printBanner() {
    const std::string rule(KBannerWidth, '=');
    logOut(rule);
    logOut(std::string("  Tavro server v") + KVersion + (GUsbMode ? " [TCP+USB]" : ""));
    logOut(std::string("  ") + KWebAddress);
    logOut(rule);
}

}  // namespace

bool raiseEnginePriority(int* was) {
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, 0);
    if (before == -1 && errno != 0) return false;
    if (was) *was = before;
    for (const int now : {-10, -5}) {
        if (setpriority(PRIO_PROCESS, 0, now) == 0) {
            logOut("process priority raised (was " + std::to_string(before) + ", now " + std::to_string(now) +
                   ")");
            return true;
        }
    }
    return false;
}

int runEngine(int argc, char** argv) {
    vyInstallCrashHandler();
    setenv("OPENSSL_CONF", "", 1);
    setenv("OPENSSL_security_level", "0", 1);

    // The default argument list outlives the application object, which keeps
    // pointers into it.
    static std::vector<std::string> injectedArgStorage;
    static std::vector<char*> injectedArgv;
    static int appArgc = 0;
    appArgc = argc;
    char** appArgv = argv;
    injectedArgStorage =
        defaultArguments(argc, argc > 0 ? argv[0] : "TavroServer", isatty(STDIN_FILENO) != 0);
    if (!injectedArgStorage.empty()) {
        injectedArgv.clear();
        for (std::string& arg : injectedArgStorage)
            injectedArgv.push_back(arg.data());
        injectedArgv.push_back(nullptr);
        appArgc = int(injectedArgStorage.size());
        appArgv = injectedArgv.data();
    }

    // A lost X server ends the engine with one line, whichever of its
    // connections notices first.
    installWindowServerLossAction();
    // Under X the clipboard needs Qt's graphical application.
    const std::unique_ptr<QCoreApplication> application = makeEngineApplication(appArgc, appArgv);
    QCoreApplication::setApplicationName(KAppName);
    QCoreApplication::setOrganizationName(KOrganisation);
    QCoreApplication::setOrganizationDomain(KOrganisationDomain);
    QCoreApplication::setApplicationVersion(KVersion);

    EngineOptions options;
    int status = 0;
    const bool goOn = options.process(QCoreApplication::arguments(), std::cout, std::cerr, &status);
    std::cout.flush();
    std::cerr.flush();
    if (!goOn) return status;
    const StartupOptions startup = options.startupOptions();
    UsbLog::GLevel = startup.usbDebugLevel;

    if (startup.usbProbe) return usbProbe(startup.usbProbeClaim);
    if (startup.usbBench) return usbBench(startup.usbBenchSeconds, startup.usbBenchFrameKib);

    // Without a world to keep the simulated Mac in, the engine would serve
    // made-up defaults: it says so once and serves nothing.
    if (const std::string unusable = unusableWorldLine(); !unusable.empty()) {
        logErr(unusable);
        return 1;
    }

    raiseEnginePriority();
    raiseDescriptors();

    const bool parsed = options.parseCommandLineArgs(std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    if (!parsed) return 1;

    int port = 0;
    std::string error;
    if (!parsePort(startup.port, &port, &error)) {
        logErr(error);
        return 1;
    }
    // An X display that does not answer is served by nothing: the person
    // learns at once what the clients will see instead.
    const std::string unanswered = unansweredDisplayLine(GTestPattern);
    if (!unanswered.empty()) logErr(unanswered);
    // A screen whose pixels the capture cannot convert would be served as
    // an empty picture: the engine says so once and serves nothing.
    const std::string refused = refusedScreenLine(GTestPattern);
    if (!refused.empty()) {
        logErr(refused);
        return 1;
    }

    setSignal(SIGINT, startup.hasIpc ? SIG_IGN : &signalHandler);
    setSignal(SIGTERM, &signalHandler);

    QTimer shutdownTimer;
    QObject::connect(&shutdownTimer, &QTimer::timeout, &shutdownPoll);
    shutdownTimer.start(KShutdownPollMs);

    // The tray channel (--ipc) connects here; without one the engine serves
    // without status lines and gIpcSocket stays null.
    std::unique_ptr<TrayChannel> tray;
    if (startup.hasIpc) {
        tray = std::make_unique<TrayChannel>(TrayEngineState{}, TraySystemCalls{});
        if (tray->connectToTray(startup.ipc)) {
            gTray = tray.get();
            gIpcSocket = tray->socket();
        } else {
            tray.reset();
        }
    }

    const bool setupMode = startup.setupMode;
    bool serverStarted = false;
    bool permission = true;
    QTimer permissionPoll;
    if (GDisplayHelper) {
        permission = capturePermission(setupMode);
        QObject::connect(&permissionPoll, &QTimer::timeout, [&permission, &permissionPoll] {
            if (!SysCapture::checkPermission()) return;
            permission = true;
            permissionPoll.stop();
            logOut("screen capture granted");
            sendToTray("CAP_GRANTED");
        });
        if (!setupMode && !permission) {
            logOut("screen recording permission not yet granted");
            MacPermissions::requestCapture();
            sendToTray("CAP_WAITING");
            permissionPoll.start(KPermissionPollMs);
        } else if (setupMode) {
            if (permission) {
                sendToTray("CAP_GRANTED");
            } else {
                logOut("screen recording permission not yet granted");
                sendToTray("CAP_NEEDED");
            }
            sendToTray("INPUT_GRANTED");
        }
    } else if (setupMode) {
        sendToTray("INPUT_GRANTED");
    }

    installCaptureFactory();
    // Segments and socket folders of engines of this user that ended
    // without cleaning up (a crash, kill -9) are removed before this one
    // makes its own.
    removeStaleCaptureObjects();
    MacInput::keepNoPostedRecord();
    // The tablet's microphone goes into the shared audio ring that the audio
    // broker hands out; while it plays, the default-input controller makes
    // the virtual microphone the default input (policy from the option, the
    // tray may change it later).
    MacDefaultInput::instance().setPolicy(startup.remoteMicKeepSelected ? MacDefaultInput::KeepSelected
                                                                        : MacDefaultInput::FollowUser);
    // Whether the virtual microphone could open is asked of the broker on a
    // thread of its own: the status lines and the sessions' offers read its
    // last answer, and never wait for a broker that does not answer.
    auto micTransport = std::make_shared<MacBrokerVirtualMicTransport>(productionHooks());
    auto micSink = std::make_shared<VirtualMicSink>(micTransport, &MacDefaultInputController::instance(),
                                                    VirtualMicSink::Clock{},
                                                    std::make_shared<VirtualMicAvailability>(micTransport));
    auto server = std::make_unique<Server>(port, nullptr, std::move(micSink));
    gServer = server.get();
    server->setServedScreen(&servedScreenText);
    if (RemoteMicEngine* mic = server->remoteMic()) mic->setEchoCancellation(startup.remoteMicEchoCancel);

    if (startup.hasInitialDisplay) {
        InitialDisplay initial;
        if (!parseInitialDisplay(startup.initialDisplay, &initial, &error)) {
            logErr(error);
            gServer = nullptr;
            return 1;
        }
        DisplayIntent intent;
        intent.sequence = 1;
        intent.origin = "process-start";
        intent.enabled = initial.enabled;
        intent.width = initial.width;
        intent.height = initial.height;
        intent.hidpi = initial.hidpi;
        intent.mirror = initial.mirror;
        intent.scale = initial.scale;
        server->applyDisplayIntent(intent);
    }

    server->addListener(new TcpLinkListener());
    UsbLinkListener* usbListener = nullptr;
    if (GUsbMode) {
        // The tablet learns what kind of computer this is and the name the
        // LAN beacon announces from the accessory identity strings.
        Aoa::identityDescription() = Beacon::localKind().toStdString();
        Aoa::identityMatchKey() = Beacon::localName().toStdString();
        usbListener = new UsbLinkListener();
        server->addListener(usbListener);
    }

    auto beacon = std::make_unique<Beacon>(port);

    if (setupMode || !permission) {
        logOut(std::string(KHostTag) + (setupMode ? "setup" : "permission") +
               " mode - waiting for IPC commands");
    } else {
        printBanner();
        if (!server->start()) {
            logErr("failed to start server");
            sendToTray("PORT_CONFLICT " + std::to_string(port));
            beacon.reset();
            gServer = nullptr;
            server.reset();
            return 1;
        }
        serverStarted = true;
        logOut("");
        if (GVyMode) {
            beacon->start();
            gBeacon = beacon.get();
        }
    }

    if (gTray) {
        TrayEngineState trayState;
        trayState.server = server.get();
        trayState.usb = usbListener;
        trayState.beacon = beacon.get();
        trayState.runningBeacon = &gBeacon;
        trayState.capturePermission = &permission;
        trayState.serverStarted = &serverStarted;
        trayState.permissionPoll = &permissionPoll;
        trayState.port = port;
        trayState.shuttingDown = &GCleaning;
        gTray->setEngineState(trayState);
        gTray->setBanner(&printBanner);
        gTray->startStatus(setupMode);
    } else {
        // Without a tray channel a stream arm completes at once.
        TrayChannel::connectArmWithoutChannel(server.get());
    }

    // The sleep handler ends streaming sessions before the computer sleeps.
    MacSleepWatch::start(makeSleepHandler(server.get()));

    const int result = application->exec();
    MacSleepWatch::stop();
    gServer = nullptr;
    gIpcSocket = nullptr;
    gTray = nullptr;
    gBeacon = nullptr;
    tray.reset();
    beacon.reset();
    server.reset();
    return result;
}

}  // namespace Tavro
