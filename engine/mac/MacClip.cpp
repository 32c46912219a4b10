#include "engine/mac/MacClip.h"

namespace Tavro {

void MacClip::onCopy(std::function<void(const std::string&)> callback) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCallback = std::move(callback);
}

void MacClip::set(const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    mText = text;
    ++mSetCount;
}

int MacClip::setCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSetCount;
}

std::string MacClip::text() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mText;
}

}  // namespace Tavro
