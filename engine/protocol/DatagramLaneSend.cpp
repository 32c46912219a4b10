// Cutting one update into tile-lane datagrams: tile fragments, parity over
// groups of eight data packets, the tile table with a CRC-32 per tile
// record, and the end-of-update marker; then queuing them in the order that
// spreads every parity group over eight passes.
#include "engine/protocol/DatagramLane.h"
#include "shared/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace Tavro {
namespace {

using namespace LaneWire;

// Packets are numbered from 0, so an update holds at most 0xFFFF data packets, a count that still
// fits the 16-bit count field of the parity header.
constexpr uint32_t KMaxSequence = 0xFFFE;  // sequence of the last possible data packet

// XORs count bytes of src into dst, eight at a time where it can.
void xorInto(uint8_t* dst, const uint8_t* src, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // The memcpy calls let the pointers have any alignment, and XOR gives the same bytes in
        // either byte order. A full payload of 1164 bytes takes 145 such steps and leaves 4 bytes
        // to the loop below.
        uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < count; ++i)
        dst[i] ^= src[i];
}

}  // namespace

// Hands out the first pooled store with no references, or grows the pool. The store comes back
// still at refs 0, so the caller must hold the mutex and set refs before anyone else can ask for
// one. The unique_ptr keeps a Store's address stable when the vector grows, which frames and
// queued packets rely on.
DatagramLane::Store* DatagramLane::takeStore() {
    for (auto& store : mStores) {
        if (store->refs == 0) return store.get();
    }
    mStores.push_back(std::make_unique<Store>());
    return mStores.back().get();
}

// Needs a non-empty list with a count that fits 16 bits; send() checks both. On false the store
// may be half filled, which does no harm while its refs stay 0: the next cut clears it.
bool DatagramLane::cutUpdate(const std::vector<Tile>& tiles, Store& store) {
    const size_t n = tiles.size();
    const uint32_t updateId = tiles.front().updateId;
    store.bytes.clear();
    store.packets.clear();
    store.endOffset = 0;

    // The tile table is built beside the data packets and stored after the
    // parity packets; it lives at the end of the byte store until then.
    uint64_t sequence = 0;
    uint64_t expected = 0;
    for (const Tile& t : tiles)
        expected += uint64_t(t.size) + KTileHeaderBytes + KHeaderBytes * (t.size / 1000 + 2);
    // An estimate that saves reallocations: dividing by 1000 rather than 1164 errs high, and the
    // eighth covers parity. The cutting doesn't depend on it, since packets record offsets and
    // each pointer into bytes is taken after the resize.
    store.bytes.reserve(size_t(expected + expected / 8 + n * KTableEntryBytes * 3 + 4 * KMaxDatagram));

    // One buffer per thread keeps its capacity between updates. Entries are filled in the tile
    // loop and copied into the store once the parity packets are in place.
    thread_local std::vector<uint8_t> table;
    table.assign(n * KTableEntryBytes, 0);
    Header header;
    header.token = mToken;
    header.updateId = updateId;
    header.tileCount = uint16_t(n);
    for (size_t i = 0; i < n; ++i) {
        const Tile& tile = tiles[i];
        if (tile.updateId != updateId || tile.data == nullptr || tile.size < 1) return false;
        const uint64_t recordLength = uint64_t(tile.size) + KTileHeaderBytes;
        if (recordLength > UINT32_MAX) return false;
        // Rounds up: a record of 2400 bytes gives (2400 + 1163) / 1164 = 3 fragments, of 1164,
        // 1164 and 72 bytes.
        const uint64_t fragments = (recordLength + KMaxPayload - 1) / KMaxPayload;
        // Checks the number of the tile's last packet. From sequence 65530, five fragments end at
        // 65534 and pass; six would end at 65535 and reject the whole update. This also keeps the
        // 16-bit casts of the fragment count lossless.
        if (sequence >= 0xFFFF || sequence + fragments - 1 > KMaxSequence) return false;

        uint8_t recordHeader[KTileHeaderBytes];
        writeTileHeader(recordHeader, tile);
        // The checksum runs on from the header into the payload, so it covers the record exactly
        // as the fragments carry it, without joining the two in memory.
        uLong crc = ::crc32(0L, recordHeader, KTileHeaderBytes);
        crc = ::crc32(crc, tile.data, uInt(tile.size));
        uint8_t* entry = table.data() + i * KTableEntryBytes;
        storeLe16(entry, uint16_t(fragments));
        storeLe32(entry + 2, uint32_t(recordLength));
        storeLe32(entry + 6, uint32_t(crc));

        header.type = KTileFragment;
        header.tile = uint16_t(i);
        header.count = uint16_t(fragments);
        header.length = uint32_t(recordLength);
        for (uint64_t j = 0; j < fragments; ++j) {
            const uint64_t from = j * KMaxPayload;
            const size_t length = size_t(std::min<uint64_t>(KMaxPayload, recordLength - from));
            header.index = uint16_t(j);
            header.payloadLength = uint16_t(length);
            const size_t offset = store.bytes.size();
            store.bytes.resize(offset + KHeaderBytes + length);
            uint8_t* out = store.bytes.data() + offset;
            writeHeader(out, header);
            out += KHeaderBytes;
            // The slice [from, from + length) of header + payload.
            size_t done = 0;
            // The record is never assembled in memory: a fragment takes what it overlaps of the
            // header, then the rest from tile.data. Whenever the second copy runs, from + done has
            // reached KTileHeaderBytes, so the subtraction can't wrap below zero.
            if (from < KTileHeaderBytes) {
                done = std::min<size_t>(length, KTileHeaderBytes - size_t(from));
                std::memcpy(out, recordHeader + from, done);
            }
            if (done < length)
                std::memcpy(out + done, tile.data + (from + done - KTileHeaderBytes), length - done);
            // Data packets go in first and in sequence order, so a packet's position in the vector
            // equals its sequence. The parity loop indexes by that.
            store.packets.push_back(Packet{uint16_t(i), uint16_t(j), KTileFragment, uint32_t(sequence + j),
                                           uint32_t(offset), uint16_t(KHeaderBytes + length)});
        }
        sequence += fragments;
    }

    // Parity: one datagram per group of eight data packets, each payload
    // zero-padded to 1164 bytes before the XOR.
    const size_t dataPackets = size_t(sequence);
    // The same header object is reused from here on: token, updateId and tileCount carry over,
    // while count now means all data packets of the update.
    header.type = KParity;
    header.tile = KParityMarker;
    header.count = uint16_t(dataPackets);
    header.length = 0;
    header.payloadLength = uint16_t(KMaxPayload);
    // With 20 data packets the groups start at 0, 8 and 16, and the last one covers just four
    // packets.
    for (size_t group = 0; group < dataPackets; group += KParityGroup) {
        const size_t offset = store.bytes.size();
        store.bytes.resize(offset + KMaxDatagram);
        uint8_t* out = store.bytes.data() + offset;
        header.index = uint16_t(group);
        writeHeader(out, header);
        uint8_t* parity = out + KHeaderBytes;
        std::memset(parity, 0, KMaxPayload);
        const size_t end = std::min(group + KParityGroup, dataPackets);
        for (size_t k = group; k < end; ++k) {
            const Packet& data = store.packets[k];
            // XORing just the bytes present equals padding with zeros, as zero leaves the parity
            // byte unchanged.
            xorInto(parity, store.bytes.data() + data.offset + KHeaderBytes, data.length - KHeaderBytes);
        }
        store.packets.push_back(Packet{KParityMarker, uint16_t(group), KParity, uint32_t(group),
                                       uint32_t(offset), uint16_t(KMaxDatagram)});
    }

    // The tile table in chunks, then the end-of-update marker.
    const size_t tableLength = n * KTableEntryBytes;
    const size_t chunks = (tableLength + KMaxPayload - 1) / KMaxPayload;
    header.type = KTableChunk;
    header.tile = KTableMarker;
    header.count = uint16_t(chunks);
    header.length = uint32_t(tableLength);
    for (size_t k = 0; k < chunks; ++k) {
        const size_t from = k * KMaxPayload;
        const size_t length = std::min(KMaxPayload, tableLength - from);
        const size_t offset = store.bytes.size();
        store.bytes.resize(offset + KHeaderBytes + length);
        header.index = uint16_t(k);
        header.payloadLength = uint16_t(length);
        writeHeader(store.bytes.data() + offset, header);
        std::memcpy(store.bytes.data() + offset + KHeaderBytes, table.data() + from, length);
        store.packets.push_back(Packet{KTableMarker, uint16_t(k), KTableChunk, 0, uint32_t(offset),
                                       uint16_t(KHeaderBytes + length)});
    }
    header.type = KEndOfUpdate;
    header.index = 0;
    header.payloadLength = 0;
    // The marker gets no Packet entry, only this offset, so loops over packets don't meet it and
    // send() queues it by itself.
    store.endOffset = uint32_t(store.bytes.size());
    store.bytes.resize(store.bytes.size() + KHeaderBytes);
    writeHeader(store.bytes.data() + store.endOffset, header);
    return true;
}

// Queues with key 0 and the first-transmission flag set. Frame.bytes counts every call, so a
// datagram queued twice is counted twice.
void DatagramLane::queueFirst(Frame& frame, uint32_t offset, uint16_t length, bool final) {
    enqueue(mFresh, QueuedPacket{frame.updateId, frame.store, offset, length, 1, uint8_t(final ? 1 : 0), 0});
    frame.bytes += length;
}

// An empty update succeeds without touching the lane or byteCounter. The mutex is held from the
// connection check until all packets are queued, so the pacer can't see a partial update.
bool DatagramLane::send(const std::vector<Tile>& tiles, uint64_t& byteCounter) {
    if (tiles.empty()) return true;
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mConnected || mStopping || mSocket < 0 || tiles.size() > KMaxTiles) return false;
    Store* store = takeStore();
    if (!cutUpdate(tiles, *store)) return false;

    Frame frame;
    frame.updateId = tiles.front().updateId;
    frame.queuedAt = mClock();
    frame.store = store;
    // Set before the first packet is queued, so the store can't be taken for free while this
    // update uses it.
    store->refs = 1;  // the window's reference

    const std::vector<Packet>& packets = store->packets;
    size_t dataEnd = 0;
    while (dataEnd < packets.size() && packets[dataEnd].type == KTileFragment)
        ++dataEnd;
    size_t parityEnd = dataEnd;
    while (parityEnd < packets.size() && packets[parityEnd].type == KParity)
        ++parityEnd;
    auto queueChunks = [&] {
        for (size_t k = parityEnd; k < packets.size(); ++k)
            queueFirst(frame, packets[k].offset, packets[k].length, false);
    };
    // The table goes out ahead of the data and again after it, so losing one copy of a chunk
    // doesn't lose the table.
    queueChunks();
    for (size_t k = 0; k < dataEnd; k += KParityGroup)
        queueFirst(frame, packets[k].offset, packets[k].length, false);
    for (size_t k = dataEnd; k < parityEnd; ++k)
        queueFirst(frame, packets[k].offset, packets[k].length, false);
    // With 20 data packets the first pass queued 0, 8, 16; then come 1, 9, 17 and so on to 7, 15.
    // Neighbours in the queue belong to different groups where there are several, so a short burst
    // of loss tends to cost a group one packet, which its parity can rebuild.
    for (size_t pass = 1; pass < size_t(KParityGroup); ++pass) {
        for (size_t k = pass; k < dataEnd; k += KParityGroup)
            queueFirst(frame, packets[k].offset, packets[k].length, false);
    }
    queueChunks();
    queueFirst(frame, store->endOffset, uint16_t(KHeaderBytes), true);
    queueFirst(frame, store->endOffset, uint16_t(KHeaderBytes), true);

    byteCounter += frame.bytes;
    mStats.bytesInFlight += frame.bytes;
    // The window stores a copy of frame, so bytes must be final by now.
    mWindow.push_back(frame);
    // The ninth frame pushes out the oldest. If it was never acknowledged, its bytes leave the
    // in-flight total here, stopping at 0 instead of wrapping the unsigned counter.
    while (mWindow.size() > KWindowFrames) {
        const Frame& oldest = mWindow.front();
        if (!oldest.acknowledged)
            mStats.bytesInFlight =
                mStats.bytesInFlight > oldest.bytes ? mStats.bytesInFlight - oldest.bytes : 0;
        release(oldest.store);
        mWindow.erase(mWindow.begin());
    }
    // Unlocking first spares the woken pacer from blocking at once on the mutex.
    lock.unlock();
    mWake.notify_all();
    return true;
}

}  // namespace Tavro
