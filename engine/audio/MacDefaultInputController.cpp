/*
 * Ties the helper client's claim to one writer epoch. A successful claim records the caller's
 * epoch, and release and poll reach the client only for a caller that presents that same non-zero
 * epoch; updateWriterEpoch moves the claim to a new epoch without touching the client. The client
 * is called with mMutex free, so the mutex covers just the epoch, the failure count and the last
 * error, which status() joins to the client's own state.
 */
#include "engine/audio/MacDefaultInputController.h"

#include "audio-device/default-input/DefaultInputDevices.h"
#include "engine/audio/MacDefaultInput.h"

namespace Tavro {

MacDefaultInputController& MacDefaultInputController::instance() {
    static MacDefaultInputController controller(MacDefaultInput::instance());
    return controller;
}

MacDefaultInputController::MacDefaultInputController(MacDefaultInput& client) : mClient(client) {}

bool MacDefaultInputController::claim(const VirtualMicEndpointIdentity& endpoint, uint64_t writerEpoch,
                                      std::string* error) {
    // Epoch 0 is refused because mWriterEpoch uses it for "nothing claimed": release() and poll()
    // would turn such a claim away.
    if (endpoint.kind != 1 || endpoint.uid != KVirtualMicUid || writerEpoch == 0) {
        const std::string text = "macOS default input identity does not match Orvane Microphone";
        if (error) *error = text;
        std::lock_guard<std::mutex> guard(mMutex);
        ++mFailures;
        mLastError = text;
        return false;
    }
    std::string message;
    // Can block for seconds while a helper starts, so mMutex is taken afterwards; otherwise
    // updateWriterEpoch() would wait that long too.
    const bool claimed = mClient.claim(&message);
    std::lock_guard<std::mutex> guard(mMutex);
    if (!claimed) {
        if (error) *error = message;
        ++mFailures;
        mLastError = message;
        return false;
    }
    mWriterEpoch = writerEpoch;
    mLastError.clear();
    return true;
}

bool MacDefaultInputController::updateWriterEpoch(uint64_t oldEpoch, uint64_t newEpoch) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (newEpoch == 0 || oldEpoch != mWriterEpoch) return false;
    mWriterEpoch = newEpoch;
    return true;
}

void MacDefaultInputController::release(uint64_t writerEpoch) {
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (writerEpoch == 0 || writerEpoch != mWriterEpoch) return;
        // Cleared before the client is called, so a second release with the same epoch ends at the
        // check above.
        mWriterEpoch = 0;
    }
    mClient.release();
}

bool MacDefaultInputController::poll(uint64_t writerEpoch) {
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (writerEpoch == 0 || writerEpoch != mWriterEpoch) return false;
    }
    return mClient.claimed();
}

DefaultInputStatus MacDefaultInputController::status() const {
    DefaultInputStatus s;
    s.control = KClaimable;
    s.knownRoleMask = KAllRoles;
    try {
        switch (mClient.state()) {
            case MacDefaultInput::KIdle:
            case MacDefaultInput::KUserOverride:
                s.state = uint8_t(DefaultInputState::NotSelected);
                break;
            case MacDefaultInput::KClaimed:
                s.state = uint8_t(DefaultInputState::Claimed);
                s.roleMask = KAllRoles;
                break;
            case MacDefaultInput::KRestoredPrevious:
            case MacDefaultInput::KRestoredFallback:
                s.state = uint8_t(DefaultInputState::Restored);
                break;
            case MacDefaultInput::KRestoreUnavailable:
            case MacDefaultInput::KHelperFailed:
                s.state = uint8_t(DefaultInputState::Faulted);
                break;
            default:
                break;
        }
        s.detail = mClient.status();
        std::lock_guard<std::mutex> guard(mMutex);
        s.failures = mFailures;
        // The client has no sentence while idle; a claim refused for its identity never reaches
        // the client, and its reason shows here.
        if (s.detail.empty()) s.detail = mLastError;
    } catch (...) {
        s.state = uint8_t(DefaultInputState::Faulted);
        s.detail = "macOS default input status is unavailable";
    }
    return s;
}

}  // namespace Tavro
