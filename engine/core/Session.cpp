#include "engine/core/Session.h"

#include "engine/base/EngineLog.h"
#include "engine/protocol/RfbProtocol.h"

#include <algorithm>
#include <exception>

namespace Tavro {

Session::Session(RfbProtocol* sessionProtocol, QObject* parent)
    : QThread(parent), protocol(sessionProtocol) {}

Session::~Session() {
    if (isRunning()) {
        if (protocol) protocol->stopRequested.store(true);
    }
    openGate();
    waitForEnd();
}

void Session::openGate() {
    {
        std::lock_guard<std::mutex> lock(mGateMutex);
        mGateOpen = true;
    }
    mGateOpened.notify_all();
}

void Session::waitForEnd() {
    wait();
    (void)mRunEnded.load(std::memory_order_acquire);
}

void Session::run() {
    if (!protocol) {
        mRunEnded.store(true, std::memory_order_release);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mGateMutex);
        mGateOpened.wait(lock, [this] { return mGateOpen; });
    }
    // The session thread serves one interactive client; Linux has no
    // quality-of-service class, so the thread keeps the inherited priority.
    try {
        protocol->start();
    } catch (const std::exception& e) {
        logErr(std::string("session ended in an exception: ") + e.what());
    } catch (...) {
        logErr("session ended in an unknown exception");
    }
    protocol->closeLink();
    mRunEnded.store(true, std::memory_order_release);
}

bool SessionRegistry::contains(const Session* session) const {
    return std::find(all.begin(), all.end(), session) != all.end();
}

bool SessionRegistry::isReady(const Session* session) const {
    return std::find(ready.begin(), ready.end(), session) != ready.end();
}

bool SessionRegistry::add(Session* session) {
    if (contains(session)) return false;
    all.push_back(session);
    return true;
}

bool SessionRegistry::markReady(Session* session) {
    if (!contains(session) || isReady(session)) return false;
    ready.push_back(session);
    return true;
}

bool SessionRegistry::remove(const Session* session) {
    const bool wasReady = isReady(session);
    ready.erase(std::remove(ready.begin(), ready.end(), session), ready.end());
    all.erase(std::remove(all.begin(), all.end(), session), all.end());
    return wasReady;
}

void SessionRegistry::clear() {
    ready.clear();
    all.clear();
}

}  // namespace Tavro
