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
// followed) and anything but a regular file of this user (a named pipe
// among them, opened without waiting for a reader); the file is truncated
// only after those checks. False with *error (why, as a phrase) when it
// cannot be written.
bool writePidFile(const std::string& path, pid_t pid, std::string* error = nullptr);

// Removes path when it is a regular file of this user that holds no number
// or names pid; leaves a file that names another process, and anything
// else (a link, a named pipe, another user's file) untouched, without
// waiting on it.
void removePidFileIfOurs(const std::string& path, pid_t pid);

}  // namespace Tavro
