/*
 * Limits repeated log lines by counting each line against two budgets per time window: one for its
 * shape, meaning its text with numbers masked, and one for all shapes together. A line is printed
 * while both have room; otherwise it is only counted, and the count comes out later as a report.
 * Reports surface when a later line finds a window over, when a shape is evicted, or through
 * reportEnded and flush. The mutex guards the shapes and totals, and printing happens after it is
 * released.
 */
#include "shared/LogLimiter.h"

#include "shared/MonotonicClock.h"

#include <algorithm>

namespace Tavro {

// Each run of digits becomes one '#', so "slot 7 took 120 ms" and "slot 12 took 9 ms" both give
// "slot # took # ms". The limit counts input characters, so lines that differ only beyond it share
// a shape.
std::string LogLimiter::shapeOf(const std::string& line) {
    std::string key;
    key.reserve(std::min(line.size(), KMaxShapeChars));
    bool inDigits = false;
    for (size_t i = 0; i < line.size() && i < KMaxShapeChars; ++i) {
        const char c = line[i];
        const bool digit = c >= '0' && c <= '9';
        if (digit && inDigits) continue;
        key += digit ? '#' : c;
        inDigits = digit;
    }
    return key;
}

std::string LogLimiter::repeatedLine(uint64_t count, const std::string& line) {
    return "repeated " + std::to_string(count) + " times: " + line;
}

// Leaves windowStartMs alone: a caller that keeps the shape must restart its window. The caller
// holds the mutex.
void LogLimiter::closeWindow(Shape& shape, std::vector<std::string>& reports) {
    if (shape.suppressed > 0) reports.push_back(repeatedLine(shape.suppressed, shape.last));
    shape.suppressed = 0;
    shape.printed = 0;
    shape.last.clear();
}

bool LogLimiter::admit(const std::string& line, int64_t nowMs, std::vector<std::string>& reports) {
    const std::string key = shapeOf(line);
    std::lock_guard<std::mutex> lock(mMutex);

    if (nowMs - mTotalWindowStartMs >= KWindowMs) {
        if (mTotalSuppressed > 0)
            reports.push_back(std::to_string(mTotalSuppressed) + " more log lines held back");
        mTotalWindowStartMs = nowMs;
        mTotalPrinted = 0;
        mTotalSuppressed = 0;
    }

    auto it = std::find_if(mShapes.begin(), mShapes.end(), [&](const Shape& s) { return s.key == key; });
    if (it == mShapes.end()) {
        if (mShapes.size() >= KMaxShapes) {
            // The shape used longest ago gives way; its count is reported now.
            auto oldest =
                std::min_element(mShapes.begin(), mShapes.end(),
                                 [](const Shape& a, const Shape& b) { return a.lastUsedMs < b.lastUsedMs; });
            closeWindow(*oldest, reports);
            mShapes.erase(oldest);
        }
        mShapes.push_back(Shape{key, nowMs, 0, 0, {}, nowMs});
        // push_back may reallocate the vector, so the iterator is taken again.
        it = mShapes.end() - 1;
    } else if (nowMs - it->windowStartMs >= KWindowMs) {
        closeWindow(*it, reports);
        it->windowStartMs = nowMs;
    }
    it->lastUsedMs = nowMs;

    if (it->printed < KShapeBurst && mTotalPrinted < KTotalBurst) {
        ++it->printed;
        ++mTotalPrinted;
        return true;
    }
    // Each held line is counted once. A shape with burst left was stopped by the total, so only
    // the total counts it; a shape past its burst counts it itself and keeps the newest text for
    // its report.
    if (it->printed < KShapeBurst) {
        ++mTotalSuppressed;
    } else {
        ++it->suppressed;
        it->last = line;
    }
    mHolding.store(true, std::memory_order_relaxed);
    return false;
}

namespace {

// The shared monotonic clock in the milliseconds the windows are kept in.

}  // namespace

void LogLimiter::reportEnded(const std::function<void(const std::string&)>& print) {
    // Lets the call return without taking the mutex when nothing is held back.
    if (!holding()) return;
    const int64_t nowMs = VyFlight::monotonicMs();
    std::vector<std::string> reports;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        bool stillHolding = false;
        for (Shape& shape : mShapes) {
            if (shape.suppressed == 0) continue;
            if (nowMs - shape.windowStartMs >= KWindowMs) {
                closeWindow(shape, reports);
                shape.windowStartMs = nowMs;
            } else {
                stillHolding = true;
            }
        }
        if (mTotalSuppressed > 0) {
            if (nowMs - mTotalWindowStartMs >= KWindowMs) {
                reports.push_back(std::to_string(mTotalSuppressed) + " more log lines held back");
                mTotalSuppressed = 0;
                mTotalWindowStartMs = nowMs;
                mTotalPrinted = 0;
            } else {
                stillHolding = true;
            }
        }
        // Recomputed under the mutex, so counts whose windows are still running keep the flag set
        // for a later call.
        mHolding.store(stillHolding, std::memory_order_relaxed);
    }
    for (const std::string& report : reports)
        print(report);
}

void LogLimiter::flush(std::vector<std::string>& reports) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (Shape& shape : mShapes)
        closeWindow(shape, reports);
    // Forgetting the shapes gives the next line of each a new burst.
    mShapes.clear();
    mHolding.store(false, std::memory_order_relaxed);
    if (mTotalSuppressed > 0)
        reports.push_back(std::to_string(mTotalSuppressed) + " more log lines held back");
    mTotalSuppressed = 0;
    mTotalPrinted = 0;
}

void LogLimiter::write(const std::string& line, const std::function<void(const std::string&)>& print) {
    std::vector<std::string> reports;
    const bool admitted = admit(line, VyFlight::monotonicMs(), reports);
    // Reports go first because they cover lines held back before this one.
    for (const std::string& report : reports)
        print(report);
    if (admitted) print(line);
}

void LogLimiter::flush(const std::function<void(const std::string&)>& print) {
    std::vector<std::string> reports;
    flush(reports);
    for (const std::string& report : reports)
        print(report);
}

}  // namespace Tavro
