#include "engine/protocol/SendBudget.h"

#include "engine/base/EnvSwitches.h"

#include <algorithm>
#include <cstdlib>

namespace Tavro {

SendBudget::SendBudget(int64_t thresholdUs) : mThresholdUs(thresholdUs) {}

int64_t SendBudget::parseQueueThreshold(const char* text) {
    if (!text) return KDefaultQueueThresholdUs;
    return std::strtoll(text, nullptr, 10);
}

int64_t SendBudget::queueThresholdUs() {
    // Thread-safe one-time read; the value stays for the life of the process.
    static const int64_t threshold = parseQueueThreshold(envSwitch("VY_QUEUE_US"));
    return threshold;
}

int64_t SendBudget::clamp(int64_t budget, int64_t smoothed) {
    const int64_t lower = smoothed != 0 ? smoothed : KFloorBytes;
    const int64_t upper = smoothed != 0 ? std::min<int64_t>(2 * smoothed, KCeilingBytes) : KCeilingBytes;
    if (budget < lower) return lower;
    if (budget > upper) return upper;
    return budget;
}

bool SendBudget::allows(const ILink::Congestion& sample, int64_t budget) {
    return sample.queuedUnits <= KMaxFramesInFlight && sample.outstandingBytes <= budget;
}

void SendBudget::adjust(const ILink::Congestion& sample, RateControl& rate, int64_t nowUs) {
    // The steps of the session loop's short clock since its last pass.
    uint32_t passes = 1;
    if (lastPassUs != 0 && nowUs - lastPassUs >= 2 * KPassUs)
        passes = uint32_t(std::min<int64_t>((nowUs - lastPassUs) / KPassUs, KMaxPassesPerSample));
    lastPassUs = nowUs;

    // Step 1: a sample already acted on only clamps.
    bool fresh = true;
    if (sample.sampleId != 0) {
        if (sample.sampleId == lastSampleNumber)
            fresh = false;
        else
            lastSampleNumber = sample.sampleId;
    }

    if (fresh && sample.rttUs > 0) {
        const int64_t rtt = sample.rttUs;
        if (minRttUs == 0 || rtt <= minRttUs || nowUs - minRttAtUs > KMinRttAgeUs) {
            minRttUs = rtt;
            minRttAtUs = nowUs;
        }
        int64_t delay = std::max<int64_t>(rtt - minRttUs, 0);
        // A measured queueing delay beats the estimate from the RTT.
        if (sample.queueDelayUs >= 0) delay = sample.queueDelayUs;

        bool grow = false;
        auto cut = [&] {
            rate.budget -= rate.budget / 8;
            ++cuts;
        };
        if (delay >= mThresholdUs) {
            if (!congested) {
                cut();
                congestedPasses = 0;
            } else if (delay >= KDeepDelayUs) {
                congestedPasses += passes;
                for (; congestedPasses >= KCongestedCutPasses; congestedPasses -= KCongestedCutPasses)
                    cut();
            }
            congested = true;
        } else if (delay > KClearDelayUs) {
            grow = !congested;
        } else {
            congested = false;
            congestedPasses = 0;
            grow = true;
        }
        // Growing only makes sense while the path is actually kept busy; a
        // late pass grows once for each step it waited, as long as that holds.
        for (uint32_t i = 0; grow && i < passes && sample.outstandingBytes >= (3 * rate.budget) / 4; ++i) {
            rate.budget += rate.budget / 8;
            ++grows;
        }
    }

    rate.budget = clamp(rate.budget, rate.smoothed);
}

}  // namespace Tavro
