#pragma once
// Runs LAN address detection on a thread of its own, so that the thread that
// owns the worker never waits for system tools (the tools may take seconds).
// One detection at a time: a request while one is in progress is merged into
// it. The owner (a QObject) creates, calls and destroys the worker on its own
// thread; each result is handed to the owner's handler on that thread by a
// queued call, so the handler runs only while the owner is alive.

#include <QObject>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Tavro {

class SystemProbe;

// Carries a finished detection to the owner's thread: the detection thread
// posts an argument-free call of deliver(), which takes the result from the
// worker under its mutex. Lives on the owner's thread.
class LanAddressRelay : public QObject {
    Q_OBJECT
public:
    explicit LanAddressRelay(std::function<void()> deliver) : mDeliver(std::move(deliver)) {}
public slots:
    void deliver() { mDeliver(); }

private:
    std::function<void()> mDeliver;
};

class LanAddressWorker {
public:
    using Handler = std::function<void(const QString& ip)>;

    // Called on the owner's thread; `handler` gets each detected address
    // (empty when there is none) on that thread.
    LanAddressWorker(std::shared_ptr<SystemProbe> probe, Handler handler);
    // Waits for a detection in progress (bounded by the tools' time-outs),
    // then ends the thread. Results not yet delivered are dropped.
    ~LanAddressWorker();
    LanAddressWorker(const LanAddressWorker&) = delete;
    LanAddressWorker& operator=(const LanAddressWorker&) = delete;

    // Starts one detection unless one is in progress; true when it started.
    bool request();
    // True from a started request until its result reached the handler.
    bool busy() const { return mBusy; }

private:
    void run();
    void deliver();

    std::shared_ptr<SystemProbe> mProbe;  // shared with the detection thread
    Handler mHandler;
    bool mBusy = false;  // owner's thread only
    LanAddressRelay mRelay;

    std::mutex mMutex;  // guards mRequested, mQuit and mResult
    std::condition_variable mWake;
    bool mRequested = false;
    bool mQuit = false;
    QString mResult;
    std::thread mThread;  // started on the first request
};

}  // namespace Tavro
