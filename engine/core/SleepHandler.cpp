#include "engine/core/SleepHandler.h"

#include "engine/audio/RemoteMicEngine.h"
#include "engine/base/EngineLog.h"
#include "engine/core/Server.h"

#include <QElapsedTimer>
#include <QTimer>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Tavro {
namespace {

constexpr const char* KTag = "[host] ";

// Under the engine's lock: a running stream drops its queued packets and
// restarts its decoder; then the playout worker is woken.
void resyncMicrophone(RemoteMicEngine& engine) {
    {
        std::lock_guard lock(engine.stateLock);
        if (engine.hasStreamOwnerLocked()) engine.resyncLocked();
    }
    engine.wake.notify_all();
}

}  // namespace

void handleWillSleep(Server* server, const MacSleepWatch::AllowFunction& allow) {
    if (!server || !server->presence().aggregate(server->steadyNowMs()).streaming) {
        if (allow) allow();
        return;
    }
    logOut(std::string(KTag) + "the Mac is going to sleep during a session; ending it");
    server->disconnectClients();

    // The timer belongs to the server, so a server destroyed while waiting
    // takes the check with it (the system then stops waiting for this
    // process's answer when its connection closes).
    // The wait is measured on the monotonic clock from now: on a busy
    // machine checks come late or not at all, and counting them would hold
    // sleep back for longer than the limit.
    auto* timer = new QTimer(server);
    QElapsedTimer waited;
    waited.start();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, server, waited, allow] {
        if (!server->sessions().ready.empty() && waited.elapsed() < KSleepWaitMs) return;
        timer->stop();
        timer->deleteLater();
        if (allow) allow();
    });
    timer->start(KSleepCheckMs);
}

MacSleepWatch::SleepHandler makeSleepHandler(Server* server) {
    return [server](MacSleepWatch::AllowFunction allow) { handleWillSleep(server, allow); };
}

MacSleepWatch::ChangeHandler makeWakeHandler(std::weak_ptr<RemoteMicEngine> mic) {
    return [mic = std::move(mic)] {
        const std::shared_ptr<RemoteMicEngine> engine = mic.lock();
        if (!engine) return;
        resyncMicrophone(*engine);
    };
}

}  // namespace Tavro
