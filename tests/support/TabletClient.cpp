#include "tests/support/TabletClient.h"

#include "shared/ByteOrder.h"
#include "tests/support/MemoryLink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tavro::testing {
namespace {

using Clock = std::chrono::steady_clock;

int64_t msLeft(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Loopback TCP with poll-bounded reads.
class TcpTransport final : public TabletTransport {
public:
    explicit TcpTransport(int fd) : mFd(fd) {}
    ~TcpTransport() override { close(); }
    bool send(const uint8_t* data, size_t size) override {
        while (size > 0) {
            const ssize_t sent = ::send(mFd, data, size, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            size -= size_t(sent);
        }
        return true;
    }
    bool receive(uint8_t* data, size_t size, int timeoutMs) override {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (size > 0) {
            const int64_t left = msLeft(deadline);
            if (left <= 0) return false;
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0) return false;
            const ssize_t got = ::recv(mFd, data, size, 0);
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
            if (::poll(&p, 1, int(std::min<int64_t>(msLeft(deadline), 50))) <= 0) continue;
            if (::recv(mFd, scratch, sizeof(scratch), 0) <= 0) return true;
        }
        return false;
    }
    void close() override {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }
    void abort() {
        if (mFd < 0) return;
        linger hard{1, 0};
        ::setsockopt(mFd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close();
    }

private:
    int mFd;
};

// A MemoryLink: the client's bytes are fed to it, the session's output is
// read from its sent() vector; pump runs the session on this thread.
class MemoryTransport final : public TabletTransport {
public:
    MemoryTransport(MemoryLink* link, std::function<bool()> pump) : mLink(link), mPump(std::move(pump)) {}
    bool send(const uint8_t* data, size_t size) override {
        if (!mLink) return false;
        mLink->feed(data, size);
        return true;
    }
    bool receive(uint8_t* data, size_t size, int timeoutMs) override {
        if (!mLink) return false;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::vector<uint8_t>& sent = mLink->sent();
            if (mRead > sent.size()) mRead = 0;  // the test cleared the record
            if (sent.size() - mRead >= size) {
                std::memcpy(data, sent.data() + mRead, size);
                mRead += size;
                return true;
            }
            if (!mPump || msLeft(deadline) <= 0 || !mPump()) return false;
        }
    }
    bool waitForClose(int timeoutMs) override {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (mLink && mLink->isConnected()) {
            if (!mPump || msLeft(deadline) <= 0 || !mPump()) break;
        }
        return !mLink || !mLink->isConnected();
    }
    void close() override { mLink = nullptr; }

private:
    MemoryLink* mLink;
    std::function<bool()> mPump;
    size_t mRead = 0;
};

// The client's transport as the update decoder's source: every read waits
// at most the client's time-out.
class TransportSource final : public ByteSource {
public:
    TransportSource(TabletTransport* transport, int timeoutMs)
        : mTransport(transport), mTimeoutMs(timeoutMs) {}
    bool read(uint8_t* data, size_t n) override {
        return n == 0 || (mTransport && mTransport->receive(data, n, mTimeoutMs));
    }

private:
    TabletTransport* mTransport;
    int mTimeoutMs;
};

}  // namespace

// ---- Transport and typed fields ---------------------------------------------

TabletClient::TabletClient(int timeoutMs) : mTimeoutMs(timeoutMs), mDecoder(true) {
    // The client paints from the start: a screen size comes with ServerInit
    // or, on a link without a handshake, with the first desktop size.
    mDecoder.setScreen(0, 0);
}

TabletClient::~TabletClient() {
    close();
}

bool TabletClient::connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return fail("connect: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return fail("connect: refused on port " + std::to_string(port));
    }
    mTransport = std::make_unique<TcpTransport>(fd);
    return true;
}

void TabletClient::attachMemory(MemoryLink* link, std::function<bool()> pump) {
    mTransport = std::make_unique<MemoryTransport>(link, std::move(pump));
}

void TabletClient::setTransport(std::unique_ptr<TabletTransport> transport) {
    mTransport = std::move(transport);
}

void TabletClient::close() {
    if (mTransport) mTransport->close();
}

void TabletClient::abort() {
    if (auto* tcp = dynamic_cast<TcpTransport*>(mTransport.get()))
        tcp->abort();
    else
        close();
}

bool TabletClient::fail(const std::string& text) {
    mError = text;
    return false;
}

bool TabletClient::send(const std::vector<uint8_t>& bytes) {
    if (!mTransport) return fail("send: not connected");
    if (!mTransport->send(bytes.data(), bytes.size())) return fail("send: the connection refused the bytes");
    return true;
}

bool TabletClient::receive(void* data, size_t size) {
    if (!mTransport) return fail("receive: not connected");
    if (size == 0) return true;
    if (!mTransport->receive(static_cast<uint8_t*>(data), size, mTimeoutMs))
        return fail("receive: " + std::to_string(size) + " bytes did not arrive");
    return true;
}

bool TabletClient::readU8(uint8_t* v) {
    return receive(v, 1);
}

bool TabletClient::readU16(uint16_t* v) {
    uint8_t b[2];
    if (!receive(b, 2)) return false;
    *v = load16(b, mLittle);
    return true;
}

bool TabletClient::readU32(uint32_t* v) {
    uint8_t b[4];
    if (!receive(b, 4)) return false;
    *v = load32(b, mLittle);
    return true;
}

void TabletClient::putU16(std::vector<uint8_t>& out, uint32_t v) const {
    uint8_t b[2];
    if (mLittle)
        storeLe16(b, uint16_t(v));
    else
        storeBe16(b, uint16_t(v));
    out.insert(out.end(), {b[0], b[1]});
}

void TabletClient::putU32(std::vector<uint8_t>& out, uint32_t v) const {
    uint8_t b[4];
    if (mLittle)
        storeLe32(b, v);
    else
        storeBe32(b, v);
    out.insert(out.end(), {b[0], b[1], b[2], b[3]});
}

// ---- Handshake and client messages -------------------------------------------

bool TabletClient::handshake(uint8_t clientInitFlags, ServerInit* init) {
    char version[12];
    if (!receive(version, 12)) return fail("handshake: no version: " + mError);
    if (std::memcmp(version, "RFB 003.008\n", 12) != 0) return fail("handshake: unexpected server version");
    if (!send(std::vector<uint8_t>(version, version + 12))) return false;
    uint8_t count = 0;
    if (!readU8(&count) || count == 0) return fail("handshake: no security types");
    std::vector<uint8_t> types(count);
    if (!receive(types.data(), count)) return false;
    if (std::find(types.begin(), types.end(), uint8_t(1)) == types.end())
        return fail("handshake: security None not offered");
    if (!send({1})) return false;
    uint32_t result = 1;
    if (!readU32(&result)) return false;
    if (result != 0) return fail("handshake: security result " + std::to_string(result));
    if (!send({clientInitFlags})) return false;

    ServerInit got;
    if (!readU16(&got.width) || !readU16(&got.height) || !receive(got.format, 16)) return false;
    uint32_t nameLength = 0;
    if (!readU32(&nameLength)) return false;
    if (nameLength > 4096) return fail("handshake: desktop name of " + std::to_string(nameLength) + " bytes");
    got.name.resize(nameLength);
    if (nameLength > 0 && !receive(got.name.data(), nameLength)) return false;
    mInit = got;
    mDecoder.setFormat(formatFromWire(got.format));
    mDecoder.setScreen(got.width, got.height);
    refreshScreen();
    if (init) *init = got;
    return true;
}

std::vector<int32_t> TabletClient::tabletEncodings(const std::vector<int32_t>& encodings) {
    std::vector<int32_t> all = encodings;
    all.insert(all.end(), {KExtensions, KAgeStampedRepeatA, KHostCommands, KAudioDiagnostics,
                           KAgeStampedRepeatB, KBackgroundPresence, KHeartbeats, KRichTouch, KScreenReports});
    return all;
}

bool TabletClient::setEncodings(const std::vector<int32_t>& encodings) {
    std::vector<uint8_t> m{2, 0};
    putU16(m, uint32_t(encodings.size()));
    for (int32_t value : encodings)
        putU32(m, uint32_t(value));
    return send(m);
}

bool TabletClient::setPixelFormat(const uint8_t (&format)[16]) {
    std::vector<uint8_t> m{0, 0, 0, 0};
    m.insert(m.end(), format, format + 16);
    if (!send(m)) return false;
    mDecoder.setFormat(formatFromWire(format));
    return true;
}

bool TabletClient::requestUpdate(bool incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    std::vector<uint8_t> m{3, uint8_t(incremental ? 1 : 0)};
    putU16(m, x);
    putU16(m, y);
    putU16(m, w);
    putU16(m, h);
    return send(m);
}

bool TabletClient::requestScreen(bool incremental) {
    return requestUpdate(incremental, 0, 0, uint16_t(width()), uint16_t(height()));
}

bool TabletClient::keyEvent(uint8_t down, uint32_t keysym, uint16_t stamp) {
    std::vector<uint8_t> m{4, down};
    putU16(m, stamp);
    putU32(m, keysym);
    return send(m);
}

bool TabletClient::pointerEvent(uint8_t mask, uint16_t x, uint16_t y) {
    std::vector<uint8_t> m{5, mask};
    putU16(m, x);
    putU16(m, y);
    return send(m);
}

bool TabletClient::cutText(const std::string& text) {
    std::vector<uint8_t> m{6, 0, 0, 0};
    putU32(m, uint32_t(text.size()));
    m.insert(m.end(), text.begin(), text.end());
    return send(m);
}

bool TabletClient::touchAvailability(bool available) {
    return send({247, uint8_t(available ? 1 : 0)});
}

void TabletClient::putGesture(std::vector<uint8_t>& out, const GestureStep& step) const {
    out.insert(out.end(), {248, step.kind, step.phase, step.detail, step.ageMs});
    putU32(out, uint32_t(step.first));
    putU32(out, uint32_t(step.second));
}

bool TabletClient::gesture(uint8_t kind, uint8_t phase, int32_t first, int32_t second, uint8_t detail,
                           uint8_t ageMs) {
    return gestures({GestureStep{kind, phase, first, second, detail, ageMs}});
}

bool TabletClient::gestures(const std::vector<GestureStep>& steps) {
    std::vector<uint8_t> m;
    for (const GestureStep& step : steps)
        putGesture(m, step);
    return send(m);
}

bool TabletClient::touchPoints(const std::vector<TouchContact>& points) {
    std::vector<uint8_t> m{249, uint8_t(points.size())};
    for (const TouchContact& p : points) {
        m.push_back(p.id);
        m.push_back(p.phase);
        putU16(m, p.x);
        putU16(m, p.y);
    }
    return send(m);
}

bool TabletClient::lanesControl(uint8_t request) {
    return send({250, request});
}
bool TabletClient::panelRate(uint8_t hz) {
    return send({251, hz});
}
bool TabletClient::orientation(bool portrait) {
    return send({252, uint8_t(portrait ? 1 : 0)});
}
bool TabletClient::backlight(uint8_t level) {
    return send({253, level});
}
bool TabletClient::warmth(uint8_t level) {
    return send({254, level});
}
bool TabletClient::sendRaw(const std::vector<uint8_t>& bytes) {
    return send(bytes);
}

// ---- Envelopes ---------------------------------------------------------------

bool TabletClient::sendEnvelope(uint8_t kind, const std::vector<uint8_t>& payload, uint16_t flags) {
    return sendEnvelopeRaw(1, kind, flags, uint32_t(payload.size()), payload);
}

bool TabletClient::sendEnvelopeRaw(uint8_t version, uint8_t kind, uint16_t flags, uint32_t lengthField,
                                   const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> m =
        LeBytes().u8(246).u8(version).u8(kind).u16(flags).u32(lengthField).bytes(payload);
    return send(m);
}

bool TabletClient::sendProposal(uint64_t sessionId, uint64_t generation, uint8_t request) {
    return sendEnvelope(KPresenceProposal, TabletPayload::proposal(sessionId, generation, request));
}

bool TabletClient::sendHeartbeat(uint64_t sessionId, uint64_t sequence) {
    return sendEnvelope(KPresenceHeartbeat, TabletPayload::heartbeat(sessionId, sequence));
}

bool TabletClient::sendStreamPresented(uint64_t sessionId, uint64_t generation, uint64_t streamEpoch) {
    return sendEnvelope(KStreamPresented, TabletPayload::streamPresented(sessionId, generation, streamEpoch));
}

bool TabletClient::sendRecoveryClaim(uint64_t sessionId, uint64_t tokenHigh, uint64_t tokenLow,
                                     uint64_t generation, uint8_t request) {
    return sendEnvelope(KRecoveryClaim,
                        TabletPayload::recoveryClaim(sessionId, tokenHigh, tokenLow, generation, request));
}

bool TabletClient::sendScreenReport(uint64_t sessionId, uint64_t sequence, uint8_t screen, uint8_t flags) {
    return sendEnvelope(KScreenReport, TabletPayload::screenReport(sessionId, sequence, screen, flags));
}

bool TabletClient::sendRichTouch(uint32_t sequence, uint32_t clock,
                                 const std::vector<TabletPayload::RichPoint>& points) {
    return sendEnvelope(KRichTouchFrame, TabletPayload::richTouch(sequence, clock, points));
}

bool TabletClient::sendHostCommand(uint32_t command) {
    return sendEnvelope(KHostCommand, LeBytes().u32(command).data());
}

// ---- Server messages ---------------------------------------------------------

bool TabletClient::readMessage(ServerMessage* message) {
    if (!mTransport) return fail("receive: not connected");
    TransportSource source(mTransport.get(), mTimeoutMs);
    std::string why;
    if (!mDecoder.readMessage(source, message, &why)) return fail(why);
    if (message->type == 0) refreshScreen();
    if (message->type == 250) mEnvelopes.push_back(message->envelope);
    if (message->type == 251) mLaneOffer = message->laneOffer;
    return true;
}

void TabletClient::refreshScreen() {
    const int w = width(), h = height();
    mScreen.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            mScreen[size_t(y) * size_t(w) + size_t(x)] = mDecoder.rgbAt(x, y);
}

bool TabletClient::waitForEnvelope(uint8_t kind, TabletEnvelope* envelope, int maxMessages) {
    ServerMessage m;
    for (int i = 0; i < maxMessages; ++i) {
        if (!readMessage(&m)) return false;
        if (m.type == 250 && m.envelope.kind == kind) {
            if (envelope) *envelope = m.envelope;
            return true;
        }
        ++mSkipped;
    }
    return fail("envelope kind " + std::to_string(kind) + " not among " + std::to_string(maxMessages) +
                " messages");
}

bool TabletClient::waitForPresenceState(uint8_t want, TabletEnvelope* state, int maxStates) {
    for (int i = 0; i < maxStates; ++i) {
        TabletEnvelope e;
        if (!waitForEnvelope(KPresenceState, &e)) return false;
        if (e.u8(36) == want) {
            if (state) *state = e;
            return true;
        }
    }
    return false;
}

bool TabletClient::waitForUpdate(Update* update, int maxMessages) {
    ServerMessage m;
    for (int i = 0; i < maxMessages; ++i) {
        if (!readMessage(&m)) return false;
        if (m.type == 0) {
            if (update) *update = m.update;
            return true;
        }
        ++mSkipped;
    }
    return fail("no update among " + std::to_string(maxMessages) + " messages");
}

bool TabletClient::waitForClose() {
    if (!mTransport) return true;
    return mTransport->waitForClose(mTimeoutMs);
}

}  // namespace Tavro::testing
