#pragma once
// TavroRes's command line: options examined left to right, exactly as
// written (no "=" forms, no combined short options; anything else is
// ignored), the mode list of -m, and the usage text of --help.
//
// Threads: any (pure).

#include "display-helper/VirtualDisplay.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Tavro {

struct HelperOptions {
    std::string name = "Orvane";
    uint32_t width = 905;  // initial desired size, points
    uint32_t height = 676;
    bool hidpi = true;
    bool serialGiven = false;
    uint32_t serial = 0;
    uint32_t hz = 90;
    std::vector<ResolutionMode> modes;  // command-line order
    int ackFd = 3;
    std::string pidPath = "/tmp/TavroRes.pid";
};

enum class ParseResult { Run, Help, Error };

// Parses argv (argv[0] is skipped). Error messages, one per line, go to
// *errors (the first fatal one ends parsing with Error); bad -m entries add
// their message and are skipped. Fills in the default mode and checks the
// size as start-up does ("Invalid width or height").
ParseResult parseHelperOptions(const std::vector<std::string>& args, HelperOptions* options,
                               std::string* errors);

// The --help text, every line ended by a newline.
std::string helperUsage();

// The default serial: a stable 64-bit hash of the name with its upper half
// folded into the lower.
uint32_t serialFromName(const std::string& name);

}  // namespace Tavro
