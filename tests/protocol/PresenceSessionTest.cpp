// The session's side of presence over an in-memory link: presence states
// sent and applied (stream epochs retired and started again), the answer to
// a recovery claim, and the server's heartbeat acknowledgements and resume
// requests, checked byte for byte on the wire.
#include "engine/frame/FrameBus.h"
#include "tests/protocol/ProtocolTestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using namespace Presence;
using testing::ClientBytes;
using testing::GlobalsGuard;
using testing::SessionRig;

// The id the fixture's session starts with. States carrying another id are ignored, so the
// recovery tests, which use id 3, also show when the session has changed identity.
constexpr uint64_t KId = 7;

// One parsed envelope with its 9-byte header taken off, so payload offsets in the tests count from
// the first byte after the length.
struct Envelope {
    uint8_t kind = 0;
    uint16_t flags = 0;
    std::vector<uint8_t> payload;
    // Reads little-endian by going from the last byte down, so the byte at offset at ends up
    // lowest: 8, 7, 6, 5, 4, 3, 2, 1 gives 0x0102030405060708. A payload that is too short throws
    // from at() instead of being read past its end.
    uint64_t u64(size_t at) const {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = v << 8 | payload.at(at + size_t(i));
        return v;
    }
};

// Every server envelope in bytes (which must hold nothing else).
std::vector<Envelope> envelopes(const std::vector<uint8_t>& bytes) {
    std::vector<Envelope> out;
    size_t at = 0;
    // A header is marker, version, kind, two bytes of flags and four of length, both
    // little-endian. A tail shorter than 9 bytes ends the loop and is caught by the size check at
    // the end.
    while (at + 9 <= bytes.size()) {
        EXPECT_EQ(bytes[at], 250);
        EXPECT_EQ(bytes[at + 1], 1);
        Envelope e;
        e.kind = bytes[at + 2];
        e.flags = uint16_t(bytes[at + 3] | bytes[at + 4] << 8);
        const uint32_t length = uint32_t(bytes[at + 5]) | uint32_t(bytes[at + 6]) << 8 |
                                uint32_t(bytes[at + 7]) << 16 | uint32_t(bytes[at + 8]) << 24;
        at += 9;
        // Checked before the copy, since the iterators below would otherwise run past the end of
        // bytes.
        if (at + length > bytes.size()) {
            ADD_FAILURE() << "envelope cut short";
            break;
        }
        e.payload.assign(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + length));
        at += length;
        out.push_back(std::move(e));
    }
    EXPECT_EQ(at, bytes.size()) << "bytes besides envelopes";
    return out;
}

// The fields hold different values so that swapped or misplaced ones show up in the byte
// comparison; the stream epoch has eight distinct bytes for the same reason.
State makeState(uint8_t state, uint64_t generation, uint16_t flags = KFlagLeased) {
    State s;
    s.sessionId = KId;
    s.generation = generation;
    s.holdSequence = 3;
    s.streamEpoch = 0x0102030405060708ull;
    s.leaseRemainingMs = 299990;
    s.state = state;
    s.display = DisplayReady;
    s.flags = flags;
    return s;
}

// A session past ServerInit that negotiated extensions and presence.
class PresenceSession : public ::testing::Test {
protected:
    // The handshake is skipped by setting the session's fields directly, which writes nothing to
    // the link, so tests can count envelopes from zero. The bus is passed through the constructor
    // because the session needs it when the rig is built; null means no bus.
    explicit PresenceSession(FrameBus* bus = nullptr) : rig(false, bus) {
        RfbProtocol& s = *rig.session;
        s.handshakeStage = 4;
        s.extensionsEnabled = 1;
        s.backgroundPresenceEnabled = 1;
        s.presenceSessionId = KId;
        s.recoveryTokenHigh = 0xAAAA;
        s.recoveryTokenLow = 0xBBBB;
        // The list keeps the client's order and the set answers membership. A test that changes
        // one must change the other as well.
        s.clientEncodings = {0};
        s.clientEncodingSet = {0};
    }
    RfbProtocol& session() { return *rig.session; }
    // Reading also empties the link's record, so each call returns only what was written since the
    // previous one. Some tests call it just to drop earlier output.
    std::vector<Envelope> sent() {
        std::vector<Envelope> out = envelopes(rig.link->sent());
        rig.link->clearSent();
        return out;
    }

    // Declared before rig, so it is built first and destroyed last and spans the session's whole
    // life.
    GlobalsGuard guard;
    SessionRig rig;
};

TEST_F(PresenceSession, StateGoesOutAsFortyBytesAndEightZeroBytes) {
    session().applyPresenceState(makeState(StateStreaming, 1, KFlagLeased | KFlagStreaming));
    const std::vector<Envelope> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, 17);
    EXPECT_EQ(out[0].flags, 0);
    // Offsets in the payload: session id 0, generation 8, hold sequence 16, stream epoch 24, lease
    // 32, state 36, display 37, flags 38, zeros from 40 to 47. Other tests read bytes 36 and 38
    // directly. The lease 299990 is 0x000493D6, hence D6 93 04 00.
    const std::vector<uint8_t> expected = {7,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,  // session id
                                           1,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,  // generation
                                           3,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,  // hold sequence
                                           8,
                                           7,
                                           6,
                                           5,
                                           4,
                                           3,
                                           2,
                                           1,  // stream epoch
                                           0xD6,
                                           0x93,
                                           0x04,
                                           0x00,  // 299990 ms of lease
                                           StateStreaming,
                                           DisplayReady,
                                           0x03,
                                           0x00,  // state, display, flags
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0};
    EXPECT_EQ(out[0].payload, expected);
    EXPECT_EQ(session().streaming, 1);
}

// Each case breaks one condition for applying a state and keeps the other two valid, so a failure
// points at a single check.
struct IgnoredCase {
    const char* name;
    uint64_t sessionId;
    uint64_t generation;
    bool presence;
};

// PresenceSession already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class IgnoredState : public PresenceSession, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredState, ChangesNothingAndSendsNothing) {
    const IgnoredCase& c = GetParam();
    // With 5 applied, generation 6 would be accepted and 4 is stale. An equal generation is not
    // stale: the held-state test applies the same one twice.
    session().appliedGeneration = 5;
    session().backgroundPresenceEnabled = c.presence ? 1 : 0;
    // A held state would stop streaming and drop the encoders if it got through, so a missing
    // check cannot go unnoticed.
    State state = makeState(StateHeld, c.generation);
    state.sessionId = c.sessionId;
    session().applyPresenceState(state);
    EXPECT_TRUE(rig.link->sent().empty());
    EXPECT_EQ(session().streaming, 1);
    EXPECT_EQ(session().appliedGeneration, 5u);
    EXPECT_NE(session().encoderStore, nullptr);
}

const IgnoredCase KIgnoredCases[] = {
    {"AnotherSession", KId + 1, 6, true},
    {"OlderGeneration", KId, 4, true},
    {"PresenceNotNegotiated", KId, 6, false},
};
// The case name becomes part of the test's name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, IgnoredState, ::testing::ValuesIn(KIgnoredCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PresenceSession, HeldStateRetiresTheEpochAndARepeatOnlySendsAgain) {
    // A button is held and the encoders exist before the hold.
    rig.feed(ClientBytes().u8(5).u8(1).u16(5).u16(6));
    ASSERT_EQ(rig.pump(), 1);
    // Everything the hold must reset is first given a value other than its reset value; otherwise
    // the checks below would pass without any reset.
    session().updateId = 9;
    session().pointerPending = true;
    session().micOfferPending = true;
    session().nextMicOfferTime = 123;
    session().touchActive = 1;
    session().richTouchState.down[3] = 1;
    session().richTouchState.primary = 3;
    rig.inputLog->clear();

    session().applyPresenceState(makeState(StateHeld, 2));
    EXPECT_EQ(session().streaming, 0);
    // The encoders belong to the stream epoch and go with it; arming builds new ones.
    EXPECT_EQ(session().encoderStore, nullptr);
    EXPECT_EQ(session().updateId, 0u);
    EXPECT_FALSE(session().pointerPending);
    EXPECT_FALSE(session().micOfferPending);
    EXPECT_EQ(session().nextMicOfferTime, 0);
    EXPECT_EQ(session().touchActive, 0);
    EXPECT_FALSE(session().richTouchState.active());
    // -1 stands for no primary touch, since 0 would be a valid slot.
    EXPECT_EQ(session().richTouchState.primary, -1);
    EXPECT_EQ(session().wireShadow.size.width, 0);
    EXPECT_TRUE(session().wireShadow.format.isEqualTo(KCaptureFormat));
    // The held button went up through the hub.
    EXPECT_EQ(session().input->heldButtons, 0);
    {
        // The press count is guarded by the hub's mutex. The braces give the lock up before the
        // session runs again, as a std::mutex cannot be taken twice by one thread.
        std::lock_guard<std::mutex> lock(session().input->hub->mutex);
        EXPECT_EQ(session().input->hub->buttonPresses[0], 0u);
    }
    {
        std::lock_guard<std::mutex> lock(rig.hooks.mic.mutex);
        // Exactly one release of the microphone, made in this session's name.
        ASSERT_EQ(rig.hooks.mic.releasedBy.size(), 1u);
        EXPECT_EQ(rig.hooks.mic.releasedBy[0], &session());
    }
    std::vector<Envelope> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload[36], StateHeld);
    EXPECT_NE(session().link, nullptr);  // the connection stays in the background

    // Input is ignored while held.
    rig.inputLog->clear();
    rig.feed(ClientBytes().u8(5).u8(1).u16(8).u16(9));
    // The message is still read and counted, which keeps the byte stream in step; only its effect
    // is dropped.
    ASSERT_EQ(rig.pump(), 1);
    EXPECT_TRUE(rig.inputCalls().empty());

    // The same generation again: applied again, only the state goes out.
    session().applyPresenceState(makeState(StateHeld, 2));
    out = sent();
    // The epoch is already retired, so the second pass has nothing left to tear down, but the
    // client still gets its state.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, 17);
    EXPECT_EQ(session().streaming, 0);
}

// Leaving the held state is what starts an epoch: encoders are built from the current settings and
// a full update is queued. A further state that arrives while already streaming must repeat none
// of this.
TEST_F(PresenceSession, ArmingAfterAHoldStartsANewEpochWithAFullRefreshAndTheMicrophoneOfferInHalfASecond) {
    GJPGQuality = 42;
    // 21 comes first in the list, so the new epoch should prefer it.
    session().clientEncodings = {21, 0};
    session().clientEncodingSet = {21, 0};
    session().applyPresenceState(makeState(StateHeld, 2));
    ASSERT_EQ(session().encoderStore, nullptr);
    // Cleared by hand so that the values of 1 below can only come from arming.
    session().updateRequested = 0;
    session().fullRefreshPending = 0;
    // Drops the hold's envelope, so that the count after arming covers arming alone.
    sent();

    session().applyPresenceState(makeState(StateArming, 3));
    ASSERT_NE(session().encoderStore, nullptr);
    // The new encoders take the quality from the global at the time they are built.
    EXPECT_EQ(session().encoderStore->jpegQuality, 42);
    EXPECT_EQ(session().preferredEncoding, 21);
    EXPECT_TRUE(session().encoderStore->clientFormat.isEqualTo(session().clientFormat));
    EXPECT_EQ(session().streaming, 1);
    EXPECT_EQ(session().fullRefreshPending, 1);
    EXPECT_EQ(session().updateRequested, 1);
    EXPECT_TRUE(session().micOfferPending);
    EXPECT_EQ(session().micOfferDelayMs, 500);
    // Only the delay is set at this point; 0 means that no time has been fixed for the offer yet.
    EXPECT_EQ(session().nextMicOfferTime, 0);
    EXPECT_EQ(session().appliedGeneration, 3u);
    const std::vector<Envelope> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload[36], StateArming);

    // Already streaming: no new encoders and the microphone offer is not re-armed.
    EncoderStore* store = session().encoderStore.get();
    // Cleared as if the offer had gone out. If the streaming state started another epoch, it would
    // be set again.
    session().micOfferPending = false;
    session().applyPresenceState(makeState(StateStreaming, 3));
    // The same generation is accepted again, and the same pointer shows that the encoders were
    // kept.
    EXPECT_EQ(session().encoderStore.get(), store);
    EXPECT_FALSE(session().micOfferPending);
}

// The bus is built before the session attaches to it and goes after it.
struct BusHolder {
    FrameBus bus;
};

// Base classes are built in the order listed, so the bus exists before PresenceSession passes its
// address on. As a member of this class it would be built only after that base.
class PresenceSessionOnBus : private BusHolder, public PresenceSession {
protected:
    PresenceSessionOnBus() : PresenceSession(&bus) {}
    // Ends the session before any part of the fixture is torn down, while the bus is still there
    // to detach from.
    ~PresenceSessionOnBus() override { rig.session.reset(); }
};

TEST_F(PresenceSessionOnBus, TheReaderLeavesTheBusWhileHeldAndComesBackWhenArmed) {
    ASSERT_EQ(session().readerAttached, 1);
    // An expired lease takes the session out of streaming just as a hold does, so its reader must
    // not stay on the bus.
    session().applyPresenceState(makeState(StateLeaseExpired, 2));
    EXPECT_EQ(session().readerAttached, 0);
    EXPECT_EQ(session().fullRefreshPending, 0);
    session().applyPresenceState(makeState(StateArming, 3));
    EXPECT_EQ(session().readerAttached, 1);
    // Frames passed by while the reader was off the bus, so it has to start again from a full
    // picture.
    EXPECT_EQ(session().fullRefreshPending, 1);
}

TEST_F(PresenceSession, EndedByTheHostStaysInTheBackgroundOtherwiseTheConnectionEnds) {
    session().applyPresenceState(makeState(StateEnded, 2, KFlagHostEnded));
    EXPECT_NE(session().link, nullptr);
    EXPECT_EQ(session().streaming, 0);
    // Also clears the record, so the next check sees only the second state.
    ASSERT_EQ(sent().size(), 1u);

    // Without the host-ended flag the same state closes the connection. The generation moves on to
    // 3, so the state is not stale.
    session().applyPresenceState(makeState(StateEnded, 3, 0));
    const std::vector<Envelope> out = sent();
    ASSERT_EQ(out.size(), 1u);  // the state goes out before the link is aborted
    EXPECT_EQ(out[0].payload[36], StateEnded);
    EXPECT_EQ(session().link, nullptr);
    // The session has let go of its link, but the rig's link object is still there to be asked.
    EXPECT_FALSE(rig.link->isConnected());
}

TEST_F(PresenceSession, ScreenReportsSetBitFiveOfEveryState) {
    session().screenReportsEnabled = 1;
    // sendPresenceState writes a state without applying it, while applyPresenceState applies and
    // sends. The bit has to appear by both routes.
    session().sendPresenceState(makeState(StateHeld, 1, KFlagLeased));
    session().applyPresenceState(makeState(StateStreaming, 1, KFlagLeased | KFlagStreaming));
    const std::vector<Envelope> out = sent();
    ASSERT_EQ(out.size(), 2u);
    // 0x20 is bit 5, added to the caller's flags: leased 0x01 gives 0x21, and leased with
    // streaming 0x03 gives 0x23.
    EXPECT_EQ(out[0].payload[38], 0x21);
    EXPECT_EQ(out[1].payload[38], 0x23);
}

TEST_F(PresenceSession, NothingIsWrittenBeforeServerInitOrWithoutExtensions) {
    // First the stage is too early while extensions are on, then the stage is right but extensions
    // are off. Either condition alone must stop all three kinds of message.
    session().handshakeStage = 3;
    session().sendPresenceState(makeState(StateHeld, 1));
    session().sendHeartbeatAck(4);
    session().handshakeStage = 4;
    session().extensionsEnabled = 0;
    session().sendPresenceState(makeState(StateHeld, 1));
    session().sendResumeRequest(2, 3);
    EXPECT_TRUE(rig.link->sent().empty());
}

TEST_F(PresenceSession, HeartbeatAcknowledgementAndResumeRequestCarryTheSessionId) {
    session().sendHeartbeatAck(0);      // nothing for 0
    session().sendResumeRequest(0, 3);  // nor without a generation
    session().sendResumeRequest(2, 0);  // nor without a sequence
    session().sendHeartbeatAck(0x11);
    session().sendResumeRequest(0x22, 0x33);
    const std::vector<Envelope> out = sent();
    // Of the five calls, the three with a zero argument write nothing.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, 18);
    ASSERT_EQ(out[0].payload.size(), 16u);
    EXPECT_EQ(out[0].u64(0), KId);
    EXPECT_EQ(out[0].u64(8), 0x11u);
    EXPECT_EQ(out[1].kind, 19);
    // Three 64-bit values: session id, generation, sequence. The acknowledgement has two, hence
    // its 16 bytes.
    ASSERT_EQ(out[1].payload.size(), 24u);
    EXPECT_EQ(out[1].u64(0), KId);
    EXPECT_EQ(out[1].u64(8), 0x22u);
    EXPECT_EQ(out[1].u64(16), 0x33u);
}

TEST_F(PresenceSession, AcceptedRecoveryWithoutApplyTakesTheIdAndTokensAndWaits) {
    State state = makeState(StateArming, 9);
    state.sessionId = 3;
    // The last argument, false, leaves the state unapplied: the session takes over the identity
    // and then waits for a separate applyPresenceState call.
    session().completePresenceRecovery(3, true, 0x5151, 0x6262, state, false);
    EXPECT_EQ(session().presenceSessionId, 3u);
    EXPECT_EQ(session().recoveryTokenHigh, 0x5151u);
    EXPECT_EQ(session().recoveryTokenLow, 0x6262u);
    // Taken from the state at once. Applying that state later still works, because an equal
    // generation is not stale.
    EXPECT_EQ(session().appliedGeneration, 9u);
    EXPECT_EQ(session().encoderStore, nullptr);  // its epoch was retired
    EXPECT_EQ(session().streaming, 1);           // otherwise as it was until a state is applied
    EXPECT_NE(session().link, nullptr);
    const std::vector<Envelope> out = sent();
    ASSERT_GE(out.size(), 1u);
    // The answer must come before the new offer. Its payload starts with the session id, and byte
    // 8 tells whether the claim was accepted.
    EXPECT_EQ(out[0].kind, 22);
    ASSERT_EQ(out[0].payload.size(), 16u);
    EXPECT_EQ(out[0].u64(0), 3u);
    EXPECT_EQ(out[0].payload[8], 1);
    // The offer follows with the new tokens.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].kind, 15);
    EXPECT_EQ(out[1].u64(0), 3u);
    EXPECT_EQ(out[1].u64(8), 0x5151u);
    EXPECT_EQ(out[1].u64(16), 0x6262u);

    // The arm completes: the state is applied under the new id.
    session().applyPresenceState(state);
    // The state names id 3, so it would have been ignored had the session kept id 7.
    EXPECT_NE(session().encoderStore, nullptr);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(PresenceSession, AcceptedHoldRecoveryAppliesAtOnce) {
    State state = makeState(StateLeaseExpired, 9);
    state.sessionId = 3;
    // With true as the last argument the state is applied within this call, so no later step is
    // needed to stop streaming.
    session().completePresenceRecovery(3, true, 1, 2, state, true);
    EXPECT_EQ(session().streaming, 0);
    const std::vector<Envelope> out = sent();
    ASSERT_FALSE(out.empty());
    // The state comes last, after the answer to the claim, so the client knows the outcome before
    // it sees the state.
    EXPECT_EQ(out.back().kind, 17);
    EXPECT_EQ(out.back().payload[36], StateLeaseExpired);
}

TEST_F(PresenceSession, RefusedRecoveryIsAnsweredThenTheConnectionEnds) {
    session().completePresenceRecovery(3, false, 0, 0, State::missing(), false);
    const std::vector<Envelope> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, 22);
    // The answer repeats the id that was claimed, while the session keeps its own id 7, as checked
    // below.
    EXPECT_EQ(out[0].u64(0), 3u);
    EXPECT_EQ(out[0].payload[8], 0);
    // The refusal was recorded before the link was dropped, so the client can learn why the
    // connection ended.
    EXPECT_EQ(session().link, nullptr);
    EXPECT_EQ(session().presenceSessionId, KId);
}

TEST_F(PresenceSession, WithoutPresenceARecoveryIsNotAnsweredButStillActedOn) {
    // Presence decides only whether the client is told. An accepted claim still changes the id,
    // and a refused one still ends the connection.
    session().backgroundPresenceEnabled = 0;
    session().completePresenceRecovery(3, true, 1, 2, State::missing(), false);
    EXPECT_TRUE(rig.link->sent().empty());
    EXPECT_EQ(session().presenceSessionId, 3u);
    session().completePresenceRecovery(4, false, 0, 0, State::missing(), false);
    EXPECT_TRUE(rig.link->sent().empty());
    EXPECT_EQ(session().link, nullptr);
}

}  // namespace
}  // namespace Tavro
