#pragma once
// The engine host's back-off for relaunching an engine that ended unasked:
// 1000 x 2^min(n, 15) ms, capped at 30000 ms, where n counts the relaunches
// since an engine last ran 10000 ms or more.
//
// Threads: the owner's.

#include <QtGlobal>

class EngineRestartPolicy {
public:
    static constexpr int KBaseDelayMs = 1000;
    static constexpr int KMaxDelayMs = 30000;
    static constexpr int KMaxDoublings = 15;
    static constexpr qint64 KSteadyRunMs = 10000;

    // The delay before relaunch number n + 1 (n earlier relaunches).
    static int delayFor(int relaunches);

    // One relaunch is being scheduled after an engine that ran ranMs (-1:
    // no engine ran, which never resets the count); steadyRunMs is the run
    // that counts as steady (KSteadyRunMs, scaled in tests). Returns the
    // delay and counts the relaunch.
    int next(qint64 ranMs, qint64 steadyRunMs = KSteadyRunMs);
    void reset() { mCount = 0; }
    int count() const { return mCount; }

private:
    int mCount = 0;
};
