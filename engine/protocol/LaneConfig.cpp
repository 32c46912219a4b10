/*
 * Draws random lane tokens and turns environment switches and the server port into lane settings.
 * The rules for a switch value are plain functions of a string, and the configured versions feed
 * them from envSwitch.
 */
#include "engine/protocol/LaneConfig.h"

#include "engine/base/EnvSwitches.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sys/random.h>

namespace Tavro {

uint64_t drawLaneToken() {
    for (;;) {
        uint64_t token = 0;
        size_t got = 0;
        auto* bytes = reinterpret_cast<unsigned char*>(&token);
        // getrandom may be interrupted by a signal or return fewer bytes, so the loop goes on
        // after the bytes already filled.
        while (got < sizeof(token)) {
            const ssize_t n = ::getrandom(bytes + got, sizeof(token) - got, 0);
            if (n > 0) {
                got += size_t(n);
            } else if (n < 0 && errno != EINTR) {
                // No getrandom (very old kernel): the same source through
                // the device file.
                std::ifstream device("/dev/urandom", std::ios::binary);
                device.read(reinterpret_cast<char*>(bytes), sizeof(token));
                got = device ? sizeof(token) : 0;
                if (got == 0) return 0;  // no random source at all
            }
        }
        // Zero is the failure result, so a zero that was really drawn is discarded and drawn
        // again.
        if (token != 0) return token;
    }
}

uint8_t laneCountFor(const char* value) {
    if (value == nullptr || value[0] == '\0') return 4;
    // atoi gives 0 for text without a leading number, so "abc" means 1 lane and "12" means 8.
    const int count = std::atoi(value);
    if (count < 2) return 1;
    if (count > 8) return 8;
    return uint8_t(count);
}

uint8_t configuredLaneCount() {
    static const uint8_t count = laneCountFor(envSwitch("VY_LANES"));
    return count;
}

uint16_t lanePortFor(int serverPort) {
    return (serverPort >= 1 && serverPort <= 65534) ? uint16_t(serverPort + 1) : 0;
}

bool datagramLaneWantedFor(const char* value) {
    return value == nullptr || value[0] != '0';
}

bool datagramLaneWanted() {
    return datagramLaneWantedFor(envSwitch("VY_DATAGRAM"));
}

}  // namespace Tavro
