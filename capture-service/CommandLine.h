#pragma once
// The capture service's command line: eight positional arguments (socket
// path, frame segment name, virtual cursor, hide cursor, backend, frame rate
// limit, trust-OS-damage, OS scaling), then optionally "-D" or "--display"
// with a display id; or the single argument "--probe-direct" or "--help".
//
// Threads: any (pure).

#include <cstdint>
#include <string>

namespace Tavro::Service {

struct ServiceArgs {
    std::string socketPath;
    std::string shmName;
    bool virtualCursor = false;
    bool localCursor = false;
    int backend = 0;              // 0 auto, 1 ScreenCaptureKit, 2 display stream
    uint32_t intervalUs = 16667;  // from the frame rate limit
    bool trustOsDamage = false;
    bool appleScale = false;
    uint32_t targetDisplayID = 0;  // 0: follow the main display
};

enum class CommandLineKind {
    Service,         // run the service with the arguments
    Probe,           // run the direct capture probe
    Help,            // the single argument "--help": the usage on standard output
    Usage,           // too few arguments, or one that is not "--probe-direct"
    UnknownBackend,  // the backend word is not known
};

// Parses argv (argv[0] is the program). *badBackend receives the backend
// word for UnknownBackend.
CommandLineKind parseCommandLine(int argc, const char* const* argv, ServiceArgs* args,
                                 std::string* badBackend);

// The usage text, as one line.
std::string usageLine();

// "auto"/"0" -> 0; "sck"/"screencapturekit" -> 1; "cgds"/"cgdisplaystream"/
// "cg"/"1" -> 2; anything else -1.
int backendFromWord(const std::string& word);

// A frame rate limit below 1 gives 16667 us, else 1000000 / limit.
uint32_t intervalFromFpsLimit(const char* text);

// The longest socket path the service connects to; a longer one would be cut.
constexpr size_t KMaxSocketPathBytes = 103;

}  // namespace Tavro::Service
