/*
 * Wraps the platform shell's calls for screen capture, accessibility and microphone permission.
 * Queries and requests pass straight through, while an answer that arrives later goes through a
 * queued call to the main thread before it reaches the caller's callback. The accessibility watch
 * keeps its callback in a slot apart from the system observer, so the callback can be replaced
 * without registering again.
 */
#include "shared/MacPermissions.h"

#include "platform/shell/Shell.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <memory>

namespace Tavro::MacPermissions {
namespace {

constexpr int KAuthorized = 3;
constexpr int KNotDetermined = 0;
constexpr const char* KAccessibilityNotification = "com.apple.accessibility.api";

// The watch slot and whether the observer exists; touched on the main
// thread only.
std::function<void(bool)>& watchSlot() {
    // Allocated once and not deleted, so the slot outlives static destruction and late queued work
    // can still read it.
    static auto* slot = new std::function<void(bool)>();
    return *slot;
}
bool gRegistered = false;

// Runs work on the application's main thread (queued).
void onMainThread(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is nothing to queue on, so the work is dropped and its
    // callback does not run.
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

}  // namespace

bool captureGranted() {
    return platform::shell::screenCapturePreflight();
}

bool requestCapture() {
    return platform::shell::screenCaptureRequest();
}

void openCaptureSettings() {
    platform::shell::openURL("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
}

bool inputTrusted() {
    return platform::shell::accessibilityTrusted(false);
}

bool requestInputTrust() {
    return platform::shell::accessibilityTrusted(true);
}

void openInputSettings() {
    platform::shell::openURL("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
}

void watchInputTrust(std::function<void(bool)> callback) {
    watchSlot() = std::move(callback);
    if (gRegistered) return;
    gRegistered = true;
    platform::shell::addDistributedObserver(KAccessibilityNotification, [] {
        onMainThread([] {
            // Each notification starts its own timer, so three in a row give three calls. The slot
            // is read when the timer fires: a callback replaced during the wait gets the call, and
            // an emptied slot gets none.
            QTimer::singleShot(KInputTrustSettleMs, QCoreApplication::instance(), [] {
                if (watchSlot()) watchSlot()(platform::shell::accessibilityTrusted(false));
            });
        });
    });
}

bool microphoneGranted() {
    return platform::shell::microphoneStatus() == KAuthorized;
}

bool microphoneUndetermined() {
    return platform::shell::microphoneStatus() == KNotDetermined;
}

void requestMicrophone(std::function<void(bool)> callback) {
    const int status = platform::shell::microphoneStatus();
    if (status != KNotDetermined) {
        if (callback) callback(status == KAuthorized);
        return;
    }
    // Both nested lambdas share this one callback, which keeps it alive until the answer is
    // delivered.
    auto held = std::make_shared<std::function<void(bool)>>(std::move(callback));
    platform::shell::microphoneRequest([held](bool granted) {
        onMainThread([held, granted] {
            if (*held) (*held)(granted);
        });
    });
}

}  // namespace Tavro::MacPermissions
