#pragma once
// What the X tests need around the stand-ins: their own Xvfb (started with
// -displayfd, ended by pid), the X tools run as child processes with a
// deadline, and `xwd -root` read back as ARGB words.
//
// A missing tool fails the test.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavro_test {

inline bool haveTool(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir =
            dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Fails when a tool is missing: scripts/install-deps installs every one, so
// a missing tool is a broken set-up, never a reason to skip.
#define TAVRO_REQUIRE_TOOLS(...)                                                 \
    for (const char* tool_ : {__VA_ARGS__}) {                                    \
        if (!tavro_test::haveTool(tool_))                                        \
            FAIL() << "missing tool " << tool_ << " (run scripts/install-deps)"; \
    }

// Runs argv with the current environment; its standard output into *out.
// Returns the exit status, or -1 on a time-out (the child is killed).
inline int runTool(const std::vector<std::string>& args, std::string* out = nullptr, int timeoutMs = 10000) {
    int pipeFd[2];
    if (::pipe2(pipeFd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFd[1]);
    if (rc != 0) {
        ::close(pipeFd[0]);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    for (;;) {
        const int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (left <= 0) break;
        pollfd p{pipeFd[0], POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        const ssize_t n = ::read(pipeFd[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        if (out) out->append(buffer, size_t(n));
    }
    ::close(pipeFd[0]);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::usleep(2000);
    }
}

// A child process started in the background and killed by pid at the end.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    bool ok() const { return mPid > 0; }

private:
    pid_t mPid = -1;
};

// Waits until the window manager on display (DISPLAY when empty) shows the
// windows clients map. A manager that has just announced itself may still
// drop a map request that comes while it starts (openbox does, for windows
// mapped in its first few hundred milliseconds), and a window it dropped
// stays unmapped for good; so a test that starts its programs at once may
// find one of them never shown. A probe window (xlogo) is mapped, and mapped
// afresh after a growing wait while none shows, until the manager shows one;
// the probe is gone again when this returns. False at the deadline.
inline bool waitForManagedMaps(const std::string& display = {}, int timeoutMs = 30000) {
    const std::string title = "tavro-manager-probe";
    std::vector<std::string> where;
    if (!display.empty()) where = {"-display", display};
    auto viewable = [&] {
        std::vector<std::string> args{"xwininfo"};
        args.insert(args.end(), where.begin(), where.end());
        args.insert(args.end(), {"-name", title});
        std::string out;
        runTool(args, &out);
        return out.find("IsViewable") != std::string::npos;
    };
    auto present = [&] {
        std::vector<std::string> args{"xwininfo"};
        args.insert(args.end(), where.begin(), where.end());
        args.insert(args.end(), {"-name", title});
        return runTool(args) == 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool shown = false;
    for (int attemptMs = 1000; !shown && std::chrono::steady_clock::now() < deadline;
         attemptMs = std::min(attemptMs * 2, 8000)) {
        std::vector<std::string> args{"xlogo"};
        args.insert(args.end(), where.begin(), where.end());
        args.insert(args.end(), {"-title", title, "-geometry", "16x16+0+0"});
        Child probe(args);
        if (!probe.ok()) return false;
        const auto attemptEnd =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(attemptMs));
        while (!(shown = viewable()) && std::chrono::steady_clock::now() < attemptEnd)
            ::usleep(20000);
    }
    // The probe's client has gone (killed with its Child); its window goes
    // with the connection, a moment later.
    while (present() && std::chrono::steady_clock::now() < deadline)
        ::usleep(20000);
    return shown;
}

// An Xvfb of its own, on the display number it picks; DISPLAY points at it
// for the life of the object.
class Xvfb {
public:
    static constexpr int KStartWaitMs = 30000;
    static constexpr int KStartAttempts = 5;

    // extra: further Xvfb arguments (key repeat timing, for example);
    // depth: the screen's depth.
    Xvfb(int width, int height, const std::vector<std::string>& extra = {}, int depth = 24) {
        const std::string screen =
            std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
        std::vector<std::string> args{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The readiness probe below is a client too: when it leaves, a server
        // with no other client would reset itself, and a client arriving
        // during that reset (a window manager) is dropped.
        if (std::find(args.begin(), args.end(), "-noreset") == args.end()) args.push_back("-noreset");
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Servers started at the same moment (in network namespaces of their
        // own too) race for one display number, and the one that loses may
        // end at once instead of taking the next number: a server that ends
        // without naming its display is started again.
        std::string number;
        for (int attempt = 0; attempt < KStartAttempts && number.empty(); ++attempt) {
            bool ended = false;
            number = start(argv, &ended);
            if (!number.empty() || !ended) break;
            ::kill(mPid, SIGTERM);
            ::waitpid(mPid, nullptr, 0);
            mPid = -1;
        }
        if (number.empty()) return;
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        // Xvfb may name its display a moment before it takes clients, and a
        // client started then (a window manager) gives up at once: the
        // server counts as up once a request of ours is answered.
        for (int tries = 0; tries < KStartWaitMs / 50; ++tries) {
            if (runTool({"xprop", "-root", "-len", "0", "WM_NAME"}, nullptr) == 0) {
                mName = ":" + number;
                return;
            }
            ::usleep(50 * 1000);
        }
    }
    ~Xvfb() {
        if (mPid > 0) {
            ::kill(mPid, SIGTERM);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    bool ok() const { return !mName.empty(); }
    const std::string& name() const { return mName; }
    pid_t pid() const { return mPid; }

private:
    // Starts one server; gives the display number it names, empty when it
    // names none (*ended: because it ended first, else it took too long).
    std::string start(std::vector<char*>& argv, bool* ended) {
        int pipeFd[2];
        if (::pipe(pipeFd) != 0) return {};
        mPid = ::fork();
        if (mPid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the test, however it ends
            ::dup2(pipeFd[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execvp("Xvfb", argv.data());
            ::_exit(127);
        }
        ::close(pipeFd[1]);
        std::string number;
        pollfd p{pipeFd[0], POLLIN, 0};
        char c = 0;
        *ended = false;
        // Up to 30 s each: on a machine busy with many builds and tests a
        // server has taken over 10 s to name its display.
        while (::poll(&p, 1, KStartWaitMs) > 0) {
            const ssize_t got = ::read(pipeFd[0], &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got != 1) {
                *ended = true;  // its end of the pipe closed: the server is gone
                break;
            }
            if (c == '\n') break;
            number += c;
        }
        ::close(pipeFd[0]);
        if (c != '\n') number.clear();
        return number;
    }

    pid_t mPid = -1;
    std::string mName;
};

inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// `xwd -root` of DISPLAY as opaque ARGB words: ZPixmap dumps of four bytes a
// pixel only, whether the header names 32 or 24 bits per pixel (xwd names 24
// for a screen holding windows of a 32-bit visual; the pixels are 4 bytes).
inline bool xwdRoot(std::vector<uint32_t>* pixels, int* width, int* height) {
    std::string dump;
    if (runTool({"xwd", "-root", "-silent"}, &dump) != 0 || dump.size() < 100) return false;
    const uint8_t* h = reinterpret_cast<const uint8_t*>(dump.data());
    const uint32_t headerSize = be32(h), format = be32(h + 8), w = be32(h + 16), hh = be32(h + 20);
    const uint32_t byteOrder = be32(h + 28), bitsPerPixel = be32(h + 44), bytesPerLine = be32(h + 48);
    const uint32_t colors = be32(h + 76);
    if (format != 2 || (bitsPerPixel != 32 && bitsPerPixel != 24) || size_t(bytesPerLine) < size_t(w) * 4)
        return false;
    const size_t offset = headerSize + size_t(colors) * 12;
    if (dump.size() < offset + size_t(bytesPerLine) * hh) return false;
    pixels->resize(size_t(w) * hh);
    for (uint32_t y = 0; y < hh; ++y) {
        const uint8_t* row = h + offset + size_t(y) * bytesPerLine;
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = row + size_t(x) * 4;
            const uint32_t v = byteOrder ? be32(p)
                                         : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                               uint32_t(p[3]) << 24;
            (*pixels)[size_t(y) * w + x] = v | 0xFF000000u;
        }
    }
    *width = int(w);
    *height = int(hh);
    return true;
}

}  // namespace tavro_test
