#include "engine/audio/VirtualMicAvailability.h"

#include <utility>

namespace Tavro {
namespace {

// What the thread reports when the transport gives no answer of its own.
VirtualMicSupport unusable() {
    VirtualMicSupport answer;
    answer.kind = 1;
    return answer;
}

}  // namespace

VirtualMicAvailability::VirtualMicAvailability(std::shared_ptr<IVirtualMicTransport> transport)
    : VirtualMicAvailability(std::move(transport), Options{}) {}

VirtualMicAvailability::VirtualMicAvailability(std::shared_ptr<IVirtualMicTransport> transport,
                                               Options options)
    : mTransport(std::move(transport)), mOptions(options), mReadAt(Clock::now()) {
    // Asks at once: the engine's first status line wants an answer.
    mThread = std::thread([this] { run(); });
}

VirtualMicAvailability::~VirtualMicAvailability() {
    {
        std::lock_guard lock(mMutex);
        mStop = true;
    }
    mChanged.notify_all();
    mThread.join();
}

VirtualMicSupport VirtualMicAvailability::latest() const {
    std::unique_lock lock(mMutex);
    mReadAt = Clock::now();
    // A fresh answer is waited for once per question: when a reader has
    // waited for this one in vain, the transport is slow, and later readers
    // take what there is.
    const uint64_t question = mAnswers + 1;
    if ((mAsleep || mAnswers == 0) && mOverdue != question) {
        mChanged.notify_all();
        if (!mChanged.wait_for(lock, std::chrono::milliseconds(mOptions.freshWaitMs),
                               [&] { return mAnswers >= question || mStop; }))
            mOverdue = question;
    }
    return mAnswers == 0 ? unusable() : mAnswer;
}

void VirtualMicAvailability::run() {
    const auto refresh = std::chrono::milliseconds(mOptions.refreshMs);
    const auto idleAfter = std::chrono::milliseconds(mOptions.idleAfterMs);
    std::unique_lock lock(mMutex);
    while (!mStop) {
        lock.unlock();
        VirtualMicSupport answer = unusable();
        try {
            if (mTransport) answer = mTransport->support();
        } catch (...) {
            answer.kind = 9;
        }
        lock.lock();
        mAnswer = std::move(answer);
        ++mAnswers;
        mChanged.notify_all();
        mChanged.wait_for(lock, refresh, [&] { return mStop; });
        if (!mStop && Clock::now() - mReadAt >= idleAfter) {
            // Nobody reads: ask again when someone does.
            mAsleep = true;
            mChanged.wait(lock, [&] { return mStop || Clock::now() - mReadAt < idleAfter; });
            mAsleep = false;
        }
    }
}

}  // namespace Tavro
