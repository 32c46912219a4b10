#pragma once
// The engine's debug and tuning switches: the environment variables named
// VY_*. Each is listed here with its default and meaning and read here and
// nowhere else; README.md lists the same table for users. The code that acts
// on a switch keeps the value it reads and decides when to read it (most read
// once per process, on first use; each meaning says when).
//
// Thread: any. The list is constant; envSwitch() reads the environment.

#include <span>

namespace Tavro {

struct EnvSwitch {
    const char* name;       // "VY_..."
    const char* byDefault;  // what holds while the variable is unset
    const char* meaning;    // what a value does, and when it is read
};

// Every switch the engine reads, in the order README.md lists them.
std::span<const EnvSwitch> envSwitches();

// The value of the listed switch called name as the environment holds it
// now; nullptr when it is unset or when name is not a listed switch.
const char* envSwitch(const char* name);

}  // namespace Tavro
