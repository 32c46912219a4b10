#pragma once
// The three privacy permissions the product depends on: screen recording
// (the engine captures the screen), accessibility (the engine injects input)
// and the microphone. Queries, requests, the matching System Settings panes,
// and a watch on accessibility changes. Built into the tray and the engine.
//
// Threads: call from the main thread (a Qt application's). Watch callbacks
// and microphone answers that had to wait for the person arrive on the main
// thread; an immediate microphone answer arrives before the call returns.

#include <functional>

namespace Tavro::MacPermissions {

// Delay from an accessibility notification to the trust check, in ms.
constexpr int KInputTrustSettleMs = 350;

bool captureGranted();
// Lets the system show its prompt; whether access is granted now.
bool requestCapture();
void openCaptureSettings();

bool inputTrusted();
// Prompts when not trusted; whether the process is trusted now.
bool requestInputTrust();
void openInputSettings();
// Replaces the callback (empty stops the calls); the observer is
// registered on the first call and stays. Each accessibility notification
// calls the callback KInputTrustSettleMs later with the trust read then.
void watchInputTrust(std::function<void(bool)> callback);

bool microphoneGranted();
bool microphoneUndetermined();
// Delivers whether the microphone is granted, asking the person first when
// it has not been decided.
void requestMicrophone(std::function<void(bool)> callback);

}  // namespace Tavro::MacPermissions
