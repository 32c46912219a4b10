// bench_idle_connections: what connections that never finish their handshake
// cost TavroServer, and whether it keeps serving under them.
//
// Each round starts the engine with its test pattern on a free loopback port
// (optionally under `prlimit --nofile=LIMIT`, which sets the soft and hard
// descriptor limits the engine starts with), lets one well-behaved client take
// a whole frame so that one-time set-up is not counted, and reads at baseline:
//   - threads (Threads in /proc/PID/status);
//   - open descriptors (entries of /proc/PID/fd) and the distinct sockets
//     among them (a duplicated socket descriptor counts once);
//   - resident memory (VmRSS) and proportional memory (Pss in smaps_rollup).
// It then opens N connections to 127.0.0.1 that send nothing (they only read
// and throw away what the server sends, to see it end them), a few dozen at a
// time so that none is lost in the listen backlog, waits until the figures
// settle and reads them again. Per-connection cost is the growth divided by
// the connections the server holds (distinct server sockets gained), and by
// the connections opened. When the server ends some connections while others
// arrive, the growth also holds what it kept from the ended ones (memory an
// allocator does not return). The reading with the most server sockets while
// opening is shown too, since an engine that ends under the connections
// leaves nothing to read afterwards. Each connection is counted as greeted
// (the server sent its version), closed by the server, refused (connect
// failed) or still connecting. Then a fresh client asks for a whole frame
// (raw encoding), the idle connections are closed and the figures are read a
// last time, to show whether the engine returns to its baseline.
//
// Usage: bench_idle_connections [--server PATH] [--connections N]
//                               [--limited-connections M] [--nofile LIMIT|none]
// --server defaults to the TavroServer built beside the benchmark. The first
// round runs with the descriptor limits this program has, with N idle
// connections (default 200); the second under prlimit --nofile=LIMIT
// (default 1024; "none" skips the round) with M (default 400). Every wait is
// bounded: a round takes a few seconds, under a minute at worst. Loopback
// only. Not run by ctest.

#include "tests/e2e/PeerProcess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {
namespace {

constexpr char KTag[] = "[idle_connections]";
constexpr int KListenTimeoutMs = 15'000;
constexpr int KOpenWindow = 32;         // connections waiting for the server at once, below its backlog
constexpr int KOpenWaitMs = 2'000;      // longest wait for one connection's greeting while opening
constexpr int KSampleMs = 100;          // one /proc reading per step
constexpr int KSettleSamples = 5;       // figures unchanged this many steps in a row
constexpr int KSettleMaxMs = 8'000;     // well inside the engine's handshake time-out
constexpr int KProbeTimeoutMs = 5'000;  // whole frame for the well-behaved client
constexpr int64_t KRssJitterKiB = 256;  // resident changes below this count as settled

#ifdef TAVRO_SERVER_BIN
constexpr const char* KDefaultServer = TAVRO_SERVER_BIN;
#else
constexpr const char* KDefaultServer = nullptr;
#endif

struct Options {
    std::string server = KDefaultServer ? KDefaultServer : "";
    int connections = 200;
    int limitedConnections = 400;
    std::string nofile = "1024";  // prlimit's value; empty: no limited round
};

// The engine's figures at one moment.
struct Sample {
    bool ok = false;  // false when the process is gone or a zombie
    int threads = 0;
    int fds = 0;
    int sockets = 0;  // distinct socket inodes among the descriptors
    int64_t rssKiB = 0;
    int64_t pssKiB = -1;  // -1 when smaps_rollup cannot be read
};

Sample readSample(pid_t pid) {
    Sample s;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::string line;
    bool any = false;
    while (std::getline(status, line)) {
        any = true;
        long long value = 0;
        char state = 0;
        if (std::sscanf(line.c_str(), "State: %c", &state) == 1 && (state == 'Z' || state == 'X')) return s;
        if (std::sscanf(line.c_str(), "Threads: %lld", &value) == 1) s.threads = int(value);
        if (std::sscanf(line.c_str(), "VmRSS: %lld kB", &value) == 1) s.rssKiB = value;
    }
    if (!any) return s;
    std::ifstream rollup(base + "/smaps_rollup");
    while (std::getline(rollup, line)) {
        long long value = 0;
        if (std::sscanf(line.c_str(), "Pss: %lld kB", &value) == 1) s.pssKiB = value;
    }
    const std::string fdDir = base + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (!dir) return s;
    std::set<std::string> inodes;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        ++s.fds;
        char target[128];
        const ssize_t n = ::readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::strncmp(target, "socket:", 7) == 0) inodes.emplace(target, size_t(n));
    }
    ::closedir(dir);
    s.sockets = int(inodes.size());
    s.ok = true;
    return s;
}

// Idle client connections: connected without blocking, then only read from
// (and what arrives is thrown away), so that the end of each one is seen.
class IdleClients {
public:
    enum class State { Connecting, Open, Refused, Closed };

    IdleClients() = default;
    IdleClients(const IdleClients&) = delete;
    IdleClients& operator=(const IdleClients&) = delete;
    ~IdleClients() { closeAll(); }

    // Opens n connections to 127.0.0.1:port, at most KOpenWindow of them
    // waiting for the server at a time: a burst beyond the listen backlog
    // would leave connections that the client counts as open but the server
    // never accepted. A connection stops waiting once the server greets or
    // closes it, connect fails, or KOpenWaitMs passes. A socket that cannot
    // be made counts as refused. onStep runs about every 10 ms.
    void open(int port, int n, const std::function<void()>& onStep) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        int started = 0;
        for (;;) {
            const int64_t now = monotonicNs();
            int waiting = 0;
            for (Conn& c : mConns) {
                if (!c.waiting) continue;
                c.waiting = (c.state == State::Connecting || (c.state == State::Open && !c.greeted)) &&
                            now - c.startNs < int64_t(KOpenWaitMs) * 1'000'000;
                waiting += c.waiting;
            }
            if (started == n && waiting == 0) return;
            for (; started < n && waiting < KOpenWindow; ++started, ++waiting) {
                Conn c;
                c.startNs = now;
                c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (c.fd < 0) {
                    c.state = State::Refused;
                } else if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                    c.state = State::Open;
                } else if (errno != EINPROGRESS) {
                    c.state = State::Refused;
                }
                mConns.push_back(c);
            }
            pump(10);
            onStep();
        }
    }

    // Waits up to ms for connects to complete and for server bytes or ends.
    // Returns whether any connection changed state or was greeted.
    bool pump(int ms) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < mConns.size(); ++i) {
            const Conn& c = mConns[i];
            if (c.state == State::Connecting)
                fds.push_back({c.fd, POLLOUT, 0});
            else if (c.state == State::Open)
                fds.push_back({c.fd, POLLIN, 0});
            else
                continue;
            which.push_back(i);
        }
        if (::poll(fds.data(), fds.size(), ms) <= 0) return false;  // with none to watch, a plain wait
        bool changed = false;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents) continue;
            Conn& c = mConns[which[k]];
            if (c.state == State::Connecting) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                c.state = err == 0 ? State::Open : State::Refused;
                changed = true;
                continue;
            }
            char scratch[4096];
            for (;;) {
                const ssize_t got = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
                if (got > 0) {
                    if (!c.greeted) changed = true;
                    c.greeted = true;
                    continue;
                }
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    c.state = State::Closed;
                    changed = true;
                }
                break;
            }
        }
        return changed;
    }

    int count(State s) const {
        return int(std::count_if(mConns.begin(), mConns.end(), [s](const Conn& c) { return c.state == s; }));
    }
    // Connections the server has written to (its version greeting), in all
    // and among those still open.
    int greeted() const {
        return int(std::count_if(mConns.begin(), mConns.end(), [](const Conn& c) { return c.greeted; }));
    }
    int greetedOpen() const {
        return int(std::count_if(mConns.begin(), mConns.end(),
                                 [](const Conn& c) { return c.state == State::Open && c.greeted; }));
    }

    void closeAll() {
        for (Conn& c : mConns) {
            if (c.fd >= 0) ::close(c.fd);
        }
        mConns.clear();
    }

private:
    struct Conn {
        int fd = -1;
        State state = State::Connecting;
        bool greeted = false;
        bool waiting = true;  // counted against the opening window
        int64_t startNs = 0;
    };
    std::vector<Conn> mConns;
};

// Reads the engine's figures every KSampleMs while pumping the idle clients,
// until threads, descriptors, sockets and client states have not changed for
// KSettleSamples readings and resident memory moved less than KRssJitterKiB
// over them, or KSettleMaxMs passes. *settledMs is the time taken, or -1
// when the figures never settled.
Sample settle(pid_t pid, IdleClients* clients, int* settledMs) {
    const int64_t start = monotonicNs();
    std::vector<Sample> recent;
    for (;;) {
        bool changed = false;
        if (clients) {
            const int64_t stepEnd = monotonicNs() + int64_t(KSampleMs) * 1'000'000;
            for (int64_t left = KSampleMs; left > 0; left = (stepEnd - monotonicNs()) / 1'000'000) {
                if (clients->pump(int(left))) changed = true;
            }
        } else {
            ::poll(nullptr, 0, KSampleMs);
        }
        const Sample s = readSample(pid);
        const int elapsedMs = int((monotonicNs() - start) / 1'000'000);
        if (!s.ok) {
            *settledMs = -1;
            return s;
        }
        if (changed) recent.clear();
        recent.push_back(s);
        if (int(recent.size()) > KSettleSamples) recent.erase(recent.begin());
        if (int(recent.size()) == KSettleSamples) {
            const Sample& a = recent.front();
            bool same = true;
            int64_t low = a.rssKiB;
            int64_t high = a.rssKiB;
            for (const Sample& r : recent) {
                same = same && r.threads == a.threads && r.fds == a.fds && r.sockets == a.sockets;
                low = std::min(low, r.rssKiB);
                high = std::max(high, r.rssKiB);
            }
            if (same && high - low < KRssJitterKiB) {
                *settledMs = elapsedMs;
                return s;
            }
        }
        if (elapsedMs >= KSettleMaxMs) {
            *settledMs = -1;
            return s;
        }
    }
}

// A well-behaved client with the raw encoding: version 3.8, security None,
// shared, then one whole-screen request, until updates have covered the
// screen's area. False with *error naming the step that failed.
class FrameProbe {
public:
    bool run(int port, std::string* error) {
        mDeadline = monotonicNs() + int64_t(KProbeTimeoutMs) * 1'000'000;
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (mFd < 0) return fail(error, std::string("socket: ") + std::strerror(errno));
        const bool ok = talk(port, error);
        ::close(mFd);
        mFd = -1;
        return ok;
    }

private:
    bool talk(int port, std::string* error) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        if (::connect(mFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
            errno != EINPROGRESS) {
            return fail(error, std::string("connect: ") + std::strerror(errno));
        }
        uint8_t version[12];
        if (!readExact(version, sizeof version)) return fail(error, "version: " + mWhy);
        if (std::memcmp(version, "RFB 003.", 8) != 0) return fail(error, "version: not an RFB greeting");
        if (!writeAll("RFB 003.008\n", 12)) return fail(error, "version reply: " + mWhy);
        uint8_t count = 0;
        if (!readExact(&count, 1)) return fail(error, "security types: " + mWhy);
        if (count == 0) return fail(error, "security types: the server refused the connection");
        std::vector<uint8_t> types(count);
        if (!readExact(types.data(), count)) return fail(error, "security types: " + mWhy);
        if (std::find(types.begin(), types.end(), uint8_t(1)) == types.end()) {
            return fail(error, "security types: None not offered");
        }
        const uint8_t none = 1;
        if (!writeAll(&none, 1)) return fail(error, "security choice: " + mWhy);
        uint8_t result[4];
        if (!readExact(result, 4)) return fail(error, "security result: " + mWhy);
        if (be32(result) != 0) return fail(error, "security result: failed");
        const uint8_t shared = 1;
        if (!writeAll(&shared, 1)) return fail(error, "client init: " + mWhy);
        uint8_t init[24];
        if (!readExact(init, sizeof init)) return fail(error, "server init: " + mWhy);
        const int width = be16(init);
        const int height = be16(init + 2);
        const int bytesPerPixel = init[4] / 8;
        if (bytesPerPixel < 1 || width < 1 || height < 1)
            return fail(error, "server init: bad size or format");
        if (be32(init + 20) > 4096) return fail(error, "server init: name too long");
        std::vector<uint8_t> name(be32(init + 20));
        if (!readExact(name.data(), name.size())) return fail(error, "server init: " + mWhy);

        // SetEncodings [raw], then an incremental-off request for the whole screen.
        const uint8_t encodings[8] = {2, 0, 0, 1, 0, 0, 0, 0};
        const uint8_t request[10] = {
            3, 0, 0, 0, 0, 0, uint8_t(width >> 8), uint8_t(width), uint8_t(height >> 8), uint8_t(height)};
        if (!writeAll(encodings, sizeof encodings) || !writeAll(request, sizeof request)) {
            return fail(error, "request: " + mWhy);
        }
        const int64_t screen = int64_t(width) * height;
        int64_t covered = 0;
        std::vector<uint8_t> pixels;
        while (covered < screen) {
            uint8_t type = 0;
            if (!readExact(&type, 1)) return fail(error, "update: " + mWhy);
            if (type == 0) {
                uint8_t head[3];
                if (!readExact(head, 3)) return fail(error, "update: " + mWhy);
                for (int r = be16(head + 1); r > 0; --r) {
                    uint8_t rect[12];
                    if (!readExact(rect, 12)) return fail(error, "rectangle: " + mWhy);
                    const int w = be16(rect + 4);
                    const int h = be16(rect + 6);
                    if (be32(rect + 8) != 0) return fail(error, "rectangle: an encoding other than raw");
                    pixels.resize(size_t(w) * size_t(h) * size_t(bytesPerPixel));
                    if (!readExact(pixels.data(), pixels.size())) return fail(error, "pixels: " + mWhy);
                    covered += int64_t(w) * h;
                }
            } else if (type == 2) {  // bell
            } else if (type == 3) {  // server cut text
                uint8_t head[7];
                if (!readExact(head, 7)) return fail(error, "cut text: " + mWhy);
                if (be32(head + 3) > (1u << 20)) return fail(error, "cut text: too long");
                std::vector<uint8_t> text(be32(head + 3));
                if (!readExact(text.data(), text.size())) return fail(error, "cut text: " + mWhy);
            } else {
                return fail(error, "update: unexpected message type " + std::to_string(type));
            }
        }
        return true;
    }

    static int be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
    static uint32_t be32(const uint8_t* p) {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }

    bool waitFor(short events) {
        const int left = int((mDeadline - monotonicNs()) / 1'000'000);
        if (left <= 0) {
            mWhy = "timed out";
            return false;
        }
        pollfd p{mFd, events, 0};
        if (::poll(&p, 1, left) <= 0) {
            mWhy = "timed out";
            return false;
        }
        return true;
    }

    bool readExact(void* data, size_t n) {
        auto* out = static_cast<uint8_t*>(data);
        while (n > 0) {
            const ssize_t got = ::recv(mFd, out, n, 0);
            if (got > 0) {
                out += got;
                n -= size_t(got);
            } else if (got == 0) {
                mWhy = "closed by the server";
                return false;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                if (!waitFor(POLLIN)) return false;
            } else {
                mWhy = std::strerror(errno);
                return false;
            }
        }
        return true;
    }

    bool writeAll(const void* data, size_t n) {
        auto* in = static_cast<const uint8_t*>(data);
        while (n > 0) {
            const ssize_t put = ::send(mFd, in, n, MSG_NOSIGNAL);
            if (put > 0) {
                in += put;
                n -= size_t(put);
            } else if (put < 0 &&
                       (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOTCONN)) {
                if (!waitFor(POLLOUT)) return false;
            } else {
                mWhy = put < 0 ? std::strerror(errno) : "nothing written";
                return false;
            }
        }
        return true;
    }

    static bool fail(std::string* error, const std::string& why) {
        *error = why;
        return false;
    }

    int mFd = -1;
    int64_t mDeadline = 0;
    std::string mWhy;  // why the last read or write failed
};

// The full path of a program found on PATH; empty when there is none.
std::string findOnPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::string exitText(int status) {
    if (status < 0) return "still running";
    if (status > 128)
        return "ended by signal " + std::to_string(status - 128) + " (" + strsignal(status - 128) + ")";
    return "exited with status " + std::to_string(status);
}

std::string kib(int64_t v) {
    return v < 0 ? "-" : std::to_string(v);
}

std::string settledNote(int settledMs) {
    return settledMs < 0 ? "(did not settle)" : "(settled in " + std::to_string(settledMs) + " ms)";
}

void printSample(const std::string& label, const Sample& s, const std::string& note) {
    if (!s.ok) {
        std::printf("  %-26s %8s %8s %8s %10s %10s   (process gone)\n", label.c_str(), "-", "-", "-", "-",
                    "-");
        return;
    }
    std::printf("  %-26s %8d %8d %8d %10s %10s   %s\n", label.c_str(), s.threads, s.fds, s.sockets,
                kib(s.rssKiB).c_str(), kib(s.pssKiB).c_str(), note.c_str());
}

std::string perText(int64_t delta, int per) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(delta) / per);
    return text;
}

// Growth from base to loaded divided by per.
void printCost(const char* label, const Sample& base, const Sample& loaded, int per) {
    if (!base.ok || !loaded.ok || per <= 0) {
        std::printf("  %-26s %8s %8s %8s %10s %10s\n", label, "-", "-", "-", "-", "-");
        return;
    }
    const bool pss = base.pssKiB >= 0 && loaded.pssKiB >= 0;
    std::printf("  %-26s %8s %8s %8s %10s %10s\n", label, perText(loaded.threads - base.threads, per).c_str(),
                perText(loaded.fds - base.fds, per).c_str(),
                perText(loaded.sockets - base.sockets, per).c_str(),
                perText(loaded.rssKiB - base.rssKiB, per).c_str(),
                pss ? perText(loaded.pssKiB - base.pssKiB, per).c_str() : "-");
}

// The log's last few lines that are not blank: why the engine ended.
void printLogTail(const std::string& log) {
    std::istringstream lines(log);
    std::vector<std::string> tail;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        tail.push_back(line);
        if (tail.size() > 4) tail.erase(tail.begin());
    }
    for (const std::string& l : tail)
        std::printf("    | %s\n", l.substr(0, 160).c_str());
}

// Counts log lines holding the text.
int countLines(const std::string& log, const char* text) {
    std::istringstream lines(log);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

// One round: start, warm up, baseline, idle connections, fresh client, close,
// and print. False when the engine could not be started at all.
bool runRound(const Options& o, int connections, const std::string& nofile, const std::string& dir) {
    std::string error;
    const int port = freeLoopbackPort(&error);
    if (port < 0) {
        std::printf("%s %s\n", KTag, error.c_str());
        return false;
    }
    std::vector<std::string> args;
    if (!nofile.empty()) {
        const std::string prlimit = findOnPath("prlimit");
        if (prlimit.empty()) {
            std::printf("%s prlimit not found: the limited round is skipped\n", KTag);
            return false;
        }
        // prlimit sets the limit on itself and then runs the engine in its place: same pid.
        args = {prlimit, "--nofile=" + nofile, "--"};
    }
    args.insert(args.end(), {o.server, "--test-pattern", "-p", std::to_string(port)});
    const std::string log =
        dir + "/tavro-" + (nofile.empty() ? std::string("unlimited") : "nofile-" + nofile) + ".log";

    std::printf("Round: %d idle connections, engine descriptor limit %s\n", connections,
                nofile.empty() ? "as inherited" : ("prlimit --nofile=" + nofile).c_str());
    ChildProcess server;
    if (!server.start(args, log, &error) || !waitForListen(server, port, KListenTimeoutMs, &error)) {
        std::printf("%s start: %s\n", KTag, error.c_str());
        printLogTail(server.log());
        return false;
    }
    const pid_t pid = server.pid();
    {
        std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
        std::string line;
        while (std::getline(limits, line)) {
            if (line.rfind("Max open files", 0) == 0) std::printf("  engine: %s\n", line.c_str());
        }
    }

    FrameProbe warmUp;
    std::string warmError;
    const bool warmOk = warmUp.run(port, &warmError);
    int baseMs = 0;
    const Sample base = settle(pid, nullptr, &baseMs);
    if (!base.ok) {
        std::printf("  engine: %s before the baseline\n", exitText(server.terminate()).c_str());
        printLogTail(server.log());
        std::printf("  log: %s\n\n", log.c_str());
        return false;
    }

    IdleClients clients;
    const int64_t openStart = monotonicNs();
    Sample peak = base;  // the reading with the most server sockets while opening
    clients.open(port, connections, [&peak, pid] {
        const Sample s = readSample(pid);
        if (s.ok && s.sockets > peak.sockets) peak = s;
    });
    const int openMs = int((monotonicNs() - openStart) / 1'000'000);
    int loadedMs = 0;
    const Sample loaded = settle(pid, &clients, &loadedMs);
    const int open = clients.count(IdleClients::State::Open);
    const int greeted = clients.greeted();
    const int greetedOpen = clients.greetedOpen();
    const int connecting = clients.count(IdleClients::State::Connecting);
    const int closed = clients.count(IdleClients::State::Closed);
    const int refused = clients.count(IdleClients::State::Refused);
    const int held = loaded.ok ? std::max(0, loaded.sockets - base.sockets) : 0;

    FrameProbe fresh;
    std::string freshError;
    const bool freshOk = server.running() && fresh.run(port, &freshError);
    clients.closeAll();
    int afterMs = 0;
    const Sample after = settle(pid, nullptr, &afterMs);
    const bool alive = server.running();

    std::printf("  %-26s %8s %8s %8s %10s %10s\n", "", "threads", "fds", "sockets", "RSS KiB", "Pss KiB");
    printSample("baseline", base, settledNote(baseMs));
    printSample("most held while opening", peak, "");
    printSample("with " + std::to_string(connections) + " idle", loaded, settledNote(loadedMs));
    printSample("after closing them", after, settledNote(afterMs));
    if (loaded.ok) {
        printCost("per connection held", base, loaded, held);
        printCost("per connection opened", base, loaded, connections);
    } else {
        printCost("per connection at peak", base, peak, peak.sockets - base.sockets);
    }
    std::printf(
        "  connections: %d opened in %d ms, %d greeted by the server; now %d open and greeted, %d open "
        "but never greeted, %d closed by the server, %d refused, %d still connecting; the server holds %d\n",
        connections, openMs, greeted, greetedOpen, open - greetedOpen, closed, refused, connecting, held);
    const std::string freshText = freshOk            ? "got a whole frame"
                                  : server.running() ? "failed (" + freshError + ")"
                                                     : "failed (engine gone)";
    std::printf("  well-behaved client: warm-up %s; with the idle connections open %s\n",
                warmOk ? "got a whole frame" : ("failed (" + warmError + ")").c_str(), freshText.c_str());
    const std::string text = server.log();
    const int status = server.terminate();
    std::printf("  engine: %s\n",
                alive ? "still running at the end" : ("ended: " + exitText(status)).c_str());
    const int tooMany = countLines(text, "Too many open files");
    if (tooMany > 0) std::printf("  log: %d line(s) with \"Too many open files\"\n", tooMany);
    if (!alive) printLogTail(text);
    std::printf("  log: %s\n\n", log.c_str());
    std::fflush(stdout);
    return true;
}

bool parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--server") {
            o->server = value;
        } else if (arg == "--connections" || arg == "--limited-connections") {
            const int n = std::atoi(value.c_str());
            if (n < 1 || n > 5000) return false;
            (arg == "--connections" ? o->connections : o->limitedConnections) = n;
        } else if (arg == "--nofile") {
            o->nofile = value == "none" ? "" : value;
        } else {
            return false;
        }
    }
    return !o->server.empty();
}

}  // namespace
}  // namespace Tavro::E2e

int main(int argc, char** argv) {
    using namespace Tavro::E2e;
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: bench_idle_connections [--server PATH] [--connections N] "
                     "[--limited-connections M] [--nofile LIMIT|none]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // The idle clients need a descriptor each on this side too.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    char dirName[] = "/tmp/tavro-idle-connections-XXXXXX";
    if (!mkdtemp(dirName)) {
        std::fprintf(stderr, "%s start: cannot make a scratch folder\n", KTag);
        return 1;
    }
    std::printf(
        "TavroServer: %s\n"
        "Idle connections to 127.0.0.1 send nothing. Figures from /proc once they settle (unchanged for\n"
        "%d readings %d ms apart, at most %d ms). Held: distinct server sockets gained over baseline.\n\n",
        o.server.c_str(), KSettleSamples, KSampleMs, KSettleMaxMs);
    bool started = runRound(o, o.connections, "", dirName);
    if (!o.nofile.empty()) started = runRound(o, o.limitedConnections, o.nofile, dirName) && started;
    return started ? 0 : 1;
}
