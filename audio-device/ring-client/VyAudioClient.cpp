#include "audio-device/ring-client/VyAudioClient.h"

#include "platform/ipc/Ipc.h"

#include <cstdio>
#include <cstring>
#include <emmintrin.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each for the look-up and the send of the request, and again for its
// reply. The broker knows signed code by the stamp its signature records,
// so it answers within these on a busy machine; a broker that does not
// answer in time is an error.
constexpr int KMapTimeoutMs = 1000;
constexpr int KPingTimeoutMs = 150;
constexpr float KSampleScale = 3.0517578125e-05f;  // 2^-15

// The reply buffer: room for the 48-byte map reply and any trailer.
struct ReceivedReply {
    alignas(8) unsigned char bytes[116];
    size_t size;
    int fd;           // the memory entry carried beside the reply, or -1
    uid_t brokerUid;  // whom the service's listener runs as
};

uint32_t word(const ReceivedReply& reply, size_t offset) {
    uint32_t v;
    std::memcpy(&v, reply.bytes + offset, sizeof(v));
    return v;
}

void beginError(char* error, size_t errorSize) {
    if (error && errorSize) error[0] = '\0';
}

void setError(char* error, size_t errorSize, const char* prefix, const char* text) {
    if (!error || !errorSize) return;
    if (text)
        std::snprintf(error, errorSize, "%s: %s", prefix, text);
    else
        std::snprintf(error, errorSize, "%s", prefix);
}

void setResult(int* result, int value) {
    if (result) *result = value;
}

// One request and its reply on a connection of its own: timeoutMs for the
// look-up and the send, and timeoutMs for the reply.
bool transact(uint32_t kind, int timeoutMs, ReceivedReply& reply, char* error, size_t errorSize) {
    reply.fd = -1;
    reply.size = 0;
    int port = -1;
    if (const int err = platform::ipc::newReplyPort(&port)) {
        setError(error, errorSize, "reply port", std::strerror(err));
        return false;
    }
    if (const int err = platform::ipc::lookUp(port, KVyAudioServiceName, timeoutMs)) {
        ::close(port);
        setError(error, errorSize, "audio broker lookup",
                 platform::ipc::errorText(err, KVyAudioServiceName).c_str());
        return false;
    }
    platform::ipc::Credentials broker;
    if (const int err = platform::ipc::peerCredentials(port, &broker)) {
        ::close(port);
        setError(error, errorSize, "audio broker lookup", std::strerror(err));
        return false;
    }
    reply.brokerUid = broker.uid;
    AudioBrokerRequest request{};
    request.header.bits = KVyAudioRequestBits;
    request.header.size = sizeof(request);
    request.header.remotePort = uint32_t(port);
    request.header.localPort = uint32_t(port);
    request.header.id = KVyAudioRequestId;
    request.kind = kind;
    if (const int err = platform::ipc::sendMessage(port, &request, sizeof(request), -1, timeoutMs)) {
        ::close(port);
        setError(error, errorSize, "audio broker request", std::strerror(err));
        return false;
    }
    const int err = platform::ipc::receiveMessage(port, reply.bytes, sizeof(reply.bytes), &reply.size,
                                                  &reply.fd, timeoutMs);
    ::close(port);
    if (err) {
        setError(error, errorSize, "audio broker reply", std::strerror(err));
        return false;
    }
    return true;
}

// Whether a handed-over ring is the broker's own, as the broker keeps it: a
// plain object of the broker's account that nobody else may open. Any other
// object could be read or written by its owner or by everyone, past the
// broker's admission rules.
bool brokersOwnRing(int fd, uid_t brokerUid) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == brokerUid && (st.st_mode & 077) == 0;
}

void releaseCarried(ReceivedReply& reply) {
    if (reply.fd >= 0) ::close(reply.fd);
    reply.fd = -1;
}

#if defined(__SANITIZE_THREAD__)
// Per-sample relaxed loads, so that the checker sees the writer's wrap-around
// as the benign race it is.
inline int16_t sampleAt(const VyAudioSharedMemory* ring, uint64_t index) {
    return vyLoad(ring->samples[index]);
}
#define VY_SAMPLE(ring, index) sampleAt(ring, index)
#else
#define VY_SAMPLE(ring, index) (ring)->samples[index]
#endif

// Converts count samples starting at ring index start, which do not pass the
// ring's end: eight at a time (one 128-bit load, two conversions of four),
// then one by one.
inline void convertStretch(const VyAudioSharedMemory* ring, uint32_t start, unsigned count, float* out) {
    unsigned i = 0;
#if !defined(__SANITIZE_THREAD__)
    const __m128 scale = _mm_set1_ps(KSampleScale);
    for (; i + 8 <= count; i += 8) {
        const __m128i pcm = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ring->samples + start + i));
        // Sign-extend by placing each sample in a word's high half and shifting back.
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(pcm, pcm), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(pcm, pcm), 16);
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(low), scale));
        _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), scale));
    }
#endif
    for (; i < count; ++i)
        out[i] = float(VY_SAMPLE(ring, start + i)) * KSampleScale;
}

}  // namespace

extern "C" {

VyAudioSharedMemory* vyAudioMapSharedMemoryLength(int writer, size_t* mappedBytes, int* result, char* error,
                                                  size_t errorSize) {
    beginError(error, errorSize);
    setResult(result, 1);
    if (mappedBytes) *mappedBytes = 0;
    ReceivedReply reply{};
    if (!transact(writer ? KVyAudioKindWriterMap : KVyAudioKindDriverMap, KMapTimeoutMs, reply, error,
                  errorSize))
        return nullptr;

    const uint32_t bits = word(reply, 0);
    const bool complex = (bits & KVyAudioComplexFlag) != 0;
    const bool big = reply.size >= 48;
    const bool portDescriptor = complex && big && word(reply, 24) == 1 && (word(reply, 36) >> 24) == 0;
    const bool usable = portDescriptor && word(reply, 20) == uint32_t(KVyAudioReplyId) &&
                        word(reply, 44) == 0 && word(reply, 40) >= KVyAudioObjectBytes && reply.fd >= 0;
    if (!usable) {
        setResult(result, 2);
        if (!complex && reply.size >= 32)
            setError(error, errorSize, "audio broker denied",
                     platform::ipc::kernReturnText(int(word(reply, 28))));
        else
            setError(error, errorSize, "invalid audio broker reply", nullptr);
        releaseCarried(reply);
        return nullptr;
    }

    if (!brokersOwnRing(reply.fd, reply.brokerUid)) {
        setResult(result, 2);
        setError(error, errorSize, "invalid audio broker reply", nullptr);
        releaseCarried(reply);
        return nullptr;
    }
    const size_t ringSize = word(reply, 40);
    void* address = nullptr;
    const int err = platform::ipc::mapMemoryEntry(reply.fd, ringSize, &address);  // closes the entry
    reply.fd = -1;
    if (err == EINVAL) {
        setResult(result, 2);
        setError(error, errorSize, "invalid audio broker reply", nullptr);
        return nullptr;
    }
    if (err) {
        setError(error, errorSize, "map audio ring", std::strerror(err));
        return nullptr;
    }
    auto* ring = static_cast<VyAudioSharedMemory*>(address);
    if (vyLoad(ring->magic) != KVyAudioMagic || vyLoad(ring->version) != KVyAudioVersion ||
        vyLoad(ring->capacity) != KVyAudioCapacity) {
        ::munmap(address, ringSize);
        setResult(result, 2);
        setError(error, errorSize, "incompatible audio broker", nullptr);
        return nullptr;
    }
    setResult(result, 0);
    if (mappedBytes) *mappedBytes = ringSize;
    return ring;
}

VyAudioSharedMemory* vyAudioMapSharedMemoryResult(int writer, int* result, char* error, size_t errorSize) {
    return vyAudioMapSharedMemoryLength(writer, nullptr, result, error, errorSize);
}

VyAudioSharedMemory* vyAudioMapSharedMemory(int writer, char* error, size_t errorSize) {
    return vyAudioMapSharedMemoryLength(writer, nullptr, nullptr, error, errorSize);
}

void vyAudioUnmapSharedMemory(VyAudioSharedMemory* ring, size_t mappedBytes) {
    if (ring && mappedBytes) ::munmap(ring, mappedBytes);
}

bool vyAudioBrokerAvailableResult(int* result, char* error, size_t errorSize) {
    beginError(error, errorSize);
    setResult(result, 1);
    ReceivedReply reply{};
    if (!transact(KVyAudioKindPing, KPingTimeoutMs, reply, error, errorSize)) return false;
    releaseCarried(reply);
    const bool plain = reply.size >= 32 && word(reply, 20) == uint32_t(KVyAudioReplyId) &&
                       (word(reply, 0) & KVyAudioComplexFlag) == 0;
    if (!plain) {
        setResult(result, 2);
        setError(error, errorSize, "invalid audio broker ping", nullptr);
        return false;
    }
    const uint32_t status = word(reply, 28);
    if (status != 0) {
        setResult(result, 2);
        setError(error, errorSize, "audio broker denied", platform::ipc::kernReturnText(int(status)));
        return false;
    }
    setResult(result, 0);
    return true;
}

bool vyAudioBrokerAvailable(char* error, size_t errorSize) {
    return vyAudioBrokerAvailableResult(nullptr, error, errorSize);
}

unsigned vyAudioReadPacedFloatFrames(const VyAudioSharedMemory* ring, uint64_t* readPosition, uint64_t* epoch,
                                     float* output, unsigned frames, unsigned waitForPrebuffer,
                                     unsigned prebufferFrames, int backlogLimit, int* resynced) {
    if (resynced) *resynced = 0;
    if (!ring || !readPosition || !epoch || !output) return 0;
    uint64_t r = *readPosition;

    // First look: the backlog and prebuffer rules apply within one claim.
    uint64_t w = vyLoad(ring->writePosition, std::memory_order_acquire);
    uint64_t e = vyLoad(ring->writerEpoch, std::memory_order_acquire);
    if (*epoch == e && w >= r && w - r <= KVyAudioCapacity) {
        const uint64_t d = w - r;
        if (backlogLimit >= 0 && d > uint64_t(backlogLimit)) {
            r = w > prebufferFrames ? w - prebufferFrames : 0;
            if (resynced) *resynced = 1;
        } else if (waitForPrebuffer && d < prebufferFrames) {
            return 0;
        }
    }

    // Second look: a new claim, a position ahead of the writer or one
    // overrun by it restarts behind the writer.
    e = vyLoad(ring->writerEpoch, std::memory_order_acquire);
    w = vyLoad(ring->writePosition, std::memory_order_acquire);
    if (*epoch != e || w < r || w - r > KVyAudioCapacity) {
        r = w > prebufferFrames ? w - prebufferFrames : 0;
        *epoch = e;
    }

    const uint64_t available = w - r;
    const unsigned n = available < frames ? unsigned(available) : frames;
    const uint32_t start = uint32_t(r & KVyAudioIndexMask);
    const unsigned first = n < KVyAudioCapacity - start ? n : KVyAudioCapacity - start;
    convertStretch(ring, start, first, output);
    if (first < n) convertStretch(ring, 0, n - first, output + first);
    *readPosition = r + n;
    return n;
}

}  // extern "C"
