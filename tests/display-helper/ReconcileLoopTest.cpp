// Chained reconcile passes on a small stack: each queued state ends the
// running pass and starts the next one inside the same loop, so hundreds of
// states in a row need no more stack than one.
#include "display-helper/Commands.h"
#include "display-helper/Observation.h"
#include "display-helper/Reconciler.h"
#include "tests/display-helper/HelperWorld.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <pthread.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace Tavro::test {
namespace {

constexpr size_t KSmallStack = 128 * 1024;
constexpr uint64_t KStates = 200;
// The helper's time runs at a quarter here: a pass that waits for its
// display gives up only after 0.75 s (recognition) and 1.25 s more (mode
// settle), so a test thread that a busy machine keeps off the processor for
// a while still finds the pass waiting; its 25 ms polls keep the run short.
constexpr double KPassTimeFactor = 0.25;

DesiredState state(uint64_t revision, bool enabled) {
    DesiredState s;
    s.revision = revision;
    s.origin = "t";
    s.enabled = enabled;
    return s;
}

struct PassRun {
    std::atomic<bool> done{false};
};

void* runPasses(void* arg) {
    auto* run = static_cast<PassRun*>(arg);
    gDesired = state(1, true);
    reconcileActive(true);
    run->done = true;
    return nullptr;
}

class ReconcileLoop : public HelperWorld {};

TEST_F(ReconcileLoop, TwoHundredChainedPassesRunOnA128KiBStack) {
    // A virtual display that takes long to come online keeps every enabling
    // pass waiting until the next state supersedes it.
    platform::world::setTimeFactor(KPassTimeFactor);
    ASSERT_TRUE(dsim::update([](dsim::World& w) { w.virtuals.onlineDelayMs = 20000; }));  // 5 s here
    int acks[2];
    ASSERT_EQ(::pipe2(acks, O_CLOEXEC | O_NONBLOCK), 0);
    ::fcntl(acks[1], F_SETPIPE_SZ, 1 << 20);
    gAckFd = acks[1];
    ASSERT_EQ(gRevisions.submit(state(1, true)), LatestRevision::Admission::Start);

    PassRun run;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, KSmallStack), 0);
    pthread_t thread;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(pthread_create(&thread, &attr, &runPasses, &run), 0);
    pthread_attr_destroy(&attr);

    // Each state once the previous one was taken; the last releases.
    bool allQueued = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (uint64_t r = 2; r <= KStates && allQueued; ++r) {
        while (gRevisions.newerPending(DesiredState{}) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        allQueued = gRevisions.submit(state(r, r < KStates)) == LatestRevision::Admission::Queued;
    }
    pthread_join(thread, nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(allQueued) << "a pass ended before its successor arrived";
    EXPECT_TRUE(run.done);
    EXPECT_FALSE(gRevisions.busy());

    // Every state but the last was acknowledged superseded, in order; the
    // last one converged disabled.
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(acks[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, size_t(n));
    ::close(acks[0]);
    ::close(acks[1]);
    gAckFd = 3;
    std::istringstream lines(text);
    uint64_t expected = 1;
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string applied;
        uint64_t revision = 0;
        words >> applied >> revision;
        if (revision < KStates) {
            EXPECT_EQ(revision, expected) << line;
            EXPECT_NE(line.find(" 6 newer-revision"), std::string::npos) << line;
            expected = revision + 1;
        } else {
            last = line;
        }
    }
    EXPECT_EQ(expected, KStates);
    EXPECT_EQ(last.rfind("applied 200 0 ", 0), 0u) << last;
    EXPECT_NE(last.find(" 3 none"), std::string::npos) << last;
    size_t dequeued = 0;
    for (size_t at = out.find("|helper|dequeued|"); at != std::string::npos;
         at = out.find("|helper|dequeued|", at + 1))
        ++dequeued;
    EXPECT_EQ(dequeued, KStates - 1);
}

}  // namespace
}  // namespace Tavro::test
