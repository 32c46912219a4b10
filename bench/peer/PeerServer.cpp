// tavro_peer_server: a reference RFB server built on Debian's libvncserver
// that serves the engine's test pattern, so that the end-to-end harness and
// the peer benchmark have a second, independent server to measure against.
//
// It draws the same picture by the same code (TestPattern) and ticks at the
// same rate as the engine's test-pattern capture: every 100 ms the tick
// counter advances, the next picture is drawn and the whole frame is marked
// as changed. Everything runs on the main thread: rfbProcessEvents sends the
// pending updates between two ticks, so an update never mixes two pictures.
//
// Usage: tavro_peer_server --port N [-T WxH] [--seconds S]
// Listens on 127.0.0.1 only. Prints "peer listening on port N" once the
// socket is up. Ends on SIGTERM or SIGINT, or after S seconds (default
// 600, so a forgotten server never lingers).

#include "engine/mac/TestPattern.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <rfb/rfb.h>
#include <string>
#include <vector>

namespace {

constexpr char KTag[] = "[peer]";
constexpr int64_t KTickNs = 100'000'000;  // one picture step, as the engine's pattern
constexpr long KEventSliceUs = 2'000;     // longest wait inside rfbProcessEvents

volatile std::sig_atomic_t gStop = 0;

void onSignal(int) {
    gStop = 1;
}

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// "WxH" with both parts positive; false otherwise.
bool parseSize(const char* text, int* w, int* h) {
    int a = 0;
    int b = 0;
    char tail = 0;
    if (std::sscanf(text, "%dx%d%c", &a, &b, &tail) != 2 || a < 1 || b < 1 || a > 16384 || b > 16384) {
        return false;
    }
    *w = a;
    *h = b;
    return true;
}

int usage() {
    std::fprintf(stderr, "%s usage: tavro_peer_server --port N [-T WxH] [--seconds S]\n", KTag);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int width = 800;
    int height = 600;
    int seconds = 600;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue) {
            port = std::atoi(argv[++i]);
        } else if ((arg == "-T" || arg == "--test-pattern") && hasValue) {
            if (!parseSize(argv[++i], &width, &height)) return usage();
        } else if (arg == "--seconds" && hasValue) {
            seconds = std::atoi(argv[++i]);
        } else {
            return usage();
        }
    }
    if (port < 1 || port > 65535 || seconds < 1) return usage();

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    rfbLogEnable(0);

    Tavro::TestPattern pattern;
    pattern.setSize(Tavro::Size{width, height});
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
    uint32_t tick = 0;
    pattern.render(tick, pixels.data());

    int rfbArgc = 1;
    char* rfbArgv[] = {argv[0], nullptr};
    rfbScreenInfoPtr screen = rfbGetScreen(&rfbArgc, rfbArgv, width, height, 8, 3, 4);
    if (!screen) {
        std::fprintf(stderr, "%s start: rfbGetScreen failed\n", KTag);
        return 1;
    }
    // The pattern's own layout: bytes blue, green, red, pad.
    screen->serverFormat.redShift = 16;
    screen->serverFormat.greenShift = 8;
    screen->serverFormat.blueShift = 0;
    screen->frameBuffer = reinterpret_cast<char*>(pixels.data());
    screen->desktopName = "Tavro peer";
    screen->port = port;
    screen->autoPort = FALSE;
    screen->ipv6port = port;
    screen->listenInterface = htonl(INADDR_LOOPBACK);
    screen->listen6Interface = const_cast<char*>("::1");
    screen->alwaysShared = TRUE;
    // No server-drawn cursor: the pictures must be the pattern alone.
    screen->cursor = nullptr;
    screen->deferUpdateTime = 0;
    rfbInitServer(screen);
    if (screen->listenSock == RFB_INVALID_SOCKET) {
        std::fprintf(stderr, "%s start: cannot listen on port %d\n", KTag, port);
        rfbScreenCleanup(screen);
        return 1;
    }
    std::printf("peer listening on port %d\n", port);
    std::fflush(stdout);

    const int64_t start = nowNs();
    int64_t lastTick = start;
    while (!gStop && nowNs() - start < int64_t(seconds) * 1'000'000'000) {
        rfbProcessEvents(screen, KEventSliceUs);
        const int64_t now = nowNs();
        if (now - lastTick >= KTickNs) {
            lastTick = now;
            ++tick;
            pattern.render(tick, pixels.data());
            rfbMarkRectAsModified(screen, 0, 0, width, height);
        }
    }

    rfbShutdownServer(screen, TRUE);
    screen->frameBuffer = nullptr;
    rfbScreenCleanup(screen);
    return 0;
}
