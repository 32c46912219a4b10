#pragma once
// A microphone stream as a person's machine runs it, for a test or a bench
// that looks at the programs' threads: the microphone package installed by
// the installer stand-in into a world of its own (as into the default one:
// its broker and audio server started by their jobs, its ALSA definition in
// a private HOME), the application bundle's engine in the tablet's mode,
// `arecord -D orvane` recording "Orvane Microphone" through that definition,
// and tablet-client streaming a voice. No file of the world names a
// system-audio sound, as on a fresh machine.
//
// Every program runs as a child of the caller with its output in a log file
// of the world, and is ended by pid; the jobs are booted out at the end.
// Users define TAVRO_BUNDLE_DIR, TAVRO_MIC_PACKAGE and
// TAVRO_TABLET_CLIENT_PATH. The engine announces itself on the LAN: run it
// in a network namespace of its own.
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "platform/sys/SystemRoot.h"
#include "platform/world/Json.h"
#include "platform/world/World.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/support/FreePort.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::testing {

// One thread of a process as /proc shows it.
struct ThreadSample {
    pid_t tid = 0;
    std::string name;    // its comm
    int policy = 0;      // SCHED_OTHER, SCHED_FIFO, ...
    uint64_t ticks = 0;  // processor time used (user and system), in clock ticks
};

// The threads of a process now; empty once it is gone.
inline std::vector<ThreadSample> threadsOf(pid_t pid) {
    std::vector<ThreadSample> out;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(folder.c_str());
    if (!tasks) return out;
    while (const dirent* entry = ::readdir(tasks)) {
        const pid_t tid = pid_t(std::atoi(entry->d_name));
        if (tid <= 0) continue;
        std::ifstream stat(folder + "/" + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        ThreadSample t;
        t.tid = tid;
        t.name = line.substr(open + 1, close - open - 1);
        // Fields from the state (3) on: utime 14, stime 15, policy 41.
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        for (int i = 3; fields >> field && i <= 41; ++i) {
            if (i == 14 || i == 15) t.ticks += std::stoull(field);
            if (i == 41) t.policy = std::stoi(field);
        }
        out.push_back(t);
    }
    ::closedir(tasks);
    return out;
}

// The threads of every process of some programs (by name), by process.
inline std::map<pid_t, std::vector<ThreadSample>> threadsOf(
    const std::map<std::string, std::vector<pid_t>>& programs) {
    std::map<pid_t, std::vector<ThreadSample>> threads;
    for (const auto& [program, pids] : programs)
        for (const pid_t pid : pids)
            threads[pid] = threadsOf(pid);
    return threads;
}

// The processes whose parent is pid.
inline std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t candidate = pid_t(std::atoi(entry->d_name));
        if (candidate <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == pid) out.push_back(candidate);
    }
    ::closedir(proc);
    return out;
}

// A program of the scenario: standard output and error into a log file,
// SCHED_FIFO at fifoPriority where allowed when that is above 0, killed
// (SIGKILL) and reaped by pid when the object goes, and killed with the
// caller if the caller dies first.
class LoggedProgram {
public:
    LoggedProgram(const std::vector<std::string>& argv, std::string log, int fifoPriority = 0)
        : mLog(std::move(log)) {
        mPid = ::fork();
        if (mPid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (fifoPriority > 0) {
                sched_param param{};
                param.sched_priority = fifoPriority;
                ::sched_setscheduler(0, SCHED_FIFO, &param);
            }
            const int out = ::open(mLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::dup2(none, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~LoggedProgram() { stop(); }
    LoggedProgram(const LoggedProgram&) = delete;
    LoggedProgram& operator=(const LoggedProgram&) = delete;

    pid_t pid() const { return mPid; }
    void stop() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
        mPid = -1;
    }
    // Its exit status once it has exited within timeout; -1 otherwise.
    int waitExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (mPid > 0) {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return mStatus;
    }
    std::string log() const {
        std::ifstream in(mLog);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string mLog;
    pid_t mPid = -1;
    int mStatus = -1;
};

class InstalledMicStream {
public:
    explicit InstalledMicStream(const char* tag) : mWorld(tag) {
        const std::string home = mWorld.folder() + "/home";
        const std::string run = mWorld.folder() + "/run";
        std::filesystem::create_directories(home);
        ::mkdir(run.c_str(), 0700);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        ::unsetenv("DISPLAY");
    }
    ~InstalledMicStream() {
        mEngine.reset();
        mClient.reset();
        mArecord.reset();
        for (const char* job : {"system/com.halvenworks.tavro.audio", "system/com.apple.audio.coreaudiod"}) {
            const std::string command =
                "'" + platform::sys::toolPath("/bin/launchctl") + "' bootout " + job + " > /dev/null 2>&1";
            (void)!std::system(command.c_str());
        }
        if (mRing) ::munmap(mRing, vyAudioRoundedObjectBytes());
    }

    const std::string& folder() const { return mWorld.folder(); }

    // The installer, then until its audio server lists the device and its
    // broker's ring is there.
    bool install(std::string* why) {
        const std::string command = "'" + platform::sys::toolPath("/usr/sbin/installer") + "' -pkg '" +
                                    TAVRO_MIC_PACKAGE + "' -target / > '" + folder() + "/installer.log' 2>&1";
        if (std::system(command.c_str()) != 0) {
            *why = "the installer failed: " + fileText(folder() + "/installer.log");
            return false;
        }
        if (!waitFor([this] { return !audioServers().empty(); }, 20000)) {
            *why = "the audio server lists no device";
            return false;
        }
        if (!waitFor([this] { return mapRing(); }, 20000)) {
            *why = "no ring of a live broker";
            return false;
        }
        return true;
    }

    // The bundle's engine in the tablet's mode, until it serves.
    bool startEngine(std::string* why) {
        mPort = freeServerPort();
        mEngine = std::make_unique<LoggedProgram>(
            std::vector<std::string>{std::string(TAVRO_BUNDLE_DIR) + "/Contents/MacOS/TavroServer", "--port",
                                     std::to_string(mPort), "--vy", "--test-pattern", "320x240", "-z",
                                     "--remote-mic-echo-cancel", "1"},
            folder() + "/engine.log");
        if (!waitFor([this] { return mEngine->log().find("started server") != std::string::npos; }, 20000)) {
            *why = "the engine did not start:\n" + mEngine->log();
            return false;
        }
        return true;
    }

    // The real-time priority of the stand-ins for another device and another
    // program (tablet-client, arecord), below the engine's audio threads:
    // the tablet sends from a device of its own, which a busy Mac does not
    // slow, and an application that records on a busy Mac keeps up with
    // its device.
    static constexpr int KOtherProgramPriority = 10;

    // arecord records the device for seconds, until its IO runs.
    bool startRecording(int seconds, std::string* why) {
        mArecord = std::make_unique<LoggedProgram>(
            std::vector<std::string>{"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE", "-r",
                                     "48000", "-c", "1", "-d", std::to_string(seconds),
                                     folder() + "/recorded.wav"},
            folder() + "/arecord.log", KOtherProgramPriority);
        if (!waitFor([this] { return vyLoad(mRing->runningReaders, std::memory_order_acquire) > 0; },
                     10000)) {
            *why = "arecord's IO does not run:\n" + mArecord->log();
            return false;
        }
        return true;
    }

    // tablet-client streams the voice in wav, until the engine has written
    // `seconds` of it into the ring.
    bool startStreaming(const std::string& wav, double seconds, std::string* why) {
        mClient =
            std::make_unique<LoggedProgram>(std::vector<std::string>{TAVRO_TABLET_CLIENT_PATH, "--mic", wav,
                                                                     "127.0.0.1:" + std::to_string(mPort)},
                                            folder() + "/tablet-client.log", KOtherProgramPriority);
        if (!waitFor([&] { return writtenSeconds() >= seconds; }, 30000)) {
            *why = "the engine did not write the stream:\n" + mClient->log() + "\n" + mEngine->log();
            return false;
        }
        return true;
    }

    // Seconds the engine has written into the ring since it claimed it.
    double writtenSeconds() const {
        if (!mRing || !mEngine ||
            vyLoad(mRing->writerPid, std::memory_order_acquire) != uint32_t(mEngine->pid()))
            return 0;
        return double(vyLoad(mRing->writePosition, std::memory_order_acquire)) / KVyAudioSampleRate;
    }

    // The programs of the stream by name: the engine and its children, the
    // broker, the audio server and arecord.
    std::map<std::string, std::vector<pid_t>> programs() const {
        std::map<std::string, std::vector<pid_t>> out;
        if (mEngine) {
            out["engine"] = {mEngine->pid()};
            for (const pid_t child : childrenOf(mEngine->pid()))
                out["engine's child"].push_back(child);
        }
        if (mRing) out["broker"] = {pid_t(vyLoad(mRing->brokerPid, std::memory_order_acquire))};
        out["audio server"] = audioServers();
        if (mArecord) out["arecord"] = {mArecord->pid()};
        return out;
    }

    LoggedProgram& engine() { return *mEngine; }
    LoggedProgram& client() { return *mClient; }

    template <typename Check>
    static bool waitFor(Check check, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!check()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    static std::string fileText(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The live processes that host the microphone's device.
    static std::vector<pid_t> audioServers() {
        platform::world::Json audio;
        platform::world::read("audio.json", &audio);
        std::vector<pid_t> out;
        for (const platform::world::Json& device : audio["plugInDevices"].items()) {
            if (device["uid"].toString() != "com.halvenworks.tavro.remote-mic") continue;
            for (const platform::world::Json& host : device["hosts"].items())
                if (host.toInt() > 0 && ::kill(pid_t(host.toInt()), 0) == 0)
                    out.push_back(pid_t(host.toInt()));
        }
        return out;
    }

    // The installed broker's ring, once its header names a live broker.
    bool mapRing() {
        if (mRing) return true;
        const int fd = ::shm_open(mWorld.shmName().c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) return false;
        void* p = ::mmap(nullptr, vyAudioRoundedObjectBytes(), PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) return false;
        auto* ring = static_cast<VyAudioSharedMemory*>(p);
        const int32_t broker = vyLoad(ring->brokerPid, std::memory_order_acquire);
        if (ring->magic != KVyAudioMagic || broker <= 0 || ::kill(broker, 0) != 0) {
            ::munmap(p, vyAudioRoundedObjectBytes());
            return false;
        }
        mRing = ring;
        return true;
    }

    BrokerWorld mWorld;
    VyAudioSharedMemory* mRing = nullptr;
    uint16_t mPort = 0;
    std::unique_ptr<LoggedProgram> mEngine, mArecord, mClient;
};

}  // namespace Tavro::testing
