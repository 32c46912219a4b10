// The broker ring transport: the ring logic against rings on the heap with
// scripted hooks (claims, takeovers, stale answers, wrap, recovery, the
// support answers and statistics), then the production hooks against a
// scripted broker and the real VyAudioBroker (mapping lengths, refusals, a
// live writer, a broker restarted over a fresh object).
#include "audio-device/ring-client/VyAudioClient.h"
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "engine/audio/MacBrokerVirtualMicTransport.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/audio-device/support/FakeBroker.h"
#include "tests/audio-device/support/RingFixtures.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using testing::deadPid;
using testing::HeapRing;
using testing::makeHeapRing;

// At 48000 Hz a block of 480 samples lasts 10 ms. The cases below expect the transport to take
// exactly this length: 479 and 481 samples are refused as invalid, and so is a format that asks
// for 240.
constexpr uint32_t KBlock = 480;
// This has to stay above the parameter tables that copy it. Namespace-scope objects in one source
// file are initialised from top to bottom, so a table placed before it could pick up a zero pid.
const uint32_t KOwnPid = uint32_t(::getpid());

// Neighbouring samples differ by one, so a block copied with an offset, a gap or a repeat doesn't
// match. ramp(1) runs from 1 to 480 and ramp(-700) from -700 to -221.
std::vector<int16_t> ramp(int16_t first, uint32_t count = KBlock) {
    std::vector<int16_t> out(count);
    for (uint32_t i = 0; i < count; ++i)
        out[i] = int16_t(first + int16_t(i));
    return out;
}

// Hooks over heap rings the test queues: each mapRing hands out the next
// ring (or fails as scripted), unmapRing is counted per ring.
struct ScriptedBroker {
    // The pointers are borrowed: a HeapRing in the fixture or the test owns the memory and must
    // outlive the transport that was handed it.
    std::vector<VyAudioSharedMemory*> rings;  // handed out in turn; the last repeats
    size_t next = 0;
    bool mapFails = false;
    // It matters just when a mapping fails, and tells a refusal from another failure. The
    // transport remembers a refusal, and support() then answers with kind 6.
    bool mapRefused = false;
    std::string mapText = "audio broker denied: (os/kern) no access";
    bool pingAnswers = true;
    bool pingRefused = false;
    bool pingThrows = false;
    bool brokerAlive = true;
    uint64_t clock = 1000;
    int maps = 0;
    std::map<VyAudioSharedMemory*, int> unmaps;

    // The lambdas capture this object by address, so it must neither move nor die before the
    // transport using them. In return, a flag changed in the middle of a test takes effect at the
    // next hook call, without building a new transport.
    MacBrokerVirtualMicHooks hooks(uint32_t pid = KOwnPid) {
        MacBrokerVirtualMicHooks h;
        h.brokerAvailable = [this](std::string* text, bool* refused) {
            // The throw comes before either output is written, so whatever support() reports for
            // this case has to come from its own handling of the exception.
            if (pingThrows) throw std::runtime_error("ping");
            if (pingAnswers) {
                text->clear();
                return true;
            }
            *refused = pingRefused;
            *text = pingRefused ? "audio broker denied: (os/kern) no access" : "";
            return false;
        };
        h.mapRing = [this](std::string* text, bool* refused) -> VyAudioSharedMemory* {
            // Attempts are counted before the outcome is known. A denied mapping therefore still
            // counts as one, while a bad format or a missing hook, stopped before the broker is
            // asked, leaves the count at 0.
            ++maps;
            // An empty list counts as a failure too, which also keeps rings.size() - 1 below from
            // wrapping round to a huge index.
            if (mapFails || rings.empty()) {
                *refused = mapRefused;
                *text = mapText;
                return nullptr;
            }
            // With two rings queued, the first call gives rings[0], the second rings[1], and later
            // calls rings[1] again. With one ring queued, a recovery is handed the ring it already
            // holds.
            VyAudioSharedMemory* ring = rings[std::min(next, rings.size() - 1)];
            ++next;
            return ring;
        };
        // Nothing is freed here. The ring's memory stays with its HeapRing, so a test can still
        // read the header after the transport has let go of it, and a double release shows up as a
        // count of 2.
        h.unmapRing = [this](VyAudioSharedMemory* ring) { ++unmaps[ring]; };
        // The pid is ignored, so this flag speaks for whichever process is asked about.
        // DeadWriterTakenOver expects a takeover while it still says true, so a former writer's
        // death must be found out by other means than this hook.
        h.processAlive = [this](uint32_t) { return brokerAlive; };
        // Time stands still unless a test moves it, which lets lastWriteTime be compared exactly.
        h.now = [this] { return clock; };
        h.writerPid = pid;
        return h;
    }
};

// The ring and the hooks' target are fixture members, while the transports are locals of the test
// body. A transport is thus destroyed first, and its destructor can still write to the ring and
// call the hooks.
class RingTransport : public ::testing::Test {
protected:
    void SetUp() override { broker.rings = {ring.get()}; }
    std::unique_ptr<MacBrokerVirtualMicTransport> make() {
        return std::make_unique<MacBrokerVirtualMicTransport>(broker.hooks());
    }
    // It uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed
    // open the test carries on with epoch 0, so later failures may just be consequences of this
    // one.
    uint64_t openOk(MacBrokerVirtualMicTransport& t) {
        uint64_t epoch = 0;
        std::string error;
        EXPECT_TRUE(t.open(VirtualMicFormat{}, &epoch, &error)) << error;
        EXPECT_NE(epoch, 0u);
        return epoch;
    }

    HeapRing ring = makeHeapRing();
    ScriptedBroker broker;
};

// The header is filled with leftovers first, since on a zeroed ring a missing reset would go
// unnoticed. The ring's epoch is the exception: it counts on from the earlier writer, 41 to 42,
// and isn't reset.
TEST_F(RingTransport, OpenClaimsTheRingAndResetsItsCounters) {
    ring->writerEpoch = 41;
    ring->writePosition = 999;
    ring->counterA = ring->counterB = ring->counterC = ring->counterE = ring->counterF = 7;
    ring->reserved112 = 5;
    ring->counterG = ring->counterH = 3;
    auto t = make();
    const uint64_t epoch = openOk(*t);
    EXPECT_EQ(ring->writerPid, KOwnPid);
    EXPECT_EQ(ring->writerEpoch, 42u);
    EXPECT_EQ(ring->writerOpen, 1u);
    EXPECT_EQ(ring->writerActive, 1u);
    EXPECT_EQ(ring->writePosition, 0u);
    EXPECT_EQ(ring->lastWriteTime, 1000u);
    for (uint64_t c : {ring->counterA, ring->counterB, ring->counterC, ring->counterE, ring->counterF})
        EXPECT_EQ(c, 0u);
    // This counter holds a minimum, so it starts at the largest value for the first real figure to
    // undercut it. stats() shows that start value as 0, at index 2, because its array holds
    // counters B, C, D, E and F in that order.
    EXPECT_EQ(ring->counterD, ~uint64_t(0));
    EXPECT_EQ(ring->reserved112, 5u);  // left alone
    EXPECT_EQ(ring->counterG, 0u);
    EXPECT_EQ(ring->counterH, 0u);
    const VirtualMicTransportStats s = t->stats();
    EXPECT_EQ(s.state, VirtualMicTransportStats::KWriting);
    EXPECT_EQ(s.epoch, epoch);
    EXPECT_EQ(s.counters[2], 0u) << "an unset minimum reads as 0";
}

// A row describes one call to open() on a fresh ring. The expected number of mapRing calls pins
// the order of the checks: 0 means the call was turned down before the broker was asked, 1 means
// the ring itself or the broker's answer decided.
struct OpenCase {
    const char* name;
    VirtualMicFormat format;
    int holder;  // 0 none, 1 this process, 2 a live other process, 3 a dead process
    bool noMapHook;
    uint32_t writerPid;
    bool mapFails;
    bool ok;
    const char* error;
    int maps;  // mapRing calls expected
};

// An empty format stands for the default, which the transport accepts. The rate, channel and block
// rows each differ from the required format in one field, so a refusal can be traced to that
// field.
const OpenCase KOpenCases[] = {
    {"Free", {}, 0, false, KOwnPid, false, true, "", 1},
    {"DeadWriterTakenOver", {}, 3, false, KOwnPid, false, true, "", 1},
    {"Rate44100",
     {44100, 1, 1, 480},
     0,
     false,
     KOwnPid,
     false,
     false,
     "macOS virtual microphone requires 48000 Hz mono PCM16 in 480-sample blocks",
     0},
    {"Stereo",
     {48000, 2, 1, 480},
     0,
     false,
     KOwnPid,
     false,
     false,
     "macOS virtual microphone requires 48000 Hz mono PCM16 in 480-sample blocks",
     0},
    {"Block240",
     {48000, 1, 1, 240},
     0,
     false,
     KOwnPid,
     false,
     false,
     "macOS virtual microphone requires 48000 Hz mono PCM16 in 480-sample blocks",
     0},
    {"NoMapHook", {}, 0, true, KOwnPid, false, false, "macOS broker transport is not configured", 0},
    {"NoWriterPid", {}, 0, false, 0, false, false, "macOS broker transport is not configured", 0},
    {"BrokerDenies", {}, 0, false, KOwnPid, true, false, "audio broker denied: (os/kern) no access", 1},
    {"HeldByThisEngine", {}, 1, false, KOwnPid, false, false, "another Tavro audio writer is active", 1},
    {"HeldByLiveWriter", {}, 2, false, KOwnPid, false, false, "another Tavro audio writer is active", 1},
};

class OpenCases : public RingTransport, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenCases, AnswerAndRingState) {
    const OpenCase& c = GetParam();
    // The row's holder number indexes this array. The parent process serves as the live stranger
    // because it is running while the test does and its pid differs from ours.
    const uint32_t holders[] = {0, KOwnPid, uint32_t(::getppid()), uint32_t(deadPid())};
    ring->writerPid = holders[c.holder];
    ring->writerActive = c.holder ? 1 : 0;
    broker.mapFails = c.mapFails;
    MacBrokerVirtualMicHooks hooks = broker.hooks(c.writerPid);
    if (c.noMapHook) hooks.mapRing = nullptr;
    MacBrokerVirtualMicTransport t(std::move(hooks));
    // Both outputs start with junk values, so the checks below show that open() writes them either
    // way: success clears the old error text, and failure sets the epoch to 0.
    uint64_t epoch = 99;
    std::string error = "old";
    EXPECT_EQ(t.open(c.format, &epoch, &error), c.ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(broker.maps, c.maps);
    if (c.ok) {
        EXPECT_NE(epoch, 0u);
        EXPECT_EQ(ring->writerPid, KOwnPid);
        // Indexing the map adds a zero for a ring that was never unmapped, so asking about an
        // untouched ring is fine and reads as 0.
        EXPECT_EQ(broker.unmaps[ring.get()], 0);
    } else {
        EXPECT_EQ(epoch, 0u);
        if (c.holder) {
            EXPECT_EQ(ring->writerPid, holders[c.holder]) << "a live writer is never displaced";
        }
        if (c.maps) {
            // A mapping that succeeded but whose claim was refused must be given back once. When
            // the mapping itself failed there is nothing to give back, and the count stays 0.
            EXPECT_EQ(broker.unmaps[ring.get()], c.mapFails ? 0 : 1) << "the mapping is released";
        }
        EXPECT_EQ(t.stats().state, VirtualMicTransportStats::KIdle);
    }
}

// The row's name becomes part of the test's name, so it must be unique within the table and made
// of letters and digits, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Open, OpenCases, ::testing::ValuesIn(KOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RingTransport, OpenWhileWritingLeavesTheRingAlone) {
    auto t = make();
    const uint64_t epoch = openOk(*t);
    // The whole header is copied instead of a few fields, so a second open that touched any part
    // of it, such as the epoch or a counter, fails the comparison. The map count staying at 1
    // shows that the refusal comes before the broker is asked.
    const std::vector<unsigned char> before(
        reinterpret_cast<unsigned char*>(ring.get()),
        reinterpret_cast<unsigned char*>(ring.get()) + KVyAudioHeaderBytes);
    uint64_t second = 5;
    std::string error;
    EXPECT_FALSE(t->open(VirtualMicFormat{}, &second, &error));
    EXPECT_EQ(error, "macOS virtual microphone already has an active writer");
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(broker.maps, 1);
    EXPECT_EQ(std::memcmp(before.data(), ring.get(), KVyAudioHeaderBytes), 0);
    EXPECT_EQ(t->stats().epoch, epoch);
}

// An exhausted ring epoch fails the claim and leaves the writer role free,
// so the next claim (by this engine or another) is not locked out.
TEST_F(RingTransport, ExhaustedEpochFailsAndFreesTheRole) {
    // Adding one to the largest 64-bit value gives 0, which is not a usable epoch, so this claim
    // must fail. The pid and the open flag then have to be back at 0, or the ring would look held
    // by a live writer. The second open succeeds with ring epoch 1.
    ring->writerEpoch = ~uint64_t(0);
    auto t = make();
    uint64_t epoch = 0;
    std::string error;
    EXPECT_FALSE(t->open(VirtualMicFormat{}, &epoch, &error));
    EXPECT_EQ(error, "another Tavro audio writer is active");
    EXPECT_EQ(ring->writerPid, 0u);
    EXPECT_EQ(ring->writerOpen, 0u);
    EXPECT_EQ(epoch, 0u);
    openOk(*t);
    EXPECT_EQ(ring->writerEpoch, 1u) << "the ring's epoch wrapped past 0 on the next claim";
}

TEST_F(RingTransport, SubmitCopiesTheBlockAndPublishesPosition) {
    auto t = make();
    const uint64_t epoch = openOk(*t);
    const std::vector<int16_t> a = ramp(100), b = ramp(-700);
    // The clock moves before each block, so the final 6000 proves that every accepted block stamps
    // the time and that the value isn't left over from the open at 1000 or the first block at
    // 5000.
    broker.clock = 5000;
    std::string error = "x";
    EXPECT_EQ(t->submit(epoch, a.data(), KBlock, 0, KDiscontinuity, &error), KSubmitAccepted);
    EXPECT_EQ(error, "");
    broker.clock = 6000;
    EXPECT_EQ(t->submit(epoch, b.data(), KBlock, 480, 0, &error), KSubmitAccepted);
    EXPECT_EQ(ring->writePosition, 960u);
    EXPECT_EQ(ring->lastWriteTime, 6000u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), ring->samples));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), ring->samples + KBlock));
    const VirtualMicTransportStats s = t->stats();
    EXPECT_EQ(s.writePosition, 960u);
    EXPECT_EQ(s.blocksWritten, 2u);
}

TEST_F(RingTransport, WritingAcrossTheEndWrapsAtTheLastIndex) {
    auto t = make();
    const uint64_t epoch = openOk(*t);
    // The position is moved by hand to leave 240 samples before the end. The block's fourth
    // argument stays 0, so the place of the write must come from the ring's own position and not
    // from that argument.
    ring->writePosition = KVyAudioCapacity - 240;
    ring->samples[240] = 12345;  // beyond the block's wrapped part: untouched
    const std::vector<int16_t> block = ramp(1);
    ASSERT_EQ(t->submit(epoch, block.data(), KBlock, 0, 0, nullptr), KSubmitAccepted);
    // The 480 samples split in half: values 1 to 240 fill the last 240 places, and 241 to 480 go
    // to indexes 0 to 239. An error of one at the seam would change one of these four samples or
    // the marker at index 240.
    EXPECT_EQ(ring->samples[KVyAudioCapacity - 240], 1);
    EXPECT_EQ(ring->samples[KVyAudioCapacity - 1], 240);
    EXPECT_EQ(ring->samples[0], 241);
    EXPECT_EQ(ring->samples[239], 480);
    EXPECT_EQ(ring->samples[240], 12345);
    // The position is a running count and isn't folded back at the end of the ring; the index into
    // the samples is its remainder by the capacity, here 240.
    EXPECT_EQ(ring->writePosition, uint64_t(KVyAudioCapacity) + 240);
}

struct SubmitCase {
    const char* name;
    int change;  // what happens to the session before the block
    uint32_t count;
    bool nullSamples;
    uint8_t answer;
};

// A row breaks one thing: the stale rows send a well-formed block into a session that has changed,
// and the invalid rows send a malformed block into a healthy session. None of them shows which
// answer wins when both are wrong.
const SubmitCase KSubmitCases[] = {
    {"WrongEpoch", 1, KBlock, false, KSubmitStale},
    {"BrokerDied", 2, KBlock, false, KSubmitStale},
    {"AnotherWriterTookThePid", 3, KBlock, false, KSubmitStale},
    {"RingEpochMoved", 4, KBlock, false, KSubmitStale},
    {"AfterEnd", 5, KBlock, false, KSubmitStale},
    {"Samples479", 0, 479, false, KSubmitInvalid},
    {"Samples481", 0, 481, false, KSubmitInvalid},
    {"NoSamples", 0, KBlock, true, KSubmitInvalid},
};

class SubmitCases : public RingTransport, public ::testing::WithParamInterface<SubmitCase> {};

TEST_P(SubmitCases, RefusedBlocksWriteNothing) {
    const SubmitCase& c = GetParam();
    auto t = make();
    uint64_t epoch = openOk(*t);
    // The changes hit different checks: the caller's epoch, the broker's life, the ring's pid, the
    // ring's epoch, and a session that has already ended. Changes 3 and 4 write straight to the
    // shared header, as another process mapping the same ring could.
    switch (c.change) {
        case 1:
            ++epoch;
            break;
        case 2:
            broker.brokerAlive = false;
            break;
        case 3:
            ring->writerPid = KOwnPid + 1;
            break;
        case 4:
            ++ring->writerEpoch;
            break;
        case 5:
            t->end(epoch, nullptr);
            break;
        default:
            break;
    }
    // The buffer has 481 samples so that the longest count in the table stays inside it even if a
    // faulty submit were to read the block.
    std::vector<int16_t> block = ramp(50, 481);
    std::string error;
    EXPECT_EQ(t->submit(epoch, c.nullSamples ? nullptr : block.data(), c.count, 0, 0, &error), c.answer);
    EXPECT_EQ(error, c.answer == KSubmitStale ? "stale macOS virtual microphone writer epoch"
                                              : "invalid macOS virtual microphone audio block");
    EXPECT_EQ(ring->writePosition, 0u);
    // The ramp starts at 50, so a 0 here shows that not even the first sample was copied before
    // the refusal.
    EXPECT_EQ(ring->samples[0], 0);
}

INSTANTIATE_TEST_SUITE_P(Submit, SubmitCases, ::testing::ValuesIn(KSubmitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RingTransport, EndReleasesTheRoleAndTheMapping) {
    auto t = make();
    const uint64_t epoch = openOk(*t);
    std::string error = "x";
    // The wrong epoch is tried first, while the session is still open. If a stale caller could end
    // it, the real end() below would fail as well.
    EXPECT_FALSE(t->end(epoch + 1, &error));
    EXPECT_EQ(error, "stale macOS virtual microphone writer epoch");
    EXPECT_EQ(ring->writerPid, KOwnPid) << "a stale end changes nothing";
    EXPECT_TRUE(t->end(epoch, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(ring->writerPid, 0u);
    EXPECT_EQ(ring->writerActive, 0u);
    EXPECT_EQ(ring->writerOpen, 0u);
    EXPECT_EQ(ring->lastWriteTime, 0u);
    EXPECT_EQ(broker.unmaps[ring.get()], 1);
    EXPECT_EQ(t->stats().state, VirtualMicTransportStats::KIdle);
    EXPECT_EQ(t->stats().writePosition, 0u) << "no ring, no ring figures";
}

TEST_F(RingTransport, EndAfterTakeoverReportsReplacedButGoesIdle) {
    auto t = make();
    const uint64_t epoch = openOk(*t);
    const uint32_t other = uint32_t(::getppid());
    // A new pid together with a raised ring epoch imitates another process claiming the ring.
    // writerActive is still 1 from our own open and now stands for the new owner, so end() must
    // not clear it.
    ring->writerPid = other;
    ++ring->writerEpoch;
    std::string error;
    // The false answer tells the caller that the role had been lost, but the session is over all
    // the same: the mapping is released and the state is idle, so there is nothing left to end.
    EXPECT_FALSE(t->end(epoch, &error));
    EXPECT_EQ(error, "macOS virtual microphone writer epoch was replaced");
    EXPECT_EQ(ring->writerPid, other);
    EXPECT_EQ(ring->writerActive, 1u) << "the new owner's fields stay";
    EXPECT_EQ(broker.unmaps[ring.get()], 1);
    EXPECT_EQ(t->stats().state, VirtualMicTransportStats::KIdle);
}

TEST_F(RingTransport, RecoverClaimsTheReplacementRing) {
    HeapRing fresh = makeHeapRing();
    fresh->writerEpoch = 7;
    broker.rings = {ring.get(), fresh.get()};
    auto t = make();
    const uint64_t epoch = openOk(*t);
    // A dead broker makes submit() stale without closing the session. The old epoch therefore
    // remains the key that recover() accepts, even though no block can be written with it.
    broker.brokerAlive = false;
    const std::vector<int16_t> block = ramp(3);
    EXPECT_EQ(t->submit(epoch, block.data(), KBlock, 0, 0, nullptr), KSubmitStale);
    broker.brokerAlive = true;
    uint64_t next = 0;
    std::string error;
    ASSERT_TRUE(t->recover(epoch, &next, &error)) << error;
    EXPECT_NE(next, 0u);
    EXPECT_NE(next, epoch);
    EXPECT_EQ(fresh->writerPid, KOwnPid);
    EXPECT_EQ(fresh->writerEpoch, 8u);
    EXPECT_EQ(ring->writerPid, 0u) << "the old ring's role, still ours, is given up";
    EXPECT_EQ(broker.unmaps[ring.get()], 1);
    EXPECT_EQ(t->submit(epoch, block.data(), KBlock, 0, 0, nullptr), KSubmitStale)
        << "the old epoch is stale";
    // The accepted block lands at index 0 of the new ring: a recovery starts that ring from its
    // beginning and carries no position over from the old one.
    EXPECT_EQ(t->submit(next, block.data(), KBlock, 0, 0, nullptr), KSubmitAccepted);
    EXPECT_EQ(fresh->samples[0], 3);
    EXPECT_TRUE(t->end(next, nullptr));
    EXPECT_EQ(broker.unmaps[fresh.get()], 1);
}

struct RecoverCase {
    const char* name;
    int setup;  // 0 same ring again, 1 replacement held live, 2 stale epoch, 3 broker denies, 4 not open
    const char* error;
};

const RecoverCase KRecoverCases[] = {
    {"NoReplacementYet", 0, "macOS audio broker has not published a replacement ring"},
    {"ReplacementBusy", 1, "replacement macOS audio broker is busy"},
    {"StaleEpoch", 2, "stale macOS virtual microphone recovery epoch"},
    {"BrokerDenies", 3, "audio broker denied: (os/kern) no access"},
    {"NotOpen", 4, "stale macOS virtual microphone recovery epoch"},
};

class RecoverCases : public RingTransport, public ::testing::WithParamInterface<RecoverCase> {};

TEST_P(RecoverCases, FailuresKeepTheSession) {
    const RecoverCase& c = GetParam();
    HeapRing busy = makeHeapRing();
    busy->writerPid = uint32_t(::getppid());
    // Two rings are queued just for the busy case. Otherwise the second mapping returns the ring
    // already held, which is how the transport can tell that no replacement has been published.
    if (c.setup == 1) broker.rings = {ring.get(), busy.get()};
    auto t = make();
    uint64_t epoch = openOk(*t);
    if (c.setup == 2) ++epoch;
    if (c.setup == 3) broker.mapFails = true, broker.mapRefused = true;
    if (c.setup == 4) t->end(epoch, nullptr);
    uint64_t next = 77;
    std::string error;
    EXPECT_FALSE(t->recover(epoch, &next, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(next, 0u);
    if (c.setup == 1) {
        EXPECT_EQ(busy->writerPid, uint32_t(::getppid()));
        EXPECT_EQ(broker.unmaps[busy.get()], 1);
    }
    if (c.setup == 0) {
        // The broker handed out the same pointer twice, so releasing the second one would have
        // taken away the mapping the session still writes through.
        EXPECT_EQ(broker.unmaps[ring.get()], 0) << "the held ring stays mapped";
    }
    if (c.setup != 4) {
        // A failed recovery isn't the end of the session: the transport still counts as writing
        // under the old epoch, so the caller may try again with it. The not-open row is left out
        // because that session was ended beforehand.
        EXPECT_EQ(t->stats().state, VirtualMicTransportStats::KWriting);
    }
    if (c.setup == 3) {
        EXPECT_EQ(t->support().kind, 6) << "the refusal is remembered";
    }
}

INSTANTIATE_TEST_SUITE_P(Recover, RecoverCases, ::testing::ValuesIn(KRecoverCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SupportCase {
    const char* name;
    bool noHook, answers, pingRefused, throws, refusedBefore, mapWorks, mapRefused;
    const char* mapText;
    uint8_t kind;
    const char* message;
};

// The kinds follow from the rows: 1 when the broker can't be reached, 3 when it is ready, 6 when
// it refused, 9 when the check threw. The two StillRefused rows differ in the second failure: a
// new refusal replaces the remembered text, while a mere lookup failure leaves the first refusal's
// text in place.
const SupportCase KSupportCases[] = {
    {"NoHook", true, false, false, false, false, false, false, "", 1, "Tavro audio broker unavailable"},
    {"Unreachable", false, false, false, false, false, false, false, "", 1, "Tavro audio broker unavailable"},
    {"PingDenied", false, false, true, false, false, false, false, "", 6,
     "audio broker denied: (os/kern) no access"},
    {"Ready", false, true, false, false, false, false, false, "", 3, ""},
    {"RefusedThenAdmitted", false, true, false, false, true, true, false, "", 3, ""},
    {"StillRefusedNewText", false, true, false, false, true, false, true, "audio broker denied: again", 6,
     "audio broker denied: again"},
    {"StillRefusedKeepsOldText", false, true, false, false, true, false, false, "audio broker lookup: gone",
     6, "audio broker denied: first"},
    {"CheckThrows", false, true, false, true, false, false, false, "", 9,
     "Tavro audio broker availability check failed"},
};

class SupportCases : public RingTransport, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(SupportCases, Kind) {
    const SupportCase& c = GetParam();
    MacBrokerVirtualMicHooks hooks = broker.hooks();
    if (c.noHook) hooks.brokerAvailable = nullptr;
    MacBrokerVirtualMicTransport t(std::move(hooks));
    // The earlier refusal has to come from a real open(), since that is where the transport learns
    // of it. Null outputs are allowed there.
    if (c.refusedBefore) {
        broker.mapFails = broker.mapRefused = true;
        broker.mapText = "audio broker denied: first";
        ASSERT_FALSE(t.open(VirtualMicFormat{}, nullptr, nullptr));
    }
    // In the Ready row mapping would fail, yet kind 3 is expected: without an earlier refusal the
    // ping alone decides, and a test mapping is made just to find out whether a remembered refusal
    // still holds.
    broker.mapFails = !c.mapWorks;
    broker.mapRefused = c.mapRefused;
    broker.mapText = c.mapText;
    broker.pingAnswers = c.answers;
    broker.pingRefused = c.pingRefused;
    broker.pingThrows = c.throws;
    const VirtualMicSupport s = t.support();
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.message, c.message);
    if (c.mapWorks) {
        EXPECT_EQ(broker.unmaps[ring.get()], 1) << "the test mapping is released";
        EXPECT_EQ(ring->writerPid, 0u) << "a test mapping claims nothing";
        // Mapping is made to fail again. Had the refusal still been remembered, support() would
        // try another mapping, fail and answer 6, so a 3 proves that it was forgotten.
        broker.mapFails = true;
        EXPECT_EQ(t.support().kind, 3) << "the refusal was cleared";
    }
}

INSTANTIATE_TEST_SUITE_P(Support, SupportCases, ::testing::ValuesIn(KSupportCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RingTransport, StatsCopyTheRingFigures) {
    auto t = make();
    const VirtualMicTransportStats idle = t->stats();
    EXPECT_EQ(idle.state, VirtualMicTransportStats::KIdle);
    EXPECT_EQ(idle.flags, 273u);
    EXPECT_TRUE(idle.valid);
    EXPECT_EQ(idle.endpointUid, "com.halvenworks.tavro.remote-mic");
    openOk(*t);
    // The values all differ, so two figures swapped on their way into the stats would be noticed.
    ring->counterA = 11;
    ring->counterB = 12;
    ring->counterC = 13;
    ring->counterD = 14;
    ring->counterE = 15;
    ring->counterF = 16;
    ring->runningReaders = 2;
    const VirtualMicTransportStats s = t->stats();
    EXPECT_EQ(s.underrunFrames, 11u);
    EXPECT_EQ(s.counters, (std::array<uint64_t, 5>{12, 13, 14, 15, 16}));
    EXPECT_EQ(s.activeReaders, 2u);
    EXPECT_EQ(s.recoveries, 0u);
    VirtualMicEndpointIdentity id;
    std::string error = "x";
    EXPECT_TRUE(t->endpointIdentity(&id, &error));
    EXPECT_TRUE(id.valid());
    EXPECT_EQ(id.kind, 1);
    EXPECT_EQ(id.uid, "com.halvenworks.tavro.remote-mic");
    EXPECT_EQ(error, "");
}

TEST_F(RingTransport, DestructionEndsTheSession) {
    {
        auto t = make();
        openOk(*t);
    }
    EXPECT_EQ(ring->writerPid, 0u);
    EXPECT_EQ(broker.unmaps[ring.get()], 1);
}

TEST(RingTransportHooks, MovingEmptiesTheSource) {
    ScriptedBroker broker;
    MacBrokerVirtualMicHooks a = broker.hooks();
    MacBrokerVirtualMicHooks b = std::move(a);
    // An emptied hook tests as false. The moved-from copy must not keep a way to reach the broker,
    // while the new one carries both the functions and the pid.
    EXPECT_FALSE(a.mapRing);
    EXPECT_FALSE(a.brokerAvailable);
    EXPECT_FALSE(a.now);
    EXPECT_TRUE(b.mapRing);
    EXPECT_EQ(b.writerPid, KOwnPid);
}

// ---- Production hooks against a scripted broker and the real one.

// A ring object for the scripted broker, published by this process.
int publishedRingObject() {
    const size_t bytes = vyAudioRoundedObjectBytes();
    const int fd = testing::makeRingObject(bytes);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // This test process stands in as the broker, so the broker looks alive for as long as the test
    // runs. The mapping is shared, so the pid stays in the object after the unmapping, and the
    // descriptor goes on to the caller.
    static_cast<VyAudioSharedMemory*>(p)->brokerPid = ::getpid();
    ::munmap(p, bytes);
    return fd;
}

class ProductionHooks : public ::testing::Test {
protected:
    testing::BrokerWorld mWorld{"ring-transport"};
};

// The shared header's size is anyone's to rewrite: the transport releases
// its mapping with the length it mapped, so nothing stays mapped or breaks.
TEST_F(ProductionHooks, EndUnmapsTheMappedLengthWhateverTheHeaderSays) {
    // One size is smaller than the mapping and the other close to 4 GiB. Unmapping by the first
    // would leave the samples' pages behind; by the second it could tear out unrelated memory that
    // follows the ring.
    for (const uint32_t planted : {uint32_t(KVyAudioHeaderBytes), 0xFFFFFFFFu}) {
        SCOPED_TRACE(planted);
        const int before = testing::mappingCount();
        testing::FakeBroker broker([](const AudioBrokerRequest&) {
            return testing::ScriptedReply{
                testing::bytesOf(testing::mapReply(uint32_t(vyAudioRoundedObjectBytes()))),
                publishedRingObject()};
        });
        ASSERT_TRUE(broker.ok());
        MacBrokerVirtualMicTransport t(productionHooks());
        uint64_t epoch = 0;
        std::string error;
        ASSERT_TRUE(t.open(VirtualMicFormat{}, &epoch, &error)) << error;
        broker.finish();
        EXPECT_EQ(testing::mappingCount(), before + 1);
        // Write through the mapping, then rewrite the header's size.
        std::ifstream maps("/proc/self/maps");
        const std::vector<int16_t> block = ramp(9);
        ASSERT_EQ(t.submit(epoch, block.data(), KBlock, 0, 0, nullptr), KSubmitAccepted);
        const VirtualMicTransportStats s = t.stats();
        EXPECT_EQ(s.writePosition, 480u);
        // The ring is the transport's; reach its header through the stats'
        // source: the mapping listed in /proc/self/maps.
        VyAudioSharedMemory* ring = nullptr;
        std::string line;
        // A line of this listing starts with an address range such as 7f10a000-7f11b000; the text
        // before the dash, read as hexadecimal, is the start of the mapping. If several lines
        // match, the last one is kept.
        while (std::getline(maps, line))
            if (line.find("test-ring") != std::string::npos)
                ring = reinterpret_cast<VyAudioSharedMemory*>(
                    std::stoull(line.substr(0, line.find('-')), nullptr, 16));
        ASSERT_NE(ring, nullptr);
        ring->size = planted;
        EXPECT_TRUE(t.end(epoch, &error)) << error;
        EXPECT_EQ(testing::mappingCount(), before);
    }
}

TEST_F(ProductionHooks, DenialIsRememberedUntilAMappingWorks) {
    {
        testing::FakeBroker denies([](const AudioBrokerRequest&) {
            return testing::ScriptedReply{testing::bytesOf(testing::statusReply(KVyAudioStatusNoAccess))};
        });
        MacBrokerVirtualMicTransport t(productionHooks());
        std::string error;
        EXPECT_FALSE(t.open(VirtualMicFormat{}, nullptr, &error));
        EXPECT_EQ(error, "audio broker denied: (os/kern) no access");
        denies.finish();
        EXPECT_EQ(denies.receivedKind(), KVyAudioKindWriterMap);
        // The broker answers a ping, but the test mapping finds no broker.
        testing::FakeBroker pings([](const AudioBrokerRequest&) {
            return testing::ScriptedReply{testing::bytesOf(testing::statusReply(0))};
        });
        // The ping succeeds, but the remembered refusal makes support() try a mapping as well.
        // That attempt fails without being a new refusal, so the first denial and its text remain
        // the answer.
        const VirtualMicSupport s = t.support();
        pings.finish();
        EXPECT_EQ(s.kind, 6);
        EXPECT_EQ(s.message, "audio broker denied: (os/kern) no access");
    }
    // A second transport starts without any memory of the denial, so the refusal belongs to one
    // object and not to the process. With no broker running it gets kind 1 and the lookup's own
    // text.
    MacBrokerVirtualMicTransport fresh(productionHooks());
    const VirtualMicSupport none = fresh.support();
    EXPECT_EQ(none.kind, 1);
    EXPECT_EQ(none.message.rfind("audio broker lookup: ", 0), 0u) << none.message;
}

class RealBroker : public ::testing::Test {
protected:
    void SetUp() override {
        // The manifest lists the broker's program and, through /proc/self/exe, this test program
        // under the server's name. It is written once, so a broker restarted in the middle of a
        // test finds the same entries.
        mWorld.writeManifest(
            {{VY_AUDIO_BROKER_PATH, "com.halvenworks.tavro.audio-broker", std::string(testing::KTeam), false},
             {"/proc/self/exe", "TavroServer", std::string(testing::KTeam), false}});
        start();
    }
    // Also called in mid-test to bring up a second broker. A failed ASSERT in here leaves just
    // this function, so a test that calls it directly carries on and fails at a later step.
    void start() {
        mBroker = std::make_unique<testing::ChildProgram>(std::vector<std::string>{VY_AUDIO_BROKER_PATH});
        ASSERT_TRUE(testing::waitForService(KVyAudioServiceName, std::chrono::seconds(5)));
        // The broker's first answer to this process digests its program,
        // which a busy machine may stretch past a ping's 150 ms; the cases
        // start once it answers.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char error[256] = {};
        while (!vyAudioBrokerAvailable(error, sizeof error) && std::chrono::steady_clock::now() < deadline) {
        }
        // The loop may also have ended at its deadline, so the broker is asked once more, this
        // time to decide the result and to fill in the error text that is shown.
        ASSERT_TRUE(vyAudioBrokerAvailable(error, sizeof error)) << error;
    }
    // Mappings of the broker's objects (a replaced one reads "(deleted)").
    int ringMappings() { return testing::mappingCount(mWorld.shmName().c_str() + 1); }
    // The object as the broker made it, mapped by the test.
    VyAudioSharedMemory* peek() {
        const int fd = ::shm_open(mWorld.shmName().c_str(), O_RDWR, 0);
        if (fd < 0) return nullptr;
        void* p = ::mmap(nullptr, vyAudioRoundedObjectBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        // The mapping is kept until TearDown, so every successful peek() adds one to
        // ringMappings(). It also stays on the object it was made from, even after that object's
        // name is unlinked and reused.
        mPeeks.push_back(p);
        return static_cast<VyAudioSharedMemory*>(p);
    }
    void TearDown() override {
        for (void* p : mPeeks)
            ::munmap(p, vyAudioRoundedObjectBytes());
    }

    // Members are destroyed in reverse order, so the broker's child process object goes before the
    // world it was started in.
    testing::BrokerWorld mWorld{"ring-transport-broker"};
    std::unique_ptr<testing::ChildProgram> mBroker;
    std::vector<void*> mPeeks;
};

TEST_F(RealBroker, ALiveWriterKeepsTheRing) {
    VyAudioSharedMemory* ring = peek();
    ASSERT_NE(ring, nullptr);
    ring->writerPid = uint32_t(mBroker->pid());  // a live process holds the role
    // Counted after the peek above, so the test's own view is already included and the figure must
    // be unchanged once the refused open has cleaned up.
    const int before = ringMappings();
    MacBrokerVirtualMicTransport t(productionHooks());
    // A held ring doesn't make the broker unavailable: support() still says ready, and the
    // conflict appears when open() tries to claim the writer role.
    EXPECT_EQ(t.support().kind, 3);
    std::string error;
    EXPECT_FALSE(t.open(VirtualMicFormat{}, nullptr, &error));
    EXPECT_EQ(error, "another Tavro audio writer is active");
    EXPECT_EQ(ringMappings(), before) << "the refused mapping is released";
    EXPECT_EQ(ring->writerPid, uint32_t(mBroker->pid()));
}

TEST_F(RealBroker, RestartedBrokerIsStaleAndRecoveredOntoTheFreshRing) {
    // Counted before any mapping exists in this test. The two later peeks, one at the old object
    // and one at the new, account for the 2 added in the last check.
    const int before = ringMappings();
    MacBrokerVirtualMicTransport t(productionHooks());
    uint64_t epoch = 0;
    std::string error;
    ASSERT_TRUE(t.open(VirtualMicFormat{}, &epoch, &error)) << error;
    VyAudioSharedMemory* old = peek();
    ASSERT_NE(old, nullptr);
    const std::vector<int16_t> block = ramp(20);
    ASSERT_EQ(t.submit(epoch, block.data(), KBlock, 0, 0, nullptr), KSubmitAccepted);

    // Stopping the broker makes its pid dead, which the next submit() notices. The name is
    // unlinked as well, so the restarted broker has to create a new object while the old one lives
    // on through its existing mappings.
    mBroker->stop();
    ::shm_unlink(mWorld.shmName().c_str());
    EXPECT_EQ(t.submit(epoch, block.data(), KBlock, 0, 0, &error), KSubmitStale);
    EXPECT_EQ(error, "stale macOS virtual microphone writer epoch");
    uint64_t next = 0;
    EXPECT_FALSE(t.recover(epoch, &next, &error)) << "no broker yet";
    start();
    // The old mapping's header is rewritten before the recovery releases it.
    old->size = KVyAudioHeaderBytes;
    // This must come after the restart, because the name now leads to the new object; the earlier
    // pointer still shows the old one.
    VyAudioSharedMemory* fresh = peek();
    ASSERT_NE(fresh, nullptr);
    ASSERT_TRUE(t.recover(epoch, &next, &error)) << error;
    EXPECT_NE(next, 0u);
    EXPECT_NE(next, epoch);
    EXPECT_EQ(fresh->writerPid, uint32_t(::getpid()));
    // The new object's own epoch starts over at 1, while the epoch handed to the caller must still
    // differ from the previous one. The two numbers are separate, and a block sent with the old
    // epoch can't pass for a current one.
    EXPECT_EQ(fresh->writerEpoch, 1u);
    ASSERT_EQ(t.submit(next, block.data(), KBlock, 0, 0, nullptr), KSubmitAccepted);
    EXPECT_EQ(fresh->samples[0], 20);
    EXPECT_EQ(fresh->writePosition, 480u);
    // The size is spoiled again before the normal end, this time upwards, so that both ways of
    // releasing a mapping, recovery and end, are tried with a false length in the header.
    fresh->size = 0xFFFFFFFFu;
    ASSERT_TRUE(t.end(next, &error)) << error;
    EXPECT_EQ(fresh->writerPid, 0u);
    EXPECT_EQ(ringMappings(), before + 2) << "only the test's own looks at the two objects remain";
}

}  // namespace
}  // namespace Tavro
