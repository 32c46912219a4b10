#pragma once
// Keeps one source of log lines (a client session, a listener) from flooding
// the log when whoever drives it repeats itself: lines whose texts differ only
// in their digits share a shape, and each shape prints a few lines per window;
// the rest are counted and reported as one line when the window is over.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro {

// Thread: any; one mutex guards the state, so a source whose lines come from
// several threads may share one limiter.
class LogLimiter {
public:
    static constexpr int64_t KWindowMs = 1000;     // counting window of a shape
    static constexpr int KShapeBurst = 4;          // lines of one shape printed per window
    static constexpr int KTotalBurst = 200;        // lines of all shapes printed per window
    static constexpr size_t KMaxShapes = 64;       // shapes remembered at once
    static constexpr size_t KMaxShapeChars = 160;  // characters of a line that decide its shape

    // Decides about one line written at nowMs (any monotonic milliseconds).
    // Returns whether to print it. Lines to print before it (the counts of
    // windows that ended) are appended to reports.
    bool admit(const std::string& line, int64_t nowMs, std::vector<std::string>& reports);
    // Appends the counts still open (at the end of the source) and forgets them.
    void flush(std::vector<std::string>& reports);
    // admit() on the monotonic clock: print receives the reports due, then the
    // line when it is admitted.
    void write(const std::string& line, const std::function<void(const std::string&)>& print);
    // flush() with every report handed to print.
    void flush(const std::function<void(const std::string&)>& print);
    // Hands print the counts of windows that are over by now (monotonic clock),
    // so that a burst followed by silence is still reported. Cheap while
    // nothing is held back.
    void reportEnded(const std::function<void(const std::string&)>& print);
    // Lines are held back that no report has counted yet.
    bool holding() const { return mHolding.load(std::memory_order_relaxed); }

    // The shape of a line: its first KMaxShapeChars characters with every run
    // of digits as one '#'.
    static std::string shapeOf(const std::string& line);
    // "repeated <count> times: <line>".
    static std::string repeatedLine(uint64_t count, const std::string& line);

private:
    struct Shape {
        std::string key;
        int64_t windowStartMs = 0;
        int printed = 0;          // lines printed in the current window
        uint64_t suppressed = 0;  // lines counted in the current window
        std::string last;         // the last line counted
        int64_t lastUsedMs = 0;
    };
    static void closeWindow(Shape& shape, std::vector<std::string>& reports);

    std::mutex mMutex;  // guards every field below
    std::vector<Shape> mShapes;
    int64_t mTotalWindowStartMs = 0;
    int mTotalPrinted = 0;
    uint64_t mTotalSuppressed = 0;      // lines held back by the total burst alone
    std::atomic<bool> mHolding{false};  // some count is not reported yet
};

}  // namespace Tavro
