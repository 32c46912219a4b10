/*
 * Turns the program's argument strings into a ServiceArgs and a verdict on how to run; each
 * positional word goes through a small converter, and only a complete parse is copied to the
 * caller.
 */
#include "capture-service/CommandLine.h"

#include <cstdlib>
#include <cstring>

namespace Tavro::Service {
namespace {

constexpr int KPositionalArgs = 8;

bool flagOf(const char* text) {
    return text[0] == '1';
}

}  // namespace

std::string usageLine() {
    return std::string("Usage: TavroCaptureService <socket_path> <shm_name>") +
           " <virtual_cursor> <hide_cursor> <backend> <fps_limit>" + " <os_damage> <alt_scale>" +
           " [-D|--display id]";
}

// The match is case-sensitive, and a digit is not the number returned: "1" selects 2, the display
// stream, while ScreenCaptureKit is reached only by its words.
int backendFromWord(const std::string& word) {
    if (word == "auto" || word == "0") return 0;
    if (word == "sck" || word == "screencapturekit") return 1;
    if (word == "cgds" || word == "cgdisplaystream" || word == "cg" || word == "1") return 2;
    return -1;
}

// Text without a leading number parses as 0 and so takes the default. The division truncates: a
// limit of 60 gives 16666.
uint32_t intervalFromFpsLimit(const char* text) {
    const long long limit = std::strtoll(text, nullptr, 10);
    if (limit < 1) return 16667;
    return uint32_t(1000000 / limit);
}

CommandLineKind parseCommandLine(int argc, const char* const* argv, ServiceArgs* args,
                                 std::string* badBackend) {
    if (argc == 2 && std::strcmp(argv[1], "--probe-direct") == 0) return CommandLineKind::Probe;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return CommandLineKind::Help;
    if (argc < 1 + KPositionalArgs) return CommandLineKind::Usage;
    ServiceArgs a;
    a.socketPath = argv[1];
    a.shmName = argv[2];
    a.virtualCursor = flagOf(argv[3]);
    a.localCursor = flagOf(argv[4]);
    a.backend = backendFromWord(argv[5]);
    if (a.backend < 0) {
        if (badBackend) *badBackend = argv[5];
        return CommandLineKind::UnknownBackend;
    }
    a.intervalUs = intervalFromFpsLimit(argv[6]);
    a.trustOsDamage = flagOf(argv[7]);
    a.appleScale = flagOf(argv[8]);
    // Stops one short of the end so that argv[i + 1] exists. A trailing "-D" and unknown words are
    // skipped, and the last display id wins.
    for (int i = 1 + KPositionalArgs; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-D") == 0 || std::strcmp(argv[i], "--display") == 0) {
            a.targetDisplayID = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
            ++i;
        }
    }
    *args = a;
    return CommandLineKind::Service;
}

}  // namespace Tavro::Service
