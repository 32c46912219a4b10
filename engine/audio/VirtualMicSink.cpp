/*
 * Submits PCM blocks to the transport under a writer epoch, a nonzero number obtained from open()
 * or recover() that the submit, end and claim calls carry. begin() has to succeed before write()
 * has an effect; a stale answer in write() switches the sink to recovering, and blocks are dropped
 * until recoverLocked() gets a new epoch. begin(), write() and a recovery also try claimLocked(),
 * which spaces its own retries; a failed claim is recorded for diagnostics() and does not stop the
 * audio. Methods ending in Locked expect mMutex to be held.
 */
#include "engine/audio/VirtualMicSink.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace Tavro {
namespace {

constexpr const char* KTransportUnavailable = "Remote Mic transport is unavailable";
constexpr const char* KOutputUnavailable = "Remote Mic output is unavailable";
constexpr const char* KFormatText = "Remote Mic requires 48000 Hz mono PCM16 in 480-sample blocks";
constexpr const char* KAlreadyOpen = "Remote Mic already has an open writer";
constexpr const char* KOpenThrew = "Remote Mic transport threw during open";
constexpr const char* KEpochZero = "Remote Mic transport returned writer epoch zero";
constexpr const char* KClaimThrew = "default input controller threw during claim";
constexpr const char* KEpochNotFollowed =
    "default input ownership could not follow the recovered writer epoch";
constexpr const char* KSelectionUnavailable = "default input selection is unavailable";
constexpr int64_t KNsPerMs = 1000000;

int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void setText(std::string* out, const char* text) {
    if (out) out->assign(text);
}

// The transport's support kinds 1..9 as availability faults.
RemoteAudioSink::AvailabilityFault faultOfKind(uint8_t kind) {
    // Indexed by kind - 1, so kind 5 gives 2, kind 7 gives 3 and kind 8 gives 0. A kind outside
    // the table, such as 0, gives 1.
    static constexpr RemoteAudioSink::AvailabilityFault KTable[] = {1, 1, 1, 1, 2, 2, 3, 0, 1};
    return kind >= 1 && kind <= 9 ? KTable[kind - 1] : 1;
}

}  // namespace

// defaultInput is kept as a raw pointer and must outlive the sink, as the destructor may still
// call release() on it.
VirtualMicSink::VirtualMicSink(std::shared_ptr<IVirtualMicTransport> transport,
                               IDefaultInputController* defaultInput, Clock clock,
                               std::shared_ptr<VirtualMicAvailability> availability)
    : mTransport(std::move(transport)),
      mDefaultInput(defaultInput),
      mClock(clock ? std::move(clock) : Clock(&steadyNow)),
      mAvailability(std::move(availability)) {}

VirtualMicSink::~VirtualMicSink() {
    std::lock_guard lock(mMutex);
    // A session left open is closed here, so the transport and the default input are let go
    // without an explicit end().
    endLocked();
}

// The transport is fixed at construction; its support check (a broker
// ping) runs without the sink's mutex, so that the worker's writes never
// wait for it.
VirtualMicSupport VirtualMicSink::support() const {
    // Without an availability thread mTransport is dereferenced, so callers check it for null
    // first.
    return mAvailability ? mAvailability->latest() : mTransport->support();
}

bool VirtualMicSink::available(std::string* reason) const {
    return availability(reason, nullptr);
}

// Asked of the transport afresh: the worker asks why a begin failed, and
// the last answer of the availability thread may predate that failure (a
// refused writer map).
RemoteAudioSink::AvailabilityFault VirtualMicSink::availabilityFault() const {
    if (!mTransport) return 1;
    return faultOfKind(mTransport->support().kind);
}

bool VirtualMicSink::availability(std::string* reason, AvailabilityFault* fault) const {
    if (!mTransport) {
        setText(reason, KTransportUnavailable);
        if (fault) *fault = 1;
        return false;
    }
    const VirtualMicSupport answer = support();
    // Kinds 3 to 5 count as available. *fault is left untouched then, so it has meaning only after
    // a false return.
    if (answer.kind >= 3 && answer.kind <= 5) {
        if (reason) reason->clear();
        return true;
    }
    if (reason) *reason = answer.message.empty() ? std::string(KOutputUnavailable) : answer.message;
    if (fault) *fault = faultOfKind(answer.kind);
    return false;
}

bool VirtualMicSink::begin(uint32_t sampleRate, uint8_t channels, std::string* error) {
    std::lock_guard lock(mMutex);
    // A default-constructed format holds the one accepted rate and channel count. The checks down
    // to the epoch test return before any session state changes.
    const VirtualMicFormat format;
    if (sampleRate != format.sampleRate || channels != format.channels) {
        setText(error, KFormatText);
        return false;
    }
    if (!mTransport) {
        setText(error, KTransportUnavailable);
        return false;
    }
    if (mOpen) {
        setText(error, KAlreadyOpen);
        return false;
    }
    uint64_t epoch = 0;
    std::string text;
    try {
        if (!mTransport->open(format, &epoch, &text)) {
            if (error) *error = text;
            return false;
        }
    } catch (...) {
        setText(error, KOpenThrew);
        return false;
    }
    // Zero stands for no writer elsewhere: claimLocked() refuses it and endLocked() skips the
    // transport's end() for it.
    if (epoch == 0) {
        setText(error, KEpochZero);
        return false;
    }
    // Each session starts with the shortest back-offs and no cached endpoint. mDroppedBlocks and
    // mRecoveries are not reset, so they count across sessions.
    mWriterEpoch = epoch;
    mStaleEpoch = 0;
    mNextRecoverAt = 0;
    mRecoverBackoffMs = KRecoverBackoffMs;
    mNextClaimAt = 0;
    mClaimBackoffMs = KClaimBackoffMs;
    mEndpoint = VirtualMicEndpointIdentity{};
    mDefaultStatus = DefaultInputStatus{};
    mOpen = true;
    mFirstBlock = true;
    mRecovering = false;
    mDefaultClaimed = false;
    if (mDefaultInput) {
        mDefaultStatus = mDefaultInput->status();
        if (mDefaultStatus.control == IDefaultInputController::KClaimable) {
            // A throw here becomes a recorded failure and begin() still succeeds, because blocks
            // can be written without the default input.
            try {
                claimLocked(mClock());
            } catch (...) {
                recordFailureLocked(DefaultInputState::Faulted, KClaimThrew);
            }
        }
    }
    if (error) error->clear();
    return true;
}

void VirtualMicSink::write(const int16_t* samples, uint32_t count, uint64_t timestamp) {
    std::lock_guard lock(mMutex);
    if (!mOpen) return;
    // A block of the wrong size or without samples counts as dropped; blocks written while closed
    // are not counted.
    if (count != VirtualMicFormat{}.blockFrames || !samples || !mTransport) {
        ++mDroppedBlocks;
        return;
    }
    try {
        const int64_t now = mClock();
        if (mRecovering) {
            mQueuedBlocks = KDepthUnknown;
            ++mDroppedBlocks;
            // This block is lost even if the recovery succeeds; the next one is the first
            // submitted under the new epoch.
            if (now >= mNextRecoverAt) recoverLocked(now);
            return;
        }
        // Retries a failed claim from the block flow; until mNextClaimAt is reached the call
        // returns at once.
        if (!mDefaultClaimed) claimLocked(now);
        const uint8_t answer = mTransport->submit(mWriterEpoch, samples, count, timestamp,
                                                  mFirstBlock ? KDiscontinuity : SubmitFlags(0), nullptr);
        if (answer == KSubmitAccepted) {
            // Cleared only on acceptance, so a refused first block hands its discontinuity flag on
            // to the next block.
            mFirstBlock = false;
            mQueuedBlocks = mTransport->queuedBlocks();
            return;
        }
        mQueuedBlocks = KDepthUnknown;
        ++mDroppedBlocks;
        // Only a stale answer starts recovery, with the first attempt made at once. After another
        // refusal the next block is submitted as usual.
        if (answer == KSubmitStale) {
            mRecovering = true;
            mStaleEpoch = mWriterEpoch;
            mNextRecoverAt = now;
            recoverLocked(now);
        }
    } catch (...) {
        ++mDroppedBlocks;
    }
}

void VirtualMicSink::recoverLocked(int64_t now) {
    uint64_t fresh = 0;
    bool recovered = false;
    try {
        // A zero epoch, or the stale one handed back, counts as failure even when recover()
        // returns true.
        recovered = mTransport->recover(mStaleEpoch, &fresh, nullptr) && fresh != 0 && fresh != mStaleEpoch;
    } catch (...) {
        recovered = false;
    }
    if (!recovered) {
        // Successive failures wait 100, 200, 400, 800, 1600 and then 2000 ms; a success goes back
        // to 100.
        mNextRecoverAt = now + mRecoverBackoffMs * KNsPerMs;
        mRecoverBackoffMs = std::min(mRecoverBackoffMs * 2, KRecoverBackoffMaxMs);
        return;
    }
    const uint64_t old = mWriterEpoch;
    mWriterEpoch = fresh;
    mStaleEpoch = 0;
    mNextRecoverAt = 0;
    mRecoverBackoffMs = KRecoverBackoffMs;
    mRecovering = false;
    mFirstBlock = true;
    ++mRecoveries;
    // The claim was made under the old epoch, so the controller is asked to move it. If it can't,
    // the claim is released under the old epoch and made anew below.
    if (mDefaultClaimed && mDefaultInput && !mDefaultInput->updateWriterEpoch(old, fresh)) {
        mDefaultInput->release(old);
        mDefaultClaimed = false;
        recordFailureLocked(DefaultInputState::Faulted, KEpochNotFollowed);
        mNextClaimAt = now;
    }
    if (!mDefaultClaimed) {
        // Lifts a pending claim wait, since the epoch is new. mClaimBackoffMs keeps its value, so
        // another failure still waits the longer time.
        mNextClaimAt = now;
        claimLocked(now);
    }
}

void VirtualMicSink::claimLocked(int64_t now) {
    // control comes from the last stored status, so a controller that stops being claimable also
    // stops the retries.
    if (!mDefaultInput || mDefaultClaimed || mDefaultStatus.control != IDefaultInputController::KClaimable ||
        mWriterEpoch == 0 || now < mNextClaimAt)
        return;
    const auto backOff = [&] {
        // Failed claims wait 1000, 2000, 4000 and then 5000 ms.
        mNextClaimAt = now + mClaimBackoffMs * KNsPerMs;
        mClaimBackoffMs = std::min(mClaimBackoffMs * 2, KClaimBackoffMaxMs);
    };
    // The identity is kept once fetched, so later retries in the session skip this query.
    if (!mEndpoint.valid()) {
        std::string text;
        VirtualMicEndpointIdentity identity;
        const bool fetched = mTransport && mTransport->endpointIdentity(&identity, &text);
        if (!fetched || !identity.valid()) {
            recordFailureLocked(DefaultInputState::EndpointMissing, text);
            backOff();
            return;
        }
        mEndpoint = std::move(identity);
    }
    // Taken before status() replaces mDefaultStatus, to tell below whether the controller counted
    // this failure itself.
    const uint64_t failuresBefore = mDefaultStatus.failures;
    std::string text;
    bool claimed = false;
    try {
        claimed = mDefaultInput->claim(mEndpoint, mWriterEpoch, &text);
    } catch (...) {
        recordFailureLocked(DefaultInputState::Faulted, KClaimThrew);
        backOff();
        return;
    }
    mDefaultStatus = mDefaultInput->status();
    if (claimed) {
        mDefaultClaimed = true;
        mNextClaimAt = 0;
        mClaimBackoffMs = KClaimBackoffMs;
        return;
    }
    // A refusal raises the count by at least one: with 4 before, a reported 4 becomes 5, while a
    // reported 5 stays. Missing state and detail are filled in likewise.
    if (mDefaultStatus.failures <= failuresBefore) mDefaultStatus.failures = failuresBefore + 1;
    if (mDefaultStatus.state == 0) mDefaultStatus.state = uint8_t(DefaultInputState::Unavailable);
    if (mDefaultStatus.detail.empty()) mDefaultStatus.detail = text.empty() ? KSelectionUnavailable : text;
    backOff();
}

// Leaves control and roleMask as they were, so a claimable controller is tried again after the
// back-off.
void VirtualMicSink::recordFailureLocked(DefaultInputState state, const std::string& text) {
    mDefaultStatus.state = uint8_t(state);
    ++mDefaultStatus.failures;
    mDefaultStatus.detail = text.empty() ? std::string(KSelectionUnavailable) : text;
}

void VirtualMicSink::end() {
    std::lock_guard lock(mMutex);
    endLocked();
}

void VirtualMicSink::endLocked() {
    if (!mOpen) return;
    // Saved before the fields are zeroed, because end() and release() below still need it.
    const uint64_t epoch = mRecovering ? mStaleEpoch : mWriterEpoch;
    mOpen = false;
    mRecovering = false;
    mQueuedBlocks = KDepthUnknown;
    mWriterEpoch = 0;
    mStaleEpoch = 0;
    mNextRecoverAt = 0;
    mNextClaimAt = 0;
    mRecoverBackoffMs = KRecoverBackoffMs;
    mClaimBackoffMs = KClaimBackoffMs;
    mFirstBlock = true;
    // The state is already closed here, so a throw can't leave the sink half open. Separate try
    // blocks let the default input be released even when the transport's end() throws.
    if (mTransport && epoch != 0) {
        try {
            mTransport->end(epoch, nullptr);
        } catch (...) {
        }
    }
    if (mDefaultClaimed && mDefaultInput) {
        try {
            mDefaultInput->release(epoch);
            mDefaultStatus = mDefaultInput->status();
        } catch (...) {
        }
    }
    mDefaultClaimed = false;
}

// The default-input poll and status wait for the default-input client's
// thread and the transport's figures take its lock: all of it runs without
// the sink's mutex, which is held only to read and store the sink's own
// state, so that the worker's writes never wait for it.
RemoteAudioSink::Diagnostics VirtualMicSink::diagnostics() const {
    Diagnostics d;
    uint64_t epoch = 0;
    {
        std::lock_guard lock(mMutex);
        // An epoch left at zero means no claim is held, and the poll is skipped.
        if (mOpen && mDefaultInput && mDefaultClaimed) epoch = mWriterEpoch;
    }
    try {
        if (epoch != 0) {
            mDefaultInput->poll(epoch);
            const DefaultInputStatus status = mDefaultInput->status();
            std::lock_guard lock(mMutex);
            // A status that still belongs to the claim it was polled for.
            if (mOpen && mDefaultClaimed && mWriterEpoch == epoch) mDefaultStatus = status;
        }
        if (mTransport) d.transport = mTransport->stats();
    } catch (...) {
    }
    std::lock_guard lock(mMutex);
    if (mTransport) {
        // The transport's figure gets the sink's recoveries added, while d.recoveries below
        // reports the sink's alone.
        d.transport.recoveries += mRecoveries;
        d.deviceUnderrunFrames = d.transport.underrunFrames;
        d.activeReaders = d.transport.activeReaders;
    }
    d.droppedBlocks = mDroppedBlocks;
    d.recoveries = mRecoveries;
    d.defaultInputState = mDefaultStatus.state;
    d.defaultRoleMask = uint8_t(mDefaultStatus.roleMask & 0xFF);
    d.defaultInputFailures = mDefaultStatus.failures;
    d.defaultInputDetail = mDefaultStatus.detail;
    d.defaultInput = mDefaultStatus;
    return d;
}

uint32_t VirtualMicSink::activeReaders() const {
    return mTransport ? mTransport->activeReaders() : 0;
}

uint32_t VirtualMicSink::deviceQueuedBlocks() const {
    std::lock_guard lock(mMutex);
    // The depth read after the last accepted block, not a fresh query; it is unknown after a
    // refusal, during recovery and while closed.
    return mOpen ? mQueuedBlocks : KDepthUnknown;
}

}  // namespace Tavro
