// bench_remote_mic: the microphone plug-in and broker paths, against a
// broker and plug-in of this run (a private world in a temporary folder,
// the bench named as the audio server in the manifest):
//   - DoIOOperation per 512-frame cycle: steady reading, and cycles that fade
//     (the stream switched off and on every 8 cycles);
//   - broker round trips: ping (150 ms budget) and driver map (1000 ms
//     budget), p50 and p99;
//   - arecord's CPU: `arecord -D orvane` recording 5 s of a live writer,
//     user + system seconds per second recorded.
// Usage: bench_remote_mic [--cycles N] [--trips N]
// Not run by ctest.

#include "audio-device/ring-client/VyAudioClient.h"
#include "audio-device/ring-client/VyAudioWriter.h"
#include "platform/audio/plugin/HostClock.h"
#include "platform/audio/plugin/PlugInHost.h"
#include "platform/codesign/CodeSign.h"
#include "platform/ipc/Ipc.h"
#include "platform/world/Json.h"
#include "platform/world/World.h"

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
#include <signal.h>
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
    const std::string shm = platform::ipc::sharedMemoryName(KVyAudioSharedName);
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

    // arecord's CPU over 5 s of a live writer.
    manifest({{VY_AUDIO_BROKER_PATH, "broker", "H4LVENW0RK", false},
              {"/usr/bin/arecord", "com.apple.audio.coreaudiod", "", true}});
    {
        std::ofstream rc(std::string(folder) + "/.asoundrc");
        rc << "pcm_type.orvane { lib \"" << TAVRO_ALSA_MODULE_PATH << "\" }\n"
           << "pcm.orvane { type orvane module \"" << TAVRO_REMOTE_MIC_PATH << "\" }\n";
    }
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
    const auto start = Clock::now();
    const pid_t arecord = spawn({"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE", "-r", "48000",
                                 "-c", "1", "-d", "5", wav});
    int status = 0;
    rusage usage{};
    ::wait4(arecord, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    writing.store(false);
    writer.join();
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    std::printf("arecord -D orvane, 5 s: exit %d, wall %.2f s, cpu %.3f s (%.2f%% of one core)\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, wall, cpu, cpu / 5.0 * 100.0);

    vyAudioEndWriter(ring, uint32_t(::getpid()), epoch);
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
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
