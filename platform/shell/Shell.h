#pragma once
// The shell services the tray (and the engine, for permissions) call:
// privacy permissions, distributed notifications, opening URLs, the Apple
// event being handled, the login-item service, launchctl's location, the
// Trash and the preferences tool.
//
// Simulated in the world (platform/world): "permissions.json" holds the
// grants that the tray and the engine both read, "workspace.json" the
// opened URLs, "loginitems.json" the login-item services. See ShellSim.h
// for how tests and other programs change them.
//
// Threads: any, unless a function says otherwise.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform::shell {

// Screen recording: granted now (never prompts).
bool screenCapturePreflight();
// Lets the system prompt; answers whether access is granted now.
bool screenCaptureRequest();
// Accessibility trust; with prompt the system asks the person when the
// process is not trusted.
bool accessibilityTrusted(bool prompt = false);

// Microphone authorisation: 0 not determined, 1 restricted, 2 denied,
// 3 authorised.
int microphoneStatus();
// Asks the person; the answer arrives later on another thread.
void microphoneRequest(std::function<void(bool granted)> completion);

// A distributed notification observer (any sender); the block runs on the
// thread that delivers the notification. Observers stay for the process's
// life.
void addDistributedObserver(const std::string& name, std::function<void()> block);

// Opens a URL with the workspace; false when nothing can open it.
bool openURL(const std::string& url);

// The Apple event being handled on the main thread, if any.
struct AppleEvent {
    std::string eventClass;   // four characters, "aevt"
    std::string eventId;      // four characters, "quit"
    uint32_t reasonType = 0;  // the 'why?' attribute's type code, 0 when none
    uint32_t reasonEnum = 0;  // its enum code, read when the type code is 0
    bool hasReason = false;
    bool hasSender = false;
    int32_t senderPid = 0;  // the 'spid' attribute
};
std::optional<AppleEvent> currentAppleEvent();

// The login-item service of one agent plist name (SMAppService), for the
// agent plist the main bundle carries in Contents/Library/LaunchAgents. Its
// state is kept in the world; an agent in force is also the session's
// autostart entry (Autostart.h), and the status reads that entry back.
enum class ServiceStatus { NotRegistered = 0, Enabled = 1, RequiresApproval = 2, NotFound = 3 };
struct ServiceError {
    bool present = false;  // false: failed without an error object
    int code = 0;
    std::string description;
};
ServiceStatus serviceStatus(const std::string& plistName);
// True on success; on failure *error says whether an error object came.
bool registerService(const std::string& plistName, ServiceError* error);
bool unregisterService(const std::string& plistName, ServiceError* error);
// The service framework's codes for a service it does not know and for an
// agent property list it cannot use.
constexpr int KServiceErrorNotFound = 6;
constexpr int KServiceErrorInvalidPlist = 10;
// Opens the Login Items pane.
void openLoginItemsSettings();

// launchctl's absolute path (never looked up through PATH): a program a
// test put at <world>/bin/launchctl, else the system's (our stand-in).
std::string launchctlPath();

// Moves a file or folder to the user's Trash (~/.Trash), under a free name.
bool moveToTrash(const std::string& path, std::string* error);
// Removes a preferences domain from the system's cache: nothing to do here.
void deletePreferencesDomain(const std::string& domain);

}  // namespace platform::shell
