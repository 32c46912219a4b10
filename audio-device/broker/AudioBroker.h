#pragma once
// VyAudioBroker: owns the shared audio ring and hands it to the callers its
// code-signature checks admit, over the service "com.halvenworks.tavro.audio".
// Single-threaded: start-up, then serving for ever. The one thread waits on
// every open connection at once (poll), each with its own deadline, and
// hashes the code of a caller it does not know yet a piece at a time between
// looks, so that a silent, slow or large caller never holds up another.

#include <optional>
#include <string>
#include <sys/types.h>

namespace Tavro::broker {

// The caller's signing facts as the admission rules read them.
struct Caller {
    std::optional<std::string> identifier;  // none: unsigned, invalid or gone
    std::optional<std::string> team;
    bool anchor = false;  // satisfies the vendor anchor requirement
};

// Whether a caller may make a request of kind (0 driver map, 1 writer map,
// 2 ping), given the broker's own team (none for an unsigned broker).
bool admitted(unsigned kind, const Caller& caller, const std::optional<std::string>& selfTeam);

// The program: the command line, start-up and the serving loop. Returns the
// exit status of a start-up failure; serving never returns.
int run(int argc, char** argv);

}  // namespace Tavro::broker
