// The cable bench (--usb-bench) against the simulated tablet: the session
// framing, the accessory pipe and the host over an in-memory bus, with the
// tablet application answering every Ping. Prints the bench's own report for
// a few frame sizes.
//
//   bench_usb_cable [seconds] [frame KiB ...]   (defaults: 2 s; 4, 256, 4096 KiB)

#include "engine/core/UsbBench.h"
#include "engine/link/UsbDiag.h"
#include "tests/support/SimulatedTablet.h"
#include "tests/support/TabletPeer.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
    using namespace Tavro;
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 2;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {4, 256, 4096};

    UsbLog::GLevel = 0;
    for (const int kib : sizes) {
        auto sim = std::make_shared<SimulatedTablet>();
        sim->plugAccessory();
        TabletPeer peer(*sim);
        peer.sendHello();
        std::printf("--- %d KiB frames, %d s\n", kib, seconds);
        std::fflush(stdout);
        const int status = usbBench(seconds, kib, sim, UsbBenchTiming{});
        std::printf("exit status %d\n\n", status);
    }
    return 0;
}
