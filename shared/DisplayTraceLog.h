#pragma once
// The process's one sink for display trace lines: each line is printed on
// standard output (where the tray picks up "DISPLAY_TRACE:" lines) and
// appended to "$HOME/Library/Logs/Orvane Mirror/display-trace.log" by a
// writer thread that syncs the file to storage after every batch.
//
// The writer is made on the first write: it creates the folder (0755), moves
// a log larger than 4 MiB to "display-trace.1.log" (once per process), opens
// the log for appending, starts its thread and registers an exit handler that
// waits up to 2 s for the queue to drain. Without HOME, or when the log cannot
// be opened, lines reach standard output only.
//
// Threads: write and drain from any thread; the writer thread is the only
// one that touches the file.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro::DisplayTraceLog {

// A log past this size (bytes) is rotated when a process opens it.
constexpr int64_t KRotateBytes = 4 * 1024 * 1024;
// The exit handler waits this long (ms) for queued lines.
constexpr int KExitDrainMs = 2000;

// Prints line and a newline on standard output, then queues it for the
// file. Never waits for the file.
void write(const std::string& line);

// Waits until every queued line is in the file (true) or timeoutMs passed
// (false). True at once when no writer exists or it has no file. For exit
// paths that skip the process's exit handlers.
bool drain(int timeoutMs);

namespace detail {

class Writer {
public:
    // Opens (and maybe rotates) the log from HOME; starts the thread.
    Writer();
    // The process's writer, made on first use; never destroyed.
    static Writer& instance();

    bool hasFile() const { return mFile != nullptr; }
    void enqueue(const std::string& line);
    bool waitIdle(int timeoutMs);
    // The writer thread's body: batches, writes, flushes, syncs; forever.
    void run();

private:
    std::mutex mMutex;               // guards mQueue and mWriting
    std::condition_variable mWake;   // lines queued; writer went idle
    std::FILE* mFile = nullptr;      // the log, opened for appending; owned by the writer thread once started
    std::deque<std::string> mQueue;  // oldest first
    bool mWriting = false;           // a batch taken from the queue is being written
};

}  // namespace detail
}  // namespace Tavro::DisplayTraceLog
