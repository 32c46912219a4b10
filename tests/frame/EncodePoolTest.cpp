#include "engine/frame/EncodePool.h"
#include "tests/frame/JpegTestDecoder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using Job = EncodePool::Job;
using Outputs = std::vector<std::vector<uint8_t>>;

TEST(EncodePool, WorkerCountRule) {
    const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2},
                                              {4, 3}, {5, 4}, {6, 4}, {64, 4}};
    for (const auto& [processors, workers] : cases)
        EXPECT_EQ(EncodePool::workerCountFor(processors), workers) << processors << " processors";
    EncodePool pool;
    EXPECT_EQ(pool.workerCount(), EncodePool::workerCountFor(std::thread::hardware_concurrency()));
}

// Job i writes its own index; results land in job order whichever thread ran
// each, every thread uses one compressor of its own, and real JPEGs come out.
TEST(EncodePool, ManyJobsResultsInOrderEachThreadOwnCompressor) {
    EncodePool pool;
    std::mutex seenMutex;
    std::map<JpegCompressor*, std::set<std::thread::id>> seen;
    std::vector<Job> jobs;
    for (int i = 0; i < 40; ++i) {
        jobs.push_back([i, &seen, &seenMutex](JpegCompressor& c, std::vector<uint8_t>& out) {
            {
                std::lock_guard<std::mutex> lock(seenMutex);
                seen[&c].insert(std::this_thread::get_id());
            }
            std::vector<uint8_t> plane(32 * 16, uint8_t(i * 6));
            c.quality = 90;
            if (!c.compressGray(plane.data(), 32, 16, 0)) return false;
            out.assign(c.buffer, c.buffer + c.length);
            out.push_back(uint8_t(i));  // marker after the JPEG
            return true;
        });
    }
    Outputs outputs(3, std::vector<uint8_t>(5, 9));  // stale contents are replaced
    ASSERT_TRUE(pool.map(jobs, outputs, {}));
    ASSERT_EQ(outputs.size(), jobs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        ASSERT_FALSE(outputs[i].empty());
        EXPECT_EQ(outputs[i].back(), uint8_t(i));
        const TestJpeg::Decoded d = TestJpeg::decode(outputs[i].data(), outputs[i].size() - 1);
        ASSERT_TRUE(d.ok);
        EXPECT_NEAR(d.pixels[0], int(i) * 6, 2);
    }
    EXPECT_LE(seen.size(), size_t(pool.workerCount() + 1));
    for (const auto& [compressor, threads] : seen)
        EXPECT_EQ(threads.size(), 1u) << "a compressor was used by two threads";
}

TEST(EncodePool, EmptyAndSingleJobStayOnCaller) {
    EncodePool pool;
    Outputs outputs(4);
    EXPECT_TRUE(pool.map({}, outputs, [] { FAIL() << "idle called for an empty batch"; }));
    EXPECT_TRUE(outputs.empty());

    JpegCompressor* used[2] = {nullptr, nullptr};
    std::thread::id ranOn;
    std::vector<Job> one{[&](JpegCompressor& c, std::vector<uint8_t>& out) {
        used[0] = &c;
        ranOn = std::this_thread::get_id();
        out = {1, 2};
        return true;
    }};
    ASSERT_TRUE(pool.map(one, outputs, {}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(outputs, (Outputs{{1, 2}}));

    std::vector<Job> serial{[&](JpegCompressor& c, std::vector<uint8_t>&) {
        used[1] = &c;
        return true;
    }};
    ASSERT_TRUE(pool.mapSerial(serial, outputs));
    EXPECT_EQ(used[0], used[1]) << "both paths use the pool's own compressor";
}

// A failing job: map still fills every other output and answers false;
// mapSerial stops at once and leaves the later outputs empty. A job without
// a target fails its batch instead of ending the process on a worker.
TEST(EncodePool, FailuresInMapAndMapSerial) {
    EncodePool pool;
    std::vector<Job> jobs;
    for (int i = 0; i < 6; ++i) {
        jobs.push_back([i](JpegCompressor&, std::vector<uint8_t>& out) {
            out = {uint8_t(i)};
            return i != 1;
        });
    }
    Outputs outputs;
    EXPECT_FALSE(pool.map(jobs, outputs, {}));
    ASSERT_EQ(outputs.size(), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(outputs[size_t(i)], std::vector<uint8_t>{uint8_t(i)});

    EXPECT_FALSE(pool.mapSerial(jobs, outputs));
    ASSERT_EQ(outputs.size(), 6u);
    EXPECT_EQ(outputs[0], std::vector<uint8_t>{0});
    EXPECT_EQ(outputs[1], std::vector<uint8_t>{1});
    for (size_t i = 2; i < 6; ++i)
        EXPECT_TRUE(outputs[i].empty());

    jobs[3] = Job();
    EXPECT_FALSE(pool.map(jobs, outputs, {}));
    EXPECT_EQ(outputs[5], std::vector<uint8_t>{5});
    // The pool still works afterwards.
    jobs[1] = jobs[3] = [](JpegCompressor&, std::vector<uint8_t>&) { return true; };
    EXPECT_TRUE(pool.map(jobs, outputs, {}));
}

// One job waits until the other has started on a worker; that one waits for
// the caller's idle callback. The callback runs on the calling thread only,
// while the worker is busy, in slices of about 2 ms.
TEST(EncodePool, CallerWorksThenCallsIdleWhileWorkersRun) {
    EncodePool pool;
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex m;
    std::condition_variable cv;
    bool workerStarted = false;
    int idleCalls = 0;
    bool idleOffCaller = false;
    const auto deadline = std::chrono::seconds(5);

    auto job = [&](JpegCompressor&, std::vector<uint8_t>& out) {
        std::unique_lock<std::mutex> lock(m);
        if (std::this_thread::get_id() == caller) {
            out = {1};
            return cv.wait_for(lock, deadline, [&] { return workerStarted; });
        }
        workerStarted = true;
        cv.notify_all();
        out = {2};
        return cv.wait_for(lock, deadline, [&] { return idleCalls >= 10; });
    };
    std::vector<Job> jobs{job, job};
    std::vector<std::chrono::steady_clock::time_point> stamps;
    auto idle = [&] {
        std::lock_guard<std::mutex> lock(m);
        if (std::this_thread::get_id() != caller) idleOffCaller = true;
        stamps.push_back(std::chrono::steady_clock::now());
        ++idleCalls;
        cv.notify_all();
    };
    Outputs outputs;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pool.map(jobs, outputs, idle));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(idleOffCaller);
    EXPECT_GE(idleCalls, 10);
    // Slices of 2 ms: ten calls take at least about 18 ms, and no call comes
    // faster than a slice allows.
    EXPECT_GE(elapsed, std::chrono::milliseconds(18));
    EXPECT_LE(idleCalls, int(elapsed / std::chrono::milliseconds(2)) + 1);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_NE(outputs[0], outputs[1]);
}

// Two session threads sharing one pool: the second waits for the first batch
// to go, calling its own idle callback, and both get their own results.
TEST(EncodePool, SecondCallerWaitsForRunningBatch) {
    EncodePool pool;
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    std::atomic<int> secondIdle{0};
    std::vector<Job> slow, quick;
    for (int i = 0; i < 4; ++i) {
        slow.push_back([&, i](JpegCompressor&, std::vector<uint8_t>& out) {
            ++started;
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!release.load() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::yield();
            out = {uint8_t(10 + i)};
            return release.load();
        });
        quick.push_back([i](JpegCompressor&, std::vector<uint8_t>& out) {
            out = {uint8_t(20 + i)};
            return true;
        });
    }
    Outputs first, second;
    std::atomic<bool> firstOk{false}, secondOk{false};
    std::thread a([&] { firstOk = pool.map(slow, first, {}); });
    std::thread b([&] {
        // Start only once the first batch is in flight; it cannot end before
        // this caller's idle callback releases it.
        while (started.load() == 0)
            std::this_thread::yield();
        secondOk = pool.map(quick, second, [&] {
            if (++secondIdle >= 3) release = true;
        });
    });
    a.join();
    b.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
    EXPECT_GE(secondIdle.load(), 3);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(first[size_t(i)], std::vector<uint8_t>{uint8_t(10 + i)});
        EXPECT_EQ(second[size_t(i)], std::vector<uint8_t>{uint8_t(20 + i)});
    }
}

TEST(EncodePool, IdlePoolDestroysPromptly) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        EncodePool pool;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace Tavro
