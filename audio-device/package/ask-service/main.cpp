// ask-audio-service: whether the audio broker serves. The package's
// postinstall asks it after starting the broker's job, so that a broker that
// could not start (its shared audio ring's name held by another account, for
// one) fails the installation instead of leaving a microphone that records
// silence.
//
// It sends the broker's service one request of no kind the broker knows. A
// broker that serves answers every request it can read, and a request of an
// unknown kind at once, whoever asks ("invalid argument"), and it serves
// only once its ring is mapped. So an answer of any status means the broker
// is up; no answer within the time-out means it is not (yet).
//
//   ask-audio-service [TIMEOUT_MS]   (default 200 ms for each step)
//
// Exit status: 0 when the broker answered, 1 when it did not (a line on
// standard error says why), 2 for a mistake in the arguments.
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "platform/ipc/Ipc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int KDefaultTimeoutMs = 200;
constexpr uint32_t KUnknownKind = KVyAudioKindPing + 1;

int fail(const char* step, int err) {
    std::fprintf(stderr, "ask-audio-service: %s: %s\n", step, std::strerror(err));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int timeoutMs = KDefaultTimeoutMs;
    if (argc > 2) {
        std::fputs("Usage: ask-audio-service [TIMEOUT_MS]\n", stderr);
        return 2;
    }
    if (argc == 2) {
        char* end = nullptr;
        const long value = std::strtol(argv[1], &end, 10);
        if (*argv[1] == '\0' || *end != '\0' || value < 1 || value > 60000) {
            std::fputs("ask-audio-service: the time-out is 1 to 60000 ms\n", stderr);
            return 2;
        }
        timeoutMs = int(value);
    }
    int port = -1;
    if (const int err = platform::ipc::newReplyPort(&port)) return fail("reply port", err);
    if (const int err = platform::ipc::lookUp(port, KVyAudioServiceName, timeoutMs)) {
        ::close(port);
        std::fprintf(stderr, "ask-audio-service: audio broker lookup: %s\n",
                     platform::ipc::errorText(err, KVyAudioServiceName).c_str());
        return 1;
    }
    AudioBrokerRequest request{};
    request.header.bits = KVyAudioRequestBits;
    request.header.size = sizeof(request);
    request.header.remotePort = uint32_t(port);
    request.header.localPort = uint32_t(port);
    request.header.id = KVyAudioRequestId;
    request.kind = KUnknownKind;
    if (const int err = platform::ipc::sendMessage(port, &request, sizeof(request), -1, timeoutMs)) {
        ::close(port);
        return fail("audio broker request", err);
    }
    unsigned char reply[64];
    size_t size = 0;
    const int err = platform::ipc::receiveMessage(port, reply, sizeof(reply), &size, nullptr, timeoutMs);
    ::close(port);
    if (err) return fail("audio broker reply", err);
    int32_t id = 0;
    if (size >= sizeof(VyAudioMessageHeader)) std::memcpy(&id, reply + offsetof(VyAudioMessageHeader, id), 4);
    if (id != KVyAudioReplyId) {
        std::fputs("ask-audio-service: invalid audio broker reply\n", stderr);
        return 1;
    }
    return 0;
}
