#pragma once
// The window server whose screen the engine serves, as far as the engine
// itself is concerned: whether the X display DISPLAY names answers when the
// engine starts and whether its screen can be captured, and the engine's end
// when that server goes away under it.
//
// A lost X server is noticed by whichever connection reads from it first:
// one of the engine's own (Qt's, the pointer's, the display list's) or the
// capture service's, which then ends with KCaptureServiceDisplayLost and is
// reaped by the capture back end. Every road leads to one action (the
// platform's lost-connection action, platform/display/XDisplays.h), which
// runs once: one line on standard error, the capture service ended, the
// engine's frame segments and capture socket folder removed, status 1.
// An orderly stop is out of reach there (Qt ends the process right after it
// has noticed), so nothing else is released in order.
//
// Threads: the functions below may be called from any thread.

#include <string>
#include <sys/types.h>

namespace Tavro {

// Puts the engine's end in place as the process's lost-connection action.
// Called once at start-up, before any X connection is used.
void installWindowServerLossAction();

// The start-up line for a DISPLAY that names an X display no server
// answers, with what is served instead (the test pattern when testPattern,
// else the simulated world's display); empty when DISPLAY is unset or its
// server answers.
std::string unansweredDisplayLine(bool testPattern);

// The start-up line for a DISPLAY whose X screen the capture cannot convert
// (its depth and visual class, and why), after which the engine stops;
// empty when DISPLAY is unset or does not answer, when its screen can be
// captured, and with the test pattern, which captures nothing.
std::string refusedScreenLine(bool testPattern);

// The start-up line for a simulated world whose folder this process cannot
// use (platform::world::unusableReason), after which the engine stops: the
// simulated displays, permissions, posted input and audio all live there,
// and without it every read would fail quietly. Empty when it can.
std::string unusableWorldLine();

// True once the engine is ending because its X server went away: the
// capture service it ended then is not to be restarted.
bool endingWithWindowServer();

// The capture service now running, which a lost server ends with the engine
// (0: none).
void noteCaptureService(pid_t pid);

// Called with the wait status of a capture service that ended: one that
// ended because its X server went away ends the engine too (above).
void captureServiceEnded(int waitStatus);

}  // namespace Tavro
