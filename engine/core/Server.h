#pragma once
// The engine's central object: owns everything that outlives one client (the
// frame bus and its frames, the shared input hub, the remote-microphone
// engine, the display controller, the clipboard back end, the sessions and
// their presence records, the update, cursor and capture-restart clocks),
// accepts links from its listeners and runs one session thread per client.
//
// Threads: a QObject of the engine's main thread; every public operation,
// slot and timer runs there, except the ServerHooks calls, which session
// threads make (see ServerHooks.h), the pointer-feed thread, and the making
// of capture back ends, on a thread of its own (CaptureStart.h).

#include "engine/base/CaptureTarget.h"
#include "engine/base/PresenceState.h"
#include "engine/base/ServerHooks.h"
#include "engine/core/CaptureStart.h"
#include "engine/core/Session.h"
#include "engine/core/SessionAdmission.h"
#include "engine/core/SessionPresenceRegistry.h"
#include "engine/frame/FrameBus.h"
#include "engine/frame/Image.h"
#include "engine/mac/DisplayController.h"
#include "shared/LogLimiter.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Tavro {

class ILinkListener;
class InputHub;
class RemoteAudioSink;
class RfbProtocol;
class SysClip;

class Server : public QObject, public ServerHooks {
    Q_OBJECT
public:
    // Update clock period while sessions exist / while none do, and the
    // capture-restart clock, all in milliseconds.
    static constexpr int KUpdateIntervalMs = 16;
    static constexpr int KIdleUpdateIntervalMs = 1000;
    static constexpr int KCheckRestartMs = 2000;
    static constexpr int KOrientationFallbackMs = 1000;
    // After a session has ended, malloc's free pages go back to the system
    // once more when the shared compressing threads, idle since, have left
    // with their scratch (TaskPool::KIdleExit) and the last of that is freed.
    static constexpr int KTrimAfterSessionMs = 1500;
    // A ready client whose link drops may come back within this many ms.
    static constexpr int64_t KRecoveryWindowMs = 15000;
    // disconnectClients stops presence-aware sessions after this many ms.
    static constexpr int KHostEndGraceMs = 2000;
    // Anyone on the network may connect (no password), so the places are
    // bounded (SessionAdmission.h has the one table of them): network
    // sessions, connections in their handshake besides them, both together
    // per host; USB links have places of their own. A connection is also
    // refused while fewer descriptors than the reserve are free, as each
    // session and its companions need some.
    static constexpr int KMaxSessions = 32;
    static constexpr int KMaxHandshakes = 32;
    static constexpr int KMaxPerHost = 4;
    static constexpr int KMaxUsbSessions = 2;
    static constexpr long long KDescriptorReserve = 64;
    // With every session place taken, a session whose client has shown no
    // work for this many ms may give way to a newcomer whose handshake is
    // done. A client has this many ms of its own from its connection to its
    // first update request.
    static constexpr int64_t KSilentSessionMs = 10000;
    static constexpr int64_t KHandshakeMs = 10000;
    // A connection put on trial (its handshake done while every place is
    // taken and the tablet's session waits for its connection) has this
    // many ms to reclaim that session with its tokens; it sees no picture
    // meanwhile.
    static constexpr int64_t KTrialMs = 3000;
    // For this many ms after the tray's Disconnect the tablet's role goes
    // only to a client that shows the person's hand: input that reaches the
    // computer, or a USB link.
    static constexpr int64_t KTabletBarMs = 300000;
    // A client whose system has taken in nothing of what waits for it for
    // this many ms shows nothing: the tablet's role does not protect it.
    static constexpr int64_t KTakingNothingMs = 5000;

    // Builds everything; starts no timer and opens no port. micSink is the
    // remote microphone's output; without one every stream start is refused
    // as unavailable.
    explicit Server(int port = 5900, QObject* parent = nullptr,
                    std::shared_ptr<RemoteAudioSink> micSink = nullptr);
    // stop(), then the members in reverse order.
    ~Server() override;

    // Starts the listeners and the clocks; false (with a line on standard
    // error) when no listener was added or one fails to listen, in which
    // case listeners already started stay open. The start line names what
    // the server serves when it was told how (setServedScreen).
    bool start();
    // What the start line says the server serves ("X display :5 at
    // 1584x1184"), asked at each start; empty: the line names none.
    void setServedScreen(std::function<std::string()> text) { mServedScreen = std::move(text); }
    // Ends every session (waiting for their threads), closes the listeners,
    // releases capture and display. Safe to call again.
    void stop();
    // Adopts the listener (the server becomes its parent). Call before start.
    void addListener(ILinkListener* listener);
    // Drops the capture back end and makes a new one off the main thread
    // (CaptureStart); nothing when the bus has none.
    void restartCapture();
    // Changes the capture's resize target at run time.
    void setCaptureResize(int w, int h);
    // Switches capture to the display the display controller's back end
    // names, when it differs from the current capture target.
    void syncCaptureToDisplay();
    // The pauses of the capture rebuilds (restartCapture, the check-restart
    // tick), which run on the capture start's thread, go through pause(ms);
    // tests put in their own. Only while no capture start runs.
    void setPauseFunction(std::function<void(int ms)> pause);
    // A capture back end is being made off the main thread, and the bus has
    // not been given it yet (any thread); the bus gets it (or the failure is
    // logged) on the main thread when that is over.
    bool captureStarting() const override { return mCaptureStarting.load(); }
    // What the capture factory's back end is asked to deliver
    // (askedCaptureSize, CaptureFactory.h); any thread.
    bool askedCaptureSize(int32_t* width, int32_t* height, std::string* source) const override;
    // The time without work after which a session may give way
    // (KSilentSessionMs), and the client time a handshake has (KHandshakeMs,
    // for sessions made from then on); tests put in shorter ones.
    void setSilenceLimitMs(int64_t ms) { mAdmissionLimits.silentMs = ms; }
    void setHandshakeMs(int64_t ms) { mHandshakeMs = ms; }
    // The time after which a client that takes in nothing shows nothing
    // (KTakingNothingMs); tests put in a shorter one.
    void setTakingNothingLimitMs(int64_t ms) { mTakingNothingMs = ms; }
    // Where an IPv6 peer's link-layer address comes from (the system's
    // neighbour table, peerLinkAddress); tests put in their own.
    void setLinkAddressLookup(std::function<std::string(const QString&)> lookup) {
        mLinkAddressLookup = std::move(lookup);
    }
    // Whether session holds the tablet's role while its record lives
    // (streaming, arming, or held with its heartbeats due in time).
    bool holdsTabletPresence(const Session* session) const;
    // Whether the role protects session (it never gives way to a newcomer):
    // it holds the role, its record has shown the tablet's hand
    // (shownTabletHand), and its client takes in what it is sent.
    bool tabletProtected(const Session* session) const;
    // Whether a session of session's record has shown the tablet's hand:
    // input that reached the computer, an accepted heartbeat, or a USB
    // link. A recovery with the record's tokens keeps what it had shown.
    bool shownTabletHand(const Session* session) const;
    // The presence id of the record holding the tablet's role (0: none).
    // The role goes to the first client whose presence exchange the server
    // accepts while nobody holds it; a client with an accepted exchange whose
    // input the person can see is newer than the holder's (or than the
    // holder's taking of the role, while the holder showed none) takes it;
    // it is kept through the holder's recovery window and ends with its
    // record. For KTabletBarMs after the tray's Disconnect it goes only to a
    // client whose input reached the computer or that came over USB.
    uint64_t tabletRecordId() const { return mTabletRecordId; }

    // ---- Sessions ---------------------------------------------------------
    // The update and cursor clocks and the pointer feed follow the count.
    void syncPollingToSessions();
    // Runs fn on every ready session's own thread (a copy per session), at
    // its next inbox drain. Nothing waits for it.
    void forEachSession(const std::function<void(RfbProtocol*)>& fn);
    // Every ready session announces w x h with its next update.
    void sendResolution(int w, int h);
    // Ends every session; presence-aware clients get their final state
    // first and are stopped KHostEndGraceMs later.
    void disconnectClients();
    // False without sessions, or when every session's presence has ended.
    bool hasUnendedSession() const;

    // ---- Neighbouring steps the sessions rely on --------------------------
    // The single entry for a new display intent: turns it to the client's
    // orientation, sets the display demand, hands it to the display
    // controller, traces the request and its outcome and tells the sessions.
    void applyDisplayIntent(const DisplayIntent& intent);
    // How strongly the display is wanted at nowMs (steady ms); also starts,
    // keeps or ends the release grace.
    DisplayDemand desiredDisplayDemand(int64_t nowMs);
    // Runs (once, in order) the callbacks waiting for the display to settle,
    // when it has settled on an outcome other than applying.
    void completeDisplayBarriers();
    void addDisplayBarrier(std::function<void()> done);
    // The steady clock (ms) of the display grace; tests put in their own.
    void setSteadyClock(std::function<int64_t()> nowMs);
    int64_t steadyNowMs() const;
    // The tray (or, without one, the engine at once) completed a stream arm.
    void completeStreamArm(quint64 sessionId, quint64 streamEpoch);
    // Re-derives the aggregate presence after a change; reason names it.
    void reconcilePresence(const std::string& reason);
    // Sends a session its presence state (on its thread).
    void postPresenceState(Session* session, bool force);
    // Relays host clipboard text to the clients.
    void postClip(const QString& text);
    // Sends host clipboard text to every ready session (main thread).
    void sendClip(const QString& text);
    // Panel levels (0..100) chosen in the tray, for the tablet's own
    // clients only: broadcast to every ready session.
    void sendBacklight(uint8_t level);
    void sendWarmth(uint8_t level);
    // The tray asks a held client to come back (sessionId 0: the latest held
    // one). True when the request was noted and posted to its session.
    bool requestResumeVelmo(quint64 sessionId);

    // ---- Session presence (PresenceServer.cpp) ----------------------------
    // Asks the tray for a stream arm of every arming record once the display
    // has settled (once per record and stream epoch); sends records whose
    // display failed back to their fallback state.
    void maybeRequestStreamArms();
    // The display side as the presence states report it now.
    Presence::Display presenceDisplay() const;
    // The handlers of the presence signals of session's protocol session;
    // connected (queued) for every session by onConnection.
    void onPresenceProposal(Session* session, quint64 generation, int request);
    void onPresenceHeartbeat(Session* session, quint64 sequence);
    void onScreenReported(Session* session, int screen, int flags);
    void onStreamPresented(Session* session, quint64 generation, quint64 streamEpoch);
    void onPresenceRecoveryClaim(Session* session, quint64 sessionId, quint64 tokenHigh, quint64 tokenLow,
                                 quint64 generation, int request);
    const QTimer& presenceDeadlineTimer() const { return mPresenceDeadlineTimer; }
    const std::map<uint64_t, uint64_t>& streamArms() const { return mStreamArms; }

    // ---- ServerHooks (session threads) ------------------------------------
    RemoteMicEngine* remoteMic() override { return mRemoteMic.get(); }
    void invalidateVirtualCursor() override;
    bool queueDisplayPreparation(bool portrait, std::function<bool()> abandoned,
                                 std::function<void()> done) override;
    void addPointerSink(void* session) override;
    void removePointerSink(void* session) override;
    void pointerModeChanged() override;
    int serverPort() const override { return mPort; }

    // ---- Read access for the engine's start-up and tests ------------------
    int port() const { return mPort; }
    FrameBus& frameBus() { return mBus; }
    const SessionRegistry& sessions() const { return mSessions; }
    SessionPresenceRegistry& presence() { return mPresence; }
    DisplayController& display() { return mDisplay; }
    const QTimer* updateTimer() const { return mUpdateTimer; }
    const QTimer* cursorTimer() const { return mCursorTimer; }
    const QTimer* checkRestartTimer() const { return mCheckRestartTimer; }
    const QTimer& orientationFallbackTimer() const { return mOrientationFallbackTimer; }
    bool pointerFeedRunning() const { return mPointerFeedRunning.load(); }
    bool hasClipboard() const { return mClip != nullptr; }
    SysClip* clipboard() const { return mClip.get(); }
    bool orientationKnown() const { return mOrientationKnown; }
    bool clientPortrait() const { return mClientPortrait; }
    int64_t displayReleaseDeadlineMs() const { return mDisplayReleaseDeadlineMs; }

signals:
    void connected();
    void disconnected();
    void error(QString message);
    // Emitted on the session thread that received the client's text; it is
    // also the ServerHooks entry the sessions call.
    void clientCopied(const QString& text);
    void clientBacklightReceived(int level);
    void clientWarmthReceived(int level);
    void clientOrientationReceived(bool isPortrait);
    void clientDebugBeamReceived(const QString& content);
    void displayStateChanged();
    void presenceChanged(bool streaming, bool background, quint64 resumeTarget, bool resumeReachable);
    void streamArmRequested(quint64 sessionId, quint64 streamEpoch);

private slots:
    void onConnection();
    void onSessionReady(Tavro::Session* session);
    void onSessionFinished();
    void onUpdate();
    void onUpdateCursor();
    void onCheckRestart();
    void whenPanelRate(int hz);
    void onPresenceDeadline();

public:
    // ---- Cursor pass and pointer feed (CursorPass.cpp, CursorFeed.cpp) -----
    // Redraws the cursor picture, mask and hot spot as the virtual cross for
    // a display scale.
    void generateVirtualCursor(double scale);
    // Hands one copy of the cursor to every ready session, which prepares it
    // on its own thread; force makes sessions prepare it even when unchanged.
    void broadcastCursor(uint64_t seed, bool force);
    // Hands a pointer position to every ready session: x, y mapped into the
    // capture (-1 outside it), rawX, rawY in captured-frame pixels.
    void broadcastPointerPos(int x, int y, int rawX, int rawY);
    // The pointer feed's send step: one pointer datagram to every sink whose
    // pointer goes by datagram. Pointer-feed thread.
    void sendPointerDatagrams(uint32_t sequence, uint16_t x, uint16_t y, int32_t rawX, int32_t rawY);
    const Image& cursorImage() const { return mCursorImage; }
    const std::vector<uint8_t>& cursorMask() const { return mCursorMask; }
    int32_t cursorHotX() const { return mCursorHotX; }
    int32_t cursorHotY() const { return mCursorHotY; }

private:
    void onClientOrientation(bool isPortrait);
    void onOrientationFallback();
    void finishSession(Session* session);
    // Empty when the process has descriptors to spare for a session; else why not.
    std::string descriptorRefusal() const;
    // Every connection as the admission weighs it.
    std::vector<Admission::Place> admissionPlaces() const;
    // Asks session to end for the reason given (a log line).
    void endForAdmission(const void* session, const std::string& why);
    // Sessions asked to stop that have not ended yet.
    size_t endingSessions() const;
    // The tablet's record, whose client the person has touched (input that
    // reached the computer, or a USB link), waits for its connection to come
    // back: only then does a newcomer that may be the tablet get more than
    // any newcomer (a trial, and a place made for its reclaim). The tokens
    // of a session the person never touched buy nothing more.
    bool tabletRecoveryPending() const;
    // A presence exchange of session was accepted: its record becomes the
    // tablet's unless another live record is.
    void noteTabletPresence(Session* session);
    // A session on trial reclaimed the tablet's session: it keeps its place,
    // one session giving way for it when every place is taken
    // (Admission::roomForTablet); when none may, it stays on trial and is
    // weighed as any newcomer at the next update tick (endOverdueTrials).
    void placeTrialSession(Session* session);
    // On the update clock: trials that are over either find a place or end.
    void endOverdueTrials();
    // A client whose handshake is done takes a session place, goes on trial
    // or is refused; false when it is refused (and asked to stop).
    bool placeReadySession(Session* session);
    // A session that has its place serves its client from now on: it becomes
    // ready, the display and the cursor are prepared for it, and it is told
    // its presence state.
    void serveReadySession(Session* session);
    // The display and cursor steps for a session that just became ready.
    void prepareForReadySession();
    // On the update clock: the tablet's role goes to a client whose input is
    // newer than the holder's, or to one of those with an accepted presence
    // exchange while nobody holds it.
    void followTabletRole();
    // Gives session (its record) the tablet's role; why for the log.
    void giveTabletRole(Session* session, const char* why);
    // The tray's Disconnect was chosen less than KTabletBarMs ago.
    bool tabletBarActive() const;
    // Its client's input reached the computer, or it came over USB: what
    // takes the role while the bar of the tray's Disconnect holds.
    bool showsPersonsHand(const Session* session) const;
    // Keeps what session has shown with its record (mTabletHands,
    // mTabletTouched), so that a recovery keeps it.
    void noteTabletHand(const Session* session);
    // Takes one link from the listener and admits or refuses it; false when
    // the listener had none.
    bool takeConnection(ILinkListener* listener);
    // Takes the links that waited in their listeners while too many
    // sessions were ending.
    void takeWaitingConnections();
    // Connection log lines, limited as a session's are: a flood of
    // connections writes a few lines a second and then counts.
    void logLimited(bool isError, const std::string& line);
    // Reports the counts of connection lines held back in a window that is
    // over; on the update clock, so a burst followed by silence is reported.
    void reportHeldLogLines();
    void startPointerFeed();
    void stopPointerFeed();
    void pointerFeedLoop();
    // Some listed session takes its pointer positions by datagram.
    bool anyDatagramSink();
    void deleteSession(Session* session);
    // The display status part and the capture watch of the update tick.
    void watchDisplayStatus();
    void watchCapture();
    // On the update clock: tells the input hub which session's input holds
    // the tablet's role, which no other session's touches shut out.
    void passTabletRoleToInput();
    // Why a capture back end is made, for what is said and done with it.
    enum class CaptureStartKind { FirstClient, Rebuild, DisplaySwitch };
    // Makes a capture back end by plan off the main thread (CaptureStart),
    // unless one is being made already, and hands it to the bus when it is
    // ready. before: the size of the back end it replaces (0 x 0 for none);
    // a different size is sent to the ready sessions.
    void startCapture(CaptureStartKind kind, const CaptureStart::Plan& plan, Size before);
    // The end of that start, on the main thread; target: the capture target
    // when it began.
    void captureStarted(CaptureStartKind kind, Size before, const CaptureTarget& target,
                        std::unique_ptr<SysCapture> made);

    // Members in construction order; destruction runs in reverse.
    std::mutex mPointerSinkMutex;      // guards mPointerSinks
    std::vector<void*> mPointerSinks;  // protocol sessions fed by datagram; not owned
    std::thread mPointerFeedThread;
    std::atomic<bool> mPointerFeedRunning{false};
    std::mutex mPointerFeedMutex;              // guards the wait of the feed thread
    std::condition_variable mPointerFeedWake;  // ends the feed thread's wait at stop
    std::vector<ILinkListener*> mListeners;    // Qt children; not deleted by the list
    int mPort = 5900;
    FrameBus mBus;
    CaptureStart mCaptureStart{this};  // ends (and is waited for) before the bus goes
    // Set from a capture start's begin until the bus has its outcome: the
    // sessions' ServerInit reads it from their threads.
    std::atomic<bool> mCaptureStarting{false};
    std::unique_ptr<SysClip> mClip;  // only while clipboard sync runs
    std::shared_ptr<InputHub> mInputHub;
    std::shared_ptr<RemoteMicEngine> mRemoteMic;
    SessionRegistry mSessions;
    SessionPresenceRegistry mPresence;
    std::map<uint64_t, uint64_t> mStreamArms;  // session id -> stream epoch requested
    QTimer* mUpdateTimer = nullptr;
    QTimer* mCursorTimer = nullptr;
    QTimer* mCheckRestartTimer = nullptr;
    int mUpdateIntervalMs = KUpdateIntervalMs;
    // Cursor broadcast state; the next cursor tick sends afresh after a reset.
    bool mCursorValid = false;
    bool mCursorClientSeen = false;
    bool mPointerSent = false;
    std::atomic<double> mVirtualCursorScale{-1.0};
    Image mCursorImage;                // the cursor picture, cursor format
    std::vector<uint8_t> mCursorMask;  // 1 bit a pixel, rows of ceil(width / 8) bytes
    int32_t mCursorHotX = 0, mCursorHotY = 0;
    int32_t mLastPointerX = 0, mLastPointerY = 0;  // last position broadcast, mapped
    DisplayController mDisplay;
    LogLimiter mConnectionLog;
    bool mLinksWaiting = false;  // a listener holds links not taken yet
    Admission::Limits mAdmissionLimits{KMaxSessions, KMaxHandshakes, KMaxPerHost, KMaxUsbSessions,
                                       KSilentSessionMs};
    int64_t mHandshakeMs = KHandshakeMs;
    std::function<std::string(const QString&)> mLinkAddressLookup;  // empty: the neighbour table
    uint64_t mTabletRecordId = 0;  // presence id of the record holding the tablet's role; 0 none
    // The serial of the last connection accepted before the link of the
    // tablet's session was last lost (0: never lost; the tablet's own
    // connection has a serial): the sessions that connected since hold
    // places it left.
    uint64_t mSessionSerial = 0;
    uint64_t mTabletLostAfter = 0;
    int64_t mTabletSinceNs = 0;       // steady ns when it took the role
    int64_t mTabletBarUntilMs = 0;    // steady ms; the bar of the tray's Disconnect holds until then
    std::set<uint64_t> mTabletHands;  // presence ids of the records that showed the tablet's hand
    // Of those, the records whose client the person touched (showsPersonsHand).
    std::set<uint64_t> mTabletTouched;
    // The records the person had touched when the tablet's link was last
    // lost: only they are the person's against its reclaim, as anyone may
    // send input from a place the tablet left.
    std::set<uint64_t> mTouchedAtTabletLoss;
    int64_t mTakingNothingMs = KTakingNothingMs;
    QTimer mOrientationFallbackTimer;
    QTimer mPresenceDeadlineTimer;
    QTimer mTrimTimer;                      // single shot: the second trim after a session's end
    int64_t mDisplayReleaseDeadlineMs = 0;  // steady ms; 0 none
    bool mReleaseDisplayNow = false;
    bool mOrientationKnown = false;
    bool mClientPortrait = false;
    bool mOrientationFromIntent = false;
    std::vector<std::function<void()>> mDisplayBarriers;  // waiting for the display to settle
    std::function<int64_t()> mSteadyClock;                // empty: the real steady clock
    bool mClipboardRelayConnected = false;
    std::function<std::string()> mServedScreen;  // empty: the start line names no screen
};

}  // namespace Tavro
