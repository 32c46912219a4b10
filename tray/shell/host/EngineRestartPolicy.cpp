/*
 * Works out each relaunch delay by doubling and counts the relaunch: 1000, 2000, 4000, 8000,
 * 16000, then 30000 because 32000 exceeds the cap.
 */
#include "tray/shell/host/EngineRestartPolicy.h"

#include <algorithm>

int EngineRestartPolicy::delayFor(int relaunches) {
    const int doublings = std::clamp(relaunches, 0, KMaxDoublings);
    return int(std::min<qint64>(qint64(KBaseDelayMs) << doublings, KMaxDelayMs));
}

int EngineRestartPolicy::next(qint64 ranMs, qint64 steadyRunMs) {
    // The reset precedes the delay, so a steady run gets the base delay at once.
    if (ranMs >= 0 && ranMs >= steadyRunMs) mCount = 0;
    const int delay = delayFor(mCount);
    ++mCount;
    return delay;
}
