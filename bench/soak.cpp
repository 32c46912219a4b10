// bench_soak: the engine program under an hour of mixed traffic, with its
// memory followed the whole time.
//
// The engine runs in the tablet's mode on its test pattern (it changes the
// whole picture ten times a second), beside the real audio broker, in a
// simulated world and a network namespace of the bench's own (the tablet's
// mode announces itself on every interface). Four kinds of client come and
// go at once, each on its own thread:
//   - a viewer that keeps an incremental request outstanding and reads every
//     update, for 20 to 120 s at a time, with a different encoding each time;
//   - short visits every 0.5 to 3 s: handshake, a whole screen or two in a
//     random choice of encodings, a little input, then a close or a reset;
//   - the fuzzers' traffic: handshakes and bursts of client messages drawn
//     by the randomised tests' generator (ClientMessageFuzz.h), some damaged,
//     on connections that read what comes back and then vanish;
//   - a microphone: an Opus stream of 20 s, a pause, again, each on a fresh
//     connection.
// Every 5 s the bench reads the engine's resident memory (VmRSS), resident
// anonymous memory (RssAnon: the heap, stacks and private mappings, shared
// libraries and the frame segment left out), threads and descriptors from
// /proc. It prints a line a minute, the figures after the warm-up and at 5,
// 30 and 60 minutes (those the run reaches), the anonymous memory's slope
// after the warm-up, and, once every client has left, the memory the engine
// keeps.
//
// Usage: bench_soak [--minutes N] [--size WxH] [--seed S] [--server PATH]
//                   [--under "PROGRAM ARGS"] [--mappings N]
// --minutes: length of the traffic (default 60). --server: another
// TavroServer build. --under: runs the engine under another program, for
// example --under "heaptrack -o /tmp/soak" to see what holds the memory (the
// figures are then read from the engine process under it). --mappings N
// lists, once the clients have gone, the N mappings holding the most
// anonymous memory (from /proc/PID/smaps). Not run by ctest.

#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/audio/OpusFixtures.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/support/ClientMessageFuzz.h"
#include "tests/support/FuzzSeed.h"
#include "tests/support/TabletClient.h"
#include "tests/support/TabletPayload.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::Soak {
namespace {

using E2e::ChildProcess;
using testing::FuzzRandom;
using testing::TabletClient;
using Clock = std::chrono::steady_clock;
namespace P = testing::TabletPayload;

constexpr char KTag[] = "[soak]";
constexpr const char* KInsideVariable = "TAVRO_SOAK_OWN_NETWORK";
constexpr int KListenMs = 15'000;
constexpr int KSampleSeconds = 5;
constexpr int KClientTimeoutMs = 5'000;
constexpr int KMicStreamSeconds = 20;
constexpr int KSettleMs = 30'000;  // sessions wind down within this once the clients stop
constexpr int64_t KPrintedFailures = 10;
// Once the clients have gone, the engine's memory counts as steady when it
// moved by at most KSteadyKiB for KQuietMs (past the engine's own delays
// before it gives back the capture and the allocator's free pages).
constexpr int KQuietMs = 5'000;
constexpr int64_t KSteadyKiB = 64;

// SIGINT or SIGTERM: the run ends early, with its figures (a number: the
// signal). The outer process passes its signals on to the run.
volatile std::sig_atomic_t gInterrupted = 0;
volatile std::sig_atomic_t gRunPid = 0;

void onSignal(int signal) {
    gInterrupted = signal;
    if (gRunPid > 0) ::kill(pid_t(gRunPid), signal);
}

#ifdef TAVRO_SERVER_BIN
constexpr const char* KTavroServer = TAVRO_SERVER_BIN;
#else
constexpr const char* KTavroServer = nullptr;
#endif

struct Options {
    double minutes = 60;
    int width = 1584, height = 1184;
    uint64_t seed = 0;  // 0: from the clock
    std::string server;
    std::vector<std::string> under;
    int mappings = 0;
};

// What the clients did; any thread adds.
struct Counts {
    std::atomic<int64_t> viewerUpdates{0}, visits{0}, visitUpdates{0}, fuzzConnections{0}, fuzzBytes{0},
        micStreams{0}, micFrames{0}, failures{0};

    // Counts a client that did not get what it asked for; the first few are
    // printed with the reason.
    void fail(const char* who, const std::string& why) {
        if (failures.fetch_add(1) < KPrintedFailures) {
            std::printf("%s %s: %s\n", KTag, who, why.c_str());
            std::fflush(stdout);
        }
    }
};

struct Sample {
    double minute = 0;
    int64_t rssKiB = 0, anonKiB = 0;
    int threads = 0, descriptors = 0;
};

// ---- the engine process ------------------------------------------------------

// The engine itself: the child, or under --under the process beneath it
// that runs the engine's binary.
pid_t findEngine(pid_t child, const std::string& binary) {
    std::error_code ignored;
    const std::string wanted = std::filesystem::canonical(binary, ignored).string();
    auto exeOf = [](pid_t pid) {
        std::error_code e;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", e).string();
    };
    if (exeOf(child) == wanted) return child;
    // A process that ends while its stat file is read reads as empty (getline
    // takes the failed read as the end; a stream buffer iterator throws).
    auto parentOf = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (close == std::string::npos) return pid_t(-1);
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = -1;
        rest >> state >> parent;
        return parent;
    };
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    pid_t found = -1;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = pid_t(std::atoi(entry->d_name));
        if (pid <= 0 || exeOf(pid) != wanted) continue;
        for (pid_t up = parentOf(pid); up > 1; up = parentOf(up)) {
            if (up == child) {
                found = pid;
                break;
            }
        }
        if (found > 0) break;
    }
    ::closedir(proc);
    return found;
}

bool readSample(pid_t pid, double minute, Sample* out) {
    E2e::ProcFigures figures;
    if (!E2e::readProcFigures(pid, &figures, nullptr)) return false;
    out->minute = minute;
    out->rssKiB = figures.rssKiB;
    out->anonKiB = figures.anonKiB;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) out->threads = std::atoi(line.c_str() + 8);
    int fds = 0;
    std::error_code e;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e);
         !e && it != std::filesystem::directory_iterator(); it.increment(e))
        ++fds;
    out->descriptors = fds;
    return true;
}

double mib(int64_t kib) {
    return double(kib) / 1024.0;
}

void printSample(const char* label, const Sample& s) {
    std::printf("%-22s %6.1f min  rss %7.1f MiB  anon %7.1f MiB  threads %3d  descriptors %3d\n", label,
                s.minute, mib(s.rssKiB), mib(s.anonKiB), s.threads, s.descriptors);
    std::fflush(stdout);
}

// Least-squares slope of anon over the samples from `from` minutes on, MiB
// a minute.
double anonSlope(const std::vector<Sample>& samples, double from) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Sample& s : samples) {
        if (s.minute < from) continue;
        const double y = mib(s.anonKiB);
        n += 1, sx += s.minute, sy += y, sxx += s.minute * s.minute, sxy += s.minute * y;
    }
    const double d = n * sxx - sx * sx;
    return n >= 2 && d > 0 ? (n * sxy - sx * sy) / d : 0;
}

// The lowest anon of each whole minute from `from` on, at the minute's end:
// what stays when the sessions of the moment hold least, so a creep shows
// through the coming and going of sessions.
std::vector<Sample> minuteFloors(const std::vector<Sample>& samples, double from) {
    std::vector<Sample> floors;
    for (const Sample& s : samples) {
        if (s.minute < from) continue;
        const int minute = int(s.minute - from);
        if (floors.size() <= size_t(minute)) {
            Sample none;
            none.anonKiB = INT64_MAX;
            floors.resize(size_t(minute) + 1, none);
        }
        Sample& f = floors[size_t(minute)];
        f.minute = from + minute + 1;
        f.anonKiB = std::min(f.anonKiB, s.anonKiB);
    }
    // The last minute counts only when whole.
    if (!floors.empty() && samples.back().minute < floors.back().minute - 1e-9) floors.pop_back();
    return floors;
}

// The count mappings of pid holding the most anonymous memory, largest
// first: resident anonymous KiB, size, permissions and name.
void printMappings(pid_t pid, int count) {
    struct Mapping {
        std::string line;  // the smaps header: range, permissions, offset, device, inode, name
        int64_t anonKiB = 0;
    };
    std::vector<Mapping> mappings;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    for (std::string line; std::getline(smaps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') < line.find(' ')) {
            mappings.push_back({line, 0});
        } else if (!mappings.empty() && line.rfind("Anonymous:", 0) == 0) {
            mappings.back().anonKiB = std::atoll(line.c_str() + 10);
        }
    }
    std::sort(mappings.begin(), mappings.end(),
              [](const Mapping& a, const Mapping& b) { return a.anonKiB > b.anonKiB; });
    std::printf("the %d mappings with the most anonymous memory:\n", count);
    for (int i = 0; i < count && i < int(mappings.size()) && mappings[size_t(i)].anonKiB > 0; ++i) {
        std::istringstream fields(mappings[size_t(i)].line);
        std::string range, permissions, offset, device, inode, name;
        fields >> range >> permissions >> offset >> device >> inode >> name;
        const size_t dash = range.find('-');
        const uint64_t size = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16) -
                              std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
        std::printf("  %8lld KiB of %8llu KiB  %s  %s\n", (long long)mappings[size_t(i)].anonKiB,
                    (unsigned long long)(size / 1024), permissions.c_str(),
                    name.empty() ? "(anonymous)" : name.c_str());
    }
}

// ---- clients -------------------------------------------------------------------

// A client thread's pause that ends at once when the run stops.
bool waitOrStop(const std::atomic<bool>& stop, std::chrono::milliseconds length) {
    const auto until = Clock::now() + length;
    while (!stop.load() && Clock::now() < until)
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    return !stop.load();
}

// Encoding lists a client may ask for, with the tablet's extensions.
std::vector<int32_t> drawEncodings(FuzzRandom& r) {
    // No Hextile or ZlibHex: the client's decoder follows Hextile only in a
    // recorded stream (the fuzzers' traffic asks for both).
    static const std::vector<int32_t> KChoices[] = {{21}, {25, 26, 27, 28}, {16},    {6}, {4},
                                                    {0},  {21, 16},         {30, 21}};
    return TabletClient::tabletEncodings(r.pick(KChoices));
}

bool connectClient(TabletClient& client, uint16_t port, FuzzRandom& r) {
    const uint8_t flags = r.chance(50) ? TabletClient::KInitLandscape : TabletClient::KInitPortraitTablet;
    return client.connectTo(port) && client.handshake(flags) && client.setEncodings(drawEncodings(r));
}

// One viewer at a time, each staying 20 to 120 s.
void viewer(uint16_t port, uint64_t seed, const std::atomic<bool>& stop, Counts& counts) {
    FuzzRandom r(seed);
    while (!stop.load()) {
        TabletClient client(KClientTimeoutMs);
        const auto until = Clock::now() + std::chrono::seconds(r.range(20, 120));
        bool ok = connectClient(client, port, r) && client.requestScreen(false);
        TabletClient::Update update;
        while (ok && !stop.load() && Clock::now() < until) {
            ok = client.waitForUpdate(&update) && client.requestScreen(true);
            if (ok) ++counts.viewerUpdates;
        }
        if (!ok) counts.fail("viewer", client.error());
        r.chance(50) ? client.close() : client.abort();
        if (!ok && !waitOrStop(stop, std::chrono::seconds(1))) break;
    }
}

// Short visits: a screen or two, a little input, gone.
void visitor(uint16_t port, uint64_t seed, const std::atomic<bool>& stop, Counts& counts) {
    FuzzRandom r(seed);
    while (waitOrStop(stop, std::chrono::milliseconds(r.range(500, 3000)))) {
        TabletClient client(KClientTimeoutMs);
        bool ok = connectClient(client, port, r) && client.requestScreen(false);
        TabletClient::Update update;
        for (int i = 0, n = int(r.range(1, 3)); ok && i < n; ++i) {
            ok = client.waitForUpdate(&update) && (i + 1 == n || client.requestScreen(r.chance(50)));
            if (ok) ++counts.visitUpdates;
        }
        if (ok && r.chance(50)) {
            const uint16_t x = uint16_t(r.below(uint32_t(client.width()) + 1));
            const uint16_t y = uint16_t(r.below(uint32_t(client.height()) + 1));
            ok = client.pointerEvent(1, x, y) && client.pointerEvent(0, x, y) && client.keyEvent(1, 0x61) &&
                 client.keyEvent(0, 0x61) && client.cutText("soak " + std::to_string(r.next()));
        }
        ++counts.visits;
        if (!ok) counts.fail("visit", client.error());
        r.chance(70) ? client.close() : client.abort();
    }
}

// A loopback connection that writes all of out while reading whatever
// arrives, then keeps reading for lingerMs; closed with a reset when abort.
int64_t fuzzConnection(uint16_t port, const std::vector<uint8_t>& out, int lingerMs, bool abort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int64_t received = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    size_t sent = 0;
    auto lingerEnd = Clock::time_point::max();
    const auto hardEnd = Clock::now() + std::chrono::seconds(20);
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        if (sent == out.size() && lingerEnd == Clock::time_point::max())
            lingerEnd = Clock::now() + std::chrono::milliseconds(lingerMs);
        const auto now = Clock::now();
        if (now >= lingerEnd || now >= hardEnd) break;
        pollfd p{fd, short(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 20) < 0) break;
        if (p.revents & POLLIN) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n == 0) break;  // the engine ended the session
            if (n > 0) received += n;
        }
        if (p.revents & (POLLERR | POLLHUP)) break;
        if ((p.revents & POLLOUT) && sent < out.size()) {
            const ssize_t n =
                ::send(fd, out.data() + sent, std::min<size_t>(out.size() - sent, 256 * 1024), MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
            if (n < 0 && errno != EAGAIN) break;
        }
    }
    if (abort) {
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
    return received;
}

// The randomised tests' traffic over TCP: a handshake as a client might send
// it (sometimes damaged), then a burst of drawn messages.
void fuzzer(uint16_t port, int width, int height, uint64_t seed, const std::atomic<bool>& stop,
            Counts& counts) {
    FuzzRandom r(seed);
    testing::MessageGenerator generator(r, true, testing::MessageScreen{width, height});
    while (waitOrStop(stop, std::chrono::milliseconds(r.range(200, 1500)))) {
        bool intact = false;
        std::vector<uint8_t> bytes =
            testing::handshakeBytes(r, generator, true, testing::MessageScreen{width, height}, &intact);
        if (intact) {
            for (int i = 0, n = int(r.range(1, r.chance(20) ? 400 : 40)); i < n; ++i) {
                testing::Message m = generator.make();
                if (r.chance(5)) r.mutate(m.bytes);
                bytes.insert(bytes.end(), m.bytes.begin(), m.bytes.end());
            }
        }
        const int64_t got = fuzzConnection(port, bytes, int(r.range(0, 800)), r.chance(40));
        ++counts.fuzzConnections;
        counts.fuzzBytes += int64_t(bytes.size());
        if (got < 0) counts.fail("fuzz", "cannot connect");
    }
}

// Streams of 20 s from the tablet's microphone, each on its own connection.
void microphone(uint16_t port, const AudioTest::OpusStream& stream, uint64_t seed,
                const std::atomic<bool>& stop, Counts& counts) {
    FuzzRandom r(seed);
    while (!stop.load()) {
        TabletClient client(KClientTimeoutMs);
        TabletClient::Update update;
        testing::TabletEnvelope offer, status;
        bool ok = client.connectTo(port) && client.handshake() &&
                  client.setEncodings(TabletClient::tabletEncodings()) && client.requestScreen(false) &&
                  client.waitForUpdate(&update) &&
                  client.sendEnvelope(TabletClient::KAudioHello, P::audioHello());
        // The engine's own offer of generation 0 (a microphone is there) is
        // not the answer to the hello.
        do {
            ok = ok && client.waitForEnvelope(TabletClient::KAudioOffer, &offer);
        } while (ok && offer.u32(0) == 0);
        const uint32_t generation = ok ? offer.u32(0) : 0;
        ok = ok && client.sendEnvelope(TabletClient::KAudioStart, P::audioStart(generation)) &&
             client.waitForEnvelope(TabletClient::KAudioStatus, &status);
        const auto start = Clock::now();
        const int frames = KMicStreamSeconds * 100;
        for (int i = 0; ok && i < frames && !stop.load(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
            const std::vector<uint8_t>& opus = stream.packets[size_t(i) % stream.packets.size()];
            ok = client.sendEnvelope(TabletClient::KAudioFrame,
                                     P::audioFrame(generation, uint32_t(i), uint64_t(i) * 480, opus));
            if (ok) ++counts.micFrames;
        }
        ok = ok && client.sendEnvelope(TabletClient::KAudioStop, P::audioStop(generation, 0));
        if (ok) ++counts.micStreams;
        if (!ok) counts.fail("microphone", client.error());
        client.close();
        if (!waitOrStop(stop, std::chrono::milliseconds(r.range(3000, 10000)))) break;
    }
}

// ---- the run ---------------------------------------------------------------------

bool parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--minutes") {
            o->minutes = std::atof(value.c_str());
            if (!(o->minutes > 0) || o->minutes > 24 * 60) return false;
        } else if (arg == "--size") {
            if (std::sscanf(value.c_str(), "%dx%d", &o->width, &o->height) != 2 || o->width < 64 ||
                o->height < 64 || o->width > 8192 || o->height > 8192)
                return false;
        } else if (arg == "--seed") {
            o->seed = std::strtoull(value.c_str(), nullptr, 0);
        } else if (arg == "--server") {
            o->server = value;
        } else if (arg == "--mappings") {
            o->mappings = std::atoi(value.c_str());
            if (o->mappings < 0 || o->mappings > 1000) return false;
        } else if (arg == "--under") {
            std::istringstream words(value);
            for (std::string w; words >> w;)
                o->under.push_back(w);
            if (o->under.empty()) return false;
            // The program as a path: ChildProcess starts paths only.
            if (o->under[0].find('/') == std::string::npos) {
                std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
                for (std::string folder; std::getline(path, folder, ':');) {
                    if (::access((folder + "/" + o->under[0]).c_str(), X_OK) == 0) {
                        o->under[0] = folder + "/" + o->under[0];
                        break;
                    }
                }
            }
        } else {
            return false;
        }
    }
    return true;
}

// Runs this program again in a user and network namespace of its own, with
// loopback up, and returns its exit status.
int rerunInOwnNetwork(char** argv) {
    ::setenv(KInsideVariable, "1", 1);
    std::vector<std::string> args{"unshare", "-rn", "--",
                                  "sh",      "-c",  "ip link set lo up && exec \"$0\" \"$@\""};
    std::error_code ignored;
    args.push_back(std::filesystem::read_symlink("/proc/self/exe", ignored).string());
    for (char** a = argv + 1; *a; ++a)
        args.push_back(*a);
    std::vector<char*> raw;
    for (std::string& a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp("unshare", raw.data());
        ::_exit(127);
    }
    if (pid < 0) return 1;
    gRunPid = pid;  // unshare and sh exec, so this becomes the run itself
    int status = 0;
    while (::waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        std::fprintf(stderr, "%s start: cannot enter a network namespace of its own (unshare -rn)\n", KTag);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int run(const Options& o) {
    const std::string server = o.server.empty() ? (KTavroServer ? KTavroServer : "") : o.server;
    if (server.empty()) {
        std::fprintf(stderr, "%s start: TavroServer was not built; name one with --server\n", KTag);
        return 1;
    }
    const uint64_t seed = o.seed ? o.seed : uint64_t(Clock::now().time_since_epoch().count()) & 0xFFFFFFFF;

    // The world: the broker's, with HOME and the runtime folder inside it.
    testing::BrokerWorld world("tavro-soak");
    const std::string home = world.folder() + "/home", runtime = world.folder() + "/run";
    std::filesystem::create_directories(home + "/.config");
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("DISPLAY");
    world.writeManifest(
        {{VY_AUDIO_BROKER_PATH, "com.halvenworks.tavro.audio-broker", std::string(testing::KTeam), false},
         {server, "TavroServer", std::string(testing::KTeam), false}});
    testing::ChildProgram broker(std::vector<std::string>{VY_AUDIO_BROKER_PATH});
    if (!testing::waitForService(KVyAudioServiceName, std::chrono::seconds(10))) {
        std::fprintf(stderr, "%s start: the audio broker did not answer\n", KTag);
        return 1;
    }

    AudioTest::TempDir audio;
    const AudioTest::OpusStream speech = AudioTest::encodeOpus(audio, AudioTest::soxSpeechLike(audio, 10.0),
                                                               "speech", "--bitrate 64 --hard-cbr");
    if (speech.packets.empty()) {
        std::fprintf(stderr, "%s start: sox or opusenc failed\n", KTag);
        return 1;
    }

    std::string error;
    const int port = E2e::freeLoopbackPort(&error);
    std::vector<std::string> args = o.under;
    for (const std::string& a :
         {server, std::string("--port"), std::to_string(port), std::string("--vy"),
          std::string("--test-pattern"), std::to_string(o.width) + "x" + std::to_string(o.height)})
        args.push_back(a);
    ChildProcess engine;
    const std::string log = world.folder() + "/engine.log";
    if (port < 0 || !engine.start(args, log, &error) ||
        !E2e::waitForListen(engine, port, KListenMs, &error)) {
        std::fprintf(stderr, "%s start: %s\n%s\n", KTag, error.c_str(), engine.log().c_str());
        return 1;
    }
    const pid_t pid = findEngine(engine.pid(), server);
    if (pid <= 0) {
        std::fprintf(stderr, "%s start: cannot find the engine's process\n", KTag);
        return 1;
    }
    const double warmUp = std::min(2.0, o.minutes / 3);
    std::printf(
        "TavroServer --vy --test-pattern %dx%d (pid %d%s), %g minutes of traffic, seed %llu.\n"
        "Warm-up %.1f min. Figures from /proc/%d every %d s; anon is RssAnon.\n\n",
        o.width, o.height, int(pid), o.under.empty() ? "" : ", under another program", o.minutes,
        (unsigned long long)seed, warmUp, int(pid), KSampleSeconds);
    std::fflush(stdout);

    Counts counts;
    std::atomic<bool> stop{false};
    const uint16_t p = uint16_t(port);
    std::vector<std::thread> clients;
    clients.emplace_back(viewer, p, seed + 1, std::cref(stop), std::ref(counts));
    clients.emplace_back(visitor, p, seed + 2, std::cref(stop), std::ref(counts));
    clients.emplace_back(fuzzer, p, o.width, o.height, seed + 3, std::cref(stop), std::ref(counts));
    clients.emplace_back(microphone, p, std::cref(speech), seed + 4, std::cref(stop), std::ref(counts));

    std::vector<Sample> samples;
    std::vector<double> milestones{warmUp};
    for (double m : {5.0, 30.0, 60.0})
        if (m > warmUp + 1e-9 && m < o.minutes - 1e-9) milestones.push_back(m);
    milestones.push_back(o.minutes);
    size_t nextMilestone = 0;
    int nextMinute = 1;
    const auto started = Clock::now();
    bool engineRan = true;
    for (;;) {
        const double minute = std::chrono::duration<double>(Clock::now() - started).count() / 60;
        Sample s;
        if (!engine.running() || !readSample(pid, minute, &s)) {
            engineRan = false;
            break;
        }
        samples.push_back(s);
        bool printed = false;
        while (nextMilestone < milestones.size() && minute >= milestones[nextMilestone] - 1e-9) {
            const bool warm = nextMilestone == 0;
            char label[64];
            std::snprintf(label, sizeof label, warm ? "after warm-up" : "at %g min",
                          milestones[nextMilestone]);
            if (!printed) printSample(label, s);
            printed = true;
            ++nextMilestone;
        }
        if (nextMilestone == milestones.size()) break;
        if (gInterrupted) {
            printSample("interrupted", s);
            break;
        }
        if (minute >= nextMinute) {
            if (!printed) printSample("", s);
            std::printf(
                "%22s viewer %lld updates; %lld visits, %lld updates; %lld fuzz connections, %.1f MiB; "
                "%lld mic streams, %lld frames; %lld failures\n",
                "", (long long)counts.viewerUpdates.load(), (long long)counts.visits.load(),
                (long long)counts.visitUpdates.load(), (long long)counts.fuzzConnections.load(),
                double(counts.fuzzBytes.load()) / 1048576, (long long)counts.micStreams.load(),
                (long long)counts.micFrames.load(), (long long)counts.failures.load());
            ++nextMinute;
        }
        std::this_thread::sleep_for(std::chrono::seconds(KSampleSeconds));
    }
    stop = true;
    for (std::thread& t : clients)
        t.join();

    if (!engineRan) {
        int status = -1;
        engine.waitExit(1000, &status);
        std::printf("%s the engine ended during the run (status %d); its log: %s\n%s\n", KTag, status,
                    log.c_str(), engine.log().c_str());
        return 1;
    }
    const std::vector<Sample> floors = minuteFloors(samples, warmUp);
    std::printf("\nanon after the warm-up: slope %+.3f MiB a minute over every sample",
                anonSlope(samples, warmUp));
    if (floors.size() >= 2) {
        std::printf(", %+.3f over the %zu minute floors (%.1f to %.1f MiB)", anonSlope(floors, 0),
                    floors.size(), mib(floors.front().anonKiB), mib(floors.back().anonKiB));
    }
    std::printf("\n");

    // What the engine keeps once the sessions have wound down (threads back
    // to the count before the first client) and its memory has stopped
    // falling for KQuietMs, or the time is up.
    Sample idle;
    const auto settleEnd = Clock::now() + std::chrono::milliseconds(KSettleMs);
    const int idleThreads = samples.front().threads;
    int64_t steadyAnon = -1;
    auto steadySince = Clock::now();
    while (readSample(pid, samples.back().minute, &idle) && Clock::now() < settleEnd) {
        if (idle.threads > idleThreads || std::abs(idle.anonKiB - steadyAnon) > KSteadyKiB) {
            steadyAnon = idle.anonKiB;
            steadySince = Clock::now();
        } else if (Clock::now() - steadySince >= std::chrono::milliseconds(KQuietMs)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    printSample("clients gone", idle);
    if (o.mappings > 0) printMappings(pid, o.mappings);
    std::printf(
        "viewer %lld updates; %lld visits, %lld updates; %lld fuzz connections, %.1f MiB; %lld mic "
        "streams, %lld frames; %lld failures\n",
        (long long)counts.viewerUpdates.load(), (long long)counts.visits.load(),
        (long long)counts.visitUpdates.load(), (long long)counts.fuzzConnections.load(),
        double(counts.fuzzBytes.load()) / 1048576, (long long)counts.micStreams.load(),
        (long long)counts.micFrames.load(), (long long)counts.failures.load());
    // Under another program the engine is asked to end itself, and the
    // program above it ends with it.
    int status = -1;
    if (pid != engine.pid()) {
        ::kill(pid, SIGTERM);
        if (!engine.waitExit(KSettleMs, &status)) status = engine.terminate();
    } else {
        status = engine.terminate();
    }
    std::printf("engine exit status %d\n", status);
    return status == 0 ? 0 : 1;
}

}  // namespace
}  // namespace Tavro::Soak

int main(int argc, char** argv) {
    using namespace Tavro::Soak;
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: bench_soak [--minutes N] [--size WxH] [--seed S] [--server PATH] "
                     "[--under \"PROGRAM ARGS\"] [--mappings N]\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    if (!std::getenv(KInsideVariable)) return rerunInOwnNetwork(argv);
    return run(o);
}
