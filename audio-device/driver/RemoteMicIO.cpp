// Clients, IO, the device clock and the ring mapping of the plug-in.
#include "audio-device/driver/RemoteMicDriver.h"
#include "audio-device/ring-client/VyAudioClient.h"
#include "audio-device/ring-client/VyAudioWriter.h"
#include "platform/audio/plugin/HostClock.h"
#include "platform/ipc/Ipc.h"

#include <cmath>
#include <cstring>
#include <mutex>

namespace Tavro::remotemic {

namespace plugin = platform::audio::plugin;

// Number of slots whose running flag is 1. startIO raises it, stopIO or removeClient lowers it,
// and a count above zero keeps refreshMapping from swapping out the ring that IO cycles are
// reading.
std::atomic<uint64_t> gRunning{0};

namespace {

AudioServerPlugInHostRef gHost = nullptr;
// Host clock ticks per audio frame and the writer's staleness limit, in ticks. These defaults suit
// a clock of 1 ns ticks; initialize replaces both from the real timebase.
double gTicksPerFrame = 1e9 / 48000.0;
uint64_t gStaleTicks = 750'000'000;
// The seed and anchor describe the device clock together: startIO writes the anchor first and then
// bumps the seed, and zeroTime reads them in the opposite order.
std::atomic<uint64_t> gSeed{1};
std::atomic<uint64_t> gAnchorHost{0};
// The current ring mapping and the length it was mapped with; replaced only
// while no IO runs, by one refresh at a time.
std::atomic<VyAudioSharedMemory*> gShared{nullptr};
std::atomic<size_t> gSharedBytes{0};
std::atomic<bool> gRefreshing{false};
ClientSlot gClients[KClientSlots];
std::mutex gCreateMutex;  // held while a slot is made, never on the IO cycle

// Lowers the reader count in the shared ring but stops at zero. A client may have started while no
// ring was mapped and so was never counted; a plain subtraction at its stop could make the count
// negative. A failed exchange reloads seen, so the floor is tested again on each retry.
void decrementReaders(VyAudioSharedMemory* ring) {
    if (!ring) return;
    std::atomic_ref<int32_t> readers(ring->runningReaders);
    int32_t seen = readers.load();
    while (seen > 0 && !readers.compare_exchange_weak(seen, seen - 1)) {
    }
}

// Places a new reader one prebuffer behind the writer, so it has frames in hand at once. The
// comparison guards the unsigned subtraction: a writer that has produced no more than the
// prebuffer gives position 0 instead of wrapping round.
void startPosition(VyAudioSharedMemory* ring, uint64_t* position, uint64_t* epoch) {
    if (!ring) {
        *position = 0;
        *epoch = 0;
        return;
    }
    *epoch = vyLoad(ring->writerEpoch, std::memory_order_acquire);
    const uint64_t w = vyLoad(ring->writePosition, std::memory_order_acquire);
    *position = w > KVyAudioPrebufferFrames ? w - KVyAudioPrebufferFrames : 0;
}

ClientSlot* findSlot(uint32_t clientId) {
    for (ClientSlot& slot : gClients)
        if (slot.clientId.load(std::memory_order_acquire) == clientId) return &slot;
    return nullptr;
}

ClientSlot* clientSlot(uint32_t clientId, bool create) {
    // Both values are slot states, not clients: a search for 0 would match a free slot and hand it
    // out as this client's.
    if (clientId == 0 || clientId == KClaiming) return nullptr;
    if (ClientSlot* found = findSlot(clientId)) return found;
    if (!create) return nullptr;
    // Two threads making a slot for the same client (a start racing another
    // start or an add) must end with one slot: a slot being claimed does not
    // carry its client yet, so each would miss the other's and claim its
    // own, leaving a second running slot that no stop ever finds. Making
    // slots is serialised; finding one (the IO cycle) takes no lock.
    std::lock_guard<std::mutex> lock(gCreateMutex);
    // Looked up again under the lock, because another thread may have made this client's slot
    // after the first search missed it.
    if (ClientSlot* found = findSlot(clientId)) return found;
    for (ClientSlot& slot : gClients) {
        // Reset for each slot, since a failed exchange overwrites expected with the id it found
        // there.
        uint32_t expected = 0;
        if (!slot.clientId.compare_exchange_strong(expected, KClaiming, std::memory_order_acq_rel)) continue;
        slot.running.store(0);
        slot.waiting.store(0);
        slot.lastSample.store(0.f);
        uint64_t position, epoch;
        startPosition(gShared.load(std::memory_order_acquire), &position, &epoch);
        slot.readPosition.store(position);
        slot.epoch.store(epoch);
        slot.generation.fetch_add(1);
        // Published last, with release: a thread that finds the id through the acquire load in
        // findSlot also sees the fields set above.
        slot.clientId.store(clientId, std::memory_order_release);
        return &slot;
    }
    // All KClientSlots are taken; addClient and startIO report this as KUnspecified.
    return nullptr;
}

// Maps the ring again unless the current one is still in use, meaning its broker process exists or
// some client is running. If mapping fails, the old ring stays in place. A caller that finds a
// refresh under way returns at once and may go on with the previous mapping.
void refreshMapping() {
    if (gRefreshing.exchange(true, std::memory_order_acquire)) return;  // another thread is at it
    VyAudioSharedMemory* current = gShared.load(std::memory_order_acquire);
    bool keep = false;
    if (current) {
        const int32_t broker = vyLoad(current->brokerPid);
        keep = (broker > 0 && platform::ipc::processExists(broker)) || gRunning.load() != 0;
    }
    if (!keep) {
        char error[256];
        size_t bytes = 0;
        if (VyAudioSharedMemory* fresh =
                vyAudioMapSharedMemoryLength(0, &bytes, nullptr, error, sizeof(error))) {
            const size_t oldBytes = gSharedBytes.exchange(bytes);
            VyAudioSharedMemory* old = gShared.exchange(fresh, std::memory_order_acq_rel);
            // Released with the length it was mapped with, never the header's.
            if (old && old != fresh) vyAudioUnmapSharedMemory(old, oldBytes);
        }
    }
    gRefreshing.store(false, std::memory_order_release);
}

bool deviceCall(const void* driver, AudioObjectID device) {
    return isOurs(driver) && device == KDeviceObject;
}

}  // namespace

OSStatus initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
    if (!isOurs(driver)) return plugin::KBadObject;
    gHost = host;
    platform::audio::bindHostClock();
    uint32_t numerator = 1, denominator = 1;
    platform::audio::hostTimebase(&numerator, &denominator);
    // The timebase turns ticks into nanoseconds as ticks * numerator / denominator, so this is the
    // inverse. With 125/3 it gives 24,000,000 ticks per second, and the stale limit becomes
    // 18,000,000 ticks, three quarters of a second.
    const double ticksPerSecond = double(denominator) * 1e9 / double(numerator);
    gTicksPerFrame = ticksPerSecond / double(KVyAudioSampleRate);
    gStaleTicks = uint64_t(ticksPerSecond * 0.75);
    refreshMapping();
    // The count lives in shared memory and can outlast a process that ended without stopping its
    // clients, so it starts again from zero.
    if (VyAudioSharedMemory* ring = gShared.load(std::memory_order_acquire)) vyStore(ring->runningReaders, 0);
    return plugin::KNoError;
}

OSStatus addClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                   const AudioServerPlugInClientInfo* info) {
    if (!deviceCall(driver, device) || !info) return plugin::KBadObject;
    // Done before the slot is made, so that its start position comes from the ring now mapped.
    // startIO does not refresh.
    refreshMapping();
    return clientSlot(info->mClientID, true) ? plugin::KNoError : plugin::KUnspecified;
}

OSStatus removeClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                      const AudioServerPlugInClientInfo* info) {
    if (!deviceCall(driver, device) || !info) return plugin::KBadObject;
    ClientSlot* slot = clientSlot(info->mClientID, false);
    if (!slot) return plugin::KNoError;
    // A client removed while running is stopped here; the exchange makes sure that only one of
    // this and stopIO lowers the counts.
    if (slot->running.exchange(0) == 1) {
        gRunning.fetch_sub(1);
        decrementReaders(gShared.load(std::memory_order_acquire));
    }
    // Bumped before the slot is freed, so a doIO still under way for this client sees the change
    // and does not write its position back.
    slot->generation.fetch_add(1);
    slot->clientId.store(0, std::memory_order_release);
    return plugin::KNoError;
}

OSStatus startIO(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t clientId) {
    if (!deviceCall(driver, device)) return plugin::KBadObject;
    ClientSlot* slot = clientSlot(clientId, true);
    if (!slot) return plugin::KUnspecified;
    uint8_t idle = 0;
    // A second start of a running client succeeds without being counted twice or moving its read
    // position.
    if (!slot->running.compare_exchange_strong(idle, 1)) return plugin::KNoError;
    VyAudioSharedMemory* ring = gShared.load(std::memory_order_acquire);
    uint64_t position, epoch;
    startPosition(ring, &position, &epoch);
    slot->readPosition.store(position);
    slot->epoch.store(epoch);
    slot->waiting.store(0);
    slot->lastSample.store(0.f);
    // Only the first running client sets the clock's zero point; later ones join the same
    // timeline.
    if (gRunning.fetch_add(1) == 0) {
        gAnchorHost.store(platform::audio::hostTime());
        gSeed.fetch_add(1);
    }
    if (ring) std::atomic_ref<int32_t>(ring->runningReaders).fetch_add(1);
    return plugin::KNoError;
}

OSStatus stopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t clientId) {
    if (!deviceCall(driver, device)) return plugin::KBadObject;
    ClientSlot* slot = clientSlot(clientId, false);
    if (!slot || slot->running.exchange(0) != 1) return plugin::KIllegalOperation;
    gRunning.fetch_sub(1);
    decrementReaders(gShared.load(std::memory_order_acquire));
    return plugin::KNoError;
}

// Reports the latest whole period boundary since the anchor. For 1300 elapsed frames, floor(1300 /
// 512) is 2, so the sample time is 1024 and the host time is the anchor plus 1024 frames of ticks.
OSStatus zeroTime(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t, Float64* sampleTime,
                  uint64_t* hostTime, uint64_t* seed) {
    if (!deviceCall(driver, device) || !sampleTime || !hostTime || !seed) return plugin::KBadObject;
    const uint64_t seedNow = gSeed.load();
    const uint64_t anchor = gAnchorHost.load();
    double sample = 0;
    // The seed moves past 1 with the first anchor.
    if (seedNow > 1) {
        const uint64_t now = platform::audio::hostTime();
        const double elapsed = now > anchor ? double(now - anchor) / gTicksPerFrame : 0.0;
        sample = KZeroTimeStampPeriod * std::floor(elapsed / KZeroTimeStampPeriod);
    }
    *sampleTime = sample;
    *hostTime = seedNow > 1 ? anchor + uint64_t(gTicksPerFrame * sample) : 0;
    *seed = seedNow;
    return plugin::KNoError;
}

OSStatus willDo(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t, uint32_t operation,
                Boolean* willDoIt, Boolean* inPlace) {
    if (!deviceCall(driver, device)) return plugin::KBadObject;
    if (willDoIt) *willDoIt = operation == plugin::KOperationReadInput;
    if (inPlace) *inPlace = 1;
    return plugin::KNoError;
}

OSStatus beginEnd(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t, uint32_t, uint32_t,
                  const AudioServerPlugInIOCycleInfo*) {
    return deviceCall(driver, device) ? plugin::KNoError : plugin::KBadObject;
}

OSStatus doIO(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
              uint32_t clientId, uint32_t operation, uint32_t frames, const AudioServerPlugInIOCycleInfo*,
              void* mainBuffer, void*) {
    if (!deviceCall(driver, device) || stream != KStreamObject || !mainBuffer) return plugin::KBadObject;
    if (operation != plugin::KOperationReadInput) return plugin::KNoError;
    float* out = static_cast<float*>(mainBuffer);
    // Cleared first, so every early return and any frames past a fade-out are silence.
    std::memset(out, 0, size_t(frames) * sizeof(float));
    // Never creates a slot, which keeps the IO thread away from gCreateMutex.
    ClientSlot* slot = clientSlot(clientId, false);
    if (!slot) return plugin::KNoError;

    VyAudioSharedMemory* ring = gShared.load(std::memory_order_acquire);
    const bool live = ring && gStreamActive.load(std::memory_order_relaxed) != 0 &&
                      vyAudioWriterLive(ring, platform::audio::hostTime(), gStaleTicks);
    if (!live) {
        if (slot->waiting.exchange(1) == 1) return plugin::KNoError;
        // The first silent cycle ramps from the last sample down to zero.
        const uint32_t length = frames < KFadeFrames ? frames : KFadeFrames;
        const float last = slot->lastSample.load();
        for (uint32_t i = 0; i < length; ++i)
            out[i] = (1.0f - float(i + 1) / float(length)) * last;
        slot->lastSample.store(0.f);
        return plugin::KNoError;
    }

    // Taken before the position, which is then advanced in local copies, so that a slot removed or
    // reused during the read can be noticed at the end.
    const uint64_t generation = slot->generation.load(std::memory_order_acquire);
    uint64_t position = slot->readPosition.load();
    uint64_t epoch = slot->epoch.load();
    int resynced = 0;
    const unsigned n = vyAudioReadPacedFloatFrames(ring, &position, &epoch, out, frames, slot->waiting.load(),
                                                   KVyAudioPrebufferFrames, KVyAudioBacklogFrames, &resynced);
    const uint8_t wasWaiting = slot->waiting.exchange(n < frames ? 1 : 0);
    // Fades in after a gap or a jump in position to avoid a click: over 96 frames the first is
    // scaled by 1/96 and the last by 1.
    if (n > 0 && (resynced || wasWaiting)) {
        const uint32_t length = n < KFadeFrames ? n : KFadeFrames;
        for (uint32_t i = 0; i < length; ++i)
            out[i] *= float(i + 1) / float(length);
    }
    // The ring ran short, so the last value heard ramps to zero. With 512 frames wanted and 500
    // read, the ramp has 12 steps: out[500] is 11/12 of out[499] and out[511] is 0.
    if (n < frames) {
        const float from = n > 0 ? out[n - 1] : slot->lastSample.load();
        const uint32_t length = frames - n < KFadeFrames ? frames - n : KFadeFrames;
        for (uint32_t i = 0; i < length; ++i)
            out[n + i] = (1.0f - float(i + 1) / float(length)) * from;
    }
    // After a short read the output has already reached zero, so the next cycle must not ramp down
    // from an old sample.
    slot->lastSample.store(n == frames && frames > 0 ? out[frames - 1] : 0.f);
    if (slot->clientId.load(std::memory_order_acquire) == clientId &&
        slot->generation.load(std::memory_order_acquire) == generation) {
        slot->readPosition.store(position);
        slot->epoch.store(epoch);
    }
    return plugin::KNoError;
}

}  // namespace Tavro::remotemic
