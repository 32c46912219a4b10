#pragma once
// A minimal RFB 3.8 client for the engine's tests: loopback TCP, security
// type None, raw encoding by default; updates in any encoding are read (and
// on request painted) by the shared update decoder (UpdateDecoder.h). Every
// read waits at most the client's time-out, so a broken server fails a test
// instead of hanging it.
// Thread: one client per thread; blocking POSIX socket calls.

#include "tests/support/LoopbackConnection.h"
#include "tests/support/UpdateDecoder.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Tavro::testing {

class RfbTestClient {
public:
    struct ServerInit {
        uint16_t width = 0, height = 0;
        uint8_t bitsPerPixel = 0;
        Format format;  // the server's pixel format
        std::string name;
    };
    struct Update {
        int rects = 0;
        int64_t pixelBytes = 0;
    };

    explicit RfbTestClient(int timeoutMs = 5000) : mTimeoutMs(timeoutMs) {}
    ~RfbTestClient() { close(); }
    RfbTestClient(const RfbTestClient&) = delete;
    RfbTestClient& operator=(const RfbTestClient&) = delete;

    // source: the local address to connect from (another 127.x.y.z stands
    // for another machine), or null for the system's choice.
    bool connectTo(uint16_t port, const char* source = nullptr) {
        mFd = LoopbackConnection::openSocket(port, source);
        return mFd >= 0;
    }

    // Version, security None, ClientInit (shared), ServerInit.
    bool handshake(ServerInit* init) {
        char version[12];
        if (!readAll(version, 12) || std::memcmp(version, "RFB 003.008\n", 12) != 0) return false;
        if (!writeAll("RFB 003.008\n", 12)) return false;
        uint8_t count = 0;
        if (!readAll(&count, 1) || count == 0) return false;
        std::vector<uint8_t> types(count);
        if (!readAll(types.data(), count)) return false;
        const uint8_t none = 1;
        if (!writeAll(&none, 1)) return false;
        uint32_t result = 1;
        if (!readU32(&result) || result != 0) return false;
        const uint8_t shared = 1;
        if (!writeAll(&shared, 1)) return false;
        uint8_t head[24];
        if (!readAll(head, 24)) return false;
        init->width = uint16_t(head[0] << 8 | head[1]);
        init->height = uint16_t(head[2] << 8 | head[3]);
        init->bitsPerPixel = head[4];
        init->format = formatFromWire(head + 4);
        const uint32_t nameLength =
            uint32_t(head[20]) << 24 | uint32_t(head[21]) << 16 | uint32_t(head[22]) << 8 | head[23];
        if (nameLength > 4096) return false;
        init->name.resize(nameLength);
        if (nameLength > 0 && !readAll(init->name.data(), nameLength)) return false;
        mServerFormat = init->format;
        mScreen = Size{init->width, init->height};
        mDecoder.setFormat(init->format);
        return true;
    }

    bool setEncodingsRaw() {
        const uint8_t message[8] = {2, 0, 0, 1, 0, 0, 0, 0};
        return writeAll(message, sizeof(message));
    }

    bool requestUpdate(bool incremental, uint16_t w, uint16_t h) {
        const uint8_t message[10] = {
            3,         uint8_t(incremental ? 1 : 0), 0, 0, 0, 0, uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8),
            uint8_t(h)};
        return writeAll(message, sizeof(message));
    }

    // Reads one FramebufferUpdate of raw rectangles; false on anything else.
    bool readUpdate(Update* update) {
        DecodedUpdate decoded;
        if (!decodeUpdate(&decoded, nullptr)) return false;
        update->rects = int(decoded.rects.size());
        update->pixelBytes = 0;
        for (const DecodedRect& r : decoded.rects) {
            if (r.encoding != 0) return false;
            update->pixelBytes += int64_t(r.body.size());
        }
        return true;
    }

    // Reads one FramebufferUpdate in any encoding the decoder knows. False
    // with *why at the first thing a client could not follow.
    bool decodeUpdate(DecodedUpdate* update, std::string* why) {
        SocketSource source(*this);
        return mDecoder.readUpdate(source, update, why);
    }
    // From now on every update is decoded into a picture of the screen
    // ServerInit announced, and a rectangle off that screen fails the read.
    // (Until then bodies are only delimited and checked.)
    void keepPicture() { mDecoder.setScreen(mScreen.width, mScreen.height); }
    // The client's picture, in its pixel format.
    const ClientPicture& picture() const { return mDecoder.picture(); }
    // Pixels come in the server's format after all: the server refused the
    // client's SetPixelFormat.
    void useServerFormat() { mDecoder.setFormat(mServerFormat); }

    // Reads at most n bytes of whatever comes (part of an update); true when
    // at least one byte arrived.
    bool readSome(size_t n) {
        std::vector<char> buffer(n);
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, mTimeoutMs) <= 0) return false;
        return ::recv(mFd, buffer.data(), n, 0) > 0;
    }

    // True when the server closed the connection within the time-out.
    bool waitForClose() {
        char byte;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mTimeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(mFd, &byte, 1, 0);
            if (n <= 0) return true;
        }
        return false;
    }

    // Closes at once with a reset, as a client that vanishes does.
    void abort() {
        if (mFd < 0) return;
        linger hard{1, 0};
        ::setsockopt(mFd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close();
    }

    void close() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }

    // Whole setup: handshake, raw encoding, a full request, one update.
    bool runToFirstUpdate(uint16_t port, ServerInit* init, Update* update, const char* source = nullptr) {
        return connectTo(port, source) && handshake(init) && setEncodingsRaw() &&
               requestUpdate(false, init->width, init->height) && readUpdate(update);
    }

    // Other client messages.

    // SetEncodings with the given numbers, in the client's order of preference.
    bool setEncodings(const std::vector<int32_t>& encodings) {
        std::vector<uint8_t> message{2, 0, uint8_t(encodings.size() >> 8), uint8_t(encodings.size())};
        for (const int32_t value : encodings) {
            const uint32_t v = uint32_t(value);
            message.insert(message.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        }
        return writeAll(message.data(), message.size());
    }

    // SetPixelFormat with the 16-byte pixel format record as the wire lays it
    // out (bits a pixel, depth, big-endian, true colour, the three maxima most
    // significant byte first, the three shifts, 3 bytes of padding).
    bool setPixelFormat(const uint8_t (&format)[16]) {
        uint8_t message[20] = {0, 0, 0, 0};
        std::memcpy(message + 4, format, 16);
        if (!writeAll(message, sizeof(message))) return false;
        mDecoder.setFormat(formatFromWire(format));
        return true;
    }

    // Sends the bytes unchanged (a message the helpers above do not build).
    bool sendBytes(const void* data, size_t n) { return writeAll(data, n); }

    // Copies up to n received bytes without consuming them, waiting at most
    // the time-out for the first; 0 on time-out, close or error.
    size_t peekSome(void* data, size_t n) {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, mTimeoutMs) <= 0) return 0;
        const ssize_t got = ::recv(mFd, data, n, MSG_PEEK);
        return got > 0 ? size_t(got) : 0;
    }

private:
    // The socket as the decoder's source; look-ahead through MSG_PEEK.
    class SocketSource final : public ByteSource {
    public:
        explicit SocketSource(RfbTestClient& client) : mClient(client) {}
        bool read(uint8_t* data, size_t n) override { return mClient.readAll(data, n); }
        size_t peek(uint8_t* data, size_t n) override { return mClient.peekSome(data, n); }

    private:
        RfbTestClient& mClient;
    };

    bool readAll(void* data, size_t n) {
        char* p = static_cast<char*>(data);
        while (n > 0) {
            pollfd poller{mFd, POLLIN, 0};
            if (::poll(&poller, 1, mTimeoutMs) <= 0) return false;
            const ssize_t got = ::recv(mFd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }
    bool readU32(uint32_t* value) {
        uint8_t b[4];
        if (!readAll(b, 4)) return false;
        *value = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        return true;
    }
    bool writeAll(const void* data, size_t n) {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            const ssize_t sent = ::send(mFd, p, n, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            p += sent;
            n -= size_t(sent);
        }
        return true;
    }

    int mFd = -1;
    int mTimeoutMs;
    Format mServerFormat;
    Size mScreen;  // as ServerInit announced it
    UpdateDecoder mDecoder;
};

}  // namespace Tavro::testing
