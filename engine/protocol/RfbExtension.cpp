// The extension envelope as the session reads and writes it: every client
// kind is read, checked and answered (audio and diagnostic kinds through the
// remote-microphone engine, host commands, presence messages, screen reports
// and rich touch frames), and the server's own kinds are written here.
// Session thread only.
#include "engine/audio/RemoteMicEngine.h"
#include "engine/base/ServerHooks.h"
#include "engine/input/Input.h"
#include "engine/input/InputHub.h"
#include "engine/link/IBuffer.h"
#include "engine/link/IStream.h"
#include "engine/protocol/ExtensionPresence.h"
#include "engine/protocol/ExtensionWire.h"
#include "engine/protocol/RfbProtocol.h"
#include "shared/ByteOrder.h"

#include <mutex>

namespace Tavro {
namespace {

using namespace Extension;

// A chunk gets a status once raw plus processed bytes have grown by at least this much since the
// last one reported; a failure is reported at once.
constexpr uint64_t KDiagnosticAckStep = 16384;  // upload bytes between chunk statuses
constexpr uint16_t KAnnouncementTargetMs = 30;  // playout target of the loop's announcement
// These two defaults go out only when there is no input hub to ask; otherwise the platform's own
// values replace both.
constexpr uint16_t KDefaultRepeatDelayMs = 500;
constexpr uint16_t KDefaultRepeatIntervalMs = 33;

// Payload bytes each audio kind must carry: {least, most}.
struct LengthRule {
    // Both ends are inclusive, so a fixed-size kind has least equal to most.
    uint32_t least, most;
};

// The two ranges rely on the kind numbers lying next to each other. A kind added inside either
// range is routed to the audio handler and needs a case in audioLength, or every length of it is
// refused.
bool audioKind(uint8_t kind) {
    return (kind >= KAudioHello && kind <= KAudioStatus) ||
           (kind >= KDiagnosticStart && kind <= KDiagnosticStatus);
}

// whenExtension applies these limits before handleAudioEnvelope runs, which is why that method can
// load fields at fixed offsets, such as the stop reason at byte 4, without checking the length
// again.
LengthRule audioLength(uint8_t kind) {
    switch (kind) {
        case KAudioHello:
            return {12, 12};
        case KAudioOffer:
            return {16, 16};
        case KAudioStart:
            return {4, 4};
        case KAudioStop:
            return {8, 8};
        case KAudioFrame:
            return {25, 1299};
        case KAudioStatus:
            return {12, 12};
        case KDiagnosticStart:
            return {60, 60};
        case KDiagnosticStop:
            return {96, 96};
        case KDiagnosticChunk:
            return {29, KMaxPayload};
        case KDiagnosticFinish:
            return {24, 24};
        case KDiagnosticStatus:
            return {24, 24};
        default:
            // Length 0 falls below least and anything from 1 up exceeds most, so the caller's
            // ordinary range test refuses it without a special case.
            return {1, 0};  // no length fits
    }
}

// Generation 0 is used where the refusal is not tied to a particular generation, for instance when
// the payload could not be read or no engine exists.
Audio::Status audioRefusal(uint32_t generation, uint8_t fault) {
    Audio::Status s;
    s.generation = generation;
    s.state = Audio::KStateRefused;
    s.fault = fault;
    return s;
}

// Only the state and the fault are set; the byte counts keep the defaults of the struct.
Audio::DiagnosticStatus diagnosticRefusal(uint8_t fault) {
    Audio::DiagnosticStatus s;
    s.state = Audio::KDiagnosticFailed;
    s.fault = fault;
    return s;
}

}  // namespace

// ---- Reading ---------------------------------------------------------------

// The framing layer admitted the envelope, so its header and its whole
// payload (at most 64 KiB) are readable when this runs.
void RfbProtocol::endForEnvelope(const std::string& why) {
    // Callers return straight after this, because the link may no longer exist once it has been
    // aborted.
    logErr("extension envelope: " + why + "; disconnecting");
    abortLink();
}

// Two outcomes must be kept apart here. After the payload has been consumed, the stream stands at
// the next message, so a refusal can leave the session running. Before that, or when a presence or
// touch message breaks its rules, the session ends.
void RfbProtocol::whenExtension() {
    // clientIn gives either the live link or the input held during setup, so an envelope is
    // handled the same way from both.
    IStream& in = clientIn();
    uint8_t header[KHeaderBytes] = {};
    if (in.readRawData(reinterpret_cast<char*>(header), KHeaderBytes) != KHeaderBytes) {
        endForEnvelope("its header could not be read");
        return;
    }
    const uint8_t version = header[0];
    const uint8_t kind = header[1];
    const uint16_t flags = loadLe16(header + 2);
    const uint32_t length = loadLe32(header + 4);

    auto refuse = [this] { sendAudioStatus(audioRefusal(0, Audio::KFaultInvalid)); };
    // This runs before the payload is read, so the resize and the int cast below work on a length
    // of at most KMaxPayload. The payload of a refused header stays unread and the stream is out
    // of step, hence the disconnect. With extensions disabled the refusal is logged but
    // sendEnvelope writes nothing.
    if (version != KVersion || length > KMaxPayload || !extensionsEnabled || kind == 0 || kind > KMaxKind) {
        refuse();
        endForEnvelope("refused header (version " + std::to_string(version) + ", kind " +
                       std::to_string(kind) + ", length " + std::to_string(length) + ")");
        return;
    }

    envelopePayload.resize(length);
    // An empty payload skips the read. The link is tested first because clientIn dereferences it
    // unless held input is being replayed.
    if (length > 0 && (!link || clientIn().readRawData(reinterpret_cast<char*>(envelopePayload.data()),
                                                       int(length)) != int(length))) {
        endForEnvelope("its payload could not be read");
        return;
    }
    // The handlers borrow this pointer. It holds only until the next envelope resizes the buffer,
    // so anything kept longer has to be copied.
    const uint8_t* payload = envelopePayload.data();

    if (audioKind(kind)) {
        const LengthRule rule = audioLength(kind);
        if (length < rule.least || length > rule.most) {
            refuse();
            return;
        }
        // Length is checked before the engine is looked up, so a malformed envelope reports
        // KFaultInvalid even when there is no engine, and only a well-sized one reports
        // KFaultUnavailable.
        RemoteMicEngine* mic = server ? server->remoteMic() : nullptr;
        if (!mic) {
            sendAudioStatus(audioRefusal(0, Audio::KFaultUnavailable));
            return;
        }
        handleAudioEnvelope(*mic, kind, flags, payload, length);
        return;
    }

    switch (kind) {
        case KHostCommand: {
            // Byte 0 is the command and bytes 1 to 3 must be zero. The length test comes first, so
            // the payload is not touched unless all four bytes are there.
            if (!hostCommandsEnabled || flags != 0 || length != 4 || !zeroBytes(payload, 1, 4) ||
                payload[0] != uint8_t(HostCommand::Dictation)) {
                refuse();
                return;
            }
            // A well-formed command that arrives before streaming, or without an input object, is
            // dropped without a reply.
            if (input && streaming) input->handleHostCommand(payload[0]);
            return;
        }
        case KPresenceProposal:
        case KPresenceHeartbeat:
        case KStreamPresented:
        case KRecoveryClaim:
            if (!handlePresenceEnvelope(kind, flags, payload, length))
                endForEnvelope("faulty presence message (kind " + std::to_string(kind) + ")");
            return;
        case KScreenReport: {
            Presence::ScreenReport report;
            if (flags != 0 || !screenReportsEnabled ||
                !Presence::ScreenReport::read(payload, length, report) ||
                report.sessionId != presenceSessionId) {
                endForEnvelope("faulty screen report");
                return;
            }
            // A repeated or older report is ignored rather than treated as a fault. After sequence
            // 7, another 7 or a 5 does nothing, while 8 or 12 is emitted, so gaps are accepted.
            if (report.sequence <= lastScreenReportSequence) return;
            lastScreenReportSequence = report.sequence;
            emit screenReported(report.screen, report.flags);
            return;
        }
        case KRichTouchFrame:
            handleRichTouchEnvelope(flags, payload, length);
            return;
        case KPresenceOffer:
        case KPresenceState:
        case KResumeRequest:
        case KRecoveryResult:
        case KRichTouchConfig:
            // Server kinds have no business coming from a client.
            endForEnvelope("server kind " + std::to_string(kind) + " from the client");
            return;
        default:
            // KHostCapabilities, KKeyRepeatTiming, KStreamingHeartbeat and
            // KReserved26 are refused; the session goes on.
            refuse();
            return;
    }
}

// The engine is given this session as the caller on each call. Control messages are answered with
// an offer or a status, whereas frames and chunks are answered only when there is something to
// report, so a steady upload does not cause a reply per message.
void RfbProtocol::handleAudioEnvelope(RemoteMicEngine& mic, uint8_t kind, uint16_t flags,
                                      const uint8_t* payload, uint32_t length) {
    auto refuse = [this] { sendAudioStatus(audioRefusal(0, Audio::KFaultInvalid)); };
    switch (kind) {
        case KAudioHello: {
            Audio::ClientHello hello;
            if (!Audio::ClientHello::read(payload, length, hello)) {
                refuse();
                return;
            }
            const Audio::ServerOffer offer = mic.offer(this, hello.capabilities);
            // The generation is remembered because KAudioStart is passed to the engine only if it
            // names this one; a later hello replaces it.
            offeredAudioGeneration = offer.generation;
            sendAudioOffer(offer, offer.flags);
            return;
        }
        case KAudioStart: {
            const uint32_t generation = loadLe32(payload);
            if (generation == 0) {
                refuse();
                return;
            }
            // The refusal carries the generation the client asked for, not 0. With 5 on offer, a
            // start for 4 is answered as refused for 4 and the engine is not called.
            if (generation != offeredAudioGeneration) {
                sendAudioStatus(audioRefusal(generation, Audio::KFaultInvalid));
                return;
            }
            sendAudioStatus(mic.start(this, generation));
            return;
        }
        case KAudioStop: {
            const uint32_t generation = loadLe32(payload);
            const uint8_t reason = payload[4];
            // The reason is range-checked before it is cast to the enum. The generation is only
            // tested for zero here; whether it matches a running stream is left to the engine.
            if (generation == 0 || reason > Audio::KMaxStopReason || !zeroBytes(payload, 5, 8)) {
                refuse();
                return;
            }
            sendAudioStatus(mic.stop(this, generation, Audio::StopReason(reason)));
            return;
        }
        case KAudioFrame: {
            Audio::FrameHeader frame;
            if (!Audio::FrameHeader::read(payload, length, frame)) {
                refuse();
                return;
            }
            // The envelope's flags are handed to the engine for this kind, where the diagnostic
            // kinds insist on zero. The audio bytes start right after the fixed frame header.
            const RemoteMicEngine::FrameResult result =
                mic.frame(this, flags, frame, payload + Audio::FrameHeader::KBytes, frame.payloadBytes);
            // Acceptance and reply are independent: a frame may be accepted silently, or rejected
            // with or without a status, as the engine decides.
            if (result.accepted) noteUnseenWork();
            if (result.reply) sendAudioStatus(result.status);
            return;
        }
        case KDiagnosticStart: {
            Audio::DiagnosticStart start;
            if (flags != 0 || !audioDiagnosticsEnabled ||
                !Audio::DiagnosticStart::read(payload, length, start)) {
                sendAudioDiagnosticStatus(diagnosticRefusal(Audio::KDiagnosticRefused));
                return;
            }
            const Audio::DiagnosticStatus answer = mic.startDiagnostic(this, start);
            diagnosticHold = false;
            // The count restarts only when a recording really begins, so a start the engine turns
            // down leaves the reporting point of an upload in progress alone.
            if (answer.state == Audio::KDiagnosticRecording) diagnosticAckedBytes = 0;
            sendAudioDiagnosticStatus(answer);
            return;
        }
        case KDiagnosticStop: {
            Audio::DiagnosticStop stop;
            if (flags != 0 || !Audio::DiagnosticStop::read(payload, length, stop)) {
                diagnosticHold = false;
                sendAudioDiagnosticStatus(diagnosticRefusal(Audio::KDiagnosticUnknown));
                return;
            }
            const Audio::DiagnosticStatus answer = mic.stopDiagnostic(this, stop);
            // Among these handlers this is the only place that can set the hold. A new start, a
            // failed or malformed chunk, a malformed stop and any finish clear it, so a new
            // failure path in the upload must clear it too.
            diagnosticHold = answer.state == Audio::KDiagnosticUploading;
            sendAudioDiagnosticStatus(answer);
            return;
        }
        case KDiagnosticChunk: {
            Audio::DiagnosticChunkHeader chunk;
            if (flags != 0 || !Audio::DiagnosticChunkHeader::read(payload, length, chunk)) {
                diagnosticHold = false;
                sendAudioDiagnosticStatus(diagnosticRefusal(Audio::KDiagnosticBadChunk));
                return;
            }
            const Audio::DiagnosticStatus answer = mic.diagnosticChunk(
                this, chunk, payload + Audio::DiagnosticChunkHeader::KBytes, chunk.byteCount);
            // The sum is widened to 64 bits first so that it cannot wrap. As an example, with 0
            // reported and totals growing by 6000 per chunk, 6000 and 12000 pass silently, 18000
            // sends a status, and the next one is due from 34384, which is reached at 36000.
            const uint64_t progress = uint64_t(answer.rawBytes) + answer.processedBytes;
            if (answer.state == Audio::KDiagnosticFailed) {
                diagnosticHold = false;
                diagnosticAckedBytes = progress;
                sendAudioDiagnosticStatus(answer);
            } else if (progress >= diagnosticAckedBytes + KDiagnosticAckStep) {
                diagnosticAckedBytes = progress;
                sendAudioDiagnosticStatus(answer);
            }
            return;
        }
        case KDiagnosticFinish: {
            Audio::DiagnosticFinish finish;
            if (flags != 0 || !Audio::DiagnosticFinish::read(payload, length, finish)) {
                diagnosticHold = false;
                sendAudioDiagnosticStatus(diagnosticRefusal(Audio::KDiagnosticUnknown));
                return;
            }
            // The engine fills in the path; it is used only when the answer says the recording was
            // saved.
            std::string path;
            const Audio::DiagnosticStatus answer = mic.finishDiagnostic(this, finish, &path);
            if (answer.state == Audio::KDiagnosticSaved) logOut("Remote Mic diagnostic saved: " + path);
            // Cleared whatever the outcome, so that the next upload counts from zero.
            diagnosticAckedBytes = 0;
            diagnosticHold = false;
            sendAudioDiagnosticStatus(answer);
            return;
        }
        default:  // the server's KAudioOffer, KAudioStatus and KDiagnosticStatus
            refuse();
            return;
    }
}

// Returning false makes the caller end the session, and no status is sent. That covers presence
// being disabled as well, even if the message itself is well formed.
bool RfbProtocol::handlePresenceEnvelope(uint8_t kind, uint16_t flags, const uint8_t* payload,
                                         uint32_t length) {
    if (flags != 0 || !backgroundPresenceEnabled) return false;
    switch (kind) {
        case KPresenceProposal: {
            Presence::Proposal proposal;
            if (!Presence::Proposal::read(payload, length, proposal) ||
                proposal.sessionId != presenceSessionId)
                return false;
            emit presenceProposal(proposal.generation, proposal.request);
            return true;
        }
        case KPresenceHeartbeat: {
            // The exact length has to be settled before the two loads: bytes 0 to 7 hold the
            // session id and 8 to 15 the sequence.
            if (length != 16) return false;
            const uint64_t sessionId = loadLe64(payload), sequence = loadLe64(payload + 8);
            // Zero is refused on its own so that an all-zero message cannot match a session id
            // that is itself zero. The order of sequences is not checked here; the receiver of the
            // signal gets each value as it came.
            if (sessionId == 0 || sequence == 0 || sessionId != presenceSessionId) return false;
            emit presenceHeartbeat(sequence);
            return true;
        }
        case KStreamPresented: {
            if (length != 24) return false;
            const uint64_t sessionId = loadLe64(payload), generation = loadLe64(payload + 8),
                           epoch = loadLe64(payload + 16);
            if (sessionId == 0 || generation == 0 || epoch == 0 || sessionId != presenceSessionId)
                return false;
            emit streamPresented(generation, epoch);
            return true;
        }
        case KRecoveryClaim: {
            // The claim names an earlier connection's session: the server
            // checks it, so the id is not compared here.
            Presence::RecoveryClaim claim;
            if (!Presence::RecoveryClaim::read(payload, length, claim)) return false;
            emit presenceRecoveryClaim(claim.sessionId, claim.tokenHigh, claim.tokenLow, claim.generation,
                                       claim.request);
            return true;
        }
        default:
            return false;
    }
}

void RfbProtocol::handleRichTouchEnvelope(uint16_t flags, const uint8_t* payload, uint32_t length) {
    RichTouchFrame frame;
    // Sequences are compared by signed difference so that they survive wrapping: after 0xFFFFFFFE,
    // the value 1 is 3 ahead and passes, while 0xFFFFFFFD is 1 behind and fails. A repeat gives 0
    // and fails too. Zero is not a valid sequence because it marks that no frame has come yet.
    const bool valid = flags == 0 && richTouchEnabled && RichTouchFrame::read(payload, length, frame) &&
                       frame.sequence != 0 &&
                       (lastRichTouchSequence == 0 || int32_t(frame.sequence - lastRichTouchSequence) > 0);
    if (!valid) {
        dropTouchState();
        endForEnvelope("faulty rich touch frame");
        return;
    }
    // The frame may be well formed yet not follow from the contacts tracked so far. Touch is then
    // released and the tracker reset before the session ends.
    if (!richTouchState.accept(frame)) {
        if (input) input->releaseTouch();
        richTouchState = RichTouchState{};
        endForEnvelope("rich touch frame out of step");
        return;
    }
    lastRichTouchSequence = frame.sequence;
    // The tracker and the sequence have already advanced by now, even when not streaming, so they
    // stay in step with the client and the first frame after streaming starts is judged against
    // the right state.
    if (input && streaming) {
        touchActive = richTouchState.active() ? 1 : 0;
        syncCaptureGeometry();
        if (input->handleTouchEvent(frame.points, frame.count)) noteWork();
    } else {
        touchActive = 0;
    }
}

// ---- Writing ---------------------------------------------------------------

void RfbProtocol::sendEnvelope(uint8_t kind, uint16_t flags, const uint8_t* payload, uint32_t length) {
    // Envelopes are dropped silently until the handshake has reached this stage, so the send
    // methods can be called at any time, but a caller is not told whether anything went out.
    if (!link || handshakeStage != 4 || !extensionsEnabled) return;
    // Nine bytes: the message type, version and kind, then flags at 3 and length at 5, both
    // little-endian. The client's header is read as eight because its type byte has been consumed
    // before whenExtension runs.
    uint8_t header[1 + KHeaderBytes] = {KServerType, KVersion, kind};
    storeLe16(header + 3, flags);
    storeLe32(header + 5, length);
    IBuffer& out = link->output();
    out.writeRawData(reinterpret_cast<const char*>(header), int(sizeof(header)));
    if (length > 0) out.writeRawData(reinterpret_cast<const char*>(payload), int(length));
    out.flush();
}

void RfbProtocol::sendAudioOffer(const Audio::ServerOffer& offer, uint16_t flags) {
    uint8_t payload[Audio::ServerOffer::KBytes];
    offer.write(payload);
    sendEnvelope(KAudioOffer, flags, payload, sizeof(payload));
}

// This announcement comes from no engine call and does not touch offeredAudioGeneration, so it
// does not change which generation a client may start. The field travels as the envelope's flags.
void RfbProtocol::sendAudioOffer(uint16_t field) {
    Audio::ServerOffer announcement;
    announcement.targetMs = KAnnouncementTargetMs;
    sendAudioOffer(announcement, field);
}

void RfbProtocol::sendAudioStatus(const Audio::Status& status) {
    // Logged before sendEnvelope decides, so a line here does not prove that the client was sent
    // the status.
    logErr("[remote-mic] status generation=" + std::to_string(status.generation) +
           " state=" + std::to_string(status.state) + " fault=" + std::to_string(status.fault));
    uint8_t payload[Audio::Status::KBytes];
    status.write(payload);
    sendEnvelope(KAudioStatus, 0, payload, sizeof(payload));
}

void RfbProtocol::sendAudioDiagnosticStatus(const Audio::DiagnosticStatus& status) {
    uint8_t payload[Audio::DiagnosticStatus::KBytes];
    status.write(payload);
    sendEnvelope(KDiagnosticStatus, 0, payload, sizeof(payload));
}

void RfbProtocol::sendKeyRepeatConfig() {
    uint16_t delayMs = KDefaultRepeatDelayMs, intervalMs = KDefaultRepeatIntervalMs;
    if (input && input->hub) {
        uint32_t config = 0;
        {
            // The lock covers only the platform query and is released before the link is written,
            // so a slow write does not hold up other users of the hub.
            std::lock_guard<std::mutex> lock(input->hub->mutex);
            config = input->hub->platform->keyRepeatConfig();
        }
        // The platform packs both values into one word, delay in the low half and interval in the
        // high half: 0x002101F4 gives 500 ms and 33 ms.
        delayMs = uint16_t(config & 0xFFFFu);
        intervalMs = uint16_t(config >> 16);
    }
    uint8_t payload[8] = {};
    storeLe16(payload, delayMs);
    storeLe16(payload + 2, intervalMs);
    sendEnvelope(KKeyRepeatTiming, 0, payload, sizeof(payload));
}

void RfbProtocol::sendPresenceOffer() {
    if (!backgroundPresenceEnabled) return;
    uint8_t payload[Presence::KOfferBytes] = {};
    // The client has to return this id in its proposals, heartbeats, stream reports and screen
    // reports, or the session ends. The two token halves come back in a recovery claim. The fields
    // fill bytes 0 to 47, so KOfferBytes may not be smaller than 48.
    storeLe64(payload, presenceSessionId);
    storeLe64(payload + 8, recoveryTokenHigh);
    storeLe64(payload + 16, recoveryTokenLow);
    storeLe32(payload + 24, uint32_t(Presence::KLeaseMs));
    storeLe32(payload + 28, Presence::KHintAMs);
    storeLe32(payload + 32, uint32_t(Presence::KHeartbeatTimeoutMs));
    storeLe32(payload + 36, Presence::KHintBMs);
    storeLe32(payload + 40, uint32_t(Presence::KArmTimeoutMs));
    storeLe32(payload + 44, uint32_t(Presence::KRecoveryWindowMs));
    sendEnvelope(KPresenceOffer, 0, payload, sizeof(payload));
}

void RfbProtocol::sendHostCapabilities(uint32_t capabilities) {
    uint8_t payload[4];
    storeLe32(payload, capabilities);
    sendEnvelope(KHostCapabilities, 0, payload, sizeof(payload));
}

void RfbProtocol::sendRichTouchConfig() {
    // The second byte carries KRichTouchContacts cut to eight bits, so that constant has to stay
    // below 256.
    const uint8_t payload[4] = {1, uint8_t(KRichTouchContacts), 7, 0};
    sendEnvelope(KRichTouchConfig, 0, payload, sizeof(payload));
}

}  // namespace Tavro
