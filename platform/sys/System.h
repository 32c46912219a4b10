#pragma once
// Facts about the (simulated) operating system.
//
// Product version: the macOS version string ("14.2.1"). The simulated system
// has none unless one is given, so by default it cannot be read, as when the
// system's version query fails. It comes from, in order: the in-process
// setting (sim::setProductVersion), the world file "system.json" (field
// "productVersion"), else unreadable.
//
// Threads: any.

#include <string>

namespace platform::sys {

// Quality-of-service classes of threads, lowest first.
enum class Qos { Background, Utility, Default, UserInitiated, UserInteractive };

// Gives the calling thread a quality-of-service class. Linux has no such
// classes and raising a thread's scheduling priority needs privileges, so
// the class is only recorded for the thread (currentThreadQos answers it).
// Always true.
bool setCurrentThreadQos(Qos qos);
// The calling thread's class; Default until it sets one.
Qos currentThreadQos();

// The version string, or empty when it cannot be read.
std::string productVersion();
// Its leading number (14 for "14.2.1"), or 0 when it cannot be read or does
// not start with a positive number.
int productMajorVersion();

namespace sim {

constexpr const char* KWorldFile = "system.json";

// In-process version; an empty string is "unreadable" (the file is then not
// consulted either).
void setProductVersion(std::string version);
// Forgets the in-process setting; the world file decides again.
void clearProductVersion();

}  // namespace sim
}  // namespace platform::sys
