/*
 * Translates between capture method names and their enumeration values. Reading a name walks a
 * table that also holds aliases, while writing one uses a switch, so an alias does not survive a
 * round trip: "cg" is read as CaptureCgds and written back as "cgds".
 */
#include "engine/base/CaptureBackend.h"

namespace Tavro {
namespace {

struct NamedBackend {
    const char* name;
    CaptureBackend backend;
};

// Looked up in this order; "duplication" and "cg" are accepted aliases.
constexpr NamedBackend KBackendNames[] = {
    {"auto", CaptureAuto}, {"dda", CaptureDda},   {"duplication", CaptureDda},
    {"wgc", CaptureWgc},   {"gdi", CaptureGdi},   {"idd", CaptureIdd},
    {"sck", CaptureSck},   {"cgds", CaptureCgds}, {"cg", CaptureCgds},
};

// Done by hand so that the result does not depend on the process locale; bytes outside A to Z pass
// unchanged.
char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // Equal lengths are required, so a prefix such as "dd" does not match "dda".
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

}  // namespace

bool captureBackendFromName(std::string_view name, CaptureBackend* out) {
    for (const NamedBackend& entry : KBackendNames) {
        if (equalsIgnoringAsciiCase(name, entry.name)) {
            *out = entry.backend;
            return true;
        }
    }
    return false;
}

const char* captureBackendName(CaptureBackend backend) {
    switch (backend) {
        case CaptureDda:
            return "dda";
        case CaptureWgc:
            return "wgc";
        case CaptureGdi:
            return "gdi";
        case CaptureIdd:
            return "idd";
        case CaptureSck:
            return "sck";
        case CaptureCgds:
            return "cgds";
        // Also catches numbers that were cast to the enumeration without being members of it.
        default:
            return "auto";
    }
}

}  // namespace Tavro
