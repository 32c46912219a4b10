#pragma once
// Cutting the helper's standard input into command lines, and its pid file.
//
// Threads: an InputLines belongs to the standard-input reader thread; the
// pid file functions run on the main thread.

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Tavro {

// The longest line kept, in bytes (the engine's tray-channel cap); the
// rest of a longer line is dropped up to its line feed.
constexpr size_t KMaxCommandLine = 64 * 1024;

class InputLines {
public:
    // Takes the bytes read and returns the complete lines they end, trailing
    // white space removed, empty lines left out.
    std::vector<std::string> take(const char* data, size_t size);

private:
    std::string mPending;
    bool mDropping = false;  // the current line passed the cap
};

// Records pid and a line feed in path. Refuses a symbolic link (never
// followed) and a file that is not a regular file of this user; the file
// is truncated only after those checks. False when it cannot be written.
bool writePidFile(const std::string& path, pid_t pid);

// Removes path when it holds no number or names pid; leaves a file that
// names another process.
void removePidFileIfOurs(const std::string& path, pid_t pid);

}  // namespace Tavro
