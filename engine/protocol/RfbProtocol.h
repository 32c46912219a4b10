#pragma once
// The wire session of one client: the RFB 3.8 handshake with security type
// None, ServerInit, the client's messages and the session loop that decides
// when updates go out.
#include "engine/base/PresenceState.h"
#include "engine/frame/Damage.h"
#include "engine/frame/RateControl.h"
#include "engine/frame/TileCache.h"
#include "engine/input/TouchPoint.h"
#include "engine/link/ILink.h"
#include "engine/protocol/DatagramLane.h"
#include "engine/protocol/ExtensionAudio.h"
#include "engine/protocol/ExtensionTouch.h"
#include "engine/protocol/HeldInput.h"
#include "engine/protocol/IProtocol.h"
#include "engine/protocol/LaneSet.h"
#include "engine/protocol/ReadingCredit.h"
#include "engine/protocol/SendBudget.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Tavro {

class Clip;
class Input;
class RemoteMicEngine;
class ServerHooks;
struct CursorSnapshot;
class WireAuditLog;

// The flag other threads raise to ask a session to end. Raising it also
// ends the session's idle wait, so the session ends at once. Any thread.
class StopFlag {
public:
    explicit StopFlag(IProtocol* session) : mSession(session) {}
    StopFlag(const StopFlag&) = delete;
    StopFlag& operator=(const StopFlag&) = delete;
    void store(bool value) {
        mFlag.store(value);
        if (value) mSession->wake();
    }
    StopFlag& operator=(bool value) {
        store(value);
        return *this;
    }
    bool load() const { return mFlag.load(); }

private:
    IProtocol* mSession;
    std::atomic<bool> mFlag{false};
};

// Thread: start(), closeLink() and every handler run on the session's own
// thread. Other threads only set stopRequested and call post().
class RfbProtocol : public IProtocol {
    Q_OBJECT
public:
    // The desktop name of ServerInit.
    static const QByteArray KServerName;
    // Prefix of a client text that is a debug beam rather than clipboard text.
    static constexpr const char* KDebugBeamPrefix = "TavroClientBEAM";

    // link: owned from now on and deleted by closeLink(). server and input
    // may be null (no server hooks; no input reaches the computer). With a
    // frame bus the session attaches to it at once.
    RfbProtocol(ILink* link, FrameBus* frameBus, ServerHooks* server, std::unique_ptr<Input> input,
                QObject* parent = nullptr);
    ~RfbProtocol() override;

    // The whole session, from the greeting to the end; returns once.
    void start();
    // Releases the link and its companions; safe to call twice.
    void closeLink();

    // ---- Client message framing -------------------------------------------
    // Consumes one complete client message when all of it is readable.
    bool processSyncMessage();
    void noteIncompleteMessage(uint8_t type, int64_t available, int64_t needed);
    // Ends the session when a partial message has made no progress for
    // stallTimeout; true when it did.
    bool incompleteMessageTimedOut();
    // Waits, serving the inbox, until needed bytes are readable.
    bool waitForBytesWithCheck(int64_t needed, int stepMs);

    // ---- Client messages ----------------------------------------------------
    // Carries out one complete message whose type byte was consumed.
    void handleMessage(uint8_t type);
    // Brings the input adapter's copy of the capture geometry up to date.
    void syncCaptureGeometry();
    void whenCopy();
    void whenExtension();

    // ---- Extension envelope writers ----------------------------------------
    // The session loop's announcement: the default offer record
    // (generation 0, target 30 ms) with field in the envelope's flags.
    void sendAudioOffer(uint16_t field);
    // Each writer sends one envelope (RfbExtension.cpp) only on a live link
    // past ServerInit with extensions negotiated.
    void sendAudioOffer(const Audio::ServerOffer& offer, uint16_t flags);
    // Writes the "[remote-mic] status" line first, also when nothing is sent.
    void sendAudioStatus(const Audio::Status& status);
    void sendAudioDiagnosticStatus(const Audio::DiagnosticStatus& status);
    // One server envelope (type 250, version 1) of any kind, then a flush.
    void sendEnvelope(uint8_t kind, uint16_t flags, const uint8_t* payload, uint32_t length);
    void sendKeyRepeatConfig();
    void sendPresenceOffer();

    // ---- Session presence (RfbPresence.cpp) ---------------------------------
    // Sends a presence state (kind 17) when presence is negotiated and the
    // state is this session's.
    void sendPresenceState(const Presence::State& state);
    // Applies a state the server built: streaming or arming (re)starts the
    // stream epoch; held, lapsed or host-ended retires it and keeps the
    // connection in the background; ended (not by the host) ends the session.
    void applyPresenceState(const Presence::State& state);
    // Answers a recovery claim: accepted takes over the claimed session's id
    // and the new tokens (applying state when apply); refused ends the session.
    void completePresenceRecovery(uint64_t claimedId, bool accepted, uint64_t tokenHigh, uint64_t tokenLow,
                                  const Presence::State& state, bool apply);
    // Ends everything that belongs to the current stream epoch.
    void retireStreamEpoch();
    // The server's heartbeat acknowledgement (kind 18) and resume request
    // (kind 19); nothing is written while a number is 0.
    void sendHeartbeatAck(uint64_t sequence);
    void sendResumeRequest(uint64_t generation, uint64_t resumeSequence);
    void sendHostCapabilities(uint32_t capabilities);
    void sendRichTouchConfig();

    // ---- Tile lanes ---------------------------------------------------------
    // Offers tile lanes to the client; sets laneToken when an offer went out.
    void offerLanes();
    // Withdraws laneToken from the lane server and sets it to 0.
    void withdrawLaneToken();
    // Clears the datagram lane and the TCP lane set.
    void clearLanes();
    bool datagramLaneConnected() const;
    // Lanes of the TCP lane set that are marked active.
    int activeTcpLanes() const;
    // Waits until the lane set holds wanted lanes or deadlineNs passes;
    // returns how many arrived.
    int waitForTcpLanes(int wanted, int64_t deadlineNs);
    // Marks the lanes that arrived as carrying tiles.
    void activateTcpLanes();
    // Waits until the datagram lane is open or failed, or deadlineNs passes.
    bool waitForDatagramLane(int64_t deadlineNs);
    // Puts one update's tiles (one payload per rectangle) on the datagram
    // lane or one TCP lane; byteCounter grows by the lane bytes. False when
    // no lane took them.
    bool sendTilesOnLanes(const std::vector<Rect>& rects, const std::vector<Encoder::TilePayload>& payloads,
                          uint32_t id, uint64_t& byteCounter);
    // A tile lane is ready to carry this update's tiles.
    bool lanesReady() const;
    // The send budget's path sample: the datagram lane when connected, else
    // the control link plus the TCP lanes.
    ILink::Congestion samplePath();
    // The send budget's wait when no update may go; true when it waited on
    // a lane (the caller then skips its own wait).
    bool waitForLanePath(const ILink::Congestion& sample, int64_t budget);
    // A client message that arrived on the datagram lane (receiver thread).
    void handleLaneClientMessage(uint8_t channel, uint16_t tag, const uint8_t* data, size_t length);
    DatagramLane datagramLane;  // the session's UDP tile lane
    LaneSet laneSet;            // the session's TCP tile lanes

    // ---- Update path: send budget, pacing and the update writer -----------
    void sendVideo(std::vector<Rect>& regions) override;

private:
    // The update writer's steps (RfbUpdate.cpp), in the order sendVideo runs
    // them. A step that returns false has ended this call: it left the
    // update owed, dropped it, or ended the session.
    struct UpdateDraft;
    // An update is owed and none is being written: marks one in progress.
    bool openUpdate();
    // A whole-screen refresh replaces regions once the capture has a size.
    bool refreshWholeScreen(std::vector<Rect>& regions);
    // A changed desktop size goes out as an update of its own before any
    // pixels; true when it went out, which ends this call.
    bool sendDesktopSize(IBuffer& out);
    // Without rectangles only a cursor, a pointer or a quiet audit answers.
    void answerWithoutPixels(IBuffer& out, const UpdateDraft& draft);
    // The preferred encoder, raw when it cannot be made.
    bool pickEncoder(UpdateDraft& draft);
    // There is a frame, and the client holds its size (else a desktop-size
    // update is owed first).
    bool checkFrameSize(UpdateDraft& draft);
    // The pieces: split in the encoder's sizes, clipped to the frame,
    // disjoint, at most KMaxPieces; the rest stay owed.
    bool cutPieces(const std::vector<Rect>& regions, UpdateDraft& draft);
    // Converts the pieces' bounding box when the client's format or a
    // filter needs it.
    void convertPieces(UpdateDraft& draft);
    // The encoder's picture of the client follows the CopyRects.
    void followMoves(UpdateDraft& draft);
    // Names the tiles and, for tile-set encoders, encodes every payload
    // before anything is written.
    bool encodeTiles(UpdateDraft& draft);
    // Decides whether the tiles travel on a lane, numbers the update and
    // writes its header.
    void writeUpdateHeader(IBuffer& out, UpdateDraft& draft);
    // One CopyRect per move, in order.
    void writeMoves(IBuffer& out, const UpdateDraft& draft);
    // The update mark, with the check records the time budget allows.
    void writeUpdateMark(IBuffer& out, UpdateDraft& draft);
    // The pieces, on a tile lane or on the link.
    bool writePieces(IBuffer& out, UpdateDraft& draft);
    // Times the update, counts its bytes, arms the microphone offer and
    // takes the stage shots.
    void recordSentUpdate(IBuffer& out, UpdateDraft& draft);
    // Runs the wire audit and leaves in pendingRegion what the update did
    // not cover.
    void keepUnsentDamage(const std::vector<Rect>& regions, UpdateDraft& draft);
    // Pacing figures and flags after an update that went out.
    void closeUpdate(const UpdateDraft& draft);

public:
    // Samples the path, adjusts the budget and, when no update may be
    // written, waits as the pacing prescribes. True when an update may go.
    bool sendBudgetAllows();
    // How long an idle pass may wait, in ms: the short step while something
    // runs on a clock of its own (an update mark's audit, owed pixels, bytes
    // in flight, a congestion episode), else until the next timed duty (a
    // heartbeat, the microphone offer), at most the quiet wait.
    int idleWaitMs() const;
    // ---- Update mark checks, wire audit, named tiles (UpdateMark.cpp,
    // WireAudit.cpp) ----------------------------------------------------------
    // One check record of an update mark: a cell of the frame and the
    // encoder's digest of what the client holds there. All zero: empty slot.
    struct Check {
        uint16_t x = 0, y = 0, width = 0, height = 0;
        uint32_t digest = 0;
    };
    // Check records an update mark carries, and the cell side in pixels.
    static constexpr int KMarkChecks = 8;
    static constexpr int32_t KCheckCell = 256;
    // Leaves exactly KMarkChecks records in checks, the first ones filled
    // with the cells the time budget allows (two checks per cell per second).
    void takeCheckpoint(std::vector<Check>& checks);
    // While nothing else goes out: writes an update that is only an update
    // mark carrying check records, when one is due. True when it wrote one.
    bool auditWhileQuiet(IBuffer& out);
    // Writes the flags, updateId and the records of an update mark (the
    // rectangle header is the caller's).
    void writeMarkBody(IBuffer& out, uint16_t flags, const std::vector<Check>& checks);
    // When the audit log is on (VY_DAMAGE_AUDIT for the process's log):
    // compares the shadow of the client's picture with the frame, logs
    // changed pixels the update neither sent (sent), kept owed (carried) nor
    // moved (the first moveCount pendingMoves), then brings the shadow up to
    // date. Call before the update's damage leaves pendingRegion.
    void auditWire(const std::vector<Rect>& sent, const std::vector<Rect>& carried, int32_t moveCount);
    int32_t checkCursor = 0;               // next cell to check, for marks and quiet audits
    double checkBudget = 0.0;              // cells owed to update marks, at most KMarkChecks
    int64_t checkLastTime = 0;             // steady ns of the last takeCheckpoint; 0 never
    int32_t quietCellsAudited = 0;         // cells the quiet audit checked since the last mark
    int64_t quietLastAudit = 0;            // steady ns of the last quiet audit; 0 never
    Image wireShadow;                      // the wire audit's copy of the client's picture
    Damage wireDamage;                     // the wire audit's change detector
    TileCache tileCache;                   // the named tiles the client holds
    WireAuditLog* wireAuditLog = nullptr;  // the audit's log, not owned; null: the process's
    RateControl rateControl;               // byte budget of the session
    SendBudget sendBudget;                 // minimum RTT, congestion state and threshold
    uint8_t resyncPending = 0;             // the next update mark carries the resync bit
    // Writes the pending cursor rectangle (when cursor) and the pointer
    // position rectangle (when pointer and the client takes Rfb::KPointerPos); the
    // caller has counted them in the update header.
    void writePendingCursorAndPointer(IBuffer& out, bool cursor, bool pointer);
    // Installed in the encoder for each update: handles client messages that
    // cannot change the update being written while the encoder waits. One
    // FramebufferUpdateRequest is read and held for the session loop, so the
    // input and audio behind it are not held up until the update is written.
    void serviceWhileEncoding();
    // A request read while an update was being encoded; the session loop
    // applies it before it reads the link again.
    struct HeldRequest {
        bool held = false;
        uint8_t incremental = 0;
        uint16_t x = 0, y = 0, w = 0, h = 0;
    };
    HeldRequest heldRequest;
    bool holdRequests = false;  // set while serviceWhileEncoding reads one
    // Applies a FramebufferUpdateRequest the client sent.
    void applyUpdateRequest(uint8_t incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
    void applyHeldRequest();
    ILink::Congestion lastCongestion;  // the path sample of the last budget check
    bool desktopSizePending = false;   // a desktop-size update goes out before pixels
    Image convertedImage;              // the frame in the client's format, when converted
    Rect conversionArea;               // bounding box of the last converted update
    // The area of the frame with this sequence last converted into
    // convertedFormat without effects, by the session into convertedImage
    // (convertedHeld) or by an encoder piece by piece. An update of the same
    // frame inside that area converts with that area's kernels, and nothing
    // again when convertedImage holds it.
    uint64_t convertedSeq = 0;
    Rect convertedArea;
    Format convertedFormat;
    bool convertedHeld = false;
    uint32_t updateId = 0;  // number of the last update written
    // The pending cursor shape (pixels and mask in pendingCursorPixels and
    // pendingCursorMask) and pointer position, filled by the cursor pass.
    bool cursorPendingAlpha = false;  // premultiplied 32-bit pixels, no mask (-314)
    int32_t cursorPendingHotX = 0, cursorPendingHotY = 0;
    int32_t cursorPendingWidth = 0, cursorPendingHeight = 0;
    bool pointerPendingClientOriginated = false;
    int32_t pointerPendingX = 0, pointerPendingY = 0;
    // ---- Cursor and pointer preparation (RfbCursor.cpp) ---------------------
    // Prepares a cursor the server broadcast into the pending cursor record
    // (rich cursor in the client's format, or premultiplied alpha cursor),
    // unless this cursor was prepared already; keeps the snapshot.
    void prepareCursor(const std::shared_ptr<const CursorSnapshot>& snapshot);
    // Prepares the kept snapshot again, as after a forced broadcast: the
    // client's pixel format or encodings changed.
    void reprepareCursor();
    // A pointer position from the server's cursor pass: x, y mapped (-1
    // outside the capture), rawX, rawY in captured-frame pixels.
    void notePointerPosition(int32_t x, int32_t y, int32_t rawX, int32_t rawY);
    // After SetEncodings: notes for the pointer feed whether the client reads
    // the client-originated mark (-351), and prepares the kept cursor again
    // for the new encodings.
    void cursorEncodingsChanged();
    // After a SetPixelFormat that changed the client's format: a rich cursor
    // still pending was made for the old format, so it is made again.
    void cursorFormatChanged();
    // One pointer datagram onto the session's datagram lane; false when the
    // lane cannot take it (closed, closing, no socket). Pointer-feed thread.
    bool sendPointerDatagram(uint32_t sequence, uint16_t x, uint16_t y, bool mark);
    std::atomic<uint8_t> pointerMarkAccepted{0};           // -351 listed; read by the pointer feed
    std::shared_ptr<const CursorSnapshot> cursorSnapshot;  // the last cursor broadcast
    Image cursorConverted;                                 // the cursor in the client's format
    std::vector<uint8_t> cursorMaskCopy;                   // mask of the converted cursor
    std::vector<uint8_t> cursorAlphaStaging;               // premultiplied pixels; only grows
    double cursorScaleFactor = 1.0;                        // the capture's cursor scale factor
    // ---- end of the update path's state -------------------------------------

    // Session state.
    StopFlag stopRequested{this};  // other threads ask the session to end
    // Read by the server's admission when every place is taken: when the
    // client last showed that it works (steadyClockNs(), whatever clockNs
    // is; the session's creation until the first). Work is what a client
    // that only holds the connection cannot show cheaply: input that changed
    // something on the computer (a key that reaches a key pressed, repeated
    // or released while held, the pointer taken somewhere it has not just
    // been, a button or the wheel, a touch or gesture the computer took), a
    // microphone frame the stream took, and reading: every KWorkTakenBytes
    // of whole updates its client provably took in (noteBytesTaken).
    // Messages anyone can send without using the screen (encodings,
    // requests, a key that reaches no key, a release of a key not held, the
    // pointer back where it was) show nothing.
    static constexpr long long KWorkTakenBytes = 256 * 1024;
    static constexpr int64_t KTakenCheckNs = 250'000'000;  // how often the link's counts are read
    std::atomic<int64_t> lastWorkNs{steadyClockNs()};
    // The client's last work itself (steadyClockNs(), 0 none yet): unlike
    // lastWorkNs it does not start at the session's creation, so a client
    // that never worked is told from one that worked a moment ago.
    std::atomic<int64_t> workedNs{0};
    // The last input the person can see (the first kind of work above;
    // steadyClockNs(), 0 none): what lets a client with presence take the
    // tablet's role from one that shows none.
    std::atomic<int64_t> lastInputNs{0};
    void noteWork() {
        const int64_t now = steadyClockNs();
        lastWorkNs.store(now, std::memory_order_relaxed);
        workedNs.store(now, std::memory_order_relaxed);
        lastInputNs.store(now, std::memory_order_relaxed);
    }
    // Work that is no input the person sees: reading, microphone frames.
    void noteUnseenWork() {
        const int64_t now = steadyClockNs();
        lastWorkNs.store(now, std::memory_order_relaxed);
        workedNs.store(now, std::memory_order_relaxed);
    }
    // Notes reading work for every KWorkTakenBytes of updates the client
    // took in whole (readingCredit, which the update writer tells of each
    // update); reads the link's counts at most every KTakenCheckNs
    // (session thread).
    void noteBytesTaken();
    ReadingCredit readingCredit;
    long long takenInBytes = 0;    // bytes of updates taken in whole so far
    long long takenInAtWork = 0;   // takenInBytes at the last such work
    int64_t lastTakenCheckNs = 0;  // steadyClockNs() of the last read
    // Since when (steadyClockNs(); 0: it takes in) the client's system has
    // acknowledged nothing although output waits for it: a client that takes
    // in nothing of what it is sent shows nothing, however it showed itself
    // before. Read by the server; watchTaking() keeps it, at most every
    // KTakenCheckNs (session thread). A link that cannot tell counts as
    // taking in.
    std::atomic<int64_t> takingNothingSinceNs{0};
    void watchTaking();
    long long takenAtWatch = -1;    // the link's taken count at the last look
    int64_t lastTakingCheckNs = 0;  // steadyClockNs() of the last look
    // Pointer positions that recently counted as work: a move back to one
    // of them (within KPointerNearPx in both directions) shows nothing, so a
    // pointer jiggled between a few places does not hold a session.
    static constexpr int KPointerSpots = 8;
    static constexpr int KPointerNearPx = 2;
    std::array<std::pair<int32_t, int32_t>, KPointerSpots> pointerSpots{};
    int pointerSpotCount = 0;  // filled entries (up to KPointerSpots)
    int pointerSpotNext = 0;   // the entry the next new position replaces
    // Whether (x, y) is a position the pointer has not just been at; a new
    // one is remembered.
    bool pointerMovesSomewhereNew(int32_t x, int32_t y);

    // Read by the admission while the handshake runs, from the connection
    // to the first update request. Every handshake has handshakeDeadlineMs
    // of its client's time; the time the server spends preparing the
    // display and waiting for the capture before ServerInit is its own.
    // handshakeClockNs is when the client's time began (steadyClockNs(),
    // moved on by the server's time once that is over), KServerAtWork while
    // the server works.
    static constexpr int64_t KServerAtWork = INT64_MAX;
    std::atomic<int64_t> handshakeClockNs{steadyClockNs()};
    int64_t handshakeDeadlineMs = 10000;
    // The client has sent something (its version).
    std::atomic<bool> clientAnswered{false};
    // Its ClientInit announced a claim of an earlier session.
    std::atomic<bool> claimsRecovery{false};
    // The client's first SetEncodings and update request are in: the
    // handshake is done, and the session waits for the server to place it
    // (set before ready is emitted).
    std::atomic<bool> handshakeDone{false};
    // The client's time in its handshake so far, in ms (0 while the server works).
    int64_t handshakeAgeMs() const;
    // The client has used up its handshake time: writes why and aborts the
    // link, then true.
    bool handshakeOverdue();
    void beginServerWork();
    void endServerWork();
    int64_t serverWorkStartNs = 0;
    int64_t handshakeClockBeforeWork = 0;
    // Set by the server before the session starts when it was let in only to
    // reclaim the tablet's session (every session place is taken): a
    // ClientInit that announces no recovery claim then ends it. Set by the
    // server when it puts the session on trial once its handshake is done:
    // while it waits for its place, the session then acts on its client's
    // recovery claim as it comes, and on the rest only as a handshake does
    // (takeTrialClaim).
    std::atomic<bool> onTrial{false};
    // Set by the server before the session starts when it weighs the
    // session's place once the handshake is done (ready): the session then
    // serves its client (updates, input) only from the moment the server
    // lets it (letServe, which the server posts), and one the server refuses
    // ends unserved. Session thread.
    bool waitsForPlace = false;
    void letServe() { placed = true; }
    int32_t handshakeStage = 0;  // 0 connected .. 4 ServerInit sent
    ILink* link = nullptr;       // null once the session aborted it
    std::unique_ptr<ILink> ownedLink;
    ServerHooks* server = nullptr;  // not owned; may be null
    bool inMainLoop = false;
    std::unique_ptr<Input> input;
    struct ClientVersion {
        int32_t major = 3;
        int32_t minor = 8;
    };
    std::unique_ptr<ClientVersion> clientVersion;
    double captureScale = -1.0;
    int32_t captureNativeWidth = 0, captureNativeHeight = 0;
    int32_t captureFrameWidth = 0, captureFrameHeight = 0;  // the frames the capture delivers
    int32_t captureMonitorX = INT32_MIN, captureMonitorY = INT32_MIN;
    int32_t captureMonitorWidth = INT32_MIN, captureMonitorHeight = INT32_MIN;
    uint8_t streaming = 1;          // input, clipboard and panel messages act only while set
    int64_t lastHeartbeatTime = 0;  // steady ns
    bool micOfferPending = false;
    int64_t micOfferDelayMs = 2000;
    int64_t nextMicOfferTime = 0;  // steady ns; 0 none
    int64_t micOfferDeadline = 0;  // steady ns; 0 no window
    bool diagnosticHold = false;
    int32_t videoDrainCount = 0;

    // Pointer path.
    uint8_t touchActive = 0;
    std::atomic<uint8_t> touchActiveSnapshot{0};
    std::atomic<bool> pointerByDatagram{false};  // read by the server's pointer feed
    bool pointerSinkRegistered = false;
    int32_t pointerSentX = 0, pointerSentY = 0;

    // Framing.
    int64_t bytesNeeded = 1;
    int64_t readAheadReserved = 0;          // read-ahead asked of the link for a long message; 0 none
    int64_t stallTimeout = 30'000'000'000;  // ns a partial message may stay without progress
    bool stallPending = false;
    uint8_t stallType = 0;
    int64_t stallAvailable = 0;
    int64_t stallNeeded = 0;
    int64_t stallSince = 0;
    bool resyncDelivered = false;
    bool laneReofferWanted = false;
    bool laneReofferDone = false;
    bool replacementPending = false;
    int64_t replacementDeadline = 0;
    uint64_t laneToken = 0;
    bool laneOfferOpen = false;  // an offer went out and no lanes-control answered it yet

    // Negotiated by SetEncodings.
    uint8_t copyRect = 0, namedTiles = 0, updateMark = 0;
    std::atomic<uint8_t> cursorCapable{0};  // -239 or -314 listed; the cursor pass reads it
    uint8_t extensionsEnabled = 0, hostCommandsEnabled = 0, audioDiagnosticsEnabled = 0;
    uint8_t heartbeatsEnabled = 0, backgroundPresenceEnabled = 0, screenReportsEnabled = 0;
    uint8_t richTouchEnabled = 0;
    uint32_t lastRichTouchSequence = 0;
    uint64_t lastScreenReportSequence = 0;  // sequence of the last screen report passed on
    uint32_t offeredAudioGeneration = 0;    // generation of the last offer answered to a hello
    uint64_t diagnosticAckedBytes = 0;      // upload progress of the last chunk status sent
    std::vector<uint8_t> envelopePayload;   // the envelope being handled; at most 64 KiB, reused
    RichTouchState richTouchState;
    uint64_t presenceSessionId = 0;  // the session's presence id; 0 none
    uint64_t recoveryTokenHigh = 0;  // the secret words that reclaim this session
    uint64_t recoveryTokenLow = 0;   // after a dropped connection (given with the id)
    uint64_t appliedGeneration = 1;  // generation of the last presence state applied

    // Client input.
    uint8_t clientPointerSeen = 0;
    int32_t clientPointerX = 0, clientPointerY = 0;
    std::atomic<uint64_t> clientPointerReport{0};  // bit 63 valid, 62..32 x, 31..0 y
    std::vector<char> clipBuffer;                  // ClientCutText receive buffer, kept
    QString lastClientText;
    // The host clipboard relay (a Qt child of this session), made when the
    // session is built with clipboard sync on; null otherwise.
    Clip* clip = nullptr;
    int64_t videoIntervalUs = 16000;

    // Waits of the handshake and setup, in milliseconds.
    int32_t handshakeTimeoutMs = 30000;    // version, security and ClientInit bytes
    int32_t captureSizeWaitMs = 3000;      // capture size before ServerInit
    int32_t displayPrepTimeoutMs = 10000;  // display preparation before ServerInit
    int32_t setupTimeoutMs = 10000;        // first SetEncodings and update request

    // The monotonic clock in nanoseconds; tests may replace it.
    int64_t (*clockNs)() = &steadyClockNs;
    static int64_t steadyClockNs();

signals:
    void ready();
    void clientBacklightReceived(int level);
    void clientWarmthReceived(int level);
    void clientOrientationReceived(bool isPortrait);
    void clientPanelRate(int hz);
    void presenceProposal(quint64 generation, int request);
    void presenceHeartbeat(quint64 sequence);
    void screenReported(int screen, int flags);
    void streamPresented(quint64 generation, quint64 streamEpoch);
    void presenceRecoveryClaim(quint64 sessionId, quint64 tokenHigh, quint64 tokenLow, quint64 generation,
                               int request);

private:
    // Handshake and loop steps.
    bool linkLost() const;
    bool shouldEnd() const;
    bool waitForInput(int64_t count, int32_t timeoutMs);
    bool greetAndReadVersion();
    bool negotiateSecurity();
    bool whenClientInit();
    void sayPlainRfbClient();
    bool prepareDisplay(bool portrait);
    void sendInit();
    bool waitForClientSetup();
    bool waitForPlace();
    // On trial: acts on a recovery claim of the client's, the first one its
    // setup held, else the next message on the link, which, when it is no
    // claim, is taken as the setup takes it (pixel format, encodings and
    // update requests act, the rest is held for the place). False when the
    // link has gone.
    bool takeTrialClaim();
    bool heldClaimsSought = false;  // the held input was searched and has no claim left
    void runSessionLoop();
    void serveMicOffer();
    bool beatWhileIdle();
    void drainAfterEnd();
    void finish();
    // Aborts the link: clears link first so that every later step sees it lost.
    void abortLink();
    // For the waits that read nothing from the client (the display, the
    // capture's first frame, the server's placing): when the client has
    // closed its end, says so, aborts the link and answers true.
    bool peerLeft();
    bool placed = false;  // the server let the session serve its client (letServe)

    // Setup: until the server has placed the session, messages other than
    // SetPixelFormat, SetEncodings and FramebufferUpdateRequest are held
    // (heldInput) rather than acted on; actOnHeldInput hands them to the
    // handlers, in order, once the session may serve its client.
    bool holdingSetupInput = false;
    HeldInput heldInput;
    bool actingOnHeldInput = false;  // the handlers read heldInput, not the link
    // Whether processSyncMessage holds a message of this type rather than
    // acting on it.
    bool holdsMessage(uint8_t type) const;
    void actOnHeldInput();
    // The stream the message handlers read: the link's, or the held input
    // while it is handed over.
    IStream& clientIn();

    // Message handlers.
    void whenSetPixelFormat();
    void whenSetEncodings();
    void whenKeyEvent();
    void whenPointerEvent();
    void whenTouchAvailability();
    void whenGesture();
    void whenTouchPoints();
    void whenLanesControl();
    void whenPanelRate();
    void dropTouchState();
    // Envelope kinds (RfbExtension.cpp); payload holds length checked bytes.
    void handleAudioEnvelope(RemoteMicEngine& mic, uint8_t kind, uint16_t flags, const uint8_t* payload,
                             uint32_t length);
    // False when the message must end the session.
    bool handlePresenceEnvelope(uint8_t kind, uint16_t flags, const uint8_t* payload, uint32_t length);
    void handleRichTouchEnvelope(uint16_t flags, const uint8_t* payload, uint32_t length);
    // Ends the session over an envelope it cannot accept, with a line that says why.
    void endForEnvelope(const std::string& why);
    void skipBytes(int64_t count);
    void prepareCursorFrom(const CursorSnapshot& snapshot, bool force);
};

}  // namespace Tavro
