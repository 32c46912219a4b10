#pragma once
// Captures this process's standard output and standard error as lines, for
// tests of code that reports through log lines (and of the child processes
// that inherit both streams). Everything is also passed through to the
// original streams, so a failing test still shows what was said.
//
// While a CapturedOutput lives, descriptors 1 and 2 are pipes read by a
// thread of its own; the destructor puts the original descriptors back.
//
// Threads: the waits may be called from any thread; one CapturedOutput at a
// time per process.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Tavro::test {

class CapturedOutput {
public:
    enum class Stream { Out, Err, Any };
    struct Line {
        Stream stream;
        std::string text;
    };

    CapturedOutput();
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Waits until a line containing needle has been written on stream.
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout, Stream stream = Stream::Any);
    // Waits until `count` lines contain needle.
    bool waitForCount(const std::string& needle, size_t count, std::chrono::milliseconds timeout,
                      Stream stream = Stream::Any);
    size_t count(const std::string& needle, Stream stream = Stream::Any) const;
    // The lines so far, of one stream or both in the order they were read.
    std::vector<std::string> lines(Stream stream = Stream::Any) const;
    // Index (in lines(stream)) of the first line containing needle at or
    // after from; -1 when none.
    long find(const std::string& needle, Stream stream = Stream::Any, size_t from = 0) const;
    // Everything so far, for failure messages.
    std::string text() const;
    // Waits until everything this process wrote on both streams before the
    // call has been read. The queries above do it first, so a line written
    // just before them is counted.
    void sync() const;

private:
    void pump();
    static bool matches(const Line& line, Stream stream) {
        return stream == Stream::Any || line.stream == stream;
    }

    int mSavedOut = -1;
    int mSavedErr = -1;
    int mOutRead = -1;
    int mErrRead = -1;
    int mWake[2] = {-1, -1};
    mutable std::mutex mMutex;  // guards mLines and the partial lines
    std::condition_variable mChanged;
    std::vector<Line> mLines;
    std::string mPartialOut;
    std::string mPartialErr;
    mutable unsigned mSyncSent = 0;  // guarded by mMutex
    unsigned mSyncSeenOut = 0;
    unsigned mSyncSeenErr = 0;
    std::thread mReader;
};

}  // namespace Tavro::test
