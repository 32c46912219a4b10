// The presence registry on a test clock: proposals, heartbeats, leases,
// arms, recovery claims, resume requests and screen reports, the states it
// builds and the aggregate, then a seeded random walk that checks the
// registry's invariants after every step.
#include "engine/core/SessionPresenceRegistry.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using namespace Presence;
using Record = SessionPresenceRegistry::Record;
using Result = SessionPresenceRegistry::ProposalResult;

// A non-zero start matters because a deadline of 0 means that none is set, so a time worked out
// from this reading cannot be mistaken for an absent one.
constexpr int64_t KStart = 1000;  // the test clock's first reading (ms)

// A fake session pointer: the registry keys sessions by address only.
const Session* fakeSession(uintptr_t n) {
    // The factor 16 gives each n its own aligned address, and n = 0 gives a null pointer. The
    // result must never be dereferenced, since no object lives there.
    return reinterpret_cast<const Session*>(n * 16);
}

// Googletest builds a new fixture for each test, so every test begins with its own registry at
// KStart. Time moves only when a test sets now or passes a later time to a call, and deadlines act
// only when expire runs. The tests also read and write the registry's fields directly to set up or
// inspect a record.
class PresenceRegistry : public ::testing::Test {
protected:
    // A connected, ready session with its record in state 1.
    uint64_t connect(uintptr_t session) {
        // The id is drawn first because both the mapping and the record are keyed by it. The
        // tokens are multiples of the id, so two sessions never share them and a claim for one
        // record cannot match another. markLive comes last, and until it has run the record
        // refuses proposals.
        const uint64_t id = registry.nextSessionId();
        registry.sessionIds[fakeSession(session)] = id;
        Record& record = registry.create(id);
        record.recoveryTokenHigh = 0x1111 * id;
        record.recoveryTokenLow = 0x2222 * id;
        EXPECT_TRUE(registry.markLive(id));
        return id;
    }
    Record& at(uint64_t id) { return registry.records.at(id); }
    // The connection of session dropped: the window opens and the mapping goes.
    void drop(uintptr_t session, uint64_t id) {
        // The window must open while the record still exists, and with the mapping gone
        // eraseEndedUnmapped can remove the record once it has ended. A failed ASSERT_TRUE leaves
        // only this helper, not the calling test.
        ASSERT_TRUE(registry.openRecoveryWindow(id, now));
        registry.sessionIds.erase(fakeSession(session));
    }
    // Expiry runs once, at t, and not at the times jumped over, so a test that needs two deadlines
    // taken one after the other has to stop at each. Ended records without a session are erased
    // here, so a reference obtained from at() before the call may no longer be valid after it.
    std::vector<uint64_t> advanceTo(int64_t t) {
        now = t;
        std::vector<uint64_t> changed = registry.expire(now);
        registry.eraseEndedUnmapped(changed);
        return changed;
    }
    // Time passes to t with a heartbeat every 40 s, as a held client sends.
    void beatUntil(uint64_t id, int64_t t) {
        // The 40 s step stays below the 45 s heartbeat timeout, so the record never ends on the
        // way. From 1000 to 291000 the loop beats at 41000, 81000 and so on up to 281000, and the
        // last beat lands on 291000 itself. The strict comparison keeps that time from getting two
        // beats. The counter lives in the fixture because a later call must go on with newer
        // sequence numbers.
        while (now + 40000 < t) {
            advanceTo(now + 40000);
            registry.heartbeat(id, ++beats, now);
        }
        advanceTo(t);
        registry.heartbeat(id, ++beats, now);
    }
    // Reads the tokens the record holds at this moment, so the record must still exist and the
    // claim must be built before another claim is accepted, which replaces them.
    SessionPresenceRegistry::Claim claimFor(uint64_t id, uint64_t generation, int request) {
        return {id, at(id).recoveryTokenHigh, at(id).recoveryTokenLow, generation, request};
    }

    SessionPresenceRegistry registry;
    int64_t now = KStart;
    uint64_t beats = 0;
};

TEST_F(PresenceRegistry, HoldKeepsTheLeaseWhileHeartbeatsArriveThenLapsesAndEndsWithoutThem) {
    const uint64_t id = connect(1);
    EXPECT_EQ(registry.propose(id, 2, RequestHold, now), Result::Accepted);
    const State held = registry.state(id, now + 5, DisplayReady);
    EXPECT_EQ(held.state, StateHeld);
    // The lease started at now and the state is asked for 5 ms later, so exactly 5 ms are gone
    // from it.
    EXPECT_EQ(held.leaseRemainingMs, uint32_t(KLeaseMs - 5));
    EXPECT_EQ(held.holdSequence, 1u);
    EXPECT_EQ(held.generation, 2u);
    EXPECT_EQ(held.flags, KFlagLeased);
    EXPECT_TRUE(registry.aggregate(now).topologyOwned);

    // Heartbeats 40 s apart keep the record held for the whole lease.
    uint64_t sequence = 0;
    // The last beat falls at 281000, which puts the heartbeat deadline at 326000, behind the end
    // of the lease. The step to the lease's end therefore meets the lapse alone and not a lost
    // heartbeat.
    for (int64_t t = KStart + 40000; t < KStart + KLeaseMs; t += 40000) {
        EXPECT_TRUE(advanceTo(t).empty());
        EXPECT_TRUE(registry.heartbeat(id, ++sequence, now));
    }
    EXPECT_EQ(at(id).state, StateHeld);
    EXPECT_EQ(advanceTo(KStart + KLeaseMs), std::vector<uint64_t>{id});
    EXPECT_EQ(at(id).state, StateLeaseExpired);
    EXPECT_FALSE(registry.aggregate(now).topologyOwned);
    EXPECT_TRUE(registry.aggregate(now).background);

    // Without further heartbeats the record ends 45 s after the last one; it
    // stays while its session maps to it.
    const int64_t lastBeat = at(id).heartbeatDeadline;
    EXPECT_TRUE(advanceTo(lastBeat - 1).empty());
    EXPECT_EQ(advanceTo(lastBeat), std::vector<uint64_t>{id});
    EXPECT_EQ(at(id).state, StateEnded);
    EXPECT_FALSE(at(id).leased);
    EXPECT_EQ(registry.state(id, now, DisplayReady).flags & KFlagHostEnded, 0);
    EXPECT_EQ(registry.aggregate(now).count, 0u);
}

TEST_F(PresenceRegistry, HeldRecordWithoutHeartbeatsEndsAndIsErasedOnceUnmapped) {
    const uint64_t id = connect(1);
    ASSERT_EQ(registry.propose(id, 2, RequestHold, now), Result::Accepted);
    registry.sessionIds.clear();  // its session finished without a recovery window
    // The heartbeat timeout comes long before the lease would end, so it is the missing heartbeat
    // that ends the record. As nothing maps to it any more, the same call erases it, unlike in the
    // test above.
    advanceTo(KStart + KHeartbeatTimeoutMs);
    EXPECT_EQ(registry.find(id), nullptr);
}

struct FallbackCase {
    // Also becomes the suffix of the generated test name, so it has to be unique in the table and
    // made of letters, digits or underscores.
    const char* name;
    bool lapseFirst;  // the lease ran out (state 3) before the stream request
    int64_t armAt;    // when the stream request comes, ms after the hold
    // The state expected once the arm has timed out, which can differ from the fallback noted when
    // arming began.
    int32_t expectAfterArm;
};

class ArmFallback : public PresenceRegistry, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(ArmFallback, AnArmThatRunsOutReturnsToTheRightHeldState) {
    const FallbackCase& c = GetParam();
    const uint64_t id = connect(1);
    ASSERT_EQ(registry.propose(id, 2, RequestHold, now), Result::Accepted);
    uint64_t beat = 0;
    // Beats every 30 s keep the record from ending before the stream request. With armAt 1000 the
    // loop does not run at all; with 290000 the last beat is at 271000; with 300000 it is at
    // 301000, where the lease has already lapsed.
    for (int64_t t = KStart + 30000; t <= KStart + c.armAt; t += 30000) {
        advanceTo(t);
        registry.heartbeat(id, ++beat, now);
    }
    advanceTo(KStart + c.armAt);
    ASSERT_EQ(at(id).state, c.lapseFirst ? StateLeaseExpired : StateHeld);
    const uint64_t epoch = at(id).streamEpoch;
    ASSERT_EQ(registry.propose(id, 3, RequestStream, now), Result::Accepted);
    EXPECT_EQ(at(id).state, StateArming);
    EXPECT_EQ(at(id).streamEpoch, epoch + 1);
    // The fallback is taken from the state at the moment of arming. In the case with armAt 290000
    // that is StateHeld, yet the lease runs out before the arm does, so the record must come back
    // as StateLeaseExpired. Returning the stored fallback unchanged would revive a lease that is
    // over.
    EXPECT_EQ(at(id).fallbackState, c.lapseFirst ? StateLeaseExpired : StateHeld);
    advanceTo(now + KArmTimeoutMs);
    EXPECT_EQ(at(id).state, c.expectAfterArm);
    EXPECT_EQ(at(id).armDeadline, 0);
}

const FallbackCase KFallbackCases[] = {
    {"FromHeldLeaseStillRuns", false, 1000, StateHeld},
    {"FromHeldLeaseRunsOutWhileArming", false, 290000, StateLeaseExpired},
    {"FromLapsedStaysLapsed", true, 300000, StateLeaseExpired},
};
INSTANTIATE_TEST_SUITE_P(Cases, ArmFallback, ::testing::ValuesIn(KFallbackCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PresenceRegistry, ProposalsThatDoNotFitChangeNothing) {
    const uint64_t id = connect(1);
    ASSERT_EQ(registry.propose(id, 5, RequestHold, now), Result::Accepted);
    const Record before = at(id);
    // Comparing the counter as well as the record shows that a refused or ignored proposal does
    // not even use up a revision number.
    const uint64_t revisions = registry.revisionCounter;
    EXPECT_EQ(registry.propose(id, 4, RequestStream, now), Result::Refused);  // stale
    EXPECT_EQ(registry.propose(id, 0, RequestStream, now), Result::Refused);  // generation 0
    EXPECT_EQ(registry.propose(id, 5, RequestHold, now), Result::Refused);    // a repeat that is not a stream
    EXPECT_EQ(registry.propose(id, 9, 4, now), Result::Ignored);              // no such request
    EXPECT_EQ(registry.propose(id, 9, 0x100, now), Result::Ignored);          // low byte 0
    EXPECT_EQ(registry.propose(id + 1, 9, RequestStream, now), Result::Refused);  // no record
    EXPECT_EQ(before, at(id));
    EXPECT_EQ(registry.revisionCounter, revisions);
    // Only the low byte of the request counts: 0x102 is a hold.
    EXPECT_EQ(registry.propose(id, 6, 0x102, now), Result::Accepted);
    EXPECT_EQ(at(id).state, StateHeld);

    // A record that is not live refuses proposals.
    const uint64_t notLive = registry.nextSessionId();
    registry.create(notLive);
    EXPECT_EQ(registry.propose(notLive, 2, RequestStream, now), Result::Refused);
}

TEST_F(PresenceRegistry, TheSameStreamProposalTwiceArmsOneEpoch) {
    const uint64_t id = connect(1);
    ASSERT_EQ(registry.propose(id, 2, RequestStream, now), Result::Accepted);
    const Record first = at(id);
    // The repeat comes 10 ms later, so the comparison below also shows that it neither moves the
    // arm deadline nor opens another stream epoch.
    EXPECT_EQ(registry.propose(id, 2, RequestStream, now + 10), Result::Repeat);
    EXPECT_EQ(first, at(id));
}

TEST_F(PresenceRegistry, EndProposalEndsFromAnyStateButNotTwice) {
    const uint64_t id = connect(1);
    ASSERT_EQ(registry.propose(id, 2, RequestHold, now), Result::Accepted);
    EXPECT_EQ(registry.propose(id, 3, RequestEnd, now), Result::Ended);
    EXPECT_EQ(at(id).state, StateEnded);
    EXPECT_EQ(at(id).holdDeadline, 0);
    EXPECT_EQ(at(id).heartbeatDeadline, 0);
    EXPECT_FALSE(at(id).leased);
    // Ended is returned for the proposal that made the record end. A newer end proposal is still
    // taken, but its result differs, so a caller can act on the end once.
    EXPECT_EQ(registry.propose(id, 4, RequestEnd, now), Result::Accepted);  // already ended
}

TEST_F(PresenceRegistry, PresentedStreamMustMatchGenerationAndEpoch) {
    const uint64_t id = connect(1);
    ASSERT_EQ(registry.propose(id, 2, RequestHold, now), Result::Accepted);
    ASSERT_EQ(registry.propose(id, 3, RequestStream, now), Result::Accepted);
    const uint64_t epoch = at(id).streamEpoch;
    // The two mismatches must be tried before the match, because the match leaves the arming state
    // and after that any call is refused for that reason alone.
    EXPECT_FALSE(registry.presentStream(id, 2, epoch));
    EXPECT_FALSE(registry.presentStream(id, 3, epoch - 1));
    EXPECT_TRUE(registry.presentStream(id, 3, epoch));
    EXPECT_EQ(at(id).state, StateStreaming);
    EXPECT_EQ(at(id).fallbackState, StateStreaming);
    EXPECT_EQ(at(id).heldEpoch, 0u);
    // One sum covers three deadlines: as none of them is negative, it can be 0 only if each is 0.
    EXPECT_EQ(at(id).holdDeadline + at(id).armDeadline + at(id).heartbeatDeadline, 0);
    EXPECT_FALSE(registry.presentStream(id, 3, epoch));  // no longer arming
    EXPECT_EQ(registry.state(id, now, DisplayReady).flags, KFlagLeased | KFlagStreaming);
}

TEST_F(PresenceRegistry, HeartbeatsOnlyForHeldRecordsAndOnlyNewer) {
    const uint64_t id = connect(1);
    EXPECT_FALSE(registry.heartbeat(id, 1, now));  // streaming
    ASSERT_EQ(registry.propose(id, 2, RequestHold, now), Result::Accepted);
    const uint64_t revision = at(id).revision;
    EXPECT_TRUE(registry.heartbeat(id, 7, now + 100));
    EXPECT_EQ(at(id).heartbeatDeadline, now + 100 + KHeartbeatTimeoutMs);
    EXPECT_EQ(at(id).revision, revision);  // a heartbeat takes no revision
    // A repeated and an older sequence both fail, though they arrive later. The first beat at 1100
    // set the deadline, and the last check shows that the attempts at 1200 did not push it 100 ms
    // further.
    EXPECT_FALSE(registry.heartbeat(id, 7, now + 200));
    EXPECT_FALSE(registry.heartbeat(id, 3, now + 200));
    EXPECT_FALSE(registry.heartbeat(id + 1, 9, now));
    EXPECT_EQ(at(id).heartbeatDeadline, now + 100 + KHeartbeatTimeoutMs);
}

TEST_F(PresenceRegistry, ScreenReportsAreStoredOnlyWhenValidAndNew) {
    const uint64_t id = connect(1);
    EXPECT_FALSE(registry.reportScreen(id, 1, 0));  // the stored values
    EXPECT_FALSE(registry.reportScreen(id, 0, 1));
    EXPECT_FALSE(registry.reportScreen(id, 3, 1));
    EXPECT_TRUE(registry.reportScreen(id, 0x102, 0x103));  // low bytes: asleep, can wake and locked
    EXPECT_EQ(at(id).screen, 2);
    EXPECT_EQ(at(id).screenFlags, 3);
    ASSERT_EQ(registry.propose(id, 2, RequestHold, now), Result::Accepted);
    const SessionPresenceRegistry::Aggregate aggregate = registry.aggregate(now);
    // The held record becomes the resume target, and the aggregate passes on its stored screen
    // report: screen 2 as asleep, and the two bits of flags 3 as can wake and locked.
    EXPECT_EQ(aggregate.resumeTarget, id);
    EXPECT_TRUE(aggregate.resumeAsleep);
    EXPECT_TRUE(aggregate.resumeCanWake);
    EXPECT_TRUE(aggregate.resumeLocked);
}

struct ClaimCase {
    const char* name;
    int64_t after;  // ms after the drop
    bool wrongHigh;
    bool wrongLow;
    bool ownId;           // the claiming connection names its own id
    uint64_t generation;  // relative: proposalGeneration + this
    int request;
    bool accepted;
};

class RecoveryClaim : public PresenceRegistry, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(RecoveryClaim, IsAcceptedOnlyWithinTheWindowWithTheTokensAndANewerGeneration) {
    const ClaimCase& c = GetParam();
    const uint64_t id = connect(1);
    ASSERT_EQ(registry.propose(id, 2, RequestHold, now), Result::Accepted);
    drop(1, id);
    const uint64_t claimer = connect(2);
    // The offset is added to the generation the record holds after the drop. An offset of 0
    // repeats that generation and is refused, while 1 and 5 are both newer and accepted, so gaps
    // are allowed.
    SessionPresenceRegistry::Claim claim = claimFor(id, at(id).proposalGeneration + c.generation, c.request);
    // One flipped bit is enough to spoil a token. The lowest bit is changed in the high half and
    // the topmost bit in the low half, so a comparison that looked at only part of the 64 bits
    // could be caught.
    if (c.wrongHigh) claim.tokenHigh ^= 1;
    if (c.wrongLow) claim.tokenLow ^= 0x8000000000000000ull;
    advanceTo(now + c.after);
    // At 15000 ms advanceTo has both ended the record and erased it, since the drop removed its
    // mapping. The claim was built earlier and holds its own token values, so it can still be
    // presented here.
    if (!registry.find(id)) {  // the window closed: the record is gone
        EXPECT_FALSE(c.accepted);
        EXPECT_FALSE(registry.claimRecovery(claim, claimer, 77, 88, now));
        return;
    }
    const Record before = at(id);
    EXPECT_EQ(registry.claimRecovery(claim, c.ownId ? id : claimer, 77, 88, now), c.accepted);
    if (!c.accepted) {
        EXPECT_EQ(before, at(id));
        return;
    }
    // An accepted claim swaps in the new tokens, so the old pair will not match a second time. The
    // stream epoch also moves on, which makes a presentStream call that carries the epoch from
    // before the drop fail.
    EXPECT_EQ(at(id).recoveryTokenHigh, 77u);
    EXPECT_EQ(at(id).recoveryTokenLow, 88u);
    EXPECT_FALSE(at(id).detached);
    EXPECT_TRUE(at(id).leased);
    EXPECT_EQ(at(id).streamEpoch, before.streamEpoch + 1);
    EXPECT_EQ(at(id).heartbeatDeadline, now + KHeartbeatTimeoutMs);
    EXPECT_GT(at(id).revision, before.revision);
}

// Each refused row breaks exactly one condition and keeps the others good, so a failure points at
// the check concerned. The rows at 14999 and 15000 ms fix the edge: the window's last millisecond
// still counts, its end does not.
const ClaimCase KClaimCases[] = {
    {"StreamWithinTheWindow", 14999, false, false, false, 1, RequestStream, true},
    {"HoldWithinTheWindow", 0, false, false, false, 5, RequestHold, true},
    {"AtTheEndOfTheWindow", 15000, false, false, false, 1, RequestStream, false},
    {"WrongHighToken", 10, true, false, false, 1, RequestStream, false},
    {"WrongLowToken", 10, false, true, false, 1, RequestStream, false},
    {"OwnId", 10, false, false, true, 1, RequestStream, false},
    {"SameGeneration", 10, false, false, false, 0, RequestStream, false},
    {"EndIsNoClaim", 10, false, false, false, 1, RequestEnd, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, RecoveryClaim, ::testing::ValuesIn(KClaimCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PresenceRegistry, RecoveryOfARecordWhoseLeaseRanOutHoldsInStateThree) {
    const uint64_t id = connect(1);
    ASSERT_EQ(registry.propose(id, 2, RequestHold, now), Result::Accepted);
    // The connection drops one second before the lease ends. The lease deadline survives the drop,
    // so it passes inside the 15 s window and the record moves to StateLeaseExpired while it
    // waits, without ending.
    beatUntil(id, now + KLeaseMs - 1000);
    drop(1, id);
    EXPECT_EQ(at(id).holdDeadline, now + 1000);
    advanceTo(now + 1000);
    EXPECT_EQ(at(id).state, StateLeaseExpired);
    const uint64_t claimer = connect(2);
    // A hold claim takes the record back in the state its lease has reached. It does not start a
    // new lease, or a client could prolong one by reconnecting.
    ASSERT_TRUE(registry.claimRecovery(claimFor(id, 3, RequestHold), claimer, 5, 6, now));
    EXPECT_EQ(at(id).state, StateLeaseExpired);
    EXPECT_EQ(at(id).fallbackState, StateLeaseExpired);

    // The claiming connection takes the claimed record over; its own goes.
    registry.rebind(fakeSession(2), id);
    EXPECT_EQ(registry.find(claimer), nullptr);
    EXPECT_EQ(registry.sessionIdOf(fakeSession(2)), id);
}

TEST_F(PresenceRegistry, StreamRecoveryArmsWithTheFallbackOfItsLease) {
    const uint64_t id = connect(1);
    ASSERT_EQ(registry.propose(id, 2, RequestHold, now), Result::Accepted);
    drop(1, id);
    // The claimer id 0 stands for no record of its own, and the claim is accepted all the same.
    // The lease has barely started 100 ms after the drop, so the fallback is StateHeld.
    ASSERT_TRUE(registry.claimRecovery(claimFor(id, 3, RequestStream), 0, 5, 6, now + 100));
    EXPECT_EQ(at(id).state, StateArming);
    EXPECT_EQ(at(id).fallbackState, StateHeld);
    EXPECT_EQ(at(id).armDeadline, now + 100 + KArmTimeoutMs);
}

TEST_F(PresenceRegistry, AWindowNotReclaimedEndsAndErasesTheRecord) {
    const uint64_t id = connect(1);
    drop(1, id);
    EXPECT_EQ(registry.aggregate(now).count, 0u);  // waiting for its connection: not counted
    // Although the record is not counted, its window still has to show up as the next deadline, or
    // nothing would wake to close it.
    EXPECT_EQ(registry.aggregate(now).nextDeadline, now + KRecoveryWindowMs);
    advanceTo(now + KRecoveryWindowMs);
    EXPECT_EQ(registry.find(id), nullptr);
}

TEST_F(PresenceRegistry, ResumeRequestsAreNotedOnlyForHeldRecordsWithTheirGenerationAndANewerSequence) {
    const uint64_t id = connect(1);
    EXPECT_FALSE(registry.noteResumeRequest(id, 1, 1));  // streaming
    ASSERT_EQ(registry.propose(id, 4, RequestHold, now), Result::Accepted);
    EXPECT_FALSE(registry.noteResumeRequest(id, 4, 0));
    EXPECT_FALSE(registry.noteResumeRequest(id, 3, 1));
    // The first accepted sequence is 2, so numbers may be skipped. The repeat of 2 and the older 1
    // are then both refused, and the stored value stays 2.
    EXPECT_TRUE(registry.noteResumeRequest(id, 4, 2));
    EXPECT_FALSE(registry.noteResumeRequest(id, 4, 2));
    EXPECT_FALSE(registry.noteResumeRequest(id, 4, 1));
    EXPECT_EQ(at(id).resumeSequence, 2u);
}

TEST_F(PresenceRegistry, StateOfAMissingRecordIsEndedWithTheDisplayReleased) {
    // DisplayReady is passed in, but without a record the answer reports the display as released.
    // All other fields must equal those of a default State.
    const State missing = registry.state(42, now, DisplayReady);
    State expected;
    expected.state = StateEnded;
    expected.display = DisplayReleased;
    EXPECT_EQ(missing, expected);
}

TEST_F(PresenceRegistry, LeaseRemainingIsCappedAtTheLargest32BitValue) {
    const uint64_t id = connect(1);
    at(id).state = StateHeld;
    // 2^40 ms has only zeros in its low 32 bits, so plain truncation would report 0 ms left. The
    // expected 4294967295 shows that the value is capped instead. The fields are set by hand
    // because a hold proposal grants only KLeaseMs.
    at(id).holdDeadline = now + (int64_t(1) << 40);
    EXPECT_EQ(registry.state(id, now, DisplayReady).leaseRemainingMs, 4294967295u);
}

TEST_F(PresenceRegistry, HostEndMarksMappedRecordsAndErasesTheOthers) {
    const uint64_t mapped = connect(1);
    const uint64_t dropped = connect(2);
    drop(2, dropped);
    registry.endAllByHost();
    EXPECT_EQ(registry.find(dropped), nullptr);
    ASSERT_NE(registry.find(mapped), nullptr);
    EXPECT_TRUE(at(mapped).hostEnded);
    // No proposal was made here, and a new record starts at generation 1, so the step to 2 comes
    // from the host's end itself.
    EXPECT_EQ(at(mapped).proposalGeneration, 2u);
    EXPECT_EQ(registry.state(mapped, now, DisplayReady).flags, KFlagHostEnded);
}

TEST_F(PresenceRegistry, CountersSkipZero) {
    // Each counter stands at its largest value, so the next increment wraps to 0. That value is
    // kept for "none", as in a resume target of 0, and the counters must go on to 1.
    registry.lastSessionId = ~uint64_t(0);
    registry.revisionCounter = ~uint64_t(0);
    registry.heldEpochCounter = ~uint64_t(0);
    registry.resumeCounter = ~uint64_t(0);
    EXPECT_EQ(registry.nextSessionId(), 1u);
    EXPECT_EQ(registry.nextRevision(), 1u);
    EXPECT_EQ(registry.nextHoldNumber(), 1u);
    EXPECT_EQ(registry.nextResumeSequence(), 1u);
    for (int i = 0; i < 64; ++i)
        EXPECT_NE(SessionPresenceRegistry::drawToken(), 0u);
}

// A lease that lapses while the record arms, or that is left behind when
// the arm falls back to 3, acts on nothing: the next deadline must not name
// it, or the deadline timer would fire every millisecond until the next
// real deadline.
TEST_F(PresenceRegistry, ALapsedLeaseIsNoPendingDeadline) {
    const uint64_t id = connect(1);
    ASSERT_EQ(registry.propose(id, 2, RequestHold, now), Result::Accepted);
    // Arming at 290 s leaves less lease than arm time, so the lease runs out while the record is
    // still arming. That is the first of the two situations described above, and the later
    // fallback is the second.
    beatUntil(id, KStart + 290000);
    ASSERT_EQ(registry.propose(id, 3, RequestStream, now), Result::Accepted);
    advanceTo(KStart + KLeaseMs + 1);
    EXPECT_EQ(at(id).state, StateArming);
    EXPECT_EQ(registry.aggregate(now).nextDeadline, KStart + 290000 + KArmTimeoutMs);
    advanceTo(KStart + 290000 + KArmTimeoutMs);
    EXPECT_EQ(at(id).state, StateLeaseExpired);
    EXPECT_EQ(registry.aggregate(now).nextDeadline, at(id).heartbeatDeadline);
    EXPECT_GT(registry.aggregate(now).nextDeadline, now);
}

// ---- Random walk -------------------------------------------------------------

// Checks every invariant of the registry at time now; returns the first
// broken one, or an empty text.
std::string brokenInvariant(const SessionPresenceRegistry& registry, int64_t now) {
    std::vector<uint64_t> revisions;
    for (const auto& [key, r] : registry.records) {
        const std::string at = "record " + std::to_string(key) + ": ";
        if (key == 0 || key != r.sessionId) return at + "key";
        if (r.state < StateStreaming || r.state > StateEnded) return at + "state";
        if ((r.state == StateStreaming || r.state == StateEnded) && r.fallbackState != r.state)
            return at + "fallback";
        // The range test relies on the numeric order of the states and is meant to take in held,
        // lapsed and arming records alike. Each of them must know which of the two held states an
        // arm would return to.
        if (r.state >= StateHeld && r.state <= StateArming && r.fallbackState != StateHeld &&
            r.fallbackState != StateLeaseExpired) {
            return at + "fallback of a held or arming record";
        }
        if (r.state == StateEnded && (r.holdDeadline || r.armDeadline || r.heartbeatDeadline ||
                                      r.recoveryDeadline || r.leased || r.detached)) {
            return at + "ended with a deadline, a lease or a window";
        }
        // Comparing the two truth values demands both directions: an arming record has an arm
        // deadline, and no other record has one. The window check below works the same way.
        if ((r.armDeadline > 0) != (r.state == StateArming)) return at + "arm deadline";
        if (r.detached != (r.recoveryDeadline > 0)) return at + "window";
        if (r.detached && (r.leased || r.heartbeatDeadline)) return at + "detached but leased";
        if (!r.live && r.state != StateStreaming && r.state != StateEnded)
            return at + "moved before it was live";
        if (r.state == StateStreaming &&
            (r.holdDeadline || r.armDeadline || r.heartbeatDeadline || r.heldEpoch)) {
            return at + "streaming with hold state";
        }
        // A detached record is exempt because its recovery window, not a heartbeat, decides when
        // it ends. Any other held record without this deadline could stay for good after its
        // client had gone quiet.
        if ((r.state == StateHeld || r.state == StateLeaseExpired) && !r.detached &&
            r.heartbeatDeadline == 0) {
            return at + "held without a heartbeat deadline";
        }
        if (r.recoveryTokenHigh == 0 || r.recoveryTokenLow == 0) return at + "token 0";
        if (r.streamEpoch == 0 || r.proposalGeneration == 0) return at + "epoch or generation 0";
        if (r.revision == 0 || r.revision > registry.revisionCounter) return at + "revision";
        revisions.push_back(r.revision);
    }
    // Sorting puts equal revisions next to each other, so one pass over neighbours finds a
    // duplicate among all records.
    std::sort(revisions.begin(), revisions.end());
    if (std::adjacent_find(revisions.begin(), revisions.end()) != revisions.end())
        return "two records share a revision";
    for (const auto& [session, id] : registry.sessionIds) {
        if (id == 0) return "a session maps to 0";
    }
    const SessionPresenceRegistry::Aggregate a = registry.aggregate(now);
    // This holds only after expire has handled everything due at now, so the function must be
    // called after expiry and not straight after a change.
    if (a.nextDeadline != 0 && a.nextDeadline <= now) return "a deadline already due after expiry";
    if (a.count > registry.records.size()) return "count";
    if (a.topologyOwned && a.count == 0) return "owned without a counted record";
    if (a.resumeTarget != 0) {
        const Record* target = registry.find(a.resumeTarget);
        if (!target || (target->state != StateHeld && target->state != StateLeaseExpired))
            return "resume target";
    }
    return {};
}

TEST(PresenceRegistryWalk, InvariantsHoldAfterEveryStep) {
    constexpr int KSeeds = 40;
    constexpr int KSteps = 400;
    // One slot per operation. The size has to match the pick(13) below and the number of
    // operations in the switch.
    int acceptedBy[13] = {};  // the walk must reach every transition
    for (int seed = 1; seed <= KSeeds; ++seed) {
        std::mt19937_64 rng{uint64_t(seed)};
        // The engine's number stream is fixed by the standard and a plain remainder is used
        // instead of a library distribution, whose results may differ between implementations. A
        // seed and step from a failure message can thus be traced again.
        auto pick = [&rng](int n) { return int(rng() % uint64_t(n)); };
        SessionPresenceRegistry registry;
        int64_t now = KStart;
        uintptr_t nextSession = 1;
        std::vector<uintptr_t> sessions;
        std::map<uint64_t, uint64_t> lastGeneration;  // per record: generations never go back
        for (int step = 0; step < KSteps; ++step) {
            // Picks from all records, including those waiting for their connection. Recovery
            // claims need this, since a dropped record is no longer reachable through any session.
            // One pick in eight names an id that has not been handed out yet.
            const auto anyId = [&]() -> uint64_t {
                if (registry.records.empty() || pick(8) == 0) return registry.lastSessionId + 1;
                auto it = registry.records.begin();
                std::advance(it, pick(int(registry.records.size())));
                return it->first;
            };
            // Messages come from a connected session, about its own record
            // (or, now and then, an id nobody has).
            const auto mappedId = [&]() -> uint64_t {
                if (sessions.empty() || pick(8) == 0) return registry.lastSessionId + 1;
                return registry.sessionIdOf(fakeSession(sessions[size_t(pick(int(sessions.size())))]));
            };
            // A full copy taken before the operation, against which a refused one is compared
            // further down.
            const SessionPresenceRegistry before = registry;
            bool accepted = true;
            const int op = pick(13);
            switch (op) {
                // Unlike connect(), this leaves the record not yet live; operation 1 does that at
                // some later step. The walk thereby also sends proposals and claims to records
                // that are not ready.
                case 0: {  // a connection
                    const uintptr_t session = nextSession++;
                    const uint64_t id = registry.nextSessionId();
                    registry.sessionIds[fakeSession(session)] = id;
                    Record& record = registry.create(id);
                    record.recoveryTokenHigh = SessionPresenceRegistry::drawToken();
                    record.recoveryTokenLow = SessionPresenceRegistry::drawToken();
                    sessions.push_back(session);
                    break;
                }
                case 1:
                    accepted = registry.markLive(mappedId());
                    break;
                case 2:
                case 3: {
                    const uint64_t id = mappedId();
                    const Record* r = registry.find(id);
                    // The offset is -1, 0 or +1, giving a stale, a repeated or a newer generation.
                    // For a record at generation 1 that means 0, 1 or 2, which covers the
                    // forbidden 0 too.
                    const uint64_t generation =
                        r ? r->proposalGeneration + uint64_t(pick(3)) - 1 : uint64_t(pick(3));
                    // Requests run from 0 to 4, so both ends are no valid request. The comparison
                    // depends on the order of ProposalResult: everything below Repeat counts as
                    // refused and must have left the records untouched.
                    accepted = registry.propose(id, generation, pick(5), now) >= Result::Repeat;
                    break;
                }
                case 4: {
                    const uint64_t id = mappedId();
                    const Record* r = registry.find(id);
                    accepted =
                        registry.heartbeat(id, (r ? r->heartbeatSequence : 0) + uint64_t(pick(3)), now);
                    break;
                }
                case 5:
                    accepted = registry.reportScreen(mappedId(), pick(4), pick(4));
                    break;
                case 6: {
                    const uint64_t id = mappedId();
                    const Record* r = registry.find(id);
                    // One time in four the generation is one too old, and independently one time
                    // in four the epoch is, so 9 of 16 calls on average carry a matching pair.
                    accepted = r && registry.presentStream(id, r->proposalGeneration - uint64_t(pick(4) == 0),
                                                           r->streamEpoch - uint64_t(pick(4) == 0));
                    break;
                }
                case 7: {  // a connection drops
                    if (sessions.empty()) break;
                    const size_t index = size_t(pick(int(sessions.size())));
                    const uintptr_t session = sessions[index];
                    const uint64_t id = registry.sessionIdOf(fakeSession(session));
                    // If no window can be opened, the record is removed at once, as for a session
                    // that is finished. Either way the mapping goes afterwards.
                    if (!registry.openRecoveryWindow(id, now)) registry.records.erase(id);
                    registry.sessionIds.erase(fakeSession(session));
                    sessions.erase(sessions.begin() + std::ptrdiff_t(index));
                    break;
                }
                case 8: {  // a recovery claim from a connected session
                    const uint64_t id = anyId();
                    const Record* r = registry.find(id);
                    const uintptr_t claimer =
                        sessions.empty() ? 0 : sessions[size_t(pick(int(sessions.size())))];
                    const uint64_t own = registry.sessionIdOf(fakeSession(claimer));
                    // The generation offset 0 must be refused, while 1 and 2 are newer. For an id
                    // without a record the tokens are simply 1, as there is nothing they could
                    // match.
                    SessionPresenceRegistry::Claim claim{
                        id, r ? r->recoveryTokenHigh : 1, r ? r->recoveryTokenLow : 1,
                        (r ? r->proposalGeneration : 0) + uint64_t(pick(3)), 1 + pick(3)};
                    if (pick(4) == 0) claim.tokenLow ^= 1;
                    accepted = registry.claimRecovery(claim, own, SessionPresenceRegistry::drawToken(),
                                                      SessionPresenceRegistry::drawToken(), now);
                    // Without a connected session there is nothing to rebind, and the claimed
                    // record is then left without a mapping.
                    if (accepted && claimer != 0) registry.rebind(fakeSession(claimer), id);
                    break;
                }
                case 9: {
                    const uint64_t id = anyId();
                    const Record* r = registry.find(id);
                    accepted = registry.failArm(id, r ? r->proposalGeneration : 1);
                    break;
                }
                case 10: {
                    const uint64_t id = anyId();
                    const Record* r = registry.find(id);
                    accepted = registry.noteResumeRequest(id, r ? r->proposalGeneration : 1,
                                                          registry.nextResumeSequence());
                    break;
                }
                case 11:
                    // Chosen in 1 of 130 steps on average, about three times per seed. If it came
                    // more often, it would keep ending the held and arming records the other
                    // operations need.
                    if (pick(10) == 0) registry.endAllByHost();
                    break;
                default: {  // time passes, sometimes across a deadline
                    // Jumping by the registry's own timeouts makes now land exactly on deadlines,
                    // where an off-by-one would show. The steps of 1 and 999 ms move it just
                    // beside them.
                    static constexpr int64_t KJumps[] = {
                        1, 999, KRecoveryWindowMs, KArmTimeoutMs, KHeartbeatTimeoutMs, KLeaseMs};
                    now += KJumps[pick(6)];
                    break;
                }
            }
            if (accepted) ++acceptedBy[op];
            if (!accepted && op != 7 && op != 10) {
                // A refused transition leaves every record as it was.
                ASSERT_EQ(before.records.size(), registry.records.size())
                    << "seed " << seed << " step " << step;
                for (const auto& [id, record] : before.records) {
                    ASSERT_TRUE(record == registry.records.at(id))
                        << "seed " << seed << " step " << step << " op " << op;
                }
            }
            // What reconciliation does after every change; a deadline that
            // became due behind another one is taken by the timer's next run.
            for (int pass = 0; pass < 4; ++pass) {
                const std::vector<uint64_t> changed = registry.expire(now);
                if (changed.empty()) break;
                registry.eraseEndedUnmapped(changed);
            }
            for (const auto& [id, record] : registry.records) {
                // A new id starts at 0 here, so its first check passes. Entries of erased records
                // can stay, because ids are not handed out again within a walk.
                uint64_t& last = lastGeneration[id];
                ASSERT_GE(record.proposalGeneration, last) << "seed " << seed << " step " << step;
                last = record.proposalGeneration;
            }
            const std::string broken = brokenInvariant(registry, now);
            ASSERT_TRUE(broken.empty())
                << broken << " (seed " << seed << ", step " << step << ", op " << op << ")";
        }
    }
    // Guards against a walk whose checks pass because everything was refused. Operation 3 is left
    // out because it runs the same code as 2, and 0, 7, 11 and 12 because they always count as
    // accepted.
    for (const int op : {1, 2, 4, 5, 6, 8, 9, 10})
        EXPECT_GT(acceptedBy[op], 0) << "op " << op << " never accepted";
}

}  // namespace
}  // namespace Tavro
