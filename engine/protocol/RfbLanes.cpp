// Tile lanes as the session loop and the lanes control message see them.
// Without a lane server no lane is ever offered or connected: these answer
// accordingly and wait for nothing.
#include "engine/protocol/RfbProtocol.h"

namespace Tavro {

void RfbProtocol::offerLanes() {}

void RfbProtocol::withdrawLaneToken() {
    laneToken = 0;
}

void RfbProtocol::clearLanes() {}

bool RfbProtocol::datagramLaneConnected() const {
    return false;
}

int RfbProtocol::activeTcpLanes() const {
    return 0;
}

int RfbProtocol::waitForTcpLanes(int, int64_t) {
    return 0;
}

void RfbProtocol::activateTcpLanes() {}

bool RfbProtocol::waitForDatagramLane(int64_t) {
    return false;
}

}  // namespace Tavro
