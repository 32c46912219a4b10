#pragma once
// The process's one sink for display trace lines: each line is printed on
// standard output (where the tray picks up "DISPLAY_TRACE:" lines) and
// appended to "$HOME/Library/Logs/Orvane Mirror/display-trace.log" by a
// writer thread that syncs the file to storage after every batch.
//
// The writer is made on the first write: it creates the folder (0755), opens
// the log for appending, starts its thread and registers an exit handler that
// waits up to 2 s for the queue to drain. Without HOME, or when the log cannot
// be opened, lines reach standard output only. A log larger than 4 MiB is
// moved to "display-trace.1.log" (replacing the one there) when the writer
// opens it and whenever a batch takes it past 4 MiB, so the two files stay
// near 8 MiB however long a process runs. The engine and the display helper
// share the log: rotation is done once under a lock on the folder, and a
// writer whose log was moved aside follows to the new one.
//
// Threads: write and drain from any thread; the writer thread is the only
// one that touches the file.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro::DisplayTraceLog {

// A log past this size (bytes) is moved aside when a writer opens it or
// after a batch.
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

    bool hasFile() const { return mOpen; }
    void enqueue(const std::string& line);
    bool waitIdle(int timeoutMs);
    // The writer thread's body: batches, writes, flushes, syncs; forever.
    void run();

private:
    // The log opened for appending; -1 when it cannot be.
    int openLog() const;
    // Under the folder's lock: true when the log must be opened afresh,
    // because it passed KRotateBytes and was moved aside now, or because
    // another writer moved it aside (or removed it).
    bool mustReopen();
    // Under the folder's lock, mustReopen and the new log's opening.
    void followLog();

    std::string mFolder;             // the log's folder
    std::string mLog;                // display-trace.log
    std::string mPrevious;           // display-trace.1.log
    std::mutex mMutex;               // guards mQueue and mWriting
    std::condition_variable mWake;   // lines queued; writer went idle
    int mFd = -1;                    // the log, opened for appending; the writer thread's once started
    bool mOpen = false;              // a log was opened; set before the thread starts, never cleared
    std::string mBatchBytes;         // the batch being written, as one block; reused
    std::deque<std::string> mQueue;  // oldest first
    bool mWriting = false;           // a batch taken from the queue is being written
};

}  // namespace detail
}  // namespace Tavro::DisplayTraceLog
