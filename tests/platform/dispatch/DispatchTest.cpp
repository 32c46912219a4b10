// Dispatch queues, semaphores, the main run loop and its sources.
#include "platform/dispatch/Dispatch.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends run() after a while even when a test's own stop never comes.
void stopAfter(std::chrono::milliseconds limit) {
    after(Queue::main(), limit, [] { stop(); });
}

TEST(SerialQueue, RunsBlocksOneAtATimeInQueueOrder) {
    Queue queue = Queue::serial("test.serial");
    constexpr int KProducers = 4, KEach = 500;
    std::atomic<bool> inside{false};
    bool overlapped = false;                // written only on the queue
    std::vector<int> last(KProducers, -1);  // per producer, written only on the queue
    bool outOfOrder = false;
    std::vector<std::thread> producers;
    for (int p = 0; p < KProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < KEach; ++i) {
                async(queue, [&, p, i] {
                    overlapped |= inside.exchange(true);
                    outOfOrder |= last[size_t(p)] != i - 1;
                    last[size_t(p)] = i;
                    EXPECT_TRUE(queue.isCurrent());
                    inside = false;
                });
            }
        });
    }
    for (auto& t : producers)
        t.join();
    int total = 0;
    sync(queue, [&] {
        for (int v : last)
            total += v + 1;
    });
    EXPECT_EQ(total, KProducers * KEach) << "sync ran after every block queued before it";
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(outOfOrder);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, QueuedBlocksRunAfterTheLastHandleIsGone) {
    Semaphore done;
    std::atomic<int> ran{0};
    {
        Queue queue = Queue::serial("test.released");
        for (int i = 0; i < 10; ++i) {
            async(queue, [&] {
                if (++ran == 10) done.signal();
            });
        }
    }
    EXPECT_TRUE(done.wait(5s));
    EXPECT_EQ(ran, 10);
}

// Blocks that wait for one another can only finish if the pool grows past
// the processor count.
TEST(GlobalQueue, GrowsWhileItsBlocksWait) {
    const int count = int(std::thread::hardware_concurrency()) + 3;
    Semaphore started, release, finished;
    for (int i = 0; i < count; ++i) {
        async(Queue::global(Qos::UserInitiated), [&] {
            EXPECT_TRUE(Queue::global(Qos::UserInitiated).isCurrent());
            started.signal();
            release.wait();
            finished.signal();
        });
    }
    int running = 0;
    while (running < count && started.wait(5s))
        ++running;
    EXPECT_EQ(running, count);
    for (int i = 0; i < count; ++i)
        release.signal();
    // The semaphores live on this stack: every block must be done with them.
    for (int i = 0; i < running; ++i)
        ASSERT_TRUE(finished.wait(5s));
}

TEST(Dispatch, AfterRunsOnceOnItsQueueNoSooner) {
    Queue queue = Queue::serial("test.after");
    Semaphore ran;
    std::atomic<int> runs{0};
    const auto start = Clock::now();
    Clock::time_point when;
    after(queue, 60ms, [&] {
        when = Clock::now();
        EXPECT_TRUE(queue.isCurrent());
        ++runs;
        ran.signal();
    });
    ASSERT_TRUE(ran.wait(5s));
    EXPECT_GE(when - start, 60ms);
    EXPECT_FALSE(ran.wait(100ms)) << "one run only";
    EXPECT_EQ(runs, 1);
}

TEST(Semaphore, CountsSignalsAndTimesOut) {
    Semaphore s(1);
    EXPECT_TRUE(s.wait(0ms)) << "initial value";
    s.signal();
    s.signal();
    EXPECT_TRUE(s.wait(0ms));
    EXPECT_TRUE(s.wait(0ms));
    const auto start = Clock::now();
    EXPECT_FALSE(s.wait(50ms));
    EXPECT_GE(Clock::now() - start, 50ms);
    std::thread signaller([&] { s.signal(); });
    EXPECT_TRUE(s.wait(5s));
    signaller.join();
}

TEST(Dispatch, GuardedBlockDoesNothingOnceTheCoreIsGone) {
    struct Core {
        int calls = 0;
    };
    Queue queue = Queue::serial("test.guarded");
    auto core = std::make_shared<Core>();
    sync(queue, guarded(core, [](Core& c) { ++c.calls; }));
    EXPECT_EQ(core->calls, 1);
    Block late = guarded(core, [](Core& c) { ++c.calls; });
    std::weak_ptr<Core> watch = core;
    core.reset();
    EXPECT_TRUE(watch.expired()) << "the block holds the core weakly";
    sync(queue, std::move(late));  // must not touch the freed core
}

// ---- Main queue -------------------------------------------------------------------

TEST(MainQueue, RunsBlocksInOrderUntilStop) {
    std::vector<int> ran;
    async(Queue::main(), [&] {
        EXPECT_TRUE(Queue::main().isCurrent());
        ran.push_back(1);
    });
    async(Queue::main(), [&] {
        ran.push_back(2);
        stop();
    });
    async(Queue::main(), [&] { ran.push_back(3); });
    run();
    EXPECT_EQ(ran, (std::vector<int>{1, 2})) << "the block after stop() waits for the next run";
    EXPECT_FALSE(Queue::main().isCurrent());

    async(Queue::main(), [] { stop(); });
    run();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

    stop();
    run();  // a stop before run() ends the next run at once
}

TEST(MainQueue, BlocksFromOtherThreadsWakeTheLoop) {
    std::thread poster([] {
        for (int i = 0; i < 100; ++i)
            async(Queue::main(), [] {});
        async(Queue::main(), [] { stop(); });
    });
    stopAfter(5s);
    const auto start = Clock::now();
    run();
    poster.join();
    EXPECT_LT(Clock::now() - start, 4s);
}

TEST(MainQueue, TimerFiresFirstAtOnceThenOnScheduleWithoutDrift) {
    constexpr auto KInterval = 20ms;
    std::vector<Clock::time_point> firings;
    Source timer = Source::timer(Queue::main());
    timer.setEventHandler([&] {
        EXPECT_TRUE(Queue::main().isCurrent());
        firings.push_back(Clock::now());
        if (firings.size() == 8) stop();
    });
    const auto start = Clock::now();
    timer.setTimer(0ns, KInterval, 1ms);
    timer.resume();
    stopAfter(5s);
    run();
    timer.cancel();
    ASSERT_EQ(firings.size(), 8u);
    // Never early: the k-th firing comes at start + k intervals or later, so
    // missed firings fold into one instead of piling up and eight firings
    // reach at least seven intervals past the start. The span is measured
    // from the start, not from the first firing: on a busy machine the first
    // one may come a little late while the schedule keeps its place.
    for (size_t k = 0; k < firings.size(); ++k)
        EXPECT_GE(firings[k] - start, KInterval * int(k)) << k;
}

// A timer with leeway waits for a later timer so both are served together.
TEST(MainQueue, LeewayLetsATimerWaitForAnother) {
    Clock::time_point early, late;
    const auto start = Clock::now();
    Source lenient = Source::timer(Queue::main());
    lenient.setEventHandler([&] { early = Clock::now(); });
    lenient.setTimer(30ms, 0ns, 40ms);
    Source strict = Source::timer(Queue::main());
    strict.setEventHandler([&] {
        late = Clock::now();
        stop();
    });
    strict.setTimer(45ms, 0ns, 0ns);
    lenient.resume();
    strict.resume();
    stopAfter(5s);
    run();
    lenient.cancel();
    strict.cancel();
    ASSERT_NE(early, Clock::time_point());
    EXPECT_GE(early - start, 45ms) << "held back to the strict timer's deadline, within its 40 ms leeway";
    EXPECT_LE(early, late);
}

TEST(MainQueue, ReadSourceDeliversDataAndCancelHandlerClosesTheDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::string received;
    int cancelled = 0;
    Source reader = Source::read(fds[0], Queue::main());
    reader.setEventHandler([&] {
        char buffer[64];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0)
            received.append(buffer, size_t(n));
        if (received == "hello world") stop();
    });
    reader.setCancelHandler([&] {
        ++cancelled;
        ::close(fds[0]);
        stop();
    });
    reader.resume();
    std::thread writer([&] {
        ASSERT_EQ(::write(fds[1], "hello ", 6), 6);
        ASSERT_EQ(::write(fds[1], "world", 5), 5);
    });
    stopAfter(5s);
    run();
    writer.join();
    EXPECT_EQ(received, "hello world");

    reader.cancel();
    EXPECT_TRUE(reader.isCancelled());
    ASSERT_EQ(::write(fds[1], "more", 4), 4);  // no handler may read this
    stopAfter(5s);
    run();
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(received, "hello world");
    ::close(fds[1]);
}

// ---- Sources on other queues ----------------------------------------------------------

TEST(Source, WriteSourceFiresOnceThePeerMakesRoom) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    const std::string chunk(4096, 'x');
    while (::send(pair[0], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    Queue queue = Queue::serial("test.write");
    Semaphore writable;
    Source source = Source::write(pair[0], queue);
    source.setEventHandler([&] {
        EXPECT_TRUE(queue.isCurrent());
        source.suspend();  // one report is enough
        writable.signal();
    });
    source.resume();
    EXPECT_FALSE(writable.wait(150ms)) << "a full socket is not writable";
    char sink[65536];
    while (::recv(pair[1], sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
    EXPECT_TRUE(writable.wait(5s));
    source.cancel();
    ::close(pair[0]);
    ::close(pair[1]);
}

// Handler runs of one source never overlap, and none starts once cancel()
// has returned on the target queue.
TEST(Source, TimerOnASerialQueueNeverOverlapsAndStopsAtCancel) {
    Queue queue = Queue::serial("test.timer");
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    std::atomic<int> runs{0};
    Semaphore enough, cancelHandlerRan;
    Source timer = Source::timer(queue);
    timer.setEventHandler([&] {
        overlapped = overlapped || inside.exchange(true);
        EXPECT_TRUE(queue.isCurrent());
        if (++runs == 20) enough.signal();
        inside = false;
    });
    timer.setCancelHandler([&] { cancelHandlerRan.signal(); });
    timer.setTimer(0ns, 1ms, 0ns);
    timer.resume();
    ASSERT_TRUE(enough.wait(5s));
    int atCancel = 0;
    sync(queue, [&] {
        timer.cancel();
        atCancel = runs;
    });
    ASSERT_TRUE(cancelHandlerRan.wait(5s));
    sync(queue, [] {});
    EXPECT_EQ(runs, atCancel);
    EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace platform::dispatch
