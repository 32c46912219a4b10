// A microphone stream as a person's machine runs it (InstalledMicStream: the
// microphone package installed into a world of its own, the bundle's engine,
// arecord through the installed ALSA definition, tablet-client streaming a
// voice), with real-time granted: the test runs as root in a network
// namespace of its own, so every audio thread that asks gets SCHED_FIFO.
// Sampled over 2 s mid-stream from /proc: no thread of the engine (and its
// children), the broker, the audio server or arecord uses more than 30 % of
// a processor, and a busy loop of normal scheduling, pinned to the processor
// where every real-time thread of those programs is then pinned too, keeps
// at least 80 % of it.
#include "tests/audio/AudioFixtures.h"
#include "tests/e2e/InstalledMicStream.h"
#include "tests/support/OwnNetwork.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace Tavro::testing {
namespace {

constexpr double KVoiceSeconds = 8.0;
constexpr int KRecordSeconds = 12;
constexpr double KSampleSeconds = 2.0;
constexpr double KThreadCeiling = 0.30;  // of a processor, per thread
constexpr double KLoopFloor = 0.80;      // of its processor, for the pinned loop

// Whether the calling thread may run SCHED_FIFO (and goes back at once).
bool realTimeGranted() {
    sched_param param{};
    param.sched_priority = 1;
    if (::sched_setscheduler(0, SCHED_FIFO, &param) != 0) return false;
    param.sched_priority = 0;
    ::sched_setscheduler(0, SCHED_OTHER, &param);
    return true;
}

// A busy loop on one processor at normal scheduling, a process of its own,
// ended by pid. It takes the best nice value, for itself and for its
// session's scheduling group (a session of its own), so that only
// real-time threads take its processor from it, not whatever else a busy
// machine runs at normal priority.
class PinnedLoop {
public:
    explicit PinnedLoop(int cpu) {
        const pid_t parent = ::getpid();
        mPid = ::fork();
        if (mPid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            ::sched_setaffinity(0, sizeof set, &set);
            ::setsid();
            if (FILE* group = std::fopen("/proc/self/autogroup", "w")) {
                std::fputs("-20", group);
                std::fclose(group);
            }
            ::setpriority(PRIO_PROCESS, 0, -20);
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
    }
    ~PinnedLoop() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    PinnedLoop(const PinnedLoop&) = delete;
    PinnedLoop& operator=(const PinnedLoop&) = delete;

    // Its processor time so far.
    int64_t cpuNs() const {
        clockid_t clock;
        if (mPid <= 0 || ::clock_getcpuclockid(mPid, &clock) != 0) return 0;
        timespec ts{};
        ::clock_gettime(clock, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

private:
    pid_t mPid = -1;
};

const char* policyName(int policy) {
    return policy == SCHED_FIFO ? "fifo" : policy == SCHED_RR ? "rr" : "normal";
}

// Threads moved to one processor, the last this process may run on, and
// given back every processor this process may run on when the object goes:
// a real-time thread that spins on that processor would otherwise keep the
// others there from running, even from ending.
class PinnedThreads {
public:
    PinnedThreads() {
        CPU_ZERO(&mAllowed);
        ::sched_getaffinity(0, sizeof mAllowed, &mAllowed);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &mAllowed)) mCpu = cpu;
    }
    ~PinnedThreads() {
        for (const pid_t tid : mPinned)
            ::sched_setaffinity(tid, sizeof mAllowed, &mAllowed);
    }
    PinnedThreads(const PinnedThreads&) = delete;
    PinnedThreads& operator=(const PinnedThreads&) = delete;

    int cpu() const { return mCpu; }
    bool pin(pid_t tid) {
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(mCpu, &only);
        if (::sched_setaffinity(tid, sizeof only, &only) != 0) return false;
        mPinned.push_back(tid);
        return true;
    }

private:
    cpu_set_t mAllowed;
    int mCpu = 0;
    std::vector<pid_t> mPinned;
};

TEST(RealTimeShare, AMicrophoneStreamLeavesEveryProcessorToOthers) {
    if (!inOwnNetwork()) return rerunInOwnNetwork(180000, NamespaceRights::Caller);
    if (!realTimeGranted()) GTEST_SKIP() << "this machine grants no real-time priority here";
    if (std::system("command -v sox >/dev/null && test -x /usr/bin/arecord") != 0)
        GTEST_SKIP() << "sox or alsa-utils missing";

    InstalledMicStream stream("rt-share");
    const std::string voice = stream.folder() + "/voice.wav";
    ASSERT_EQ(AudioTest::makeSpeech(voice, -9, KVoiceSeconds, 11).samples.size(),
              size_t(KVoiceSeconds * AudioTest::KRate));
    std::string why;
    ASSERT_TRUE(stream.install(&why)) << why;
    ASSERT_TRUE(stream.startEngine(&why)) << why;
    ASSERT_TRUE(stream.startRecording(KRecordSeconds, &why)) << why;
    ASSERT_TRUE(stream.startStreaming(voice, 1.5, &why)) << why;

    // The real-time threads of the programs move to one processor, where
    // the busy loop runs.
    PinnedThreads pinned;
    const std::map<std::string, std::vector<pid_t>> programs = stream.programs();
    int realTime = 0, engineRealTime = 0;
    for (const auto& [program, pids] : programs) {
        for (const pid_t pid : pids) {
            for (const ThreadSample& t : threadsOf(pid)) {
                if (t.policy != SCHED_FIFO && t.policy != SCHED_RR) continue;
                EXPECT_TRUE(pinned.pin(t.tid)) << program << " " << t.name;
                ++realTime;
                engineRealTime += program == "engine";
            }
        }
    }
    ASSERT_GT(engineRealTime, 0) << "the engine runs no real-time thread";
    PinnedLoop loop(pinned.cpu());

    const double written = stream.writtenSeconds();
    const auto start = std::chrono::steady_clock::now();
    const int64_t loopBefore = loop.cpuNs();
    const std::map<pid_t, std::vector<ThreadSample>> before = threadsOf(programs);
    std::this_thread::sleep_for(std::chrono::duration<double>(KSampleSeconds));
    std::map<pid_t, std::vector<ThreadSample>> after = threadsOf(programs);
    const int64_t loopUsed = loop.cpuNs() - loopBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double streamed = stream.writtenSeconds() - written;

    const double ticksPerSecond = double(::sysconf(_SC_CLK_TCK));
    std::printf("%-16s %8s %-16s %6s %8s\n", "program", "thread", "name", "policy", "share");
    for (const auto& [program, pids] : programs) {
        for (const pid_t pid : pids) {
            for (const ThreadSample& first : before.at(pid)) {
                uint64_t last = first.ticks;
                for (const ThreadSample& t : after[pid])
                    if (t.tid == first.tid) last = t.ticks;
                const double share = double(last - first.ticks) / ticksPerSecond / wall;
                std::printf("%-16s %8d %-16s %6s %7.1f%%\n", program.c_str(), first.tid, first.name.c_str(),
                            policyName(first.policy), share * 100);
                EXPECT_LE(share, KThreadCeiling)
                    << program << " thread " << first.tid << " (" << first.name << ")";
            }
        }
    }
    const double loopShare = double(loopUsed) / 1e9 / wall;
    std::printf("busy loop on processor %d beside %d real-time threads: %.1f%%\n", pinned.cpu(), realTime,
                loopShare * 100);
    EXPECT_GE(loopShare, KLoopFloor);
    EXPECT_GE(streamed, KSampleSeconds * 0.8) << "the stream went on meanwhile";
    EXPECT_EQ(stream.client().waitExit(std::chrono::seconds(30)), 0) << stream.client().log();
}

}  // namespace
}  // namespace Tavro::testing
