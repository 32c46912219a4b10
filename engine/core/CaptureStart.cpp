#include "engine/core/CaptureStart.h"

#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <system_error>
#include <utility>

namespace Tavro {

CaptureStart::CaptureStart(QObject* context)
    : mContext(context), mSelf(std::make_shared<CaptureStart*>(this)) {}

CaptureStart::~CaptureStart() {
    cancel();
    mSelf.reset();
}

void CaptureStart::setPause(Pause pause) {
    if (!mRunning) mPause = std::move(pause);
}

bool CaptureStart::begin(const Plan& plan, Done done) {
    if (mRunning) return false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCancelled = false;
    }
    const uint64_t generation = ++mGeneration;
    try {
        std::weak_ptr<CaptureStart*> self = mSelf;
        mThread = std::thread([this, plan, generation, self] { run(plan, generation, self); });
    } catch (const std::system_error&) {
        return false;
    }
    mDone = std::move(done);
    mRunning = true;
    return true;
}

void CaptureStart::cancel() {
    if (!mRunning) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCancelled = true;
        // A back end waiting for its service gives up now rather than when
        // its own waits are over.
        if (mInitializing) mInitializing->abandonInit();
    }
    mWake.notify_all();
    if (mThread.joinable()) mThread.join();
    // An outcome the thread queued before it saw the cancel finds another
    // generation wanted and is dropped.
    ++mGeneration;
    mRunning = false;
    mDone = nullptr;
}

bool CaptureStart::cancelled() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCancelled;
}

bool CaptureStart::pause(int ms) {
    if (mPause) {
        mPause(ms);
        return !cancelled();
    }
    std::unique_lock<std::mutex> lock(mMutex);
    mWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mCancelled; });
    return !mCancelled;
}

void CaptureStart::run(Plan plan, uint64_t generation, std::weak_ptr<CaptureStart*> self) {
    std::unique_ptr<SysCapture> made;
    for (int attempt = 0; attempt < plan.attempts && !cancelled(); ++attempt) {
        const int ms = attempt == 0 ? plan.firstPauseMs : plan.retryPauseMs;
        if (ms > 0 && !pause(ms)) break;
        std::unique_ptr<SysCapture> next = SysCapture::create();
        if (!next) continue;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mCancelled) break;
            mInitializing = next.get();
        }
        const bool ready = next->init();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mInitializing = nullptr;
        }
        if (ready) {
            made = std::move(next);
            break;
        }
    }
    // Whatever the start made is of no use once it is cancelled: it goes
    // here, off the main thread (a back end's end stops its service).
    if (cancelled()) return;
    // Qt keeps a queued call's function copyable: the back end travels in a
    // shared box.
    auto box = std::make_shared<std::unique_ptr<SysCapture>>(std::move(made));
    QMetaObject::invokeMethod(
        mContext,
        [self, generation, box] {
            if (const std::shared_ptr<CaptureStart*> start = self.lock())
                (*start)->finish(generation, std::move(*box));
        },
        Qt::QueuedConnection);
}

void CaptureStart::finish(uint64_t generation, std::unique_ptr<SysCapture> made) {
    if (!mRunning || generation != mGeneration) return;
    if (mThread.joinable()) mThread.join();
    mRunning = false;
    Done done = std::move(mDone);
    mDone = nullptr;
    if (done) done(std::move(made));
}

}  // namespace Tavro
