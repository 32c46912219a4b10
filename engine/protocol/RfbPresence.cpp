// The session's side of presence: the presence state the server hands over
// (sent to the client and applied to the session), the start and end of the
// session's stream epoch, the answer to a recovery claim, and the server's
// heartbeat acknowledgements and resume requests. Everything here runs on
// the session thread, reached by tasks the server posts into the inbox.
#include "engine/audio/RemoteMicEngine.h"
#include "engine/core/Global.h"
#include "engine/core/ServerHooks.h"
#include "engine/frame/EncoderStore.h"
#include "engine/mac/Input.h"
#include "engine/protocol/RfbProtocol.h"

namespace Tavro {
namespace {

using namespace Presence;

constexpr uint8_t KKindState = 17;
constexpr uint8_t KKindHeartbeatAck = 18;
constexpr uint8_t KKindResumeRequest = 19;
constexpr uint8_t KKindRecoveryResult = 22;
// The delay of the microphone offer after a stream epoch starts again.
constexpr int64_t KMicOfferAfterResumeMs = 500;

void putLe(uint8_t* out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out[i] = uint8_t(value >> (8 * i));
}

// Ends the session after an answer that must reach the client (its final
// state, a refused recovery): the link pointer is cleared first, as for an
// abort, but the link is closed in order, so the answer leaves before the
// connection ends instead of being discarded by a reset.
void endAfterAnswer(RfbProtocol& session) {
    ILink* dropped = session.link;
    session.link = nullptr;
    if (dropped) dropped->close();
}

}  // namespace

void RfbProtocol::sendPresenceState(const Presence::State& state) {
    if (!backgroundPresenceEnabled || state.sessionId != presenceSessionId) return;
    uint8_t payload[KStatePayloadBytes] = {};
    putLe(payload + 0, state.sessionId, 8);
    putLe(payload + 8, state.generation, 8);
    putLe(payload + 16, state.holdSequence, 8);
    putLe(payload + 24, state.streamEpoch, 8);
    putLe(payload + 32, state.leaseRemainingMs, 4);
    payload[36] = state.state;
    payload[37] = state.display;
    const uint16_t flags = uint16_t(state.flags | (screenReportsEnabled ? KFlagScreenReports : 0));
    putLe(payload + 38, flags, 2);
    sendEnvelope(KKindState, 0, payload, sizeof(payload));
}

void RfbProtocol::applyPresenceState(const Presence::State& state) {
    if (!backgroundPresenceEnabled || state.sessionId != presenceSessionId || state.generation < appliedGeneration) {
        return;
    }
    appliedGeneration = state.generation;

    if (state.state == StateStreaming || state.state == StateArming) {
        // A retired epoch dropped the encoders: the new epoch starts afresh.
        if (!encoderStore && link) {
            encoderStore = std::make_unique<EncoderStore>(&link->output(), clientFormat);
            if (GJPGQuality > 0) encoderStore->setJPEGQuality(GJPGQuality);
            setEncoder();
            if (clientEncodingSet.count(29) != 0) offerLanes();
        }
        sendPresenceState(state);
        if (frameBus) setCaptureActive(true);
        if (!streaming && extensionsEnabled) {
            micOfferPending = true;
            nextMicOfferTime = 0;
            micOfferDelayMs = KMicOfferAfterResumeMs;
        }
        streaming = 1;
        fullRefreshPending = 1;
        updateRequested = 1;
        return;
    }
    if (state.state == StateEnded && (state.flags & KFlagHostEnded) == 0) {
        sendPresenceState(state);
        endAfterAnswer(*this);
        return;
    }
    // Held, lapsed, ended by the host (and the unused 0): the connection
    // stays open in the background.
    retireStreamEpoch();
    streaming = 0;
    sendPresenceState(state);
}

void RfbProtocol::retireStreamEpoch() {
    setCaptureActive(false);
    if (input) input->releaseAll();
    touchActive = 0;
    richTouchState = RichTouchState{};
    if (server && server->remoteMic()) server->remoteMic()->release(this);
    if (laneToken != 0) withdrawLaneToken();
    laneSet.clear();  // the datagram lane is left as it is
    tileCache.clear();
    encoderStore.reset();
    wireShadow.setProperties(Size{0, 0}, KCaptureFormat);
    wireDamage.changed.clear();
    wireDamage.open.clear();
    wireDamage.current.clear();
    updateId = 0;
    pointerPending = false;
    micOfferPending = false;
    nextMicOfferTime = 0;
    micOfferDeadline = 0;
}

void RfbProtocol::completePresenceRecovery(uint64_t claimedId, bool accepted, uint64_t tokenHigh, uint64_t tokenLow,
                                           const Presence::State& state, bool apply) {
    if (claimedId != 0 && backgroundPresenceEnabled) {
        uint8_t payload[KRecoveryResultBytes] = {};
        putLe(payload, claimedId, 8);
        payload[8] = accepted ? 1 : 0;
        sendEnvelope(KKindRecoveryResult, 0, payload, sizeof(payload));
    }
    if (!accepted) {
        endAfterAnswer(*this);
        return;
    }
    retireStreamEpoch();
    presenceSessionId = claimedId;
    recoveryTokenHigh = tokenHigh;
    recoveryTokenLow = tokenLow;
    appliedGeneration = state.generation;
    sendPresenceOffer();
    if (apply) applyPresenceState(state);
}

void RfbProtocol::sendHeartbeatAck(uint64_t sequence) {
    if (sequence == 0 || !backgroundPresenceEnabled) return;
    uint8_t payload[KHeartbeatAckBytes] = {};
    putLe(payload, presenceSessionId, 8);
    putLe(payload + 8, sequence, 8);
    sendEnvelope(KKindHeartbeatAck, 0, payload, sizeof(payload));
}

void RfbProtocol::sendResumeRequest(uint64_t generation, uint64_t resumeSequence) {
    if (generation == 0 || resumeSequence == 0 || !backgroundPresenceEnabled) return;
    uint8_t payload[KResumeRequestBytes] = {};
    putLe(payload, presenceSessionId, 8);
    putLe(payload + 8, generation, 8);
    putLe(payload + 16, resumeSequence, 8);
    sendEnvelope(KKindResumeRequest, 0, payload, sizeof(payload));
}

}  // namespace Tavro
