// bench_peer_compare: TavroServer against the libvncserver peer
// (tavro_peer_server), both serving the test pattern, measured in the same
// run by the same libvncclient client on loopback.
//
// For each pattern size and each encoding, one client asks for the whole
// framebuffer again as soon as the previous full-frame update has ended, for
// --seconds seconds, and the driver reports:
//   - full-frame updates per second;
//   - bytes per update (read from the socket: TCP_INFO less the receive queue);
//   - request-to-complete latency, median and p99: from sending the request
//     to the end of the last rectangle of the full-frame update that follows.
//     The server's frame publication time is not visible to a client, so this
//     stands in for publication-to-last-byte;
//   - server CPU per update (user + system time from /proc/PID/stat);
// and, per server, the peak resident memory (VmHWM) while serving one client
// and, after a reset of the peak, four clients at once, with what each of the
// three further clients added, and its resident anonymous memory (shared
// libraries left out) after the one-client cells and once the four clients
// have left.
//
// Usage: bench_peer_compare [--seconds S] [--rounds N] [--sizes WxH,WxH] [--bpp 32|16]
//                           [--server PATH] [--encodings raw,zrle,...] [--four ENCODING]
// Both servers run side by side, each idle while the other is measured; each
// cell runs against one and then the other, --rounds times (default 1), and
// the best round of each server is printed.
// --bpp 16 makes the client ask for libvncclient's 16-bit layout; --server
// PATH measures another TavroServer build (for before/after figures).
// Encodings are libvncclient names; "tightjpeg" is tight with JPEG at
// quality level 8. Every run is bounded: each cell lasts S seconds (default
// 1.5) and each client gives up after S + 10 seconds. Not run by ctest.

#include "tests/e2e/BenchFigures.h"
#include "tests/e2e/PeerProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {
namespace {

constexpr char KTag[] = "[peer_compare]";
constexpr int KListenTimeoutMs = 15'000;

#ifdef TAVRO_SERVER_BIN
constexpr const char* KTavroServer = TAVRO_SERVER_BIN;
#else
constexpr const char* KTavroServer = nullptr;
#endif
constexpr const char* KPeerServer = TAVRO_PEER_SERVER_BIN;

struct Options {
    double seconds = 1.5;
    std::vector<std::pair<int, int>> sizes{{1584, 1184}, {1920, 1080}};
    std::vector<std::string> encodings{"raw", "corre", "hextile", "zlib", "zrle", "tight", "tightjpeg"};
    std::string four = "raw";
    int rounds = 1;         // runs of each cell per server, the best kept
    int bitsPerPixel = 32;  // the client's pixel size: 32, or 16 (libvncclient's 16-bit layout)
    std::string server;     // TavroServer to measure; empty: the one built beside this program
};

// What one client saw.
struct ClientRun {
    bool ok = false;
    std::string error;
    int64_t updates = 0;  // full-frame updates after the first
    int64_t bytes = 0;    // read for them
    double seconds = 0;
    std::vector<double> latencyMs;
};

// Per-client state reached from libvncclient's callbacks.
struct Coverage {
    std::vector<uint8_t> covered;
    int64_t count = 0;
    bool finished = false;
};

int gTag;  // address used as the client-data tag

void quietLog(const char*, ...) {}

int64_t bytesRead(rfbClient* client) {
    tcp_info info{};
    socklen_t len = sizeof info;
    int queued = 0;
    if (getsockopt(client->sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    if (ioctl(client->sock, SIOCINQ, &queued) != 0) queued = 0;
    return int64_t(info.tcpi_bytes_received) - queued;
}

void gotUpdate(rfbClient* client, int x, int y, int w, int h) {
    auto* c = static_cast<Coverage*>(rfbClientGetClientData(client, &gTag));
    if (x < 0 || y < 0 || w <= 0 || h <= 0) return;
    w = std::min(w, client->width - x);
    h = std::min(h, client->height - y);
    // Pixels not yet covered are counted and then marked, a row at a time
    // with whole-word operations: a per-pixel test made this client the
    // slowest part of a raw run, capping both servers at its own rate. Marks
    // are 0 or 1, so a word's covered pixels are the sum of its bytes.
    for (int row = y; row < y + h; ++row) {
        uint8_t* mark = c->covered.data() + size_t(row) * size_t(client->width) + size_t(x);
        int64_t covered = 0;
        int col = 0;
        for (; col + 8 <= w; col += 8) {
            uint64_t word;
            std::memcpy(&word, mark + col, sizeof word);
            covered += int64_t((word * 0x0101010101010101ull) >> 56);
        }
        for (; col < w; ++col)
            covered += mark[col];
        c->count += w - covered;
        std::memset(mark, 1, size_t(w));
    }
}

void finishedUpdate(rfbClient* client) {
    static_cast<Coverage*>(rfbClientGetClientData(client, &gTag))->finished = true;
}

rfbBool allocFramebuffer(rfbClient* client) {
    auto* c = static_cast<Coverage*>(rfbClientGetClientData(client, &gTag));
    const size_t pixels = size_t(client->width) * size_t(client->height);
    free(client->frameBuffer);
    client->frameBuffer = static_cast<uint8_t*>(calloc(pixels ? pixels : 1, client->format.bitsPerPixel / 8));
    c->covered.assign(pixels, 0);
    c->count = 0;
    return client->frameBuffer ? TRUE : FALSE;
}

// One client for the given time: whole-frame requests back to back.
ClientRun runClient(int port, const std::string& encoding, double seconds, int bitsPerPixel) {
    ClientRun run;
    Coverage coverage;
    rfbClient* client = bitsPerPixel == 16 ? rfbGetClient(5, 3, 2) : rfbGetClient(8, 3, 4);
    free(client->serverHost);  // the library's empty default
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = port;
    const bool jpeg = encoding == "tightjpeg";
    client->appData.encodingsString = jpeg ? "tight" : encoding.c_str();
    client->appData.enableJPEG = jpeg ? TRUE : FALSE;
    if (jpeg) client->appData.qualityLevel = 8;
    // Zlib level 6, the level our Zlib and ZRLE always use.
    client->appData.compressLevel = 6;
    client->appData.shareDesktop = TRUE;
    client->connectTimeout = 10;
    client->readTimeout = 10;
    client->MallocFrameBuffer = allocFramebuffer;
    client->GotFrameBufferUpdate = gotUpdate;
    client->FinishedFrameBufferUpdate = finishedUpdate;
    rfbClientSetClientData(client, &gTag, &coverage);
    if (!rfbInitClient(client, nullptr, nullptr)) {  // frees the client on failure
        run.error = "connect: handshake failed";
        return run;
    }
    const int64_t full = int64_t(client->width) * client->height;
    const int64_t hardEnd = monotonicNs() + int64_t((seconds + 10) * 1e9);
    int64_t start = 0;  // after the first full frame
    int64_t end = 0;
    int64_t startBytes = 0;
    int64_t requestNs = monotonicNs();
    bool pending = true;  // a whole-frame request awaits its update
    bool first = true;
    for (;;) {
        const int64_t now = monotonicNs();
        if (now > hardEnd) {
            run.error = "run: no full frame in time";
            break;
        }
        const int ready = WaitForMessage(client, 100'000);
        if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client))) {
            run.error = "run: connection lost";
            break;
        }
        if (!coverage.finished) continue;
        const int64_t done = monotonicNs();
        const bool whole = coverage.count == full;
        coverage.finished = false;
        coverage.count = 0;
        std::fill(coverage.covered.begin(), coverage.covered.end(), 0);
        if (!whole) continue;
        if (first) {
            first = false;
            start = done;
            startBytes = bytesRead(client);
        } else {
            ++run.updates;
            if (pending) run.latencyMs.push_back(double(done - requestNs) / 1e6);
        }
        pending = false;
        if (double(done - start) / 1e9 >= seconds && !first) {
            end = done;
            run.bytes = bytesRead(client) - startBytes;
            run.ok = run.updates > 0;
            if (!run.ok) run.error = "run: no update after the first";
            break;
        }
        requestNs = monotonicNs();
        pending = true;
        if (!SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, FALSE)) {
            run.error = "run: request failed";
            break;
        }
    }
    run.seconds = end > start ? double(end - start) / 1e9 : 0;
    free(client->frameBuffer);  // ours (allocFramebuffer); the rest is the library's
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);
    return run;
}

struct Cell {
    bool ok = false;
    double updatesPerSecond = 0;
    double bytesPerUpdate = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double cpuMsPerUpdate = 0;
    std::string error;
};

struct ServerFigures {
    bool ran = false;
    std::string error;
    std::vector<Cell> cells;  // one per encoding
    double peakOneMiB = 0;
    double peakFourMiB = 0;
    double anonOneMiB = 0;  // resident anonymous pages after the one-client cells
    double anonMiB = 0;     // resident anonymous pages once the four clients have left
    bool fourOk = false;
    std::string chosen;  // the server's "preferred encoding" lines, when it writes them
};

// One server while it is measured.
struct Running {
    ChildProcess process;
    int port = -1;
    ServerFigures figures;
};

// Starts the server and waits until it listens; figures.ran says whether it did.
void startServer(const char* binary, bool isPeer, int w, int h, const std::string& dir, Running& s) {
    if (!binary) {
        s.figures.error = "not built";
        return;
    }
    std::string error;
    s.port = freeLoopbackPort(&error);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::vector<std::string> args{binary, "--port", std::to_string(s.port), "-T", size};
    if (isPeer) args.insert(args.end(), {"--seconds", "600"});
    const std::string log = dir + "/" + (isPeer ? "peer-" : "tavro-") + size + ".log";
    if (s.port < 0 || !s.process.start(args, log, &error) ||
        !waitForListen(s.process, s.port, KListenTimeoutMs, &error)) {
        s.figures.error = error;
        return;
    }
    s.figures.ran = true;
}

// One client's run against a started server.
Cell measureCell(Running& s, const std::string& encoding, const Options& o) {
    Cell cell;
    ProcFigures before, after;
    readProcFigures(s.process.pid(), &before, nullptr);
    const ClientRun run = runClient(s.port, encoding, o.seconds, o.bitsPerPixel);
    readProcFigures(s.process.pid(), &after, nullptr);
    cell.ok = run.ok;
    cell.error = run.error;
    if (run.ok) {
        cell.updatesPerSecond = double(run.updates) / run.seconds;
        cell.bytesPerUpdate = double(run.bytes) / double(run.updates);
        cell.medianMs = percentile(run.latencyMs, 0.5);
        cell.p99Ms = percentile(run.latencyMs, 0.99);
        cell.cpuMsPerUpdate = (after.cpuSeconds - before.cpuSeconds) * 1000 / double(run.updates);
    }
    return cell;
}

// The memory figures after the one-client cells: the peak so far, then the
// peak of four clients at once; stops the server.
void finishServer(Running& s, const Options& o) {
    ServerFigures& f = s.figures;
    if (!f.ran) return;
    ProcFigures figures;
    const pid_t pid = s.process.pid();
    if (readProcFigures(pid, &figures, nullptr)) {
        f.peakOneMiB = double(figures.peakRssKiB) / 1024;
        f.anonOneMiB = double(figures.anonKiB) / 1024;
    }

    resetPeakRss(pid);
    std::vector<ClientRun> runs(4);
    std::vector<std::thread> threads;
    const int port = s.port;
    for (ClientRun& r : runs) {
        threads.emplace_back([&r, port, &o] { r = runClient(port, o.four, o.seconds, o.bitsPerPixel); });
    }
    for (std::thread& t : threads)
        t.join();
    f.fourOk = std::all_of(runs.begin(), runs.end(), [](const ClientRun& r) { return r.ok; });
    if (readProcFigures(pid, &figures, nullptr)) f.peakFourMiB = double(figures.peakRssKiB) / 1024;
    // The server's own memory after the run, shared libraries left out, once
    // the clients' sessions have ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (readProcFigures(pid, &figures, nullptr)) f.anonMiB = double(figures.anonKiB) / 1024;
    s.process.terminate();

    std::istringstream lines(s.process.log());
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find("preferred encoding: ");
        if (at != std::string::npos) f.chosen += (f.chosen.empty() ? "" : ",") + line.substr(at + 20);
    }
}

// Both servers for one pattern size: each cell runs against TavroServer and
// then the peer, --rounds times in turn, and keeps each server's best round
// (the most updates per second), so that a slow spell of the machine weighs
// on neither server alone.
void measureBoth(const char* ours, int w, int h, const Options& o, const std::string& dir, ServerFigures* a,
                 ServerFigures* b) {
    Running mine, peer;
    startServer(ours, false, w, h, dir, mine);
    startServer(KPeerServer, true, w, h, dir, peer);
    for (const std::string& encoding : o.encodings) {
        Cell bestMine, bestPeer;
        for (int round = 0; round < o.rounds; ++round) {
            for (Running* s : {&mine, &peer}) {
                if (!s->figures.ran) continue;
                Cell& best = s == &mine ? bestMine : bestPeer;
                const Cell cell = measureCell(*s, encoding, o);
                const bool better = cell.ok && (!best.ok || cell.updatesPerSecond > best.updatesPerSecond);
                if (better || (round == 0 && !cell.ok)) best = cell;
            }
        }
        mine.figures.cells.push_back(bestMine);
        peer.figures.cells.push_back(bestPeer);
    }
    finishServer(mine, o);
    finishServer(peer, o);
    *a = mine.figures;
    *b = peer.figures;
}

std::string ratio(bool ok, double ours, double peer) {
    if (!ok || peer <= 0) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", ours / peer);
    return text;
}

void printRow(const char* size, const std::string& encoding, const char* metric, bool oursOk, double ours,
              bool peerOk, double peer, int decimals) {
    std::printf("%-10s %-10s %-22s %12s %12s %9s\n", size, encoding.c_str(), metric,
                figure(oursOk, ours, decimals).c_str(), figure(peerOk, peer, decimals).c_str(),
                ratio(oursOk && peerOk, ours, peer).c_str());
}

bool parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--seconds") {
            o->seconds = std::atof(value.c_str());
            if (o->seconds <= 0 || o->seconds > 60) return false;
        } else if (arg == "--encodings") {
            o->encodings = splitList(value);
        } else if (arg == "--server") {
            o->server = value;
        } else if (arg == "--bpp") {
            o->bitsPerPixel = std::atoi(value.c_str());
            if (o->bitsPerPixel != 16 && o->bitsPerPixel != 32) return false;
        } else if (arg == "--rounds") {
            o->rounds = std::atoi(value.c_str());
            if (o->rounds < 1 || o->rounds > 20) return false;
        } else if (arg == "--four") {
            o->four = value;
        } else if (arg == "--sizes") {
            o->sizes.clear();
            for (const std::string& s : splitList(value)) {
                int w = 0, h = 0;
                if (std::sscanf(s.c_str(), "%dx%d", &w, &h) != 2 || w < 1 || h < 1) return false;
                o->sizes.emplace_back(w, h);
            }
        } else {
            return false;
        }
    }
    return !o->encodings.empty() && !o->sizes.empty();
}

}  // namespace
}  // namespace Tavro::E2e

int main(int argc, char** argv) {
    using namespace Tavro::E2e;
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: bench_peer_compare [--seconds S] [--rounds N] [--sizes WxH,...] [--bpp 32|16] "
                     "[--server PATH] [--encodings a,b,...] [--four ENCODING]\n");
        return 2;
    }
    rfbClientLog = quietLog;
    rfbClientErr = quietLog;
    char dirName[] = "/tmp/tavro-peer-compare-XXXXXX";
    if (!mkdtemp(dirName)) {
        std::fprintf(stderr, "%s start: cannot make a scratch folder\n", KTag);
        return 1;
    }
    std::printf(
        "One libvncclient client on 127.0.0.1, %d bits per pixel, whole-frame requests back to back, %.1f s "
        "per "
        "cell.\n"
        "Latency is client request to the last byte of the full-frame update that answers it: the\n"
        "server's frame publication time is not visible to the client. CPU is the server's user +\n"
        "system time per update. Server logs (removed when the run ends): %s\n\n",
        o.bitsPerPixel, o.seconds, dirName);
    std::printf("%-10s %-10s %-22s %12s %12s %9s\n", "size", "encoding", "metric", "TavroServer", "peer",
                "ours/peer");
    for (const auto& [w, h] : o.sizes) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        ServerFigures ours, peer;
        measureBoth(o.server.empty() ? KTavroServer : o.server.c_str(), w, h, o, dirName, &ours, &peer);
        if (!ours.ran) std::printf("%s TavroServer at %s: %s\n", KTag, size.c_str(), ours.error.c_str());
        if (!peer.ran) std::printf("%s peer at %s: %s\n", KTag, size.c_str(), peer.error.c_str());
        for (size_t i = 0; i < o.encodings.size(); ++i) {
            const Cell none;
            const Cell& a = ours.ran ? ours.cells[i] : none;
            const Cell& b = peer.ran ? peer.cells[i] : none;
            const std::string& e = o.encodings[i];
            printRow(size.c_str(), e, "updates/s", a.ok, a.updatesPerSecond, b.ok, b.updatesPerSecond, 1);
            printRow("", "", "bytes/update", a.ok, a.bytesPerUpdate, b.ok, b.bytesPerUpdate, 0);
            printRow("", "", "latency median ms", a.ok, a.medianMs, b.ok, b.medianMs, 2);
            printRow("", "", "latency p99 ms", a.ok, a.p99Ms, b.ok, b.p99Ms, 2);
            printRow("", "", "server cpu ms/update", a.ok, a.cpuMsPerUpdate, b.ok, b.cpuMsPerUpdate, 2);
            if (!a.error.empty()) std::printf("%s TavroServer %s: %s\n", KTag, e.c_str(), a.error.c_str());
            const double rawBytes = double(w) * double(h) * (o.bitsPerPixel / 8);
            if (a.ok && e != "raw" && a.bytesPerUpdate >= rawBytes) {
                std::printf("%s TavroServer %s: raw-sized updates, the encoding fell back to raw\n", KTag,
                            e.c_str());
            }
            if (!b.error.empty()) std::printf("%s peer %s: %s\n", KTag, e.c_str(), b.error.c_str());
        }
        printRow(size.c_str(), "(memory)", "peak RSS 1 client MiB", ours.ran, ours.peakOneMiB, peer.ran,
                 peer.peakOneMiB, 1);
        printRow("", "", "peak RSS 4 clients MiB", ours.ran && ours.fourOk, ours.peakFourMiB,
                 peer.ran && peer.fourOk, peer.peakFourMiB, 1);
        // What each of the three further clients added to the one client's peak.
        printRow("", "", "per further client MiB", ours.ran && ours.fourOk,
                 (ours.peakFourMiB - ours.peakOneMiB) / 3, peer.ran && peer.fourOk,
                 (peer.peakFourMiB - peer.peakOneMiB) / 3, 1);
        printRow("", "", "anon RSS 1 client MiB", ours.ran, ours.anonOneMiB, peer.ran, peer.anonOneMiB, 1);
        printRow("", "", "anon RSS after MiB", ours.ran && ours.fourOk, ours.anonMiB, peer.ran && peer.fourOk,
                 peer.anonMiB, 1);
        if (!ours.chosen.empty()) {
            std::printf("%s TavroServer's choices (preferred encoding): %s\n", KTag, ours.chosen.c_str());
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dirName, ignored);
    return 0;
}
