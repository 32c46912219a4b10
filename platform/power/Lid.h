#pragma once
// The lid as the virtual display helper sees it: the root power domain's
// registry entry, its "AppleClamshellState" property and its clamshell
// interest messages.
//
// On Linux the root domain is simulated in the world file lid.json (see
// PowerSim.h): whether the entry exists, the property (absent, a boolean or
// another type), whether a notification port can be made, whether the system
// power registration fails, and a list of events (clamshell messages and
// system wakes) that every process with an interest notification or a power
// registration raises once, in order, as the world's watch sees them.
//
// Threads: any. Interest messages are delivered through the main dispatcher
// (setMainDispatcher in Power.h), which stands for the queue the port is
// bound to; without one they run on the world's watch thread.

#include "platform/power/Power.h"

#include <cstdint>
#include <string>

namespace platform::power {

constexpr uint32_t KMessageClamshellStateChange = 0xe0034100;
constexpr const char* KRootDomainPath = "IOPower:/IOPowerConnection/IOPMrootDomain";
constexpr const char* KClamshellProperty = "AppleClamshellState";

// A registry entry; 0 is none.
using RegistryEntry = uint32_t;

// The entry at path; 0 when there is none (only the root domain exists, and
// only while the world has one).
RegistryEntry registryEntryFromPath(const std::string& path);
void releaseRegistryEntry(RegistryEntry entry);

// A property value as the registry holds it.
struct PropertyValue {
    enum class Type { Absent, Boolean, Other } type = Type::Absent;
    bool boolean = false;  // for Boolean
};
PropertyValue registryEntryProperty(RegistryEntry entry, const std::string& name);

// A new notification port, or null when the world refuses one.
NotificationPort* createNotificationPort();

// (refcon, service, message type, message argument).
using InterestCallback = void (*)(void* refcon, RegistryEntry service, uint32_t messageType,
                                  intptr_t argument);
// Registers callback for the entry's general-interest messages; fills
// *notifier. KBadArgument for a missing port, entry or callback.
int addInterestNotification(NotificationPort* port, RegistryEntry entry, void* refcon,
                            InterestCallback callback, Notifier* notifier);
// Removes an interest notification; later messages are not delivered.
void releaseInterestNotification(Notifier notifier);

}  // namespace platform::power
