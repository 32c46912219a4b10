/*
 * Accepts microphone frames from one owning session at a time and queues them for the playout
 * worker's thread. A session gets a generation from offer, claims the stream with start, feeds it
 * through frame and gives it up through stop or release; stateLock guards this state. A diagnostic
 * capture can run beside a playing stream: startDiagnostic, stopDiagnostic, diagnosticChunk and
 * finishDiagnostic take one recorder from recording through uploading to saved. Where locks nest
 * here, stateLock or mOutputLock is taken before the recorder's own lock.
 */
#include "engine/audio/RemoteMicEngine.h"

#include "engine/audio/EchoReferenceRing.h"
#include "engine/audio/RemoteMicDiagnosticRecorder.h"
#include "engine/audio/RemoteMicWorker.h"
#include "engine/audio/VoiceProcessor.h"
#include "engine/base/EngineLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <opus/opus.h>
#include <stdexcept>

namespace Tavro {
namespace {

constexpr uint32_t KProcessedRate = 48000;
// 480 samples at 48 kHz last 10 ms, the length the queue arithmetic below gives to one packet.
constexpr uint32_t KSamplesPerProcessedFrame = 480;
constexpr int64_t KPauseNs = 1000000000;  // a longer pause between frames resyncs
// Up to this many missing frames are replaced by placeholders; a longer loss empties the queue and
// resets the decoder instead.
constexpr uint32_t KMaxMissingFilled = 10;

// Swallows whatever the callback throws, because it also runs in the destructor, where an escaping
// exception would end the process. An empty function is skipped.
void callQuietly(const std::function<void()>& release) {
    if (!release) return;
    try {
        release();
    } catch (...) {
    }
}

// The stream fault for a sink's AvailabilityFault.
uint8_t faultFor(RemoteAudioSink::AvailabilityFault fault) {
    // Sink faults 1 to 4 move up by two, so 2 becomes 4, while 0 becomes 1. A value not listed is
    // reported like sink fault 1.
    switch (fault) {
        case 0:
            return 1;
        case 1:
            return 3;
        case 2:
            return 4;
        case 3:
            return 5;
        case 4:
            return 6;
        default:
            return 3;
    }
}

}  // namespace

uint8_t remoteMicFaultFor(RemoteAudioSink::AvailabilityFault fault) {
    return faultFor(fault);
}

// The canceller's clock callback holds a plain pointer taken from mClock, so mClock has to be
// initialised before mCanceller and outlive its use. The constructor returns after the worker has
// reported its scheduling, not as soon as the thread exists.
RemoteMicEngine::RemoteMicEngine(std::shared_ptr<RemoteAudioSink> sink,
                                 std::unique_ptr<IEchoReferenceSource> echoReference,
                                 std::unique_ptr<ILocalInputSource> localInput,
                                 std::shared_ptr<EngineClock> clock, EchoProcessorFactory echoFactory)
    : mSink(std::move(sink)),
      mEchoReference(std::move(echoReference)),
      mLocalInput(std::move(localInput)),
      mClock(clock ? std::move(clock) : EngineClock::system()),
      mCanceller(std::move(echoFactory), [c = mClock.get()] { return c->nowNs(); }) {
    mCanceller.setEnabled(false);  // switched on by the option or the tray command
    // Without a supported reference source mRing stays null.
    if (mEchoReference && mEchoReference->supported()) mRing = std::make_shared<EchoReferenceRing>();
    mLastPacketNs = mClock->nowNs();
    mWorker = std::make_unique<Worker>(*this);
    // The worker first asks for real-time scheduling; the line saying what
    // it got is written here, so that it keeps its place among the start-up
    // lines.
    std::promise<platform::sys::AudioScheduling> scheduled;
    // The thread gets the promise by reference to this stack frame. The get() below waits for the
    // worker's report, which keeps the constructor from returning before the promise has been
    // fulfilled.
    std::future<platform::sys::AudioScheduling> got = scheduled.get_future();
    try {
        mThread = std::thread([this, &scheduled] { mWorker->run(&scheduled); });
    } catch (const std::system_error&) {
        // The destructor does not run for an object whose constructor throws, and no thread exists
        // to join at this point.
        throw std::runtime_error("thread constructor failed");
    }
    logOut("[remote-mic] playout worker scheduling: " + got.get().describe());
}

// Shuts down in a fixed order: the stream and capture are detached under stateLock, the capture is
// saved without it, the worker is woken and joined, and then the sources and the sink are stopped.
// Stopping them earlier would take them away while the worker may still be running.
RemoteMicEngine::~RemoteMicEngine() {
    std::shared_ptr<RemoteMicDiagnosticRecorder> recorder;
    std::function<void()> tapRelease;
    {
        std::lock_guard<Lock> lock(stateLock);
        mStopping = true;
        clearOwnerLocked();
        recorder = takeCaptureLocked(&tapRelease);
    }
    callQuietly(tapRelease);
    abortCapture(recorder, "server shutdown");
    // Both waits are broken, the one on the condition and the one on the clock; a worker left
    // sleeping in either would hold up the join.
    wake.notify_all();
    mClock->interrupt();
    if (mThread.joinable()) mThread.join();
    if (mEchoReference) mEchoReference->stop();
    if (mLocalInput) mLocalInput->stop();
    if (mSink) {
        std::lock_guard<Lock> output(mOutputLock);
        mSink->end();
    }
    if (mTailDecoder) opus_decoder_destroy(mTailDecoder);
}

// Keeps the newest KCallLogLines lines by dropping the oldest before adding one; the caller holds
// stateLock.
void RemoteMicEngine::noteLocked(std::string line) {
    if (mCalls.size() >= KCallLogLines) mCalls.pop_front();
    mCalls.push_back(std::move(line));
}

std::vector<std::string> RemoteMicEngine::calls() const {
    std::lock_guard<Lock> lock(stateLock);
    return std::vector<std::string>(mCalls.begin(), mCalls.end());
}

RemoteMicEngine::FrameRecord RemoteMicEngine::lastFrame() const {
    std::lock_guard<Lock> lock(stateLock);
    return mLastFrame;
}

// Builds an answer for the generation the caller names, which need not be the current one. The
// queue length is filled in on request and is 0 otherwise, so refusals for somebody else's stream
// do not reveal this one's queue.
Audio::Status RemoteMicEngine::statusLocked(uint32_t generation, uint8_t state, uint8_t fault,
                                            bool withQueue) const {
    Audio::Status s;
    s.generation = generation;
    s.state = state;
    s.fault = fault;
    s.queuedMs = withQueue ? mQueuedMs.load(std::memory_order_relaxed) : 0;
    return s;
}

// Bit 0x10 of the hello flags asks for levelling. The choice is stored with the offer, and start
// looks it up again by generation, so the client does not repeat it.
Audio::ServerOffer RemoteMicEngine::offer(const void* session, uint32_t helloFlags) {
    std::lock_guard<Lock> lock(stateLock);
    Audio::ServerOffer o;
    const bool levelling = (helloFlags & 0x10u) != 0;
    o.generation = mOffers.offer(session, levelling);
    o.flags = levelling ? 1 : 0;
    noteLocked("offer capabilities=" + std::to_string(helloFlags) +
               " generation=" + std::to_string(o.generation));
    return o;
}

// Claims the stream in two steps, because the sink's check may block: the owner is examined under
// stateLock, the lock is dropped for the check, and the owner is examined again before anything is
// changed. A repeated start from the owner is answered with the present state and does not restart
// the stream.
Audio::Status RemoteMicEngine::start(const void* session, uint32_t generation) {
    std::unique_lock<Lock> output(mOutputLock, std::try_to_lock);
    std::unique_lock<Lock> lock(stateLock);
    noteLocked("start generation=" + std::to_string(generation));
    const auto ownedAnswer = [&]() -> Audio::Status {
        if (mOwner != session)
            return statusLocked(generation, Audio::KStateStopped, Audio::KFaultOtherOwner, false);
        if (generation != mGeneration)
            return statusLocked(generation, Audio::KStateRefused, Audio::KFaultInvalid, false);
        const bool playing = mStreamState == 1;
        // This answer already says that the stream plays, so frame need not announce it again.
        if (playing) mAnnouncePlaying = false;
        return statusLocked(generation, playing ? Audio::KStatePlaying : Audio::KStateStarted,
                            Audio::KFaultNone, true);
    };
    // A stream that was ended for this session and generation is refused with the fault that ended
    // it, rather than started anew.
    if (mEndedOwner == session && mEndedGeneration == generation)
        return statusLocked(generation, Audio::KStateRefused, mEndedFault, false);
    if (mOwner) return ownedAnswer();
    lock.unlock();
    // When the output is busy the availability check is skipped and the start goes ahead without
    // it.
    if (output.owns_lock()) {
        // The sink answers without the output lock: its check may wait for
        // the broker, and the worker must not wait with it.
        output.unlock();
        if (!mSink) return statusLocked(generation, Audio::KStateRefused, Audio::KFaultUnavailable, false);
        std::string reason;
        RemoteAudioSink::AvailabilityFault fault = 1;
        if (!mSink->availability(&reason, &fault))
            return statusLocked(generation, Audio::KStateRefused, faultFor(fault), false);
    }
    lock.lock();
    // Another session may have claimed the stream, or the destructor begun, while stateLock was
    // released, so both conditions are tested again here.
    if (mOwner) return ownedAnswer();
    if (mStopping) return statusLocked(generation, Audio::KStateRefused, Audio::KFaultUnavailable, false);
    int error = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(int(KProcessedRate), 1, &error);
    if (error != OPUS_OK || decoder == nullptr) {
        if (decoder) opus_decoder_destroy(decoder);
        return statusLocked(generation, Audio::KStateRefused, Audio::KFaultNoDecoder, false);
    }
    // Nothing of the stream was changed before this point, so the refusals above leave the engine
    // without an owner and able to take another start.
    mDecoder = decoder;
    mOwner = session;
    mGeneration = generation;
    mLevelling = mOffers.levellingOf(generation);
    mLevellingRequested.store(mLevelling, std::memory_order_relaxed);
    mPackets.clear();
    mStreamState = 0;
    // With mHaveLast false the first frame is accepted whatever its sequence, and with mPrimed
    // false the queue must reach its threshold again.
    mPrimed = mAnnouncePlaying = mHaveLast = mPendingDiscontinuity = mRebufferRequested = false;
    mResetPending = true;
    mJitter.reset();
    mTargetMs.store(120, std::memory_order_relaxed);
    mLastPacketNs = mClock->nowNs();
    mQueuedMs.store(0, std::memory_order_relaxed);
    mPlayingGeneration.store(0, std::memory_order_relaxed);
    wake.notify_all();
    return statusLocked(generation, Audio::KStateStarted, Audio::KFaultNone, false);
}

// Clears the decoder's history but keeps the allocated decoder; the caller holds stateLock.
// Without a decoder it does nothing.
void RemoteMicEngine::resetDecoderLocked() {
    if (mDecoder) opus_decoder_ctl(mDecoder, OPUS_RESET_STATE);
}

// Checks who sent the frame, then its size, then its place in the sequence, and only then queues
// it. A late frame may fill its placeholder, a repeated one is counted and discarded, and a gap is
// filled or leads to a flush. result.reply is set when the client must be told something, so an
// ordinary accepted frame has no answer.
RemoteMicEngine::FrameResult RemoteMicEngine::frame(const void* session, uint16_t flags,
                                                    const Audio::FrameHeader& header, const uint8_t* payload,
                                                    size_t payloadBytes) {
    FrameResult result;
    result.status.levelCdbfs = Audio::KSilentLevelCdb;
    std::unique_lock<Lock> lock(stateLock);
    mLastFrame = FrameRecord{mLastFrame.count + 1, header.generation, header.sequence, flags, payloadBytes};
    if (mEndedOwner == session && mEndedGeneration == header.generation) {
        result.reply = true;
        result.status = statusLocked(header.generation, Audio::KStateRefused, mEndedFault, false);
        // The fault that ended the stream is delivered to one frame and then forgotten; later
        // frames go through the ordinary owner check.
        mEndedOwner = nullptr;
        mEndedGeneration = 0;
        mEndedFault = 0;
        return result;
    }
    if (!mOwner || mOwner != session || header.generation != mGeneration || !mDecoder) {
        result.reply = true;
        // With no stream at all the state is stopped; with a stream that this frame does not fit
        // it is refused, and the fault tells a foreign session from a wrong generation.
        const uint8_t state = !mOwner ? Audio::KStateStopped : Audio::KStateRefused;
        const uint8_t fault = !mOwner             ? Audio::KFaultNoStream
                              : mOwner != session ? Audio::KFaultOtherOwner
                                                  : Audio::KFaultInvalid;
        result.status = statusLocked(header.generation, state, fault, false);
        return result;
    }
    if (payload == nullptr || payloadBytes == 0 || payloadBytes > Audio::FrameHeader::KMaxPacket) {
        // The session checks the length; a frame without payload is not queued.
        result.reply = true;
        result.status = statusLocked(mGeneration, Audio::KStateRefused, Audio::KFaultInvalid, true);
        return result;
    }
    const int64_t now = mClock->nowNs();
    // Must come before the pending flag is read: resyncLocked sets that flag, and this frame is
    // the one that has to carry it. It also clears mHaveLast, so the sequence tests below are
    // skipped.
    if (mHaveLast && now - mLastArrivalNs > KPauseNs) resyncLocked();
    bool discontinuity = (flags & 1u) != 0 || mPendingDiscontinuity;
    mPendingDiscontinuity = false;
    // Bit 1 marks a deliberate break in the client's stream. Old packets, decoder history and
    // jitter measurements are dropped, and the sequence number may jump either way because it is
    // not compared.
    if (flags & 1u) {
        mPackets.clear();
        resetDecoderLocked();
        mResetPending = true;
        mJitter.reset();
        mTargetMs.store(120, std::memory_order_relaxed);
    } else if (mHaveLast) {
        // Taken as a signed 32-bit difference, so the order survives wraparound: sequence 1 after
        // 4294967295 gives 2, a step forward with one frame missing.
        const int32_t d = int32_t(header.sequence - mLastSequence);
        // Not newer than the last frame. If its placeholder is still queued the payload goes in
        // there and keeps its place in the order; the last-frame fields stay as they are, since
        // they describe the newest frame.
        if (d <= 0) {
            for (size_t i = 0; i < mPackets.size(); ++i) {
                MicPacket& p = mPackets[i];
                if (p.header.sequence != header.sequence) continue;
                // The slot already holds a payload, so this is a repeat and is counted below.
                if (!p.placeholder()) break;
                p.flags = flags;
                p.header = header;
                std::memcpy(p.payload.data(), payload, payloadBytes);
                p.payloadSize = uint16_t(payloadBytes);
                p.arrivalNs = now;
                lateFilled.fetch_add(1, std::memory_order_relaxed);
                result.accepted = true;
                return result;
            }
            duplicates.fetch_add(1, std::memory_order_relaxed);
            return result;
        }
        // A newer sequence must also carry a later media time. The unsigned subtraction further
        // down depends on this, as an earlier time would wrap to a huge value.
        if (header.mediaTimestamp <= mLastMediaTimestamp) {
            result.reply = true;
            result.status = statusLocked(mGeneration, Audio::KStateRefused, Audio::KFaultInvalid, true);
            return result;
        }
        const double arrivalMs = double(now - mLastArrivalNs) / 1e6;
        // The counters overlap: a gap of 250 ms adds to gaps100 and gaps200 and prints the line,
        // but does not reach gaps400. The clamp keeps the conversion to 32 bits in range.
        const uint32_t gap = uint32_t(std::clamp(arrivalMs, 0.0, 1000000.0));
        if (gap >= 100) gaps100.fetch_add(1, std::memory_order_relaxed);
        if (gap >= 150)
            std::cerr << "MIC_GAP " << gap << " ms before sequence " << header.sequence << std::endl;
        if (gap >= 200) gaps200.fetch_add(1, std::memory_order_relaxed);
        if (gap >= 400) gaps400.fetch_add(1, std::memory_order_relaxed);
        uint32_t seen = maxGapMs.load(std::memory_order_relaxed);
        // Raises the stored maximum without a lock. A failed exchange reloads seen, so the loop
        // ends as soon as the stored value is at least this gap.
        while (gap > seen && !maxGapMs.compare_exchange_weak(seen, gap, std::memory_order_relaxed)) {
        }
        // Media time counts 48 kHz samples, 48 to the millisecond: a step of 960 is 20 ms. The
        // jitter estimate compares this with the time between arrivals.
        const double mediaMs = double(header.mediaTimestamp - mLastMediaTimestamp) / 48.0;
        mTargetMs.store(mJitter.observe(arrivalMs, mediaMs), std::memory_order_relaxed);
        // After sequence 100, frame 104 gives d = 4 and 3 missing, so placeholders 101 to 103 are
        // queued. Frame 112 gives 11 missing, which is over the limit and flushes the queue.
        const uint32_t missing = uint32_t(d) - 1;
        if (missing > KMaxMissingFilled) {
            mPackets.clear();
            resetDecoderLocked();
            mResetPending = true;
            discontinuity = true;
        } else {
            for (uint32_t i = 1; i <= missing; ++i) {
                if (mPackets.size() >= PacketQueue::KCapacity) {
                    mPackets.popFront();
                    dropped.fetch_add(1, std::memory_order_relaxed);
                }
                MicPacket& p = mPackets.pushBack();
                p.flags = 0;
                p.header = Audio::FrameHeader{};
                p.header.generation = mGeneration;
                p.header.sequence = mLastSequence + i;
                // Each placeholder lies 480 samples, or 10 ms, after the one before it, counted
                // from the last real frame.
                p.header.mediaTimestamp = mLastMediaTimestamp + 480ull * i;
                p.header.clientRmsCdbfs = p.header.clientPeakCdbfs = Audio::KSilentLevelCdb;
                // A placeholder has no payload. It counts as dropped at once, and a late arrival
                // that fills it is counted in lateFilled without taking that back.
                p.payloadSize = 0;
                p.arrivalNs = 0;
                p.discontinuity = false;
                dropped.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    mHaveLast = true;
    mLastSequence = header.sequence;
    mLastMediaTimestamp = header.mediaTimestamp;
    mLastArrivalNs = now;
    // A full queue loses its oldest packet, so the delay stays bounded and the newest speech is
    // kept.
    while (mPackets.size() >= PacketQueue::KCapacity) {
        mPackets.popFront();
        dropped.fetch_add(1, std::memory_order_relaxed);
    }
    MicPacket& p = mPackets.pushBack();
    p.flags = flags;
    p.header = header;
    // The copy stays within the packet's buffer because payloadBytes was checked against
    // KMaxPacket near the top.
    std::memcpy(p.payload.data(), payload, payloadBytes);
    p.payloadSize = uint16_t(payloadBytes);
    p.arrivalNs = now;
    p.discontinuity = discontinuity;
    received.fetch_add(1, std::memory_order_relaxed);
    mLastPacketNs = now;
    // Counts 10 ms for each queued packet, placeholders included, and stops at 1000: 12 packets
    // report 120.
    mQueuedMs.store(uint16_t(std::min<size_t>(10 * mPackets.size(), 1000)), std::memory_order_relaxed);
    const uint16_t target = std::max(mTargetMs.load(std::memory_order_relaxed),
                                     mEchoExtraTargetMs.load(std::memory_order_relaxed));
    result.accepted = true;
    // The first frame accepted after playback began carries the news to the client; clearing the
    // flag makes it a single announcement.
    if (mStreamState == 1 && mAnnouncePlaying) {
        mAnnouncePlaying = false;
        result.reply = true;
        result.status = statusLocked(mGeneration, Audio::KStatePlaying, Audio::KFaultNone, true);
    } else if (mStreamState == 0 && !mPrimed) {
        // The target rounded up to whole 10 ms packets, with a floor of three: 120 ms needs 12
        // packets, 125 ms needs 13, and 20 ms still needs 3.
        const size_t threshold = std::max<size_t>(3, (size_t(target) + 9) / 10);
        if (mPackets.size() >= threshold) mPrimed = true;
    }
    // Unlocked before the notification, so the woken worker does not run straight into a held
    // lock.
    lock.unlock();
    wake.notify_one();
    return result;
}

// Returns the engine to having no stream; the caller holds stateLock. It destroys mDecoder and
// zeroes mGeneration, so a tail that should still be played has to be set aside with
// keepTailLocked first.
void RemoteMicEngine::clearOwnerLocked() {
    mPlayingGeneration.store(0, std::memory_order_relaxed);
    mOwner = nullptr;
    mGeneration = 0;
    mLevelling = false;
    mLevellingRequested.store(false, std::memory_order_relaxed);
    mStreamState = 0;
    mPrimed = mAnnouncePlaying = false;
    mResetPending = true;
    mHaveLast = false;
    mJitter.reset();
    mTargetMs.store(120, std::memory_order_relaxed);
    mPackets.clear();
    mQueuedMs.store(0, std::memory_order_relaxed);
    mPendingDiscontinuity = mRebufferRequested = false;
    if (mDecoder) opus_decoder_destroy(mDecoder);
    mDecoder = nullptr;
}

void RemoteMicEngine::keepTailLocked() {
    // The queues swap storage: nothing is copied or allocated.
    std::swap(mTail, mPackets);
    // After the swap mPackets holds what was left of the previous tail, which is discarded
    // together with that tail's decoder.
    mPackets.clear();
    if (mTailDecoder) opus_decoder_destroy(mTailDecoder);
    mTailDecoder = mDecoder;
    // Ownership has passed to mTailDecoder; leaving the pointer here would let clearOwnerLocked
    // destroy the same decoder.
    mDecoder = nullptr;
    mTailGeneration.store(mGeneration, std::memory_order_relaxed);
}

// Ends the stream for its owner when the generation matches; other callers get a stopped status
// with a fault and change nothing. A stream that was playing leaves its remaining packets and
// decoder behind as the tail.
Audio::Status RemoteMicEngine::stop(const void* session, uint32_t generation, Audio::StopReason reason) {
    std::unique_lock<Lock> lock(stateLock);
    noteLocked("stop generation=" + std::to_string(generation) + " reason=" + std::to_string(int(reason)));
    if (!mOwner) return statusLocked(generation, Audio::KStateStopped, Audio::KFaultInvalid, false);
    if (mOwner != session)
        return statusLocked(generation, Audio::KStateStopped, Audio::KFaultOtherOwner, false);
    if (generation != mGeneration)
        return statusLocked(generation, Audio::KStateStopped, Audio::KFaultInvalid, false);
    // Built before the stream is cleared, because clearing sets the queue length to 0.
    const Audio::Status answer = statusLocked(generation, Audio::KStateStopped, Audio::KFaultNone, true);
    if (mStreamState == 1) {
        mEndSinkRequested = true;
        keepTailLocked();
    }
    clearOwnerLocked();
    lock.unlock();
    wake.notify_all();
    return answer;
}

// Gives up what the session holds, its capture and its stream independently of each other. A null
// session owns nothing. The tap's release and the saving of the bundle wait until stateLock is
// free, since they run foreign code and write to disk.
void RemoteMicEngine::release(const void* session) {
    std::shared_ptr<RemoteMicDiagnosticRecorder> recorder;
    std::function<void()> tapRelease;
    {
        std::lock_guard<Lock> lock(stateLock);
        if (session && mDiagnosticOwner == session) recorder = takeCaptureLocked(&tapRelease);
        if (session && mOwner == session) {
            noteLocked("release");
            if (mStreamState == 1) {
                mEndSinkRequested = true;
                keepTailLocked();
            }
            clearOwnerLocked();
        }
    }
    wake.notify_all();
    callQuietly(tapRelease);
    if (recorder) {
        abortCapture(recorder, "client disconnected");
        wake.notify_all();
    }
}

// Starts the buffering over after a long pause while owner, generation and decoder stay. The next
// frame is taken whatever its sequence and is marked as a discontinuity; the caller holds
// stateLock.
void RemoteMicEngine::resyncLocked() {
    mPackets.clear();
    resetDecoderLocked();
    mResetPending = true;
    mHaveLast = false;
    mPendingDiscontinuity = true;
    mRebufferRequested = true;
    mJitter.reset();
    mTargetMs.store(120, std::memory_order_relaxed);
    mQueuedMs.store(0, std::memory_order_relaxed);
    resyncs.fetch_add(1, std::memory_order_relaxed);
}

// Tells whether the output lock could be had at this moment. It is released again on return, so
// the answer may be out of date at once and reserves nothing.
bool RemoteMicEngine::outputFree() const {
    std::unique_lock<Lock> output(mOutputLock, std::try_to_lock);
    return output.owns_lock();
}

// Asks the sink when the output is free and otherwise repeats the last answer, so the caller does
// not wait for playback. *fault is written only when the output is unavailable.
bool RemoteMicEngine::outputAvailable(std::string* reason, int32_t* fault) const {
    if (!outputFree()) {
        std::lock_guard<std::mutex> cache(mCacheLock);
        if (reason) *reason = mOutputCacheReason;
        if (fault && !mOutputCacheAvailable) *fault = mOutputCacheFault;
        return mOutputCacheAvailable;
    }
    int32_t answerFault = 1;
    std::string why;
    bool answer = false;
    if (!mSink) {
        why = "Remote Mic output is unavailable";
    } else {
        RemoteAudioSink::AvailabilityFault sinkFault = 1;
        answer = mSink->availability(&why, &sinkFault);
        if (!answer) answerFault = sinkFault;
    }
    {
        // The sink has answered before mCacheLock is taken, so a slow check does not hold up
        // readers of the cache.
        std::lock_guard<std::mutex> cache(mCacheLock);
        mOutputCacheAvailable = answer;
        mOutputCacheReason = why;
        mOutputCacheFault = answerFault;
    }
    if (reason) *reason = why;
    if (fault && !answer) *fault = answerFault;
    return answer;
}

// Reads the counters one by one with relaxed loads and without stateLock, so the figures may
// belong to slightly different moments. While the output is busy the sink's part comes from the
// last successful read, or keeps its defaults if there was none.
RemoteMicEngine::Diagnostics RemoteMicEngine::diagnostics() const {
    const auto r = std::memory_order_relaxed;
    Diagnostics d;
    d.received = received.load(r);
    d.decoded = decoded.load(r);
    d.dropped = dropped.load(r);
    d.underruns = underruns.load(r);
    if (mSink && outputFree()) {
        RemoteAudioSink::Diagnostics fresh = mSink->diagnostics();
        std::lock_guard<std::mutex> cache(mCacheLock);
        mSinkCache = fresh;
        mSinkCacheValid = true;
        d.sink = std::move(fresh);
    } else {
        std::lock_guard<std::mutex> cache(mCacheLock);
        if (mSinkCacheValid) d.sink = mSinkCache;
    }
    // Read once, so that targetMs and echoExtraTargetMs below are based on the same value.
    const uint16_t extra = mEchoExtraTargetMs.load(r);
    d.queuedMs = mQueuedMs.load(r);
    d.targetMs = std::max(mTargetMs.load(r), extra);
    d.ppm = mClockCorrectionPpm.load(r);
    d.active = mPlayingGeneration.load(r) != 0;
    d.local = mLocalActive.load(r);
    d.backlogDrops = backlogDrops.load(r);
    d.resyncs = resyncs.load(r);
    EchoDiagnostics& e = d.echo;
    e.aec = mCanceller.enabled();
    e.bypass = uint8_t(mCanceller.bypass());
    e.aecActive = e.bypass == 0;
    e.erleCentiDb = mCanceller.erleCentiDb();
    e.echoDelayMs = mCanceller.echoDelayMs();
    e.frames = mCanceller.frames();
    e.lateBlocks = mCanceller.lateBlocks();
    e.missingBlocks = mCanceller.missingBlocks();
    e.slowFrames = mCanceller.slowFrames();
    e.aecErrors = mCanceller.aecErrors();
    if (mEchoReference) {
        // A source that fails to report its state costs one field and not the whole set of
        // figures.
        try {
            e.reference = mEchoReference->state();
        } catch (...) {
            e.reference = "unknown";
        }
    }
    e.echoExtraTargetMs = extra;
    e.levelling = mLevellingRequested.load(r);
    d.processingResets = processingResets.load(r);
    return d;
}

// ---- Diagnostic capture ------------------------------------------------------

namespace {

// An answer made without touching a recorder, so a request from the wrong session cannot change a
// running capture. The session number is the one the client sent.
Audio::DiagnosticStatus diagnosticAnswer(uint64_t session, uint8_t state, uint8_t fault) {
    Audio::DiagnosticStatus s;
    s.session = session;
    s.state = state;
    s.fault = fault;
    return s;
}

RemoteMicDiagnosticRecorder::SinkFigures figuresOf(const RemoteAudioSink::Diagnostics& d) {
    RemoteMicDiagnosticRecorder::SinkFigures f;
    f.deviceUnderrunFrames = d.deviceUnderrunFrames;
    f.activeReaders = d.activeReaders;
    // The transport's counters are read by position, so a change in their order has to be followed
    // here.
    f.readRequests = d.transport.counters[0];
    f.partialReadRequests = d.transport.counters[1];
    f.minimumBufferedFrames = d.transport.counters[2];
    f.maximumBufferedFrames = d.transport.counters[3];
    return f;
}

}  // namespace

// Takes effect with the next startDiagnostic, which copies the installer under the same lock; a
// tap already installed is not affected.
void RemoteMicEngine::setReadbackTapInstaller(ReadbackTapInstaller installer) {
    std::lock_guard<Lock> lock(stateLock);
    mReadbackTapInstaller = std::move(installer);
}

// Begins a capture for the session whose stream is playing. The recorder is put in its slot under
// stateLock; the tap is installed and the sink's first figures are read after that lock is
// released, because both call into other components.
Audio::DiagnosticStatus RemoteMicEngine::startDiagnostic(const void* session,
                                                         const Audio::DiagnosticStart& start) {
    std::unique_lock<Lock> lock(stateLock);
    if (session == nullptr || mOwner != session || start.generation != mGeneration || mStreamState != 1)
        return diagnosticAnswer(start.session, Audio::KDiagnosticFailed, Audio::KDiagnosticUnknown);
    if (mRecorder) {
        std::lock_guard<std::mutex> guard(mRecorder->lock);
        const uint8_t state = mRecorder->status.state;
        // A capture still recording or uploading blocks a new one. One that was saved or has
        // failed is replaced.
        if (state == Audio::KDiagnosticRecording || state == Audio::KDiagnosticUploading)
            return diagnosticAnswer(start.session, Audio::KDiagnosticFailed, Audio::KDiagnosticBusy);
    }
    std::function<void()> oldRelease = std::move(mReadbackTapRelease);
    // A moved-from std::function has no specified content, so it is emptied explicitly; otherwise
    // the old release might run twice.
    mReadbackTapRelease = nullptr;
    auto recorder =
        std::make_shared<RemoteMicDiagnosticRecorder>(start, RemoteMicDiagnosticRecorder::temporaryFolder());
    // Copied before mRecorder makes the recorder reachable from other threads, which is why its
    // lock is not needed here.
    const Audio::DiagnosticStatus answer = recorder->status;
    mRecorder = recorder;
    mDiagnosticOwner = session;
    const ReadbackTapInstaller installer = mReadbackTapInstaller;
    lock.unlock();
    callQuietly(oldRelease);

    if (installer) {
        // The tap does not keep the capture alive: once the recorder is gone, a late callback
        // finds nothing and returns.
        std::weak_ptr<RemoteMicDiagnosticRecorder> weak = recorder;
        ReadbackTap tap = [weak](const int16_t* samples, size_t count) {
            const std::shared_ptr<RemoteMicDiagnosticRecorder> r = weak.lock();
            if (!r || samples == nullptr || count == 0) return;
            std::lock_guard<std::mutex> guard(r->lock);
            const uint8_t state = r->status.state;
            if (state != Audio::KDiagnosticRecording && state != Audio::KDiagnosticUploading) return;
            // Room for 48 samples per millisecond of the allowed duration. At 30000 ms that is
            // 1440000, so with 1439900 held a block of 480 adds its first 100.
            const size_t limit = size_t(r->start.maxDurationMs) * 48;
            const size_t room = limit > r->macDeviceReadback.size() ? limit - r->macDeviceReadback.size() : 0;
            r->macDeviceReadback.insert(r->macDeviceReadback.end(), samples, samples + std::min(room, count));
        };
        std::string error;
        std::function<void()> release = installer(std::move(tap), &error);
        lock.lock();
        // While the installer ran without the lock, the capture may have been taken away or
        // replaced. Storing the release then would tie it to the wrong capture, so it is called at
        // once.
        if (mRecorder == recorder) {
            mReadbackTapRelease = std::move(release);
            lock.unlock();
        } else {
            lock.unlock();
            callQuietly(release);
        }
        if (!error.empty()) std::cerr << "Orvane Microphone readback tap unavailable: " << error << std::endl;
    }

    // stateLock is free by now, and the recorder's lock is taken after the figures have been read,
    // so the tap is not kept waiting by the sink.
    std::lock_guard<Lock> output(mOutputLock);
    if (mSink) {
        const RemoteAudioSink::Diagnostics d = mSink->diagnostics();
        std::lock_guard<std::mutex> guard(recorder->lock);
        recorder->initialSink = figuresOf(d);
    }
    return answer;
}

// Ends the recording and fixes how many samples of each track the client will upload. A wrong
// state, session or generation fails the capture itself, so a second stop fails it too.
Audio::DiagnosticStatus RemoteMicEngine::stopDiagnostic(const void* session,
                                                        const Audio::DiagnosticStop& stop) {
    std::shared_ptr<RemoteMicDiagnosticRecorder> recorder;
    {
        std::lock_guard<Lock> lock(stateLock);
        if (session == nullptr || mDiagnosticOwner != session || !mRecorder)
            return diagnosticAnswer(stop.session, Audio::KDiagnosticFailed, Audio::KDiagnosticUnknown);
        recorder = mRecorder;
        // Counts as activity just as an accepted frame does, since mLastPacketNs is the same field
        // that frame updates.
        mLastPacketNs = mClock->nowNs();
    }
    std::lock_guard<std::mutex> guard(recorder->lock);
    RemoteMicDiagnosticRecorder& r = *recorder;
    if (r.status.state != Audio::KDiagnosticRecording || stop.session != r.start.session ||
        stop.generation != r.start.generation) {
        r.failLocked(Audio::KDiagnosticUnknown);
        return r.status;
    }
    const uint64_t maxMs = r.start.maxDurationMs;
    // With 44100 Hz and 30000 ms the raw track may have 1323000 samples and the processed one
    // 1440000. The processed count must also equal its frames times 480, so 3000 frames mean
    // exactly 1440000.
    if (stop.rawSamples > uint64_t(r.start.sampleRate) * maxMs / 1000 || stop.processedSamples > maxMs * 48 ||
        stop.processedSamples != uint64_t(stop.processedFrames) * KSamplesPerProcessedFrame) {
        r.failLocked(Audio::KDiagnosticTooLarge);
        return r.status;
    }
    r.stop = stop;
    r.stopReceived = true;
    r.status.state = Audio::KDiagnosticUploading;
    return r.status;
}

// Appends one piece of a track, in order and without holes. A piece sent again is accepted if it
// repeats bytes already held, so a client may resend after a lost answer.
Audio::DiagnosticStatus RemoteMicEngine::diagnosticChunk(const void* session,
                                                         const Audio::DiagnosticChunkHeader& header,
                                                         const uint8_t* bytes, size_t size) {
    std::shared_ptr<RemoteMicDiagnosticRecorder> recorder;
    {
        std::lock_guard<Lock> lock(stateLock);
        if (session == nullptr || mDiagnosticOwner != session || !mRecorder)
            return diagnosticAnswer(header.session, Audio::KDiagnosticFailed, Audio::KDiagnosticUnknown);
        recorder = mRecorder;
        mLastPacketNs = mClock->nowNs();
    }
    std::lock_guard<std::mutex> guard(recorder->lock);
    RemoteMicDiagnosticRecorder& r = *recorder;
    if (r.status.state != Audio::KDiagnosticUploading || !r.stopReceived || bytes == nullptr ||
        header.session != r.start.session) {
        r.failLocked(Audio::KDiagnosticUnknown);
        return r.status;
    }
    if (header.track != 1 && header.track != 2) {
        r.failLocked(Audio::KDiagnosticBadChunk);
        return r.status;
    }
    // Track 1 is the raw recording at the device's rate, track 2 the processed one.
    const bool raw = header.track == 1;
    std::vector<uint8_t>& track = raw ? r.clientRaw : r.clientProcessed;
    const uint32_t rate = raw ? r.start.sampleRate : r.start.processedSampleRate;
    // In bytes, two for each 16-bit sample the stop record announced.
    const uint64_t limit = 2 * (raw ? r.stop.rawSamples : r.stop.processedSamples);
    const uint64_t offset = header.byteOffset;
    // Compared without adding to the client's offset, so no offset wraps.
    if (header.sampleRate != rate || offset > limit || size > limit - offset) {
        r.failLocked(Audio::KDiagnosticBadChunk);
        return r.status;
    }
    const uint64_t held = track.size();
    // With 4000 bytes held, offset 4000 appends. Offset 3000 with 1000 bytes is compared and
    // leaves the track unchanged, while 1001 bytes from there, or an offset of 4001, fails the
    // capture.
    if (offset == held) {
        track.insert(track.end(), bytes, bytes + size);
        // The status fields have 32 bits, so a larger size is reported as the maximum instead of
        // wrapping.
        r.status.rawBytes = uint32_t(std::min<size_t>(r.clientRaw.size(), UINT32_MAX));
        r.status.processedBytes = uint32_t(std::min<size_t>(r.clientProcessed.size(), UINT32_MAX));
    } else if (offset > held || size > held - offset ||
               std::memcmp(track.data() + offset, bytes, size) != 0) {
        r.failLocked(Audio::KDiagnosticBadChunk);
    }
    return r.status;
}

// Removes the tap, reads the sink's closing figures, checks that both tracks are complete and
// match the client's digests, and saves the bundle. On failure finalised stays false, so a later
// abort can still save the capture as incomplete.
Audio::DiagnosticStatus RemoteMicEngine::finishDiagnostic(const void* session,
                                                          const Audio::DiagnosticFinish& finish,
                                                          std::string* path) {
    std::shared_ptr<RemoteMicDiagnosticRecorder> recorder;
    std::function<void()> release;
    {
        std::lock_guard<Lock> lock(stateLock);
        if (session == nullptr || mDiagnosticOwner != session)
            return diagnosticAnswer(finish.session, Audio::KDiagnosticFailed, Audio::KDiagnosticUnknown);
        recorder = mRecorder;
        release = std::move(mReadbackTapRelease);
        mReadbackTapRelease = nullptr;
        mLastPacketNs = mClock->nowNs();
        if (!recorder)
            return diagnosticAnswer(finish.session, Audio::KDiagnosticFailed, Audio::KDiagnosticUnknown);
    }
    // Called with no lock held: a tap callback takes the recorder's lock, and a release that waits
    // for such a callback would otherwise block.
    callQuietly(release);
    {
        std::lock_guard<Lock> output(mOutputLock);
        if (mSink) {
            const RemoteAudioSink::Diagnostics d = mSink->diagnostics();
            std::lock_guard<std::mutex> guard(recorder->lock);
            recorder->finalSink = figuresOf(d);
        }
    }
    Audio::DiagnosticStatus answer;
    {
        std::lock_guard<std::mutex> guard(recorder->lock);
        RemoteMicDiagnosticRecorder& r = *recorder;
        // Both tracks must have exactly the announced length; a missing piece is reported here and
        // not as a digest mismatch.
        if (r.status.state != Audio::KDiagnosticUploading || finish.session != r.start.session ||
            r.clientRaw.size() != 2 * r.stop.rawSamples ||
            r.clientProcessed.size() != 2 * r.stop.processedSamples) {
            r.failLocked(Audio::KDiagnosticUnknown);
        } else if (RemoteMicDiagnosticRecorder::trackHash(r.clientRaw.data(), r.clientRaw.size()) !=
                       finish.clientRawHash ||
                   RemoteMicDiagnosticRecorder::trackHash(
                       r.clientProcessed.data(), r.clientProcessed.size()) != finish.clientProcessedHash) {
            r.failLocked(Audio::KDiagnosticDigestMismatch);
        } else {
            std::string saved, error;
            if (r.saveLocked(true, std::string(), &saved, &error)) {
                r.finalised = true;
                r.status.state = Audio::KDiagnosticSaved;
                r.status.fault = Audio::KDiagnosticFaultNone;
                if (path) *path = saved;
            } else {
                r.failLocked(Audio::KDiagnosticSaveFailed);
            }
        }
        answer = r.status;
    }
    // Done after the recorder's lock is released, since stateLock is taken before that lock
    // elsewhere. The owner is compared again because it may have changed meanwhile. After a
    // failure the session stays the owner, so release can still find the capture.
    if (answer.state == Audio::KDiagnosticSaved) {
        std::lock_guard<Lock> lock(stateLock);
        if (mDiagnosticOwner == session) mDiagnosticOwner = nullptr;
    }
    return answer;
}

// Takes the capture out of its slot; the caller holds stateLock and aborts
// the returned recorder after releasing it.
std::shared_ptr<RemoteMicDiagnosticRecorder> RemoteMicEngine::takeCaptureLocked(
    std::function<void()>* tapRelease) {
    // Emptying the slot under stateLock gives the recorder to a single caller, so release and the
    // destructor cannot both abort it.
    std::shared_ptr<RemoteMicDiagnosticRecorder> recorder = std::move(mRecorder);
    mRecorder.reset();
    mDiagnosticOwner = nullptr;
    *tapRelease = std::move(mReadbackTapRelease);
    mReadbackTapRelease = nullptr;
    return recorder;
}

// Accepts a null recorder, so callers need not test whether a capture existed. The message appears
// when a bundle was really written; abort leaves the path empty if saving failed or the capture
// was already finalised.
void RemoteMicEngine::abortCapture(const std::shared_ptr<RemoteMicDiagnosticRecorder>& recorder,
                                   const char* reason) {
    if (!recorder) return;
    std::string path;
    recorder->abort(reason, &path);
    if (!path.empty()) std::cerr << "incomplete Remote Mic diagnostic saved to " << path << std::endl;
}

}  // namespace Tavro
