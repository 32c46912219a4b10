// Typing-sized update latency: the time from a frame's publication on the
// frame bus (the bus's own stamp) to the moment a client over loopback TCP
// has read the whole FramebufferUpdate that carries the change. An in-process
// server captures a 1584 x 1184 screen on which one 8 x 16 glyph is drawn
// every 16 to 33 ms, each at a place of its own; every client keeps one
// incremental request outstanding, as a viewer does. Runs raw and ZRLE with
// 1 and 4 clients and prints the median, the 99th percentile and the maximum
// in milliseconds over every client's samples, after the server's own lines.
// (The test client reads Hextile bodies only from a recorded stream, so
// Hextile is not measured here.)
//
// Usage: bench_typing_latency [glyphs per run, default 300]
#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "engine/frame/FrameBus.h"
#include "engine/frame/SysCapture.h"
#include "engine/link/TcpLinkListener.h"
#include "shared/MonotonicClock.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/RfbTestClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Tavro;
using Clock = std::chrono::steady_clock;

constexpr Size KScreen{1584, 1184};
constexpr int32_t KGlyphW = 8, KGlyphH = 16;
constexpr int KWarmup = 20;  // glyphs left out of the figures

// Where glyph k is drawn: a grid with gaps, so that no two glyphs' damage
// can merge into one rectangle.
Rect glyphRect(int64_t k) {
    const int64_t col = k % 60, row = (k / 60) % 34;
    const int32_t x = int32_t(16 + col * 24), y = int32_t(16 + row * 32);
    return Rect{y, x, y + KGlyphH, x + KGlyphW};
}

// A screen on which one glyph appears per frame, 16, 20, 25 or 33 ms apart.
// Called only by the bus's producer thread, except drawn.
class TypingCapture : public SysCapture {
public:
    static std::atomic<int64_t> drawn;  // glyphs drawn so far

    static std::unique_ptr<SysCapture> make() { return std::make_unique<TypingCapture>(); }

    TypingCapture() {
        mScreen.setProperties(KScreen, KCaptureFormat);
        std::memset(mScreen.data(), 0x20, mScreen.byteCount());
        mNext = Clock::now() + std::chrono::milliseconds(200);
    }

    bool init() override { return true; }
    void clean() override {}
    Size getResolution() override { return mScreen.size; }
    bool captureRect(const Rect&, Image*) override { return false; }
    bool captureScreen(Image* image) override {
        image->copyFrom(&mScreen);
        return true;
    }
    bool frameWaitSupported() const override { return true; }
    bool waitForFrame(int32_t ms) override {
        const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(ms);
        if (mNext > limit) {
            std::this_thread::sleep_until(limit);
            return false;
        }
        std::this_thread::sleep_until(mNext);
        static constexpr int KGapsMs[] = {16, 20, 25, 33};
        mNext += std::chrono::milliseconds(KGapsMs[mGap++ % 4]);
        mDue = true;
        return true;
    }
    Region getDamagedRegion() override {
        Region damage;
        if (!mDue) return damage;
        mDue = false;
        const int64_t k = drawn.load();
        const Rect glyph = glyphRect(k);
        for (int32_t row = glyph.top; row < glyph.bottom; ++row)
            std::memset(mScreen.pixel(glyph.left, row), int((k * 37 + row) & 0xff), size_t(KGlyphW) * 4);
        damage.addRect(glyph);
        drawn.store(k + 1);
        return damage;
    }
    bool hasCursorChanged() override { return false; }
    void getCursorPos(int32_t& x, int32_t& y) override { x = y = 0; }
    double getScaleFactor() const override { return 1.0; }
    bool hasResolutionChangeSys() override { return false; }

private:
    Image mScreen;
    Clock::time_point mNext;
    int mGap = 0;
    bool mDue = false;
};
std::atomic<int64_t> TypingCapture::drawn{0};

// The bus's publication stamp of the glyph's frame; 0 when it is no longer
// among the recent publications.
uint64_t publishedAt(FrameBus& bus, const Rect& glyph) {
    std::lock_guard<std::mutex> lock(bus.mutex);
    for (size_t i = bus.published.size(); i-- > 0;) {
        const FrameBus::Published& entry = bus.published[i];
        for (const Rect& r : entry.damage.rects)
            if (r.left <= glyph.left && r.top <= glyph.top && r.right >= glyph.right &&
                r.bottom >= glyph.bottom)
                return entry.timeNs;
    }
    return 0;
}

struct ClientResult {
    std::vector<double> ms;
    int unmatched = 0;
    bool ok = false;
};

// One viewer: the first full update, then incremental requests, each sent as
// soon as the previous update has been read, until `glyphs` glyphs are seen.
bool runViewer(uint16_t port, int32_t encoding, int glyphs, FrameBus& bus, ClientResult* out) {
    testing::RfbTestClient client(10000);
    testing::RfbTestClient::ServerInit init;
    if (!client.connectTo(port) || !client.handshake(&init)) return false;
    if (!client.setEncodings({encoding}) || !client.requestUpdate(false, init.width, init.height))
        return false;
    DecodedUpdate update;
    std::string why;
    if (!client.decodeUpdate(&update, &why)) {
        std::fprintf(stderr, "viewer: first update: %s\n", why.c_str());
        return false;
    }
    int64_t next = TypingCapture::drawn.load();  // the first glyph not yet seen
    while (next < glyphs) {
        if (!client.requestUpdate(true, init.width, init.height)) return false;
        update = DecodedUpdate();
        if (!client.decodeUpdate(&update, &why)) {
            std::fprintf(stderr, "viewer: %s\n", why.c_str());
            return false;
        }
        const uint64_t now = VyFlight::monotonicNs();
        const int64_t drawn = TypingCapture::drawn.load();
        for (int64_t k = next; k < drawn; ++k) {
            const Rect glyph = glyphRect(k);
            const bool carried =
                std::any_of(update.rects.begin(), update.rects.end(), [&](const DecodedRect& r) {
                    return r.x <= glyph.left && r.y <= glyph.top && r.x + r.w >= glyph.right &&
                           r.y + r.h >= glyph.bottom;
                });
            if (!carried) continue;
            next = std::max(next, k + 1);
            if (k < KWarmup) continue;
            const uint64_t at = publishedAt(bus, glyph);
            if (at == 0 || at > now)
                ++out->unmatched;
            else
                out->ms.push_back(double(now - at) / 1e6);
        }
    }
    return true;
}

struct Figures {
    double median = 0, p99 = 0, max = 0;
    size_t samples = 0;
    int unmatched = 0;
};

bool measure(int32_t encoding, int clients, int glyphs, Figures* figures) {
    TypingCapture::drawn.store(0);
    auto server = std::make_unique<Server>(0);
    auto* listener = new TcpLinkListener();  // owned by the server
    server->addListener(listener);
    if (!server->start()) return false;
    const uint16_t port = listener->serverPort();

    std::vector<ClientResult> results{size_t(clients)};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            results[size_t(i)].ok =
                runViewer(port, encoding, glyphs, server->frameBus(), &results[size_t(i)]);
            finished.fetch_add(1);
        });
    // The server's events are served here while the viewers run.
    const int limitMs = 10000 + glyphs * 40;
    testing::spinUntil([&] { return finished.load() == clients; }, limitMs);
    const bool done = finished.load() == clients;
    if (!done) server.reset();  // ends the viewers' connections
    for (std::thread& t : threads)
        t.join();
    server.reset();
    if (!done) return false;

    std::vector<double> all;
    for (const ClientResult& r : results) {
        if (!r.ok) return false;
        all.insert(all.end(), r.ms.begin(), r.ms.end());
        figures->unmatched += r.unmatched;
    }
    if (all.empty()) return false;
    std::sort(all.begin(), all.end());
    figures->samples = all.size();
    figures->median = all[all.size() / 2];
    figures->p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    figures->max = all.back();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int glyphs = argc > 1 ? std::max(KWarmup + 50, std::atoi(argv[1])) : 300;
    testing::ensureApplication();
    GTestPattern = false;
    GClip = false;
    GVyMode = false;
    GDisplayHelper = false;
    GDisplayStandalone = false;
    SysCapture::setFactory(&TypingCapture::make);

    struct Encoding {
        const char* name;
        int32_t number;
    };
    const Encoding encodings[] = {{"raw", 0}, {"ZRLE", 16}};
    std::string table;
    char line[200];
    std::snprintf(line, sizeof line,
                  "typing latency, %dx%d screen, %dx%d glyph every 16-33 ms, %d glyphs (first %d left out)\n"
                  "%-8s %7s %8s %10s %10s %10s %9s\n",
                  KScreen.width, KScreen.height, KGlyphW, KGlyphH, glyphs, KWarmup, "encoding", "clients",
                  "samples", "median_ms", "p99_ms", "max_ms", "unmatched");
    table += line;
    int failures = 0;
    for (const Encoding& e : encodings) {
        for (const int clients : {1, 4}) {
            Figures f;
            if (!measure(e.number, clients, glyphs, &f)) {
                std::snprintf(line, sizeof line, "%-8s %7d  failed\n", e.name, clients);
                ++failures;
            } else {
                std::snprintf(line, sizeof line, "%-8s %7d %8zu %10.3f %10.3f %10.3f %9d\n", e.name, clients,
                              f.samples, f.median, f.p99, f.max, f.unmatched);
            }
            table += line;
        }
    }
    SysCapture::setFactory(nullptr);
    // The figures after the server's own lines.
    std::fflush(stdout);
    std::printf("\n%s", table.c_str());
    return failures == 0 ? 0 : 1;
}
