// The read-only system tools the diagnostic report runs: pkgutil (receipts
// of the simulated system root), log (the root's install.log), and
// system_profiler's audio report (the world's audio.json), kextstat and
// csrutil with fixed, plausible answers.
#include "platform/tools/ToolSupport.h"
#include "platform/world/World.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <signal.h>
#include <string>

namespace platform::tools {
namespace {

namespace fs = std::filesystem;

// "2026-12-16T20:48:14Z" as seconds since the epoch, 0 when unreadable.
long long parseDate(const std::string& text) {
    // Zeroed parts give the fields strptime leaves alone a known value, and timegm reads the
    // result as UTC, matching the trailing Z: "1970-01-02T00:00:00Z" gives 86400.
    std::tm parts{};
    if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts)) return 0;
    return static_cast<long long>(timegm(&parts));
}

// Cuts the install date out of the receipt's XML as text: finds the key, then the first date
// element after it. The result is empty when the file can't be read or a piece is missing, and
// parseDate turns that into 0.
std::string dateOf(const std::string& plist) {
    const std::string text = readFile(plist);
    const size_t key = text.find("<key>InstallDate</key>");
    if (key == std::string::npos) return {};
    const size_t open = text.find("<date>", key);
    // With no opening tag, open is npos and a search from there finds nothing, so both results can
    // be tested together on the next line.
    const size_t close = text.find("</date>", open);
    if (open == std::string::npos || close == std::string::npos) return {};
    // 6 is the length of the opening date tag. With that tag at 100 and the closing one at 126,
    // this takes 20 characters from 106, the length of "2026-12-16T20:48:14Z".
    return text.substr(open + 6, close - open - 6);
}

// Signal 0 delivers nothing and only asks whether the process exists. EPERM also counts as alive,
// since it means the process is there but belongs to another user. Values of 0 and below are
// skipped because kill would take them as process groups. One live host is enough, and an empty
// list gives false.
bool hostAlive(const world::Json& device) {
    for (const world::Json& pid : device["hosts"].items())
        if (pid.toInt() > 0 && (::kill(pid_t(pid.toInt()), 0) == 0 || errno == EPERM)) return true;
    return false;
}

// A transport not listed here, an empty one included, is reported as "Virtual".
std::string transportName(const std::string& transport) {
    if (transport == "builtin") return "Built-in";
    if (transport == "usb") return "USB";
    if (transport == "hdmi") return "HDMI";
    if (transport == "bluetooth" || transport == "bluetoothLE") return "Bluetooth";
    if (transport == "aggregate" || transport == "autoAggregate") return "Aggregate";
    return "Virtual";
}

// Prints one device block. Plug-in devices get a fixed single input channel and are never marked
// as default, whatever their id.
void printDevice(const world::Json& device, bool plugIn, int64_t defaultInput, int64_t defaultOutput) {
    std::printf("        %s:\n\n", device["name"].toString("Unknown Device").c_str());
    const int64_t inputs = plugIn ? 1 : device["inputChannels"].toInt(0);
    const size_t outputs = device["terminals"].size();
    if (!plugIn && device["id"].toInt() == defaultInput && inputs > 0)
        std::printf("          Default Input Device: Yes\n");
    if (!plugIn && device["id"].toInt() == defaultOutput)
        std::printf("          Default Output Device: Yes\n");
    if (inputs > 0) std::printf("          Input Channels: %lld\n", static_cast<long long>(inputs));
    // Each terminal counts as a stereo pair, so a device with 2 terminals reports 4 output
    // channels, and one with none prints no line.
    if (outputs > 0) std::printf("          Output Channels: %zu\n", outputs * 2);
    std::printf("          Manufacturer: %s\n", plugIn ? "Halvenworks" : "Apple Inc.");
    std::printf("          Current SampleRate: 48000\n");
    std::printf("          Transport: %s\n", transportName(device["transport"].toString()).c_str());
    if (inputs > 0) std::printf("          Input Source: Default\n");
    std::printf("\n");
}

}  // namespace

// Each query exits with 0 only when it has an answer to give; a missing receipt, an unsigned or
// missing package and bad usage all end with 1. The root check comes first, so no receipt is
// looked up when the root is refused.
int pkgutilMain(int argc, char** argv) {
    if (refuseRealRoot("pkgutil")) return 1;
    if (argc == 3 && std::strcmp(argv[1], "--pkg-info") == 0) {
        const std::string id = argv[2];
        const std::string receipt = insideRoot("/var/db/receipts/" + id + ".plist");
        // An id holding a slash could name a file outside the receipts folder, so it is never read
        // and ends in the same "No receipt" answer as an unknown id.
        const bool plainName = id.find('/') == std::string::npos;
        const auto values = plainName ? plistStrings(receipt) : std::map<std::string, std::string>();
        // Also covers a receipt file that is missing or unreadable as a property list; past this
        // point at("PackageIdentifier") can't throw. The other keys are optional and get a
        // fallback.
        if (!values.count("PackageIdentifier")) {
            std::fprintf(stderr, "No receipt for '%s' found at '/'.\n", id.c_str());
            return 1;
        }
        std::printf("package-id: %s\n", values.at("PackageIdentifier").c_str());
        std::printf("version: %s\n",
                    values.count("PackageVersion") ? values.at("PackageVersion").c_str() : "");
        std::printf("volume: /\nlocation: %s\n",
                    values.count("InstallPrefixPath") ? values.at("InstallPrefixPath").c_str() : "/");
        // The date comes from a second read of the receipt by dateOf; a receipt without a readable
        // date prints 0.
        std::printf("install-time: %lld\n", parseDate(dateOf(receipt)));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--check-signature") == 0) {
        const fs::path package = argv[2];
        std::error_code code;
        if (!fs::exists(package, code)) {
            std::fprintf(stderr, "Error: Package \"%s\" does not exist.\n", argv[2]);
            return 1;
        }
        // An existing package is always reported as unsigned, with the same exit status 1 as a
        // missing one.
        std::printf("Package \"%s\":\n   Status: no signature\n", package.filename().c_str());
        return 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--pkgs") == 0) {
        std::error_code code;
        // With the error code overload a missing receipts folder gives an empty listing instead of
        // an exception, and the status stays 0. stem() drops only the last extension, so
        // "com.example.app.plist" prints as "com.example.app".
        for (const auto& entry : fs::directory_iterator(insideRoot("/var/db/receipts"), code))
            if (entry.path().extension() == ".plist") std::printf("%s\n", entry.path().stem().c_str());
        return 0;
    }
    std::fprintf(stderr,
                 "usage: pkgutil [--pkgs | --pkg-info <package-id> | --check-signature <pkg-path>]\n");
    return 1;
}

// Arguments after "show" are accepted but not looked at, so the whole install log is printed after
// the header line. A missing log leaves just the header.
int logMain(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "show") != 0) {
        std::fprintf(stderr,
                     "usage: log show [--style compact] [--info] [--start <date>] [--predicate <filter>]\n");
        return 64;
    }
    if (refuseRealRoot("log")) return 1;
    std::printf("Timestamp               Ty Process[PID:TID]\n");
    std::string log = readFile(insideRoot("/private/var/log/install.log"));
    // Ends an unfinished last line, so whatever the caller prints next starts on its own line.
    if (!log.empty() && log.back() != '\n') log += '\n';
    std::fputs(log.c_str(), stdout);
    return 0;
}

int systemProfilerMain(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: system_profiler <DataType> ...\n");
        return 1;
    }
    bool audio = false;
    for (int i = 1; i < argc; ++i)
        audio = audio || std::strcmp(argv[i], "SPAudioDataType") == 0;
    // Other data types are not an error: they print nothing and succeed.
    if (!audio) return 0;
    world::Json world;
    world::read("audio.json", &world);
    std::printf("Audio:\n\n    Devices:\n\n");
    const int64_t defaultInput = world["defaultInput"].toInt(0);
    const int64_t defaultOutput = world["defaultOutput"].toInt(0);
    for (const world::Json& device : world["devices"].items())
        printDevice(device, false, defaultInput, defaultOutput);
    // A plug-in device is listed only while at least one of its host processes still runs, so
    // entries left by ended hosts stay hidden.
    for (const world::Json& device : world["plugInDevices"].items())
        if (hostAlive(device)) printDevice(device, true, defaultInput, defaultOutput);
    return 0;
}

int kextstatMain(int, char**) {
    std::printf(
        "Index Refs Address            Size       Wired      Name (Version) UUID <Linked Against>\n"
        "    1  155 0                  0          0          com.apple.kpi.bsd (23.1.0) "
        "6C2C5CAA-3DF4-3C4B-9B2A-48C11E39C3C8\n"
        "    7    3 0xffffff8002a0f000 0x18000    0x18000    com.apple.iokit.IOAudioFamily (600.2) "
        "E6DB3BA1-1BC9-3DBE-A4B2-52D7A1B5F6A0 <6 5 3 1>\n");
    return 0;
}

// Only a lone "status" argument succeeds; any other command line gets the Recovery OS message and
// status 1.
int csrutilMain(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "status") == 0) {
        std::printf("System Integrity Protection status: enabled.\n");
        return 0;
    }
    std::fprintf(stderr, "csrutil: This tool needs to be executed from the Recovery OS.\n");
    return 1;
}

}  // namespace platform::tools
