// Real-time scheduling for audio threads, each case in a child process with
// the rights and limits it names: SCHED_FIFO at the audio priority or the
// RLIMIT_RTPRIO below it, else the lowest nice value RLIMIT_NICE allows;
// what a raised thread forks starts with normal scheduling. And the
// priority-inheriting mutex: a real-time thread that waits for it lends its
// priority to the ordinary thread holding it. And the watch every raised
// thread carries: a real-time loop that runs flat out gives real-time up
// once its first second is judged, and says so in one line; one that works
// a third of each 10 ms period keeps it.
#include "platform/sys/AudioThread.h"
#include "platform/sys/Deadline.h"
#include "platform/sys/PriorityMutex.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::sys {
namespace {

constexpr rlim_t KUnchanged = ~rlim_t(0) - 1;

struct Case {
    const char* name;
    bool dropPrivileges;  // the child runs as nobody, without CAP_SYS_NICE
    rlim_t rtprio;        // RLIMIT_RTPRIO the child sets, or KUnchanged
    rlim_t nice;          // RLIMIT_NICE the child sets, or KUnchanged
    bool realTime;        // expected
    int priority;         // expected real-time priority or nice value
    const char* refusal;  // expected start of the refusal
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

const Case KCases[] = {
    {"PrivilegedThreadRunsFifo", false, KUnchanged, KUnchanged, true, KAudioPriority, ""},
    {"LowerRtprioLimitIsTaken", true, 5, KUnchanged, true, 5, ""},
    {"HigherRtprioLimitGivesTheAskedPriority", true, 50, KUnchanged, true, KAudioPriority, ""},
    {"NoRealTimeTakesTheLowestNiceAllowed", true, 0, 25, false, -5, "RLIMIT_RTPRIO is 0"},
    {"NoRealTimeAndNoNiceKeepsItsOwn", true, 0, 0, false, 0, "RLIMIT_RTPRIO is 0"},
};

// What the child reports through its pipe.
struct Report {
    int setUp = 0;  // 1 when the child could take the case's rights and limits
    AudioScheduling got;
    int forkedPolicy = -1;
    int forkedNice = 99;
    int loweredPolicy = -1;
};

bool setLimit(int resource, rlim_t value) {
    if (value == KUnchanged) return true;
    const rlimit limit{value, value};
    return ::setrlimit(resource, &limit) == 0;
}

// Runs the case in a child and returns its report; the child sets the
// limits while it is still privileged, then drops to nobody.
Report runCase(const Case& c) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        Report r;
        r.setUp = setLimit(RLIMIT_RTPRIO, c.rtprio) && setLimit(RLIMIT_NICE, c.nice) &&
                  (!c.dropPrivileges ||
                   (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0));
        if (r.setUp) {
            r.got = raiseAudioThread();
            // A program the raised thread starts runs normally.
            int inner[2];
            if (::pipe(inner) == 0) {
                const pid_t forked = ::fork();
                if (forked == 0) {
                    errno = 0;
                    const int values[2] = {::sched_getscheduler(0), ::getpriority(PRIO_PROCESS, 0)};
                    (void)!::write(inner[1], values, sizeof values);
                    ::_exit(0);
                }
                int values[2] = {-1, 99};
                (void)!::read(inner[0], values, sizeof values);
                ::waitpid(forked, nullptr, 0);
                r.forkedPolicy = values[0];
                r.forkedNice = values[1];
            }
            lowerAudioThread();
            r.loweredPolicy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        }
        // The refusal text goes as a fixed-size copy.
        char refusal[64] = {};
        std::strncpy(refusal, r.got.refusal.c_str(), sizeof refusal - 1);
        const int fields[6] = {r.setUp,        r.got.realTime, r.got.priority,
                               r.forkedPolicy, r.forkedNice,   r.loweredPolicy};
        (void)!::write(fds[1], fields, sizeof fields);
        (void)!::write(fds[1], refusal, sizeof refusal);
        ::_exit(0);
    }
    ::close(fds[1]);
    Report r;
    int fields[6] = {};
    char refusal[64] = {};
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1 && ::read(fds[0], fields, sizeof fields) == ssize_t(sizeof fields) &&
        ::read(fds[0], refusal, sizeof refusal) == ssize_t(sizeof refusal)) {
        r.setUp = fields[0];
        r.got.realTime = fields[1] != 0;
        r.got.priority = fields[2];
        r.forkedPolicy = fields[3];
        r.forkedNice = fields[4];
        r.loweredPolicy = fields[5];
        r.got.refusal = refusal;
    }
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return r;
}

class AudioThreadScheduling : public ::testing::TestWithParam<Case> {};

TEST_P(AudioThreadScheduling, GetsWhatTheSystemAllows) {
    const Case& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "the cases set limits and drop privileges as root";
    const Report r = runCase(c);
    if (!r.setUp) GTEST_SKIP() << "this machine does not let a child take the case's limits";
    if (!c.dropPrivileges && !r.got.realTime)
        GTEST_SKIP() << "this machine refuses real-time even to root: " << r.got.describe();
    EXPECT_EQ(r.got.realTime, c.realTime) << r.got.describe();
    EXPECT_EQ(r.got.priority, c.priority) << r.got.describe();
    EXPECT_EQ(r.got.refusal.rfind(c.refusal, 0), 0u) << r.got.describe();
    EXPECT_EQ(r.forkedPolicy, SCHED_OTHER) << "a forked program starts with normal scheduling";
    EXPECT_GE(r.forkedNice, 0) << "and no negative nice value";
    EXPECT_EQ(r.loweredPolicy, SCHED_OTHER) << "giving real-time up";
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioThreadScheduling, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioScheduling, DescribesWhatWasGranted) {
    AudioScheduling fifo;
    fifo.realTime = true;
    fifo.priority = 20;
    EXPECT_EQ(fifo.describe(), "SCHED_FIFO priority 20");
    AudioScheduling nice;
    nice.priority = -5;
    nice.refusal = "RLIMIT_RTPRIO is 0";
    EXPECT_EQ(nice.describe(), "nice -5 (no real-time: RLIMIT_RTPRIO is 0)");
}

// The scheduling priority /proc shows for a thread: nice + 20 for normal
// threads, -1 - the real-time priority for real-time ones, boosts included.
int shownPriority(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    if (end == std::string::npos) return 1000;
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    for (int i = 3; i <= 18 && fields >> field; ++i) {
        if (i == 18) return std::stoi(field);
    }
    return 1000;
}

TEST(PriorityMutex, AWaitingRealTimeThreadLendsItsPriorityToTheHolder) {
    PriorityMutex shared;
    std::mutex gate;
    std::condition_variable changed;
    bool held = false, release = false;
    std::atomic<pid_t> holderTid{0};
    std::thread holder([&] {
        std::lock_guard<PriorityMutex> lock(shared);
        holderTid = ::gettid();
        std::unique_lock<std::mutex> g(gate);
        held = true;
        changed.notify_all();
        changed.wait(g, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> g(gate);
        changed.wait(g, [&] { return held; });
    }
    const int normal = shownPriority(holderTid);

    std::atomic<bool> realTime{false}, waiting{false};
    std::thread waiter([&] {
        realTime = raiseAudioThread().realTime;
        waiting = true;
        if (realTime) {
            std::lock_guard<PriorityMutex> lock(shared);
        }
        lowerAudioThread();
    });
    while (!waiting)
        std::this_thread::yield();
    int boosted = normal;
    if (realTime) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((boosted = shownPriority(holderTid)) != -1 - KAudioPriority &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> g(gate);
        release = true;
        changed.notify_all();
    }
    holder.join();
    waiter.join();
    if (!realTime) GTEST_SKIP() << "this machine grants no real-time priority";
    EXPECT_EQ(boosted, -1 - KAudioPriority)
        << "the holder runs at the waiter's priority (it showed " << normal << " alone)";
}

int ownPolicy() {
    return ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
}

int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST(RealTimeWatch, AFlatOutRealTimeLoopGivesRealTimeUpWithOneLine) {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool realTime = false, gaveUp = false, gaveUpAgain = true, stillWatched = true;
    int policy = -1;
    int64_t afterMs = -1;
    std::thread spinner([&] {
        RealTimeWatch watch("test spinner", [&](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        });
        realTime = watch.raise().realTime;
        if (!realTime) return;
        const int64_t start = monotonicNs();
        while (monotonicNs() - start < 8000000000 && !(gaveUp = watch.tick())) {
        }
        afterMs = (monotonicNs() - start) / 1000000;
        policy = ownPolicy();
        stillWatched = watch.realTime();
        gaveUpAgain = watch.tick();
    });
    spinner.join();
    if (!realTime) GTEST_SKIP() << "this machine grants no real-time priority";
    EXPECT_TRUE(gaveUp) << "still real-time after 8 s flat out";
    // The first window is judged after a second; a thread of the same
    // priority may hold the processor meanwhile on a busy machine.
    EXPECT_LE(afterMs, 4000);
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_FALSE(stillWatched);
    EXPECT_FALSE(gaveUpAgain) << "it gives up once";
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m,
                                 std::regex("test spinner used ([0-9]+) ms of processor time in ([0-9]+) ms: "
                                            "it gives real-time scheduling up \\(now nice -?[0-9]+\\)")))
        << lines[0];
    EXPECT_GT(std::stoll(m[1]) * 2, std::stoll(m[2]));
    EXPECT_GE(std::stoll(m[2]), 1000);
}

TEST(RealTimeWatch, ALoopThatWorksAThirdOfEachPeriodKeepsRealTime) {
    bool realTime = false, gaveUp = false, stillRealTime = false;
    std::thread paced([&] {
        RealTimeWatch watch("test paced loop", [](const std::string&) {});
        realTime = watch.raise().realTime;
        if (!realTime) return;
        int64_t period = monotonicNs();
        for (int i = 0; i < 250 && !gaveUp; ++i) {
            while (monotonicNs() - period < 3000000) {
            }
            gaveUp = watch.tick();
            period += 10000000;
            sleepUntilNs(period);
        }
        stillRealTime = ownPolicy() == SCHED_FIFO && watch.realTime();
        lowerAudioThread();
    });
    paced.join();
    if (!realTime) GTEST_SKIP() << "this machine grants no real-time priority";
    EXPECT_FALSE(gaveUp);
    EXPECT_TRUE(stillRealTime);
}

}  // namespace
}  // namespace platform::sys
