/*
 * Keeps the tools' file access within the simulated system root and gives them simple file reads.
 * A tool first asks refuseRealRoot whether it may run at all, then turns system paths into root
 * paths with insideRoot before reading or changing anything there. Failures come back as return
 * values, with an error text or a line on stderr where the caller needs a reason.
 */
#include "platform/tools/ToolSupport.h"

#include "platform/sys/RegularFile.h"
#include "platform/sys/SystemRoot.h"
#include "platform/world/World.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::tools {
namespace {

namespace fs = std::filesystem;

}  // namespace

// Both refusals print their own reason, so the caller only has to exit.
bool refuseRealRoot(const char* tool) {
    // A world folder this user cannot use also leaves the root unresolved:
    // its own reason says why, where "the real root" would mislead.
    if (const std::string unusable = world::unusableReason(); !unusable.empty()) {
        std::fprintf(stderr, "%s: refusing to run: %s\n", tool, unusable.c_str());
        return true;
    }
    if (!sys::systemRootIsReal()) return false;
    std::fprintf(stderr, "%s: refusing to run: the simulated system root \"%s\" is the real root\n", tool,
                 sys::systemRoot().c_str());
    return true;
}

std::string insideRoot(const std::string& path) {
    const std::string root = sys::systemRoot();
    // Comparing with the slash added keeps a sibling out: for the root "/tmp/root", "/tmp/root2/x"
    // is not taken as inside. Paths already inside pass unchanged, so calling this twice does no
    // harm.
    if (path == root || path.rfind(root + "/", 0) == 0) return path;
    return sys::systemPath(path);
}

// Can be run again on an existing root: folders already there are no error, and an existing var is
// left alone. error must not be null, since it is written on failure.
bool makeSystemSkeleton(std::string* error) {
    const fs::path root = sys::systemRoot();
    std::error_code code;
    for (const char* folder :
         {"private/var/run", "private/var/db/receipts", "private/var/log", "Library/LaunchDaemons",
          "Library/Audio/Plug-Ins/HAL", "Library/Application Support"}) {
        // The folder names have no leading slash because joining an absolute path would replace
        // the root instead of extending it.
        fs::create_directories(root / folder, code);
        if (code) {
            *error = "create " + (root / folder).string() + ": " + code.message();
            return false;
        }
    }
    const fs::path var = root / "var";
    // symlink_status looks at the link itself, so a var link whose target is missing still counts
    // as present.
    if (!fs::exists(fs::symlink_status(var, code))) {
        // The relative target resolves next to the link, inside the simulated root; "/private/var"
        // would lead to the real system.
        fs::create_directory_symlink("private/var", var, code);
        if (code) {
            *error = "link " + var.string() + ": " + code.message();
            return false;
        }
    }
    return true;
}

bool readRegularFile(const std::string& path, std::string* text) {
    return platform::sys::readRegularFile(path, text);
}

std::string readFile(const std::string& path) {
    std::string text;
    readRegularFile(path, &text);
    return text;
}

// Only ENOENT counts as gone; a folder that can't be examined for another reason, such as missing
// permission, is taken as still there.
bool folderGone(const std::string& folder) {
    struct stat info {};
    return ::stat(folder.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace platform::tools
