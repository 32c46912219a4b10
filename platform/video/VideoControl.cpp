/*
 * Keeps armed failures and observations behind one mutex: failNext arms a call, takeFailure uses
 * up one failure per hit, and reset clears both.
 */
#include "platform/video/VideoControl.h"

#include <mutex>

namespace platform::video::control {

namespace {

struct Failure {
    Status status = KNoError;
    int remaining = 0;
};

std::mutex gMutex;  // guards gFailures and gObserved
Failure gFailures[int(Call::Count)];
Observed gObserved;

}  // namespace

void failNext(Call call, Status status, int count) {
    std::lock_guard<std::mutex> lock(gMutex);
    // Replaces what was armed before; counts do not add up.
    gFailures[int(call)] = Failure{status, count};
}

void reset() {
    std::lock_guard<std::mutex> lock(gMutex);
    for (Failure& failure : gFailures)
        failure = Failure{};
    gObserved = Observed{};
}

Observed observed() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gObserved;
}

bool takeFailure(Call call, Status* status) {
    std::lock_guard<std::mutex> lock(gMutex);
    Failure& failure = gFailures[int(call)];
    if (failure.remaining <= 0) return false;
    --failure.remaining;
    if (status) *status = failure.status;
    return true;
}

void record(void (*update)(Observed&, const void*), const void* context) {
    std::lock_guard<std::mutex> lock(gMutex);
    // Runs under gMutex, which is not recursive, so update must not call back into functions such
    // as observed.
    update(gObserved, context);
}

}  // namespace platform::video::control
