#pragma once
// The delay-driven half of a session's byte budget. Before each update the
// session loop samples its path (queued bytes, round-trip time, queueing
// delay), lets this adjust the budget of its RateControl and asks whether an
// update may be written now. The RateControl's own half (the clamp to the
// smoothed update size) runs here too, after every adjustment.
//
// Thread: the owning session's thread only. Holds counters, no locks.

#include "engine/frame/RateControl.h"
#include "engine/link/ILink.h"

#include <cstdint>

namespace Tavro {

class SendBudget {
public:
    // Queueing delay, in microseconds, at or below which the path counts as
    // clear and the budget may grow.
    static constexpr int64_t KClearDelayUs = 10'000;
    // Delay from which a path that stays congested is cut again, every
    // KCongestedCutPasses passes, in microseconds.
    static constexpr int64_t KDeepDelayUs = 100'000;
    static constexpr uint32_t KCongestedCutPasses = 8;
    // The rules count passes of the session loop's short step. A pass that
    // comes later than that (a busy machine woke the session late) counts
    // for the steps it waited, up to KMaxPassesPerSample, so cuts and growth
    // keep their timing whatever the scheduling delay.
    static constexpr int64_t KPassUs = 4'000;
    static constexpr uint32_t KMaxPassesPerSample = 25;
    // A minimum RTT older than this is learned again, in microseconds.
    static constexpr int64_t KMinRttAgeUs = 10'000'000;
    // Updates in flight the path may hold before the next one waits.
    static constexpr uint32_t KMaxFramesInFlight = 2;
    // Bounds of the budget while no update size has been observed, in bytes.
    static constexpr int64_t KFloorBytes = 32'768;
    static constexpr int64_t KCeilingBytes = 4'194'304;
    // Default cut threshold when VY_QUEUE_US is not set, in microseconds.
    static constexpr int64_t KDefaultQueueThresholdUs = 20'000;

    // thresholdUs: delay at or above which the budget is cut.
    explicit SendBudget(int64_t thresholdUs = queueThresholdUs());

    // Adjusts rate.budget to the sample taken at nowUs (monotonic
    // microseconds), then clamps it to the window of the smoothed update
    // size. A sample whose sample number repeats the last one only clamps.
    // Each call is one pass of the session loop, or the short steps that went
    // by since the last call when more did.
    void adjust(const ILink::Congestion& sample, RateControl& rate, int64_t nowUs);

    // An update may be written: at most KMaxFramesInFlight updates and no
    // more than budget bytes are on their way.
    static bool allows(const ILink::Congestion& sample, int64_t budget);

    // Clamps budget to [smoothed, min(2 x smoothed, 4 MiB)], or to
    // [32 KiB, 4 MiB] before any update size is known.
    static int64_t clamp(int64_t budget, int64_t smoothed);

    // The cut threshold from VY_QUEUE_US (decimal microseconds), read once
    // per process on the first call; KDefaultQueueThresholdUs when unset.
    static int64_t queueThresholdUs();
    // The threshold a given VY_QUEUE_US text stands for (null: unset).
    static int64_t parseQueueThreshold(const char* text);

    int64_t thresholdUs() const { return mThresholdUs; }

    // State, public for the session's diagnostics and the tests.
    int64_t minRttUs = 0;          // smallest RTT seen on the path, us
    int64_t minRttAtUs = 0;        // monotonic time of that minimum, us
    int64_t lastSampleNumber = 0;  // sample number of the last adjusting sample
    bool congested = false;        // the last adjustment saw delay >= threshold
    uint32_t congestedPasses = 0;  // passes while congested with a deep delay
    int64_t lastPassUs = 0;        // monotonic time of the last pass, us
    uint64_t cuts = 0;             // cuts made, before the clamp
    uint64_t grows = 0;            // growth steps made, before the clamp

private:
    int64_t mThresholdUs;
};

}  // namespace Tavro
