// bench_chatter_lockout: how long a newcomer waits for its picture while
// strangers hold every session of TavroServer and chatter, and what they cost
// the engine.
//
// The engine runs on its test pattern on a free port. One client takes a
// whole frame first (one-time set-up is not counted) and the baseline is
// read: threads (entries of /proc/PID/task), open descriptors (entries of
// /proc/PID/fd) and resident memory (VmRSS). Then 32 strangers, connecting
// from 127.0.0.2 to 127.0.0.9, finish their setup, read their first update
// and from then on send one 8-byte SetEncodings every 5 s each (a stranger
// ended by the engine connects again at once). A newcomer from 127.0.0.1
// knocks every 250 ms until it holds a picture; the time from its first
// knock is printed with the figures at the peak (sampled while the strangers
// chatter) and after the strangers left (once threads and descriptors have
// held still for 300 ms).
//
// Usage: bench_chatter_lockout [--server PATH] [--vy] [--seconds S]
// --server defaults to the TavroServer built beside the benchmark. --vy runs
// the engine in the tablet's mode, and the whole benchmark in a network
// namespace of its own (unshare -rn), where its LAN beacon reaches nothing.
// The newcomer gives up after S seconds (default 60). Loopback only. Not run
// by ctest.

#include "tests/e2e/HostileConnection.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/support/TabletClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {
namespace {

using testing::TabletClient;
using Clock = std::chrono::steady_clock;

constexpr int KStrangers = 32;
constexpr int KAddresses = 8;
constexpr int KChatterMs = 5'000;
constexpr int KKnockMs = 250;
constexpr int KClientTimeoutMs = 5'000;
constexpr int KListenMs = 10'000;
constexpr int KSettleMs = 300;
constexpr int KSettleDeadlineMs = 15'000;

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct Figures {
    int threads = 0;
    int descriptors = 0;
    int64_t rssKiB = 0;
};

int entries(const std::string& folder) {
    std::error_code error;
    int n = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        ++n;
    return n;
}

bool readFigures(pid_t pid, Figures* out) {
    ProcFigures proc;
    if (!readProcFigures(pid, &proc, nullptr)) return false;
    const std::string base = "/proc/" + std::to_string(pid);
    *out = Figures{entries(base + "/task"), entries(base + "/fd"), proc.rssKiB};
    return out->threads > 0;
}

void printFigures(const char* when, const Figures& f) {
    std::printf("  %-9s threads %4d  descriptors %4d  resident %7.1f MiB\n", when, f.threads, f.descriptors,
                double(f.rssKiB) / 1024);
}

// A client of the mode from source that has read its first update, or null.
std::unique_ptr<TabletClient> connectClient(uint16_t port, const char* source, bool tablet) {
    std::unique_ptr<Connection> link = Connection::open(port, source);
    if (!link) return nullptr;
    auto client = std::make_unique<TabletClient>(KClientTimeoutMs);
    client->setTransport(std::move(link));
    client->setLittleEndian(tablet);
    TabletClient::Update update;
    const std::vector<int32_t> encodings =
        tablet ? TabletClient::tabletEncodings({0}) : std::vector<int32_t>{0};
    if (!client->handshake(tablet ? TabletClient::KInitLandscape : TabletClient::KInitShared) ||
        !client->setEncodings(encodings) || !client->requestScreen(false) || !client->waitForUpdate(&update))
        return nullptr;
    return client;
}

// Threads and descriptors once they held still for KSettleMs.
bool settle(pid_t pid, Figures* out) {
    Figures last;
    if (!readFigures(pid, &last)) return false;
    auto still = Clock::now();
    const auto start = Clock::now();
    while (msSince(start) < KSettleDeadlineMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Figures now;
        if (!readFigures(pid, &now)) return false;
        if (now.threads != last.threads || now.descriptors != last.descriptors) still = Clock::now();
        last = now;
        if (msSince(still) >= KSettleMs) break;
    }
    *out = last;
    return true;
}

int run(const std::string& server, bool tablet, int seconds) {
    std::string error;
    const int port = freeLoopbackPort(&error);
    if (port <= 0) {
        std::fprintf(stderr, "no free port: %s\n", error.c_str());
        return 1;
    }
    char scratch[] = "/tmp/tavro-chatter-XXXXXX";
    if (!::mkdtemp(scratch)) return 1;
    ChildProcess engine;
    std::vector<std::string> argv{server, "--test-pattern", "-p", std::to_string(port)};
    if (tablet) argv.push_back("--vy");
    if (!engine.start(argv, std::string(scratch) + "/engine.log", &error) ||
        !waitForListen(engine, port, KListenMs, &error)) {
        std::fprintf(stderr, "the engine did not start: %s\n", error.c_str());
        return 1;
    }
    Figures baseline, peak, after;
    if (!connectClient(uint16_t(port), nullptr, tablet) || !settle(engine.pid(), &baseline)) {
        std::fprintf(stderr, "no first picture\n");
        return 1;
    }
    peak = baseline;
    const auto sample = [&] {
        Figures now;
        if (!readFigures(engine.pid(), &now)) return;
        peak.threads = std::max(peak.threads, now.threads);
        peak.descriptors = std::max(peak.descriptors, now.descriptors);
        peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
    };

    // The strangers, on a thread of their own.
    std::atomic<bool> chatter{true};
    std::atomic<int> admitted{0}, ended{0};
    std::thread strangers([&] {
        struct Stranger {
            std::unique_ptr<TabletClient> client;
            std::string address;
            Clock::time_point last;
        };
        std::vector<Stranger> all(KStrangers);
        for (int i = 0; i < KStrangers; ++i)
            all[size_t(i)].address = "127.0.0." + std::to_string(2 + i % KAddresses);
        while (chatter) {
            for (Stranger& s : all) {
                if (!chatter) break;
                if (!s.client) {
                    s.client = connectClient(uint16_t(port), s.address.c_str(), tablet);
                    s.last = Clock::now();
                    if (s.client) ++admitted;
                } else if (msSince(s.last) >= KChatterMs) {
                    s.last = Clock::now();
                    if (!s.client->setEncodings({0})) {
                        s.client.reset();
                        ++ended;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(KKnockMs));
        }
    });
    const auto filled = Clock::now();
    while (admitted < KStrangers && msSince(filled) < seconds * 1000) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const auto start = Clock::now();
    std::unique_ptr<TabletClient> newcomer;
    int knocks = 0;
    while (!newcomer && msSince(start) < seconds * 1000) {
        ++knocks;
        newcomer = connectClient(uint16_t(port), "127.0.0.1", tablet);
        sample();
        if (!newcomer) std::this_thread::sleep_for(std::chrono::milliseconds(KKnockMs));
    }
    const int64_t waited = msSince(start);
    chatter = false;
    strangers.join();
    newcomer.reset();
    settle(engine.pid(), &after);

    std::printf(
        "chatter lockout (%s mode): %d strangers from %d addresses, a SetEncodings each every %d ms\n",
        tablet ? "tablet" : "standard", KStrangers, KAddresses, KChatterMs);
    if (newcomer || waited < seconds * 1000)
        std::printf("  newcomer's picture after %lld ms (%d knocks)\n", static_cast<long long>(waited),
                    knocks);
    else
        std::printf("  newcomer refused for %d s (%d knocks)\n", seconds, knocks);
    std::printf("  stranger sessions admitted %d, found ended by their next SetEncodings %d\n",
                admitted.load(), ended.load());
    printFigures("baseline", baseline);
    printFigures("peak", peak);
    printFigures("after", after);
    engine.terminate();
    std::filesystem::remove_all(scratch);
    return 0;
}

}  // namespace
}  // namespace Tavro::E2e

int main(int argc, char** argv) {
    std::string server;
#ifdef TAVRO_SERVER_BIN
    server = TAVRO_SERVER_BIN;
#endif
    bool tablet = false;
    int seconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
            server = argv[++i];
        } else if (std::strcmp(argv[i], "--vy") == 0) {
            tablet = true;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--server PATH] [--vy] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    if (server.empty()) {
        std::fprintf(stderr, "no TavroServer: give --server PATH\n");
        return 2;
    }
    // The tablet's mode announces itself on the LAN: it runs only in a
    // network of its own.
    if (tablet && !std::getenv("TAVRO_BENCH_OWN_NETWORK")) {
        ::setenv("TAVRO_BENCH_OWN_NETWORK", "1", 1);
        char self[4096] = {};
        if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
        argv[0] = self;
        std::vector<char*> args{
            const_cast<char*>("unshare"), const_cast<char*>("-rn"),
            const_cast<char*>("--"),      const_cast<char*>("sh"),
            const_cast<char*>("-c"),      const_cast<char*>("ip link set lo up && exec \"$0\" \"$@\"")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("unshare", args.data());
        std::perror("unshare");
        return 1;
    }
    return Tavro::E2e::run(server, tablet, seconds);
}
