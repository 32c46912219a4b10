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
// three further clients added.
//
// Usage: bench_peer_compare [--seconds S] [--sizes WxH,WxH] [--bpp 32|16] [--server PATH]
//                           [--encodings raw,zrle,...] [--four ENCODING]
// --bpp 16 makes the client ask for libvncclient's 16-bit layout; --server
// PATH measures another TavroServer build (for before/after figures).
// Encodings are libvncclient names; "tightjpeg" is tight with JPEG at
// quality level 8. Every run is bounded: each cell lasts S seconds (default
// 1.5) and each client gives up after S + 10 seconds. Not run by ctest.

#include "tests/e2e/BenchFigures.h"
#include "tests/e2e/PeerProcess.h"

#include <algorithm>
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
    // with whole-block operations: a per-pixel test made this client the
    // slowest part of a raw run, capping both servers at its own rate.
    for (int row = y; row < y + h; ++row) {
        uint8_t* mark = c->covered.data() + size_t(row) * size_t(client->width) + size_t(x);
        c->count += std::count(mark, mark + w, uint8_t(0));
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
    bool fourOk = false;
    std::string chosen;  // the server's "preferred encoding" lines, when it writes them
};

ServerFigures measure(const char* binary, bool isPeer, int w, int h, const Options& o,
                      const std::string& dir) {
    ServerFigures f;
    if (!binary) {
        f.error = "not built";
        return f;
    }
    std::string error;
    const int port = freeLoopbackPort(&error);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::vector<std::string> args{binary, "--port", std::to_string(port), "-T", size};
    if (isPeer) args.insert(args.end(), {"--seconds", "600"});
    ChildProcess server;
    const std::string log = dir + "/" + (isPeer ? "peer-" : "tavro-") + size + ".log";
    if (port < 0 || !server.start(args, log, &error) ||
        !waitForListen(server, port, KListenTimeoutMs, &error)) {
        f.error = error;
        return f;
    }
    f.ran = true;
    for (const std::string& encoding : o.encodings) {
        Cell cell;
        ProcFigures before, after;
        readProcFigures(server.pid(), &before, nullptr);
        const ClientRun run = runClient(port, encoding, o.seconds, o.bitsPerPixel);
        readProcFigures(server.pid(), &after, nullptr);
        cell.ok = run.ok;
        cell.error = run.error;
        if (run.ok) {
            cell.updatesPerSecond = double(run.updates) / run.seconds;
            cell.bytesPerUpdate = double(run.bytes) / double(run.updates);
            cell.medianMs = percentile(run.latencyMs, 0.5);
            cell.p99Ms = percentile(run.latencyMs, 0.99);
            cell.cpuMsPerUpdate = (after.cpuSeconds - before.cpuSeconds) * 1000 / double(run.updates);
        }
        f.cells.push_back(cell);
    }
    ProcFigures figures;
    if (readProcFigures(server.pid(), &figures, nullptr)) f.peakOneMiB = double(figures.peakRssKiB) / 1024;

    resetPeakRss(server.pid());
    std::vector<ClientRun> runs(4);
    std::vector<std::thread> threads;
    for (ClientRun& r : runs) {
        threads.emplace_back([&r, port, &o] { r = runClient(port, o.four, o.seconds, o.bitsPerPixel); });
    }
    for (std::thread& t : threads)
        t.join();
    f.fourOk = std::all_of(runs.begin(), runs.end(), [](const ClientRun& r) { return r.ok; });
    if (readProcFigures(server.pid(), &figures, nullptr)) f.peakFourMiB = double(figures.peakRssKiB) / 1024;
    server.terminate();

    std::istringstream lines(server.log());
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find("preferred encoding: ");
        if (at != std::string::npos) f.chosen += (f.chosen.empty() ? "" : ",") + line.substr(at + 20);
    }
    return f;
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
        std::fprintf(
            stderr,
            "usage: bench_peer_compare [--seconds S] [--sizes WxH,...] [--bpp 32|16] [--server PATH] "
            "[--encodings a,b,...] [--four ENCODING]\n");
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
        const ServerFigures ours =
            measure(o.server.empty() ? KTavroServer : o.server.c_str(), false, w, h, o, dirName);
        const ServerFigures peer = measure(KPeerServer, true, w, h, o, dirName);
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
