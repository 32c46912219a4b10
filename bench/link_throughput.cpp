// Loopback throughput of TcpLink + LinkWriter beside plain blocking send() of
// the same bytes, and the one-way latency of a small write. Prints figures;
// judges nothing. Loopback only (127.0.0.1).

#include "engine/link/SocketOptions.h"
#include "engine/link/TcpLink.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// 512 MiB is a whole multiple of both write sizes main uses: 8192 writes of 64 KiB or 512 writes
// of 1 MiB, so the integer division in the runs drops nothing.
constexpr size_t KTotalBytes = size_t{512} << 20;  // per throughput run
constexpr long long KRoomLimit = 4 << 20;          // back-pressure limit of the link runs, bytes
constexpr int KLatencyRounds = 2000;
constexpr size_t KSmallWrite = 64;

// Returns a connected descriptor the caller must close, or -1 with the socket already closed. The
// kernel completes a loopback connect against the listener's queue, so the same thread can connect
// first and accept afterwards.
int connectClient(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TcpLink (sender) and a plain client descriptor (receiver).
struct LinkPair {
    QTcpServer server;
    std::unique_ptr<Tavro::TcpLink> link;
    int client = -1;

    // Port 0 lets the system pick a free port, which serverPort() then reports. main starts no
    // event loop, so the pending connection is collected by a blocking wait of up to 5 seconds.
    bool open() {
        if (!server.listen(QHostAddress::LocalHost, 0)) return false;
        client = connectClient(server.serverPort());
        if (client < 0 || !server.waitForNewConnection(5000)) return false;
        link = std::make_unique<Tavro::TcpLink>(server.nextPendingConnection());
        link->configureForVnc();
        return true;
    }
    ~LinkPair() {
        // The accepted socket is created as a child of the server, so the link that uses it goes
        // first, while the server still exists.
        link.reset();
        if (client >= 0) ::close(client);
    }
};

// Two plain descriptors: sender and receiver.
struct PlainPair {
    int sender = -1;
    int receiver = -1;

    bool open(bool linkOptions) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // The port in addr is zero, so bind takes a free one; getsockname writes the chosen port
        // back into addr, where the connect below reads it.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(listener);
            return false;
        }
        receiver = connectClient(ntohs(addr.sin_port));
        sender = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        if (sender < 0 || receiver < 0) return false;
        // Nagle's delay is switched off in both variants, so the send() and send()+options columns
        // differ only by applyLinkSocketOptions.
        const int one = 1;
        ::setsockopt(sender, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof(one));
        if (linkOptions) Tavro::applyLinkSocketOptions(sender);
        return true;
    }
    ~PlainPair() {
        if (sender >= 0) ::close(sender);
        if (receiver >= 0) ::close(receiver);
    }
};

// Drains total bytes on its own thread; returns when they have all arrived.
Clock::time_point drain(int fd, size_t total) {
    std::vector<char> buf(1 << 18);
    size_t got = 0;
    while (got < total) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        // Zero means the peer closed and a negative value is an error; either ends the loop, as no
        // more bytes can be counted.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return Clock::now();
}

// Divides by 2^30 and then by seconds: 512 MiB in 0.25 s gives 2.00.
double gibPerSecond(size_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

double linkThroughput(size_t writeSize) {
    LinkPair pair;
    if (!pair.open()) return -1;
    std::vector<char> data(writeSize, 'x');
    const size_t writes = KTotalBytes / writeSize;
    // Written by the reader thread and read here only after join(), which orders the two accesses,
    // so it needs no lock.
    Clock::time_point end;
    std::thread reader([&] { end = drain(pair.client, writes * writeSize); });
    const auto start = Clock::now();
    for (size_t i = 0; i < writes; ++i) {
        // A false result only asks again, so no write is skipped and the byte total the reader
        // waits for stays right.
        while (!pair.link->waitForRoom(KRoomLimit, 5)) {
        }
        pair.link->write(data.data(), static_cast<long long>(writeSize));
    }
    // The run ends when the reader has its last byte, not when the last write returns, so bytes
    // still queued in between are part of the measured time.
    reader.join();
    return gibPerSecond(writes * writeSize, end - start);
}

double plainThroughput(size_t writeSize, bool linkOptions) {
    PlainPair pair;
    if (!pair.open(linkOptions)) return -1;
    std::vector<char> data(writeSize, 'x');
    const size_t writes = KTotalBytes / writeSize;
    Clock::time_point end;
    std::thread reader([&] { end = drain(pair.receiver, writes * writeSize); });
    const auto start = Clock::now();
    for (size_t i = 0; i < writes; ++i) {
        size_t sent = 0;
        // send() may take only part of the block, so the next call continues at data + sent.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        while (sent < writeSize) {
            const ssize_t n = ::send(pair.sender, data.data() + sent, writeSize - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }
    reader.join();
    return gibPerSecond(writes * writeSize, end - start);
}

// Both figures stay at -1 when no sample was taken.
struct Latency {
    double medianUs = -1;
    double p99Us = -1;
};

// One-way latency: the sender notes the time and writes; the receiver thread
// notes when the bytes arrive; the next round starts after the arrival.
template <typename WriteFn>
Latency oneWayLatency(int receiverFd, WriteFn&& writeSmall) {
    std::atomic<int64_t> sentAt{0};
    std::atomic<int> arrived{0};
    std::vector<double> samples;
    samples.reserve(KLatencyRounds);
    std::thread reader([&] {
        char buf[KSmallWrite];
        for (int round = 0; round < KLatencyRounds; ++round) {
            // The 64 bytes may arrive in pieces; the time is taken once the last of them is in.
            size_t got = 0;
            while (got < KSmallWrite) {
                const ssize_t n = ::recv(receiverFd, buf + got, KSmallWrite - got, 0);
                if (n <= 0) return;
                got += static_cast<size_t>(n);
            }
            // Both threads read the same steady clock, so the tick counts can be subtracted.
            // Dividing by 1000 gives microseconds where a tick is a nanosecond, as in the common
            // standard libraries.
            const int64_t now = Clock::now().time_since_epoch().count();
            samples.push_back(static_cast<double>(now - sentAt.load()) / 1000.0);
            arrived.store(round + 1, std::memory_order_release);
        }
    });
    for (int round = 0; round < KLatencyRounds; ++round) {
        // Stored before the write, so the reader finds this round's time when the bytes arrive.
        sentAt.store(Clock::now().time_since_epoch().count());
        writeSmall();
        // Round 0 waits until arrived is 1, round 1 until it is 2. With one write in flight at a
        // time, sentAt is not overwritten before the reader has used it, and no sample includes
        // queueing behind an earlier write.
        while (arrived.load(std::memory_order_acquire) <= round) {
        }
    }
    reader.join();
    // The samples belong to the reader until join(); after it they can be sorted here without a
    // lock.
    std::sort(samples.begin(), samples.end());
    Latency out;
    if (!samples.empty()) {
        // With all 2000 samples the median is index 1000 and the p99 index 1980, leaving 19 slower
        // samples above it.
        out.medianUs = samples[samples.size() / 2];
        out.p99Us = samples[samples.size() * 99 / 100];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::printf("loopback throughput, %zu MiB per run (GiB/s)\n", KTotalBytes >> 20);
    std::printf("%-10s %12s %12s %16s %8s\n", "write", "link", "send()", "send()+options", "ratio");
    for (size_t size : {size_t{64} << 10, size_t{1} << 20}) {
        const double link = linkThroughput(size);
        const double plain = plainThroughput(size, false);
        const double plainOpts = plainThroughput(size, true);
        // The ratio is against send() without the extra options; a plain run that failed to open
        // returns -1 and prints a ratio of 0.00.
        std::printf("%-10s %12.2f %12.2f %16.2f %8.2f\n", size == (size_t{1} << 20) ? "1 MiB" : "64 KiB",
                    link, plain, plainOpts, plain > 0 ? link / plain : 0.0);
    }

    std::printf("\none-way latency of a %zu-byte write, %d rounds (µs)\n", KSmallWrite, KLatencyRounds);
    std::vector<char> small(KSmallWrite, 's');
    {
        // The inner block closes this pair's sockets before the plain pair is opened.
        LinkPair pair;
        if (pair.open()) {
            const Latency l = oneWayLatency(
                pair.client, [&] { pair.link->write(small.data(), static_cast<long long>(small.size())); });
            std::printf("%-22s median %7.1f  p99 %7.1f\n", "TcpLink + LinkWriter", l.medianUs, l.p99Us);
        }
    }
    {
        PlainPair pair;
        if (pair.open(false)) {
            const Latency l = oneWayLatency(
                pair.receiver, [&] { (void)::send(pair.sender, small.data(), small.size(), MSG_NOSIGNAL); });
            std::printf("%-22s median %7.1f  p99 %7.1f\n", "send()", l.medianUs, l.p99Us);
        }
    }
    return 0;
}
