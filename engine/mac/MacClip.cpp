/*
 * Polls the host pasteboard on a watcher thread and passes new text to one callback, while set()
 * writes in the other direction. Both sides meet in mLastText and mLastChangeCount: set() updates
 * them under mMutex, so monitor() finds that write already handled. After init(), call reset()
 * before another init().
 */
#include "engine/mac/MacClip.h"

#include "platform/pasteboard/Pasteboard.h"
#include "platform/pasteboard/XPasteboard.h"

#include <chrono>
#include <utility>

namespace Tavro {

namespace pb = platform::pasteboard;

std::unique_ptr<QCoreApplication> makeEngineApplication(int& argc, char** argv) {
    return platform::pasteboard::makeApplication(argc, argv);
}

MacClip::~MacClip() {
    reset();
}

bool MacClip::init() {
    mLastChangeCount = pb::changeCount();
    mRunning = true;
    mThread = std::thread([this] { monitor(); });
    return true;
}

void MacClip::onCopy(std::function<void(const std::string&)> callback) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCallback = std::move(callback);
}

bool MacClip::set(const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLastText = text;
    ++mSetCount;
    pb::clearContents();
    const bool written = pb::setString(text);
    // Our own write is not a copy on the host.
    mLastChangeCount = pb::changeCount();
    return written;
}

void MacClip::reset() {
    if (!mRunning.exchange(false) && !mThread.joinable()) return;
    { std::lock_guard<std::mutex> lock(mSleepMutex); }
    // The empty lock above waits until the watcher has either seen mRunning false or is really
    // asleep. Without it the notify could fall between its check and its wait, and the join would
    // last a full poll.
    mWake.notify_all();
    if (mThread.joinable()) mThread.join();
}

void MacClip::monitor() {
    while (mRunning) {
        if (pb::changeCount() != mLastChangeCount) {
            std::lock_guard<std::mutex> lock(mMutex);
            // Read again under the mutex: a set() may have handled the change.
            const int64_t count = pb::changeCount();
            if (count != mLastChangeCount) {
                mLastChangeCount = count;
                std::string text;
                // Copying A twice moves the count but reports A once; A, B, A reports three times.
                // A change without readable text is only counted as handled.
                if (pb::readString(&text) && text != mLastText) {
                    mLastText = text;
                    if (mCallback) mCallback(text);
                }
            }
        }
        std::unique_lock<std::mutex> sleep(mSleepMutex);
        mWake.wait_for(sleep, std::chrono::milliseconds(KPollMs), [this] { return !mRunning; });
    }
}

std::string MacClip::text() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastText;
}

int MacClip::setCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSetCount;
}

int64_t MacClip::handledChangeCount() const {
    // Under the mutex: a change counted as handled has had its callback.
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastChangeCount;
}

}  // namespace Tavro
