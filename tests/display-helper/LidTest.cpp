// The lid provider over the simulated root power domain: what a property
// reading gives, how messages and readings combine, and what a wake forgets.
#include "display-helper/Lid.h"
#include "platform/power/Power.h"
#include "platform/power/PowerSim.h"
#include "tests/display-helper/HelperWorld.h"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Tavro::test {
namespace {

namespace psim = platform::power::sim;
using Clamshell = psim::LidWorld::Clamshell;

// Runs a provider with the test's thread standing in for the main queue. Messages may be queued
// from another thread, so mMutex guards mQueued. mDelivered needs no lock, because evidence
// arrives only inside start, resample, forgetMessages or work run by deliveredWithin, all on the
// test's thread.
class Lid : public HelperWorld {
protected:
    void SetUp() override {
        HelperWorld::SetUp();
        psim::reset();
        // Interest messages queue here; the test runs them as the main queue would.
        platform::power::setMainDispatcher([this](std::function<void()> work) {
            std::lock_guard<std::mutex> lock(mMutex);
            mQueued.push_back(std::move(work));
        });
    }
    void TearDown() override {
        // The provider's callback holds a pointer to this fixture, so it is stopped while the
        // members it writes to still exist.
        mProvider.stop();
        psim::reset();
        HelperWorld::TearDown();
    }
    void setLid(Clamshell clamshell, bool rootDomain = true, bool portFails = false) {
        psim::LidWorld lid;
        lid.clamshell = clamshell;
        lid.rootDomain = rootDomain;
        lid.portFails = portFails;
        ASSERT_TRUE(psim::setLid(lid));
    }
    void start() {
        mProvider.start([this](const VyLid::Evidence& e) { mDelivered.push_back(e); });
    }
    // Runs queued messages until count evidences have been delivered in all.
    bool deliveredWithin(size_t count, int timeoutMs = 3000) {
        // count is a total that includes the evidence delivered by start: waiting for one message
        // means asking for 2.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (mDelivered.size() < count) {
            std::deque<std::function<void()>> work;
            {
                // The queue is swapped out under the lock and run after it is let go. Work that
                // queued more would otherwise lock the same mutex twice and hang.
                std::lock_guard<std::mutex> lock(mMutex);
                work.swap(mQueued);
            }
            for (auto& w : work)
                w();
            // Checked before the deadline, so evidence that came in the last round still counts.
            if (mDelivered.size() >= count) break;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    VyLid::Provider mProvider;
    std::vector<VyLid::Evidence> mDelivered;
    std::mutex mMutex;
    std::deque<std::function<void()>> mQueued;
};

// One state of the lid property and the value it must give: 0 for no lid, 1 open, 2 closed, 3
// unknown.
struct ReadingCase {
    const char* name;
    Clamshell clamshell;
    bool rootDomain;
    uint32_t value;
};

// The last row has a closed lid but no root domain. It must give 3, not 2: without the domain
// there is nothing to read the property from.
const ReadingCase KReadings[] = {
    {"AbsentPropertyIsNoLid", Clamshell::Absent, true, 0},
    {"FalseIsOpen", Clamshell::Open, true, 1},
    {"TrueIsClosed", Clamshell::Closed, true, 2},
    {"AnotherTypeIsUnknown", Clamshell::OtherType, true, 3},
    {"NoRootDomainIsUnknown", Clamshell::Closed, false, 3},
};

class LidReading : public Lid, public ::testing::WithParamInterface<ReadingCase> {};

TEST_P(LidReading, FirstEvidenceComesFromTheProperty) {
    setLid(GetParam().clamshell, GetParam().rootDomain);
    start();
    // Nothing has run the queue yet, so the first evidence must come from within start itself. Its
    // source is 1, a property reading; 2 stands for a message and 0 for neither.
    ASSERT_EQ(mDelivered.size(), 1u);
    const VyLid::Evidence& e = mDelivered[0];
    EXPECT_EQ(e.value, GetParam().value);
    EXPECT_EQ(e.property, GetParam().value);
    EXPECT_EQ(e.source, 1u);
    EXPECT_EQ(e.event, 3u);
    EXPECT_EQ(e.sequence, 1u);
    EXPECT_FALSE(e.conflict);
}

INSTANTIATE_TEST_SUITE_P(World, LidReading, ::testing::ValuesIn(KReadings),
                         [](const auto& info) { return std::string(info.param.name); });

// Each delivery raises the sequence by one, also when its value stays the same: start 1, message
// 2, reading 3, wake 4, reading 5.
TEST_F(Lid, MessageOutranksALaterReadingThatThenConflictsUntilAWake) {
    setLid(Clamshell::Closed);
    start();
    // A "closed, closing sleeps" message, then the property reads open.
    ASSERT_TRUE(psim::postLidEvents({{false, 3}}));
    ASSERT_TRUE(deliveredWithin(2));
    EXPECT_EQ(mDelivered[1].value, 2u);
    EXPECT_EQ(mDelivered[1].source, 2u);
    EXPECT_TRUE(mDelivered[1].causesSleep);
    EXPECT_FALSE(mDelivered[1].conflict);  // the property said closed too
    setLid(Clamshell::Open);
    // The reading is recorded as property 1, but the message's closed (2) still decides the value.
    // The two disagree, hence the conflict.
    mProvider.resample();
    const VyLid::Evidence& read = mDelivered.back();
    EXPECT_EQ(read.value, 2u);
    EXPECT_EQ(read.source, 2u);
    EXPECT_EQ(read.property, 1u);
    EXPECT_TRUE(read.conflict);
    EXPECT_EQ(read.sequence, 3u);

    // A wake forgets the message; the next reading decides again.
    mProvider.forgetMessages();
    // Forgetting does not fall back on the property value still held (1): the answer is unknown,
    // with source 0, until a fresh reading is taken.
    EXPECT_EQ(mDelivered.back().value, 3u);
    EXPECT_EQ(mDelivered.back().source, 0u);
    EXPECT_EQ(mDelivered.back().property, 1u);
    EXPECT_FALSE(mDelivered.back().conflict);
    mProvider.resample();
    EXPECT_EQ(mDelivered.back().value, 1u);
    EXPECT_EQ(mDelivered.back().source, 1u);
    EXPECT_EQ(mDelivered.back().sequence, 5u);
}

TEST_F(Lid, WithoutANotificationPortOnlyReadingsCount) {
    setLid(Clamshell::Open, true, true);
    start();
    ASSERT_TRUE(psim::postLidEvents({{false, 1}}));
    // Nothing arrives (give the world's watch a few polls to prove it).
    EXPECT_FALSE(deliveredWithin(2, 400));
    // setLid replaces the whole simulated lid, so the port failure is given again; leaving it out
    // would set it back to its default of false.
    setLid(Clamshell::Closed, true, true);
    mProvider.resample();
    EXPECT_EQ(mDelivered.back().value, 2u);
    EXPECT_EQ(mDelivered.back().source, 1u);
}

TEST_F(Lid, StoppedProviderGetsNoMessages) {
    setLid(Clamshell::Open);
    start();
    mProvider.stop();
    ASSERT_TRUE(psim::postLidEvents({{false, 1}}));
    // start already delivered one evidence, so a second could only come from the message. The wait
    // of 400 ms must run out.
    EXPECT_FALSE(deliveredWithin(2, 400));
}

}  // namespace
}  // namespace Tavro::test
