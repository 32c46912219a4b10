// Topology reads of the virtual display helper: how many times one reconcile
// pass enumerates the displays (first enable, the same state again, a mode
// change, disable), and what the topology signature costs per display.
// Runs the helper's reconciler in this process over a private simulated
// world with a built-in panel and an external display.
#include "display-helper/Commands.h"
#include "display-helper/HelperState.h"
#include "display-helper/Observation.h"
#include "display-helper/Reconciler.h"
#include "platform/display/DisplaySim.h"
#include "platform/world/World.h"
#include "shared/Screen.h"
#include "tests/support/LaptopDisplays.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One command pass for state; returns the enumerate calls it made.
uint64_t pass(uint64_t revision, bool enabled, uint32_t width, uint32_t height) {
    Tavro::DesiredState s;
    s.revision = revision;
    s.origin = "bench";
    s.enabled = enabled;
    s.width = width;
    s.height = height;
    if (Tavro::gRevisions.submit(s) != Tavro::LatestRevision::Admission::Start) return 0;
    const uint64_t before = VyScreen::enumerateCalls();
    Tavro::gDesired = s;
    Tavro::reconcileActive(true);
    return VyScreen::enumerateCalls() - before;
}

VyScreen::Display syntheticDisplay(uint32_t id) {
    VyScreen::Display d;
    d.id = id;
    d.online = d.active = true;
    d.width = 1920;
    d.height = 1080;
    d.x = int32_t(id) * 1920;
    d.refreshHz = 60;
    d.vendor = 7789;
    d.model = id;
    d.serial = id * 7;
    d.uuid = "UUID-" + std::to_string(id);
    return d;
}

}  // namespace

int main() {
    char world[] = "/tmp/tavro-bench-display-XXXXXX";
    if (!::mkdtemp(world)) return 1;
    ::setenv("TAVRO_SIM_DIR", world, 1);
    ::setenv("HOME", world, 1);
    ::unsetenv("DISPLAY");
    Tavro::test::makeLaptopWithExternal(0.05);  // the counts do not depend on time
    Tavro::gAckFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    // The passes trace to standard output: keep it for the figures only.
    std::fflush(stdout);
    const int out = ::dup(1);
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(quiet, 1);
    const uint64_t enable = pass(1, true, 905, 676);
    const uint64_t same = pass(2, true, 905, 676);
    const uint64_t change = pass(3, true, 1056, 789);
    const uint64_t disable = pass(4, false, 1056, 789);
    std::fflush(stdout);
    ::dup2(out, 1);

    std::printf("enumerate calls per reconcile pass (2 physical displays)\n");
    std::printf("  first enable   %llu\n", (unsigned long long)enable);
    std::printf("  same state     %llu\n", (unsigned long long)same);
    std::printf("  mode change    %llu\n", (unsigned long long)change);
    std::printf("  disable        %llu\n", (unsigned long long)disable);

    std::printf("topologySignature per call and per display\n");
    for (const uint32_t n : {1u, 2u, 4u, 8u, 16u}) {
        std::vector<VyScreen::Display> displays;
        for (uint32_t i = 1; i <= n; ++i)
            displays.push_back(syntheticDisplay(i));
        const int rounds = 200000 / int(n);
        uint64_t sink = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r)
            sink += VyScreen::topologySignature(displays);
        const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count()) /
                          rounds;
        std::printf("  %2u displays  %8.0f ns/call  %6.0f ns/display  (%llx)\n", n, ns, ns / n,
                    (unsigned long long)(sink & 0xf));
    }
    std::error_code ignored;
    std::filesystem::remove_all(world, ignored);
    return 0;
}
