#pragma once
// A RemoteAudioSink double: records every block written, can refuse begin,
// report a scripted device depth and readers, and hold a write, or the
// availability and diagnostics questions, on a gate so a test can catch a
// caller inside a sink call.
// Header-only. Thread: the engine's worker calls it; tests read under mutex.
#include "engine/audio/RemoteAudioSink.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro::testing {

class RecordingAudioSink final : public RemoteAudioSink {
public:
    bool available(std::string* reason) const override {
        std::unique_lock<std::mutex> lock(mutex);
        holdQuestion(lock);
        if (!isAvailable && reason) *reason = "sink closed";
        return isAvailable;
    }
    AvailabilityFault availabilityFault() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return fault;
    }
    bool begin(uint32_t rate, uint8_t channels, std::string* error) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++begins;
        beginArgs = {rate, channels};
        if (refuseBegin) {
            if (error) *error = "refused by the test";
            return false;
        }
        open = true;
        return true;
    }
    void write(const int16_t* samples, uint32_t count, uint64_t timestamp) override {
        std::unique_lock<std::mutex> lock(mutex);
        inWrite = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !holdWrites; });
        inWrite = false;
        if (keepSamples) {
            samplesWritten.insert(samplesWritten.end(), samples, samples + count);
            timestamps.push_back(timestamp);
            writeTimesNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
            if (noteAtWrite) notesAtWrites.push_back(noteAtWrite());
        }
        ++blocks;
        changed.notify_all();
    }
    void end() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++ends;
        open = false;
        changed.notify_all();
    }
    Diagnostics diagnostics() const override {
        std::unique_lock<std::mutex> lock(mutex);
        holdQuestion(lock);
        ++diagnosticsCalls;
        Diagnostics d;
        d.activeReaders = readers;
        d.deviceUnderrunFrames = underrunFrames;
        d.transport.counters = ringCounters;
        return d;
    }
    uint32_t deviceQueuedBlocks() const override {
        std::lock_guard<std::mutex> lock(mutex);
        if (depthScript.empty()) return depth;
        const uint32_t next = depthScript.front();
        depthScript.pop_front();
        return next;
    }
    // Waits (with a deadline) until pred holds under mutex.
    template <typename Pred>
    bool waitFor(Pred pred, int timeoutMs = 3000) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        holdWrites = false;
        holdQuestions = false;
        changed.notify_all();
    }
    // available() and diagnostics() wait while holdQuestions is set, as a
    // broker ping or a default-input poll can (mutex released meanwhile).
    void holdQuestion(std::unique_lock<std::mutex>& lock) const {
        ++inQuestion;
        changed.notify_all();
        changed.wait(lock, [&] { return !holdQuestions; });
        --inQuestion;
    }

    mutable std::mutex mutex;  // guards everything below
    mutable std::condition_variable changed;
    bool isAvailable = true;
    AvailabilityFault fault = 1;
    bool refuseBegin = false;
    bool holdWrites = false;
    bool holdQuestions = false;
    mutable int inQuestion = 0;  // calls waiting in holdQuestion
    bool keepSamples = true;     // false: count blocks only (no allocation per block)
    bool inWrite = false;
    bool open = false;
    uint32_t readers = 0;
    uint64_t underrunFrames = 0;
    std::array<uint64_t, 5> ringCounters{};  // the transport statistics' ring counters
    uint32_t depth = KDepthUnknown;
    mutable std::deque<uint32_t> depthScript;  // answers of deviceQueuedBlocks, then depth
    mutable int diagnosticsCalls = 0;
    int begins = 0, ends = 0;
    uint64_t blocks = 0;
    std::pair<uint32_t, uint8_t> beginArgs{0, 0};
    std::vector<int16_t> samplesWritten;
    std::vector<uint64_t> timestamps;
    std::vector<int64_t> writeTimesNs;  // steady clock of each kept write
    // What the test wants noted at each kept write (the engine's underruns
    // and rebuffers so far, say), asked on the writing thread.
    std::function<std::pair<uint64_t, uint64_t>()> noteAtWrite;
    std::vector<std::pair<uint64_t, uint64_t>> notesAtWrites;
};

}  // namespace Tavro::testing
