#pragma once
// Crash reporting: a fatal signal or an uncaught exception writes one
// "[crash] ..." line and the stack (at most KCrashFrames frames) to file
// descriptor 2, then the process dies of the same cause.
//
// Threads: installed on the main thread at start-up; the handlers run on
// whichever thread faulted and use only write() and backtrace().

namespace Tavro {

constexpr int KCrashFrames = 64;

// Routes SIGSEGV, SIGBUS, SIGILL and SIGFPE to vyCrashSignal and installs
// the terminate handler.
void vyInstallCrashHandler();
// The fatal-signal handler: message, stack, default action, raise again.
void vyCrashSignal(int signal);

}  // namespace Tavro
