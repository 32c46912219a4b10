#pragma once
// Control of the simulated power world, for tests (in-process) and for other
// programs (through the simulation file).
//
// In-process: raise will-sleep, can-sleep and did-wake, make the next power
// registration fail, and read how each notification was answered and which
// activities are held.
//
// Simulation file: power.json in the simulated world's folder
// (platform/world/World.h, which reads and writes it under flock). The
// process that polls it (pollSimFile) reads the field "request" ("will-sleep",
// "can-sleep" or "did-wake") with its "requestId", raises it once per new id,
// and writes back its answers: "registered", "answers" (one object per
// notification: id, kind, answer "pending" / "allowed" / "cancelled") and
// "activities" (reasons of the held activities). Named power assertions are
// written by the process that takes them, at once, under "assertions": one
// object each (id, type, level, name, pid), kept until released or until
// their process ends.
//
// Threads: any; each call takes the world's lock and calls back without it.

#include <cstdint>
#include <string>
#include <vector>

namespace platform::power::sim {

enum class Answer { Unknown, Pending, Allowed, Cancelled };

// Forgets every registration, observer, notification and activity, and the
// main dispatcher.
void reset();

// Raises a system will-sleep: every registration's callback gets
// KMessageSystemWillSleep, then every WillSleep workspace observer runs.
// Returns the notification's id (what allowPowerChange names).
intptr_t systemWillSleep();
// Raises the can-the-system-sleep query; returns its id.
intptr_t canSystemSleep();
// Raises did-wake: KMessageSystemHasPoweredOn, then the DidWake observers.
void systemDidWake();

Answer answer(intptr_t notification);
struct Notification {
    intptr_t id = 0;
    uint32_t messageType = 0;  // KMessageSystemWillSleep or KMessageCanSystemSleep
    Answer answer = Answer::Pending;
    int allowCalls = 0;
};
// Every will-sleep and can-sleep raised since reset, oldest first.
std::vector<Notification> notifications();
// Calls of allowPowerChange for the notification, including refused repeats.
int allowCalls(intptr_t notification);

// The next `count` registrations fail (registerForSystemPower returns 0).
void failRegistrations(int count);
// Live power registrations and registered workspace observers.
int registrations();
int workspaceObservers();

struct HeldActivity {
    uint64_t id = 0;
    uint64_t options = 0;
    std::string reason;
};
std::vector<HeldActivity> activities();

// The named power assertions held in the world (the file's "assertions"),
// by every process that still runs, oldest first.
struct HeldAssertion {
    uint32_t id = 0;
    std::string type;
    int level = 0;
    std::string name;
    int pid = 0;
};
std::vector<HeldAssertion> assertions();
// How many assertions this process has created.
int assertionsCreated();

// The simulation file of this process's sim folder (the folder is created).
std::string simFilePath();
// Reads the file: a request with an id not raised before is raised now.
// Then writes back the current answers. False when the file cannot be used.
bool pollSimFile();
// Writes a request into the file for a polling process to raise (the id is
// one above the file's last request id). False on failure.
bool requestThroughSimFile(const std::string& kind);

// ---- The lid world (lid.json), shared by every process of the world ----

struct LidWorld {
    bool rootDomain = true;  // the root power domain's registry entry exists
    // "AppleClamshellState": absent (a Mac without a built-in panel), a
    // boolean (true: closed) or a value of another type.
    enum class Clamshell { Absent, Open, Closed, OtherType } clamshell = Clamshell::Absent;
    bool portFails = false;               // no notification port can be made
    bool powerRegistrationFails = false;  // the system power registration fails
};
// Replaces the lid world's settings, keeping its events.
bool setLid(const LidWorld& lid);

// A clamshell message (bit 0 of argument: closed; bit 1: closing sleeps)
// or a system wake.
struct LidEvent {
    bool wake = false;
    intptr_t argument = 0;
};
// Appends events, in order, in one write: a process following the world
// raises them as one burst.
bool postLidEvents(const std::vector<LidEvent>& events);

}  // namespace platform::power::sim
