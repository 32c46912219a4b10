// Lid evidence, system power messages and their handlers.
#include "display-helper/Lid.h"

#include "display-helper/HelperState.h"
#include "display-helper/Observation.h"
#include "display-helper/Reconciler.h"
#include "display-helper/Repair.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/power/Lid.h"
#include "platform/power/Power.h"

#include <iostream>
#include <string>

namespace VyLid {
namespace {

namespace power = platform::power;

// Merges two sources of lid evidence, a property that is read and messages that arrive, and turns
// them and system wakes into debounced topology repairs. Once a message has been seen it decides
// the value, and the property can only raise a conflict, until a wake forgets the messages.
// Provider hands each update to lidEvidenceHandler, which stores it and arms the repair timer
// while the display is enabled. A wake goes through the main queue to wakeHandler, which asks for
// a new property reading.
constexpr uint32_t KNoLid = 0;
constexpr uint32_t KOpen = 1;
constexpr uint32_t KClosed = 2;
constexpr uint32_t KUnknown = 3;
constexpr uint32_t KSourceNone = 0;
constexpr uint32_t KSourceProperty = 1;
constexpr uint32_t KSourceEvent = 2;

// "No lid" and "unknown" do not count, so a reading of either never conflicts with a message.
bool decided(uint32_t code) {
    return code == KOpen || code == KClosed;
}

}  // namespace

const char* valueName(uint32_t value) {
    switch (value) {
        case KNoLid:
            return "no-lid";
        case KOpen:
            return "open";
        case KClosed:
            return "closed";
        default:
            return "unknown";
    }
}

const char* sourceName(uint32_t source) {
    switch (source) {
        case KSourceProperty:
            return "root-property";
        case KSourceEvent:
            return "root-event";
        default:
            return "none";
    }
}

Provider::~Provider() {
    stop();
    mCallback = nullptr;
}

// Stopping first lets a second start release the earlier registration. The callback is in place
// before the messages are registered, and evidence is delivered even if the registry entry is not
// found; its value is then unknown unless an earlier message still decides it.
void Provider::start(Callback callback) {
    stop();
    mCallback = std::move(callback);
    mEntry = power::registryEntryFromPath(power::KRootDomainPath);
    if (mEntry != 0) {
        power::NotificationPort* port = power::createNotificationPort();
        if (port != nullptr) {
            mPort = port;
            power::Notifier notifier = 0;
            // The provider's own address is registered, so it must neither move nor go away before
            // stop has run.
            power::addInterestNotification(port, mEntry, this, &Provider::interest, &notifier);
            mNotifier = notifier;
        }
    }
    recordProperty(readProperty());
    deliver();
}

// Releases in the reverse order of start: the notifier, the port it uses, then the entry. Each
// handle is zeroed, so a repeated stop does nothing. Callback and evidence survive.
void Provider::stop() {
    if (mNotifier != 0) power::releaseInterestNotification(mNotifier);
    mNotifier = 0;
    if (mPort != nullptr) power::destroyNotificationPort(static_cast<power::NotificationPort*>(mPort));
    mPort = nullptr;
    if (mEntry != 0) power::releaseRegistryEntry(mEntry);
    mEntry = 0;
}

// A missing property means a machine without a lid, while a missing registry entry or an
// unexpected type only means unknown.
uint32_t Provider::readProperty() const {
    if (mEntry == 0) return KUnknown;
    const power::PropertyValue v = power::registryEntryProperty(mEntry, power::KClamshellProperty);
    switch (v.type) {
        case power::PropertyValue::Type::Absent:
            return KNoLid;
        case power::PropertyValue::Type::Boolean:
            return v.boolean ? KClosed : KOpen;
        default:
            return KUnknown;
    }
}

// The sequence advances even when the reading is unchanged. After a "closed" message, a reading of
// "open" leaves the value closed and sets conflict; a reading of "unknown" clears conflict.
void Provider::recordProperty(uint32_t reading) {
    mEvidence.property = reading;
    ++mEvidence.sequence;
    if (!mEvidence.eventSeen) {
        mEvidence.value = reading;
        mEvidence.source = KSourceProperty;
        mEvidence.conflict = false;
    } else {
        mEvidence.conflict = decided(reading) && reading != mEvidence.event;
    }
}

void Provider::deliver() {
    if (mCallback) mCallback(mEvidence);
}

void Provider::resample() {
    // Cleared before delivery, so the callback already finds no resample pending.
    Tavro::gLidResamplePending = false;
    recordProperty(readProperty());
    deliver();
}

// The lid may have moved during sleep, so the last message no longer counts. The property field
// stays, but value is unknown until a new reading, which decides the value again because eventSeen
// is false.
void Provider::forgetMessages() {
    mEvidence.event = KUnknown;
    mEvidence.eventSeen = false;
    mEvidence.value = KUnknown;
    mEvidence.source = KSourceNone;
    mEvidence.causesSleep = false;
    mEvidence.conflict = false;
    ++mEvidence.sequence;
    deliver();
}

void Provider::interest(void* refcon, uint32_t, uint32_t messageType, intptr_t argument) {
    if (messageType != power::KMessageClamshellStateChange || refcon == nullptr) return;
    Provider& p = *static_cast<Provider*>(refcon);
    // Bit 0 of the argument is the closed state and bit 1 tells whether the change causes sleep: 3
    // is closed and causing sleep, 1 is closed without it, 0 is open without it.
    const uint32_t m = (argument & 1) != 0 ? KClosed : KOpen;
    Evidence& e = p.mEvidence;
    e.event = m;
    e.eventSeen = true;
    e.causesSleep = (argument & 2) != 0;
    e.value = m;
    e.source = KSourceEvent;
    ++e.sequence;
    e.conflict = decided(e.property) && e.property != m;
    p.deliver();
}

}  // namespace VyLid

namespace Tavro {

VyLid::Provider gLid;
bool gLidResamplePending = false;

namespace {

namespace power = platform::power;

constexpr int32_t KLidRepairMs = 120;
constexpr int32_t KWakeRepairMs = 900;

power::Connection gPowerRootPort = 0;
power::NotificationPort* gPowerNotificationPort = nullptr;
power::Notifier gPowerNotifier = 0;

std::string bit(bool value) {
    return value ? "1" : "0";
}

// The system power callback (main queue): sleep is never delayed or
// refused; a wake counts as a topology change and is handled on the queue.
void powerMessage(void*, uint32_t messageType, intptr_t argument) {
    switch (messageType) {
        case power::KMessageCanSystemSleep:
        case power::KMessageSystemWillSleep:
            // The argument identifies the request being answered and must go back unchanged.
            power::allowPowerChange(gPowerRootPort, argument);
            return;
        case power::KMessageSystemHasPoweredOn: {
            // Counted here rather than in the handler, and captured by value, so the handler
            // traces this wake's number even if the counter has moved on by then.
            const uint64_t generation = ++gTopologyGeneration;
            platform::dispatch::async(platform::dispatch::Queue::main(),
                                      [generation] { wakeHandler(generation); });
            return;
        }
        default:
            return;
    }
}

}  // namespace

// Evidence is stored and traced even while disabled, so it is current when the display is enabled
// later; only the repair is skipped.
void lidEvidenceHandler(const VyLid::Evidence& e) {
    gLidEvidence = e;
    traceDesired("lid-evidence",
                 std::string("value=") + VyLid::valueName(e.value) +
                     ",source=" + VyLid::sourceName(e.source) + ",property=" + VyLid::valueName(e.property) +
                     ",event=" + VyLid::valueName(e.event) + ",sequence=" + std::to_string(e.sequence) +
                     ",conflict=" + bit(e.conflict) + ",causesSleep=" + bit(e.causesSleep));
    if (!gDesired.enabled) return;
    gRealityDirty = true;
    gQuietCandidate = 0;
    armRepairTimer(KLidRepairMs);
}

// The order matters: forgetMessages delivers to lidEvidenceHandler, which arms the 120 ms delay
// while enabled, so the wake's longer delay has to be armed after it.
void wakeHandler(uint64_t generation) {
    traceDesired("wake", "generation=" + std::to_string(generation));
    gLid.forgetMessages();
    gLidResamplePending = true;
    gRealityDirty = true;
    gQuietCandidate = 0;
    armRepairTimer(KWakeRepairMs);
}

// The lid provider starts first and keeps running if the power registration fails, so
// stopPowerEvidence is needed after a false result too.
bool startPowerEvidence() {
    power::setMainDispatcher([](std::function<void()> work) {
        platform::dispatch::async(platform::dispatch::Queue::main(), std::move(work));
    });
    gLid.start(lidEvidenceHandler);
    gPowerRootPort =
        power::registerForSystemPower(nullptr, &gPowerNotificationPort, &powerMessage, &gPowerNotifier);
    if (gPowerRootPort == 0) {
        std::cerr << "Could not register explicit sleep/wake notifications" << std::endl;
        return false;
    }
    // Power messages are delivered through this run loop source; without it the registration would
    // stay silent.
    power::addSourceToMainRunLoop(power::notificationPortRunLoopSource(gPowerNotificationPort));
    return true;
}

void stopPowerEvidence() {
    gLid.stop();
    // Comes after the lid stop, because the provider may be running without a power registration.
    if (gPowerRootPort == 0) return;
    power::deregisterForSystemPower(&gPowerNotifier);
    power::destroyNotificationPort(gPowerNotificationPort);
    power::closeService(gPowerRootPort);
    gPowerRootPort = 0;
    gPowerNotificationPort = nullptr;
    gPowerNotifier = 0;
}

}  // namespace Tavro
