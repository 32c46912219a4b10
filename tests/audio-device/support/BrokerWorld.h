#pragma once
// A world of a test's own for the audio broker: a private simulation folder
// whose world.json gives shared-memory objects a prefix of their own (so that
// tests running side by side never share a ring), an identity manifest the
// test writes, and the real VyAudioBroker started and stopped by pid.

#include "audio-device/ring-client/VyAudioRingName.h"
#include "platform/codesign/CodeSign.h"
#include "platform/ipc/Ipc.h"
#include "platform/world/Json.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::testing {

inline const char* KTeam = "H4LVENW0RK";

struct ManifestEntry {
    std::string binary;  // path of the executable
    std::string identifier;
    std::optional<std::string> team;
    bool anchor = false;
};

class BrokerWorld {
public:
    explicit BrokerWorld(const char* tag) : mWorld(tag) {
        mPrefix = std::string("vyt") + std::to_string(::getpid()) + "-" + std::to_string(gSerial++);
        platform::world::Json settings = platform::world::Json::object();
        settings.set("sharedMemoryPrefix", mPrefix);
        settings.set("timeFactor", 1);
        platform::world::write(platform::world::KWorldFile, settings);
    }
    ~BrokerWorld() { ::shm_unlink(shmName().c_str()); }

    const std::string& folder() const { return mWorld.path(); }
    // The ring's name for the broker of owner (by default this process's
    // user) and its file under /dev/shm.
    std::string shmName(uid_t owner = ::geteuid()) const { return vyAudioRingName(owner); }
    std::string shmPath(uid_t owner = ::geteuid()) const { return "/dev/shm" + shmName(owner); }
    std::string socketPath() const {
        std::string path;
        platform::ipc::servicePath("com.halvenworks.tavro.audio", &path);
        return path;
    }

    void writeManifest(const std::vector<ManifestEntry>& entries) {
        platform::world::Json list = platform::world::Json::array();
        for (const ManifestEntry& e : entries) {
            platform::world::Json item = platform::world::Json::object();
            const std::string binary = std::filesystem::canonical(e.binary).string();
            // With the file's stamp the broker knows the program without
            // reading it, as it knows the build's signed programs.
            const std::string stamp = platform::codesign::fileStamp(binary);
            item.set("sha256", platform::codesign::fileDigest(binary));
            if (!stamp.empty() && platform::codesign::fileStamp(binary) == stamp) item.set("stamp", stamp);
            item.set("identifier", e.identifier);
            if (e.team) item.set("team", *e.team);
            item.set("anchor", e.anchor);
            list.push(item);
        }
        platform::world::Json manifest = platform::world::Json::object();
        manifest.set("identities", list);
        platform::world::write(platform::codesign::KManifestFile, manifest);
        ::chmod(platform::world::path(platform::codesign::KManifestFile).c_str(), 0644);
    }
    void removeManifest() { ::unlink(platform::world::path(platform::codesign::KManifestFile).c_str()); }

private:
    static inline int gSerial = 0;
    tavro_test::OwnWorld mWorld;
    std::string mPrefix;
};

// Resource limits a started program runs under.
struct ChildLimits {
    rlim_t fileSize = RLIM_INFINITY;
    rlim_t descriptors = 0;  // 0: unchanged
    int fifoPriority = 0;    // SCHED_FIFO at this priority where allowed; 0: unchanged
};

// A program started by the test, its standard error collected, ended by pid.
class ChildProgram {
public:
    using Limits = ChildLimits;
    ChildProgram(const std::vector<std::string>& argv, Limits limits = {}) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        mPid = ::fork();
        if (mPid == 0) {
            // Ends with the test, even when the test dies.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(err[1], 2);
            ::close_range(3, ~0U, 0);
            if (limits.fileSize != RLIM_INFINITY) {
                ::signal(SIGXFSZ, SIG_IGN);  // ignored dispositions survive exec
                rlimit r{limits.fileSize, limits.fileSize};
                ::setrlimit(RLIMIT_FSIZE, &r);
            }
            if (limits.descriptors) {
                rlimit r{limits.descriptors, limits.descriptors};
                ::setrlimit(RLIMIT_NOFILE, &r);
            }
            if (limits.fifoPriority > 0) {
                // Within the hard limit where the soft one allows none (a
                // person's run lets the test's stand-ins keep theirs).
                rlimit rt{};
                if (::getrlimit(RLIMIT_RTPRIO, &rt) == 0 && rt.rlim_cur < rlim_t(limits.fifoPriority)) {
                    rt.rlim_cur = std::min(rt.rlim_max, rlim_t(limits.fifoPriority));
                    ::setrlimit(RLIMIT_RTPRIO, &rt);
                }
                sched_param param{};
                param.sched_priority = limits.fifoPriority;
                ::sched_setscheduler(0, SCHED_FIFO, &param);
            }
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(err[1]);
        mErr = err[0];
    }
    ~ChildProgram() {
        stop();
        if (mErr >= 0) ::close(mErr);
    }
    pid_t pid() const { return mPid; }

    // Waits until the program has exited (within timeout); its exit status,
    // or -1 when it still runs or was killed by a signal.
    int waitExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (mPid > 0) {
            int status = 0;
            const pid_t done = ::waitpid(mPid, &status, WNOHANG);
            if (done == mPid) {
                mPid = -1;
                mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return mStatus;
    }
    // Ends it (SIGKILL) and reaps it.
    void stop() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
            mPid = -1;
        }
    }
    // Everything it wrote on standard error (after it exited).
    std::string standardError() {
        std::string text;
        char buffer[512];
        ssize_t n;
        while (mErr >= 0 && (n = ::read(mErr, buffer, sizeof(buffer))) > 0)
            text.append(buffer, size_t(n));
        return text;
    }

private:
    pid_t mPid = -1;
    int mErr = -1;
    int mStatus = -1;
};

// Waits until a service socket accepts connections.
inline bool waitForService(const std::string& service, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int port = -1;
        if (platform::ipc::newReplyPort(&port) == 0) {
            const int err = platform::ipc::lookUp(port, service, 200);
            ::close(port);
            if (err == 0) return true;
            // A world whose socket path is too long is never served: said
            // at once rather than after the whole wait.
            if (err == ENAMETOOLONG) {
                std::fprintf(stderr, "waitForService: %s\n", platform::ipc::errorText(err, service).c_str());
                return false;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace Tavro::testing
