#pragma once
// Makes a capture back end off the main thread. Making one (SysCapture::
// create, then init) starts the capture service and waits for it to connect
// and deliver its first frame: seconds when the service is slow to start or
// answers nothing. The main thread accepts and greets the clients, so it
// never waits for that: it hands the attempts to a thread of their own and
// takes the back end on its own thread when they are over.
//
// Threads: begin, running, cancel and the destructor on the main thread (the
// context's); the attempts and the pauses between them on the start's own
// thread; done on the main thread, queued to the context, and never after
// cancel or destruction.

#include "engine/frame/SysCapture.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QObject;

namespace Tavro {

class CaptureStart {
public:
    struct Plan {
        int firstPauseMs = 0;  // before the first attempt
        int attempts = 1;      // create and init, until one succeeds
        int retryPauseMs = 0;  // between two attempts
    };
    // The back end the attempts made, or null when every one failed.
    using Done = std::function<void(std::unique_ptr<SysCapture> made)>;
    // A pause of the start's thread in ms; tests put in their own.
    using Pause = std::function<void(int ms)>;

    // context: the main thread's object that done is queued to; it outlives
    // this object.
    explicit CaptureStart(QObject* context);
    // cancel().
    ~CaptureStart();
    CaptureStart(const CaptureStart&) = delete;
    CaptureStart& operator=(const CaptureStart&) = delete;

    // Replaces the pauses between attempts (empty: a sleep that cancel cuts
    // short). Only while no start runs.
    void setPause(Pause pause);
    // A start runs: begun and neither done nor cancelled.
    bool running() const { return mRunning; }
    // Runs plan's attempts on a thread of their own and hands their outcome
    // to done on the main thread. False, and nothing begins, while a start
    // runs or when no thread can be made.
    bool begin(const Plan& plan, Done done);
    // Ends a running start: its pause ends, no further attempt begins, the
    // attempt under way is abandoned (SysCapture::abandonInit) and waited
    // for, and what it made is destroyed; done is not called. Nothing when
    // no start runs.
    void cancel();

private:
    // The start's thread; self is mSelf, for the outcome it queues.
    void run(Plan plan, uint64_t generation, std::weak_ptr<CaptureStart*> self);
    // Waits ms on the start's thread; false when cancelled.
    bool pause(int ms);
    bool cancelled();
    // The outcome of start generation on the main thread.
    void finish(uint64_t generation, std::unique_ptr<SysCapture> made);

    QObject* mContext;
    Pause mPause;
    std::thread mThread;
    bool mRunning = false;     // main thread
    uint64_t mGeneration = 0;  // main thread: the start whose outcome is wanted
    Done mDone;                // main thread
    std::mutex mMutex;         // guards mCancelled and mInitializing
    std::condition_variable mWake;
    bool mCancelled = false;
    SysCapture* mInitializing = nullptr;  // the back end whose init runs now
    // Outcomes queued to the context hold it weakly: once this object is
    // gone they destroy what they carry and do nothing else.
    std::shared_ptr<CaptureStart*> mSelf;
};

}  // namespace Tavro
