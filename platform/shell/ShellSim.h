#pragma once
// Control of the simulated shell world, for tests (in-process) and other
// programs (the world files).
//
// "permissions.json":
//   "screenCapture": "granted" | "after-request" (granted by the first
//     request) | "never" (default "granted"); "screenCapturePrompts": how
//     many requests prompted; the display world's "screenRecording": false
//     (display.json) denies as well, and the display services' capture
//     preflight reads this same grant, so the tray and the engine agree;
//   "accessibility": true | false (default true), "accessibilityPrompts":
//     how many prompting checks were made;
//   "microphone": 0..3 (default 3), "microphoneAnswer": the person's answer
//     to a request (default true), "microphoneAnswerMs": its delay (default
//     50), "microphoneRequests": how many requests were made;
//   "accessibilityPosts": a counter; each increase, seen by the world watch,
//     posts "com.apple.accessibility.api" to this process's observers.
// "workspace.json": "openedURLs": every URL opened, oldest first.
// "loginitems.json": "services": {plist name: "enabled" | "requires-approval"
//   | "not-registered"}; "approvalRequired": a registration then needs
//   approval; "registerFailure" / "unregisterFailure": {"error": bool,
//   "code": int, "description": text} makes the next calls fail.
//
// launchctl lives at <world folder>/bin/launchctl: tests put a recording
// fake there.

#include "platform/shell/Shell.h"

#include <string>
#include <vector>

namespace platform::shell::sim {

constexpr const char* KPermissionsFile = "permissions.json";
constexpr const char* KWorkspaceFile = "workspace.json";
constexpr const char* KLoginItemsFile = "loginitems.json";
constexpr const char* KAccessibilityNotification = "com.apple.accessibility.api";

// Posts a distributed notification to this process's observers, on the
// calling thread.
void postDistributedNotification(const std::string& name);
// Sets the Apple event being handled (nullopt: none).
void setCurrentAppleEvent(std::optional<AppleEvent> event);
// The URLs opened so far.
std::vector<std::string> openedURLs();

}  // namespace platform::shell::sim
