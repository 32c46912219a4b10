#pragma once
// The TavroRes program: start-up, the main queue and its timers, the
// standard-input reader, the orphan watch, the shutdown watchdog, signals,
// and the one orderly shutdown.
//
// Threads: runHelper runs the main queue on the calling thread; the reader,
// orphan watch and watchdog threads hand every effect to the main queue.

#include <string>

namespace Tavro {

// The whole program; returns the exit status.
int runHelper(int argc, char** argv);

// Parses and admits one command line (standard-input reader thread).
void handleCommand(const std::string& line);

// The orderly shutdown (main queue); only the first call acts.
void shutdownNow(const char* reason);

}  // namespace Tavro
