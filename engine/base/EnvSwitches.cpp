/*
 * Holds the table of environment switches and is the gate for reading them: a name is looked up in
 * the table before the environment is asked. Values come back as raw text, so parsing, limits and
 * defaults are left to the caller.
 */
#include "engine/base/EnvSwitches.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace Tavro {
namespace {

// The size must match the number of entries. A larger one would leave entries with null names,
// which envSwitch would hand to strcmp.
constexpr std::array<EnvSwitch, 11> KSwitches = {{
    {"VY_LANES", "4",
     "TCP tile lanes offered to a tablet client: below 2 gives 1, above 8 gives 8. Read once, at the first "
     "offer of TCP lanes."},
    {"VY_DATAGRAM", "the datagram lane is tried",
     "A value starting with 0 offers TCP tile lanes instead of the datagram lane. Read at each lane offer."},
    {"VY_QUEUE_US", "20000",
     "Queueing delay in microseconds at or above which a session cuts its send budget. Read once, when the "
     "first session is made."},
    {"VY_DAMAGE_LOG", "off",
     "Set (any value, also empty): one [merge] line per update with the rectangles and pixels before and "
     "after merging. Read once, at the first update written."},
    {"VY_DAMAGE_AUDIT", "off",
     "Set (any value, also empty): the wire audit keeps a shadow of the picture each client should hold and "
     "logs changed areas that no update sent, kept owed or moved. Read once, at the first update written."},
    {"VY_DAMAGE_AUDIT_LOG", "no file",
     "With VY_DAMAGE_AUDIT: the audit's lines go to this path with \".wire\" appended. Read with "
     "VY_DAMAGE_AUDIT."},
    {"VY_STAGE_DIR", "off",
     "Folder for snapshots of the update path (captured frames as grey pictures, the rectangles sent); "
     "unset or empty: none. Read once, with the other VY_STAGE_ switches, at the first update written."},
    {"VY_STAGE_FROM", "0", "First update number snapshotted."},
    {"VY_STAGE_TO", "0 (no limit)", "Last update number snapshotted."},
    {"VY_STAGE_STRIDE", "8", "Snapshots only update numbers divisible by this; below 1 is ignored."},
    {"VY_STAGE_ONLY", "every stage", "Snapshots only the stages whose name occurs in this text."},
}};

}  // namespace

std::span<const EnvSwitch> envSwitches() {
    // The span points at constant static storage, so it stays valid for the life of the process.
    return KSwitches;
}

// The text belongs to the environment; a caller that needs it after the variable may have changed
// must copy it.
const char* envSwitch(const char* name) {
    if (name == nullptr) return nullptr;
    for (const EnvSwitch& s : KSwitches) {
        // The name must match exactly, including case. A variable set without text gives a
        // non-null pointer, which is how switches that accept any value tell set from unset.
        if (std::strcmp(s.name, name) == 0) return std::getenv(s.name);
    }
    return nullptr;
}

}  // namespace Tavro
