#include "engine/link/LanAddressWorker.h"

#include "engine/link/LanAddress.h"
#include "engine/link/SystemProbe.h"

#include <QMetaObject>
#include <QObject>

namespace Tavro {

LanAddressWorker::LanAddressWorker(std::shared_ptr<SystemProbe> probe, QObject* receiver, Handler handler)
    : mProbe(std::move(probe)), mReceiver(receiver), mHandler(std::move(handler)) {}

LanAddressWorker::~LanAddressWorker() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQuit = true;
    }
    mWake.notify_one();
    if (mThread.joinable())
        mThread.join();
}

bool LanAddressWorker::request() {
    if (mBusy)
        return false;
    mBusy = true;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRequested = true;
    }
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
            if (mQuit)
                return;
            mRequested = false;
        }
        const QString ip = detectLanIP(*mProbe);
        // Delivered on the receiver's thread. The receiver destroys this worker
        // (joining here) before its QObject part goes, and a QObject drops its
        // undelivered posted calls when it is destroyed.
        QMetaObject::invokeMethod(
            mReceiver,
            [this, ip] {
                mBusy = false;
                mHandler(ip);
            },
            Qt::QueuedConnection);
    }
}

}  // namespace Tavro
