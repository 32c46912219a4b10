// Tile lanes as the session sees them: the lane offer, the waits of the
// lanes control message, the tiles of an update on a lane, the send
// budget's view of the lane path, and client messages that arrive on the
// datagram lane. Session thread, except handleLaneClientMessage (the
// datagram lane's receiver thread).
#include "engine/base/Global.h"
#include "engine/base/ServerHooks.h"
#include "engine/link/IBuffer.h"
#include "engine/protocol/LaneConfig.h"
#include "engine/protocol/LaneMic.h"
#include "engine/protocol/LaneServer.h"
#include "engine/protocol/RfbProtocol.h"

#include <algorithm>
#include <string>

namespace Tavro {
namespace {

constexpr int64_t KNsPerMs = 1'000'000;
constexpr int64_t KNsPerUs = 1000;
constexpr int KWaitSliceMs = 10;  // lane waits re-check the session's clock this often

// Rounds the time left up to whole milliseconds and keeps it within 1 to 10: 2.3 ms left gives 3,
// 400 ms gives 10. A deadline already past still gives 1, so a loop that waits by this slice
// cannot spin.
int sliceUntil(int64_t deadlineNs, int64_t nowNs) {
    return int(std::clamp<int64_t>((deadlineNs - nowNs + KNsPerMs - 1) / KNsPerMs, 1, KWaitSliceMs));
}

}  // namespace

// A non-zero laneToken means an offer already stands, so calling again sends no second one.
// Datagrams are tried first; if they are not wanted or get no port, the same token serves an offer
// of TCP lanes.
void RfbProtocol::offerLanes() {
    if (laneToken != 0 || !GVyMode || !link) return;
    const uint64_t token = drawLaneToken();
    if (token == 0) return;
    laneToken = token;
    const LanePeer client = LanePeer::fromString(link->peerAddress());
    auto sendOffer = [this, token](uint8_t count, uint16_t port) {
        uint8_t offer[LaneWire::KOfferBytes];
        LaneWire::writeOffer(offer, count, port, token);
        link->output().writeRawData(reinterpret_cast<const char*>(offer), int(sizeof(offer)));
        link->output().flush();
    };

    if (datagramLaneWanted()) {
        // Old lane state is cleared and the handler set before start(), so the receiver thread has
        // a handler from its first message on.
        datagramLane.clear();
        datagramLane.setClientMessageHandler(
            [this](uint8_t channel, uint16_t tag, const uint8_t* data, size_t length) {
                handleLaneClientMessage(channel, tag, data, length);
            });
        const uint16_t port = datagramLane.start(token, client);
        if (port != 0) {
            // The count field carries KOfferDatagram here instead of a number of lanes.
            sendOffer(LaneWire::KOfferDatagram, port);
            laneOfferOpen = true;
            logOut("    offered recoverable datagrams on port " + std::to_string(port));
            return;
        }
    }

    const uint16_t wanted = lanePortFor(server ? server->serverPort() : 0);
    LaneServer& lanes = LaneServer::instance();
    const uint16_t port = lanes.ensureListening(wanted);
    if (port == 0) {
        // Nothing has been sent to the client yet; giving the token up lets a later call try
        // again.
        laneToken = 0;
        return;
    }
    // Registered before the offer goes out, because the client may connect as soon as it has read
    // it.
    lanes.expect(token, client, [this](int fd, uint8_t index) { laneSet.arrive(fd, index); });
    const uint8_t count = configuredLaneCount();
    sendOffer(count, port);
    laneOfferOpen = true;
    logOut("    offered " + std::to_string(count) + " TCP tile lanes on port " + std::to_string(port));
}

// Zeroing the token also reopens offerLanes, which returns early while one is set.
void RfbProtocol::withdrawLaneToken() {
    if (laneToken != 0) LaneServer::instance().withdraw(laneToken);
    laneToken = 0;
}

void RfbProtocol::clearLanes() {
    datagramLane.clear();
    laneSet.clear();
}

bool RfbProtocol::datagramLaneConnected() const {
    return datagramLane.connected();
}

int RfbProtocol::activeTcpLanes() const {
    return laneSet.activeCount();
}

int RfbProtocol::waitForTcpLanes(int wanted, int64_t deadlineNs) {
    for (;;) {
        const int arrived = laneSet.count();
        const int64_t now = clockNs();
        // The count is taken before the deadline is checked, so lanes already here are reported
        // even when no time is left. The result may be below wanted.
        if (arrived >= wanted || now >= deadlineNs || stopRequested.load()) return arrived;
        laneSet.waitForLanes(wanted, sliceUntil(deadlineNs, now));
    }
}

void RfbProtocol::activateTcpLanes() {
    laneSet.activate();
}

bool RfbProtocol::waitForDatagramLane(int64_t deadlineNs) {
    for (;;) {
        const int64_t now = clockNs();
        // Past the deadline this still asks once without waiting. Zero means undecided, a positive
        // state connected, a negative one failed, and either of the last two ends the loop at
        // once.
        const int state = datagramLane.waitConnectedFor(now >= deadlineNs ? 0 : sliceUntil(deadlineNs, now));
        if (state != 0) return state > 0;
        if (clockNs() >= deadlineNs || stopRequested.load()) return false;
    }
}

bool RfbProtocol::lanesReady() const {
    return datagramLane.connected() || laneSet.ready();
}

bool RfbProtocol::sendTilesOnLanes(const std::vector<Rect>& rects,
                                   const std::vector<Encoder::TilePayload>& payloads, uint32_t id,
                                   uint64_t& byteCounter) {
    // One batch serves both lane kinds; it keeps its storage on this thread.
    thread_local std::vector<LaneTile> batch;
    batch.clear();
    // Rects and payloads pair up by index, and a surplus in either list is left out. Each LaneTile
    // is given a pointer into its payload, so payloads must stay unchanged until the send returns.
    const size_t count = std::min(rects.size(), payloads.size());
    for (size_t i = 0; i < count; ++i) {
        const Rect& r = rects[i];
        const Encoder::TilePayload& p = payloads[i];
        batch.push_back(LaneTile{id, uint16_t(r.left), uint16_t(r.top), uint16_t(r.right - r.left),
                                 uint16_t(r.bottom - r.top), p.encoding, uint32_t(p.bytes.size()),
                                 p.bytes.empty() ? nullptr : p.bytes.data()});
    }
    // The datagram lane is handed the byte counter itself; for TCP lanes the header and payload
    // bytes are added here, before the send and whatever its result.
    if (datagramLane.connected()) return datagramLane.send(batch, byteCounter);
    for (const LaneTile& t : batch)
        byteCounter += LaneWire::KTileHeaderBytes + t.size;
    return laneSet.send(batch);
}

ILink::Congestion RfbProtocol::samplePath() {
    // A connected datagram lane is sampled alone, while TCP lanes add their figures to those of
    // the control link.
    if (datagramLane.connected()) return datagramLane.sampleCongestion();
    ILink::Congestion sample = link ? link->congestion() : ILink::Congestion{};
    if (laneSet.count() > 0) laneSet.addCongestion(sample, clockNs() / KNsPerUs);
    return sample;
}

// True means the wait was left to the lanes, for at most about 5 ms a call; false leaves the pause
// to the caller.
bool RfbProtocol::waitForLanePath(const ILink::Congestion& sample, int64_t budget) {
    constexpr int KWaitMs = 5;
    if (datagramLane.connected()) {
        datagramLane.waitForRoom(budget, KWaitMs);
        return true;
    }
    if (sample.queuedBytes <= budget) return false;  // the excess sits in a socket: the caller sleeps
    if (laneSet.ready()) {
        laneSet.waitForRoom(budget, KWaitMs);
        return true;
    }
    return false;
}

// Everything but a well-formed microphone frame is dropped without a reply, as is a frame that
// finds no microphone engine.
void RfbProtocol::handleLaneClientMessage(uint8_t channel, uint16_t tag, const uint8_t* data, size_t length) {
    if (channel != LaneMic::KChannel) return;
    LaneMic::Frame frame;
    if (!LaneMic::parse(data, length, &frame)) return;
    RemoteMicEngine* engine = server ? server->remoteMic() : nullptr;
    if (engine == nullptr) return;
    if (LaneMic::deliver(*engine, this, tag, frame)) noteUnseenWork();
}

}  // namespace Tavro
