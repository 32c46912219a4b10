// The session's side of presence: the presence state the server hands over
// (sent to the client and applied to the session), the start and end of the
// session's stream epoch, the answer to a recovery claim, and the server's
// heartbeat acknowledgements and resume requests. Everything here runs on
// the session thread, reached by tasks the server posts into the inbox.
#include "engine/audio/RemoteMicEngine.h"
#include "engine/base/Global.h"
#include "engine/base/ServerHooks.h"
#include "engine/frame/EncoderStore.h"
#include "engine/input/Input.h"
#include "engine/protocol/ExtensionWire.h"
#include "engine/protocol/RfbProtocol.h"
#include "shared/ByteOrder.h"

namespace Tavro {
namespace {

using namespace Presence;

// The delay of the microphone offer after a stream epoch starts again.
constexpr int64_t KMicOfferAfterResumeMs = 500;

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
    storeLe64(payload + 0, state.sessionId);
    storeLe64(payload + 8, state.generation);
    storeLe64(payload + 16, state.holdSequence);
    storeLe64(payload + 24, state.streamEpoch);
    storeLe32(payload + 32, state.leaseRemainingMs);
    payload[36] = state.state;
    payload[37] = state.display;
    const uint16_t flags = uint16_t(state.flags | (screenReportsEnabled ? KFlagScreenReports : 0));
    storeLe16(payload + 38, flags);
    sendEnvelope(Extension::KPresenceState, 0, payload, sizeof(payload));
}

void RfbProtocol::applyPresenceState(const Presence::State& state) {
    if (!backgroundPresenceEnabled || state.sessionId != presenceSessionId ||
        state.generation < appliedGeneration) {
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

void RfbProtocol::completePresenceRecovery(uint64_t claimedId, bool accepted, uint64_t tokenHigh,
                                           uint64_t tokenLow, const Presence::State& state, bool apply) {
    if (claimedId != 0 && backgroundPresenceEnabled) {
        uint8_t payload[KRecoveryResultBytes] = {};
        storeLe64(payload, claimedId);
        payload[8] = accepted ? 1 : 0;
        sendEnvelope(Extension::KRecoveryResult, 0, payload, sizeof(payload));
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
    storeLe64(payload, presenceSessionId);
    storeLe64(payload + 8, sequence);
    // The acknowledgement travels under the heartbeat's own kind.
    sendEnvelope(Extension::KPresenceHeartbeat, 0, payload, sizeof(payload));
}

void RfbProtocol::sendResumeRequest(uint64_t generation, uint64_t resumeSequence) {
    if (generation == 0 || resumeSequence == 0 || !backgroundPresenceEnabled) return;
    uint8_t payload[KResumeRequestBytes] = {};
    storeLe64(payload, presenceSessionId);
    storeLe64(payload + 8, generation);
    storeLe64(payload + 16, resumeSequence);
    sendEnvelope(Extension::KResumeRequest, 0, payload, sizeof(payload));
}

}  // namespace Tavro
