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

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// The probe blocks on the system's answers for up to half a minute; a
// SIGTERM, SIGHUP or SIGINT meanwhile (the engine ending) is taken by a
// thread of its own, which lets go of the world and ends the probe at once.
// Blocked before any other thread exists, so every thread inherits the mask.
void endProbeOnSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        sigaddset(&set, signal);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    std::thread([set] {
        int signal = 0;
        while (::sigwait(&set, &signal) != 0) {
        }
        platform::world::letGo();
        ::_exit(Tavro::Service::KProbeFailed);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace Tavro::Service;
    // Log lines go to the engine's output, which may be a pipe whose reader
    // has gone: the write fails instead of ending the program by SIGPIPE
    // before it lets go of the world. (The capture socket never raises it.)
    std::signal(SIGPIPE, SIG_IGN);
    ServiceArgs args;
    std::string backend;
    const CommandLineKind kind = parseCommandLine(argc, argv, &args, &backend);
    // The simulated displays, the capture stand-ins' state and the screen
    // recording grant live in the world: without its folder the service
    // would capture by made-up defaults.
    if (kind == CommandLineKind::Probe || kind == CommandLineKind::Service) {
        if (const std::string unusable = platform::world::unusableReason(); !unusable.empty()) {
            Tavro::ServiceLog::err(unusable + "; stopping");
            return kind == CommandLineKind::Probe ? KProbeFailed : 1;
        }
    }
    switch (kind) {
        case CommandLineKind::Probe:
            endProbeOnSignals();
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
