// The stand-ins of the system tools, one program answering to each tool's
// name (the folder holds a link per name): osascript, installer, launchctl,
// pkgutil, log, system_profiler, kextstat, csrutil, ps.
#include "platform/tools/ToolSupport.h"

#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
    using namespace platform::tools;
    const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
    const std::string_view name = slash ? slash + 1 : (argc > 0 ? argv[0] : "");
    struct Tool {
        std::string_view name;
        int (*run)(int, char**);
    };
    static constexpr Tool KTools[] = {
        {"osascript", osascriptMain},
        {"installer", installerMain},
        {"launchctl", launchctlMain},
        {"pkgutil", pkgutilMain},
        {"log", logMain},
        {"system_profiler", systemProfilerMain},
        {"kextstat", kextstatMain},
        {"csrutil", csrutilMain},
        {"ps", psMain},
    };
    for (const Tool& tool : KTools)
        if (tool.name == name) return tool.run(argc, argv);
    std::fprintf(stderr, "%.*s: not a system tool this program stands in for\n", int(name.size()),
                 name.data());
    return 127;
}
