/*
 * Ends the process when its X server is lost, and words the start-up lines about displays and the
 * simulated world. The loss action shares two atomics with whoever runs the capture service: the
 * service's pid, and a flag raised before that pid is killed. noteCaptureService() has to be kept
 * up to date, since the action kills the pid it last stored. The start-up functions only return
 * text, empty when there is nothing to report; they print and stop nothing themselves.
 */
#include "engine/mac/WindowServer.h"

#include "engine/base/EngineLog.h"
#include "engine/mac/StaleCaptureObjects.h"
#include "platform/capture/XScreenGrab.h"
#include "platform/display/DisplaySim.h"
#include "platform/display/XDisplays.h"
#include "platform/world/World.h"
#include "shared/CaptureMsg.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>

namespace Tavro {
namespace {

constexpr const char* KTag = "[host] ";

std::atomic<pid_t> gCaptureService{0};
std::atomic<bool> gEnding{false};

// The engine's lost-connection action: runs once, on the thread that
// noticed, and never returns.
[[noreturn]] void endWithWindowServer(const char* name) {
    // Before the service is ended: the capture back end must not take its
    // end for a crash and start another.
    gEnding.store(true);
    logErr(std::string(KTag) + "X display " + name + " went away; stopping");
    // Ended before it could say anything about the engine going away.
    const pid_t service = gCaptureService.exchange(0);
    // A pid of 0 would make kill() signal the engine's own process group, so 0 has to mean no
    // service.
    if (service > 0) ::kill(service, SIGKILL);
    removeOwnCaptureObjects();
    exitNow(1);
}

}  // namespace

void installWindowServerLossAction() {
    platform::display::x11::setLostConnectionAction(&endWithWindowServer);
    platform::display::x11::endProcessOnLostConnection();
}

std::string unansweredDisplayLine(bool testPattern) {
    const char* name = std::getenv("DISPLAY");
    // This line needs usingX() false and refusedScreenLine() needs it true, so for one state of
    // the display at most one of them has text.
    if (!name || !*name || platform::display::sim::usingX()) return {};
    return std::string(KTag) + "X display " + name + " does not answer; serving " +
           (testPattern ? std::string("the test pattern")
                        : "the simulated display of " + platform::world::path("display.json")) +
           " instead";
}

std::string refusedScreenLine(bool testPattern) {
    const char* name = std::getenv("DISPLAY");
    if (testPattern || !name || !*name || !platform::display::sim::usingX()) return {};
    platform::capture::x11::ScreenFormat screen;
    if (!platform::capture::x11::XScreenGrab::describeScreen(&screen, nullptr) || screen.capturable)
        return {};
    return std::string(KTag) + "X display " + name + " is " +
           platform::capture::x11::describe(screen.layout) + ", which cannot be captured: " + screen.refusal +
           "; stopping";
}

std::string unusableWorldLine() {
    const std::string reason = platform::world::unusableReason();
    return reason.empty() ? reason : std::string(KTag) + reason + "; stopping";
}

bool endingWithWindowServer() {
    return gEnding.load();
}

void noteCaptureService(pid_t pid) {
    gCaptureService.store(pid > 0 ? pid : 0);
}

void captureServiceEnded(int waitStatus) {
    // A service ended by a signal has no exit status to compare, so WIFEXITED is tested first and
    // such an end goes no further here.
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == KCaptureServiceDisplayLost)
        platform::display::x11::connectionLost(std::getenv("DISPLAY"));
}

}  // namespace Tavro
