#pragma once
// The wire session of one client: the RFB 3.8 handshake with security type
// None, ServerInit, the client's messages and the session loop that decides
// when updates go out.
#include "engine/frame/RateControl.h"
#include "engine/link/ILink.h"
#include "engine/mac/TouchPoint.h"
#include "engine/protocol/IProtocol.h"
#include "engine/protocol/SendBudget.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {

class Input;
class ServerHooks;

// Thread: start(), closeLink() and every handler run on the session's own
// thread. Other threads only set stopRequested and call post().
class RfbProtocol : public IProtocol {
    Q_OBJECT
public:
    // The desktop name of ServerInit.
    static const QByteArray KServerName;
    // Prefix of a client text that is a debug beam rather than clipboard text.
    static constexpr const char* KDebugBeamPrefix = "TavroClientBEAM";

    // The contact book of rich touch frames.
    struct RichTouchState {
        uint32_t downMask = 0;   // contacts down, one bit per slot
        int32_t primary = -1;    // slot of the primary contact; -1 none
    };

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
    void sendAudioOffer(uint16_t field);
    void sendKeyRepeatConfig();
    void sendPresenceOffer();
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

    // ---- Update path: send budget, pacing and the update writer -----------
    void sendVideo(std::vector<Rect>& regions) override;
    // Samples the path, adjusts the budget and, when no update may be
    // written, waits as the pacing prescribes. True when an update may go.
    bool sendBudgetAllows();
    // Writes an update when the wire audit finds the client's picture off
    // while the session is quiet; true when it wrote one.
    bool auditWhileQuiet(IBuffer& out);
    RateControl rateControl;           // byte budget of the session
    SendBudget sendBudget;             // minimum RTT, congestion state and threshold
    uint8_t resyncPending = 0;         // the next update mark carries the resync bit
    // Writes the pending cursor rectangle (when cursor) and the pointer
    // position rectangle (when pointer and the client takes -232); the
    // caller has counted them in the update header.
    void writePendingCursorAndPointer(IBuffer& out, bool cursor, bool pointer);
    // Installed in the encoder for each update: handles client messages that
    // cannot change the update being written while the encoder waits.
    void serviceWhileEncoding();
    ILink::Congestion lastCongestion;  // the path sample of the last budget check
    bool desktopSizePending = false;   // a desktop-size update goes out before pixels
    Image convertedImage;              // the frame in the client's format, when converted
    Rect conversionArea;               // bounding box of the last converted update
    uint32_t updateId = 0;             // number of the last update written
    // The pending cursor shape (pixels and mask in pendingCursorPixels and
    // pendingCursorMask) and pointer position, filled by the cursor pass.
    bool cursorPendingAlpha = false;   // premultiplied 32-bit pixels, no mask (-314)
    int32_t cursorPendingHotX = 0, cursorPendingHotY = 0;
    int32_t cursorPendingWidth = 0, cursorPendingHeight = 0;
    bool pointerPendingClientOriginated = false;
    int32_t pointerPendingX = 0, pointerPendingY = 0;
    // ---- end of the update path's state -------------------------------------

    // Session state.
    std::atomic<bool> stopRequested{false};  // other threads ask the session to end
    int32_t handshakeStage = 0;      // 0 connected .. 4 ServerInit sent
    ILink* link = nullptr;           // null once the session aborted it
    std::unique_ptr<ILink> ownedLink;
    ServerHooks* server = nullptr;   // not owned; may be null
    bool inMainLoop = false;
    std::unique_ptr<Input> input;
    struct ClientVersion {
        int32_t major = 3;
        int32_t minor = 8;
    };
    std::unique_ptr<ClientVersion> clientVersion;
    double captureScale = -1.0;
    int32_t captureNativeWidth = 0, captureNativeHeight = 0;
    int32_t captureMonitorX = INT32_MIN, captureMonitorY = INT32_MIN;
    int32_t captureMonitorWidth = INT32_MIN, captureMonitorHeight = INT32_MIN;
    uint8_t streaming = 1;           // input, clipboard and panel messages act only while set
    int64_t lastHeartbeatTime = 0;   // steady ns
    bool micOfferPending = false;
    int64_t micOfferDelayMs = 2000;
    int64_t nextMicOfferTime = 0;    // steady ns; 0 none
    int64_t micOfferDeadline = 0;    // steady ns; 0 no window
    bool diagnosticHold = false;
    int32_t videoDrainCount = 0;

    // Pointer path.
    uint8_t touchActive = 0;
    std::atomic<uint8_t> touchActiveSnapshot{0};
    bool pointerByDatagram = false;
    bool pointerSinkRegistered = false;
    int32_t pointerSentX = 0, pointerSentY = 0;

    // Framing.
    int64_t bytesNeeded = 1;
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

    // Negotiated by SetEncodings.
    uint8_t copyRect = 0, namedTiles = 0, updateMark = 0, cursorCapable = 0;
    uint8_t extensionsEnabled = 0, hostCommandsEnabled = 0, audioDiagnosticsEnabled = 0;
    uint8_t heartbeatsEnabled = 0, backgroundPresenceEnabled = 0, screenReportsEnabled = 0;
    uint8_t richTouchEnabled = 0;
    uint32_t lastRichTouchSequence = 0;
    RichTouchState richTouchState;
    uint64_t presenceSessionId = 0;  // the session's presence id; 0 none

    // Client input.
    uint8_t clientPointerSeen = 0;
    int32_t clientPointerX = 0, clientPointerY = 0;
    std::atomic<uint64_t> clientPointerReport{0};  // bit 63 valid, 62..32 x, 31..0 y
    std::vector<char> clipBuffer;    // ClientCutText receive buffer, kept
    QString lastClientText;
    int64_t videoIntervalUs = 16000;

    // Waits of the handshake and setup, in milliseconds.
    int32_t handshakeTimeoutMs = 30000;   // version, security and ClientInit bytes
    int32_t captureSizeWaitMs = 3000;     // capture size before ServerInit
    int32_t displayPrepTimeoutMs = 10000; // display preparation before ServerInit
    int32_t setupTimeoutMs = 10000;       // first SetEncodings and update request

    // The steady clock in nanoseconds; tests may replace it.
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
    bool prepareDisplay(bool portrait);
    void sendInit();
    bool waitForClientSetup();
    void runSessionLoop();
    void serveMicOffer();
    bool beatWhileIdle();
    void drainAfterEnd();
    void finish();
    // Aborts the link: clears link first so that every later step sees it lost.
    void abortLink();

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
    void skipBytes(int64_t count);
};

}  // namespace Tavro
