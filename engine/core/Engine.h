#pragma once
// The engine program from its first instruction to its exit status: crash
// reporting, environment, default arguments, options, the USB diagnostic
// modes, process priority, the server with its listeners and the LAN beacon,
// the event loop, and the orderly stop on SIGTERM (and SIGINT without a tray
// channel) with a watchdog behind it.
//
// Threads: runEngine runs on the process's main thread; the signal handler
// touches one atomic; the watchdog is a detached thread.

namespace Tavro {

// Exit statuses: 0 orderly shutdown, 1 option errors, a failed server start
// or a forced shutdown; the USB probe's and bench's own results.
int runEngine(int argc, char** argv);

// Raises the calling thread to the engine's priority, nice -10, else -5
// (lowering a nice value takes the privilege to), and writes one line when
// it did. Linux keeps a nice value per thread: the threads the caller starts
// afterwards inherit it, so the engine's main thread calls this before it
// builds the server, whose sessions, lanes and playout worker it starts.
// *was (when given) is the value the thread had; false when nothing changed.
bool raiseEnginePriority(int* was = nullptr);

// Seconds the watchdog gives the orderly stop before it forces the exit.
constexpr int KShutdownWatchdogSeconds = 20;
// Period of the shutdown poll and of the permission poll, milliseconds.
constexpr int KShutdownPollMs = 100;
constexpr int KPermissionPollMs = 250;

}  // namespace Tavro
