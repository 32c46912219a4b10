/*
 * Puts load on a server over loopback TCP in several ways: connections that stay open without
 * sending, a sender that repeats a byte pattern as fast as the socket takes it, and a background
 * reader. The pattern builders return buffers holding whole messages, which flood() sends in a
 * loop, wrapping at the buffer's end. A Drain can read the same descriptor meanwhile, so the
 * server's answers don't pile up unread. Flood and drain borrow their descriptor and leave closing
 * it to the caller, while IdleConnections owns the ones it holds.
 */
#include "tests/e2e/HostileConnection.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tavro::E2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t KPatternBytes = 64 * 1024;
constexpr int KSampleEveryMs = 100;

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// ---- Idle connections --------------------------------------------------------------

void IdleConnections::closeAll() {
    for (const int fd : open)
        ::close(fd);
    // Emptying the list makes a second call harmless: the destructor calls this again, and by then
    // the numbers may belong to other descriptors.
    open.clear();
}

IdleConnections openIdleConnections(uint16_t port, int count, int batch, int batchMs, const char* source) {
    const sockaddr_in address = loopback(port);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (source && ::inet_pton(AF_INET, source, &local.sin_addr) != 1) source = nullptr;
    IdleConnections result;
    // The last batch may be smaller: count 250 with batch 100 opens 100, 100 and 50.
    for (int first = 0; first < count; first += batch) {
        std::vector<int> waiting;
        for (int i = first; i < std::min(count, first + batch); ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                // Failed attempts count as closed, so greeted, closed and silent add up to the
                // connections attempted.
                ++result.closed;
                continue;
            }
            const bool bound =
                !source || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
            // A non-blocking connect normally reports EINPROGRESS; its real outcome shows later in
            // poll and recv.
            if (bound && (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                          errno == EINPROGRESS)) {
                waiting.push_back(fd);
            } else {
                ::close(fd);
                ++result.closed;
            }
        }
        // A refused connect shows as POLLERR or POLLHUP, the greeting or
        // the server's close as POLLIN.
        const Clock::time_point start = Clock::now();
        while (!waiting.empty() && msSince(start) < batchMs) {
            std::vector<pollfd> polls;
            for (const int fd : waiting)
                polls.push_back(pollfd{fd, POLLIN, 0});
            // Time may run out between the loop's check and this call. The floor of 1 ms keeps the
            // timeout from going negative, which would make poll wait without end.
            if (::poll(polls.data(), polls.size(), int(std::max<int64_t>(1, batchMs - msSince(start)))) <= 0)
                continue;
            std::vector<int> still;
            for (const pollfd& p : polls) {
                if (p.revents == 0) {
                    still.push_back(p.fd);
                    continue;
                }
                char greeting[12];
                // One read settles the outcome: data is a greeting, even a partial one, 0 is the
                // server's close, and an error such as a refused connect counts as closed too.
                const ssize_t got = ::recv(p.fd, greeting, sizeof greeting, 0);
                if (got > 0) {
                    ++result.greeted;
                    result.open.push_back(p.fd);
                } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                    still.push_back(p.fd);
                } else {
                    ::close(p.fd);
                    ++result.closed;
                }
            }
            waiting.swap(still);
        }
        // What is left when the time is up stays open and moves to the result, which closes it
        // later.
        result.silent += int(waiting.size());
        result.open.insert(result.open.end(), waiting.begin(), waiting.end());
    }
    return result;
}

// ---- Flood ------------------------------------------------------------------------

const char* floodEndName(FloodResult::End end) {
    switch (end) {
        case FloodResult::End::Limit:
            return "its limit";
        case FloodResult::End::TimeUp:
            return "its time";
        case FloodResult::End::SocketFull:
            return "a full socket";
        case FloodResult::End::Closed:
            return "the connection's end";
    }
    return "?";
}

FloodResult flood(int fd, const std::vector<uint8_t>& pattern, int64_t limitBytes, int timeMs, int fullMs,
                  const std::function<void()>& sample) {
    FloodResult result;
    const Clock::time_point start = Clock::now();
    Clock::time_point sampled = start;
    size_t offset = 0;
    // Reaching the limit sets no end, since Limit is the result's default; a limit of 0 sends
    // nothing.
    while (result.sentBytes < limitBytes) {
        if (msSince(start) >= timeMs) {
            result.end = FloodResult::End::TimeUp;
            break;
        }
        if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sampled).count() >=
            KSampleEveryMs) {
            sample();
            sampled = Clock::now();
        }
        // Stops at the pattern's end or the limit, whichever is nearer. With a 65532-byte pattern
        // at offset 65000, at most 532 bytes go out before the offset wraps to 0.
        const size_t want =
            size_t(std::min<int64_t>(int64_t(pattern.size() - offset), limitBytes - result.sentBytes));
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the test process.
        const ssize_t sent = ::send(fd, pattern.data() + offset, want, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            result.sentBytes += sent;
            // A send may stop inside a message, so the next one resumes at that exact byte to keep
            // the stream's framing.
            offset = (offset + size_t(sent)) % pattern.size();
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Clock::time_point blocked = Clock::now();
            bool room = false;
            while (!room && msSince(blocked) < fullMs && msSince(start) < timeMs) {
                pollfd p{fd, POLLOUT, 0};
                // An error or hang-up also makes poll return above 0; the next send then fails and
                // ends the flood as Closed.
                room = ::poll(&p, 1, KSampleEveryMs) > 0;
                sample();
                sampled = Clock::now();
            }
            result.blockedMs += msSince(blocked);
            if (!room) {
                // If both times have run out, SocketFull wins.
                result.end =
                    msSince(blocked) >= fullMs ? FloodResult::End::SocketFull : FloodResult::End::TimeUp;
                break;
            }
            continue;
        }
        result.end = FloodResult::End::Closed;
        break;
    }
    result.elapsedMs = msSince(start);
    return result;
}

// ---- Drain ------------------------------------------------------------------------

Drain::Drain(int fd) {
    mThread = std::thread([this, fd] {
        uint8_t buffer[64 * 1024];
        while (!mStop.load()) {
            pollfd p{fd, POLLIN, 0};
            // The 50 ms timeout bounds how long stop() waits for a quiet connection's thread to
            // notice mStop.
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // After a close or an error the thread ends by itself but stays joinable, so stop()
            // must still join it.
            if (got <= 0) return;
            mBytes += got;
        }
    });
}

void Drain::stop() {
    mStop = true;
    // The joinable check lets the destructor call stop() again after the test has. The descriptor
    // must stay open until this join returns.
    if (mThread.joinable()) mThread.join();
}

// ---- Patterns ---------------------------------------------------------------------

std::vector<uint8_t> pointerEvents(bool littleEndian, uint16_t width, uint16_t height) {
    constexpr size_t KEventBytes = 6;
    std::vector<uint8_t> bytes;
    bytes.reserve(KPatternBytes);
    // Only whole events fit: 10922 of 6 bytes, 65532 in all.
    for (size_t i = 0; bytes.size() + KEventBytes <= KPatternBytes; ++i) {
        // The floor of 1 avoids a division by zero for an empty screen. At 1584 x 1184, event 1600
        // has x 16 and y 228.
        const uint16_t x = uint16_t(i % std::max<uint16_t>(width, 1));
        const uint16_t y = uint16_t((i / 7) % std::max<uint16_t>(height, 1));
        bytes.insert(bytes.end(), {5, 0});
        for (const uint16_t v : {x, y}) {
            // The value 0x0123 goes out as 23 01 in little-endian order, otherwise as 01 23.
            if (littleEndian)
                bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)});
            else
                bytes.insert(bytes.end(), {uint8_t(v >> 8), uint8_t(v)});
        }
    }
    return bytes;
}

std::vector<uint8_t> refusedEnvelopes() {
    constexpr uint8_t KEnvelope[9] = {246, 1, 23, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> bytes;
    bytes.reserve(KPatternBytes);
    // Stops at 7281 whole copies, 65529 bytes, so wrapping never cuts one.
    while (bytes.size() + sizeof KEnvelope <= KPatternBytes)
        bytes.insert(bytes.end(), KEnvelope, KEnvelope + 9);
    return bytes;
}

}  // namespace Tavro::E2e
