/*
 * Writes microphone blocks into a shared-memory ring that an audio broker provides, with this
 * process as the ring's one writer. open maps a ring and claims it by storing this process's id
 * there and raising the ring's writer epoch; submit checks both again before each block and
 * answers stale once either has changed or the broker has gone. recover moves the session to a new
 * ring, and end gives the role up. Callers hold a session epoch, which is counted separately from
 * the ring's. The broker is reached through hooks, and productionHooks supplies the real ones.
 */
#include "engine/audio/MacBrokerVirtualMicTransport.h"

#include "audio-device/ring-client/VyAudioClient.h"
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "engine/base/EngineLog.h"
#include "platform/ipc/Ipc.h"
#include "platform/sys/PriorityMutex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Tavro {
namespace {

constexpr const char* KBrokerUnavailable = "Tavro audio broker unavailable";
constexpr const char* KStaleWriter = "stale macOS virtual microphone writer epoch";
constexpr const char* KInvalidBlock = "invalid macOS virtual microphone audio block";
constexpr const char* KFormatText =
    "macOS virtual microphone requires 48000 Hz mono PCM16 in 480-sample blocks";
constexpr const char* KAlreadyActive = "macOS virtual microphone already has an active writer";
constexpr const char* KNotConfigured = "macOS broker transport is not configured";
constexpr const char* KWriterBusy = "another Tavro audio writer is active";
constexpr const char* KReplaced = "macOS virtual microphone writer epoch was replaced";
constexpr const char* KStaleRecovery = "stale macOS virtual microphone recovery epoch";
constexpr const char* KNoReplacement = "macOS audio broker has not published a replacement ring";
constexpr const char* KReplacementBusy = "replacement macOS audio broker is busy";
constexpr const char* KRefusedWriter = "audio broker refused the writer";
constexpr const char* KCheckFailed = "Tavro audio broker availability check failed";
constexpr uint32_t KStatsFlags = 273;
constexpr size_t KTextBytes = 256;

// A null out means that the caller wants no text, as when the destructor ends a session.
void setText(std::string* out, const char* text) {
    if (out) out->assign(text);
}
void setText(std::string* out, const std::string& text) {
    if (out) *out = text;
}
void clearText(std::string* out) {
    if (out) out->clear();
}

uint32_t ownerOf(const VyAudioSharedMemory* ring) {
    return vyLoad(ring->writerPid, std::memory_order_acquire);
}
uint64_t epochOf(const VyAudioSharedMemory* ring) {
    return vyLoad(ring->writerEpoch, std::memory_order_acquire);
}

// Gives up the writer role on a ring this writer still holds.
bool releaseWriter(VyAudioSharedMemory* ring, uint32_t own) {
    // The flags are cleared before the process id: once writerPid is 0 another process may claim
    // the ring, and a later store here would wipe that writer's flags. The exchange writes 0 only
    // while the id is still own; otherwise the holder stays and the answer is false.
    vyStore(ring->writerActive, 0u);
    vyStore(ring->lastWriteTime, uint64_t(0));
    vyStore(ring->writerOpen, 0u);
    uint32_t expected = own;
    return std::atomic_ref<uint32_t>(ring->writerPid)
        .compare_exchange_strong(expected, 0u, std::memory_order_acq_rel);
}

}  // namespace

// Exchanging with nullptr leaves the source's callbacks empty, so the null tests made before a
// hook is called also hold for a moved-from object. writerPid is a plain number and is copied.
MacBrokerVirtualMicHooks& MacBrokerVirtualMicHooks::operator=(MacBrokerVirtualMicHooks&& other) noexcept {
    if (this == &other) return *this;
    brokerAvailable = std::exchange(other.brokerAvailable, nullptr);
    mapRing = std::exchange(other.mapRing, nullptr);
    unmapRing = std::exchange(other.unmapRing, nullptr);
    processAlive = std::exchange(other.processAlive, nullptr);
    now = std::exchange(other.now, nullptr);
    writerPid = other.writerPid;
    return *this;
}

struct MacBrokerVirtualMicTransport::State {
    // Guards everything below; priority-inheriting, as the real-time worker
    // submits under it while other threads read the figures.
    mutable platform::sys::PriorityMutex mutex;
    // Set once by the constructor and not changed afterwards; support calls these without holding
    // the mutex.
    MacBrokerVirtualMicHooks hooks;
    VyAudioSharedMemory* ring = nullptr;
    uint64_t sessionEpoch = 0;  // handed to the caller; 0 when idle
    uint64_t ringEpoch = 0;     // the ring's writer epoch this writer's claim made
    uint64_t epochCounter = 0;  // last session epoch issued
    bool active = false;
    bool refused = false;  // the broker refused this writer
    std::string refusal;

    uint64_t now() const { return hooks.now ? hooks.now() : 0; }

    void unmap(VyAudioSharedMemory* mapped) {
        if (mapped && hooks.unmapRing) hooks.unmapRing(mapped);
    }

    // Maps the ring as its writer. A refusal is remembered until a mapping
    // works; on failure *error is the hook's text.
    VyAudioSharedMemory* mapFresh(std::string* error) {
        std::string text;
        bool refusedNow = false;
        // mapRing is called without a null test, so callers check it first, as open and recover
        // do.
        VyAudioSharedMemory* mapped = hooks.mapRing(&text, &refusedNow);
        if (!mapped) {
            if (refusedNow) {
                refused = true;
                refusal = text;
            }
            setText(error, text);
            return nullptr;
        }
        // A working mapping ends an earlier refusal, so support can again answer without a test
        // mapping.
        refused = false;
        refusal.clear();
        return mapped;
    }

    // Takes the writer role of a mapped ring; *claimed is the ring's new
    // writer epoch.
    bool claim(VyAudioSharedMemory* mapped, uint64_t* claimed) {
        const uint32_t own = hooks.writerPid;
        if (own == 0) return false;
        std::atomic_ref<uint32_t> owner(mapped->writerPid);
        uint32_t holder = owner.load(std::memory_order_acquire);
        // The role is taken only by compare-and-exchange, so one of several rival claimants wins.
        // A failed exchange loads the current owner into holder, and the loop judges it afresh: 0
        // is tried again, while a live process ends the claim.
        for (;;) {
            if (holder == 0) {
                if (owner.compare_exchange_strong(holder, own, std::memory_order_acq_rel)) break;
                continue;
            }
            // This process's own id is refused as well, so two transports in one process cannot
            // both write to the same ring.
            if (holder == own) return false;
            if (platform::ipc::processExists(pid_t(holder))) return false;
            // Its writer died: take the role over and clear its active flag.
            if (owner.compare_exchange_strong(holder, own, std::memory_order_acq_rel)) {
                vyStore(mapped->writerActive, 0u);
                break;
            }
        }
        // The raised epoch tells this claim from an earlier one by the same process: a ring at 7
        // goes to 8, and 8 is returned. At the largest value the addition wraps to 0, which the
        // test below turns into a failed claim.
        const uint64_t old =
            std::atomic_ref<uint64_t>(mapped->writerEpoch).fetch_add(1, std::memory_order_acq_rel);
        vyStore(mapped->writerOpen, 1u);
        if (old == ~uint64_t(0)) {
            // An exhausted epoch: leave the role free instead of holding it
            // under this live process, which would lock every later claim out.
            releaseWriter(mapped, own);
            return false;
        }
        // A new writer starts at position 0 with fresh counters. writerActive is set last, after
        // the values that describe the new session.
        vyStore(mapped->writePosition, uint64_t(0), std::memory_order_release);
        vyStore(mapped->counterA, uint64_t(0));
        vyStore(mapped->counterB, uint64_t(0));
        vyStore(mapped->counterC, uint64_t(0));
        vyStore(mapped->counterD, KVyAudioCounterDReset);
        vyStore(mapped->counterE, uint64_t(0));
        vyStore(mapped->counterF, uint64_t(0));
        vyStore(mapped->counterG, 0u);
        vyStore(mapped->counterH, 0u);
        vyStore(mapped->lastWriteTime, now());
        vyStore(mapped->writerActive, 1u);
        *claimed = old + 1;
        return true;
    }

    // Zero is skipped when the counter wraps, because a session epoch of 0 means idle. Each open
    // and each recovery draws a new number, so a caller still holding the previous one is turned
    // away as stale.
    uint64_t nextSessionEpoch() {
        ++epochCounter;
        if (epochCounter == 0) ++epochCounter;
        return epochCounter;
    }

    // Both tests are needed. The process id alone would also match a later claim made by this same
    // process, and the epoch alone would not show that the role was given up, since releaseWriter
    // leaves the epoch as it is.
    bool stillOurs(const VyAudioSharedMemory* mapped) const {
        return ownerOf(mapped) == hooks.writerPid && epochOf(mapped) == ringEpoch;
    }
};

MacBrokerVirtualMicTransport::MacBrokerVirtualMicTransport(MacBrokerVirtualMicHooks hooks)
    : mState(std::make_shared<State>()) {
    mState->hooks = std::move(hooks);
}

MacBrokerVirtualMicTransport::~MacBrokerVirtualMicTransport() {
    // end locks the same mutex, so the epoch is read in a scope of its own and the lock is dropped
    // before the call.
    uint64_t epoch = 0;
    {
        std::lock_guard lock(mState->mutex);
        epoch = mState->sessionEpoch;
    }
    if (epoch != 0) end(epoch, nullptr);
    std::lock_guard lock(mState->mutex);
    mState->unmap(std::exchange(mState->ring, nullptr));
}

VirtualMicSupport MacBrokerVirtualMicTransport::support() const {
    VirtualMicSupport answer;
    State& s = *mState;
    // Answers 3 when nothing stands against opening, 1 when the broker is unavailable, 6 when it
    // refuses this writer and 9 when something throws. The hooks run outside the mutex, so a slow
    // broker does not hold up submit.
    try {
        if (!s.hooks.brokerAvailable) {
            answer.kind = 1;
            answer.message = KBrokerUnavailable;
            return answer;
        }
        std::string text;
        bool refusedNow = false;
        if (!s.hooks.brokerAvailable(&text, &refusedNow)) {
            answer.kind = refusedNow ? 6 : 1;
            answer.message = text.empty() ? KBrokerUnavailable : text;
            return answer;
        }
        {
            std::lock_guard lock(s.mutex);
            if (!s.refused) {
                answer.kind = 3;
                return answer;
            }
        }
        // Refused before: see whether a test mapping is allowed now.
        std::string mapText;
        bool mapRefused = false;
        // The test mapping is unmapped at once and the writer role is not claimed, so the check
        // leaves an open session and the ring's owner alone.
        VyAudioSharedMemory* probe = s.hooks.mapRing ? s.hooks.mapRing(&mapText, &mapRefused) : nullptr;
        if (probe) s.unmap(probe);
        std::lock_guard lock(s.mutex);
        if (probe) {
            s.refused = false;
            s.refusal.clear();
            answer.kind = 3;
            return answer;
        }
        // A newer refusal text replaces the remembered one; a probe that failed for another reason
        // keeps the old text, and the answer is still 6.
        if (mapRefused && !mapText.empty()) s.refusal = mapText;
        answer.kind = 6;
        answer.message = s.refusal.empty() ? KRefusedWriter : s.refusal;
        return answer;
    } catch (...) {
        VirtualMicSupport failed;
        failed.kind = 9;
        failed.message = KCheckFailed;
        return failed;
    }
}

bool MacBrokerVirtualMicTransport::open(const VirtualMicFormat& format, uint64_t* epoch, std::string* error) {
    if (epoch) *epoch = 0;
    if (!format.isStandard()) {
        setText(error, KFormatText);
        return false;
    }
    State& s = *mState;
    std::lock_guard lock(s.mutex);
    if (s.active) {
        setText(error, KAlreadyActive);
        return false;
    }
    if (!s.hooks.mapRing || s.hooks.writerPid == 0) {
        setText(error, KNotConfigured);
        return false;
    }
    VyAudioSharedMemory* mapped = s.mapFresh(error);
    if (!mapped) return false;
    uint64_t claimed = 0;
    // A failed claim drops only the new mapping. The session fields have not been touched yet, so
    // the transport stays idle and open can be tried again.
    if (!s.claim(mapped, &claimed)) {
        s.unmap(mapped);
        setText(error, KWriterBusy);
        return false;
    }
    // From here on nothing can fail, so the ring, both epochs and active change together under the
    // lock.
    s.unmap(std::exchange(s.ring, mapped));
    s.ringEpoch = claimed;
    s.sessionEpoch = s.nextSessionEpoch();
    s.active = true;
    if (epoch) *epoch = s.sessionEpoch;
    clearText(error);
    return true;
}

uint8_t MacBrokerVirtualMicTransport::submit(uint64_t epoch, const int16_t* samples, uint32_t count, uint64_t,
                                             SubmitFlags, std::string* error) {
    State& s = *mState;
    std::lock_guard lock(s.mutex);
    VyAudioSharedMemory* ring = s.ring;
    // The order matters: ring is tested for null before its fields are read. Without a
    // processAlive hook the broker test is skipped. A stale answer changes nothing here; the
    // session stays active until the caller recovers or ends it.
    if (!s.active || !ring || epoch != s.sessionEpoch ||
        (s.hooks.processAlive && !s.hooks.processAlive(uint32_t(vyLoad(ring->brokerPid)))) ||
        !s.stillOurs(ring)) {
        setText(error, KStaleWriter);
        return KSubmitStale;
    }
    if (!samples || count != KVyAudioBlockFrames) {
        setText(error, KInvalidBlock);
        return KSubmitInvalid;
    }
    // writePosition keeps counting and is masked only to find the index. If start lies 100 samples
    // before the end of the ring, first is 100: those go to the end and the remaining samples to
    // the base. Without a wrap the second copy has length 0.
    const uint64_t position = vyLoad(ring->writePosition);
    const uint32_t start = uint32_t(position & KVyAudioIndexMask);
    const uint32_t first = std::min(KVyAudioBlockFrames, KVyAudioCapacity - start);
    int16_t* base = ring->samples;
    // The caller's samples may lie inside the ring itself. memcpy is undefined for overlapping
    // ranges, so that case copies sample by sample.
    const bool overlaps = samples + count > base && samples < base + KVyAudioCapacity;
    if (!overlaps) {
        std::memcpy(base + start, samples, first * sizeof(int16_t));
        std::memcpy(base, samples + first, (KVyAudioBlockFrames - first) * sizeof(int16_t));
    } else {
        for (uint32_t i = 0; i < KVyAudioBlockFrames; ++i)
            base[(position + i) & KVyAudioIndexMask] = samples[i];
    }
    // The position is stored with release order after the samples, so a reader that loads it with
    // acquire order also sees the block it covers.
    vyStore(ring->writePosition, position + KVyAudioBlockFrames, std::memory_order_release);
    vyStore(ring->lastWriteTime, s.now(), std::memory_order_release);
    clearText(error);
    return KSubmitAccepted;
}

bool MacBrokerVirtualMicTransport::end(uint64_t epoch, std::string* error) {
    State& s = *mState;
    std::lock_guard lock(s.mutex);
    if (!s.active || epoch != s.sessionEpoch) {
        setText(error, KStaleWriter);
        return false;
    }
    bool released = true;
    // The ring is written to only if it still carries this claim; after a takeover its fields
    // belong to the new writer. The local session ends in both cases, so a false answer with the
    // replaced text still leaves the transport idle, while a stale epoch above changes nothing.
    if (s.ring) released = s.stillOurs(s.ring) && releaseWriter(s.ring, s.hooks.writerPid);
    s.active = false;
    s.sessionEpoch = 0;
    s.ringEpoch = 0;
    s.unmap(std::exchange(s.ring, nullptr));
    if (!released) {
        setText(error, KReplaced);
        return false;
    }
    clearText(error);
    return true;
}

bool MacBrokerVirtualMicTransport::recover(uint64_t epoch, uint64_t* newEpoch, std::string* error) {
    if (newEpoch) *newEpoch = 0;
    State& s = *mState;
    std::lock_guard lock(s.mutex);
    if (!s.active || epoch != s.sessionEpoch) {
        setText(error, KStaleRecovery);
        return false;
    }
    if (!s.hooks.mapRing) {
        setText(error, KNotConfigured);
        return false;
    }
    // The new ring is mapped and claimed before the old one is given up, so a failure on the way
    // leaves the session with its old ring and epoch.
    VyAudioSharedMemory* mapped = s.mapFresh(error);
    if (!mapped) return false;
    // The same address means that the hook returned the ring already in use. The same ring mapped
    // at another address passes this test, but claim refuses it while this process is its owner.
    if (mapped == s.ring) {
        setText(error, KNoReplacement);
        return false;
    }
    uint64_t claimed = 0;
    if (!s.claim(mapped, &claimed)) {
        s.unmap(mapped);
        setText(error, KReplacementBusy);
        return false;
    }
    // The old ring may have been taken over by now, so it is released only if it still carries
    // this claim. This must come before ringEpoch changes, because stillOurs compares against it.
    if (s.ring && s.stillOurs(s.ring) && s.stillOurs(s.ring)) releaseWriter(s.ring, s.hooks.writerPid);
    s.unmap(std::exchange(s.ring, mapped));
    s.ringEpoch = claimed;
    s.sessionEpoch = s.nextSessionEpoch();
    if (newEpoch) *newEpoch = s.sessionEpoch;
    clearText(error);
    return true;
}

uint32_t MacBrokerVirtualMicTransport::activeReaders() const {
    const State& s = *mState;
    std::lock_guard lock(s.mutex);
    // The shared count is signed; a negative value is reported as 0 instead of turning into a huge
    // unsigned number. Unlike stats, this builds no string, which suits the real-time worker.
    return s.ring ? uint32_t(std::max<int32_t>(0, vyLoad(s.ring->runningReaders))) : 0;
}

VirtualMicTransportStats MacBrokerVirtualMicTransport::stats() const {
    VirtualMicTransportStats out;
    const State& s = *mState;
    std::lock_guard lock(s.mutex);
    out.state = s.active ? VirtualMicTransportStats::KWriting : VirtualMicTransportStats::KIdle;
    out.epoch = s.sessionEpoch;
    out.flags = KStatsFlags;
    out.valid = true;
    out.endpointUid = KEndpointUid;
    // Without a ring the figures keep their defaults of 0. claim resets writePosition, so the
    // position and the block count derived from it cover the current claim only.
    if (const VyAudioSharedMemory* ring = s.ring) {
        out.writePosition = vyLoad(ring->writePosition, std::memory_order_acquire);
        out.blocksWritten = out.writePosition / KVyAudioBlockFrames;
        out.underrunFrames = vyLoad(ring->counterA);
        // claim sets this minimum to a reset mark, and until a real value replaces the mark it is
        // reported as 0.
        const uint64_t minimum = vyLoad(ring->counterD);
        out.counters = {vyLoad(ring->counterB), vyLoad(ring->counterC),
                        minimum == KVyAudioCounterDReset ? 0 : minimum, vyLoad(ring->counterE),
                        vyLoad(ring->counterF)};
        out.activeReaders = uint32_t(std::max<int32_t>(0, vyLoad(ring->runningReaders)));
    }
    return out;
}

bool MacBrokerVirtualMicTransport::endpointIdentity(VirtualMicEndpointIdentity* identity,
                                                    std::string* error) {
    // The identity is a constant, so this needs neither a session nor the lock and does not fail.
    if (identity) {
        identity->kind = 1;
        identity->uid = KEndpointUid;
        identity->id.fill(0);
    }
    clearText(error);
    return true;
}

namespace {

// Lengths of the mappings the production hooks made, so each is released
// with the length it was mapped with: the ring header's size field is
// shared memory that any admitted party can rewrite.
class MappedRings {
public:
    void add(VyAudioSharedMemory* ring, size_t bytes) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRings.emplace_back(ring, bytes);
    }
    // Removes the entry along with returning its length, so a second call for the same ring gets
    // 0, as does an unknown ring. The list has its own mutex because support maps and unmaps
    // without holding the transport's.
    size_t take(VyAudioSharedMemory* ring) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mRings.begin(); it != mRings.end(); ++it)
            if (it->first == ring) {
                const size_t bytes = it->second;
                mRings.erase(it);
                return bytes;
            }
        return 0;
    }

private:
    std::mutex mMutex;  // guards mRings
    std::vector<std::pair<VyAudioSharedMemory*, size_t>> mRings;
};

// A broker whose socket path is too long for a socket is never reached,
// however often the microphone asks: said once, with the path.
void sayWhenUnreachable() {
    std::string path;
    if (platform::ipc::servicePath(KVyAudioServiceName, &path) != ENAMETOOLONG) return;
    static std::once_flag said;
    // The hooks may be called from several threads and over and over; the once flag keeps this to
    // one log line for the life of the process.
    std::call_once(said, [&] {
        logErr("[remote-mic] the audio broker cannot be reached: " + platform::ipc::socketPathTooLong(path));
    });
}

}  // namespace

MacBrokerVirtualMicHooks productionHooks() {
    // The map and unmap hooks share this list by reference count, so it lives as long as either of
    // them.
    auto rings = std::make_shared<MappedRings>();
    MacBrokerVirtualMicHooks hooks;
    hooks.brokerAvailable = [](std::string* text, bool* refused) {
        char buffer[KTextBytes] = {};
        int result = 0;
        if (vyAudioBrokerAvailableResult(&result, buffer, sizeof(buffer))) {
            clearText(text);
            return true;
        }
        // Only result 2 counts as a refusal, which the transport remembers. Result 1 leads to the
        // check for an overlong socket path, and other failures just pass on their text.
        if (refused) *refused = result == 2;
        if (result == 1) sayWhenUnreachable();
        setText(text, buffer[0] ? buffer : KBrokerUnavailable);
        return false;
    };
    hooks.mapRing = [rings](std::string* text, bool* refused) -> VyAudioSharedMemory* {
        char buffer[KTextBytes] = {};
        int result = 0;
        size_t bytes = 0;
        VyAudioSharedMemory* ring =
            vyAudioMapSharedMemoryLength(KVyAudioKindWriterMap, &bytes, &result, buffer, sizeof(buffer));
        if (!ring) {
            if (refused) *refused = result == 2;
            if (result == 1) sayWhenUnreachable();
            setText(text, buffer[0] ? buffer : KBrokerUnavailable);
            return nullptr;
        }
        // The length is recorded before the ring is handed out, because unmapRing can release only
        // rings it finds in the list.
        rings->add(ring, bytes);
        clearText(text);
        return ring;
    };
    hooks.unmapRing = [rings](VyAudioSharedMemory* ring) {
        if (!ring) return;
        // A length of 0 means that the ring is not in the list, and then nothing is unmapped.
        if (const size_t bytes = rings->take(ring)) vyAudioUnmapSharedMemory(ring, bytes);
    };
    hooks.processAlive = [](uint32_t pid) { return pid != 0 && platform::ipc::processExists(pid_t(pid)); };
    // Monotonic time in nanoseconds: 2 s and 5 ns give 2000000005. The transport stores it as the
    // ring's last write time.
    hooks.now = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
    };
    // This id goes into the ring as its owner, and another process's claim checks whether it is
    // still alive before taking the role over.
    hooks.writerPid = uint32_t(::getpid());
    return hooks;
}

}  // namespace Tavro
