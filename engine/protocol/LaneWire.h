#pragma once
// The byte formats of the tile lanes: the lane offer and lane hello, the
// 36-byte header of every tile-lane datagram, the 20-byte tile record header
// and the 10-byte tile-table entry. Every multi-byte field is little-endian.
//
// Thread: pure functions on caller-owned bytes; any thread.
#include "engine/protocol/RfbNumbers.h"
#include "shared/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Tavro {

// One tile of an update as the lanes carry it. data points at size payload
// bytes owned by the caller (the update writer's payload list); never copied
// by the entry itself.
struct LaneTile {
    uint32_t updateId = 0;
    uint16_t x = 0, y = 0, width = 0, height = 0;
    int32_t encoding = 0;
    uint32_t size = 0;
    const uint8_t* data = nullptr;
};

namespace LaneWire {

// Lane offer (server message 251) and lane hello.
constexpr uint8_t KOfferType = Rfb::KLaneOffer;
constexpr uint8_t KOfferDatagram = 0x81;  // the count byte of a datagram-lane offer
constexpr size_t KOfferBytes = 12;
constexpr size_t KHelloBytes = 9;
constexpr int KMaxTcpLanes = 8;

// Tile-lane datagrams.
constexpr uint8_t KMagic[4] = {'T', 'V', 'D', '1'};
constexpr uint8_t KVersion = 4;
constexpr size_t KHeaderBytes = 36;
constexpr size_t KMaxPayload = 1164;
constexpr size_t KMaxDatagram = KHeaderBytes + KMaxPayload;  // 1200
constexpr uint16_t KParityMarker = 0xFFFD;                   // tile index of a parity datagram
constexpr uint16_t KTableMarker = 0xFFFE;                    // tile index of the tile table and end of update
constexpr uint16_t KAllFragments = 0xFFFF;                   // retransmit request: every fragment of the tile
constexpr int KParityGroup = 8;                              // data packets per parity packet

enum Type : uint8_t {
    KHello = 1,
    KHelloReply = 2,
    KTileFragment = 3,
    KParity = 4,
    KAcknowledge = 5,
    KRetransmit = 6,
    KEndOfUpdate = 7,
    KTableChunk = 8,
    KCredit = 9,
    KUnused = 10,
    KClientMessages = 11,
    KPointer = 12,
};

// Tile records and the tile table.
constexpr size_t KTileHeaderBytes = 20;
constexpr size_t KTableEntryBytes = 10;

// The fields of a datagram header after the token (offsets 16..33).
struct Header {
    uint8_t type = 0;
    uint64_t token = 0;
    uint32_t updateId = 0;  // credit value in type 9
    uint16_t tile = 0;      // tile index or marker
    uint16_t tileCount = 0;
    uint16_t index = 0;   // fragment, parity group start or chunk index
    uint16_t count = 0;   // fragment count, data-packet count or chunk count
    uint32_t length = 0;  // tile record length or tile-table length
    uint16_t payloadLength = 0;
};

// Writes the 36-byte header (reserved field 0) at out.
inline void writeHeader(uint8_t* out, const Header& h) {
    std::memcpy(out, KMagic, 4);
    out[4] = KVersion;
    out[5] = h.type;
    storeLe16(out + 6, uint16_t(KHeaderBytes));
    storeLe64(out + 8, h.token);
    storeLe32(out + 16, h.updateId);
    storeLe16(out + 20, h.tile);
    storeLe16(out + 22, h.tileCount);
    storeLe16(out + 24, h.index);
    storeLe16(out + 26, h.count);
    storeLe32(out + 28, h.length);
    storeLe16(out + 32, h.payloadLength);
    storeLe16(out + 34, 0);
}

// Reads a datagram header. True only for a well-formed datagram of the
// given token: magic, version 4, header length 36, reserved 0, type 1..12,
// payload length at most 1164 and exactly the bytes after the header.
inline bool readHeader(const uint8_t* data, size_t size, uint64_t token, Header* h) {
    if (size < KHeaderBytes || std::memcmp(data, KMagic, 4) != 0 || data[4] != KVersion) return false;
    if (loadLe16(data + 6) != KHeaderBytes || loadLe16(data + 34) != 0) return false;
    if (data[5] < KHello || data[5] > KPointer) return false;
    const uint16_t payload = loadLe16(data + 32);
    if (payload > KMaxPayload || size != KHeaderBytes + payload) return false;
    if (loadLe64(data + 8) != token) return false;
    h->type = data[5];
    h->token = token;
    h->updateId = loadLe32(data + 16);
    h->tile = loadLe16(data + 20);
    h->tileCount = loadLe16(data + 22);
    h->index = loadLe16(data + 24);
    h->count = loadLe16(data + 26);
    h->length = loadLe32(data + 28);
    h->payloadLength = payload;
    return true;
}

// Writes the 20-byte tile record header of tile at out.
inline void writeTileHeader(uint8_t* out, const LaneTile& tile) {
    storeLe32(out, tile.updateId);
    storeLe16(out + 4, tile.x);
    storeLe16(out + 6, tile.y);
    storeLe16(out + 8, tile.width);
    storeLe16(out + 10, tile.height);
    storeLe32(out + 12, uint32_t(tile.encoding));
    storeLe32(out + 16, tile.size);
}

// The 12-byte lane offer: count 1..8 TCP lanes or KOfferDatagram.
inline void writeOffer(uint8_t* out, uint8_t count, uint16_t port, uint64_t token) {
    out[0] = KOfferType;
    out[1] = count;
    storeLe16(out + 2, port);
    storeLe64(out + 4, token);
}

}  // namespace LaneWire
}  // namespace Tavro
