#include "audio-device/broker/AudioBroker.h"

#include "audio-device/ring-client/VyAudioRingName.h"
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "platform/codesign/CodeSign.h"
#include "platform/ipc/Ipc.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Tavro::broker {
namespace {

constexpr const char* KTag = "VyAudioBroker";
// A reply is the only message on its connection, so there is always room for
// it: the send never waits, and a caller that does not read cannot hold the
// only thread.
constexpr int KSendTimeoutMs = 0;
// How long a connection may stay silent after it was accepted before its
// request counts as lost.
constexpr int KRequestWaitMs = 1000;
// Connections waiting for their request at once. A caller's request is
// usually there when its connection is accepted and is answered at once;
// only silent ones wait, and when this many do, the oldest gives way.
constexpr size_t KMaxWaiting = 32;
// Connections taken from the backlog before those waiting are looked at again.
constexpr int KAcceptsPerRound = 64;
constexpr size_t KReceiveBytes = 96;
// How much of a caller's code is hashed between looks at the other
// connections: about a millisecond's work.
constexpr size_t KHashStepBytes = size_t(1) << 20;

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

// Who holds the object under name when another account does, for the line
// of a broker that cannot use or replace it: "; /name is held by uid N
// (account)"; nothing when it is ours or that cannot be told.
std::string holder(const std::string& name) {
    const std::optional<uid_t> uid = vyAudioNameHolder(name);
    return uid ? "; " + name + " is held by " + vyAudioAccountText(*uid) : std::string();
}

// A new object under name, created exclusively (never one that appeared
// meanwhile), 0600 whatever the umask, and sized; -1 with errno otherwise,
// and the object it made removed again.
int createRing(const std::string& name, size_t size) {
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int err = 0;
    if (::fchmod(fd, 0600) != 0)
        err = errno;
    else if (!trustworthy(fd))
        err = EPERM;
    else if (::ftruncate(fd, off_t(size)) != 0)
        err = errno;
    if (err == 0) return fd;
    ::close(fd);
    ::shm_unlink(name.c_str());
    errno = err;
    return -1;
}

// Opens and sizes the ring object, keeping an existing one only when it is
// ours and closed to others, and replacing one it cannot use or trust.
// Returns the descriptor, or -1 after printing the line (exit 2).
int openRing(const std::string& name, size_t size) {
    int firstError = 0;
    // An object that is there is opened without creating: a name another
    // account holds is then refused by the system or by the check, and never
    // taken for ours. An absent one is created exclusively; one that appears
    // between the two looks is looked at again.
    for (int look = 0; look < 3 && firstError == 0; ++look) {
        const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd >= 0) {
            if (!trustworthy(fd))
                // Someone else made it, or made it readable: whatever it
                // holds could be read or injected past the admission rules,
                // so it is replaced.
                firstError = EPERM;
            else if (::ftruncate(fd, off_t(size)) != 0)
                firstError = errno;
            else
                return fd;
            ::close(fd);
            break;
        }
        if (errno != ENOENT) {
            firstError = errno;
            break;
        }
        const int created = createRing(name, size);
        if (created >= 0) return created;
        if (errno != EEXIST) firstError = errno;
    }
    if (firstError == 0) firstError = EEXIST;

    if (::shm_unlink(name.c_str()) != 0 && errno != ENOENT) {
        const int unlinkError = errno;
        std::fprintf(stderr, "%s: shared memory recovery after %s: %s%s\n", KTag, std::strerror(firstError),
                     std::strerror(unlinkError), holder(name).c_str());
        return -1;
    }
    const int fd = createRing(name, size);
    if (fd < 0) {
        const int err = errno;
        std::fprintf(stderr, "%s: shared memory: %s%s\n", KTag, std::strerror(err),
                     err == EEXIST ? holder(name).c_str() : "");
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

// Answers a well-formed request of the process pid once its code's check
// has its digest.
void decide(int conn, const AudioBrokerRequest& request, pid_t pid,
            const platform::codesign::CodeCheck& check, int memoryEntry, size_t ringSize) {
    uint32_t status = KVyAudioStatusNoAccess;
    Caller caller;
    if (auto identity = check.identity()) {
        caller.identifier = identity->identifier;
        caller.team = identity->team;
    }
    if (caller.identifier) {
        const bool askingAsAudioServer =
            request.kind == KVyAudioKindDriverMap &&
            (*caller.identifier == "com.apple.audio.coreaudiod" ||
             *caller.identifier == "com.apple.audio.Core-Audio-Driver-Service.helper");
        // The vendor requirement is checked against the caller's code found
        // again, not the first answer.
        if (askingAsAudioServer) caller.anchor = platform::codesign::satisfiesAnchor(pid);
        const std::optional<std::string> noTeam;
        const bool needsTeam = !askingAsAudioServer;
        if (admitted(request.kind, caller, needsTeam ? selfTeam() : noTeam)) status = KVyAudioStatusSuccess;
    }
    const bool map = status == KVyAudioStatusSuccess && request.kind != KVyAudioKindPing;
    reply(conn, request.header.localPort, status, map ? memoryEntry : -1, ringSize);
}

// Set by SIGTERM or SIGINT: the broker ends in order (its exit handlers run,
// among them the world's, which lets go of a fallback world).
volatile sig_atomic_t gStop = 0;

void onStopSignal(int) {
    gStop = 1;
}

int64_t nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The connections accepted and not yet answered: those waiting for their
// request, each with the time by which it must have come, and those whose
// caller's code is being hashed. One thread serves them all, waiting on
// every one at once and hashing a piece of one caller's code between looks,
// so that a silent, slow or large caller holds up nobody else.
class Connections {
public:
    Connections(int listenFd, int memoryEntry, size_t ringSize)
        : mListen(listenFd), mMemoryEntry(memoryEntry), mRingSize(ringSize) {
        mWaiting.reserve(KMaxWaiting);
        mPoll.reserve(KMaxWaiting + 1);
    }

    // Until SIGTERM or SIGINT, which are blocked outside the wait, so that
    // one arriving just before it ends the wait at once.
    void serve() {
        while (!gStop) {
            waitForEvents();
            const int64_t now = nowMs();
            // Waiting connections first: what they sent was there before
            // anything new was accepted.
            for (size_t i = mWaiting.size(); i-- > 0;) {
                if (mPoll[i + 1].revents != 0) {
                    const Outcome outcome = tryAnswer(mWaiting[i].fd);
                    if (outcome == Outcome::Answered) drop(i);
                    if (outcome == Outcome::Checking) mWaiting.erase(mWaiting.begin() + ptrdiff_t(i));
                } else if (now >= mWaiting[i].deadline) {
                    drop(i);
                }
            }
            if (mPoll[0].revents != 0) acceptNew(now);
            checkSome();
        }
    }

private:
    struct Waiting {
        int fd;
        int64_t deadline;  // monotonic ms
    };
    // A well-formed request whose caller's code is being hashed.
    struct Checking {
        int fd;
        AudioBrokerRequest request;
        pid_t pid;
        std::unique_ptr<platform::codesign::CodeCheck> check;
    };
    enum class Outcome {
        Waiting,   // the request has not come yet
        Answered,  // answered, or nothing to answer: close it
        Checking,  // handed to mChecking
    };

    // Waits for the next event; only looks when a caller's code is being
    // hashed, and wakes when one whose file was settling can be read.
    void waitForEvents() {
        mPoll.clear();
        mPoll.push_back({mListen, POLLIN, 0});
        const int64_t now = nowMs();
        int64_t first = -1;
        for (const Waiting& w : mWaiting) {
            mPoll.push_back({w.fd, POLLIN, 0});
            if (first < 0 || w.deadline < first) first = w.deadline;
        }
        for (const Checking& c : mChecking) {
            const int64_t ready = now + c.check->waitMs();
            if (first < 0 || ready < first) first = ready;
        }
        timespec timeout{};
        const timespec* limit = nullptr;  // none: until something happens
        if (first >= 0) {
            const int64_t ms = std::max<int64_t>(0, first - now);
            timeout = timespec{time_t(ms / 1000), long(ms % 1000) * 1000000};
            limit = &timeout;
        }
        sigset_t waiting;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &waiting);
        ::sigdelset(&waiting, SIGTERM);
        ::sigdelset(&waiting, SIGINT);
        if (::ppoll(mPoll.data(), mPoll.size(), limit, &waiting) < 0) {
            // EINTR, or out of memory for the moment: look again.
            for (pollfd& p : mPoll)
                p.revents = 0;
            if (errno != EINTR) ::usleep(10000);
        }
    }

    // Receives the request if it has come, and answers it, or hands it on
    // while its caller's code is hashed.
    Outcome tryAnswer(int conn) {
        unsigned char buffer[KReceiveBytes] = {};
        size_t size = 0;
        const int err = platform::ipc::receiveMessage(conn, buffer, sizeof(buffer), &size, nullptr, 0);
        if (err == ETIMEDOUT) return Outcome::Waiting;
        // A receive error (a message too large, a vanished caller) is
        // ignored: there is nothing to answer.
        if (err != 0) return Outcome::Answered;
        AudioBrokerRequest request{};
        std::memcpy(&request, buffer, sizeof(request));
        const bool wellFormed = size == sizeof(AudioBrokerRequest) &&
                                request.header.id == KVyAudioRequestId && request.kind <= KVyAudioKindPing;
        platform::ipc::Credentials peer;
        if (!wellFormed || platform::ipc::peerCredentials(conn, &peer) != 0) {
            reply(conn, request.header.localPort,
                  wellFormed ? KVyAudioStatusNoAccess : KVyAudioStatusInvalidArgument, -1, mRingSize);
            return Outcome::Answered;
        }
        auto check = std::make_unique<platform::codesign::CodeCheck>(peer.pid);
        // Known code is answered at once; so is everything once as many
        // callers' code is being hashed as may wait.
        if (!check->advance(0) && mChecking.size() == KMaxWaiting) check->finish();
        if (check->advance(0)) {
            decide(conn, request, peer.pid, *check, mMemoryEntry, mRingSize);
            return Outcome::Answered;
        }
        mChecking.push_back({conn, request, peer.pid, std::move(check)});
        return Outcome::Checking;
    }

    // Hashes a piece of the oldest caller's code that can be read now (one
    // whose file's last change is still settling waits), and answers it
    // when done.
    void checkSome() {
        const auto next = std::find_if(mChecking.begin(), mChecking.end(),
                                       [](const Checking& c) { return c.check->waitMs() == 0; });
        if (next == mChecking.end() || !next->check->advance(KHashStepBytes)) return;
        decide(next->fd, next->request, next->pid, *next->check, mMemoryEntry, mRingSize);
        ::close(next->fd);
        mChecking.erase(next);
    }

    void drop(size_t index) {
        ::close(mWaiting[index].fd);
        mWaiting.erase(mWaiting.begin() + ptrdiff_t(index));
    }

    void acceptNew(int64_t now) {
        for (int n = 0; n < KAcceptsPerRound; ++n) {
            int conn = -1;
            const int err = platform::ipc::acceptRequest(mListen, &conn, 0);
            if (err == ETIMEDOUT) return;
            if (err != 0) {
                // Out of descriptors or similar: give the system a moment.
                ::usleep(10000);
                return;
            }
            const Outcome outcome = tryAnswer(conn);
            if (outcome == Outcome::Answered) ::close(conn);
            if (outcome != Outcome::Waiting) continue;
            if (mWaiting.size() == KMaxWaiting) drop(0);  // the oldest, accepted first
            mWaiting.push_back({conn, now + KRequestWaitMs});
        }
    }

    const int mListen;
    const int mMemoryEntry;
    const size_t mRingSize;
    std::vector<Waiting> mWaiting;   // in the order they were accepted
    std::vector<pollfd> mPoll;       // the listener, then mWaiting in order
    std::deque<Checking> mChecking;  // in the order their requests came
};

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
    // Each person's world runs a broker of its own here, so the ring's name is
    // the person's own (VyAudioRingName.h).
    const std::string name = vyAudioRingName();
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(
            "Usage: VyAudioBroker [--unlink-shared-memory | --help]\n"
            "Owns the shared audio ring of Orvane Microphone and hands it to the callers\n"
            "whose code signature it admits, over the service \"com.halvenworks.tavro.audio\".\n"
            "Started by launchd for that service; with no argument it serves until SIGTERM.\n"
            "\n"
            "  --unlink-shared-memory  remove the shared audio ring, then exit\n"
            "  --help                  print this text and exit\n",
            stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--unlink-shared-memory") == 0)
        return ::shm_unlink(name.c_str()) == 0 || errno == ENOENT ? 0 : 1;

    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    ::sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    sigset_t signals;
    ::sigemptyset(&signals);
    ::sigaddset(&signals, SIGTERM);
    ::sigaddset(&signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The broker's own identity is read (its code digested) before the
    // service is there, so that no caller's reply waits for it.
    (void)selfTeam();

    int listenFd = -1;
    if (const int err = platform::ipc::checkIn(KVyAudioServiceName, &listenFd)) {
        std::fprintf(stderr, "%s: bootstrap_check_in: %s\n", KTag,
                     platform::ipc::errorText(err, KVyAudioServiceName).c_str());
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

    Connections(listenFd, memoryEntry, size).serve();
    return 0;
}

}  // namespace Tavro::broker
