#pragma once
// The engine core's log lines: progress on standard output, failures on
// standard error, one line each, flushed at once. Also the flush that runs
// before the engine ends its process without exit handlers, so that no line
// still buffered (in C stdio, the C++ streams or a registered writer such as
// a trace log) is lost.
//
// Threads: any. Lines are written with one stdio call each, so lines from
// different threads never interleave within a line.

#include <functional>
#include <string>

namespace Tavro {

// Writes line and a newline to standard output and flushes it.
void logOut(const std::string& line);
// Writes line and a newline to standard error and flushes it.
void logErr(const std::string& line);

// Registers work that must run before the process ends without destructors
// (a writer thread's queue to drain, a file to sync). Runs on the thread
// that ends the process; must not block for long. Returns an id for
// removeExitFlusher.
int addExitFlusher(std::function<void()> flush);
void removeExitFlusher(int id);

// Runs every registered flusher (oldest first), then flushes the C++ streams
// and every C stdio stream. Call right before _exit.
void flushBeforeExit();

// flushBeforeExit(), ends and reaps the helper programs (ChildPrograms.h),
// lets go of the simulated world, then _exit(status): no destructors, no
// exit handlers.
[[noreturn]] void exitNow(int status);

}  // namespace Tavro
