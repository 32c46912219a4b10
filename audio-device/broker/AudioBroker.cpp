#include "audio-device/broker/AudioBroker.h"

#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "platform/codesign/CodeSign.h"
#include "platform/ipc/Ipc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tavro::broker {
namespace {

constexpr const char* KTag = "VyAudioBroker";
constexpr int KSendTimeoutMs = 1000;
// How long a connection may stay silent before its request counts as lost;
// bounded so that one silent caller never stalls the only thread.
constexpr int KRequestWaitMs = 1000;
constexpr size_t KReceiveBytes = 96;

const std::string KPingPrefix = "com.halvenworks.Tavro.";

bool sameTeam(const Caller& caller, const std::optional<std::string>& selfTeam) {
    return selfTeam && caller.team && *selfTeam == *caller.team;
}

const std::optional<std::string>& selfTeam() {
    static const std::optional<std::string> team =
        platform::codesign::signingValue(::getpid(), platform::codesign::Key::TeamIdentifier);
    return team;
}

// Whether an opened object may be kept: ours, 0600, a plain object.
bool trustworthy(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0600;
}

// Opens and sizes the ring object, replacing one it cannot use or trust.
// Returns the descriptor, or -1 after printing the line (exit 2).
int openRing(const std::string& name, size_t size) {
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int firstError = 0;
    if (fd < 0) {
        firstError = errno;
    } else if (!trustworthy(fd)) {
        // Someone else made it, or made it readable: whatever it holds could
        // be read or injected past the admission rules, so it is replaced.
        firstError = EPERM;
    } else if (::ftruncate(fd, off_t(size)) != 0) {
        firstError = errno;
    }
    if (firstError == 0) return fd;
    if (fd >= 0) ::close(fd);

    if (::shm_unlink(name.c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "%s: shared memory recovery after %s: ", KTag, std::strerror(firstError));
        std::fprintf(stderr, "%s\n", std::strerror(errno));
        return -1;
    }
    fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0 || ::ftruncate(fd, off_t(size)) != 0) {
        std::fprintf(stderr, "%s: shared memory: %s\n", KTag, std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

void initialiseHeader(VyAudioSharedMemory* ring, size_t size) {
    const bool matches = ring->magic == KVyAudioMagic && ring->version == KVyAudioVersion &&
                         ring->size == uint32_t(size) && ring->capacity == KVyAudioCapacity;
    if (!matches) {
        std::memset(reinterpret_cast<char*>(ring) + 24, 0, KVyAudioObjectBytes - 24);
        ring->magic = KVyAudioMagic;
        ring->version = KVyAudioVersion;
        ring->size = uint32_t(size);
        ring->sampleRate = KVyAudioSampleRate;
        ring->channels = KVyAudioChannels;
        ring->capacity = KVyAudioCapacity;
    }
    vyStore(ring->brokerPid, int32_t(::getpid()));
}

void reply(int conn, uint32_t replyPort, uint32_t status, int memoryEntry, size_t ringSize) {
    if (status == KVyAudioStatusSuccess && memoryEntry >= 0) {
        AudioBrokerMapReply map{};
        map.header.bits = KVyAudioMapBits;
        map.header.size = sizeof(map);
        map.header.remotePort = replyPort;
        map.header.id = KVyAudioReplyId;
        map.descriptorCount = 1;
        map.portName = uint32_t(memoryEntry);
        map.descriptorWord = KVyAudioPortDescriptorWord;
        map.ringSize = uint32_t(ringSize);
        map.status = 0;
        platform::ipc::sendMessage(conn, &map, sizeof(map), memoryEntry, KSendTimeoutMs);
        return;
    }
    AudioBrokerStatusReply plain{};
    plain.header.bits = KVyAudioStatusBits;
    plain.header.size = sizeof(plain);
    plain.header.remotePort = replyPort;
    plain.header.id = KVyAudioReplyId;
    plain.status = status;
    platform::ipc::sendMessage(conn, &plain, sizeof(plain), -1, KSendTimeoutMs);
}

Caller callerOf(pid_t pid) {
    Caller caller;
    if (auto identity = platform::codesign::identityOf(pid)) {
        caller.identifier = identity->identifier;
        caller.team = identity->team;
    }
    return caller;
}

void serveOne(int conn, int memoryEntry, size_t ringSize) {
    unsigned char buffer[KReceiveBytes] = {};
    size_t size = 0;
    // A receive error (a message too large, a silent or vanished caller) is
    // ignored: there is nothing to answer.
    if (platform::ipc::receiveMessage(conn, buffer, sizeof(buffer), &size, nullptr, KRequestWaitMs) != 0)
        return;
    AudioBrokerRequest request{};
    std::memcpy(&request, buffer, sizeof(request));
    uint32_t status = KVyAudioStatusInvalidArgument;
    const bool wellFormed = size == sizeof(AudioBrokerRequest) && request.header.id == KVyAudioRequestId &&
                            request.kind <= KVyAudioKindPing;
    if (wellFormed) {
        status = KVyAudioStatusNoAccess;
        platform::ipc::Credentials peer;
        if (platform::ipc::peerCredentials(conn, &peer) == 0) {
            Caller caller = callerOf(peer.pid);
            if (caller.identifier) {
                const bool askingAsAudioServer =
                    request.kind == KVyAudioKindDriverMap &&
                    (*caller.identifier == "com.apple.audio.coreaudiod" ||
                     *caller.identifier == "com.apple.audio.Core-Audio-Driver-Service.helper");
                // The vendor requirement is checked against the caller's
                // code found again, not the first answer.
                if (askingAsAudioServer) caller.anchor = platform::codesign::satisfiesAnchor(peer.pid);
                const std::optional<std::string> noTeam;
                const bool needsTeam = !askingAsAudioServer;
                if (admitted(request.kind, caller, needsTeam ? selfTeam() : noTeam))
                    status = KVyAudioStatusSuccess;
            }
        }
    }
    const bool map = status == KVyAudioStatusSuccess && request.kind != KVyAudioKindPing;
    reply(conn, request.header.localPort, status, map ? memoryEntry : -1, ringSize);
}

}  // namespace

bool admitted(unsigned kind, const Caller& caller, const std::optional<std::string>& team) {
    if (!caller.identifier) return false;
    const std::string& id = *caller.identifier;
    switch (kind) {
        case KVyAudioKindPing:
            return (id == "TavroServer" || id == "com.halvenworks.Tavro" || id.rfind(KPingPrefix, 0) == 0) &&
                   sameTeam(caller, team);
        case KVyAudioKindWriterMap:
            return id == "TavroServer" && sameTeam(caller, team);
        case KVyAudioKindDriverMap:
            if (id == "com.apple.audio.coreaudiod" ||
                id == "com.apple.audio.Core-Audio-Driver-Service.helper")
                return caller.anchor;
            return id == "com.halvenworks.tavro.remote-mic.driver" && sameTeam(caller, team);
        default:
            return false;
    }
}

int run(int argc, char** argv) {
    const std::string name = platform::ipc::sharedMemoryName(KVyAudioSharedName);
    if (argc == 2 && std::strcmp(argv[1], "--unlink-shared-memory") == 0)
        return ::shm_unlink(name.c_str()) == 0 || errno == ENOENT ? 0 : 1;

    int listenFd = -1;
    if (const int err = platform::ipc::checkIn(KVyAudioServiceName, &listenFd)) {
        std::fprintf(stderr, "%s: bootstrap_check_in: %s\n", KTag, std::strerror(err));
        return 1;
    }
    const size_t size = vyAudioRoundedObjectBytes();
    const int fd = openRing(name, size);
    if (fd < 0) return 2;
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        std::fprintf(stderr, "%s: mmap: %s\n", KTag, std::strerror(errno));
        ::close(fd);
        return 2;
    }
    initialiseHeader(static_cast<VyAudioSharedMemory*>(mapped), size);
    // The memory entry: one descriptor of the whole object, copies of which
    // go out beside map replies.
    const int memoryEntry = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ::close(fd);
    if (memoryEntry < 0) return 3;

    for (;;) {
        int conn = -1;
        if (platform::ipc::acceptRequest(listenFd, &conn) != 0) {
            // Out of descriptors or similar: give the system a moment.
            ::usleep(10000);
            continue;
        }
        serveOne(conn, memoryEntry, size);
        ::close(conn);
    }
}

}  // namespace Tavro::broker
