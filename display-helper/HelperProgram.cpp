// TavroRes: start-up, threads, commands and shutdown.
#include "display-helper/HelperProgram.h"

#include "display-helper/CommandLine.h"
#include "display-helper/Commands.h"
#include "display-helper/InputLines.h"
#include "display-helper/Journal.h"
#include "display-helper/Lid.h"
#include "display-helper/Observation.h"
#include "display-helper/Reconciler.h"
#include "display-helper/Repair.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/sys/System.h"
#include "platform/world/World.h"
#include "shared/DisplayTraceLog.h"
#include "shared/Screen.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace Tavro {
namespace {

namespace dispatch = platform::dispatch;

constexpr size_t KReadChunk = 512;
constexpr auto KOrphanPoll = std::chrono::seconds(2);
constexpr auto KWatchdog = std::chrono::seconds(15);
constexpr auto KEnforceInterval = std::chrono::seconds(3);
constexpr auto KEnforceLeeway = std::chrono::milliseconds(500);

std::atomic<bool> gShutdownComplete{false};
std::string gPidPath;
pid_t gStartParent = 0;
dispatch::Source gEnforceTimer;

void onMainQueue(std::function<void()> work) {
    dispatch::async(dispatch::Queue::main(), std::move(work));
}

void say(const std::string& line) {
    std::cout << line << std::endl;
}

std::string versionText() {
    const std::string version = platform::sys::productVersion();
    int major = 0;
    int minor = 0;
    if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) < 1) major = minor = 0;
    return std::to_string(major) + "." + std::to_string(minor);
}

void startWatchdog() {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    std::thread([] {
        std::this_thread::sleep_for(platform::world::scaled(KWatchdog));
        if (gShutdownComplete) return;
        std::cerr << "WATCHDOG: release did not finish, forcing exit" << std::endl;
        DisplayTraceLog::drain(0);
        platform::world::letGo();  // exit handlers are skipped
        ::_exit(1);
    }).detach();
}

void startStdinReader() {
    std::thread([] {
        InputLines lines;
        char buffer[KReadChunk];
        for (;;) {
            const ssize_t n = ::read(0, buffer, sizeof(buffer));
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            for (const std::string& line : lines.take(buffer, size_t(n)))
                handleCommand(line);
        }
        onMainQueue([] { shutdownNow("server closed the pipe"); });
    }).detach();
}

// The engine is gone when this process has another parent than at start
// (init, or a subreaper that adopted it).
void startOrphanWatch() {
    std::thread([] {
        while (!gShuttingDown) {
            std::this_thread::sleep_for(platform::world::scaled(KOrphanPoll));
            const pid_t parent = ::getppid();
            if (parent == 1 || parent != gStartParent) {
                onMainQueue([] { shutdownNow("server process is gone"); });
                return;
            }
        }
    }).detach();
}

// SIGINT and SIGTERM are taken by a thread of their own, not the main
// queue: a main queue held up by a long step (a world file that keeps it
// waiting, a stuck transaction) still hears them. The watchdog starts at
// once, so the process ends within its time even when the release on the
// main queue cannot run.
bool installSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    std::thread([set] {
        int signal = 0;
        while (::sigwait(&set, &signal) != 0) {
        }
        startWatchdog();
        onMainQueue([] { shutdownNow("signal"); });
    }).detach();
    return true;
}

}  // namespace

void handleCommand(const std::string& line) {
    const Command c = parseCommand(line);
    switch (c.kind) {
        case Command::Kind::Unknown:
        case Command::Kind::Invalid:
            std::cerr << c.error << std::endl;
            return;
        case Command::Kind::Status:
            onMainQueue([] { statusReply(); });
            return;
        case Command::Kind::Exit:
            onMainQueue([] { shutdownNow("exit command"); });
            return;
        case Command::Kind::State:
            break;
    }
    const DesiredState s = c.state;
    switch (gRevisions.submit(s)) {
        case LatestRevision::Admission::Stale:
            onMainQueue([revision = s.revision] {
                const DisplayOutcome superseded = DisplayOutcome::Superseded;
                emitAck(revision, &superseded, "stale-revision");
            });
            return;
        case LatestRevision::Admission::Queued:
            traceRevision(s.revision, s.origin, "queued", "transition active,latest wins");
            return;
        case LatestRevision::Admission::Start:
            onMainQueue([s] {
                gDesired = s;
                traceRevision(s.revision, s.origin, "received", "state command");
                reconcileActive(true);
            });
            return;
    }
}

void shutdownNow(const char* reason) {
    if (gShuttingDown.exchange(true)) return;
    say(std::string("Shutting down (") + reason + ")");
    startWatchdog();
    gDesired.enabled = false;
    releaseDisplay();
    say("Virtual display subsystem cleanup complete");
    if (!gPidPath.empty()) removePidFileIfOurs(gPidPath, ::getpid());
    gShutdownComplete = true;
    say("Cleanup complete");
    VyScreen::clearReconfigurationCallback();
    stopPowerEvidence();
    if (gEnforceTimer) gEnforceTimer.cancel();
    stopRepairTimer();
    dispatch::stop();
}

int runHelper(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    HelperOptions options;
    std::string errors;
    const ParseResult parsed = parseHelperOptions(args, &options, &errors);
    std::cerr << errors << std::flush;
    if (parsed == ParseResult::Error) return 1;
    if (parsed == ParseResult::Help) {
        std::cout << helperUsage() << std::flush;
        return 0;
    }
    // The virtual display, the topology it changes, its restore journal and
    // the lid all live in the simulated world: without its folder the helper
    // would change displays it cannot see.
    if (const std::string unusable = platform::world::unusableReason(); !unusable.empty()) {
        std::cerr << "[TavroRes] " << unusable << "; stopping" << std::endl;
        return 1;
    }
    gDisplayName = options.name;
    gSerialNum = options.serial;
    gModes = options.modes;
    gRefreshHz = options.hz;
    gDesired.width = options.width;
    gDesired.height = options.height;
    gDesired.hidpi = options.hidpi;
    // Acknowledgements go where descriptor 3 pointed at start-up, for the
    // whole run: never into a file opened later on that number.
    gAckFd = ackDescriptorAtStart(options.ackFd);
    gStartParent = ::getppid();
    say("using private CGVirtualDisplay [macOS " + versionText() + "]");
    gDesired.enabled = false;
    gPidPath = options.pidPath;
    if (std::string why; !gPidPath.empty() && !writePidFile(gPidPath, ::getpid(), &why))
        std::cerr << "could not write pid file " << gPidPath << ": " << why << std::endl;
    if (!installSignals()) std::cerr << "Could not watch for termination signals" << std::endl;
    startRepairTimer();
    // Lid evidence first, so it exists before the first command is read.
    startPowerEvidence();
    // Any thread: count the change, judge it on the main queue.
    VyScreen::setReconfigurationCallback([](uint32_t display, uint32_t flags) {
        const uint64_t generation = ++gTopologyGeneration;
        onMainQueue([=] { reconfigurationHandler(display, flags, generation); });
    });
    startStdinReader();
    startOrphanWatch();
    gEnforceTimer = dispatch::Source::timer(dispatch::Queue::main());
    gEnforceTimer.setTimer(platform::world::scaled(KEnforceInterval),
                           platform::world::scaled(KEnforceInterval), KEnforceLeeway);
    gEnforceTimer.setEventHandler([] { enforceCheck(); });
    gEnforceTimer.resume();
    say("TavroRes ready (pid " + std::to_string(::getpid()) + ")");
    dispatch::run();
    if (!gShutdownComplete) shutdownNow("run loop ended");
    return 0;
}

}  // namespace Tavro
