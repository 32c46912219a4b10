#include "engine/mac/MacClip.h"

#include <utility>

namespace Tavro {

bool MacClip::init() {
    std::lock_guard<std::mutex> lock(mMutex);
    mWatching = true;
    return true;
}

void MacClip::onCopy(std::function<void(const std::string&)> callback) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCallback = std::move(callback);
}

void MacClip::set(const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    mText = text;
    ++mSetCount;
}

void MacClip::reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    mWatching = false;
}

int MacClip::setCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSetCount;
}

std::string MacClip::text() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mText;
}

bool MacClip::simulateHostCopy(const std::string& text) {
    std::function<void(const std::string&)> callback;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mWatching || !mCallback) return false;
        callback = mCallback;
    }
    // Called without the lock: the callback may call set().
    callback(text);
    return true;
}

}  // namespace Tavro
