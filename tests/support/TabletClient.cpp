#include "tests/support/TabletClient.h"

#include "tests/support/MemoryLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Tavro::testing {
namespace {

constexpr size_t KMaxBody = 64u << 20;    // longest rectangle body the client accepts
constexpr size_t KMaxCutText = 8u << 20;  // longest ServerCutText
constexpr int KMaxSide = 16384;           // largest screen side the client models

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

uint8_t scale8(uint32_t value, uint32_t max) {
    if (max == 0) return 0;
    return uint8_t((std::min(value, max) * 255u + max / 2) / max);
}

}  // namespace

// ---- Payloads ----------------------------------------------------------------

namespace TabletPayload {

std::vector<uint8_t> audioHello(uint32_t capabilities, uint32_t features, uint16_t sampleRate, uint8_t channels,
                                uint8_t frameMs) {
    return LeBytes().u32(capabilities).u32(features).u16(sampleRate).u8(channels).u8(frameMs);
}

std::vector<uint8_t> audioStart(uint32_t generation) { return LeBytes().u32(generation); }

std::vector<uint8_t> audioStop(uint32_t generation, uint8_t reason) {
    return LeBytes().u32(generation).u8(reason).zeros(3);
}

std::vector<uint8_t> audioFrame(uint32_t generation, uint32_t sequence, uint64_t mediaTimestamp,
                                const std::vector<uint8_t>& opus, int16_t rmsCdbfs, int16_t peakCdbfs) {
    return LeBytes()
        .u32(generation)
        .u32(sequence)
        .u64(mediaTimestamp)
        .u16(uint32_t(opus.size()))
        .s16(rmsCdbfs)
        .s16(peakCdbfs)
        .u16(0)
        .bytes(opus);
}

std::vector<uint8_t> hostCommand(uint8_t command) { return LeBytes().u8(command).zeros(3); }

std::vector<uint8_t> diagnosticStart(const DiagnosticStart& s) {
    return LeBytes()
        .u64(s.session)
        .u32(s.generation)
        .u32(s.sampleRate)
        .u32(s.processedSampleRate)
        .u64(s.clientStartMonotonicNs)
        .u16(s.maxDurationMs)
        .u8(s.rawChannels)
        .u8(s.processedChannels)
        .u8(s.backend)
        .u8(s.inputPreset)
        .u8(s.sharingMode)
        .u8(s.inputPath)
        .u32(s.framesPerBurst)
        .s16(s.targetPeakCentiDbfs)
        .s16(s.limiterCeilingCentiDbfs)
        .s16(s.maxGainCentiDb)
        .s16(s.minGainCentiDb)
        .s16(s.gainRiseCentiDbPerSecond)
        .s16(s.speechFloorCentiDbfs)
        .u32(s.bitrate)
        .u8(s.application)
        .u8(s.complexity)
        .u16(s.flags);
}

std::vector<uint8_t> diagnosticStop(const DiagnosticStop& s) {
    LeBytes b;
    b.u64(s.session).u32(s.generation).u8(s.stopReason).zeros(3).u64(s.clientStopMonotonicNs);
    b.u64(s.rawSamples).u64(s.processedSamples);
    b.u32(s.rawCallbacks).u32(s.rawDiscontinuities).u32(s.rawMinBlock).u32(s.rawMaxBlock);
    b.u64(s.captureDroppedSamples).u64(s.networkDroppedFrames);
    for (int16_t level : s.clientLevels)
        b.s16(level);
    b.u32(s.processedFrames).u32(s.captureQueueHighWater).u32(s.processingFailures).u32(s.inputRateChanges);
    return b;
}

std::vector<uint8_t> diagnosticChunk(uint64_t session, uint8_t track, uint32_t sampleRate, uint64_t byteOffset,
                                     const std::vector<uint8_t>& chunk) {
    return LeBytes()
        .u64(session)
        .u8(track)
        .u8(1)
        .u8(1)
        .u8(0)
        .u32(sampleRate)
        .u64(byteOffset)
        .u16(uint32_t(chunk.size()))
        .u16(0)
        .bytes(chunk);
}

std::vector<uint8_t> diagnosticFinish(uint64_t session, uint64_t rawHash, uint64_t processedHash) {
    return LeBytes().u64(session).u64(rawHash).u64(processedHash);
}

std::vector<uint8_t> proposal(uint64_t sessionId, uint64_t generation, uint8_t request) {
    return LeBytes().u64(sessionId).u64(generation).u8(request).zeros(7);
}

std::vector<uint8_t> heartbeat(uint64_t sessionId, uint64_t sequence) {
    return LeBytes().u64(sessionId).u64(sequence);
}

std::vector<uint8_t> streamPresented(uint64_t sessionId, uint64_t generation, uint64_t streamEpoch) {
    return LeBytes().u64(sessionId).u64(generation).u64(streamEpoch);
}

std::vector<uint8_t> recoveryClaim(uint64_t sessionId, uint64_t tokenHigh, uint64_t tokenLow, uint64_t generation,
                                   uint8_t request) {
    return LeBytes().u64(sessionId).u64(tokenHigh).u64(tokenLow).u64(generation).u8(request).zeros(7);
}

std::vector<uint8_t> screenReport(uint64_t sessionId, uint64_t sequence, uint8_t screen, uint8_t flags) {
    return LeBytes().u64(sessionId).u64(sequence).u8(screen).u8(flags).zeros(6);
}

std::vector<uint8_t> richTouch(uint32_t sequence, uint32_t clock, const std::vector<RichPoint>& points) {
    LeBytes b;
    b.u8(1).u8(uint32_t(points.size())).zeros(2).u32(sequence).u32(clock);
    for (const RichPoint& p : points) {
        b.u8(p.id).u8(p.phase).u8(p.flags).u8(0);
        b.u16(p.x).u16(p.y).u16(p.pressure).u16(p.major).u16(p.minor).u16(p.angle);
    }
    return b;
}

}  // namespace TabletPayload

// ---- Transport and typed fields ---------------------------------------------

TabletClient::TabletClient(int timeoutMs) : mTimeoutMs(timeoutMs) {}

TabletClient::~TabletClient() { close(); }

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

void TabletClient::setTransport(std::unique_ptr<TabletTransport> transport) { mTransport = std::move(transport); }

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

bool TabletClient::readU8(uint8_t* v) { return receive(v, 1); }

bool TabletClient::readU16(uint16_t* v) {
    uint8_t b[2];
    if (!receive(b, 2)) return false;
    *v = mLittle ? uint16_t(b[0] | b[1] << 8) : uint16_t(b[0] << 8 | b[1]);
    return true;
}

bool TabletClient::readU32(uint32_t* v) {
    uint8_t b[4];
    if (!receive(b, 4)) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i)
        *v |= uint32_t(b[i]) << (mLittle ? 8 * i : 8 * (3 - i));
    return true;
}

bool TabletClient::readU64(uint64_t* v) {
    uint8_t b[8];
    if (!receive(b, 8)) return false;
    *v = 0;
    for (int i = 0; i < 8; ++i)
        *v |= uint64_t(b[i]) << (mLittle ? 8 * i : 8 * (7 - i));
    return true;
}

void TabletClient::putU16(std::vector<uint8_t>& out, uint32_t v) const {
    if (mLittle)
        out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
    else
        out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
}

void TabletClient::putU32(std::vector<uint8_t>& out, uint32_t v) const {
    if (mLittle)
        out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    else
        out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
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
    std::memcpy(mFormat, got.format, 16);
    resizeScreen(got.width, got.height);
    if (init) *init = got;
    return true;
}

std::vector<int32_t> TabletClient::tabletEncodings(const std::vector<int32_t>& encodings) {
    std::vector<int32_t> all = encodings;
    all.insert(all.end(), {KExtensions, KAgeStampedRepeatA, KHostCommands, KAudioDiagnostics, KAgeStampedRepeatB,
                           KBackgroundPresence, KHeartbeats, KRichTouch, KScreenReports});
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
    std::memcpy(mFormat, format, 16);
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
    return requestUpdate(incremental, 0, 0, uint16_t(mWidth), uint16_t(mHeight));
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

bool TabletClient::touchAvailability(bool available) { return send({247, uint8_t(available ? 1 : 0)}); }

bool TabletClient::gesture(uint8_t kind, uint8_t phase, int32_t first, int32_t second, uint8_t detail,
                           uint8_t ageMs) {
    std::vector<uint8_t> m{248, kind, phase, detail, ageMs};
    putU32(m, uint32_t(first));
    putU32(m, uint32_t(second));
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

bool TabletClient::lanesControl(uint8_t request) { return send({250, request}); }
bool TabletClient::panelRate(uint8_t hz) { return send({251, hz}); }
bool TabletClient::orientation(bool portrait) { return send({252, uint8_t(portrait ? 1 : 0)}); }
bool TabletClient::backlight(uint8_t level) { return send({253, level}); }
bool TabletClient::warmth(uint8_t level) { return send({254, level}); }
bool TabletClient::sendRaw(const std::vector<uint8_t>& bytes) { return send(bytes); }

// ---- Envelopes ---------------------------------------------------------------

bool TabletClient::sendEnvelope(uint8_t kind, const std::vector<uint8_t>& payload, uint16_t flags) {
    return sendEnvelopeRaw(1, kind, flags, uint32_t(payload.size()), payload);
}

bool TabletClient::sendEnvelopeRaw(uint8_t version, uint8_t kind, uint16_t flags, uint32_t lengthField,
                                   const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> m = LeBytes().u8(246).u8(version).u8(kind).u16(flags).u32(lengthField).bytes(payload);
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

// ---- Server messages ---------------------------------------------------------

bool TabletClient::readMessage(ServerMessage* message) {
    *message = ServerMessage{};
    uint8_t type = 0;
    if (!readU8(&type)) return false;
    message->type = type;
    switch (type) {
        case 0:
            return readUpdate(&message->update);
        case 3: {
            uint8_t pad[3];
            uint32_t length = 0;
            if (!receive(pad, 3) || !readU32(&length)) return false;
            if (length > KMaxCutText) return fail("cut text: " + std::to_string(length) + " bytes");
            message->cutText.resize(length);
            return length == 0 || receive(message->cutText.data(), length);
        }
        case 250: {
            uint8_t head[8];
            if (!receive(head, 8)) return false;
            TabletEnvelope& e = message->envelope;
            e.version = head[0];
            e.kind = head[1];
            e.flags = uint16_t(head[2] | head[3] << 8);
            const uint32_t length =
                uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 | uint32_t(head[7]) << 24;
            if (length > 65536) return fail("envelope: payload of " + std::to_string(length) + " bytes");
            e.payload.resize(length);
            if (!receive(e.payload.data(), length)) return false;
            mEnvelopes.push_back(e);
            return true;
        }
        case 251: {
            uint8_t body[11];
            if (!receive(body, 11)) return false;
            LaneOffer& offer = message->laneOffer;
            offer.count = body[0];
            offer.port = uint16_t(body[1] | body[2] << 8);
            offer.token = 0;
            for (int i = 0; i < 8; ++i)
                offer.token |= uint64_t(body[3 + i]) << (8 * i);
            mLaneOffer = offer;
            return true;
        }
        case 252:
        case 253:
            return readU8(&message->level);
        default:
            return fail("server message type " + std::to_string(type) + " is unknown");
    }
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

// ---- Updates and the picture -------------------------------------------------

bool TabletClient::readUpdate(Update* update) {
    *update = Update{};
    uint8_t pad = 0;
    uint16_t count = 0;
    if (!readU8(&pad) || !readU16(&count)) return false;
    update->rects.reserve(count);
    for (int i = 0; i < count; ++i) {
        Rectangle rect;
        uint16_t x = 0, y = 0, w = 0, h = 0;
        uint32_t encoding = 0;
        if (!readU16(&x) || !readU16(&y) || !readU16(&w) || !readU16(&h) || !readU32(&encoding)) return false;
        rect.x = x;
        rect.y = y;
        rect.w = w;
        rect.h = h;
        rect.encoding = int32_t(encoding);
        if (!readRectangle(rect, update))
            return fail("rectangle " + std::to_string(i) + " (encoding " + std::to_string(rect.encoding) +
                        "): " + mError);
        update->rects.push_back(rect);
    }
    return true;
}

bool TabletClient::readRectangle(Rectangle& rect, Update* update) {
    switch (rect.encoding) {
        case 1: {  // CopyRect
            uint16_t sx = 0, sy = 0;
            if (!readU16(&sx) || !readU16(&sy)) return false;
            rect.bodyBytes = 4;
            copyRect(sx, sy, rect);
            ++update->pixelRects;
            return true;
        }
        case -222: {  // desktop configuration
            uint8_t body[12];
            if (!receive(body, 12)) return false;
            rect.bodyBytes = 12;
            resizeScreen(rect.w, rect.h);
            update->resized = true;
            return true;
        }
        case -223:
            resizeScreen(rect.w, rect.h);
            update->resized = true;
            return true;
        case -350: {  // update mark
            UpdateMark& mark = update->mark;
            if (!readU16(&mark.flags) || !readU32(&mark.updateId)) return false;
            for (CheckRecord& c : mark.checks) {
                if (!readU16(&c.x) || !readU16(&c.y) || !readU16(&c.w) || !readU16(&c.h) || !readU32(&c.digest))
                    return false;
            }
            rect.bodyBytes = 102;
            update->hasMark = true;
            return true;
        }
        case -239: {  // rich cursor: pixels in the client format, then the mask
            const size_t bpp = size_t(std::max(1, mFormat[0] / 8));
            CursorShape shape{rect.encoding, rect.x, rect.y, rect.w, rect.h, {}, {}};
            shape.pixels.resize(size_t(rect.w) * size_t(rect.h) * bpp);
            shape.mask.resize(size_t((rect.w + 7) / 8) * size_t(rect.h));
            if (!receive(shape.pixels.data(), shape.pixels.size()) || !receive(shape.mask.data(), shape.mask.size()))
                return false;
            rect.bodyBytes = shape.pixels.size() + shape.mask.size();
            mCursor = std::move(shape);
            update->hasCursor = true;
            return true;
        }
        case -314: {  // alpha cursor
            uint32_t zero = 0;
            if (!readU32(&zero)) return false;
            CursorShape shape{rect.encoding, rect.x, rect.y, rect.w, rect.h, {}, {}};
            shape.pixels.resize(size_t(rect.w) * size_t(rect.h) * 4);
            if (!receive(shape.pixels.data(), shape.pixels.size())) return false;
            rect.bodyBytes = 4 + shape.pixels.size();
            mCursor = std::move(shape);
            update->hasCursor = true;
            return true;
        }
        case -232:
        case -351:
            update->hasPointer = true;
            update->pointerX = rect.x;
            update->pointerY = rect.y;
            update->pointerEncoding = rect.encoding;
            return true;
        case 22: {  // new named tile: the id, then the body of a JPEG piece
            if (!readU64(&rect.tileId)) return false;
            HeldTile tile;
            tile.w = rect.w;
            tile.h = rect.h;
            if (!readPixelBody(rect, 21, &tile.pixels)) return false;
            mTiles[rect.tileId] = std::move(tile);
            ++update->pixelRects;
            return true;
        }
        case 23: {  // held named tile
            if (!readU64(&rect.tileId)) return false;
            const auto held = mTiles.find(rect.tileId);
            if (held == mTiles.end()) return fail("named tile " + std::to_string(rect.tileId) + " is not held");
            if (held->second.w != rect.w || held->second.h != rect.h)
                return fail("named tile " + std::to_string(rect.tileId) + " has another size");
            paint(rect, held->second.pixels);
            ++update->pixelRects;
            return true;
        }
        default:
            ++update->pixelRects;
            return readPixelBody(rect, rect.encoding, nullptr);
    }
}

bool TabletClient::readPixelBody(const Rectangle& rect, int32_t encoding, std::vector<uint32_t>* tilePixels) {
    if (rect.w <= 0 || rect.h <= 0) return fail("empty pixel rectangle");
    std::vector<uint32_t> pixels;
    switch (encoding) {
        case 0:
            if (!readRaw(rect, pixels)) return false;
            break;
        case 21: {
            std::vector<uint8_t> jpeg;
            if (!mLittle) return fail("JPEG bodies carry no length outside the tablet's mode");
            if (!readLengthPrefixed(jpeg) || !decodeJpeg(rect, jpeg, pixels)) return false;
            break;
        }
        case 25:
        case 26:
        case 27:
        case 28: {
            std::vector<uint8_t> payload;
            if (!readLengthPrefixed(payload)) return false;
            std::string why;
            const Rect tile{rect.y, rect.x, rect.y + rect.h, rect.x + rect.w};
            if (!mGrey.applyTile(tile, encoding, payload, &why)) return fail("grey tile: " + why);
            paintFromGrey(rect);
            return true;
        }
        default:
            return fail("encoding " + std::to_string(encoding) + " is not decoded by this client");
    }
    paint(rect, pixels);
    if (tilePixels) *tilePixels = std::move(pixels);
    return true;
}

bool TabletClient::readRaw(const Rectangle& rect, std::vector<uint32_t>& pixels) {
    const int bpp = mFormat[0] / 8;
    if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 3) return fail("raw: unusable pixel size");
    const size_t bytes = size_t(rect.w) * size_t(rect.h) * size_t(bpp);
    mScratch.resize(bytes);
    if (!receive(mScratch.data(), bytes)) return false;
    const bool big = mFormat[2] != 0;
    const uint32_t maxR = uint32_t(mFormat[4] << 8 | mFormat[5]);
    const uint32_t maxG = uint32_t(mFormat[6] << 8 | mFormat[7]);
    const uint32_t maxB = uint32_t(mFormat[8] << 8 | mFormat[9]);
    pixels.resize(size_t(rect.w) * size_t(rect.h));
    for (size_t i = 0; i < pixels.size(); ++i) {
        const uint8_t* p = mScratch.data() + i * size_t(bpp);
        uint32_t v = 0;
        for (int b = 0; b < bpp; ++b)
            v |= uint32_t(p[b]) << (big ? 8 * (bpp - 1 - b) : 8 * b);
        const uint32_t r = scale8((v >> mFormat[10]) & maxR, maxR);
        const uint32_t g = maxG ? scale8((v >> mFormat[11]) & maxG, maxG) : r;
        const uint32_t bl = maxB ? scale8((v >> mFormat[12]) & maxB, maxB) : r;
        pixels[i] = r << 16 | g << 8 | bl;
    }
    return true;
}

bool TabletClient::readLengthPrefixed(std::vector<uint8_t>& bytes) {
    uint32_t length = 0;
    if (!readU32(&length)) return false;
    if (length == 0 || length > KMaxBody) return fail("body of " + std::to_string(length) + " bytes");
    bytes.resize(length);
    return receive(bytes.data(), length);
}

bool TabletClient::decodeJpeg(const Rectangle& rect, const std::vector<uint8_t>& jpeg,
                              std::vector<uint32_t>& pixels) {
    tjhandle handle = tjInitDecompress();
    if (!handle) return fail("JPEG: no decompressor");
    int w = 0, h = 0, subsampling = 0, colourspace = 0;
    bool ok = tjDecompressHeader3(handle, jpeg.data(), (unsigned long)jpeg.size(), &w, &h, &subsampling,
                                  &colourspace) == 0;
    if (ok && (w != rect.w || h != rect.h)) {
        tjDestroy(handle);
        return fail("JPEG of " + std::to_string(w) + "x" + std::to_string(h) + " for a " + std::to_string(rect.w) +
                    "x" + std::to_string(rect.h) + " rectangle");
    }
    std::vector<uint8_t> rgb(size_t(rect.w) * size_t(rect.h) * 3);
    ok = ok && tjDecompress2(handle, jpeg.data(), (unsigned long)jpeg.size(), rgb.data(), rect.w, rect.w * 3,
                             rect.h, TJPF_RGB, 0) == 0;
    tjDestroy(handle);
    if (!ok) return fail("JPEG: does not decode");
    pixels.resize(size_t(rect.w) * size_t(rect.h));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint32_t(rgb[3 * i]) << 16 | uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
    return true;
}

void TabletClient::paint(const Rectangle& rect, const std::vector<uint32_t>& pixels) {
    for (int y = 0; y < rect.h; ++y) {
        const int sy = rect.y + y;
        if (sy < 0 || sy >= mHeight) continue;
        for (int x = 0; x < rect.w; ++x) {
            const int sx = rect.x + x;
            if (sx < 0 || sx >= mWidth) continue;
            mScreen[size_t(sy) * size_t(mWidth) + size_t(sx)] = pixels[size_t(y) * size_t(rect.w) + size_t(x)];
        }
    }
}

void TabletClient::paintFromGrey(const Rectangle& rect) {
    for (int y = rect.y; y < std::min(rect.y + rect.h, mHeight); ++y) {
        for (int x = rect.x; x < std::min(rect.x + rect.w, mWidth); ++x) {
            const uint32_t v = mGrey.at(x, y);
            mScreen[size_t(y) * size_t(mWidth) + size_t(x)] = v << 16 | v << 8 | v;
        }
    }
}

void TabletClient::resizeScreen(int width, int height) {
    mWidth = std::clamp(width, 0, KMaxSide);
    mHeight = std::clamp(height, 0, KMaxSide);
    mScreen.assign(size_t(mWidth) * size_t(mHeight), 0);
    mGrey.resize(mWidth, mHeight);
}

void TabletClient::copyRect(int srcX, int srcY, const Rectangle& dst) {
    if (dst.w <= 0 || dst.h <= 0) return;
    if (srcX + dst.w > mWidth || srcY + dst.h > mHeight || dst.x + dst.w > mWidth || dst.y + dst.h > mHeight)
        return;
    std::vector<uint32_t> block(size_t(dst.w) * size_t(dst.h));
    for (int y = 0; y < dst.h; ++y)
        std::memcpy(&block[size_t(y) * size_t(dst.w)], &mScreen[size_t(srcY + y) * size_t(mWidth) + size_t(srcX)],
                    size_t(dst.w) * sizeof(uint32_t));
    paint(dst, block);
    mGrey.applyMove(srcX, srcY, dst.x, dst.y, dst.w, dst.h);
}

}  // namespace Tavro::testing
