#include "platform/sys/SystemRoot.h"

#include "platform/world/World.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace platform::sys {
namespace {

// The system paths the tray names and the stand-ins that answer for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> KTools{{
    {"/usr/bin/osascript", "osascript"},
    {"/usr/sbin/installer", "installer"},
    {"/bin/launchctl", "launchctl"},
    {"/usr/sbin/pkgutil", "pkgutil"},
    {"/usr/bin/log", "log"},
    {"/usr/sbin/system_profiler", "system_profiler"},
    {"/usr/sbin/kextstat", "kextstat"},
    {"/usr/bin/csrutil", "csrutil"},
    {"/bin/ps", "ps"},
}};

}  // namespace

std::string systemRoot() {
    return world::folder() + "/root";
}

bool systemRootIsReal() {
    std::error_code error;
    // weakly_canonical resolves links in the part that exists, so a root not yet created can still
    // be checked.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(systemRoot(), error);
    // A root that cannot be resolved counts as real, so writers refuse when in doubt.
    return error || resolved == std::filesystem::path("/");
}

std::string systemPath(std::string_view absolute) {
    if (absolute.empty() || absolute.front() != '/') return std::string(absolute);
    return systemRoot() + std::string(absolute);
}

std::string toolFolder() {
    const char* dir = std::getenv("TAVRO_TOOL_DIR");
    if (dir && *dir) return dir;
#ifdef TAVRO_TOOL_BUILD_DIR
    return TAVRO_TOOL_BUILD_DIR;
#else
    return {};
#endif
}

std::string_view toolName(std::string_view absolute) {
    // Matches are exact: "/bin/ps" is found, "ps" is not. The view returned points at a string
    // literal and stays valid.
    for (const auto& [path, name] : KTools)
        if (path == absolute) return name;
    return {};
}

std::string toolPath(std::string_view absolute) {
    const std::string_view name = toolName(absolute);
    if (name.empty()) return std::string(absolute);
    return toolFolder() + "/" + std::string(name);
}

}  // namespace platform::sys
