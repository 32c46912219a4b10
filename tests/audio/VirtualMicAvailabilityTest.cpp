// Whether the virtual microphone could open, asked of the transport on a
// thread of its own: a transport that does not answer never holds a reader
// longer than the fresh-answer wait (150 ms), answers are followed as they
// change, asking stops while nobody reads and resumes with the next read,
// and the sink over it gives the same answer, reason and fault as over the
// transport itself.
#include "engine/audio/VirtualMicAvailability.h"
#include "engine/audio/VirtualMicSink.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Tavro {
namespace {

using Clock = std::chrono::steady_clock;

// A transport whose support answer the test sets and may hold back: while
// held, support() waits until the test lets it go.
class HeldTransport final : public IVirtualMicTransport {
public:
    void set(uint8_t kind, std::string message = {}) {
        std::lock_guard lock(mMutex);
        mAnswer.kind = kind;
        mAnswer.message = std::move(message);
    }
    void hold(bool held) {
        {
            std::lock_guard lock(mMutex);
            mHeld = held;
        }
        mChanged.notify_all();
    }
    int asked() const {
        std::lock_guard lock(mMutex);
        return mAsked;
    }
    // Questions it has answered.
    int answered() const {
        std::lock_guard lock(mMutex);
        return mAnswered;
    }

    VirtualMicSupport support() const override {
        std::unique_lock lock(mMutex);
        ++mAsked;
        mChanged.wait(lock, [&] { return !mHeld; });
        ++mAnswered;
        return mAnswer;
    }
    bool open(const VirtualMicFormat&, uint64_t*, std::string*) override { return false; }
    uint8_t submit(uint64_t, const int16_t*, uint32_t, uint64_t, SubmitFlags, std::string*) override {
        return KSubmitStale;
    }
    bool end(uint64_t, std::string*) override { return false; }
    bool recover(uint64_t, uint64_t*, std::string*) override { return false; }
    VirtualMicTransportStats stats() const override { return {}; }
    bool endpointIdentity(VirtualMicEndpointIdentity*, std::string*) override { return false; }

private:
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    VirtualMicSupport mAnswer;
    bool mHeld = false;
    mutable int mAsked = 0;
    mutable int mAnswered = 0;
};

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads until the answer has kind, for at most 5 s.
bool answers(const VirtualMicAvailability& availability, uint8_t kind) {
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < limit) {
        if (availability.latest().kind == kind) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(VirtualMicAvailability, ATransportThatDoesNotAnswerHoldsNoReader) {
    auto transport = std::make_shared<HeldTransport>();
    transport->set(3);
    transport->hold(true);
    VirtualMicAvailability::Options options;
    options.refreshMs = 20;
    options.freshWaitMs = 150;
    auto availability = std::make_unique<VirtualMicAvailability>(transport, options);

    // The first read waits for the first answer for the fresh wait and no
    // longer, then says the output is unavailable while the transport still
    // holds the question: the reader is not held by it. Beyond the fresh
    // wait it takes only the scheduler's time to run the reader again, which
    // two processors busy fifteen times over stretch to some 50 ms; a reader
    // held by the transport would not come back before the transport
    // answers, one that waited a second fresh wait would take 150 ms more.
    constexpr double KSchedulerMarginMs = 120;
    auto start = Clock::now();
    const VirtualMicSupport first = availability->latest();
    const double firstMs = msSince(start);
    EXPECT_EQ(first.kind, 1);
    EXPECT_EQ(transport->answered(), 0);
    EXPECT_GE(firstMs, double(options.freshWaitMs));
    EXPECT_LT(firstMs, options.freshWaitMs + KSchedulerMarginMs);
    // Later reads do not wait for the question under way.
    start = Clock::now();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(availability->latest().kind, 1);
    EXPECT_LT(msSince(start), 1000.0) << "20 reads, none of which waits 150 ms again";

    transport->hold(false);
    EXPECT_TRUE(answers(*availability, 3));

    // Ended while a question waits: the end waits for that question.
    transport->hold(true);
    const int asked = transport->asked();
    while (transport->asked() == asked)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        transport->hold(false);
    });
    start = Clock::now();
    availability.reset();
    EXPECT_GE(msSince(start), 50.0);
    release.join();
}

TEST(VirtualMicAvailability, FollowsTheTransportAndSleepsWhileNobodyReads) {
    auto transport = std::make_shared<HeldTransport>();
    transport->set(3);
    VirtualMicAvailability::Options options;
    options.refreshMs = 20;
    options.idleAfterMs = 200;
    VirtualMicAvailability availability(transport, options);
    EXPECT_TRUE(answers(availability, 3));
    transport->set(6, "audio broker denied: (os/kern) no access");
    ASSERT_TRUE(answers(availability, 6));
    EXPECT_EQ(availability.latest().message, "audio broker denied: (os/kern) no access");

    // Nobody reads: it stops asking (awake, it would ask 50 times a second).
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int asleep = transport->asked();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LE(transport->asked(), asleep + 1);
    // A read wakes it and gets the answer of now.
    transport->set(1, "audio broker reply: Connection timed out");
    const VirtualMicSupport woken = availability.latest();
    EXPECT_EQ(woken.kind, 1);
    EXPECT_EQ(woken.message, "audio broker reply: Connection timed out");
    EXPECT_GT(transport->asked(), asleep);
}

// The sink's check over the thread's answer: the same answer, reason and
// fault as the transport's own answer gives.
TEST(VirtualMicAvailability, SinkReadsTheLastAnswer) {
    struct Case {
        uint8_t kind;
        const char* message;
        bool available;
        const char* reason;
        RemoteAudioSink::AvailabilityFault fault;
    };
    const Case cases[] = {
        {3, "", true, "", 0},
        {1, "audio broker reply: Connection timed out", false, "audio broker reply: Connection timed out", 1},
        {6, "", false, "Remote Mic output is unavailable", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        auto transport = std::make_shared<HeldTransport>();
        transport->set(c.kind, c.message);
        VirtualMicSink direct(transport, nullptr);
        auto availability = std::make_shared<VirtualMicAvailability>(transport);
        // Its thread's first answer, however late a busy machine lets it come.
        ASSERT_TRUE(answers(*availability, c.kind));
        VirtualMicSink probed(transport, nullptr, {}, availability);
        for (VirtualMicSink* sink : {&direct, &probed}) {
            std::string reason = "old";
            RemoteAudioSink::AvailabilityFault fault = 0;
            EXPECT_EQ(sink->availability(&reason, &fault), c.available);
            EXPECT_EQ(reason, c.reason);
            EXPECT_EQ(fault, c.fault);
        }
        // One check of the sink asks the transport once.
        const int before = transport->asked();
        direct.availability(nullptr, nullptr);
        EXPECT_EQ(transport->asked(), before + 1);
    }
}

}  // namespace
}  // namespace Tavro
