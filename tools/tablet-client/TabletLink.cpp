/*
 * Speaks the client side of an RFB 3.8 connection, with extra messages and envelopes beyond the
 * standard ones, over a replaceable transport. A connectTo() or setTransport() supplies the
 * transport, handshake() goes through the opening exchange and may settle the byte order in
 * mLittle, and the message methods then build a byte vector and pass it to send() whole. putU16(),
 * putU32() and the typed reads follow mLittle, so the order must be settled before multi-byte
 * fields are sent. Failures return false and leave their text in mError.
 */
#include "tools/tablet-client/TabletLink.h"

#include "shared/ByteOrder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tavro::tablet {
namespace {

using Clock = std::chrono::steady_clock;

// The longest desktop name a ServerInit may announce.
constexpr uint32_t KMaxNameBytes = 4096;

// Zero or negative once the deadline has passed; callers test for that before giving the value to
// poll(), where a negative timeout means waiting without limit.
int64_t msLeft(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// TCP with poll-bounded reads.
class TcpTransport final : public TabletTransport {
public:
    // Without TCP_NODELAY the kernel holds a small message written while the
    // one before is unacknowledged until the peer's delayed acknowledgement
    // (40 ms on Linux): the microphone's 10 ms frames and the input events
    // would come in late bursts no tablet sends.
    explicit TcpTransport(int fd) : mFd(fd) {
        const int on = 1;
        ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    ~TcpTransport() override { close(); }
    bool send(const uint8_t* data, size_t size) override {
        while (size > 0) {
            // The kernel may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL
            // turns a write to a closed connection into an error return; otherwise SIGPIPE would
            // by default end the process.
            const ssize_t sent = ::send(mFd, data, size, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            size -= size_t(sent);
        }
        return true;
    }
    bool receive(uint8_t* data, size_t size, int timeoutMs) override {
        // One deadline covers the whole request, so a peer sending a byte now and then cannot
        // stretch it. After a false return some bytes may already have been taken from the stream,
        // which leaves the position within a message unknown.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (size > 0) {
            const int64_t left = msLeft(deadline);
            if (left <= 0) return false;
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0) return false;
            const ssize_t got = ::recv(mFd, data, size, 0);
            // 0 means the peer closed its side; a negative value is an error. Both end the read.
            if (got <= 0) return false;
            data += got;
            size -= size_t(got);
        }
        return true;
    }
    bool waitForClose(int timeoutMs) override {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        char scratch[4096];
        while (msLeft(deadline) > 0) {
            pollfd p{mFd, POLLIN, 0};
            // Waits in slices of at most 50 ms, looking at the deadline again after each.
            if (::poll(&p, 1, int(std::min<int64_t>(msLeft(deadline), 50))) <= 0) continue;
            // Whatever still arrives is read and dropped, because the close shows only after the
            // pending data.
            if (::recv(mFd, scratch, sizeof(scratch), 0) <= 0) return true;
        }
        return false;
    }
    bool waitForData(int timeoutMs) override {
        pollfd p{mFd, POLLIN, 0};
        // Anything but a timeout counts as data, including a hang-up or a failed poll, so that the
        // caller goes on to receive() and learns of the failure there.
        return ::poll(&p, 1, timeoutMs) != 0;
    }
    void close() override {
        if (mFd >= 0) ::close(mFd);
        // Forgetting the descriptor makes a repeated close harmless. The destructor closes too,
        // and by then the number could belong to another file.
        mFd = -1;
    }
    void abort() override {
        if (mFd < 0) return;
        // Lingering for 0 seconds makes close() drop unsent data and reset the connection, where
        // an ordinary close would end it in order.
        linger hard{1, 0};
        ::setsockopt(mFd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close();
    }

private:
    int mFd;
};

}  // namespace

// ---- Transport and typed fields ---------------------------------------------

TabletLink::TabletLink(int timeoutMs) : mTimeoutMs(timeoutMs) {}

TabletLink::~TabletLink() {
    close();
}

bool TabletLink::connectTo(uint16_t port) {
    // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("connect: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return fail("connect: refused on port " + std::to_string(port));
    }
    // Replaces an earlier transport, which is destroyed and so closed.
    mTransport = std::make_unique<TcpTransport>(fd);
    return true;
}

bool TabletLink::connectTo(const std::string& host, uint16_t port) {
    addrinfo hints{};
    // Accepts IPv4 and IPv6 alike; the loop below tries the addresses in the order the resolver
    // gives them and keeps the first that connects.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) return fail("connect: cannot find " + host + ": " + ::gai_strerror(status));
    // Holds the reason of the latest failed connect, so with several addresses the message names
    // the last such failure.
    std::string why = "no address";
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ::freeaddrinfo(found);
            mTransport = std::make_unique<TcpTransport>(fd);
            return true;
        }
        // Taken before the descriptor is closed, since that call may change errno.
        why = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return fail("connect: " + host + " port " + std::to_string(port) + ": " + why);
}

void TabletLink::setTransport(std::unique_ptr<TabletTransport> transport) {
    mTransport = std::move(transport);
}

// Closes the connection but keeps the transport object, so plain pointers to it, such as the one a
// ServerFollower holds, stay valid until the link is destroyed or given another transport.
void TabletLink::close() {
    if (mTransport) mTransport->close();
}

void TabletLink::abort() {
    if (mTransport) mTransport->abort();
}

// Keeps the latest text only. Callers that want the earlier cause build it into the new text, as
// handshake() does with the version.
bool TabletLink::fail(const std::string& text) {
    mError = text;
    return false;
}

bool TabletLink::send(const std::vector<uint8_t>& bytes) {
    if (!mTransport) return fail("send: not connected");
    if (!mTransport->send(bytes.data(), bytes.size())) return fail("send: the connection refused the bytes");
    return true;
}

bool TabletLink::receive(void* data, size_t size) {
    if (!mTransport) return fail("receive: not connected");
    // An empty read succeeds at once, without asking the transport.
    if (size == 0) return true;
    if (!mTransport->receive(static_cast<uint8_t*>(data), size, mTimeoutMs))
        return fail("receive: " + std::to_string(size) + " bytes did not arrive");
    return true;
}

bool TabletLink::readU8(uint8_t* v) {
    return receive(v, 1);
}

// *v is written only on success; on failure the caller's value stays as it was.
bool TabletLink::readU16(uint16_t* v) {
    uint8_t b[2];
    if (!receive(b, 2)) return false;
    *v = load16(b, mLittle);
    return true;
}

bool TabletLink::readU32(uint32_t* v) {
    uint8_t b[4];
    if (!receive(b, 4)) return false;
    *v = load32(b, mLittle);
    return true;
}

// Takes a 32-bit value but writes its low 16 bits: 70000 would go out as 4464.
void TabletLink::putU16(std::vector<uint8_t>& out, uint32_t v) const {
    uint8_t b[2];
    if (mLittle)
        storeLe16(b, uint16_t(v));
    else
        storeBe16(b, uint16_t(v));
    out.insert(out.end(), {b[0], b[1]});
}

void TabletLink::putU32(std::vector<uint8_t>& out, uint32_t v) const {
    uint8_t b[4];
    if (mLittle)
        storeLe32(b, v);
    else
        storeBe32(b, v);
    out.insert(out.end(), {b[0], b[1], b[2], b[3]});
}

// ---- Handshake and client messages -------------------------------------------

bool TabletLink::handshake(uint8_t clientInitFlags, ServerInit* init, bool detectOrder) {
    char version[12];
    // The new text is put together before fail() overwrites mError, so the cause that receive()
    // recorded survives in it.
    if (!receive(version, 12)) return fail("handshake: no version: " + mError);
    if (std::memcmp(version, "RFB 003.008\n", 12) != 0) return fail("handshake: unexpected server version");
    if (!send(std::vector<uint8_t>(version, version + 12))) return false;
    uint8_t count = 0;
    // A count of 0 is how an RFB 3.8 server refuses the connection; the reason text that follows
    // it is not read.
    if (!readU8(&count) || count == 0) return fail("handshake: no security types");
    std::vector<uint8_t> types(count);
    if (!receive(types.data(), count)) return false;
    if (std::find(types.begin(), types.end(), uint8_t(1)) == types.end())
        return fail("handshake: security None not offered");
    if (!send({1})) return false;
    // Starts as a failure value, so only a result of 0 that was really received lets the handshake
    // go on.
    uint32_t result = 1;
    if (!readU32(&result)) return false;  // 0 reads the same in either order
    if (result != 0) return fail("handshake: security result " + std::to_string(result));
    if (!send({clientInitFlags})) return false;

    ServerInit got;
    // The fixed part of ServerInit: width and height (2 bytes each), the 16-byte pixel format and
    // the 4-byte length of the name.
    uint8_t head[24];
    if (!receive(head, sizeof(head))) return false;
    if (detectOrder) {
        // The name is a few bytes long: its length is small in the order
        // the server writes and huge in the other.
        mLittle = load32(head + 20, true) <= KMaxNameBytes;
    }
    got.width = load16(head, mLittle);
    got.height = load16(head + 2, mLittle);
    std::memcpy(got.format, head + 4, sizeof(got.format));
    const uint32_t nameLength = load32(head + 20, mLittle);
    // Checked before the resize, so a wrong length or byte order cannot ask for a huge buffer.
    if (nameLength > KMaxNameBytes)
        return fail("handshake: desktop name of " + std::to_string(nameLength) + " bytes");
    got.name.resize(nameLength);
    if (nameLength > 0 && !receive(got.name.data(), nameLength)) return false;
    // Stored only once the whole message is in, so a failed handshake leaves both mInit and the
    // caller's *init unchanged.
    mInit = got;
    if (init) *init = got;
    return true;
}

std::vector<int32_t> TabletLink::tabletEncodings(const std::vector<int32_t>& encodings) {
    std::vector<int32_t> all = encodings;
    // The extension values go after the caller's encodings, whose order RFB treats as the order of
    // preference.
    all.insert(all.end(), {KExtensions, KAgeStampedRepeatA, KHostCommands, KAudioDiagnostics,
                           KAgeStampedRepeatB, KBackgroundPresence, KHeartbeats, KRichTouch, KScreenReports});
    return all;
}

bool TabletLink::setEncodings(const std::vector<int32_t>& encodings) {
    // Type 2 and a padding byte, then the count in 16 bits and each encoding in 32. Negative
    // pseudo-encodings keep their bit pattern in the cast: -223 goes out as FFFFFF21.
    std::vector<uint8_t> m{2, 0};
    putU16(m, uint32_t(encodings.size()));
    for (int32_t value : encodings)
        putU32(m, uint32_t(value));
    return send(m);
}

bool TabletLink::setPixelFormat(const uint8_t (&format)[16]) {
    std::vector<uint8_t> m{0, 0, 0, 0};
    // The 16 bytes are copied as they stand, so multi-byte fields within the format must already
    // be in the order the server expects.
    m.insert(m.end(), format, format + 16);
    return send(m);
}

bool TabletLink::requestUpdate(bool incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    std::vector<uint8_t> m{3, uint8_t(incremental ? 1 : 0)};
    putU16(m, x);
    putU16(m, y);
    putU16(m, w);
    putU16(m, h);
    return send(m);
}

bool TabletLink::keyEvent(uint8_t down, uint32_t keysym, uint16_t stamp) {
    std::vector<uint8_t> m{4, down};
    // The stamp takes the two bytes that are padding in a standard RFB key event, so the message
    // keeps its usual 8 bytes.
    putU16(m, stamp);
    putU32(m, keysym);
    return send(m);
}

bool TabletLink::pointerEvent(uint8_t mask, uint16_t x, uint16_t y) {
    std::vector<uint8_t> m{5, mask};
    putU16(m, x);
    putU16(m, y);
    return send(m);
}

bool TabletLink::cutText(const std::string& text) {
    std::vector<uint8_t> m{6, 0, 0, 0};
    // The length counts bytes, not characters, and the text follows without any conversion.
    putU32(m, uint32_t(text.size()));
    m.insert(m.end(), text.begin(), text.end());
    return send(m);
}

bool TabletLink::touchAvailability(bool available) {
    return send({247, uint8_t(available ? 1 : 0)});
}

void TabletLink::putGesture(std::vector<uint8_t>& out, const GestureStep& step) const {
    // Each step is a complete message of 13 bytes. detail and ageMs go before the two values here,
    // although GestureStep lists them last. Negative values travel as two's complement: -1 is
    // FFFFFFFF.
    out.insert(out.end(), {248, step.kind, step.phase, step.detail, step.ageMs});
    putU32(out, uint32_t(step.first));
    putU32(out, uint32_t(step.second));
}

bool TabletLink::gesture(uint8_t kind, uint8_t phase, int32_t first, int32_t second, uint8_t detail,
                         uint8_t ageMs) {
    return gestures({GestureStep{kind, phase, first, second, detail, ageMs}});
}

bool TabletLink::gestures(const std::vector<GestureStep>& steps) {
    // Puts all steps into one buffer and sends them together, so they go out back to back with
    // nothing from this thread between them.
    std::vector<uint8_t> m;
    for (const GestureStep& step : steps)
        putGesture(m, step);
    return send(m);
}

bool TabletLink::touchPoints(const std::vector<TouchContact>& points) {
    // The count has a single byte, so a list may hold at most 255 contacts. Each takes 6 bytes:
    // two contacts make a message of 2 + 12 = 14.
    std::vector<uint8_t> m{249, uint8_t(points.size())};
    for (const TouchContact& p : points) {
        m.push_back(p.id);
        m.push_back(p.phase);
        putU16(m, p.x);
        putU16(m, p.y);
    }
    return send(m);
}

bool TabletLink::lanesControl(uint8_t request) {
    return send({250, request});
}
bool TabletLink::panelRate(uint8_t hz) {
    return send({251, hz});
}
bool TabletLink::orientation(bool portrait) {
    return send({252, uint8_t(portrait ? 1 : 0)});
}
bool TabletLink::backlight(uint8_t level) {
    // Type numbers are separate for each direction: 253 sent here is the backlight, while
    // ServerFollower reads the backlight as 252 and takes 253 for the warmth.
    return send({253, level});
}
bool TabletLink::warmth(uint8_t level) {
    return send({254, level});
}
// Passes the bytes on unchanged, so the caller is answerable for the type byte, the byte order and
// the lengths.
bool TabletLink::sendRaw(const std::vector<uint8_t>& bytes) {
    return send(bytes);
}

// ---- Envelopes ---------------------------------------------------------------

bool TabletLink::sendEnvelope(uint8_t kind, const std::vector<uint8_t>& payload, uint16_t flags) {
    // The usual way to send an envelope: version 1 and a length field that matches the payload.
    return sendEnvelopeRaw(1, kind, flags, uint32_t(payload.size()), payload);
}

bool TabletLink::sendEnvelopeRaw(uint8_t version, uint8_t kind, uint16_t flags, uint32_t lengthField,
                                 const std::vector<uint8_t>& payload) {
    // A header of 9 bytes: type 246, version, kind, 16-bit flags and 32-bit length. LeBytes builds
    // it instead of putU16() and putU32(), so mLittle plays no part. The length is written as
    // given, even where it differs from the payload's real size.
    std::vector<uint8_t> m =
        LeBytes().u8(246).u8(version).u8(kind).u16(flags).u32(lengthField).bytes(payload);
    return send(m);
}

bool TabletLink::sendProposal(uint64_t sessionId, uint64_t generation, uint8_t request) {
    // Like the senders below, leaves the field layout to its payload builder and the header to
    // sendEnvelope(). Session, generation and sequence numbers come from the caller; the link
    // neither counts nor checks them.
    return sendEnvelope(KPresenceProposal, payload::proposal(sessionId, generation, request));
}

bool TabletLink::sendHeartbeat(uint64_t sessionId, uint64_t sequence) {
    return sendEnvelope(KPresenceHeartbeat, payload::heartbeat(sessionId, sequence));
}

bool TabletLink::sendStreamPresented(uint64_t sessionId, uint64_t generation, uint64_t streamEpoch) {
    return sendEnvelope(KStreamPresented, payload::streamPresented(sessionId, generation, streamEpoch));
}

bool TabletLink::sendRecoveryClaim(uint64_t sessionId, uint64_t tokenHigh, uint64_t tokenLow,
                                   uint64_t generation, uint8_t request) {
    return sendEnvelope(KRecoveryClaim,
                        payload::recoveryClaim(sessionId, tokenHigh, tokenLow, generation, request));
}

bool TabletLink::sendScreenReport(uint64_t sessionId, uint64_t sequence, uint8_t screen, uint8_t flags) {
    return sendEnvelope(KScreenReport, payload::screenReport(sessionId, sequence, screen, flags));
}

bool TabletLink::sendRichTouch(uint32_t sequence, uint32_t clock,
                               const std::vector<payload::RichPoint>& points) {
    return sendEnvelope(KRichTouchFrame, payload::richTouch(sequence, clock, points));
}

bool TabletLink::sendHostCommand(uint32_t command) {
    // The command is the whole payload: 4 bytes after the 9-byte header, 13 in all.
    return sendEnvelope(KHostCommand, LeBytes().u32(command).data());
}

}  // namespace Tavro::tablet
