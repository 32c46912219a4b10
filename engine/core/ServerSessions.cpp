// How the server turns links into sessions, and how sessions end.
#include "engine/core/EngineLog.h"
#include "engine/core/Global.h"
#include "engine/core/Server.h"
#include "engine/link/ILink.h"
#include "engine/link/ILinkListener.h"
#include "engine/mac/Input.h"
#include "engine/protocol/RfbProtocol.h"

#include <QRandomGenerator>

#include <chrono>

namespace Tavro {
namespace {

constexpr const char* KTag = "[Server] ";

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A recovery token: secure random, never 0.
uint64_t drawToken() {
    uint64_t token = 0;
    while (token == 0) token = QRandomGenerator::system()->generate64();
    return token;
}

}  // namespace

void Server::onConnection() {
    auto* listener = qobject_cast<ILinkListener*>(sender());
    if (!listener) return;
    ILink* link = listener->nextPendingConnection();
    if (!link) return;

    if (!mBus.hasCapture) {
        std::unique_ptr<SysCapture> capture = SysCapture::create();
        if (capture && capture->init()) {
            mBus.set(std::move(capture));
        } else {
            logErr("cannot init capture");
        }
    }

    if (GVyMode) link->setLittleEndian(true);
    // The protocol session builds its encoder store over the link's output
    // (JPEG quality GJPGQuality when set) and owns the link from here on.
    auto* protocol = new RfbProtocol(link, &mBus, this, std::make_unique<Input>(mInputHub));
    auto* session = new Session(protocol, this);
    link->adoptThread(session);

    const bool wasEmpty = mSessions.all.empty();
    mSessions.add(session);
    if (wasEmpty) syncPollingToSessions();

    uint64_t sessionId = mPresence.sessionIdOf(session);
    if (sessionId == 0) {
        sessionId = mPresence.nextSessionId();
        mPresence.sessionIds[session] = sessionId;
    }
    if (!mPresence.find(sessionId)) {
        SessionPresenceRegistry::Record record;
        record.sessionId = sessionId;
        record.revision = mPresence.nextRevision();
        mPresence.records[sessionId] = record;
    }
    SessionPresenceRegistry::Record* record = mPresence.find(sessionId);
    record->recoveryTokenHigh = drawToken();
    record->recoveryTokenLow = drawToken();
    protocol->presenceSessionId = sessionId;

    if (wasEmpty) {
        mOrientationFallbackTimer.stop();
        mOrientationKnown = false;
        mOrientationFromIntent = false;
    }

    connect(session, &QThread::finished, this, &Server::onSessionFinished);
    connect(protocol, &RfbProtocol::ready, this, [this, session] { onSessionReady(session); }, Qt::QueuedConnection);
    connect(protocol, &RfbProtocol::clientBacklightReceived, this, &Server::clientBacklightReceived);
    connect(protocol, &RfbProtocol::clientWarmthReceived, this, &Server::clientWarmthReceived);
    connect(protocol, &RfbProtocol::clientOrientationReceived, this, &Server::onClientOrientation);
    connect(protocol, &RfbProtocol::clientPanelRate, this, &Server::whenPanelRate);
    session->start(QThread::InheritPriority);
}

void Server::onSessionReady(Session* session) {
    if (!mSessions.markReady(session)) return;

    if (SessionPresenceRegistry::Record* record = mPresence.find(mPresence.sessionIdOf(session))) {
        if (!record->live) {
            record->live = true;
            record->state = 1;
            record->fallbackState = 1;
            record->revision = mPresence.nextRevision();
        }
    }

    if (GDisplayHelper && !GDisplayStandalone && mSessions.ready.size() == 1 &&
        !(mDisplay.backend && mDisplay.backend->isRunning())) {
        if (mOrientationKnown) {
            applyDisplayIntent(mDisplay.intent);
        } else if (!mOrientationFallbackTimer.isActive()) {
            mOrientationFallbackTimer.start();
        }
    }

    mCursorValid = false;
    mCursorClientSeen = false;
    mPointerSent = false;
    mVirtualCursorScale.store(-1.0);

    reconcilePresence("session-ready");
    postPresenceState(session, false);

    logOut(std::string(KTag) + "emit connected(), connectionCount=" + std::to_string(mSessions.ready.size()));
    emit connected();
}

void Server::onSessionFinished() {
    // Compared by address only: a queued finished may outlive its sender.
    QObject* from = sender();
    Session* session = nullptr;
    for (Session* candidate : mSessions.all) {
        if (candidate == from) session = candidate;
    }
    if (session) finishSession(session);
}

void Server::finishSession(Session* session) {
    const bool wasReady = mSessions.remove(session);
    const uint64_t sessionId = mPresence.sessionIdOf(session);
    SessionPresenceRegistry::Record* record = mPresence.find(sessionId);
    mReleaseDisplayNow = record && record->state == 5;

    std::string reason;
    if (wasReady && record && record->live && record->recoveryTokenHigh != 0 && record->recoveryTokenLow != 0 &&
        record->state >= 1 && record->state <= 4) {
        record->detached = true;
        record->leased = false;
        record->heartbeatDeadline = 0;
        record->recoveryDeadline = steadyMs() + KRecoveryWindowMs;
        if (record->state == 2 && (record->holdDeadline == 0 || record->recoveryDeadline < record->holdDeadline)) {
            record->holdDeadline = record->recoveryDeadline;
        }
        record->revision = mPresence.nextRevision();
        reason = "transport-recovery-open";
    } else {
        mPresence.records.erase(sessionId);
        reason = "transport-closed";
    }
    mPresence.sessionIds.erase(session);
    mStreamArms.erase(sessionId);
    mCursorClientSeen = false;

    if (GDisplayHelper && !GDisplayStandalone && mSessions.ready.empty()) {
        mOrientationFallbackTimer.stop();
        if (mSessions.all.empty()) mOrientationKnown = false;
    }

    reconcilePresence(reason);
    deleteSession(session);
    if (wasReady) emit disconnected();
    if (mSessions.all.empty()) syncPollingToSessions();
}

void Server::deleteSession(Session* session) {
    session->waitForEnd();
    delete session->protocol;
    session->protocol = nullptr;
    delete session;
}

void Server::onClientOrientation(bool isPortrait) {
    if (!mDisplay.backend || !mDisplay.backend->isRunning()) {
        mOrientationKnown = true;
        mClientPortrait = isPortrait;
        mOrientationFallbackTimer.stop();
    }
    emit clientOrientationReceived(isPortrait);
}

void Server::syncPollingToSessions() {
    if (mSessions.all.empty()) {
        mUpdateTimer->start(KIdleUpdateIntervalMs);
        mCursorTimer->stop();
        stopPointerFeed();
        return;
    }
    startPointerFeed();
    mUpdateTimer->start(mUpdateIntervalMs);
    const int interval = mCursorTimer->interval() > 0 ? mCursorTimer->interval() : KUpdateIntervalMs;
    if (!(mCursorTimer->isActive() && mCursorTimer->interval() == interval)) mCursorTimer->start(interval);
}

void Server::whenPanelRate(int hz) {
    if (hz < 1) return;
    const int ms = 1000 / hz;
    if (mCursorTimer->interval() == ms && mCursorTimer->isActive()) return;
    mCursorTimer->setInterval(ms);
    if (!mSessions.all.empty()) mCursorTimer->start(ms);
    logOut("pointer clock: " + std::to_string(hz) + "Hz (" + std::to_string(ms) + "ms)");
}

void Server::forEachSession(const std::function<void(RfbProtocol*)>& fn) {
    for (Session* session : mSessions.ready) {
        RfbProtocol* protocol = session->protocol;
        if (!protocol) continue;
        protocol->post([fn, protocol] { fn(protocol); });
    }
}

void Server::sendResolution(int w, int h) {
    forEachSession([w, h](RfbProtocol* protocol) {
        protocol->frameSize = Size{w, h};
        protocol->desktopSizePending = true;
        protocol->updateRequested = 1;
    });
}

void Server::disconnectClients() {
    const std::map<uint64_t, SessionPresenceRegistry::Record> snapshot = mPresence.records;
    for (const auto& [sessionId, copy] : snapshot) {
        if (copy.state == 5) continue;
        SessionPresenceRegistry::Record& record = mPresence.records[sessionId];
        ++record.proposalGeneration;
        if (record.proposalGeneration == 0) record.proposalGeneration = 1;
        record.state = 5;
        record.fallbackState = 5;
        record.detached = false;
        record.leased = false;
        record.hostEnded = true;
        record.holdDeadline = record.armDeadline = record.heartbeatDeadline = record.recoveryDeadline = 0;
        record.revision = mPresence.nextRevision();
        bool mapped = false;
        for (Session* session : mSessions.all) {
            if (mPresence.sessionIdOf(session) == sessionId) mapped = true;
        }
        if (!mapped) mPresence.records.erase(sessionId);
    }
    mReleaseDisplayNow = true;
    for (Session* session : mSessions.all) {
        const SessionPresenceRegistry::Record* record = mPresence.find(mPresence.sessionIdOf(session));
        if (record && record->hostEnded) {
            postPresenceState(session, false);
        } else if (session->protocol) {
            session->protocol->stopRequested.store(true);
        }
    }
    reconcilePresence("host-disconnect");
    QTimer::singleShot(KHostEndGraceMs, Qt::CoarseTimer, this, [this] {
        for (Session* session : mSessions.all) {
            const SessionPresenceRegistry::Record* record = mPresence.find(mPresence.sessionIdOf(session));
            if (record && record->hostEnded && session->protocol) session->protocol->stopRequested.store(true);
        }
    });
}

bool Server::hasUnendedSession() const {
    for (Session* session : mSessions.all) {
        const auto id = mPresence.sessionIds.find(session);
        if (id == mPresence.sessionIds.end()) return true;
        const auto record = mPresence.records.find(id->second);
        if (record == mPresence.records.end() || record->second.state != 5) return true;
    }
    return false;
}

}  // namespace Tavro
