/*
 * Reader threads turn what the lanes deliver into tiles, and the test's thread waits for them on
 * mChanged under mMutex. On TCP, tcpReader() cuts records out of its stream and files them by
 * update id in mTcpTiles. On the datagram lane, datagramReader() passes arrivals through fault
 * injection to handleLocked(), which fills an Assembly; completeIfReady() turns a full one into an
 * Update in mCompleted, and requestMissing() asks again for what stays lost. A finished id goes
 * into mDone and is not assembled again. A lane must be open before a wait, and close() ends the
 * readers before it releases their descriptors.
 */
#include "tests/support/LaneClient.h"

#include "engine/protocol/LaneWire.h"
#include "shared/ByteOrder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

namespace Tavro::testing {
namespace {

using namespace Tavro::LaneWire;

// This also bounds how long an idle reader goes without running requestMissing() and checking
// mStop, so it has to stay well below the waits that follow.
constexpr int KTickMs = 5;                // the datagram reader's receive time-out
constexpr int64_t KQuietAfterEndMs = 15;  // silence after an end of update before asking
constexpr int64_t KQuietMs = 60;          // silence before asking without an end of update
constexpr int64_t KRequestGapMs = 45;     // between two requests for one update
// An entry is four bytes, a 16-bit tile number and a 16-bit fragment number, so this many fill one
// payload.
constexpr size_t KEntriesPerRequest = KMaxPayload / 4;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool readExactly(int fd, uint8_t* data, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, data + got, size - got, 0);
        if (n > 0)
            got += size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        // A peer that has closed makes send() fail here; without MSG_NOSIGNAL it would raise
        // SIGPIPE, which ends the process by default.
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

}  // namespace

LaneClient::LaneClient(int timeoutMs) : mTimeoutMs(timeoutMs) {}

LaneClient::~LaneClient() {
    close();
}

bool LaneClient::fail(const std::string& text) {
    mError = text;
    return false;
}

// Can be called twice: the second call finds empty lists and mUdp at -1. mStop stays set, so a
// client serves for one opening.
void LaneClient::close() {
    mStop = true;
    // A TCP reader blocks in recv() with no time-out, and the shutdown makes that call return. The
    // datagram reader needs no such push, since its receive time-out brings it back to mStop.
    for (int fd : mTcp)
        ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : mThreads)
        if (t.joinable()) t.join();
    mThreads.clear();
    // Descriptors are closed after the joins, because a number freed earlier could be reused by
    // another socket while a reader still calls recv() on it.
    for (int fd : mTcp)
        ::close(fd);
    mTcp.clear();
    if (mUdp >= 0) ::close(mUdp);
    mUdp = -1;
}

// A positive tcpLanes replaces the offer's count: with an offer of 4, tcpLanes 2 opens two lanes
// and 0 opens four. The datagram marker is tested first, so it is not judged by the lane range.
bool LaneClient::open(const TabletClient::LaneOffer& offer, const Faults& faults, int tcpLanes) {
    if (offer.count == KOfferDatagram) return openDatagram(offer.port, offer.token, faults);
    if (offer.count < 1 || offer.count > KMaxTcpLanes) return fail("offer names no lanes");
    return openTcpLanes(offer.port, offer.token, tcpLanes > 0 ? tcpLanes : offer.count);
}

// ---- TCP lanes ----------------------------------------------------------------

int LaneClient::connectRawLane(uint16_t port, const std::vector<uint8_t>& hello) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        !writeAll(fd, hello.data(), hello.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// When a lane fails, those opened before it stay open with their readers running until close().
bool LaneClient::openTcpLanes(uint16_t port, uint64_t token, int count) {
    mToken = token;
    for (int i = 0; i < count; ++i) {
        // The hello holds the token in bytes 0 to 7, little-endian, and the lane's index in byte
        // 8; whatever follows stays zero.
        std::vector<uint8_t> hello(KHelloBytes);
        storeLe64(hello.data(), token);
        hello[8] = uint8_t(i);
        const int fd = connectRawLane(port, hello);
        if (fd < 0) return fail("cannot open TCP lane " + std::to_string(i));
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        mTcp.push_back(fd);
        mThreads.emplace_back([this, fd] { tcpReader(fd); });
    }
    return true;
}

// Reads the lane in large pieces and cuts the records out of them.
void LaneClient::tcpReader(int fd) {
    std::vector<uint8_t> buffer(1 << 18);
    size_t filled = 0;
    while (!mStop) {
        const ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        filled += size_t(n);
        size_t at = 0;
        std::vector<Tile> arrived;
        while (filled - at >= KTileHeaderBytes) {
            const uint8_t* h = buffer.data() + at;
            const size_t size = loadLe32(h + 16);
            if (filled - at < KTileHeaderBytes + size) {
                // A record larger than the buffer makes it grow. Otherwise the buffer would fill
                // up, recv() would be given no room and return 0, and the reader would take that
                // for a closed lane. The resize may move the storage and leave h dangling, so the
                // loop is left at once.
                if (KTileHeaderBytes + size > buffer.size()) buffer.resize(KTileHeaderBytes + size);
                break;
            }
            Tile tile;
            tile.updateId = loadLe32(h);
            tile.x = loadLe16(h + 4);
            tile.y = loadLe16(h + 6);
            tile.width = loadLe16(h + 8);
            tile.height = loadLe16(h + 10);
            tile.encoding = int32_t(loadLe32(h + 12));
            tile.payload.assign(h + KTileHeaderBytes, h + KTileHeaderBytes + size);
            arrived.push_back(std::move(tile));
            at += KTileHeaderBytes + size;
        }
        // The tail can overlap its new place at the front, which memmove allows and memcpy does
        // not.
        std::memmove(buffer.data(), buffer.data() + at, filled - at);
        filled -= at;
        if (arrived.empty()) continue;
        std::lock_guard<std::mutex> lock(mMutex);
        for (Tile& tile : arrived) {
            // The size is added before the push below, which moves the payload out of tile.
            mCounters.bytes += KTileHeaderBytes + tile.payload.size();
            mTcpTiles[tile.updateId].push_back(std::move(tile));
        }
        mChanged.notify_all();
    }
}

// ---- Datagram lane --------------------------------------------------------------

std::vector<uint8_t> LaneClient::datagram(uint8_t type, uint64_t token, uint32_t updateId, uint16_t tile,
                                          uint16_t index, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out(KHeaderBytes + payload.size());
    Header h;
    h.type = type;
    h.token = token;
    h.updateId = updateId;
    h.tile = tile;
    h.index = index;
    h.payloadLength = uint16_t(payload.size());
    writeHeader(out.data(), h);
    std::copy(payload.begin(), payload.end(), out.begin() + KHeaderBytes);
    return out;
}

bool LaneClient::sendDatagram(const std::vector<uint8_t>& bytes) {
    return mUdp >= 0 && ::send(mUdp, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// The payload is the channel, a one-byte record count, then for each record its tag, its length
// and its data. One record with 3 bytes of data gives 2 + 4 + 3 = 9 bytes. The count limits a call
// to 255 records and the length field limits each record's data to 65535 bytes.
bool LaneClient::sendClientMessages(uint8_t channel,
                                    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& records) {
    std::vector<uint8_t> payload{channel, uint8_t(records.size())};
    for (const auto& [tag, data] : records) {
        const size_t at = payload.size();
        payload.resize(at + 4);
        storeLe16(&payload[at], tag);
        storeLe16(&payload[at + 2], uint16_t(data.size()));
        payload.insert(payload.end(), data.begin(), data.end());
    }
    return sendDatagram(datagram(KClientMessages, mToken, 0, 0, 0, payload));
}

void LaneClient::sendControl(uint8_t type, uint32_t updateId, uint16_t tile, uint16_t index,
                             const std::vector<uint8_t>& payload) {
    // The reader thread sends these while it holds mMutex, so the send must not block. A failed
    // send is ignored; a lost retransmission request is made up for by a later round of
    // requestMissing().
    const std::vector<uint8_t> bytes = datagram(type, mToken, updateId, tile, index, payload);
    (void)::send(mUdp, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool LaneClient::openDatagram(uint16_t port, uint64_t token, const Faults& faults) {
    mToken = token;
    mFaults = faults;
    // Seeding here makes the fault decisions repeatable for the same sequence of arriving
    // datagrams.
    mRandom.seed(faults.seed);
    mUdp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mUdp < 0) return fail("cannot make a UDP socket");
    const int buffer = 8 << 20;
    ::setsockopt(mUdp, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    const sockaddr_in address = loopback(port);
    // Connecting a UDP socket sends nothing. It fixes the peer, so send() needs no address and
    // datagrams from other senders are not delivered.
    if (::connect(mUdp, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return fail("cannot connect the UDP socket");
    const std::vector<uint8_t> hello = datagram(KHello, token);
    const int64_t deadline = nowMs() + mTimeoutMs;
    // The hello or its reply can be lost, so the hello goes out again after each 100 ms without an
    // answer. Anything else that arrives before the reply is discarded.
    while (nowMs() < deadline) {
        if (!sendDatagram(hello)) return fail("cannot send the datagram hello");
        pollfd entry{mUdp, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        uint8_t reply[KMaxDatagram];
        const ssize_t n = ::recv(mUdp, reply, sizeof(reply), 0);
        Header h;
        if (n > 0 && readHeader(reply, size_t(n), token, &h) && h.type == KHelloReply) {
            timeval tick{0, KTickMs * 1000};
            ::setsockopt(mUdp, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
            mThreads.emplace_back([this] { datagramReader(); });
            return true;
        }
    }
    return fail("no hello reply");
}

void LaneClient::datagramReader() {
    // The spare byte lets an oversized datagram show as longer than KMaxDatagram instead of being
    // cut to exactly the largest legal size.
    std::vector<uint8_t> buffer(KMaxDatagram + 1);
    while (!mStop) {
        const ssize_t n = ::recv(mUdp, buffer.data(), buffer.size(), 0);
        if (n > 0) handleDatagram(buffer.data(), size_t(n));
        // handleDatagram() has taken and released mMutex by now; it is not recursive, so the two
        // steps lock separately. The check runs after a time-out as well as after a datagram,
        // which is what lets silence trigger a request.
        std::lock_guard<std::mutex> lock(mMutex);
        requestMissing(nowMs());
    }
}

// Loss is decided first, then holding back, then duplication. One datagram at most is held, and it
// is handled after the next one that gets through: if A is held, B dropped and C handled, the
// order seen is C, A. With nothing behind it, a held datagram stays back and its content counts as
// missing. A probability of 0 draws no random number.
void LaneClient::handleDatagram(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCounters.datagrams;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    if (mFaults.loss > 0 && chance(mRandom) < mFaults.loss) {
        ++mCounters.dropped;
        return;
    }
    if (mFaults.reorder > 0 && mHeld.empty() && chance(mRandom) < mFaults.reorder) {
        ++mCounters.reordered;
        mHeld.assign(data, data + size);
        return;
    }
    handleLocked(data, size);
    if (mFaults.duplicate > 0 && chance(mRandom) < mFaults.duplicate) {
        ++mCounters.duplicated;
        handleLocked(data, size);
    }
    if (!mHeld.empty()) {
        std::vector<uint8_t> held;
        held.swap(mHeld);
        handleLocked(held.data(), held.size());
    }
}

// The caller holds mMutex. Parity, table chunks, fragments and the end mark may come in any order,
// so each one accepted is followed by a completion check.
void LaneClient::handleLocked(const uint8_t* data, size_t size) {
    Header h;
    if (!readHeader(data, size, mToken, &h)) return;
    mCounters.bytes += size;
    const uint8_t* payload = data + KHeaderBytes;
    if (h.type == KPointer && h.payloadLength == 9) {
        mPointers.push_back(
            PointerDatagram{loadLe32(payload), loadLe16(payload + 4), loadLe16(payload + 6), payload[8]});
        mChanged.notify_all();
        return;
    }
    if (h.type != KTileFragment && h.type != KParity && h.type != KTableChunk && h.type != KEndOfUpdate)
        return;
    // A late or repeated datagram of a finished update would otherwise start a new assembly, which
    // would hold back the credit and cause needless requests.
    if (mDone.count(h.updateId) != 0) return;
    Assembly& a = mAssemblies[h.updateId];
    a.lastActivityMs = nowMs();
    // waitUpdate() may have created this entry before any datagram came, so the flag, not the
    // entry's existence, tells whether the records have been sized.
    if (!a.counted) {
        a.counted = true;
        a.tileCount = h.tileCount;
        a.records.resize(h.tileCount);
    }
    switch (h.type) {
        case KTileFragment: {
            if (h.tile >= a.records.size() || h.count == 0 || h.index >= h.count) return;
            Record& r = a.records[h.tile];
            // The first fragment to arrive, whichever it is, sizes the whole record from its
            // header.
            if (!r.known) {
                r.known = true;
                r.length = h.length;
                r.fragments = h.count;
                r.missing = h.count;
                r.bytes.assign(h.length, 0);
                r.have.assign(h.count, 0);
            }
            // Every fragment but the last is a full KMaxPayload, so the index alone gives the
            // position. A record of two and a half payloads has three fragments, and fragment 2
            // starts at 2 * KMaxPayload.
            const size_t at = size_t(h.index) * KMaxPayload;
            // A repeated fragment must stop here, or missing would be counted down twice and the
            // record would look complete too early.
            if (r.have[h.index] || at + h.payloadLength > r.bytes.size()) return;
            std::memcpy(r.bytes.data() + at, payload, h.payloadLength);
            r.have[h.index] = 1;
            --r.missing;
            break;
        }
        case KParity:
            a.dataPackets = h.count;
            a.parity[h.index].assign(payload, payload + h.payloadLength);
            break;
        case KTableChunk: {
            if (a.table.empty() && !a.tableDone) {
                a.tableLength = h.length;
                a.table.assign(h.length, 0);
                a.chunkHave.assign(h.count, 0);
            }
            if (h.index >= a.chunkHave.size()) return;
            const size_t at = size_t(h.index) * KMaxPayload;
            if (at + h.payloadLength > a.table.size()) return;
            std::memcpy(a.table.data() + at, payload, h.payloadLength);
            a.chunkHave[h.index] = 1;
            a.tableDone =
                std::all_of(a.chunkHave.begin(), a.chunkHave.end(), [](uint8_t v) { return v != 0; });
            break;
        }
        case KEndOfUpdate:
            // The mark completes nothing by itself; it shortens the silence requestMissing() waits
            // for from 60 to 15 ms.
            a.endSeen = true;
            break;
        default:
            break;
    }
    completeIfReady(h.updateId, a);
}

// Rebuilds one missing data packet of a parity group when all its others
// arrived. Needs the tile table to map packet numbers to fragments.
bool LaneClient::recoverByParity(Assembly& a) {
    if (!a.tableDone || a.parity.empty()) return false;
    struct Slot {
        uint16_t tile, fragment;
    };
    thread_local std::vector<Slot> slots;
    slots.clear();
    // Data packets are numbered through all tiles in tile order, and slots maps that number back.
    // With tiles of 3 and 2 fragments, packet 3 is fragment 0 of tile 1. A table entry starts with
    // the 16-bit fragment count, then the 32-bit record length and the 32-bit CRC.
    for (uint16_t t = 0; t < a.tileCount; ++t) {
        const uint8_t* entry = a.table.data() + size_t(t) * KTableEntryBytes;
        const uint16_t fragments = loadLe16(entry);
        Record& r = a.records[t];
        // A tile of which nothing arrived gets its size from the table, so that its fragments
        // count as missing and can be rebuilt.
        if (!r.known) {
            r.known = true;
            r.length = loadLe32(entry + 2);
            r.fragments = fragments;
            r.missing = fragments;
            r.bytes.assign(r.length, 0);
            r.have.assign(fragments, 0);
        }
        for (uint16_t f = 0; f < fragments; ++f)
            slots.push_back(Slot{t, f});
    }
    bool recovered = false;
    for (const auto& [group, parity] : a.parity) {
        const size_t end = std::min<size_t>(size_t(group) + KParityGroup, slots.size());
        int missing = -1, count = 0;
        for (size_t s = group; s < end; ++s) {
            if (!a.records[slots[s].tile].have[slots[s].fragment]) {
                missing = int(s);
                ++count;
            }
        }
        // One XOR packet can restore one loss. With none missing there is nothing to do, and with
        // two or more the group has to wait for further fragments.
        if (count != 1) continue;
        // The parity is the XOR of the group's packets, so XORing out those that arrived leaves
        // the lost one. For bytes 0A, 0C and 05 the parity is 03; if 0C is lost, 03 ^ 0A ^ 05
        // gives 0C. A short last fragment counts as padded with zeros.
        std::vector<uint8_t> rebuilt(parity);
        for (size_t s = group; s < end; ++s) {
            if (int(s) == missing) continue;
            const Record& r = a.records[slots[s].tile];
            const size_t from = size_t(slots[s].fragment) * KMaxPayload;
            const size_t length = std::min<size_t>(KMaxPayload, r.length - from);
            for (size_t i = 0; i < length; ++i)
                rebuilt[i] ^= r.bytes[from + i];
        }
        Record& r = a.records[slots[size_t(missing)].tile];
        const size_t from = size_t(slots[size_t(missing)].fragment) * KMaxPayload;
        // The true length comes from the record, since the rebuilt packet may carry padding past
        // the end of a last fragment.
        const size_t length = std::min<size_t>(KMaxPayload, r.length - from);
        std::memcpy(r.bytes.data() + from, rebuilt.data(), length);
        r.have[slots[size_t(missing)].fragment] = 1;
        --r.missing;
        ++mCounters.parityRecovered;
        recovered = true;
    }
    return recovered;
}

// The caller holds mMutex and must not use a after this returns, because completion erases it from
// mAssemblies.
void LaneClient::completeIfReady(uint32_t id, Assembly& a) {
    if (!a.tableDone) return;
    auto allThere = [&a] {
        return std::all_of(a.records.begin(), a.records.end(),
                           [](const Record& r) { return r.known && r.missing == 0; });
    };
    if (!allThere()) {
        // Each pass that returns true has filled at least one gap, so the loop ends.
        while (recoverByParity(a) && !allThere()) {
        }
        if (!allThere()) return;
    }
    Update update;
    update.id = id;
    for (uint16_t t = 0; t < a.tileCount; ++t) {
        const Record& r = a.records[t];
        const uint8_t* entry = a.table.data() + size_t(t) * KTableEntryBytes;
        const uint32_t crc = uint32_t(::crc32(0L, r.bytes.data(), uInt(r.bytes.size())));
        // A record that fails is left out of tiles, yet the update still completes and is
        // acknowledged. Callers therefore have to look at checksumsMatch. The length test also
        // guards the header reads below.
        if (crc != loadLe32(entry + 6) || r.length != loadLe32(entry + 2) || r.length < KTileHeaderBytes) {
            update.checksumsMatch = false;
            ++mCounters.checksumFailures;
            continue;
        }
        Tile tile;
        tile.updateId = loadLe32(&r.bytes[0]);
        tile.x = loadLe16(&r.bytes[4]);
        tile.y = loadLe16(&r.bytes[6]);
        tile.width = loadLe16(&r.bytes[8]);
        tile.height = loadLe16(&r.bytes[10]);
        tile.encoding = int32_t(loadLe32(&r.bytes[12]));
        tile.payload.assign(r.bytes.begin() + KTileHeaderBytes, r.bytes.end());
        update.tiles.push_back(std::move(tile));
    }
    // This has to come before the credit is worked out, which looks at the oldest assembly left.
    mAssemblies.erase(id);
    mDone.insert(id);
    mCompleted[id] = std::move(update);
    if (mAutoAck) {
        sendControl(KAcknowledge, id, 0, 0);
        // Credit: every update up to the oldest one still being assembled.
        const uint32_t credit = mAssemblies.empty() ? *mDone.rbegin() : mAssemblies.begin()->first - 1;
        // Credit only rises. If 6 completes while 5 is still being assembled, the credit is 4;
        // once 5 completes too and nothing else is open, it jumps to 6. The flag lets the very
        // first credit go out even when its value is 0.
        if (!mCreditStarted || credit > mCredited) {
            mCreditStarted = true;
            mCredited = credit;
            sendControl(KCredit, credit, 0, 0);
        }
    }
    mChanged.notify_all();
}

// The caller holds mMutex. With the end seen and the last datagram at 1000 ms, the first request
// goes out from 1015 ms and, if silence lasts, the next from 1060 ms.
void LaneClient::requestMissing(int64_t now) {
    for (auto& [id, a] : mAssemblies) {
        const int64_t quiet = now - a.lastActivityMs;
        if (quiet < (a.endSeen ? KQuietAfterEndMs : KQuietMs) || now - a.lastRequestMs < KRequestGapMs)
            continue;
        a.lastRequestMs = now;
        // Counts rounds per update, not datagrams: a long list of gaps may take several.
        ++mCounters.retransmitRequests;
        // Without the full table the fragment counts of unseen tiles are unknown, so the whole
        // table is asked for before any fragment.
        if (!a.tableDone) {
            sendControl(KRetransmit, id, KTableMarker, KAllFragments);
            continue;
        }
        std::vector<uint8_t> entries;
        auto flush = [&] {
            if (!entries.empty()) sendControl(KRetransmit, id, 0, 0, entries);
            entries.clear();
        };
        for (uint16_t t = 0; t < a.tileCount; ++t) {
            const Record& r = a.records[t];
            for (uint16_t f = 0; f < r.fragments; ++f) {
                if (r.have[f]) continue;
                const size_t at = entries.size();
                entries.resize(at + 4);
                storeLe16(&entries[at], t);
                storeLe16(&entries[at + 2], f);
                // A full payload is sent at once, and the flush after the loops sends the
                // remainder.
                if (entries.size() / 4 == KEntriesPerRequest) flush();
            }
        }
        flush();
    }
}

// ---- Waiting --------------------------------------------------------------------

bool LaneClient::waitUpdate(uint32_t id, size_t tileCount, Update* out) {
    std::unique_lock<std::mutex> lock(mMutex);
    const bool datagramLane = mUdp >= 0;
    // An announced update of which nothing arrived yet: after a quiet spell
    // its tile table is asked for.
    if (datagramLane && mDone.count(id) == 0 && mAssemblies.count(id) == 0)
        mAssemblies[id].lastActivityMs = nowMs();
    auto ready = [&] {
        return datagramLane ? mCompleted.count(id) != 0
                            : mTcpTiles.count(id) != 0 && mTcpTiles[id].size() >= tileCount;
    };
    if (!mChanged.wait_for(lock, std::chrono::milliseconds(mTimeoutMs), ready))
        return fail("update " + std::to_string(id) + " did not complete");
    if (datagramLane) {
        *out = std::move(mCompleted[id]);
        mCompleted.erase(id);
    } else {
        out->id = id;
        // These are in order of arrival over all lanes, which need not be tile order.
        out->tiles = std::move(mTcpTiles[id]);
        // TCP lanes carry no checksum table, so true here means that nothing was compared.
        out->checksumsMatch = true;
        mTcpTiles.erase(id);
    }
    return true;
}

// Counts datagram updates; tiles from TCP lanes are not included.
size_t LaneClient::completedCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCompleted.size();
}

LaneClient::Counters LaneClient::counters() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCounters;
}

std::vector<LaneClient::PointerDatagram> LaneClient::pointers() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPointers;
}

// The count covers all pointer datagrams since the lane opened, as the list is not emptied by
// reading it. A time-out returns false without setting error().
bool LaneClient::waitPointers(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(mTimeoutMs),
                             [&] { return mPointers.size() >= count; });
}

}  // namespace Tavro::testing
