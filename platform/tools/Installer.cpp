// installer: installs a package of ours into the simulated system root.
// A package is a folder:
//   <name>.pkg/Contents/PackageInfo.json  {"identifier", "version", "name"}
//   <name>.pkg/Contents/Payload/...       the files, laid out from "/"
//   <name>.pkg/Contents/Scripts/preinstall, postinstall (optional)
// The scripts run before and after the payload is put in place, with the
// package path, the target (the system root) twice and "/" as arguments, as
// the system's installer passes them. Then the receipt
// /var/db/receipts/<identifier>.plist is written. The world's install.json
// paces and breaks the scripts (they read it from the environment):
//   { "stepMs": 0,            // pause before each event word
//     "failAt": "word",       // the script fails right after writing it
//     "hangAt": "word",       // the script hangs after writing it (in its
//                             // place when it is skipped) ...
//     "hangMs": 0,            // ... for that long, or (0) until the world goes
//     "skip": ["word", ...],  // words not written
//     "deviceWaitMs": 10000,  // how long the last script waits for the device
//     "installerError": "" }  // not empty: the installer fails at once with it
#include "platform/sys/SystemRoot.h"
#include "platform/tools/ToolSupport.h"
#include "platform/world/World.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* KPaceFile = "install.json";

int usage() {
    std::fprintf(stderr, "Usage: installer [-verbose | -verboseR] -pkg <pathToPackage> -target <device>\n");
    return 1;
}

void logLine(const fs::path& root, const std::string& text) {
    std::ofstream log(root / "private/var/log/install.log", std::ios::app);
    char stamp[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S%z", std::localtime(&now));
    log << stamp << " localhost installer[" << ::getpid() << "]: " << text << "\n";
}

// Puts every file of the payload in place; a file is written beside its
// destination and renamed over it, so a program that is running keeps its
// old copy and nothing is ever half written.
bool placePayload(const fs::path& payload, const fs::path& root, std::string* error) {
    std::error_code code;
    for (auto it = fs::recursive_directory_iterator(payload, code);
         !code && it != fs::recursive_directory_iterator(); it.increment(code)) {
        const fs::path relative = fs::relative(it->path(), payload, code);
        const fs::path destination = root / relative;
        if (it->is_symlink(code)) {
            fs::remove(destination, code);
            fs::copy_symlink(it->path(), destination, code);
        } else if (it->is_directory(code)) {
            if (fs::is_symlink(fs::symlink_status(destination, code))) fs::remove(destination, code);
            fs::create_directories(destination, code);
        } else {
            const fs::path fresh = destination.string() + ".installing";
            fs::copy_file(it->path(), fresh, fs::copy_options::overwrite_existing, code);
            if (!code) fs::permissions(fresh, it->status(code).permissions(), code);
            if (!code) fs::rename(fresh, destination, code);
        }
        if (code) {
            *error = destination.string() + ": " + code.message();
            return false;
        }
    }
    if (code) *error = payload.string() + ": " + code.message();
    return !code;
}

int runScript(const fs::path& script, const std::string& package, const fs::path& root) {
    std::error_code code;
    if (!fs::exists(script, code)) return 0;
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(1, 2);
        const std::string target = root.string();
        ::execl(script.c_str(), script.filename().c_str(), package.c_str(), target.c_str(), target.c_str(),
                "/", static_cast<char*>(nullptr));
        std::fprintf(stderr, "%s: %s\n", script.c_str(), std::strerror(errno));
        ::_exit(126);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The pacing of install.json as the scripts' environment.
void exportPacing() {
    world::Json pace;
    world::read(KPaceFile, &pace);
    std::string skip;
    for (const world::Json& word : pace["skip"].items())
        skip += (skip.empty() ? "" : " ") + word.toString();
    ::setenv("TAVRO_INSTALL_STEP_MS", std::to_string(pace["stepMs"].toInt(0)).c_str(), 1);
    ::setenv("TAVRO_INSTALL_FAIL_AT", pace["failAt"].toString().c_str(), 1);
    ::setenv("TAVRO_INSTALL_HANG_AT", pace["hangAt"].toString().c_str(), 1);
    ::setenv("TAVRO_INSTALL_HANG_MS", std::to_string(pace["hangMs"].toInt(0)).c_str(), 1);
    ::setenv("TAVRO_INSTALL_SKIP", skip.c_str(), 1);
    ::setenv("TAVRO_INSTALL_DEVICE_WAIT_MS", std::to_string(pace["deviceWaitMs"].toInt(10000)).c_str(), 1);
    ::setenv("TAVRO_INSTALL_WORLD", world::folder().c_str(), 1);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (sys::toolFolder() + ":" + path).c_str(), 1);
}

void writeReceipt(const fs::path& root, const world::Json& info, const std::string& fileName) {
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    const fs::path receipt = root / "private/var/db/receipts" / (info["identifier"].toString() + ".plist");
    std::ofstream out(receipt.string() + ".installing", std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
        << "\t<key>InstallDate</key>\n\t<date>" << date << "</date>\n"
        << "\t<key>InstallPrefixPath</key>\n\t<string>/</string>\n"
        << "\t<key>InstallProcessName</key>\n\t<string>installer</string>\n"
        << "\t<key>PackageFileName</key>\n\t<string>" << xmlEscape(fileName) << "</string>\n"
        << "\t<key>PackageIdentifier</key>\n\t<string>" << xmlEscape(info["identifier"].toString())
        << "</string>\n"
        << "\t<key>PackageVersion</key>\n\t<string>" << xmlEscape(info["version"].toString()) << "</string>\n"
        << "</dict>\n</plist>\n";
    out.close();
    std::error_code code;
    fs::rename(receipt.string() + ".installing", receipt, code);
}

int failed(const fs::path& root, const std::string& why) {
    logLine(root, "Install failed: " + why);
    std::printf("installer: The install failed. (%s)\n", why.c_str());
    std::fflush(stdout);
    return 1;
}

}  // namespace

int installerMain(int argc, char** argv) {
    std::string package, target;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "-pkg" || arg == "-package") && i + 1 < argc)
            package = argv[++i];
        else if ((arg == "-target" || arg == "-tgt") && i + 1 < argc)
            target = argv[++i];
        else if (arg != "-verbose" && arg != "-verboseR" && arg != "-dumplog")
            return usage();
    }
    if (package.empty() || target.empty()) return usage();
    if (refuseRealRoot("installer")) return 1;
    std::string error;
    if (!makeSystemSkeleton(&error)) {
        std::fprintf(stderr, "installer: Error - %s\n", error.c_str());
        return 1;
    }
    const fs::path root = target == "/" ? fs::path(sys::systemRoot()) : fs::path(insideRoot(target));
    const fs::path contents = fs::path(package) / "Contents";
    world::Json info;
    std::string infoText;
    if (!readRegularFile((contents / "PackageInfo.json").string(), &infoText) ||
        !world::Json::parse(infoText, &info) || info["identifier"].toString().empty()) {
        std::fprintf(stderr, "installer: Error - the package path specified was invalid: '%s'.\n",
                     package.c_str());
        return 1;
    }
    std::error_code code;
    if (!fs::is_directory(root, code)) {
        std::fprintf(stderr, "installer: Error - the target %s is not a mounted volume.\n", target.c_str());
        return 1;
    }
    const std::string name = info["name"].toString(fs::path(package).stem().string());
    world::Json pace;
    world::read(KPaceFile, &pace);
    std::printf("installer: Package name is %s\n", name.c_str());
    std::printf("installer: Installing at base path /\n");
    std::printf("installer:PHASE:Preparing for installation….\n");
    std::fflush(stdout);
    logLine(root, "Starting installation: " + name + " " + info["version"].toString());
    if (const std::string refused = pace["installerError"].toString(); !refused.empty()) {
        std::fprintf(stderr, "installer: Error - %s\n", refused.c_str());
        logLine(root, "Install failed: " + refused);
        return 1;
    }
    exportPacing();
    const std::string scriptsFailed = "An error occurred while running scripts from the package “" +
                                      fs::path(package).filename().string() + "”.";
    std::printf("installer:%%10.000000\ninstaller:STATUS:Running package scripts…\n");
    std::fflush(stdout);
    if (runScript(contents / "Scripts/preinstall", package, root) != 0) return failed(root, scriptsFailed);
    std::printf("installer:%%40.000000\ninstaller:PHASE:Writing files…\n");
    std::fflush(stdout);
    if (fs::is_directory(contents / "Payload", code) && !placePayload(contents / "Payload", root, &error))
        return failed(root, error);
    std::printf("installer:%%70.000000\ninstaller:STATUS:Running package scripts…\n");
    std::fflush(stdout);
    if (runScript(contents / "Scripts/postinstall", package, root) != 0) return failed(root, scriptsFailed);
    std::printf("installer:PHASE:Registering updated components…\n");
    writeReceipt(root, info, fs::path(package).filename().string());
    logLine(root, "Installed \"" + name + "\" (" + info["version"].toString() + ")");
    std::printf("installer:%%100.000000\ninstaller:PHASE:The software was successfully installed.\n");
    std::printf("installer: The install was successful.\n");
    return 0;
}

}  // namespace platform::tools
