// How the server turns links into sessions, and how sessions end.
#include "engine/base/EngineLog.h"
#include "engine/base/Global.h"
#include "engine/core/Descriptors.h"
#include "engine/core/Server.h"
#include "engine/input/Input.h"
#include "engine/input/InputHub.h"
#include "engine/link/ILink.h"
#include "engine/link/ILinkListener.h"
#include "engine/mac/MacInput.h"
#include "engine/mac/PeerLinkAddress.h"
#include "engine/protocol/Clip.h"
#include "engine/protocol/RfbProtocol.h"

#include <algorithm>
#include <iterator>
#include <malloc.h>

namespace Tavro {
namespace {

constexpr const char* KTag = "[Server] ";

// The session has its place: it may serve its client from now on.
void letServe(Session* session) {
    if (RfbProtocol* protocol = session->protocol) protocol->post([protocol] { protocol->letServe(); });
}

}  // namespace

size_t Server::endingSessions() const {
    size_t ending = 0;
    for (const Session* session : mSessions.all)
        ending += session->protocol && session->protocol->stopRequested.load() ? 1 : 0;
    return ending;
}

namespace {

// The record of session while it lives: streaming, arming, or held with its
// heartbeats due in time; null otherwise.
const SessionPresenceRegistry::Record* liveRecord(const SessionPresenceRegistry& presence,
                                                  const Session* session, int64_t nowMs) {
    const SessionPresenceRegistry::Record* record = presence.find(presence.sessionIdOf(session));
    if (!record || record->detached || record->state < Presence::StateStreaming ||
        record->state > Presence::StateArming)
        return nullptr;
    return record->heartbeatDeadline == 0 || record->heartbeatDeadline > nowMs ? record : nullptr;
}

}  // namespace

bool Server::holdsTabletPresence(const Session* session) const {
    if (mTabletRecordId == 0 || mPresence.sessionIdOf(session) != mTabletRecordId) return false;
    return liveRecord(mPresence, session, steadyNowMs()) != nullptr;
}

bool Server::shownTabletHand(const Session* session) const {
    if (session->usb) return true;
    const RfbProtocol* protocol = session->protocol;
    if (protocol && protocol->lastInputNs.load(std::memory_order_relaxed) != 0) return true;
    const uint64_t id = mPresence.sessionIdOf(session);
    return id != 0 && mTabletHands.count(id) != 0;
}

bool Server::tabletProtected(const Session* session) const {
    if (!holdsTabletPresence(session) || !shownTabletHand(session)) return false;
    // A client whose system takes in nothing of what waits for it shows nothing.
    const RfbProtocol* protocol = session->protocol;
    const int64_t since = protocol ? protocol->takingNothingSinceNs.load(std::memory_order_relaxed) : 0;
    return since == 0 || (RfbProtocol::steadyClockNs() - since) / 1'000'000 < mTakingNothingMs;
}

bool Server::tabletRecoveryPending() const {
    const SessionPresenceRegistry::Record* record = mPresence.find(mTabletRecordId);
    return record && record->detached && record->recoveryDeadline > steadyNowMs() &&
           mTabletTouched.count(mTabletRecordId) != 0;
}

bool Server::tabletBarActive() const {
    return mTabletBarUntilMs != 0 && steadyNowMs() < mTabletBarUntilMs;
}

bool Server::showsPersonsHand(const Session* session) const {
    return session->usb ||
           (session->protocol && session->protocol->lastInputNs.load(std::memory_order_relaxed) != 0);
}

void Server::noteTabletHand(const Session* session) {
    const uint64_t id = mPresence.sessionIdOf(session);
    if (id == 0) return;
    if (shownTabletHand(session)) mTabletHands.insert(id);
    if (showsPersonsHand(session)) mTabletTouched.insert(id);
}

void Server::giveTabletRole(Session* session, const char* why) {
    const uint64_t id = mPresence.sessionIdOf(session);
    if (id == 0 || id == mTabletRecordId) return;
    mTabletRecordId = id;
    mTabletSinceNs = RfbProtocol::steadyClockNs();
    logOut(std::string(KTag) + "the tablet's role goes to session " + std::to_string(id) + " from " +
           (session->usb ? std::string("USB") : session->address) + ": " + why);
    passTabletRoleToInput();
}

void Server::noteTabletPresence(Session* session) {
    if (!session->presenceAccepted) {
        session->presenceAccepted = true;
        session->presenceAcceptedNs = RfbProtocol::steadyClockNs();
    }
    const SessionPresenceRegistry::Record* current = mPresence.find(mTabletRecordId);
    if (current && current->state != Presence::StateEnded) return;
    if (tabletBarActive() && !showsPersonsHand(session)) return;
    giveTabletRole(session, "its presence exchange was accepted while nobody held the role");
}

void Server::followTabletRole() {
    // What each record showed of the tablet's hand outlives the session that
    // showed it (a recovery keeps it); records that are gone take theirs along.
    for (std::set<uint64_t>* shown : {&mTabletHands, &mTabletTouched}) {
        for (auto it = shown->begin(); it != shown->end();)
            it = mPresence.find(*it) ? std::next(it) : shown->erase(it);
    }
    for (const Session* session : mSessions.all)
        noteTabletHand(session);

    const SessionPresenceRegistry::Record* current = mPresence.find(mTabletRecordId);
    const bool vacant = !current || current->state == Presence::StateEnded;
    // Kept through the holder's recovery window.
    if (!vacant && current->detached) return;
    const int64_t now = steadyNowMs();
    const bool barred = tabletBarActive();
    Session* holder = nullptr;
    for (Session* session : mSessions.all) {
        if (!vacant && mPresence.sessionIdOf(session) == mTabletRecordId) holder = session;
    }
    const int64_t holderMark =
        holder && holder->protocol
            ? std::max(holder->protocol->lastInputNs.load(std::memory_order_relaxed), mTabletSinceNs)
            : 0;
    Session* best = nullptr;
    int64_t bestInput = 0;
    for (Session* session : mSessions.ready) {
        RfbProtocol* protocol = session->protocol;
        if (session == holder || session->trial || !session->presenceAccepted || !protocol ||
            protocol->stopRequested.load() || (barred && !showsPersonsHand(session)) ||
            !liveRecord(mPresence, session, now))
            continue;
        const int64_t input = protocol->lastInputNs.load(std::memory_order_relaxed);
        if (holder) {
            if (input > holderMark && input > bestInput) best = session, bestInput = input;
        } else if (!vacant) {
            continue;  // the holder's record lives on without a session of its own
        } else if (!best || input > bestInput ||
                   (input == bestInput && session->presenceAcceptedNs < best->presenceAcceptedNs)) {
            best = session, bestInput = input;
        }
    }
    if (best)
        giveTabletRole(best, holder ? "its client's input is newer than the holder's"
                                    : "it has an accepted presence exchange and nobody held the role");
}

std::vector<Admission::Place> Server::admissionPlaces() const {
    const int64_t now = RfbProtocol::steadyClockNs();
    std::vector<Admission::Place> places;
    places.reserve(mSessions.all.size());
    for (const Session* session : mSessions.all) {
        const RfbProtocol* protocol = session->protocol;
        Admission::Place place;
        place.session = session;
        place.host = session->host;
        place.usb = session->usb;
        place.ending = !protocol || protocol->stopRequested.load();
        place.stage = session->trial               ? Admission::Place::Stage::Trial
                      : mSessions.isReady(session) ? Admission::Place::Stage::Session
                                                   : Admission::Place::Stage::Handshake;
        place.tablet = tabletProtected(session);
        const uint64_t id = mPresence.sessionIdOf(session);
        // Once the tablet's link was lost, only what the person had touched
        // by then: input sent since proves nothing against its reclaim.
        place.touched = session->usb ||
                        (mTabletLostAfter != 0 ? mTouchedAtTabletLoss.count(id) != 0
                                               : showsPersonsHand(session) || mTabletTouched.count(id) != 0);
        place.sinceTabletLost = mTabletLostAfter != 0 && session->serial > mTabletLostAfter;
        if (protocol) {
            place.answered = protocol->clientAnswered.load(std::memory_order_relaxed);
            // Waiting for the server: it prepares the display, or has yet to
            // place a session whose handshake is done (a trial is placed).
            place.serverAtWork =
                protocol->handshakeClockNs.load(std::memory_order_relaxed) == RfbProtocol::KServerAtWork ||
                (protocol->handshakeDone.load() && !session->trial);
            place.ageMs = protocol->handshakeAgeMs();
            place.silentMs = (now - protocol->lastWorkNs.load(std::memory_order_relaxed)) / 1'000'000;
            const int64_t worked = protocol->workedNs.load(std::memory_order_relaxed);
            place.workedMs = worked != 0 ? (now - worked) / 1'000'000 : -1;
        }
        places.push_back(place);
    }
    return places;
}

void Server::endForAdmission(const void* session, const std::string& why) {
    for (Session* candidate : mSessions.all) {
        if (candidate != session || !candidate->protocol) continue;
        candidate->protocol->stopRequested.store(true);
        logLimited(false, std::string(KTag) + why);
    }
}

std::string Server::descriptorRefusal() const {
    const long long free = freeDescriptors();
    if (free >= 0 && free < KDescriptorReserve)
        return "only " + std::to_string(free) + " file descriptors left";
    return {};
}

bool Server::placeReadySession(Session* session) {
    RfbProtocol* protocol = session->protocol;
    if (session->usb || !protocol) return true;
    const bool mayBeTablet = protocol->claimsRecovery.load() && tabletRecoveryPending();
    const Admission::Decision decision =
        Admission::place(admissionPlaces(), session, mayBeTablet, mAdmissionLimits);
    switch (decision.kind) {
        case Admission::Decision::Kind::Refuse:
            protocol->stopRequested.store(true);
            logLimited(true, std::string(KTag) + "refusing the connection from " + session->address +
                                 " after its handshake: " + decision.refusal);
            return false;
        case Admission::Decision::Kind::Trial:
            // Every place is taken while the tablet's session waits for its
            // connection: this may be the tablet, which only its recovery
            // claim can show. Until then it holds a handshake place, sees no
            // picture and acts on nothing of its client's but that claim and
            // what a handshake may send, which the woken session now reads.
            session->trial = true;
            session->trialDeadlineMs = steadyNowMs() + KTrialMs;
            protocol->onTrial.store(true);
            protocol->post([] {});
            logLimited(false, std::string(KTag) + "holding " + session->address + " on trial for " +
                                  std::to_string(KTrialMs) +
                                  " ms, unserved: it keeps a place only by reclaiming the tablet's session");
            return true;
        case Admission::Decision::Kind::Admit:
            for (const Admission::Ending& ending : decision.endings)
                endForAdmission(ending.session, ending.why);
            protocol->onTrial.store(false);
            return true;
    }
    return true;
}

void Server::placeTrialSession(Session* session) {
    if (!session->trial) return;
    const Admission::Decision room =
        Admission::roomForTablet(admissionPlaces(), session->host, mAdmissionLimits);
    if (room.kind != Admission::Decision::Kind::Admit) {
        logLimited(false, std::string(KTag) + "the connection from " + session->address +
                              " reclaimed the tablet's session, and no session gives way for it: " +
                              room.refusal + "; it is weighed as any newcomer");
        return;
    }
    for (const Admission::Ending& ending : room.endings)
        endForAdmission(ending.session, ending.why);
    session->trial = false;
    if (session->protocol) session->protocol->onTrial.store(false);
    logLimited(false, std::string(KTag) + "the connection from " + session->address +
                          " reclaimed the tablet's session and keeps its place");
    letServe(session);
}

void Server::endOverdueTrials() {
    const bool pending = tabletRecoveryPending();
    const int64_t now = steadyNowMs();
    const std::vector<Session*> all = mSessions.all;
    for (Session* session : all) {
        if (!session->trial || !session->protocol || session->protocol->stopRequested.load()) continue;
        if (pending && now < session->trialDeadlineMs) continue;
        // Over: a place found now is taken as any newcomer's would be.
        const Admission::Decision decision =
            Admission::place(admissionPlaces(), session, false, mAdmissionLimits);
        if (decision.kind == Admission::Decision::Kind::Admit) {
            for (const Admission::Ending& ending : decision.endings)
                endForAdmission(ending.session, ending.why);
            session->trial = false;
            session->protocol->onTrial.store(false);
            serveReadySession(session);
            continue;
        }
        session->protocol->stopRequested.store(true);
        logLimited(true,
                   std::string(KTag) + "ending the connection from " + session->address +
                       ", let in to reclaim the tablet's session, which found no place as a newcomer: " +
                       decision.refusal);
    }
}

void Server::logLimited(bool isError, const std::string& line) {
    mConnectionLog.write(line, isError ? &logErr : &logOut);
}

void Server::reportHeldLogLines() {
    mConnectionLog.reportEnded([](const std::string& line) { logErr(std::string(KTag) + line); });
}

void Server::onConnection() {
    auto* listener = qobject_cast<ILinkListener*>(sender());
    if (!listener) return;
    // While as many sessions are still ending as the server may hold, new
    // links wait in their listener (a TCP listener stops accepting once it
    // holds a few, and the kernel queues the rest): threads cannot pile up
    // during a burst of connections, and nobody is turned away for a moment's
    // backlog. finishSession() takes them once sessions have ended.
    if (endingSessions() >= size_t(KMaxSessions)) {
        mLinksWaiting = true;
        return;
    }
    takeConnection(listener);
}

void Server::takeWaitingConnections() {
    if (!mLinksWaiting) return;
    mLinksWaiting = false;
    for (ILinkListener* listener : mListeners) {
        while (endingSessions() < size_t(KMaxSessions)) {
            if (!takeConnection(listener)) break;
        }
        if (endingSessions() >= size_t(KMaxSessions)) {
            mLinksWaiting = true;
            return;
        }
    }
}

bool Server::takeConnection(ILinkListener* listener) {
    ILink* link = listener->nextPendingConnection();
    if (!link) return false;

    const std::string address = link->peerAddress().toStdString();
    const bool usb = !link->isTcpLink();
    const QString peer = link->peerAddress();
    const std::string host =
        usb ? std::string()
            : Admission::hostKey(peer, mLinkAddressLookup ? mLinkAddressLookup(peer) : peerLinkAddress(peer));
    std::string refusal = descriptorRefusal();
    Admission::Decision decision;
    if (refusal.empty()) {
        decision = Admission::admit(admissionPlaces(), host, usb, tabletRecoveryPending(), mAdmissionLimits);
        if (decision.kind == Admission::Decision::Kind::Refuse) refusal = decision.refusal;
    }
    if (!refusal.empty()) {
        logLimited(
            true, std::string(KTag) + "refusing connection from " + (usb ? "USB" : address) + ": " + refusal);
        link->abort();
        delete link;
        return true;
    }
    for (const Admission::Ending& ending : decision.endings)
        endForAdmission(ending.session, ending.why);

    // The capture back end is made off this thread, which greets clients:
    // making one waits for the capture service.
    if (!mBus.hasCapture) startCapture(CaptureStartKind::FirstClient, CaptureStart::Plan{}, Size{});

    if (GVyMode) link->setLittleEndian(true);
    // The protocol session builds its encoder store over the link's output
    // (JPEG quality GJPGQuality when set) and owns the link from here on.
    // Every connection prepares the shared injector again (it tolerates
    // repeated calls); a false result changes nothing.
    std::shared_ptr<InputHub> hub = mInputHub ? mInputHub : std::make_shared<InputHub>(makePlatformInput());
    {
        std::lock_guard<std::mutex> lock(hub->mutex);
        hub->platform->init();
    }
    auto* protocol = new RfbProtocol(link, &mBus, this, std::make_unique<Input>(std::move(hub)));
    if (GClip) protocol->clip = new Clip(&link->output(), protocol);
    auto* session = new Session(protocol, this);
    session->address = address;
    session->host = host;
    session->usb = usb;
    session->serial = ++mSessionSerial;
    protocol->handshakeDeadlineMs = mHandshakeMs;
    protocol->waitsForPlace = true;
    if (decision.kind == Admission::Decision::Kind::Trial) {
        // Every session place is taken and none may give way, while the
        // tablet's session waits for its connection: this may be the tablet,
        // which announces its claim in its ClientInit.
        protocol->onTrial.store(true);
        logLimited(false,
                   std::string(KTag) + "letting " + address +
                       " into its handshake only to reclaim the tablet's session: every session is taken");
    }
    // The thread starts first and waits at its gate; only a thread that
    // exists gets the link. Without one (no threads or memory left) this one
    // connection is refused and the server carries on.
    session->start(QThread::InheritPriority);
    if (!session->isRunning() && !session->isFinished()) {
        logLimited(true, std::string(KTag) + "refusing connection from " + link->peerAddress().toStdString() +
                             ": cannot start a session thread");
        delete session;
        delete protocol;
        return true;
    }
    link->adoptThread(session);

    const bool wasEmpty = mSessions.all.empty();
    mSessions.add(session);
    if (wasEmpty) syncPollingToSessions();

    uint64_t sessionId = mPresence.sessionIdOf(session);
    if (sessionId == 0) {
        sessionId = mPresence.nextSessionId();
        mPresence.sessionIds[session] = sessionId;
    }
    SessionPresenceRegistry::Record* record = mPresence.find(sessionId);
    if (!record) record = &mPresence.create(sessionId);
    record->recoveryTokenHigh = SessionPresenceRegistry::drawToken();
    record->recoveryTokenLow = SessionPresenceRegistry::drawToken();
    protocol->presenceSessionId = sessionId;
    protocol->recoveryTokenHigh = record->recoveryTokenHigh;
    protocol->recoveryTokenLow = record->recoveryTokenLow;

    if (wasEmpty) {
        mOrientationFallbackTimer.stop();
        mOrientationKnown = false;
        mOrientationFromIntent = false;
    }

    connect(session, &QThread::finished, this, &Server::onSessionFinished);
    connect(
        protocol, &RfbProtocol::ready, this, [this, session] { onSessionReady(session); },
        Qt::QueuedConnection);
    connect(protocol, &RfbProtocol::clientBacklightReceived, this, &Server::clientBacklightReceived);
    connect(protocol, &RfbProtocol::clientWarmthReceived, this, &Server::clientWarmthReceived);
    connect(protocol, &RfbProtocol::clientOrientationReceived, this, &Server::onClientOrientation);
    connect(protocol, &RfbProtocol::clientPanelRate, this, &Server::whenPanelRate);
    connect(
        protocol, &RfbProtocol::presenceProposal, this,
        [this, session](quint64 generation, int request) {
            onPresenceProposal(session, generation, request);
        },
        Qt::QueuedConnection);
    connect(
        protocol, &RfbProtocol::presenceHeartbeat, this,
        [this, session](quint64 sequence) { onPresenceHeartbeat(session, sequence); }, Qt::QueuedConnection);
    connect(
        protocol, &RfbProtocol::screenReported, this,
        [this, session](int screen, int flags) { onScreenReported(session, screen, flags); },
        Qt::QueuedConnection);
    connect(
        protocol, &RfbProtocol::streamPresented, this,
        [this, session](quint64 generation, quint64 epoch) { onStreamPresented(session, generation, epoch); },
        Qt::QueuedConnection);
    connect(
        protocol, &RfbProtocol::presenceRecoveryClaim, this,
        [this, session](quint64 id, quint64 high, quint64 low, quint64 generation, int request) {
            onPresenceRecoveryClaim(session, id, high, low, generation, request);
        },
        Qt::QueuedConnection);
    session->openGate();
    return true;
}

void Server::onSessionReady(Session* session) {
    if (!mSessions.contains(session)) return;
    // A claim of the tablet's session, made during its setup, has placed it.
    if (mSessions.isReady(session)) return letServe(session);
    if (!placeReadySession(session)) return;
    // On trial it is served only once its claim has been accepted.
    if (session->trial) return;
    serveReadySession(session);
}

void Server::prepareForReadySession() {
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
}

void Server::serveReadySession(Session* session) {
    letServe(session);
    if (!mSessions.markReady(session)) return;

    mPresence.markLive(mPresence.sessionIdOf(session));
    prepareForReadySession();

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
    const uint64_t sessionId = mPresence.sessionIdOf(session);
    // Its record may wait for a recovery, which keeps what it showed.
    noteTabletHand(session);
    const bool wasReady = mSessions.remove(session);
    SessionPresenceRegistry::Record* record = mPresence.find(sessionId);
    mReleaseDisplayNow = record && record->state == 5;

    std::string reason;
    if (wasReady && mPresence.openRecoveryWindow(sessionId, steadyNowMs())) {
        reason = "transport-recovery-open";
        if (sessionId == mTabletRecordId) {
            mTabletLostAfter = mSessionSerial;
            for (const Session* other : mSessions.all)
                noteTabletHand(other);
            mTouchedAtTabletLoss = mTabletTouched;
        }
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
    takeWaitingConnections();
}

void Server::deleteSession(Session* session) {
    session->waitForEnd();
    delete session->protocol;
    session->protocol = nullptr;
    delete session;
    // The session's encoders and buffers went back to malloc's arenas, which
    // keep the pages: give them back, so that an engine whose clients come
    // and go does not keep what every past session's encoders needed. The
    // shared compressing threads free their scratch only when they leave,
    // idle, a little later: the timer gives that back too.
    malloc_trim(0);
    mTrimTimer.start();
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
    // What Disconnect ends cannot take the tablet's role back by coming
    // again, from any address: for a while the role goes only to a client
    // that shows the person's hand.
    mTabletBarUntilMs = steadyNowMs() + KTabletBarMs;
    logOut(std::string(KTag) + "for " + std::to_string(KTabletBarMs / 60000) +
           " minutes the tablet's role goes only to a client whose input reaches the computer or that comes "
           "over USB");
    mTabletRecordId = 0;
    mPresence.endAllByHost();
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
            if (record && record->hostEnded && session->protocol)
                session->protocol->stopRequested.store(true);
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
