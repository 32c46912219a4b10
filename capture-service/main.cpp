// TavroCaptureService: captures one display into the frame segment the
// engine created and talks to the engine over its capture socket
// (CaptureService.h); or, with the single argument "--probe-direct", runs
// the direct capture probe (DirectProbe.h).
#include "capture-service/CaptureService.h"
#include "capture-service/CommandLine.h"
#include "capture-service/DirectProbe.h"
#include "capture-service/ServiceLog.h"
#include "platform/display/XDisplays.h"
#include "platform/world/World.h"
#include "shared/CaptureMsg.h"

#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace Tavro::Service;
    ServiceArgs args;
    std::string backend;
    switch (parseCommandLine(argc, argv, &args, &backend)) {
        case CommandLineKind::Probe:
            return runDirectProbe();
        case CommandLineKind::Help:
            std::fputs((usageLine() + "\n       TavroCaptureService --probe-direct\n").c_str(), stdout);
            return 0;
        case CommandLineKind::Usage:
            Tavro::ServiceLog::err(usageLine());
            return 1;
        case CommandLineKind::UnknownBackend:
            Tavro::ServiceLog::err("unknown capture backend '" + backend + "' (expected auto, sck, or cgds)");
            return 1;
        case CommandLineKind::Service:
            break;
    }
    // The engine reports a lost X server, which is its own too, and ends:
    // the service only ends with the status that tells the engine so.
    platform::display::x11::setLostConnectionAction([](const char*) {
        platform::world::letGo();
        ::_exit(Tavro::KCaptureServiceDisplayLost);
    });
    if (args.targetDisplayID != 0) {
        Tavro::ServiceLog::out("Target display ID: " + std::to_string(args.targetDisplayID));
    }
    return runService(args);
}
