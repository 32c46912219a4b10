#pragma once
// The shared audio ring and the three messages of the audio broker protocol:
// byte layouts every party (broker, engine, plug-in, tray) shares. All
// integers are little-endian, in host order.
//
// The ring is single-writer (the engine), many-reader (the plug-in's
// clients), without a lock: the epoch, the writer pid and the running-reader
// count change atomically; the writer publishes the write position with
// release order after storing a block's samples, and readers load the epoch
// and the position with acquire order before reading samples. Other shared
// fields are single aligned words, accessed through std::atomic_ref with
// relaxed order (plain moves on x86) so that the race checker sees the
// protocol rather than benign word races.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <unistd.h>

// Object name, service name and message ids.
inline constexpr char KVyAudioSharedName[] = "/orvane.vyaudio";
inline constexpr char KVyAudioServiceName[] = "com.halvenworks.tavro.audio";

inline constexpr uint32_t KVyAudioMagic = 0x56594D43;  // "VYMC"
inline constexpr uint32_t KVyAudioVersion = 4;
inline constexpr uint32_t KVyAudioSampleRate = 48000;
inline constexpr uint32_t KVyAudioChannels = 1;
inline constexpr uint32_t KVyAudioCapacity = 131072;
inline constexpr uint32_t KVyAudioIndexMask = KVyAudioCapacity - 1;
inline constexpr uint32_t KVyAudioHeaderBytes = 136;
inline constexpr uint32_t KVyAudioObjectBytes = 524424;    // before rounding to the page size
inline constexpr uint32_t KVyAudioBlockFrames = 480;       // one writer block, 10 ms
inline constexpr uint32_t KVyAudioPrebufferFrames = 2880;  // 60 ms
inline constexpr int KVyAudioBacklogFrames = 12480;        // 260 ms
inline constexpr uint64_t KVyAudioCounterDReset = ~uint64_t(0);

struct VyAudioSharedMemory {
    uint32_t magic;
    uint32_t version;
    uint32_t size;  // byte size of the object, rounded up to the page size
    uint32_t sampleRate;
    uint32_t channels;
    uint32_t capacity;
    int32_t brokerPid;       // the broker that last started
    int32_t runningReaders;  // plug-in clients whose IO runs
    uint64_t writerEpoch;
    uint64_t writePosition;  // frames since the current claim
    uint64_t lastWriteTime;  // host time of the claim or last block; 0 after the writer ended
    uint32_t writerActive;
    uint32_t writerOpen;
    uint32_t writerPid;  // 0 when the ring has no writer
    uint32_t reserved68;
    uint64_t counterA;
    uint64_t counterB;
    uint64_t counterC;
    uint64_t counterD;  // all ones at claim; a statistics reader takes that as 0
    uint64_t counterE;
    uint64_t reserved112;
    uint64_t counterF;
    uint32_t counterG;
    uint32_t counterH;
    int16_t samples[KVyAudioCapacity];
    uint8_t reservedTail[262144];  // zeroed by the broker, untouched otherwise
};

static_assert(std::is_trivially_copyable_v<VyAudioSharedMemory>);
static_assert(std::is_standard_layout_v<VyAudioSharedMemory>);
static_assert(offsetof(VyAudioSharedMemory, magic) == 0);
static_assert(offsetof(VyAudioSharedMemory, version) == 4);
static_assert(offsetof(VyAudioSharedMemory, size) == 8);
static_assert(offsetof(VyAudioSharedMemory, sampleRate) == 12);
static_assert(offsetof(VyAudioSharedMemory, channels) == 16);
static_assert(offsetof(VyAudioSharedMemory, capacity) == 20);
static_assert(offsetof(VyAudioSharedMemory, brokerPid) == 24);
static_assert(offsetof(VyAudioSharedMemory, runningReaders) == 28);
static_assert(offsetof(VyAudioSharedMemory, writerEpoch) == 32);
static_assert(offsetof(VyAudioSharedMemory, writePosition) == 40);
static_assert(offsetof(VyAudioSharedMemory, lastWriteTime) == 48);
static_assert(offsetof(VyAudioSharedMemory, writerActive) == 56);
static_assert(offsetof(VyAudioSharedMemory, writerOpen) == 60);
static_assert(offsetof(VyAudioSharedMemory, writerPid) == 64);
static_assert(offsetof(VyAudioSharedMemory, reserved68) == 68);
static_assert(offsetof(VyAudioSharedMemory, counterA) == 72);
static_assert(offsetof(VyAudioSharedMemory, counterB) == 80);
static_assert(offsetof(VyAudioSharedMemory, counterC) == 88);
static_assert(offsetof(VyAudioSharedMemory, counterD) == 96);
static_assert(offsetof(VyAudioSharedMemory, counterE) == 104);
static_assert(offsetof(VyAudioSharedMemory, reserved112) == 112);
static_assert(offsetof(VyAudioSharedMemory, counterF) == 120);
static_assert(offsetof(VyAudioSharedMemory, counterG) == 128);
static_assert(offsetof(VyAudioSharedMemory, counterH) == 132);
static_assert(offsetof(VyAudioSharedMemory, samples) == KVyAudioHeaderBytes);
static_assert(offsetof(VyAudioSharedMemory, reservedTail) == 262280);
static_assert(sizeof(VyAudioSharedMemory) == KVyAudioObjectBytes);
static_assert(KVyAudioObjectBytes == 0x80088);

// The object's size: KVyAudioObjectBytes rounded up to the page size.
inline size_t vyAudioRoundedObjectBytes() {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    return (KVyAudioObjectBytes + page - 1) / page * page;
}

// Message ids, bits and kinds of the broker protocol.
inline constexpr int32_t KVyAudioRequestId = 0x56410001;
inline constexpr int32_t KVyAudioReplyId = 0x56410002;
inline constexpr uint32_t KVyAudioRequestBits = 0x1513;  // copy-send remote, make-send-once local
inline constexpr uint32_t KVyAudioStatusBits = 0x12;     // move-send-once remote
inline constexpr uint32_t KVyAudioComplexFlag = 0x80000000;
inline constexpr uint32_t KVyAudioMapBits = KVyAudioComplexFlag | KVyAudioStatusBits;
inline constexpr uint32_t KVyAudioPortDescriptorWord = 0x00130000;  // copy-send, type port
inline constexpr uint32_t KVyAudioKindDriverMap = 0;
inline constexpr uint32_t KVyAudioKindWriterMap = 1;
inline constexpr uint32_t KVyAudioKindPing = 2;
// Kernel return codes carried as statuses.
inline constexpr uint32_t KVyAudioStatusSuccess = 0;
inline constexpr uint32_t KVyAudioStatusInvalidArgument = 4;
inline constexpr uint32_t KVyAudioStatusNoAccess = 8;

struct VyAudioMessageHeader {
    uint32_t bits;
    uint32_t size;
    uint32_t remotePort;
    uint32_t localPort;
    uint32_t voucher;
    int32_t id;
};
static_assert(sizeof(VyAudioMessageHeader) == 24);

struct AudioBrokerRequest {
    VyAudioMessageHeader header;
    uint32_t kind;
};
static_assert(sizeof(AudioBrokerRequest) == 28);
static_assert(offsetof(AudioBrokerRequest, kind) == 24);

struct AudioBrokerStatusReply {
    VyAudioMessageHeader header;
    uint32_t zero;
    uint32_t status;
};
static_assert(sizeof(AudioBrokerStatusReply) == 32);
static_assert(offsetof(AudioBrokerStatusReply, status) == 28);

struct AudioBrokerMapReply {
    VyAudioMessageHeader header;
    uint32_t descriptorCount;
    uint32_t portName;
    uint32_t pad;
    uint32_t descriptorWord;  // bits 24..31: type (0 = port)
    uint32_t ringSize;
    uint32_t status;
};
static_assert(sizeof(AudioBrokerMapReply) == 48);
static_assert(offsetof(AudioBrokerMapReply, descriptorCount) == 24);
static_assert(offsetof(AudioBrokerMapReply, portName) == 28);
static_assert(offsetof(AudioBrokerMapReply, descriptorWord) == 36);
static_assert(offsetof(AudioBrokerMapReply, ringSize) == 40);
static_assert(offsetof(AudioBrokerMapReply, status) == 44);

// Relaxed and ordered access to one shared word.
template <typename T>
inline T vyLoad(const T& field, std::memory_order order = std::memory_order_relaxed) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}
template <typename T>
inline void vyStore(T& field, T value, std::memory_order order = std::memory_order_relaxed) {
    std::atomic_ref<T>(field).store(value, order);
}
