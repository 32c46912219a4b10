#include "engine/protocol/RfbProtocol.h"

#include "engine/audio/RemoteMicEngine.h"
#include "engine/base/Global.h"
#include "engine/base/ServerHooks.h"
#include "engine/frame/Color.h"
#include "engine/input/Input.h"
#include "engine/link/IBuffer.h"
#include "engine/link/IStream.h"
#include "engine/protocol/ClientMessageFraming.h"
#include "engine/protocol/Clip.h"
#include "engine/protocol/ExtensionWire.h"
#include "engine/protocol/RfbNumbers.h"
#include "shared/DisplayTraceLog.h"
#include "shared/MonotonicClock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace Tavro {
namespace {

constexpr char KVersion[] = "RFB 003.008\n";
constexpr int KVersionBytes = 12;
// Logged and, to a 3.8 client, sent as the reason of a refused security type.
constexpr char KSecurityRefusal[] = "unsupported security type (auth plugin unavailable)";
constexpr int64_t KNsPerMs = 1'000'000;
// Poll steps of the handshake and setup waits, in milliseconds.
constexpr int KHandshakeStepMs = 10;
constexpr int KCaptureSizeStepMs = 20;
constexpr int KDisplayStepMs = 20;
constexpr int KSetupIdleStepMs = 50;
constexpr int KSetupStepMs = 10;
// Session loop timings.
constexpr int KPausedStepMs = 50;  // wait while the client is not streaming
constexpr int64_t KHeartbeatNs = 500 * KNsPerMs;
constexpr int64_t KMicOfferWindowNs = 10'000 * KNsPerMs;
constexpr int64_t KMicOfferRetryNs = 500 * KNsPerMs;
constexpr int KDiagnosticStepMs = 10;
constexpr int KReplacementStepMs = 10;
constexpr int KRequestStepMs = 16;
constexpr int KIdleStepMs = 4;
// Longest idle wait when nothing is due on a clock: the wait ends anyway on
// client input, a published frame, posted work or a stop request.
constexpr int64_t KQuietWaitNs = 100 * KNsPerMs;
constexpr int32_t KVideoDrainRepeats = 3;
// What the session still reads after the link ended, for presence proposals.
constexpr int KDrainMessages = 1024;
constexpr int KDrainPiece = 4096;
// The streaming heartbeat: a server envelope with no flags and no payload.
constexpr uint8_t KHeartbeat[9] = {
    Rfb::KServerEnvelope, Extension::KVersion, Extension::KStreamingHeartbeat, 0, 0, 0, 0, 0, 0};

// Leading decimal digits of text from offset, as the version fields carry them.
int32_t leadingNumber(const char* text, int offset, int end) {
    int32_t value = 0;
    for (int i = offset; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value < 100000) value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The client's version bytes go into a log line: control characters would
// split the line, so they print as dots.
std::string printable(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\n' && p[1] == '\0') break;  // the version's own line end
        out += (c < 0x20 || c == 0x7F) ? '.' : char(c);
    }
    return out;
}

}  // namespace

const QByteArray RfbProtocol::KServerName = QByteArrayLiteral("Tavro/mac");

int64_t RfbProtocol::steadyClockNs() {
    return int64_t(VyFlight::monotonicNs());
}

RfbProtocol::RfbProtocol(ILink* clientLink, FrameBus* bus, ServerHooks* serverHooks,
                         std::unique_ptr<Input> inputAdapter, QObject* parent)
    : IProtocol(bus, parent),
      link(clientLink),
      ownedLink(clientLink),
      server(serverHooks),
      input(std::move(inputAdapter)),
      clientVersion(std::make_unique<ClientVersion>()) {
    if (link) {
        encoderStore = std::make_unique<EncoderStore>(&link->output(), clientFormat);
        if (GJPGQuality > 0) encoderStore->setJPEGQuality(GJPGQuality);
    }
    // A key press this session readies (a character waiting for a key of
    // its own) stops waiting once the session is to end.
    if (input) input->abandonWaits = [this] { return shouldEnd(); };
}

RfbProtocol::~RfbProtocol() {
    if (pointerSinkRegistered && server) server->removePointerSink(this);
    pointerByDatagram = false;
    if (server && server->remoteMic()) server->remoteMic()->release(this);
    closeLink();
}

void RfbProtocol::closeLink() {
    delete clip;  // holds the link's output buffer
    clip = nullptr;
    if (input) input->releaseAll();
    if (laneToken != 0) withdrawLaneToken();
    clearLanes();
    encoderStore.reset();
    clientVersion.reset();
    if (ownedLink) {
        ownedLink->clearLinkCbs();
        ownedLink.reset();
    }
    link = nullptr;
}

bool RfbProtocol::linkLost() const {
    return link == nullptr || !link->isConnected();
}

bool RfbProtocol::shouldEnd() const {
    return linkLost() || disconnectReported || stopRequested.load();
}

bool RfbProtocol::peerLeft() {
    if (!link || !link->peerClosed()) return false;
    logErr("client closed its connection while its session waited for the server; disconnecting");
    abortLink();
    return true;
}

void RfbProtocol::abortLink() {
    ILink* dropped = link;
    link = nullptr;
    if (dropped) dropped->abort();
}

// Waits, polling, until count bytes are readable; false on loss, stop or time-out.
bool RfbProtocol::waitForInput(int64_t count, int32_t timeoutMs) {
    const int64_t deadline = clockNs() + int64_t(timeoutMs) * KNsPerMs;
    while (link && link->bytesAvailable() < count) {
        if (shouldEnd() || clockNs() >= deadline || handshakeOverdue()) return false;
        link->waitForReadyRead(KHandshakeStepMs);
    }
    return link != nullptr;
}

int64_t RfbProtocol::handshakeAgeMs() const {
    const int64_t began = handshakeClockNs.load(std::memory_order_relaxed);
    if (began == KServerAtWork) return 0;
    return std::max<int64_t>(0, steadyClockNs() - began) / KNsPerMs;
}

bool RfbProtocol::handshakeOverdue() {
    const int64_t age = handshakeAgeMs();
    if (age < handshakeDeadlineMs) return false;
    logErr("handshake not done " + std::to_string(age) + "ms after the connection (the limit is " +
           std::to_string(handshakeDeadlineMs) + "ms); disconnecting");
    abortLink();
    return true;
}

void RfbProtocol::beginServerWork() {
    handshakeClockBeforeWork = handshakeClockNs.load(std::memory_order_relaxed);
    serverWorkStartNs = steadyClockNs();
    handshakeClockNs.store(KServerAtWork, std::memory_order_relaxed);
}

void RfbProtocol::endServerWork() {
    // The client's time goes on from where it stood when the server began.
    handshakeClockNs.store(handshakeClockBeforeWork + (steadyClockNs() - serverWorkStartNs),
                           std::memory_order_relaxed);
}

void RfbProtocol::start() {
    if (link) {
        logOut("client connected: " + link->peerAddress().toStdString());
        link->configureForVnc();
        if (greetAndReadVersion() && negotiateSecurity() && whenClientInit()) {
            sendInit();
            handshakeStage = 4;
            endServerWork();
            logOut("entering main loop");
            inMainLoop = true;
            logOut("waiting for client setup...");
            if (waitForClientSetup() && waitForPlace()) {
                actOnHeldInput();
                runSessionLoop();
            }
            inMainLoop = false;
            drainAfterEnd();
        }
    }
    finish();
}

void RfbProtocol::finish() {
    if (link) {
        const std::string why = link->endReason();
        if (!why.empty()) logErr(why + "; disconnecting");
    }
    if (server && server->remoteMic()) server->remoteMic()->release(this);
    onDisconnected();
}

bool RfbProtocol::greetAndReadVersion() {
    link->write(KVersion, KVersionBytes);
    link->output().flush();
    if (!waitForInput(KVersionBytes, handshakeTimeoutMs)) return false;

    clientAnswered.store(true, std::memory_order_relaxed);
    char version[KVersionBytes + 1] = {};
    link->read(version, KVersionBytes);
    logOut(std::string("client protocol: ") + printable(version));

    ClientVersion parsed;
    if (std::memcmp(version, "RFB ", 4) == 0) {
        parsed.major = leadingNumber(version, 4, KVersionBytes);
        parsed.minor = leadingNumber(version, 8, KVersionBytes);
    }
    *clientVersion = parsed;
    std::string line =
        "    parsed version: " + std::to_string(parsed.major) + "." + std::to_string(parsed.minor);
    if (parsed.minor <= 6) {
        line += " (legacy)";
        mergeWastePercent = KLegacyMergeWastePercent;
    }
    logOut(line);
    handshakeStage = 1;
    return true;
}

bool RfbProtocol::negotiateSecurity() {
    IBuffer& out = link->output();
    if (clientVersion->minor >= 7) {
        out << uint8_t(1) << Rfb::KSecurityNone;  // a list of one security type
        out.flush();
        handshakeStage = 2;
        if (!waitForInput(1, handshakeTimeoutMs)) return false;
        uint8_t chosen = 0;
        link->stream() >> chosen;
        if (chosen != Rfb::KSecurityNone) {
            logErr(KSecurityRefusal);
            out << Rfb::KSecurityResultFailed;
            // A 3.8 client reads why after the failed result; without it the
            // client can only report a lost connection.
            if (clientVersion->minor >= 8) {
                out << uint32_t(sizeof(KSecurityRefusal) - 1);
                out.writeRawData(KSecurityRefusal, int(sizeof(KSecurityRefusal) - 1));
            }
            out.flush();
            link->close();
            return false;
        }
        out << Rfb::KSecurityResultOk;
        out.flush();
    } else {
        out << uint32_t(Rfb::KSecurityNone);  // the 3.3 form: the server names the type
        logOut("offering (legacy): None");
        out.flush();
        handshakeStage = 2;
        logOut("legacy client: proceeding with None auth");
    }
    handshakeStage = 3;
    return true;
}

bool RfbProtocol::whenClientInit() {
    if (!waitForInput(1, handshakeTimeoutMs)) return false;
    uint8_t flags = 0;
    link->stream() >> flags;
    logOut("received client init");
    // The tablet's own client sets the tablet and shared bits; portrait
    // and recovery may come with them.
    constexpr int KTabletClient = Rfb::KInitTablet | Rfb::KInitShared;
    const bool recoveryClaim = (flags & ~Rfb::KInitPortrait) == (KTabletClient | Rfb::KInitRecovery);
    claimsRecovery.store(recoveryClaim, std::memory_order_relaxed);
    if (onTrial.load() && !recoveryClaim) {
        logErr("no place for this client: every session is taken, and it claims no earlier session");
        return false;
    }
    if (GVyMode && (flags & Rfb::KInitTablet) == 0) sayPlainRfbClient();
    // From here until ServerInit is out the server prepares the display and
    // waits for the capture: that time is not the client's.
    beginServerWork();
    if (recoveryClaim) logOut("    deferring display preparation for recovery claim");
    if (GVyMode && (flags & ~(Rfb::KInitPortrait | Rfb::KInitRecovery)) == KTabletClient && !recoveryClaim)
        return prepareDisplay((flags & Rfb::KInitPortrait) != 0);
    return true;
}

// A client without the tablet's bit speaks plain RFB: the tablet's mode
// (little-endian values, its own messages) is not what it reads, and it
// fails with an error of its own. The person is told once, in the log and
// in the Debug window's trace, how to serve such a client.
void RfbProtocol::sayPlainRfbClient() {
    logErr(
        "this client speaks plain RFB, not the tablet's protocol this engine serves: to serve it, turn on "
        "\"Debug using external VNC client\" in Advanced, or start the tray with --set "
        "server/compatibilityMode=on");
    const uint64_t nowMs = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    DisplayTraceLog::write("DISPLAY_TRACE:" + std::to_string(nowMs) +
                           "|0|server|plain-rfb-client|origin=client-init,serve-with=compatibilityMode");
}

// The tablet's own client: the server prepares the display on its thread
// while this thread waits, in slices, for its completion. The wait is
// bounded; past displayPrepTimeoutMs the session gives up on the barrier and
// sends ServerInit with whatever the capture shows.
bool RfbProtocol::prepareDisplay(bool portrait) {
    struct PendingPreparation {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool abandoned = false;
    };
    auto record = std::make_shared<PendingPreparation>();
    const bool queued = server != nullptr && server->queueDisplayPreparation(
                                                 portrait,
                                                 [record] {
                                                     std::lock_guard<std::mutex> lock(record->mutex);
                                                     return record->abandoned;
                                                 },
                                                 [record] {
                                                     std::lock_guard<std::mutex> lock(record->mutex);
                                                     record->done = true;
                                                     record->cv.notify_one();
                                                 });
    if (!queued) {
        logErr("could not prepare display before ServerInit");
        return false;
    }

    const int64_t started = clockNs();
    const int64_t deadline = started + int64_t(displayPrepTimeoutMs) * KNsPerMs;
    std::unique_lock<std::mutex> lock(record->mutex);
    while (!record->done) {
        if (shouldEnd() || peerLeft()) {
            record->abandoned = true;
            return false;
        }
        if (clockNs() >= deadline) {
            record->abandoned = true;
            lock.unlock();
            logErr("display preparation not ready after " + std::to_string((clockNs() - started) / KNsPerMs) +
                   "ms; sending server init without it");
            return true;
        }
        record->cv.wait_for(lock, std::chrono::milliseconds(KDisplayStepMs));
    }
    lock.unlock();
    logOut(std::string("DISPLAY_BARRIER:client-init-ready orientation=") +
           (portrait ? "portrait" : "landscape"));
    return true;
}

void RfbProtocol::sendInit() {
    int32_t width = 0, height = 0;
    double scale = 1.0;
    Size native;
    int32_t monX = 0, monY = 0, monW = 0, monH = 0;
    bool haveCapture = false;
    auto readGeometry = [&] {
        if (!frameBus || frameBus->switching.load() > 0) return;
        std::lock_guard<std::mutex> lock(frameBus->captureMutex);
        SysCapture* capture = frameBus->capture.get();
        haveCapture = capture != nullptr;
        if (!capture) return;
        const Size size = capture->getResolution();
        width = size.width;
        height = size.height;
        scale = capture->getScaleFactor();
        native = capture->getNativeResolution();
        capture->getCaptureMonitorRect(monX, monY, monW, monH);
    };
    readGeometry();
    if (width == 0 || height == 0) {
        // The capture's first frame is waited for captureSizeWaitMs, and for
        // as long as a back end is being made, after which the one it made
        // gets the whole wait for its first frame: on a busy machine making
        // one takes longer than that wait, and a client told 0 x 0 cannot
        // use the screen. Starts that make nothing (every few seconds while
        // the capture service is missing) add nothing to the wait.
        const int64_t started = clockNs();
        const int64_t waitNs = int64_t(captureSizeWaitMs) * KNsPerMs;
        int64_t until = started + waitNs;
        bool sawStart = false;  // a start ran since a back end last got its wait
        while ((width == 0 || height == 0) && !shouldEnd()) {
            // A client that gave up waiting gives its place back now, not
            // once the capture has come or given up.
            if (peerLeft()) return;
            if (server && server->captureStarting()) {
                sawStart = true;
            } else {
                // A start that has just ended handed its back end to the
                // bus before it said so.
                if (clockNs() >= until) readGeometry();
                if (sawStart && haveCapture) {
                    sawStart = false;
                    until = std::max(until, clockNs() + waitNs);
                } else if (clockNs() >= until) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(KCaptureSizeStepMs));
            readGeometry();
        }
        const std::string waited = std::to_string((clockNs() - started) / KNsPerMs);
        if (width != 0 && height != 0) {
            logOut("server init: waited " + waited + "ms for the capture's first frame");
        } else {
            std::string line = "server init: capture still has no size after " + waited + "ms";
            int32_t askedW = 0, askedH = 0;
            std::string source;
            if (server && server->askedCaptureSize(&askedW, &askedH, &source) && askedW > 0 && askedH > 0) {
                width = askedW;
                height = askedH;
                monW = askedW;
                monH = askedH;
                line +=
                    "; announcing " + std::to_string(width) + "x" + std::to_string(height) + ", " + source;
            }
            logErr(line);
        }
    }
    if (linkLost()) return;

    logOut("sending server init...");
    IBuffer& out = link->output();
    out << uint16_t(width) << uint16_t(height);
    announcedSize = Size{width, height};

    if (input) {
        input->setScaleFactor(scale);
        input->setCaptureMonitorRect(monX, monY, monW, monH);
        input->setNativeResolution(native.width, native.height);
        input->setFrameResolution(width, height);
    }
    captureFrameWidth = width;
    captureFrameHeight = height;
    captureScale = scale;
    captureMonitorX = monX;
    captureMonitorY = monY;
    captureMonitorWidth = monW;
    captureMonitorHeight = monH;
    captureNativeWidth = native.width;
    captureNativeHeight = native.height;

    const Format advertised = Color::advertisedFormat();
    if (GForcePixelFormat == 1) {
        logOut("    advertising 15-bit color in 16bpp (-Q flag)");
    } else if (GForcePixelFormat == 2) {
        logOut(GFXDither ? "    advertising 6-bit color with Bayer dithering in 8bpp (-Q @ flag)"
                         : "    advertising 6-bit color in 8bpp (-Q ! flag)");
    }
    // The format goes out as raw bytes, maxima most significant byte first.
    const uint8_t raw[16] = {advertised.bitsPerPixel,
                             advertised.depth,
                             advertised.bigEndian,
                             advertised.trueColour,
                             uint8_t(advertised.redMax >> 8),
                             uint8_t(advertised.redMax),
                             uint8_t(advertised.greenMax >> 8),
                             uint8_t(advertised.greenMax),
                             uint8_t(advertised.blueMax >> 8),
                             uint8_t(advertised.blueMax),
                             advertised.redShift,
                             advertised.greenShift,
                             advertised.blueShift,
                             0,
                             0,
                             0};
    out.writeRawData(reinterpret_cast<const char*>(raw), int(sizeof(raw)));
    clientFormat = advertised;
    if (encoderStore) encoderStore->setClientFormat(clientFormat);

    out << uint32_t(KServerName.size());
    out.writeRawData(KServerName.constData(), int(KServerName.size()));
    out.flush();
    logOut("sent server init");
}

// Until the session is placed only the client's pixel format, encodings
// and update request act: everything else it sends meanwhile is held
// (processSyncMessage) and acted on once the server lets it serve, so a
// connection that is refused, or never finishes its setup, reaches the
// computer with none of its input.
bool RfbProtocol::waitForClientSetup() {
    const int64_t deadline = clockNs() + int64_t(setupTimeoutMs) * KNsPerMs;
    bool sawEncodings = false, sawRequest = false;
    holdingSetupInput = true;
    for (;;) {
        if (shouldEnd()) {
            logErr("client setup incomplete");
            return false;
        }
        if (clockNs() >= deadline) {
            logErr("timeout waiting for client setup");
            return false;
        }
        if (handshakeOverdue()) return false;
        drainInbox();
        if (shouldEnd()) continue;
        if (link->bytesAvailable() <= 0) {
            link->waitForReadyRead(KSetupIdleStepMs);
            continue;
        }
        uint8_t type = 0;
        link->peek(reinterpret_cast<char*>(&type), 1);
        if (processSyncMessage()) {
            sawEncodings = sawEncodings || type == Rfb::KSetEncodings;
            sawRequest = sawRequest || type == Rfb::KFramebufferUpdateRequest;
            if (sawEncodings && sawRequest) {
                holdingSetupInput = false;
                logOut("client setup complete, starting frame loop");
                handshakeDone.store(true);
                emit ready();
                return true;
            }
        } else if (!shouldEnd()) {
            link->waitForReadyRead(KSetupStepMs);
        }
    }
}

// The server weighs the session's place once its handshake is done; until
// it has let the session serve, nothing the client sent is acted on and no
// update goes out, so a client it refuses sees no picture and reaches the
// computer with none of its input. The server's answer comes as a posted
// task, which wakes the wait; the link and the stop flag are looked at
// every slice.
bool RfbProtocol::waitForPlace() {
    while (waitsForPlace && !placed) {
        if (shouldEnd() || peerLeft()) return false;
        drainInbox();
        if (placed || shouldEnd()) break;
        if (onTrial.load() && takeTrialClaim()) continue;
        if (busReader.wakeFd >= 0) {
            pollfd wake{busReader.wakeFd, POLLIN, 0};
            if (::poll(&wake, 1, KSetupIdleStepMs) > 0) {
                uint64_t count = 0;
                (void)::read(busReader.wakeFd, &count, sizeof count);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(KSetupStepMs));
        }
    }
    return !shouldEnd();
}

namespace {

bool isRecoveryClaim(const uint8_t* head) {
    return head[0] == Rfb::KClientEnvelope && head[2] == Extension::KRecoveryClaim;
}

}  // namespace

bool RfbProtocol::takeTrialClaim() {
    if (!link) return false;
    // A claim the setup held (one made before the first update request)
    // acts first, ahead of whatever was held with it. Claims read from here
    // on act as they come and are never held, so once the held input has
    // none it is not searched again.
    if (!heldClaimsSought && !heldInput.empty()) {
        heldInput.begin(link->isLittleEndian(), GVyMode);
        uint8_t type = 0;
        if (heldInput.seek(isRecoveryClaim, &type)) {
            actingOnHeldInput = true;
            handleMessage(type);
            actingOnHeldInput = false;
            heldInput.dropSought();
            return true;
        }
        heldClaimsSought = true;
    }
    uint8_t head[3] = {};
    const int64_t got = link->peek(reinterpret_cast<char*>(head), int64_t(sizeof head));
    const bool claim = got >= 3 && isRecoveryClaim(head);
    const bool other = got >= 1 && (head[0] != Rfb::KClientEnvelope || (got >= 3 && !claim));
    if (claim && processSyncMessage()) return true;
    if (other) {
        // Anything else is taken as the setup takes it: the pixel format,
        // encodings and update requests act (no picture goes out before the
        // place), the rest waits with what the setup held.
        holdingSetupInput = true;
        const bool took = processSyncMessage();
        holdingSetupInput = false;
        if (took) return true;
    }
    // Nothing yet, or a part of a message.
    if (link) link->waitForReadyRead(KSetupStepMs);
    return link != nullptr;
}

void RfbProtocol::watchTaking() {
    const int64_t now = steadyClockNs();
    if (!link || now - lastTakingCheckNs < KTakenCheckNs) return;
    lastTakingCheckNs = now;
    const long long taken = link->takenBytes();
    if (taken < 0) return;
    const bool waiting = link->congestion().outstandingBytes > 0;
    if (taken != takenAtWatch || !waiting) {
        takenAtWatch = taken;
        takingNothingSinceNs.store(0, std::memory_order_relaxed);
        return;
    }
    if (takingNothingSinceNs.load(std::memory_order_relaxed) == 0)
        takingNothingSinceNs.store(now, std::memory_order_relaxed);
}

void RfbProtocol::noteBytesTaken() {
    const int64_t now = steadyClockNs();
    if (!link || now - lastTakenCheckNs < KTakenCheckNs) return;
    lastTakenCheckNs = now;
    const long long taken = link->takenBytes();
    if (taken < 0) return;
    takenInBytes += readingCredit.sample(taken, link->offeredWindow());
    if (takenInBytes - takenInAtWork < KWorkTakenBytes) return;
    takenInAtWork = takenInBytes;
    noteUnseenWork();
}

bool RfbProtocol::pointerMovesSomewhereNew(int32_t x, int32_t y) {
    for (int i = 0; i < pointerSpotCount; ++i) {
        const auto& [sx, sy] = pointerSpots[size_t(i)];
        if (std::abs(sx - x) <= KPointerNearPx && std::abs(sy - y) <= KPointerNearPx) return false;
    }
    pointerSpots[size_t(pointerSpotNext)] = {x, y};
    pointerSpotNext = (pointerSpotNext + 1) % KPointerSpots;
    pointerSpotCount = std::min(pointerSpotCount + 1, KPointerSpots);
    return true;
}

void RfbProtocol::runSessionLoop() {
    const bool vyMode = GVyMode;
    const bool invert = GUpdateModeInvert;
    while (link) {
        if (shouldEnd()) return;
        drainInbox();
        applyHeldRequest();
        while (link && link->bytesAvailable() > 0 && processSyncMessage()) {
            if (shouldEnd()) return;
        }
        reportHeldLog();
        noteBytesTaken();
        watchTaking();
        if (vyMode && input) input->flushKeyRepeats();
        if (input) input->endSilentTouch();
        if (shouldEnd()) return;
        touchActiveSnapshot.store(touchActive);

        // Pointer positions go by datagram while the lane carries them.
        const bool byDatagram = GCursorPosBroadcast && handshakeStage == 4 && streaming &&
                                datagramLaneConnected() &&
                                clientEncodingSet.count(Rfb::KPointerByDatagram) != 0;
        if (byDatagram && !pointerByDatagram) {
            if (!pointerSinkRegistered && server) {
                server->addPointerSink(this);
                pointerSinkRegistered = true;
            }
            pointerByDatagram = true;
            if (server) server->pointerModeChanged();
            logOut("pointer: datagrams");
        } else if (!byDatagram && pointerByDatagram) {
            pointerByDatagram = false;
            if (server) server->pointerModeChanged();
            pointerSentX = pointerSentY = 0xFFFE;
            logOut("pointer: in updates");
        }

        if (!streaming) {
            link->waitForReadyRead(KPausedStepMs);
            continue;
        }

        if (heartbeatsEnabled && !updateInProgress && !linkLost()) {
            const int64_t now = clockNs();
            const int64_t last = std::max(lastUpdateTime, lastHeartbeatTime);
            if (last == 0 || now - last >= KHeartbeatNs) {
                if (handshakeStage == 4 && extensionsEnabled) {
                    link->output().writeRawData(reinterpret_cast<const char*>(KHeartbeat),
                                                int(sizeof(KHeartbeat)));
                    link->output().flush();
                }
                lastHeartbeatTime = now;
            }
        }

        if (!updateInProgress && !linkLost() && auditWhileQuiet(link->output())) lastUpdateTime = clockNs();

        serveMicOffer();

        if (diagnosticHold) {
            if (!waitForBytesWithCheck(bytesNeeded, KDiagnosticStepMs)) return;
            continue;
        }

        if (replacementPending) {
            if (datagramLaneConnected()) {
                replacementPending = false;
            } else if (clockNs() < replacementDeadline) {
                link->waitForReadyRead(KReplacementStepMs);
                continue;
            } else {
                logErr(
                    "replacement tile path did not become ready; continuing on the reliable control "
                    "connection");
                replacementPending = false;
                clearLanes();
            }
        }

        if (!sendBudgetAllows()) continue;

        if (shouldEnd()) return;
        const bool wholeFrame =
            encoderStore && encoderStore->current && encoderStore->current->wholeFrameOnly();
        bool push = false;
        if (!wholeFrame) {
            videoDrainCount = 0;
            push = vyMode != invert;
        }
        if (!push && !updateRequested) {
            if (!waitForBytesWithCheck(bytesNeeded, KRequestStepMs)) return;
            continue;
        }

        const bool took = takeFrame();
        const bool pointerOwed = pointerPending && supportsPointerPos();
        // Set when this pass wrote nothing, so the loop waits instead of
        // spinning: owed pixels outside the requested area make no update.
        bool idle = false;
        if (took || cursorPending || pointerOwed || pixelDebt().owesPixels()) {
            updateRequested = 1;
            std::vector<Rect>& regions = cleanupVector();
            buildUpdateRegions(regions, updateIncremental != 0);
            const bool write = !regions.empty() || cursorPending || pointerOwed;
            if (!write) {
                updateInProgress = 0;
                idle = true;
            } else {
                try {
                    sendVideo(regions);
                } catch (const std::exception& e) {
                    logErr(std::string("sendVideo error: ") + e.what());
                    abortLink();
                    updateRequested = 0;
                    updateInProgress = 0;
                }
                if (wholeFrame && !regions.empty()) videoDrainCount = KVideoDrainRepeats;
            }
            if (linkLost()) return;
        } else if (wholeFrame && videoDrainCount > 0 && frameImage.hasPixels() &&
                   frameImage.size.width != 0 && frameImage.size.height != 0) {
            thread_local std::vector<Rect> whole;
            whole.assign(1, frameImage.bounds());
            try {
                sendVideo(whole);
            } catch (const std::exception& e) {
                logErr(std::string("video drain error: ") + e.what());
                abortLink();
                updateRequested = 0;
                updateInProgress = 0;
            }
            --videoDrainCount;
        } else {
            idle = true;
        }
        // A request held while encoding is not in the link to wake the wait.
        if (idle && !heldRequest.held && !beatWhileIdle()) {
            if (frameBus)
                frameBus->waitForFrameOrInput(busReader, link ? link->readableDescriptor() : -1,
                                              idleWaitMs());
            else if (link)
                link->waitForReadyRead(KIdleStepMs);
        }
    }
}

int RfbProtocol::idleWaitMs() const {
    // Work on a short clock of its own (quiet-time mark audits, owed pixels,
    // an update being written, a touch in progress, video repeats) keeps
    // the short step. So does the send budget while bytes are on their way
    // or a congestion episode is open: its rules count passes (a cut every
    // eighth, growth on each), timed for the short step.
    if (updateMark || updateInProgress || pixelDebt().owesPixels() || videoDrainCount > 0 || touchActive ||
        sendBudget.congested || lastCongestion.outstandingBytes > 0)
        return KIdleStepMs;
    // Otherwise the next heartbeat or microphone offer, if sooner than the
    // quiet wait; input, frames, posted work and stops end the wait early.
    const int64_t now = clockNs();
    int64_t waitNs = KQuietWaitNs;
    if (heartbeatsEnabled && handshakeStage == 4 && extensionsEnabled)
        waitNs = std::min(waitNs, std::max(lastUpdateTime, lastHeartbeatTime) + KHeartbeatNs - now);
    if (micOfferPending && nextMicOfferTime != 0) waitNs = std::min(waitNs, nextMicOfferTime - now);
    return int(std::clamp<int64_t>((waitNs + KNsPerMs - 1) / KNsPerMs, 1, KQuietWaitNs / KNsPerMs));
}

void RfbProtocol::serveMicOffer() {
    if (!micOfferPending || nextMicOfferTime == 0) return;
    const int64_t now = clockNs();
    if (now < nextMicOfferTime) return;
    RemoteMicEngine* mic = server ? server->remoteMic() : nullptr;
    if (!mic) {
        micOfferPending = false;
        micOfferDeadline = 0;
        return;
    }
    if (micOfferDeadline == 0) micOfferDeadline = now + KMicOfferWindowNs;
    std::string reason;
    int32_t fault = 1;
    if (mic->outputAvailable(&reason, &fault)) {
        micOfferDeadline = 0;
        micOfferPending = false;
        sendAudioOffer(0);
        logOut("remote mic offered to the client");
    } else if (now < micOfferDeadline) {
        nextMicOfferTime = now + KMicOfferRetryNs;
    } else {
        logOut("remote mic not offered: " + reason);
        micOfferPending = false;
        micOfferDeadline = 0;
    }
}

bool RfbProtocol::beatWhileIdle() {
    if (updateInProgress) return false;
    if (!linkLost() && auditWhileQuiet(link->output())) {
        lastUpdateTime = clockNs();
        updateRequested = 0;
        updateInProgress = 0;
        return true;
    }
    return false;
}

// After the end: presence proposals the client sent before it went still
// count, so complete messages already received are read (at most
// KDrainMessages of them); everything but a proposal is discarded unread.
void RfbProtocol::drainAfterEnd() {
    // A session the server never let serve acts on nothing its client sent.
    if (!backgroundPresenceEnabled || (waitsForPlace && !placed) || holdingSetupInput) return;
    for (int i = 0; i < KDrainMessages && link; ++i) {
        const int64_t available = link->bytesAvailable();
        if (available <= 0) return;
        uint8_t head[ClientMessageFraming::KHeadBytes] = {};
        const int64_t got = link->peek(reinterpret_cast<char*>(head),
                                       std::min<int64_t>(available, ClientMessageFraming::KHeadBytes));
        if (got <= 0) return;
        const int64_t needed = ClientMessageFraming::requiredBytes(head[0], head, got, GVyMode);
        if (needed < 0 || needed >= ClientMessageFraming::KOversized || needed > available) return;
        if (head[0] == Rfb::KClientEnvelope && head[2] == Extension::KPresenceProposal) {
            if (!processSyncMessage()) return;
            continue;
        }
        char scratch[KDrainPiece];
        for (int64_t left = needed; left > 0;) {
            const int64_t n = link->read(scratch, std::min<int64_t>(left, KDrainPiece));
            if (n <= 0) return;
            left -= n;
        }
    }
}

}  // namespace Tavro
