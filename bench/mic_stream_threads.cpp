// bench_mic_stream_threads: the processor time of every thread of the
// engine, and of the broker, the audio server and arecord, during a
// microphone stream as a person's machine runs it (tests/e2e/
// InstalledMicStream.h: the microphone package installed into a world of
// the bench's own, the bundle's engine, arecord through the installed ALSA
// definition, tablet-client streaming a speech-like voice). Two runs: quiet,
// then beside two busy loops per processor. For each thread: its scheduling
// policy, the processor time it used over the stream's --seconds, and that
// as a share of one processor; then each program's total.
//
// The engine announces itself on the LAN, so the bench runs itself again in
// a network namespace of its own: as root with the caller's rights (audio
// threads get real-time), otherwise as a user namespace's root (no
// real-time). Not run by ctest.
//
// Usage: bench_mic_stream_threads [--seconds N]   (default 60)

#include "tests/audio/AudioFixtures.h"
#include "tests/e2e/InstalledMicStream.h"
#include "tests/support/BusyLoops.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace Tavro::testing;

const char* policyName(int policy) {
    return policy == SCHED_FIFO ? "fifo" : policy == SCHED_RR ? "rr" : "normal";
}

bool realTimeGranted() {
    sched_param param{};
    param.sched_priority = 1;
    if (::sched_setscheduler(0, SCHED_FIFO, &param) != 0) return false;
    param.sched_priority = 0;
    ::sched_setscheduler(0, SCHED_OTHER, &param);
    return true;
}

// One stream of `seconds`; prints the table. False when a step failed.
bool run(const char* label, int seconds) {
    InstalledMicStream stream("bench-mic-threads");
    const std::string voice = stream.folder() + "/voice.wav";
    Tavro::AudioTest::makeSpeech(voice, -9, seconds + 6, 5);
    std::string why;
    if (!stream.install(&why) || !stream.startEngine(&why) || !stream.startRecording(seconds + 10, &why) ||
        !stream.startStreaming(voice, 1.0, &why)) {
        std::fprintf(stderr, "%s: %s\n", label, why.c_str());
        return false;
    }
    const std::map<std::string, std::vector<pid_t>> programs = stream.programs();
    const double written = stream.writtenSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto before = threadsOf(programs);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto after = threadsOf(programs);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double streamed = stream.writtenSeconds() - written;

    const double tick = 1000.0 / double(::sysconf(_SC_CLK_TCK));
    std::printf("\n%s: %.1f s sampled, %.1f s of the stream written meanwhile\n", label, wall, streamed);
    std::printf("%-16s %8s %-16s %-7s %10s %8s\n", "program", "thread", "name", "policy", "cpu ms", "share");
    for (const auto& [program, pids] : programs) {
        double total = 0;
        for (const pid_t pid : pids) {
            for (const ThreadSample& first : before.at(pid)) {
                uint64_t last = first.ticks;
                int policy = first.policy;
                for (const ThreadSample& t : after[pid])
                    if (t.tid == first.tid) last = t.ticks, policy = t.policy;
                const double ms = double(last - first.ticks) * tick;
                total += ms;
                std::printf("%-16s %8d %-16s %-7s %10.0f %7.2f%%\n", program.c_str(), first.tid,
                            first.name.c_str(), policyName(policy), ms, ms / 10.0 / wall);
            }
        }
        std::printf("%-16s %8s %-16s %-7s %10.0f %7.2f%%\n", program.c_str(), "", "(all threads)", "", total,
                    total / 10.0 / wall);
    }
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    bool inside = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--inside") == 0) {
            inside = true;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
            return 2;
        }
    }
    if (!inside) {
        // Again in a network namespace of its own, loopback up.
        const bool root = ::geteuid() == 0;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string again = std::string("unshare ") + (root ? "-n" : "-rn") +
                                  " -- sh -c 'ip link set lo up && exec \"$0\" \"$@\"' '" + self +
                                  "' --inside --seconds " + std::to_string(seconds);
        return std::system(again.c_str()) == 0 ? 0 : 1;
    }
    std::printf("bench_mic_stream_threads: %d s of a microphone stream; audio threads %s\n", seconds,
                realTimeGranted() ? "may run real-time (SCHED_FIFO)" : "get no real-time here");
    bool ok = run("quiet", seconds);
    {
        const BusyLoops loops(2 * int(::sysconf(_SC_NPROCESSORS_ONLN)));
        ok = run("beside 2 busy loops per processor", seconds) && ok;
    }
    return ok ? 0 : 1;
}
