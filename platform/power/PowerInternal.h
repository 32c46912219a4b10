#pragma once
// What the power world's parts share inside platform/power: delivery through
// the main dispatcher and the lid world's answers. Not for other areas.

#include <functional>

namespace platform::power {
struct NotificationPort;
}

namespace platform::power::internal {

// Runs work through the main dispatcher, or at once without one.
void deliverOnMain(std::function<void()> work);

// The port exists (made and not yet destroyed).
bool notificationPortLive(const NotificationPort* port);

// The lid world (lid.json) refuses notification ports / fails power
// registrations.
bool worldRefusesPorts();
bool worldFailsPowerRegistration();
// Starts following lid.json (once per process): its events are raised from
// then on.
void watchLidWorld();

}  // namespace platform::power::internal
