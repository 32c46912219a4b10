#pragma once
// System power services as the engine's sleep watch calls them: the system
// power registration with its notification port and root-domain connection,
// allowing or cancelling a pending power change, the workspace's will-sleep
// and did-wake notifications, and process activities (keep-awake
// assertions); and the named power assertions the tray takes while the
// tablet mirrors.
//
// On Linux there is no power manager to ask, so the world is simulated
// (platform/power/PowerSim.h drives it): sleep and wake happen when a test,
// or another process through the simulation file, says so.
//
// Threads: registration, run-loop sources and observers are set up on the
// caller's main thread. Messages and workspace notifications are delivered
// through the main dispatcher (setMainDispatcher), which stands for the main
// run loop and the main operation queue; without one they run on the thread
// that raised them. Every function takes the world's lock briefly and never
// calls back while holding it.

#include <cstdint>
#include <functional>
#include <string>

namespace platform::power {

// Message types of the power callback.
constexpr uint32_t KMessageCanSystemSleep = 0xe0000270;
constexpr uint32_t KMessageSystemWillSleep = 0xe0000280;
constexpr uint32_t KMessageSystemWillNotSleep = 0xe0000290;
constexpr uint32_t KMessageSystemHasPoweredOn = 0xe0000300;

// Results of allowPowerChange / cancelPowerChange.
constexpr int KSuccess = 0;
constexpr int KBadArgument = -1;  // unknown connection or notification

// A connection to the root power domain; 0 is none.
using Connection = uint32_t;
// A power registration's notifier; 0 is none.
using Notifier = uint32_t;
// A notification port; null is none.
struct NotificationPort;
// The port's run-loop source; messages reach the callback only once the
// source was added to the main run loop.
struct RunLoopSource;

// (refcon, message type, argument). For will-sleep and can-sleep the
// argument names the notification to allow or cancel.
using PowerCallback = void (*)(void* refcon, uint32_t messageType, intptr_t argument);

// Registers for system power messages. Returns the root-domain connection and
// fills *port and *notifier; returns 0 (and leaves them null / 0) when the
// registration fails.
Connection registerForSystemPower(void* refcon, NotificationPort** port, PowerCallback callback,
                                  Notifier* notifier);
// Removes the registration of notifier; further messages are not delivered.
int deregisterForSystemPower(Notifier* notifier);
RunLoopSource* notificationPortRunLoopSource(NotificationPort* port);
void destroyNotificationPort(NotificationPort* port);
// Closes the root-domain connection.
int closeService(Connection connection);
// Adds a port's source to the main run loop (all common modes).
void addSourceToMainRunLoop(RunLoopSource* source);

// Answers a will-sleep or can-sleep notification. A notification is answered
// once: the first answer counts and later ones return KBadArgument.
int allowPowerChange(Connection connection, intptr_t notification);
int cancelPowerChange(Connection connection, intptr_t notification);

// The workspace's notifications; observers stay for the process's life.
enum class WorkspaceEvent { WillSleep, DidWake };
void addWorkspaceObserver(WorkspaceEvent event, std::function<void()> block);

// A named power assertion (a type such as "PreventUserIdleSystemSleep", a
// level, 255 on, and a name the person can read); 0 is none. It is held in
// the power world's file, where every program reading the world sees it,
// until it is released or its process ends.
using Assertion = uint32_t;
// Creates the assertion; 0 when it could not be (an empty type, or a world
// file that cannot be written).
Assertion createAssertion(const std::string& type, int level, const std::string& name);
void releaseAssertion(Assertion assertion);

// A process activity (keep-awake assertion); 0 is none.
using Activity = uint64_t;
// Begins an activity with the given option bits and reason; never 0.
Activity beginActivity(uint64_t options, const std::string& reason);
void endActivity(Activity activity);

// What stands for the main run loop and the main operation queue: the
// engine installs a function that runs work on its main thread. Empty:
// deliver on the raising thread.
using Dispatcher = std::function<void(std::function<void()> work)>;
void setMainDispatcher(Dispatcher dispatcher);

}  // namespace platform::power
