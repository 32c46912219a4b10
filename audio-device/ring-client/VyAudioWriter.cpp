/*
 * A claim puts the caller's pid in writerPid and returns an epoch; block writes and the end call
 * go ahead only while both still match the ring. Samples are stored before writePosition moves
 * past them, and readers judge liveness from writerActive and lastWriteTime.
 */
#include "audio-device/ring-client/VyAudioWriter.h"

#include "platform/ipc/Ipc.h"

namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer builds store through vyStore, others by plain assignment; in both, the release
// store of writePosition orders the samples.
inline void storeSample(VyAudioSharedMemory* ring, uint32_t index, int16_t value) {
    vyStore(ring->samples[index], value);
}
#else
inline void storeSample(VyAudioSharedMemory* ring, uint32_t index, int16_t value) {
    ring->samples[index] = value;
}
#endif

}  // namespace

extern "C" {

bool vyAudioClaimWriter(VyAudioSharedMemory* ring, uint32_t pid, uint64_t now, uint64_t* epoch) {
    if (!ring || pid == 0 || !epoch) return false;
    std::atomic_ref<uint32_t> owner(ring->writerPid);
    for (;;) {
        uint32_t seen = owner.load(std::memory_order_acquire);
        if (seen == 0) {
            if (owner.compare_exchange_strong(seen, pid, std::memory_order_acq_rel)) break;
            continue;
        }
        // A dead writer's pid since reused by another process counts as alive, so the claim fails
        // until that process exits.
        if (seen == pid || platform::ipc::processExists(pid_t(seen))) return false;
        // A writer that died: take its pid over, and clear its active flag
        // before setting it again below.
        if (owner.compare_exchange_strong(seen, pid, std::memory_order_acq_rel)) {
            vyStore(ring->writerActive, 0u);
            break;
        }
    }
    // fetch_add returns the old value, hence the + 1: from 6, the claim's epoch is 7 and blocks
    // still carrying 6 are refused.
    const uint64_t claimed =
        std::atomic_ref<uint64_t>(ring->writerEpoch).fetch_add(1, std::memory_order_acq_rel) + 1;
    vyStore(ring->writerOpen, 1u);
    vyStore(ring->writePosition, uint64_t(0), std::memory_order_release);
    vyStore(ring->counterA, uint64_t(0));
    vyStore(ring->counterB, uint64_t(0));
    vyStore(ring->counterC, uint64_t(0));
    vyStore(ring->counterD, KVyAudioCounterDReset);
    vyStore(ring->counterE, uint64_t(0));
    vyStore(ring->counterF, uint64_t(0));
    vyStore(ring->counterG, 0u);
    vyStore(ring->counterH, 0u);
    vyStore(ring->lastWriteTime, now);
    vyStore(ring->writerActive, 1u);
    *epoch = claimed;
    return true;
}

bool vyAudioWriteBlock(VyAudioSharedMemory* ring, uint32_t pid, uint64_t epoch, const int16_t* samples,
                       uint64_t now) {
    if (!ring || !samples) return false;
    if (!platform::ipc::processExists(pid_t(vyLoad(ring->brokerPid))) ||
        vyLoad(ring->writerPid, std::memory_order_acquire) != pid ||
        vyLoad(ring->writerEpoch, std::memory_order_acquire) != epoch)
        return false;
    const uint64_t w = vyLoad(ring->writePosition);
    const uint32_t start = uint32_t(w & KVyAudioIndexMask);
    // The position keeps growing and only its masked value indexes the ring. With 100 slots left
    // before the end, a 480-sample block puts 100 there and 380 from index 0.
    const uint32_t first =
        KVyAudioBlockFrames < KVyAudioCapacity - start ? KVyAudioBlockFrames : KVyAudioCapacity - start;
    for (uint32_t i = 0; i < first; ++i)
        storeSample(ring, start + i, samples[i]);
    for (uint32_t i = first; i < KVyAudioBlockFrames; ++i)
        storeSample(ring, i - first, samples[i]);
    vyStore(ring->writePosition, w + KVyAudioBlockFrames, std::memory_order_release);
    vyStore(ring->lastWriteTime, now, std::memory_order_release);
    return true;
}

bool vyAudioEndWriter(VyAudioSharedMemory* ring, uint32_t pid, uint64_t epoch) {
    if (!ring) return false;
    if (vyLoad(ring->writerPid, std::memory_order_acquire) != pid ||
        vyLoad(ring->writerEpoch, std::memory_order_acquire) != epoch)
        return false;
    // The fields are reset while writerPid still holds this pid; freeing it first would let these
    // stores overwrite a new claim's values.
    vyStore(ring->writerActive, 0u);
    vyStore(ring->lastWriteTime, uint64_t(0));
    vyStore(ring->writerOpen, 0u);
    uint32_t expected = pid;
    return std::atomic_ref<uint32_t>(ring->writerPid)
        .compare_exchange_strong(expected, 0u, std::memory_order_acq_rel);
}

bool vyAudioWriterLive(const VyAudioSharedMemory* ring, uint64_t now, uint64_t staleTicks) {
    if (!ring || vyLoad(ring->writerActive) == 0) return false;
    const uint64_t last = vyLoad(ring->lastWriteTime, std::memory_order_acquire);
    // A write stamped after the reader took now counts as live, which also keeps the unsigned
    // subtraction from wrapping. With last 1000 and staleTicks 50, 990 and 1050 are live, 1051 is
    // not.
    return last != 0 && (now < last || now - last <= staleTicks);
}

}  // extern "C"
