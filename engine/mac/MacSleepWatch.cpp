#include "engine/mac/MacSleepWatch.h"

#include "platform/power/Power.h"
#include "platform/power/PowerSim.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace Tavro {
namespace {

namespace power = platform::power;

// Period of reading the power simulation file, when one is configured (ms).
constexpr int KSimPollMs = 100;

// Process-wide state; main thread only. Function-local statics so that they
// are destroyed at exit after every user.
MacSleepWatch::SleepHandler& willSleepHandler() {
    static MacSleepWatch::SleepHandler handler;
    return handler;
}
MacSleepWatch::ChangeHandler& changeHandler() {
    static MacSleepWatch::ChangeHandler handler;
    return handler;
}
power::NotificationPort* gPort = nullptr;
power::Notifier gNotifier = 0;
power::Connection gRootPort = 0;
bool gObserving = false;
QTimer* gSimPoll = nullptr;  // reads the simulation file while registered

// Power messages and workspace notifications run on the main thread, as the
// main run loop and the main operation queue deliver them.
void installMainDispatcher() {
    power::setMainDispatcher([](std::function<void()> work) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) {
            work();
            return;
        }
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    });
}

// Made for one will-sleep notification: the first call of any copy allows
// the power change on the connection current at the notification.
MacSleepWatch::AllowFunction makeAllow(power::Connection rootPort, intptr_t notification) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    return [once, rootPort, notification] {
        if (once->exchange(true)) return;
        power::allowPowerChange(rootPort, notification);
    };
}

void powerCallback(void*, uint32_t messageType, intptr_t argument) {
    switch (messageType) {
        case power::KMessageSystemWillSleep:
            if (willSleepHandler()) {
                // A copy: the handler may replace itself through start or stop.
                const MacSleepWatch::SleepHandler handler = willSleepHandler();
                handler(makeAllow(gRootPort, argument));
            } else {
                power::allowPowerChange(gRootPort, argument);
            }
            break;
        case power::KMessageCanSystemSleep:
            power::allowPowerChange(gRootPort, argument);
            break;
        default:
            break;
    }
}

void removeRegistration() {
    if (gNotifier != 0) {
        power::deregisterForSystemPower(&gNotifier);
        gNotifier = 0;
    }
    if (gPort) {
        power::destroyNotificationPort(gPort);
        gPort = nullptr;
    }
    if (gRootPort != 0) {
        power::closeService(gRootPort);
        gRootPort = 0;
    }
    delete gSimPoll;
    gSimPoll = nullptr;
}

// Another program may raise sleep and wake through the simulation file; it
// is read only when the test environment names a simulation folder.
void startSimPoll() {
    const char* dir = std::getenv("TAVRO_SIM_DIR");
    if (!dir || !*dir || !QCoreApplication::instance()) return;
    gSimPoll = new QTimer();
    QObject::connect(gSimPoll, &QTimer::timeout, [] { power::sim::pollSimFile(); });
    gSimPoll->start(KSimPollMs);
    power::sim::pollSimFile();
}

}  // namespace

void MacSleepWatch::start(SleepHandler handler) {
    installMainDispatcher();
    removeRegistration();
    willSleepHandler() = std::move(handler);
    gRootPort = power::registerForSystemPower(nullptr, &gPort, &powerCallback, &gNotifier);
    if (gRootPort != 0 && gPort) {
        power::addSourceToMainRunLoop(power::notificationPortRunLoopSource(gPort));
        startSimPoll();
        return;
    }
    std::fputs("could not register for sleep notifications\n", stderr);
    std::fflush(stderr);
    willSleepHandler() = nullptr;
}

void MacSleepWatch::stop() {
    removeRegistration();
    willSleepHandler() = nullptr;
}

void MacSleepWatch::watch(ChangeHandler handler) {
    installMainDispatcher();
    changeHandler() = std::move(handler);
    if (gObserving) return;
    gObserving = true;
    for (const power::WorkspaceEvent event :
         {power::WorkspaceEvent::WillSleep, power::WorkspaceEvent::DidWake}) {
        power::addWorkspaceObserver(event, [] {
            if (changeHandler()) {
                const ChangeHandler copy = changeHandler();
                copy();
            }
        });
    }
}

bool MacSleepWatch::registered() {
    return gRootPort != 0 && static_cast<bool>(willSleepHandler());
}

}  // namespace Tavro
