// Time from a frame's publication on the frame bus to the last byte of its
// update on the link: a 1584 x 1184 frame, wholly damaged, sent raw by one
// session to an in-memory link. The session runs on this thread and waits for
// each frame as the session loop does; a scripted capture publishes one frame
// per request. Prints the median and the 99th percentile.
#include "engine/frame/FrameBus.h"
#include "engine/input/Input.h"
#include "engine/protocol/RfbProtocol.h"
#include "shared/MonotonicClock.h"
#include "tests/support/FakeCapture.h"
#include "tests/support/MemoryLink.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Tavro;

constexpr Size KFrameSize{1584, 1184};
constexpr int KWarmup = 10;

// Each capture changes one pixel and reports the whole frame as damage.
bool nextFrame(Image& screen, Region& damage, ScreenMoves&) {
    static uint32_t stamp = 0;
    if (screen.size.width == 0) FakeCapture::fill(screen, KFrameSize, 0x00336699u);
    screen.buffer[(stamp++ % 4096) * 4] ^= 0xFF;
    damage.addRect(screen.bounds());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;

    FrameBus bus;
    bus.pool.fill(FrameBus::KPoolFrames);
    auto fake = std::make_unique<FakeCapture>();
    FakeCapture* capture = fake.get();
    capture->setGenerator(&nextFrame);
    capture->setPacing(FakeCapture::Pacing::Permits);
    bus.set(std::move(fake));

    auto* link = new MemoryLink;
    auto session = std::make_unique<RfbProtocol>(link, &bus, nullptr, nullptr);
    session->logTap = nullptr;
    session->clientEncodings = {0};
    session->clientEncodingSet = {0};

    std::vector<double> latenciesUs;
    latenciesUs.reserve(size_t(frames));
    long long bytes = 0;
    for (int i = 0; i < KWarmup + frames; ++i) {
        link->clearSent();
        capture->addPermits(1);
        while (!session->takeFrame())
            bus.waitForFrame(session->busReader);
        session->noteRequest(1, 0, 0, uint16_t(KFrameSize.width), uint16_t(KFrameSize.height));
        std::vector<Rect>& regions = IProtocol::cleanupVector();
        session->buildUpdateRegions(regions, true);
        session->sendVideo(regions);
        const uint64_t done = VyFlight::monotonicNs();
        bytes = link->output().length();
        if (i >= KWarmup) latenciesUs.push_back(double(done - session->takenUpdate.timeNs) / 1000.0);
    }

    std::sort(latenciesUs.begin(), latenciesUs.end());
    const double median = latenciesUs[latenciesUs.size() / 2];
    const double p99 = latenciesUs[std::min(latenciesUs.size() - 1, latenciesUs.size() * 99 / 100)];
    std::printf("update_path: %dx%d raw full-frame update, %lld bytes, %d frames\n", KFrameSize.width,
                KFrameSize.height, bytes, frames);
    std::printf("publication -> last byte written: median %.1f us, p99 %.1f us, min %.1f us, max %.1f us\n",
                median, p99, latenciesUs.front(), latenciesUs.back());

    session.reset();
    bus.set(nullptr);
    return 0;
}
