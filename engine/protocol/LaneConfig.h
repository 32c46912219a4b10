#pragma once
// Process-wide choices of the tile lanes: the lane tokens, the number of TCP
// lanes offered (VY_LANES) and whether the datagram lane is tried
// (VY_DATAGRAM).
//
// Thread: any.
#include <cstdint>

namespace Tavro {

// A new non-zero lane token from the system's secure random source
// (getrandom). A token is the only credential of a lane, so it must not be
// guessable from earlier ones. 0 only when the system has no random source;
// the caller then offers no lanes.
uint64_t drawLaneToken();

// The number of TCP lanes offered, read once per process from VY_LANES:
// unset or empty 4; otherwise atoi of it, below 2 gives 1, above 8 gives 8.
uint8_t configuredLaneCount();
// The rule above for one value (nullptr = unset); what configuredLaneCount
// caches.
uint8_t laneCountFor(const char* value);

// The port the TCP lane listener asks for first: the server's port + 1
// when that is a port (server 1..65534), else 0 (any free port).
uint16_t lanePortFor(int serverPort);

// VY_DATAGRAM, read at each offer: the datagram lane is tried unless the
// value starts with '0'.
bool datagramLaneWanted();
bool datagramLaneWantedFor(const char* value);

}  // namespace Tavro
