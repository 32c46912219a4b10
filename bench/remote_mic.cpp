// bench_remote_mic: the microphone plug-in and broker paths, against a
// broker and plug-in of this run (a private world in a temporary folder,
// the bench named as the audio server in the manifest):
//   - DoIOOperation per 512-frame cycle: steady reading, and cycles that fade
//     (the stream switched off and on every 8 cycles);
//   - broker round trips: ping (150 ms budget) and driver map (1000 ms
//     budget), p50 and p99;
//   - then, with the built microphone package installed into the world
//     (its signed broker and the audio server stand-in as the system's jobs,
//     ~/.asoundrc with the PCM "orvane" the installation defines): arecord's
//     CPU, `arecord -D orvane` recording 5 s of a live writer (user + system
//     seconds per second recorded) beside the audio server's, and the click
//     latency, from a block with a click entering the ring to arecord
//     writing the click out, with arecord's default buffer and a 40 ms one.
// Usage: bench_remote_mic [--cycles N] [--trips N]
// Not run by ctest.

#include "audio-device/ring-client/VyAudioClient.h"
#include "audio-device/ring-client/VyAudioRingName.h"
#include "audio-device/ring-client/VyAudioWriter.h"
#include "platform/audio/plugin/HostClock.h"
#include "platform/audio/plugin/PlugInHost.h"
#include "platform/codesign/CodeSign.h"
#include "platform/ipc/Ipc.h"
#include "platform/sys/SystemRoot.h"
#include "platform/world/Json.h"
#include "platform/world/World.h"
#include "tests/support/ProcessCpu.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using platform::world::Json;

std::vector<double> gNs;

void report(const char* name, std::vector<double> ns, const char* unit = "us", double scale = 1e-3) {
    std::sort(ns.begin(), ns.end());
    double sum = 0;
    for (double v : ns)
        sum += v;
    std::printf("%-38s mean %9.2f %s  p50 %9.2f %s  p99 %9.2f %s\n", name, sum / double(ns.size()) * scale,
                unit, ns[ns.size() / 2] * scale, unit, ns[ns.size() * 99 / 100] * scale, unit);
}

void manifest(const std::vector<std::tuple<std::string, std::string, std::string, bool>>& entries) {
    Json list = Json::array();
    for (const auto& [binary, identifier, team, anchor] : entries) {
        Json e = Json::object();
        e.set("sha256", platform::codesign::fileDigest(std::filesystem::canonical(binary).string()));
        e.set("identifier", identifier);
        if (!team.empty()) e.set("team", team);
        e.set("anchor", anchor);
        list.push(e);
    }
    Json m = Json::object();
    m.set("identities", list);
    platform::world::write(platform::codesign::KManifestFile, m);
    ::chmod(platform::world::path(platform::codesign::KManifestFile).c_str(), 0644);
}

pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Runs a program to its end with its output dropped; its exit code.
int runQuiet(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A launchd job's pid from the world's registry.
pid_t jobPid(const char* label) {
    Json registry;
    platform::world::read("launchd.json", &registry);
    return pid_t(registry["jobs"][label]["pid"].toInt());
}

constexpr int KClicks = 20;

// arecord -D orvane writing raw samples to a pipe, extra its buffer options;
// the writer puts silence into the ring every 10 ms and a click every 300 ms.
// Returns each click's latency in ms, from its block's write to the moment
// its sample came out of arecord.
std::vector<double> clickLatencies(VyAudioSharedMemory* ring, uint64_t epoch,
                                   const std::vector<std::string>& extra) {
    int out[2];
    if (::pipe(out) != 0) return {};
    std::vector<std::string> argv = {"/usr/bin/arecord", "-q", "-D",    "orvane", "-t", "raw", "-f",
                                     "FLOAT_LE",         "-r", "48000", "-c",     "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const pid_t arecord = ::fork();
    if (arecord == 0) {
        ::dup2(out[1], 1);
        // Its complaint about the end it is given is no figure.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::vector<Clock::time_point> written;
    std::vector<double> latencies;
    std::mutex mutex;
    std::thread reader([&] {
        float samples[1024];
        bool high = false;
        for (;;) {
            const ssize_t n = ::read(out[0], samples, sizeof(samples));
            if (n <= 0) return;
            const auto now = Clock::now();
            for (size_t i = 0; i < size_t(n) / sizeof(float); ++i) {
                const bool loud = samples[i] > 0.5f;
                if (loud && !high) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (latencies.size() < written.size())
                        latencies.push_back(
                            std::chrono::duration<double, std::milli>(now - written[latencies.size()])
                                .count());
                }
                high = loud;
            }
        }
    });
    int16_t silence[480] = {};
    int16_t click[480] = {};
    click[0] = 30000;
    // Half a second of silence first, so the stream is running.
    auto next = Clock::now();
    for (int tick = 0; tick < 50 + KClicks * 30; ++tick) {
        const bool isClick = tick >= 50 && (tick - 50) % 30 == 0;
        if (isClick) {
            std::lock_guard<std::mutex> lock(mutex);
            written.push_back(Clock::now());
        }
        vyAudioWriteBlock(ring, uint32_t(::getpid()), epoch, isClick ? click : silence,
                          platform::audio::hostTime());
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ::kill(arecord, SIGTERM);
    ::waitpid(arecord, nullptr, 0);
    reader.join();
    ::close(out[0]);
    return latencies;
}

// The whole run inside the private world folder; the plug-in host unlists
// its device when it goes, before the folder is removed.
int benchmark(const char* folder, int cycles, int trips) {
    ::setenv("TAVRO_SIM_DIR", folder, 1);
    ::setenv("HOME", folder, 1);
    Json settings = Json::object();
    settings.set("sharedMemoryPrefix", "bench" + std::to_string(::getpid()));
    platform::world::write(platform::world::KWorldFile, settings);
    manifest({{VY_AUDIO_BROKER_PATH, "broker", "H4LVENW0RK", false},
              {"/proc/self/exe", "com.apple.audio.coreaudiod", "", true},
              {"/usr/bin/arecord", "com.apple.audio.coreaudiod", "", true}});
    const pid_t broker = spawn({VY_AUDIO_BROKER_PATH});
    for (int i = 0; i < 500; ++i) {
        int port = -1;
        platform::ipc::newReplyPort(&port);
        const bool up = platform::ipc::lookUp(port, KVyAudioServiceName, 100) == 0;
        ::close(port);
        if (up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // The writer's own mapping.
    const std::string shm = Tavro::vyAudioRingName();
    const int fd = ::shm_open(shm.c_str(), O_RDWR, 0);
    struct stat st {};
    ::fstat(fd, &st);
    auto* ring = static_cast<VyAudioSharedMemory*>(
        ::mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    uint64_t epoch = 0;
    vyAudioClaimWriter(ring, uint32_t(::getpid()), platform::audio::hostTime(), &epoch);
    int16_t block[480];
    for (int i = 0; i < 480; ++i)
        block[i] = int16_t(10000 * std::sin(i * 0.13));

    platform::audio::plugin::PlugInHost host;
    std::string error;
    if (!host.load(TAVRO_REMOTE_MIC_PATH, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        ::kill(broker, SIGTERM);
        ::waitpid(broker, nullptr, 0);
        ::shm_unlink(shm.c_str());
        return 1;
    }
    host.startIO(2, 1);
    const auto& calls = host.calls();
    float out[512];
    auto doIO = [&](bool toggle, std::vector<double>& ns) {
        ns.clear();
        ns.reserve(size_t(cycles));
        const uint32_t on = 1, off = 0;
        const AudioObjectPropertyAddress active{vyFourCC("sact"), vyFourCC("glob"), 0};
        for (int i = 0; i < cycles; ++i) {
            // Keep the writer a little more than a cycle ahead of the reader.
            vyAudioWriteBlock(ring, uint32_t(::getpid()), epoch, block, platform::audio::hostTime());
            if (i % 15 != 14)
                vyAudioWriteBlock(ring, uint32_t(::getpid()), epoch, block, platform::audio::hostTime());
            if (toggle && i % 8 == 0)
                calls.SetPropertyData(host.driver(), 3, 0, &active, 0, nullptr, 4, (i / 8) % 2 ? &on : &off);
            const auto start = Clock::now();
            calls.DoIOOperation(host.driver(), 2, 3, 1, vyFourCC("read"), 512, nullptr, out, nullptr);
            ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        }
        const uint32_t one = 1;
        calls.SetPropertyData(host.driver(), 3, 0, &active, 0, nullptr, 4, &one);
    };
    std::vector<double> steady, fading;
    doIO(false, steady);
    doIO(true, fading);
    host.stopIO(2, 1);
    std::printf("bench_remote_mic: %d cycles, %d round trips\n", cycles, trips);
    report("doIO per 512-frame cycle, steady", steady, "ns", 1.0);
    report("doIO per cycle, fades every 8 cycles", fading, "ns", 1.0);

    std::vector<double> maps, pings;
    for (int i = 0; i < trips; ++i) {
        size_t bytes = 0;
        const auto start = Clock::now();
        VyAudioSharedMemory* mapped = vyAudioMapSharedMemoryLength(0, &bytes, nullptr, nullptr, 0);
        maps.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        vyAudioUnmapSharedMemory(mapped, bytes);
    }
    manifest({{VY_AUDIO_BROKER_PATH, "broker", "H4LVENW0RK", false},
              {"/proc/self/exe", "TavroServer", "H4LVENW0RK", false}});
    for (int i = 0; i < trips; ++i) {
        const auto start = Clock::now();
        vyAudioBrokerAvailable(nullptr, 0);
        pings.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    report("driver map round trip (budget 1000 ms)", maps);
    report("ping round trip (budget 150 ms)", pings);

    // The rest goes through the microphone as a person installs it: the
    // bench's own broker goes, the built package is installed into the
    // world (its signed broker and the audio server stand-in run as the
    // system's jobs, ~/.asoundrc gets the PCM "orvane") and arecord records
    // through that definition.
    vyAudioEndWriter(ring, uint32_t(::getpid()), epoch);
    ::munmap(ring, size_t(st.st_size));
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
    ::shm_unlink(shm.c_str());
    if (const int code = runQuiet(
            {platform::sys::toolPath("/usr/sbin/installer"), "-pkg", TAVRO_MIC_PACKAGE, "-target", "/"})) {
        std::fprintf(stderr, "bench_remote_mic: the package did not install (exit %d)\n", code);
        return 1;
    }
    const int ringFd = ::shm_open(shm.c_str(), O_RDWR, 0);
    if (ringFd < 0 || ::fstat(ringFd, &st) != 0) {
        std::fprintf(stderr, "bench_remote_mic: no ring from the installed broker\n");
        return 1;
    }
    ring = static_cast<VyAudioSharedMemory*>(
        ::mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, ringFd, 0));
    ::close(ringFd);
    vyAudioClaimWriter(ring, uint32_t(::getpid()), platform::audio::hostTime(), &epoch);
    const pid_t audioServer = jobPid("com.apple.audio.coreaudiod");

    // arecord's CPU over 5 s of a live writer, and the audio server's.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        auto next = Clock::now();
        while (writing.load()) {
            vyAudioWriteBlock(ring, uint32_t(::getpid()), epoch, block, platform::audio::hostTime());
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    const std::string wav = std::string(folder) + "/bench.wav";
    const double serverBefore = Tavro::test::processCpuSeconds(audioServer);
    const auto start = Clock::now();
    const pid_t arecord = spawn({"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE", "-r", "48000",
                                 "-c", "1", "-d", "5", wav});
    int status = 0;
    rusage usage{};
    ::wait4(arecord, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double serverCpu = Tavro::test::processCpuSeconds(audioServer) - serverBefore;
    writing.store(false);
    writer.join();
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    std::printf(
        "arecord -D orvane (installed definition), 5 s: exit %d, wall %.2f s, cpu %.3f s (%.2f%% of one "
        "core); audio server %.3f s (%.2f%%)\n",
        WIFEXITED(status) ? WEXITSTATUS(status) : -1, wall, cpu, cpu / 5.0 * 100.0, serverCpu,
        serverCpu / 5.0 * 100.0);

    // Click latency: from a block with a click entering the ring to arecord
    // handing its sample out, with arecord's default buffer and a short one.
    for (const std::vector<std::string>& buffer :
         {std::vector<std::string>{},
          std::vector<std::string>{"--buffer-time=40000", "--period-time=10000"}}) {
        std::vector<double> latency = clickLatencies(ring, epoch, buffer);
        std::string label = "click to arecord's output";
        for (const std::string& b : buffer)
            label += " " + b;
        if (latency.size() < 10) {
            std::printf("%s: only %zu of %d clicks heard\n", label.c_str(), latency.size(), KClicks);
            continue;
        }
        std::sort(latency.begin(), latency.end());
        std::printf("%s: %zu clicks, p50 %.1f ms, p90 %.1f ms, max %.1f ms\n", label.c_str(), latency.size(),
                    latency[latency.size() / 2], latency[latency.size() * 9 / 10], latency.back());
    }

    vyAudioEndWriter(ring, uint32_t(::getpid()), epoch);
    runQuiet({platform::sys::toolPath("/bin/launchctl"), "bootout", "system/com.halvenworks.tavro.audio"});
    runQuiet({platform::sys::toolPath("/bin/launchctl"), "bootout", "system/com.apple.audio.coreaudiod"});
    ::shm_unlink(shm.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int cycles = 100000, trips = 500;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--cycles") && i + 1 < argc) cycles = std::atoi(argv[++i]);
        if (!std::strcmp(argv[i], "--trips") && i + 1 < argc) trips = std::atoi(argv[++i]);
    }
    char folder[] = "/tmp/bench-remote-mic-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    const int status = benchmark(folder, cycles, trips);
    std::filesystem::remove_all(folder);
    return status;
}
