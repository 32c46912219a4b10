/*
 * Runs detectLanIP() on a background thread and brings each address back to the owner's thread.
 * request() raises a flag that run() waits for; run() stores the address and posts a queued call
 * to the relay, and deliver() passes it to the handler. The mutex guards what both threads touch.
 */
#include "engine/link/LanAddressWorker.h"

#include "engine/link/LanAddress.h"
#include "engine/link/SystemProbe.h"

#include <QMetaObject>

namespace Tavro {

LanAddressWorker::LanAddressWorker(std::shared_ptr<SystemProbe> probe, Handler handler)
    : mProbe(std::move(probe)), mHandler(std::move(handler)), mRelay([this] { deliver(); }) {}

LanAddressWorker::~LanAddressWorker() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQuit = true;
    }
    mWake.notify_one();
    if (mThread.joinable()) mThread.join();
}

bool LanAddressWorker::request() {
    if (mBusy) return false;
    mBusy = true;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRequested = true;
    }
    // A new thread finds mRequested already set, so it needs no wake-up.
    if (!mThread.joinable())
        mThread = std::thread([this] { run(); });
    else
        mWake.notify_one();
    return true;
}

void LanAddressWorker::run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait(lock, [this] { return mRequested || mQuit; });
            if (mQuit) return;
            mRequested = false;
        }
        // Runs without the mutex, because the tools may take seconds.
        const QString ip = detectLanIP(*mProbe);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mResult = ip;
        }
        // The relay lives on the owner's thread and goes after this thread
        // has been joined; its undelivered posted calls go with it.
        QMetaObject::invokeMethod(&mRelay, "deliver", Qt::QueuedConnection);
    }
}

void LanAddressWorker::deliver() {
    QString ip;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ip = std::move(mResult);
        mResult.clear();
    }
    // Cleared before the handler runs, so the handler may call request() again.
    mBusy = false;
    mHandler(ip);
}

}  // namespace Tavro
