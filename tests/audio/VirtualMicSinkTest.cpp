// The virtual microphone sink over a scripted transport and default-input
// controller on a stepped clock: opening, dropped blocks, stale answers and
// recovery with back-off and Discontinuity, default-input claims with their
// back-off and epoch moves, availability and diagnostics; then over the real
// broker transport with the broker restarted under it.
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "engine/audio/MacBrokerVirtualMicTransport.h"
#include "engine/audio/VirtualMicSink.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/audio-device/support/RingFixtures.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

// The sink's clock counts nanoseconds, so one millisecond is 1,000,000 of its units; the steps of
// now below are written as multiples of this.
constexpr int64_t KMs = 1000000;
// One full block: 480 mono samples are 10 ms at 48000 Hz. The sink drops a block of another
// length, as the 240-sample write below shows.
const std::vector<int16_t> KBlock(480, 100);

// Tests set the answer fields before a call and read the recorded lists after it. Nothing here is
// locked, so it serves tests that drive the sink from one thread.
class ScriptedTransport final : public IVirtualMicTransport {
public:
    // Scripted answers.
    uint8_t supportKind = 3;
    std::string supportMessage;
    bool openOk = true;
    bool openThrows = false;
    // Every successful open hands out this same epoch, so a second begin cannot be told from the
    // first by its number. Zero stands for a transport that claims success without giving a usable
    // epoch.
    uint64_t openEpoch = 10;
    std::vector<uint64_t> recoverEpochs;  // each recover takes the next; 0 fails
    bool recoverThrows = false;
    uint8_t submitAnswer = KSubmitAccepted;
    bool submitThrows = false;
    bool identityOk = true;
    uint32_t queued = 3;
    // What happened.
    std::vector<uint64_t> submitEpochs;
    std::vector<SubmitFlags> submitFlags;
    std::vector<uint64_t> ends, recovers;
    int opens = 0, identities = 0;

    VirtualMicSupport support() const override {
        VirtualMicSupport s;
        s.kind = supportKind;
        s.message = supportMessage;
        return s;
    }
    // The count goes up before the throw and the refusal, so opens counts attempts. On failure
    // *epoch stays untouched and *error is written without a null check, so the caller must pass a
    // real string.
    bool open(const VirtualMicFormat& format, uint64_t* epoch, std::string* error) override {
        ++opens;
        if (openThrows) throw std::runtime_error("open");
        if (!openOk || !format.isStandard()) {
            *error = "scripted open failure";
            return false;
        }
        *epoch = openEpoch;
        return true;
    }
    // A throw comes before the recording and leaves no entry; otherwise both lists grow together,
    // so entry i of submitFlags belongs to entry i of submitEpochs.
    uint8_t submit(uint64_t epoch, const int16_t*, uint32_t, uint64_t, SubmitFlags flags,
                   std::string*) override {
        if (submitThrows) throw std::runtime_error("submit");
        submitEpochs.push_back(epoch);
        submitFlags.push_back(flags);
        return submitAnswer;
    }
    bool end(uint64_t epoch, std::string*) override {
        ends.push_back(epoch);
        return true;
    }
    // The epoch is recorded before the throw, so failed attempts can be counted too. With no
    // scripted epoch left the answer is 0, a failure. A scripted epoch equal to the stale one is
    // still reported as success here, which leaves it to the sink to reject it.
    bool recover(uint64_t epoch, uint64_t* newEpoch, std::string*) override {
        recovers.push_back(epoch);
        if (recoverThrows) throw std::runtime_error("recover");
        const uint64_t next = recoverEpochs.empty() ? 0 : recoverEpochs.front();
        if (!recoverEpochs.empty()) recoverEpochs.erase(recoverEpochs.begin());
        *newEpoch = next;
        return next != 0;
    }
    // recoveries stays 0, so whatever the diagnostics show in that field was added by the sink.
    // The underrun and reader counts are fixed values that a test looks for in the diagnostics.
    VirtualMicTransportStats stats() const override {
        VirtualMicTransportStats s;
        s.state = VirtualMicTransportStats::KWriting;
        s.underrunFrames = 17;
        s.activeReaders = 2;
        s.recoveries = 0;
        s.flags = 273;
        s.valid = true;
        return s;
    }
    uint32_t queuedBlocks() const override { return queued; }
    // Failed lookups count as well, which lets a test follow the retry times of an endpoint that
    // is not there.
    bool endpointIdentity(VirtualMicEndpointIdentity* identity, std::string* error) override {
        ++identities;
        if (!identityOk) {
            *error = "no such device";
            return false;
        }
        identity->kind = 1;
        identity->uid = "com.halvenworks.tavro.remote-mic";
        return true;
    }
};

// Models one claim, known by the writer epoch that holds it. Calls are recorded whether or not
// they succeed, so tests can check both the attempts and what is held afterwards.
class ScriptedController final : public IDefaultInputController {
public:
    // The sink claims with this value; ControllerThatCannotClaimIsNeverAsked sets 1 and expects no
    // claim at all.
    uint8_t control = 2;
    bool claimOk = true;
    bool claimThrows = false;
    bool updateOk = true;
    std::vector<uint64_t> claims, releases, polls;
    std::vector<std::pair<uint64_t, uint64_t>> updates;
    uint64_t failures = 0;
    // Epoch of the current claim, 0 while there is none. Writer epochs are nonzero, so the two
    // cannot be confused.
    uint64_t held = 0;

    // Only a refusal raises failures; a throw leaves it alone. A failure that the diagnostics show
    // after a throw was therefore counted by the sink itself.
    bool claim(const VirtualMicEndpointIdentity&, uint64_t epoch, std::string* error) override {
        claims.push_back(epoch);
        if (claimThrows) throw std::runtime_error("claim");
        if (!claimOk) {
            ++failures;
            *error = "helper refused";
            return false;
        }
        held = epoch;
        return true;
    }
    // Moves the claim only when oldEpoch is the one that holds it, so a sink that passes the wrong
    // epoch gets the same refusal as with updateOk off.
    bool updateWriterEpoch(uint64_t oldEpoch, uint64_t newEpoch) override {
        updates.emplace_back(oldEpoch, newEpoch);
        if (!updateOk || oldEpoch != held) return false;
        held = newEpoch;
        return true;
    }
    // A release with an epoch that does not hold the claim is recorded but changes nothing, so a
    // late release cannot drop a newer claim.
    void release(uint64_t epoch) override {
        releases.push_back(epoch);
        if (epoch == held) held = 0;
    }
    bool poll(uint64_t epoch) override {
        polls.push_back(epoch);
        return epoch == held;
    }
    // State and role mask follow from held, so a test that reads 8 or 4 in the diagnostics learns
    // whether a claim was held when the sink asked.
    DefaultInputStatus status() const override {
        DefaultInputStatus s;
        s.control = control;
        s.knownRoleMask = 7;
        s.state = held ? 8 : 4;
        s.roleMask = held ? 7 : 0;
        s.failures = failures;
        return s;
    }
};

// The sink gets a plain pointer to controller and a clock that reads now through this, so it must
// not outlive the fixture. Tests keep it in a local of the test body, which is destroyed first.
class Sink : public ::testing::Test {
protected:
    std::unique_ptr<VirtualMicSink> make(bool withController = true) {
        return std::make_unique<VirtualMicSink>(transport, withController ? &controller : nullptr,
                                                [this] { return now; });
    }
    // The timestamp is 0 for every block because the scripted transport ignores it; tests that
    // look at the ring pass real positions.
    void write(VirtualMicSink& sink, int blocks = 1) {
        for (int i = 0; i < blocks; ++i)
            sink.write(KBlock.data(), 480, 0);
    }
    void advanceMs(int64_t ms) { now += ms * KMs; }

    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    ScriptedController controller;
    // Moves only through advanceMs, so a back-off of 100 ms can be checked to the millisecond,
    // however slowly the test runs.
    int64_t now = 1000 * KMs;
};

// An empty error means that begin must succeed; the test derives its other expectations from that
// too.
struct BeginCase {
    const char* name;
    uint32_t rate;
    uint8_t channels;
    int transport;  // 0 scripted, 1 none, 2 open fails, 3 open throws, 4 epoch zero
    const char* error;
};

const BeginCase KBeginCases[] = {
    {"Opens", 48000, 1, 0, ""},
    {"Rate44100", 44100, 1, 0, "Remote Mic requires 48000 Hz mono PCM16 in 480-sample blocks"},
    {"Stereo", 48000, 2, 0, "Remote Mic requires 48000 Hz mono PCM16 in 480-sample blocks"},
    {"NoTransport", 48000, 1, 1, "Remote Mic transport is unavailable"},
    {"OpenFails", 48000, 1, 2, "scripted open failure"},
    {"OpenThrows", 48000, 1, 3, "Remote Mic transport threw during open"},
    {"EpochZero", 48000, 1, 4, "Remote Mic transport returned writer epoch zero"},
};

class BeginCases : public Sink, public ::testing::WithParamInterface<BeginCase> {};

// A failed begin must leave the sink closed: the write after it reaches no transport and the queue
// depth stays unknown.
TEST_P(BeginCases, Answer) {
    const BeginCase& c = GetParam();
    transport->openOk = c.transport != 2;
    transport->openThrows = c.transport == 3;
    if (c.transport == 4) transport->openEpoch = 0;
    VirtualMicSink sink(c.transport == 1 ? nullptr : transport, &controller, [this] { return now; });
    // Starts with text so that a successful begin has to clear it, not merely leave it alone.
    std::string error = "old";
    EXPECT_EQ(sink.begin(c.rate, c.channels, &error), *c.error == 0);
    EXPECT_EQ(error, c.error);
    write(sink);
    const bool opened = *c.error == 0;
    EXPECT_EQ(transport->submitEpochs.size(), opened ? 1u : 0u);
    EXPECT_EQ(sink.deviceQueuedBlocks(), opened ? 3u : RemoteAudioSink::KDepthUnknown);
}

INSTANTIATE_TEST_SUITE_P(Begin, BeginCases, ::testing::ValuesIn(KBeginCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The second begin is refused before the transport is asked, so opens stays 1 and the writer of
// the first begin, epoch 10, goes on taking blocks.
TEST_F(Sink, SecondBeginFailsAndTheFirstStaysOpen) {
    auto sink = make();
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    std::string error;
    EXPECT_FALSE(sink->begin(48000, 1, &error));
    EXPECT_EQ(error, "Remote Mic already has an open writer");
    EXPECT_EQ(transport->opens, 1);
    write(*sink);
    EXPECT_EQ(transport->submitEpochs, std::vector<uint64_t>{10});
}

TEST_F(Sink, OnlyTheFirstBlockCarriesDiscontinuity) {
    auto sink = make();
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    write(*sink, 3);
    EXPECT_EQ(transport->submitFlags, (std::vector<SubmitFlags>{KDiscontinuity, 0, 0}));
    sink->end();
    // The scripted transport gives epoch 10 again, so the flag on the next block must come from
    // begin and not from a change of epoch.
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    write(*sink);
    EXPECT_EQ(transport->submitFlags.back(), KDiscontinuity) << "each begin starts afresh";
}

TEST_F(Sink, ShortOrMissingBlocksAreDroppedAndChangeNothingElse) {
    auto sink = make(false);
    write(*sink);  // not open: nothing at all
    // A block written before begin is ignored without being counted; droppedBlocks covers an open
    // sink.
    EXPECT_EQ(sink->diagnostics().droppedBlocks, 0u);
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    sink->write(KBlock.data(), 240, 0);
    sink->write(nullptr, 480, 0);
    EXPECT_TRUE(transport->submitEpochs.empty());
    EXPECT_EQ(sink->diagnostics().droppedBlocks, 2u);
    // The sink is open and the transport would answer 3, but no block has been submitted yet, so
    // there is no depth to report.
    EXPECT_EQ(sink->deviceQueuedBlocks(), RemoteAudioSink::KDepthUnknown);
    write(*sink);
    EXPECT_EQ(transport->submitFlags, std::vector<SubmitFlags>{KDiscontinuity}) << "still the first block";
}

// An invalid answer concerns this one block and not the writer, so unlike a stale one it starts no
// recovery.
TEST_F(Sink, InvalidAnswerOnlyDropsTheBlock) {
    auto sink = make(false);
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    transport->submitAnswer = KSubmitInvalid;
    write(*sink);
    transport->submitAnswer = KSubmitAccepted;
    write(*sink);
    EXPECT_TRUE(transport->recovers.empty());
    EXPECT_EQ(sink->diagnostics().droppedBlocks, 1u);
    // The refused block did not use up the flag: it stays pending until a block is accepted, or
    // the listener's side would miss the break.
    EXPECT_EQ(transport->submitFlags, (std::vector<SubmitFlags>{KDiscontinuity, KDiscontinuity}));
}

TEST_F(Sink, StaleDropsBlocksUntilRecoveryWithBackoff) {
    auto sink = make(false);
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    write(*sink);
    transport->submitAnswer = KSubmitStale;
    // The list is taken one per attempt: the stale write takes the first 0, and the seven steps of
    // the loop take 0, 10, 0, 0, 0, 0 and 55. Only the last gives a new epoch.
    transport->recoverEpochs = {0, 0, 10, 0, 0, 0, 0, 55};  // 10 is the stale epoch itself: a failure
    write(*sink);  // stale: recovery at once, fails; next attempt after 100 ms
    EXPECT_EQ(transport->recovers, std::vector<uint64_t>{10});
    // The transport would accept again from here on, but the sink must not submit under the stale
    // epoch until a recovery has given it a new one.
    transport->submitAnswer = KSubmitAccepted;
    // Attempts at +100, +300 (same epoch), +700, +1500, +3100, +5100, +7100.
    const int64_t waits[] = {100, 200, 400, 800, 1600, 2000, 2000};
    // Each step writes once 1 ms before the back-off ends and once exactly at its end. The attempt
    // made by the stale write is the reason for the extra one in both counts.
    for (size_t i = 0; i < std::size(waits); ++i) {
        advanceMs(waits[i] - 1);
        write(*sink);
        EXPECT_EQ(transport->recovers.size(), i + 1) << "no attempt before the back-off ends, step " << i;
        advanceMs(1);
        write(*sink);
        EXPECT_EQ(transport->recovers.size(), i + 2) << "step " << i;
    }
    // The two are the first accepted block and the one answered stale.
    EXPECT_EQ(transport->submitEpochs.size(), 2u) << "blocks while recovering never reach the transport";
    // The last step of the loop recovered but dropped its own block, so this is the first block
    // under epoch 55.
    write(*sink);
    EXPECT_EQ(transport->submitEpochs.back(), 55u);
    EXPECT_EQ(transport->submitFlags.back(), KDiscontinuity);
    const RemoteAudioSink::Diagnostics d = sink->diagnostics();
    EXPECT_EQ(d.recoveries, 1u);
    EXPECT_EQ(d.transport.recoveries, 1u) << "the transport's count plus the sink's";
    // The stale block plus two in each of the seven steps, 1 + 14 = 15; the block whose write
    // brings the recovery counts as dropped too.
    EXPECT_EQ(d.droppedBlocks, 1u + 2 * std::size(waits));
}

// The exception must not leave write on the playout thread. It counts as a failed attempt: the
// block at 50 ms falls inside the first 100 ms back-off, so it is dropped without a second
// attempt.
TEST_F(Sink, RecoveryThatThrowsBacksOff) {
    auto sink = make(false);
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    transport->submitAnswer = KSubmitStale;
    transport->recoverThrows = true;
    write(*sink);
    advanceMs(50);
    write(*sink);
    EXPECT_EQ(transport->recovers.size(), 1u);
    EXPECT_EQ(sink->diagnostics().droppedBlocks, 2u);
}

// No recovery has given a new epoch, so 10 is still the writer to close, and end has to pass it on
// although the transport called it stale.
TEST_F(Sink, EndWhileRecoveringClosesTheStaleEpoch) {
    auto sink = make(false);
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    transport->submitAnswer = KSubmitStale;
    write(*sink);
    sink->end();
    EXPECT_EQ(transport->ends, std::vector<uint64_t>{10});
    sink->end();
    EXPECT_EQ(transport->ends.size(), 1u) << "a closed sink ends nothing";
}

TEST_F(Sink, WithoutControllerStatusStaysEmpty) {
    auto sink = make(false);
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    write(*sink, 5);
    const RemoteAudioSink::Diagnostics d = sink->diagnostics();
    EXPECT_EQ(d.defaultInputState, 0);
    EXPECT_EQ(d.defaultInputFailures, 0u);
    EXPECT_EQ(d.defaultInput.knownRoleMask, 0u);
    EXPECT_EQ(d.deviceUnderrunFrames, 17u);
    EXPECT_EQ(d.activeReaders, 2u);
    EXPECT_EQ(d.transport.state, VirtualMicTransportStats::KWriting);
    // Without a controller there is nothing to claim for, so the endpoint is not even looked up.
    EXPECT_EQ(transport->identities, 0);
}

TEST_F(Sink, ClaimsAtBeginAndReleasesWithTheClaimingEpoch) {
    auto sink = make();
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    EXPECT_EQ(controller.claims, std::vector<uint64_t>{10});
    write(*sink, 3);
    EXPECT_EQ(controller.claims.size(), 1u);
    RemoteAudioSink::Diagnostics d = sink->diagnostics();
    // The three writes polled nothing; the one poll comes from the diagnostics call.
    EXPECT_EQ(controller.polls, std::vector<uint64_t>{10});
    EXPECT_EQ(d.defaultInputState, 8);
    EXPECT_EQ(d.defaultRoleMask, 7);
    EXPECT_EQ(d.defaultInput.knownRoleMask, 7u);
    sink->end();
    EXPECT_EQ(controller.releases, std::vector<uint64_t>{10});
    // The controller is still asked after end, and with held back at 0 it answers 4.
    EXPECT_EQ(sink->diagnostics().defaultInputState, 4) << "the status after the release";
}

// A refused claim does not fail begin: audio goes on, and later writes retry the claim once its
// back-off has passed.
TEST_F(Sink, FailedClaimsBackOffAndEndReleasesNothing) {
    controller.claimOk = false;
    auto sink = make();
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    // Retries after 1 s, 2 s, 4 s, then every 5 s.
    const int64_t waits[] = {1000, 2000, 4000, 5000, 5000};
    for (size_t i = 0; i < std::size(waits); ++i) {
        advanceMs(waits[i] - 10);
        write(*sink);
        EXPECT_EQ(controller.claims.size(), i + 1);
        advanceMs(10);
        write(*sink);
        EXPECT_EQ(controller.claims.size(), i + 2);
    }
    const RemoteAudioSink::Diagnostics d = sink->diagnostics();
    // The claim at begin and the five retries, each refused once.
    EXPECT_EQ(d.defaultInputFailures, 6u);
    EXPECT_EQ(d.defaultInputDetail, "helper refused");
    EXPECT_TRUE(controller.polls.empty()) << "nothing held, nothing polled";
    sink->end();
    // Releasing a claim that was never granted would be wrong, so end makes no such call.
    EXPECT_TRUE(controller.releases.empty());
}

// The endpoint's identity is needed before the controller can be asked, so a failed lookup makes
// no claim. It uses the same waits as a refused claim.
TEST_F(Sink, MissingEndpointIsRecordedAndRetried) {
    transport->identityOk = false;
    auto sink = make();
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    RemoteAudioSink::Diagnostics d = sink->diagnostics();
    // The controller would say 4 and zero failures here; the state, count and text come from the
    // sink's own record of the failed lookup.
    EXPECT_EQ(d.defaultInputState, 2);
    EXPECT_EQ(d.defaultInputFailures, 1u);
    EXPECT_EQ(d.defaultInputDetail, "no such device");
    EXPECT_TRUE(controller.claims.empty());
    const int64_t waits[] = {1000, 2000, 4000, 5000, 5000};
    for (size_t i = 0; i < std::size(waits); ++i) {
        advanceMs(waits[i] - 1);
        write(*sink);
        // begin made the first lookup, so step i starts with i + 1 of them.
        EXPECT_EQ(transport->identities, int(i + 1));
        advanceMs(1);
        write(*sink);
        EXPECT_EQ(transport->identities, int(i + 2));
    }
    transport->identityOk = true;
    advanceMs(5000);
    write(*sink);
    EXPECT_EQ(controller.claims.size(), 1u);
    // The successful claim replaces the recorded lookup failure, and the controller's own state
    // shows again.
    EXPECT_EQ(sink->diagnostics().defaultInputState, 8);
}

// begin still succeeds, because the default input is an extra that must not stop the writer.
TEST_F(Sink, ClaimThatThrowsIsRecordedAsFaulted) {
    controller.claimThrows = true;
    auto sink = make();
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    const RemoteAudioSink::Diagnostics d = sink->diagnostics();
    EXPECT_EQ(d.defaultInputState, 11);
    EXPECT_EQ(d.defaultInputDetail, "default input controller threw during claim");
    // The scripted controller counts no failure when it throws, so this 1 is the sink's.
    EXPECT_EQ(d.defaultInputFailures, 1u);
}

TEST_F(Sink, ControllerThatCannotClaimIsNeverAsked) {
    controller.control = 1;
    auto sink = make();
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    write(*sink, 2);
    EXPECT_TRUE(controller.claims.empty());
}

// One write does it all: the stale answer, the recovery to 11 and the move of the claim. The claim
// is moved, not taken anew, so claims keeps its single entry.
TEST_F(Sink, RecoveryMovesTheClaimToTheNewEpoch) {
    auto sink = make();
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    transport->submitAnswer = KSubmitStale;
    transport->recoverEpochs = {11};
    write(*sink);
    EXPECT_EQ(controller.updates, (std::vector<std::pair<uint64_t, uint64_t>>{{10, 11}}));
    EXPECT_EQ(controller.claims.size(), 1u);
    sink->end();
    // The release has to name the new epoch; with 10 the controller would keep the claim.
    EXPECT_EQ(controller.releases, std::vector<uint64_t>{11});
}

// The old claim is released first and then taken under 11, within the same write. The clock has
// not moved, so the new claim waits for no back-off.
TEST_F(Sink, ClaimThatCannotFollowTheRecoveryIsReleasedAndRetaken) {
    auto sink = make();
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    transport->submitAnswer = KSubmitStale;
    transport->recoverEpochs = {11};
    controller.updateOk = false;
    write(*sink);
    EXPECT_EQ(controller.releases, std::vector<uint64_t>{10});
    EXPECT_EQ(controller.claims, (std::vector<uint64_t>{10, 11}));
    const RemoteAudioSink::Diagnostics d = sink->diagnostics();
    EXPECT_EQ(d.defaultInputState, 8) << "claimed again under the new epoch";
}

// fault is what availabilityFault answers, which is defined for available kinds too. reason is
// empty exactly when the output is available.
struct AvailabilityCase {
    const char* name;
    bool noTransport;
    uint8_t kind;
    const char* message;
    bool available;
    const char* reason;
    RemoteAudioSink::AvailabilityFault fault;
};

// Kinds 3, 4 and 5 are available. An unavailable kind gives its own message, or the general
// sentence when that is empty, and a kind the sink does not know, such as 42, counts as
// unavailable with fault 1.
const AvailabilityCase KAvailabilityCases[] = {
    {"NoTransport", true, 0, "", false, "Remote Mic transport is unavailable", 1},
    {"Unreachable", false, 1, "audio broker lookup: gone", false, "audio broker lookup: gone", 1},
    {"Kind2", false, 2, "", false, "Remote Mic output is unavailable", 1},
    {"Ready", false, 3, "", true, "", 1},
    {"Kind4", false, 4, "", true, "", 1},
    {"Kind5", false, 5, "", true, "", 2},
    {"Refused", false, 6, "audio broker refused the writer", false, "audio broker refused the writer", 2},
    {"Kind7", false, 7, "x", false, "x", 3},
    {"Kind8", false, 8, "y", false, "y", 0},
    {"CheckFailed", false, 9, "z", false, "z", 1},
    {"Unknown", false, 42, "", false, "Remote Mic output is unavailable", 1},
};

class AvailabilityCases : public Sink, public ::testing::WithParamInterface<AvailabilityCase> {};

TEST_P(AvailabilityCases, AnswerAndFault) {
    const AvailabilityCase& c = GetParam();
    transport->supportKind = c.kind;
    transport->supportMessage = c.message;
    VirtualMicSink sink(c.noTransport ? nullptr : transport, nullptr);
    std::string reason = "old";
    EXPECT_EQ(sink.available(&reason), c.available);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(sink.availabilityFault(), c.fault);
    // Both from one answer.
    std::string combined = "old";
    // A value outside the expected faults, to show whether the call wrote it.
    RemoteAudioSink::AvailabilityFault fault = 0xFF;
    EXPECT_EQ(sink.availability(&combined, &fault), c.available);
    EXPECT_EQ(combined, c.reason);
    // The combined call writes the fault only when the output is unavailable: Kind5 leaves 0xFF
    // although availabilityFault gives 2 for it.
    EXPECT_EQ(fault, c.available ? RemoteAudioSink::AvailabilityFault(0xFF) : c.fault);
}

INSTANTIATE_TEST_SUITE_P(Availability, AvailabilityCases, ::testing::ValuesIn(KAvailabilityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// As with recovery, the exception stays inside write and costs just the block.
TEST_F(Sink, SubmitThatThrowsCountsADrop) {
    auto sink = make(false);
    ASSERT_TRUE(sink->begin(48000, 1, nullptr));
    transport->submitThrows = true;
    write(*sink);
    EXPECT_EQ(sink->diagnostics().droppedBlocks, 1u);
}

// The playout thread writes while the main thread asks for availability and
// diagnostics, over the real transport on a heap ring: every block lands.
TEST(SinkThreads, WritesAndDiagnosticsMeetOnlyUnderTheMutex) {
    // The hooks hold a reference to the ring, so it is declared before the sink and outlives it.
    testing::HeapRing ring = testing::makeHeapRing();
    MacBrokerVirtualMicHooks hooks;
    hooks.brokerAvailable = [](std::string*, bool*) { return true; };
    hooks.mapRing = [&ring](std::string*, bool*) { return ring.get(); };
    // The fixture owns the ring's memory, so unmapping does nothing.
    hooks.unmapRing = [](VyAudioSharedMemory*) {};
    hooks.processAlive = [](uint32_t) { return true; };
    hooks.writerPid = uint32_t(::getpid());
    VirtualMicSink sink(std::make_shared<MacBrokerVirtualMicTransport>(std::move(hooks)), nullptr);
    ASSERT_TRUE(sink.begin(48000, 1, nullptr));
    constexpr int KBlocks = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < KBlocks; ++i)
            sink.write(KBlock.data(), 480, uint64_t(i) * 480);
        done.store(true);
    });
    uint64_t lastPosition = 0;
    // Asks without pause while the writer runs, so that calls overlap as often as possible. A
    // write position that went backwards would mean a torn or stale reading.
    while (!done.load()) {
        std::string reason;
        EXPECT_TRUE(sink.available(&reason)) << reason;
        const RemoteAudioSink::Diagnostics d = sink.diagnostics();
        EXPECT_GE(d.transport.writePosition, lastPosition);
        lastPosition = d.transport.writePosition;
    }
    // Joined before the last reading, which makes the totals final: 2000 blocks of 480 are 960,000
    // frames.
    writer.join();
    const RemoteAudioSink::Diagnostics d = sink.diagnostics();
    EXPECT_EQ(d.transport.writePosition, uint64_t(KBlocks) * 480);
    EXPECT_EQ(d.droppedBlocks, 0u);
    sink.end();
}

// A gate that keeps whoever passes it waiting until it opens.
class Gate {
public:
    // The arrival is counted and announced before the wait, so waitForSomeone returns while the
    // caller is still held. After open the gate stays open and later callers go straight through.
    void pass() {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mWaiting;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mOpen; });
    }
    // The count is checked first, so an arrival before this call is not missed. The 5 s limit
    // turns a call that never comes into a failed test, not a hang.
    bool waitForSomeone() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(5), [&] { return mWaiting > 0; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    // Counts arrivals and is not lowered when a caller leaves.
    int mWaiting = 0;
    bool mOpen = false;
};

// A default-input controller that holds every claim and whose poll waits at
// a gate, as the default-input client's thread does on a busy machine.
class GatedController final : public IDefaultInputController {
public:
    explicit GatedController(Gate& gate) : mGate(gate) {}
    bool claim(const VirtualMicEndpointIdentity&, uint64_t, std::string*) override { return true; }
    bool updateWriterEpoch(uint64_t, uint64_t) override { return true; }
    void release(uint64_t) override {}
    bool poll(uint64_t) override {
        mGate.pass();
        return true;
    }
    // Does not wait at the gate, so poll is the single call of this controller that blocks.
    // Claimable and claimed make the sink take the claim and then poll it, since it polls only
    // what it holds.
    DefaultInputStatus status() const override {
        DefaultInputStatus s;
        s.control = KClaimable;
        s.state = uint8_t(DefaultInputState::Claimed);
        return s;
    }

private:
    Gate& mGate;
};

// While another thread asks the sink for its availability (a broker ping)
// or its diagnostics (a default-input poll) and that call waits, the
// playout thread's blocks still land at once: the sink holds no lock of its
// own across those waits.
class SlowQuestions : public ::testing::TestWithParam<const char*> {};

// One body serves both questions: the name picks which call waits at the gate, and the other
// passes freely.
TEST_P(SlowQuestions, DoNotHoldUpTheWrites) {
    const bool ping = std::string(GetParam()) == "BrokerPing";
    Gate gate;
    testing::HeapRing ring = testing::makeHeapRing();
    MacBrokerVirtualMicHooks hooks;
    hooks.brokerAvailable = [&gate, ping](std::string*, bool*) {
        if (ping) gate.pass();
        return true;
    };
    hooks.mapRing = [&ring](std::string*, bool*) { return ring.get(); };
    hooks.unmapRing = [](VyAudioSharedMemory*) {};
    hooks.processAlive = [](uint32_t) { return true; };
    hooks.writerPid = uint32_t(::getpid());
    GatedController controller(gate);
    VirtualMicSink sink(std::make_shared<MacBrokerVirtualMicTransport>(std::move(hooks)), &controller);
    // The gate is still closed, so begin must get through without a broker ping or a poll;
    // otherwise it would wait here for good.
    ASSERT_TRUE(sink.begin(48000, 1, nullptr));
    std::thread asker([&] {
        if (ping) {
            sink.available(nullptr);
        } else {
            sink.diagnostics();
        }
    });
    // The writes start only after the question is known to be waiting, or they could finish before
    // it and prove nothing.
    ASSERT_TRUE(gate.waitForSomeone());
    std::atomic<int> written{0};
    std::thread writer([&] {
        // written goes up after each write returns, so it counts finished blocks.
        for (int i = 0; i < 10; ++i, ++written)
            sink.write(KBlock.data(), 480, uint64_t(i) * 480);
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (written.load() < 10 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read before the gate opens: blocks that were held up and land afterwards must not count. The
    // gate then has to open before the joins, or neither a held asker nor a held writer would
    // return.
    const int landed = written.load();
    gate.open();
    asker.join();
    writer.join();
    EXPECT_EQ(landed, 10) << "blocks written while the other call waited";
    EXPECT_EQ(ring->writePosition, 10u * 480);
    sink.end();
}

INSTANTIATE_TEST_SUITE_P(Calls, SlowQuestions, ::testing::Values("BrokerPing", "DefaultInputPoll"),
                         [](const auto& info) { return std::string(info.param); });

// The real transport with the real broker restarted over a fresh object
// under the sink: blocks turn stale, the sink recovers onto the new ring
// with a new epoch and the first block after it carries Discontinuity.
class FlagTap final : public IVirtualMicTransport {
public:
    explicit FlagTap(std::shared_ptr<IVirtualMicTransport> inner) : mInner(std::move(inner)) {}
    VirtualMicSupport support() const override { return mInner->support(); }
    bool open(const VirtualMicFormat& f, uint64_t* e, std::string* error) override {
        return mInner->open(f, e, error);
    }
    // Recorded after the inner transport answers, so an entry holds the flags sent and the answer
    // to them. Blocks that the sink drops by itself leave no entry.
    uint8_t submit(uint64_t epoch, const int16_t* s, uint32_t n, uint64_t t, SubmitFlags flags,
                   std::string* error) override {
        const uint8_t answer = mInner->submit(epoch, s, n, t, flags, error);
        log.push_back({epoch, flags, answer});
        return answer;
    }
    bool end(uint64_t e, std::string* error) override { return mInner->end(e, error); }
    bool recover(uint64_t e, uint64_t* n, std::string* error) override {
        return mInner->recover(e, n, error);
    }
    VirtualMicTransportStats stats() const override { return mInner->stats(); }
    bool endpointIdentity(VirtualMicEndpointIdentity* i, std::string* error) override {
        return mInner->endpointIdentity(i, error);
    }
    struct Entry {
        uint64_t epoch;
        SubmitFlags flags;
        uint8_t answer;
    };
    std::vector<Entry> log;

private:
    std::shared_ptr<IVirtualMicTransport> mInner;
};

// Five writes step through the restart: two accepted, one stale, one dropped by the recovery and
// one accepted on the new ring.
TEST(SinkOverRealBroker, BrokerRestartIsRecoveredWithDiscontinuity) {
    testing::BrokerWorld world("sink-broker");
    // Both ends are listed: the broker program, and this test process under the server's name.
    world.writeManifest(
        {{VY_AUDIO_BROKER_PATH, "com.halvenworks.tavro.audio-broker", std::string(testing::KTeam), false},
         {"/proc/self/exe", "TavroServer", std::string(testing::KTeam), false}});
    auto broker = std::make_unique<testing::ChildProgram>(std::vector<std::string>{VY_AUDIO_BROKER_PATH});
    ASSERT_TRUE(testing::waitForService(KVyAudioServiceName, std::chrono::seconds(5)));
    auto tap = std::make_shared<FlagTap>(std::make_shared<MacBrokerVirtualMicTransport>(productionHooks()));
    // The stepped clock keeps the real time of the restart out of the back-off, so the sink does
    // not try again until the test moves it.
    int64_t now = 0;
    VirtualMicSink sink(tap, nullptr, [&now] { return now; });
    std::string reason;
    EXPECT_TRUE(sink.available(&reason)) << reason;
    ASSERT_TRUE(sink.begin(48000, 1, &reason)) << reason;
    sink.write(KBlock.data(), 480, 0);
    sink.write(KBlock.data(), 480, 480);

    broker.reset();
    ::shm_unlink(world.shmName().c_str());
    // The failed attempt at time 0 puts the next one at 100 ms, which is exactly where the clock
    // is set once the new broker answers.
    sink.write(KBlock.data(), 480, 960);  // stale; the recovery finds no broker
    broker = std::make_unique<testing::ChildProgram>(std::vector<std::string>{VY_AUDIO_BROKER_PATH});
    ASSERT_TRUE(testing::waitForService(KVyAudioServiceName, std::chrono::seconds(5)));
    now += 100 * KMs;
    sink.write(KBlock.data(), 480, 1440);  // recovers, block dropped
    sink.write(KBlock.data(), 480, 1920);

    // Four entries for five writes: the block at 1440 went to the recovery and was not submitted.
    ASSERT_EQ(tap->log.size(), 4u);
    EXPECT_EQ(tap->log[0].flags, KDiscontinuity);
    EXPECT_EQ(tap->log[1].flags, 0);
    EXPECT_EQ(tap->log[2].answer, KSubmitStale);
    EXPECT_EQ(tap->log[3].answer, KSubmitAccepted);
    EXPECT_EQ(tap->log[3].flags, KDiscontinuity);
    EXPECT_NE(tap->log[3].epoch, 0u);
    // A new epoch keeps the new writer apart from the one on the old ring.
    EXPECT_NE(tap->log[3].epoch, tap->log[0].epoch);
    const RemoteAudioSink::Diagnostics d = sink.diagnostics();
    EXPECT_EQ(d.recoveries, 1u);
    EXPECT_EQ(d.droppedBlocks, 2u);
    // The new ring counts from zero and holds just the last block, although that block's timestamp
    // was 1920.
    EXPECT_EQ(d.transport.writePosition, 480u);
    sink.end();
}

}  // namespace
}  // namespace Tavro
