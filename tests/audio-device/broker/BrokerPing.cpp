// broker_ping COUNT WAIT_MS: pings the audio broker of the world COUNT times
// as the engine's ring client does (a look-up, one request, one reply on a
// connection of its own) and prints one line per ping on standard output:
// the broker's status (-1: no answer within WAIT_MS, -2: an answer that is
// no status reply) and the microseconds from the look-up to the answer.
// Unlike the ring client it waits as long as it is told, so that a slow
// answer is measured rather than given up on.
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "platform/ipc/Ipc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

int ping(int waitMs) {
    int port = -1;
    if (platform::ipc::newReplyPort(&port) != 0) return -1;
    int status = -1;
    if (platform::ipc::lookUp(port, KVyAudioServiceName, waitMs) == 0) {
        AudioBrokerRequest request{};
        request.header.bits = KVyAudioRequestBits;
        request.header.size = sizeof(request);
        request.header.remotePort = uint32_t(port);
        request.header.localPort = uint32_t(port);
        request.header.id = KVyAudioRequestId;
        request.kind = KVyAudioKindPing;
        unsigned char reply[116] = {};
        size_t size = 0;
        int fd = -1;
        if (platform::ipc::sendMessage(port, &request, sizeof(request), -1, waitMs) == 0 &&
            platform::ipc::receiveMessage(port, reply, sizeof(reply), &size, &fd, waitMs) == 0) {
            if (fd >= 0) ::close(fd);
            AudioBrokerStatusReply answer{};
            if (size >= sizeof(answer)) {
                std::memcpy(&answer, reply, sizeof(answer));
                status = int(answer.status);
            } else {
                status = -2;
            }
        }
    }
    ::close(port);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1;
    const int waitMs = argc > 2 ? std::atoi(argv[2]) : 5000;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const int status = ping(waitMs);
        const auto took = std::chrono::steady_clock::now() - start;
        std::printf(
            "%d %lld\n", status,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        std::fflush(stdout);
    }
    return 0;
}
