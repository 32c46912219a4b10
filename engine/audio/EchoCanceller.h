#pragma once
// Removes the Mac's own sound from the tablet's microphone: per 10 ms frame
// it finds the system audio that the microphone could have heard when it
// captured the frame (from the echo reference ring, through a clock that
// maps the stream's media time to the steady clock) and runs the acoustic
// echo processor with that audio as the far end and the frame as the near
// end. It keeps counters, the processor's statistics and a bypass state
// saying why it is not running.
//
// Threads: everything runs on the playout worker, except that setEnabled()
// is called from the engine's main thread and the diagnostics read the
// counters, bypass(), erleCentiDb(), echoDelayMs(), referenceLagNs() and
// enabled() from any thread (atomics). The processor is allocated on demand
// (not per frame); cancel() allocates nothing.

#include "engine/audio/EchoProcessor.h"
#include "engine/audio/EchoReferenceRing.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Tavro {

enum class EchoBypass : uint8_t {
    Active = 0,       // the canceller processes the stream
    Disabled = 1,     // switched off by the option or the tray command
    NoRing = 2,       // no system-audio capture on this platform
    NotRunning = 3,   // the echo reference is not running, or the frame clock has no anchor yet
    NotAcoustic = 4,  // no loudspeaker can be heard
    TooSlow = 5,      // processing regularly took longer than 8 ms
    Failed = 6,       // the processor keeps failing or cannot be built
};

class EchoCanceller {
public:
    static constexpr int KFrameSamples = 480;
    static constexpr int64_t KSlowFrameNs = 8000000;  // longer than this is slow
    static constexpr int KSlowFrames = 20;            // slow frames within KSlowSpanNs bypass
    static constexpr int64_t KSlowSpanNs = 10000000000;
    static constexpr uint32_t KFailuresInARow = 50;  // failures in a row bypass
    static constexpr int64_t KLagMarginNs = 40000000;
    // Of the last 64 reads of the reference, this many that ended past what
    // the ring held (the newest among them) say the reference keeps coming
    // later than it is read.
    static constexpr int KLateReadsKeptLate = 48;

    using SteadyClock = std::function<int64_t()>;

    // factory builds the processor (empty: WebRTC's AEC3, which needs the
    // canceller's library); clock is the steady clock in nanoseconds (empty:
    // CLOCK_MONOTONIC).
    explicit EchoCanceller(EchoProcessorFactory factory = {}, SteadyClock clock = {});
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // ---- Any thread ---------------------------------------------------------
    void setEnabled(bool enabled) { mEnabled.store(enabled, std::memory_order_relaxed); }
    bool enabled() const { return mEnabled.load(std::memory_order_relaxed); }
    EchoBypass bypass() const { return mBypass.load(std::memory_order_relaxed); }
    int32_t erleCentiDb() const { return mErleCentiDb.load(std::memory_order_relaxed); }
    int32_t echoDelayMs() const { return mEchoDelayMs.load(std::memory_order_relaxed); }
    int64_t referenceLagNs() const { return mReferenceLagNs.load(std::memory_order_relaxed); }
    uint64_t frames() const { return mFrames.load(std::memory_order_relaxed); }
    uint64_t lateBlocks() const { return mLateBlocks.load(std::memory_order_relaxed); }
    uint64_t missingBlocks() const { return mMissingBlocks.load(std::memory_order_relaxed); }
    uint64_t slowFrames() const { return mSlowFrames.load(std::memory_order_relaxed); }
    uint64_t aecErrors() const { return mAecErrors.load(std::memory_order_relaxed); }

    // ---- Playout worker -----------------------------------------------------
    // The engine's ring, or none when the platform has no system-audio capture.
    void setRing(std::shared_ptr<EchoReferenceRing> ring) { mRing = std::move(ring); }
    const std::shared_ptr<EchoReferenceRing>& ring() const { return mRing; }

    // A new stream: empties the frame clock, clears the slow and failure
    // history, marks the processor for re-creation, clears the statistics and
    // sets bypass to its idle value (1 off, 2 no ring, else 3).
    void resetStream();
    // A gap the processing must not carry across: empties the frame clock
    // and marks the processor for re-creation; everything else stays.
    void resetContinuity();
    // The stream ended or plays from another source: like resetStream's
    // bypass and statistics, keeping the slow and failure history.
    void streamIdle();

    // A decoded frame that came from a received packet: its media time stamp
    // (48 kHz samples) and the steady time its packet arrived.
    void observeFrame(uint64_t mediaTimestamp, int64_t arrivalNs);

    // The bypass state a frame gets, given the echo reference's two flags.
    EchoBypass decideBypass(bool referenceRunning, bool acousticOutput) const;
    // Stores the frame's bypass state; leaving Active marks the processor for
    // re-creation and clears the lag, ERLE and delay. Returns the old state.
    EchoBypass storeBypass(EchoBypass state);
    // Whether cancellation can run this stream: enabled, not too slow, not failed.
    bool usable() const { return enabled() && !mTooSlow && !mFailed; }
    bool tooSlow() const { return mTooSlow; }
    bool failed() const { return mFailed; }
    bool hasProcessor() const { return mApm != nullptr; }
    bool needsProcessor() const { return mApm == nullptr || mRecreate; }
    bool clockWindowEmpty() const { return mClockCount == 0; }

    // Builds the processor (replacing an old one). On failure: failed,
    // aecErrors + 1, bypass Failed, false.
    bool buildProcessor();

    // Processes one frame against the reference window that ends at the
    // frame's steady time (zeros without useReference). True when the
    // processed frame is in processed(); frame itself is never changed.
    bool cancel(const float* frame, uint64_t mediaTimestamp, bool useReference);
    // The last processed frame (valid after cancel() returned true).
    const float* processed() const;

    // The playout delay the reference's arrival lag asks for: 0 without a
    // lag, else ceil(lag in ms) up to the next multiple of 10, at most 300.
    int echoPlayoutDelayMs() const;
    // Whether the system audio keeps reaching the ring after the frames are
    // read against it: the last read ended past what the ring held, and so
    // did most of the 64 before it. The processor then works without the
    // far end it is to take out. A stall of the reference that the ring has
    // caught up on is not this.
    bool referenceKeptLate() const;

    // Counts one frame handed to the canceller path.
    void countFrame() { mFrames.fetch_add(1, std::memory_order_relaxed); }

private:
    struct Apm;
    struct ClockEntry {
        int64_t streamTimeNs;
        int64_t offsetNs;
    };
    static constexpr int KClockEntries = 2048;

    EchoBypass idleBypass() const;
    void clearStatistics();
    void resetClock();
    int64_t streamTimeNs(uint64_t mediaTimestamp) const;
    bool fail(int lastResult);
    void noteSlow(int64_t finishedNs);

    EchoProcessorFactory mFactory;
    SteadyClock mClock;

    std::atomic<bool> mEnabled{true};
    std::atomic<EchoBypass> mBypass{EchoBypass::Disabled};
    std::atomic<int32_t> mErleCentiDb{0};
    std::atomic<int32_t> mEchoDelayMs{-1};
    std::atomic<uint64_t> mFrames{0};
    std::atomic<uint64_t> mLateBlocks{0};
    std::atomic<uint64_t> mMissingBlocks{0};
    std::atomic<uint64_t> mSlowFrames{0};
    std::atomic<uint64_t> mAecErrors{0};
    std::atomic<int64_t> mReferenceLagNs{0};
    std::shared_ptr<EchoReferenceRing> mRing;

    // Frame clock: a monotonic queue of (stream time, arrival - stream time)
    // over the last 10 s, whose minimum is the arrival with the least
    // transport delay.
    std::vector<ClockEntry> mClockRing;
    int mClockHead = 0;
    int mClockCount = 0;
    bool mBased = false;
    uint64_t mBaseIndex = 0;
    int64_t mLastStreamTimeNs = 0;
    int64_t mAnchorNs = 0;
    bool mAnchorValid = false;

    std::unique_ptr<Apm> mApm;
    bool mRecreate = false;
    bool mTooSlow = false;
    bool mFailed = false;
    uint32_t mConsecutiveFailures = 0;
    std::array<int64_t, KSlowFrames> mSlowTimes{};
    int mSlowNext = 0;
    int mSlowCount = 0;
    // One bit per reference read, the newest lowest: it ended past what the
    // ring held.
    uint64_t mLateReads = 0;
};

}  // namespace Tavro
