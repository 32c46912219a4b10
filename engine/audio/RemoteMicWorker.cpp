/*
 * The playout worker turns queued Opus frames into 480-sample blocks for the sink, one per 10 ms
 * deadline. Its thread waits in idle until a primed stream has an owner and the sink opens, then
 * repeats tick: fill decodes packets through postDecode into a sample fifo, produceBlock
 * time-scales the fifo into a block, and writeBlock hands it to the sink and sleeps. When the
 * stream ends, playOut finishes what was received and endStream returns to idle or feeds the Mac's
 * own microphone until another stream takes over. Stream state is shared with the session threads
 * under stateLock, which fill releases during echo cancellation and levelling; sink writes happen
 * under mOutputLock without stateLock.
 */
#include "engine/audio/RemoteMicWorker.h"

#include "engine/audio/VoiceProcessor.h"
#include "engine/base/EngineLog.h"
#include "platform/sys/AudioThread.h"
#include "platform/sys/Deadline.h"
#include "platform/sys/System.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <opus/opus.h>
#include <string>
#include <thread>
#include <time.h>

namespace Tavro {
namespace {

// In samples: about 341 ms at 48 kHz.
constexpr size_t KFifoCapacity = 16384;
constexpr int64_t KStarvedNs = 120000000;  // no packet for longer than this rebuffers
// A wake more than 100 ms late does not make up for all the missed blocks. The deadline is moved
// to 20 ms before the wake: after a wake 150 ms late, the next two deadlines (wake - 10 ms and
// wake) have already passed and go out at once, and the third sleeps again.
constexpr int64_t KLateWakeNs = 100000000;
constexpr int64_t KRebaseNs = 20000000;
// In samples, tested with >=, so exactly 400 ms (19200) above the target does not trim yet.
constexpr int64_t KBacklogSamples = 19201;  // more than 400 ms above the target trims
constexpr float KPeakGuard = 0.89125097f;   // -1 dBFS
// 2.5 ms at 48 kHz, short enough to fit in one 480-sample block.
constexpr int KFadeSamples = 120;
// The output waits for the echo reference only to make up at least this much
// of the queue (20 ms): the clock correction follows smaller differences.
constexpr int64_t KEchoWaitSamples = 960;
// The virtual microphone's readers read up to 260 ms behind its writer (one
// further behind skips ahead) and hear silence from the moment the writer
// ends: the blocks of silence that carry every reader past a stream's last
// sample before the device ends.
constexpr int KReaderLagBlocks = 26;

// Sample k of a fade from the level from to silence over KFadeSamples; 0
// after it.
int16_t fadeOutSample(double from, size_t k) {
    // With from = 12000, k = 0 gives 11900, k = 59 gives 6000 and k = 119 gives 0, so the fade
    // itself ends on silence and does not step down to it.
    return k < size_t(KFadeSamples) ? int16_t(std::lround(from * (1.0 - double(k + 1) / KFadeSamples)))
                                    : int16_t(0);
}

// The range is symmetric: 1.0 scales to 32768 and is cut to 32767, and -1.0 becomes -32767. The
// result is never -32768.
int16_t toPcm16(float x) {
    const long v = std::lround(double(x) * 32768.0);
    return int16_t(std::clamp<long>(v, -32767, 32767));
}

// A failed exchange reloads seen, so when the health line takes the peak and leaves 0 in between,
// the value is compared with that 0 and still recorded for the new period.
void raisePeak(std::atomic<uint32_t>& peak, uint32_t value) {
    uint32_t seen = peak.load(std::memory_order_relaxed);
    while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Monotonic time, so that setting the wall clock neither stalls the playout deadlines nor makes
// them rush.
class SystemClock final : public EngineClock {
public:
    int64_t nowNs() const override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    void sleepUntil(int64_t deadlineNs) override { platform::sys::sleepUntilNs(deadlineNs); }
};

}  // namespace

std::shared_ptr<EngineClock> EngineClock::system() {
    return std::make_shared<SystemClock>();
}

RemoteMicEngine::Worker::Worker(RemoteMicEngine& engine)
    : e(engine), mFifo(KFifoCapacity), mWatch("[remote-mic] playout worker", logErr) {}

// The promise receives the outcome of raising the thread's priority before the first wait and is
// not used afterwards. The outer loop runs once per stream claimed by idle; the inner loop repeats
// when a new stream takes over directly from the local microphone.
void RemoteMicEngine::Worker::run(std::promise<platform::sys::AudioScheduling>* scheduled) {
    platform::sys::setCurrentThreadQos(platform::sys::Qos::UserInteractive);
    scheduled->set_value(mWatch.raise());
    e.mCanceller.setRing(e.mRing);
    uint32_t generation = 0;
    bool levelling = false;
    while (idle(&generation, &levelling)) {
        bool crossfade = false;
        for (;;) {
            setupStream(levelling, crossfade);
            TickEnd end = TickEnd::Next;
            while (end == TickEnd::Next)
                end = tick(generation);
            // playOut runs after any ended stream and returns at once when no tail was kept for
            // this generation.
            if (end == TickEnd::Exit || playOut(generation) == TickEnd::Exit) return;
            const AfterStream after = endStream(&generation, &levelling);
            if (after == AfterStream::Exit) return;
            if (after == AfterStream::Idle) break;
            // On a takeover localLoop has already claimed the new stream and filled in generation
            // and levelling, so idle is skipped and the stream is blended in over the still
            // running local microphone.
            crossfade = true;
        }
    }
}

// Returns true with a stream claimed and the sink open, false when the engine stops. A stream that
// fails to open or is withdrawn meanwhile sends the loop back to waiting.
bool RemoteMicEngine::Worker::idle(uint32_t* generation, bool* levelling) {
    for (;;) {
        uint32_t wanted = 0;
        {
            std::unique_lock<Lock> lock(e.stateLock);
            e.mClock->parked(true);
            // mEndSinkRequested also wakes the worker without any stream, because ending the sink
            // is this thread's job.
            e.wake.wait(lock, [&] { return e.mStopping || e.mEndSinkRequested || (e.mOwner && e.mPrimed); });
            e.mClock->parked(false);
            wanted = e.mGeneration;
        }
        // The wait can hold only stateLock, and the lock order wants mOutputLock first. So
        // stateLock is dropped and taken again after it, and everything the wait saw has to be
        // checked once more.
        std::unique_lock<Lock> output(e.mOutputLock);
        std::unique_lock<Lock> lock(e.stateLock);
        // The request is taken before the sink is ended, so one made during the end call stays set
        // for the next round. stateLock is released around the call so that session threads need
        // not wait for the sink.
        const bool endSink = e.mEndSinkRequested;
        e.mEndSinkRequested = false;
        if (endSink && e.mSink) {
            lock.unlock();
            e.mSink->end();
            lock.lock();
        }
        // Tested after the end request, so a sink that was asked to end is still ended when the
        // engine stops.
        if (e.mStopping) return false;
        // A wake that only asked for the sink's end, or an owner that changed between the two
        // locks, goes back to the wait.
        if (!(e.mGeneration == wanted && wanted != 0 && e.mOwner && e.mPrimed)) continue;
        lock.unlock();
        std::string error;
        // Opening may take time, so stateLock is free here; the owner can stop or be replaced
        // before it is taken again.
        const bool begun = e.mSink && e.mSink->begin(48000, 1, &error);
        if (!begun) {
            const uint8_t fault =
                e.mSink ? remoteMicFaultFor(e.mSink->availabilityFault()) : uint8_t(Audio::KFaultUnavailable);
            std::cerr << "[remote-mic] the virtual microphone did not open: "
                      << (e.mSink ? error : std::string("no virtual microphone output")) << std::endl;
            lock.lock();
            // The failure is noted only against the stream that asked for the output, not one that
            // replaced it during the open. The owner is copied before clearOwnerLocked gives it
            // up.
            if (e.mGeneration == wanted && e.mPrimed) {
                e.mEndedOwner = e.mOwner;
                e.mEndedGeneration = wanted;
                e.mEndedFault = fault;
                e.clearOwnerLocked();
            }
            lock.unlock();
            output.unlock();
            e.wake.notify_all();
            continue;
        }
        lock.lock();
        // The stream was withdrawn while the sink opened: the sink is closed again, since no tick
        // will run for it.
        if (e.mStopping || e.mGeneration != wanted || !e.mPrimed) {
            const bool stopping = e.mStopping;
            lock.unlock();
            e.mSink->end();
            output.unlock();
            e.wake.notify_all();
            if (stopping) return false;
            continue;
        }
        // Buffering becomes playing in one step under stateLock. mPlayingGeneration is what tick
        // and writeBlock later compare with to see whether the stream is still theirs.
        e.mStreamState = 1;
        e.mPrimed = false;
        e.mAnnouncePlaying = true;
        e.mPlayingGeneration.store(wanted, std::memory_order_relaxed);
        *levelling = e.mLevelling;
        lock.unlock();
        output.unlock();
        e.wake.notify_all();
        *generation = wanted;
        return true;
    }
}

// Clears what the previous stream left in the fifo, time scaler, echo blender and leveller, so
// that no old audio or filter history reaches the new one. It has to run before the first tick,
// which counts its deadlines from the time set here.
void RemoteMicEngine::Worker::setupStream(bool levelling, bool crossfade) {
    mFifo.clear();
    mScaler.reset();
    e.mVoice.reset();
    if (levelling) {
        // A leveller that cannot start does not stop the stream: without mVoice, postDecode falls
        // back to its peak guard.
        e.mVoice = std::make_unique<Audio::VoiceProcessor>();
        if (!e.mVoice->ready()) {
            e.mVoice.reset();
            std::cerr << "Remote Mic server leveling unavailable" << std::endl;
        }
    }
    // 3 blocks of 480 samples are the 1440 samples, 30 ms, that mixIntoLocal spreads its curve
    // over.
    mCrossfadeBlocksLeft = crossfade ? 3 : 0;
    mCrossfadeBlock = 0;
    e.mBlender.resetStream();
    e.processingResets.fetch_add(1, std::memory_order_relaxed);
    maintainEchoReference();
    mDeadline = e.mClock->nowNs();
    mBlockTimestamp = 0;
    mFadeInPending = false;
    mWaitingForEcho = false;
    mCatchUp = false;
    mRate = 1.0;
}

// Called at setup and on each tick, so switching echo cancellation on or off takes effect in the
// middle of a stream. start and stop are called only when the wish changes.
void RemoteMicEngine::Worker::maintainEchoReference() {
    IEchoReferenceSource* source = e.mEchoReference.get();
    const bool wanted = source && e.mRing && e.mCanceller.enabled() && source->supported();
    if (wanted && !mEchoReferenceStarted) {
        source->start(e.mRing);
        mEchoReferenceStarted = true;
    } else if (!wanted && mEchoReferenceStarted) {
        source->stop();
        mEchoReferenceStarted = false;
    }
    // Asked afresh each time: a source that was started is not necessarily running.
    mReferenceRunning = mEchoReferenceStarted && source->running();
    // Without a reference source the output counts as acoustic.
    mAcousticOutput = source ? source->acousticOutput() : true;
}

// For a gap in the media. Only the processing history is dropped; samples already in the fifo and
// the time scaler's position stay, so the audio before the gap still plays.
void RemoteMicEngine::Worker::resetContinuity() {
    e.mBlender.resetContinuity();
    if (e.mVoice) e.mVoice->reset();
    e.processingResets.fetch_add(1, std::memory_order_relaxed);
}

// Makes one 10 ms block, or none when it rebuffers or skips a catch-up. The steps under the lock
// build on each other: pending flushes first, then the depth checks, then the rate computed from
// the depth that is left, and last the decoding.
RemoteMicEngine::Worker::TickEnd RemoteMicEngine::Worker::tick(uint32_t generation) {
    if (e.mPlayingGeneration.load(std::memory_order_relaxed) != generation) return TickEnd::StreamEnded;
    // A catch-up block shares the deadline of the block before it, so two blocks go out in one 10
    // ms period.
    if (!mCatchUp) mDeadline += KTickNs;
    maintainEchoReference();
    const uint16_t extra = uint16_t(e.mCanceller.echoPlayoutDelayMs());
    e.mEchoExtraTargetMs.store(extra, std::memory_order_relaxed);

    std::unique_lock<Lock> lock(e.stateLock);
    if (e.mStopping) return TickEnd::Exit;
    if (e.mGeneration != generation || e.mStreamState != 1) return TickEnd::StreamEnded;
    // The queue has to cover both the network jitter and the echo delay, so the larger one rules.
    // 120 ms gives 5760 samples.
    const int64_t targetMs = std::max<int64_t>(e.mTargetMs.load(std::memory_order_relaxed), extra);
    const int64_t targetSamples = targetMs * 48;
    // After a flush the fifo still holds audio from before it. It goes, along with the histories
    // built on it, and the next block fades in from the last sample written.
    if (e.mResetPending) {
        mFifo.clear();
        mScaler.reset();
        e.mBlender.resetContinuity();
        e.processingResets.fetch_add(1, std::memory_order_relaxed);
        if (e.mVoice) e.mVoice->reset();
        e.mResetPending = false;
        mFadeInPending = true;
    }
    const int64_t now = e.mClock->nowNs();
    // An empty queue alone is no reason to rebuffer: within 120 ms of the last packet, fill
    // bridges the gap with a fade to silence.
    if (e.mRebufferRequested || (e.mPackets.empty() && now - e.mLastPacketNs > KStarvedNs)) {
        e.mRebufferRequested = false;
        mFifo.clear();
        mScaler.reset();
        if (e.mVoice) e.mVoice->reset();
        e.mQueuedMs.store(0, std::memory_order_relaxed);
        e.rebuffers.fetch_add(1, std::memory_order_relaxed);
        // The target rounded up to whole 10 ms frames, at least 3: 120 ms waits for 12 packets,
        // 125 ms for 13.
        const size_t threshold = size_t(std::max<int64_t>(3, (targetMs + 9) / 10));
        const int64_t started = e.mClock->nowNs();
        e.mClock->parked(true);
        // The wait releases stateLock, which lets session threads queue the frames it is waiting
        // for. Nothing is written to the sink meanwhile.
        e.wake.wait(lock, [&] {
            return e.mStopping || e.mGeneration != generation || e.mStreamState != 1 ||
                   e.mPackets.size() >= threshold;
        });
        e.mClock->parked(false);
        const int64_t waited = e.mClock->nowNs() - started;
        e.rebufferMs.fetch_add(uint64_t(std::max<int64_t>(0, waited / 1000000)), std::memory_order_relaxed);
        if (e.mStopping) return TickEnd::Exit;
        if (e.mGeneration != generation || e.mStreamState != 1) return TickEnd::StreamEnded;
        // Pacing restarts now; with the old deadline the whole wait would be made up in a burst.
        // The threshold of at least 3 guarantees a front packet to take the timestamp from.
        mDeadline = e.mClock->nowNs();
        mBlockTimestamp = e.mPackets.front().header.mediaTimestamp;
        mRate = 1.0;
        mCatchUp = false;
        mLastOutputSample = 0;
        return TickEnd::Next;
    }
    // Depth counts undecoded packets and decoded samples alike: 12 packets and 240 samples in the
    // fifo are 6000 samples, or 125 ms.
    int64_t queued = int64_t(e.mPackets.size()) * 480 + int64_t(mFifo.size());
    // With a 120 ms target the limit is 5760 + 19201 = 24961 samples. 52 packets (24960) with an
    // empty fifo still pass; 53 trim, keeping the newest 12 and dropping 41.
    if (queued - targetSamples >= KBacklogSamples) {
        mFifo.clear();
        mScaler.reset();
        const size_t keep = size_t((targetSamples + 479) / 480);
        while (e.mPackets.size() > keep) {
            e.mPackets.popFront();
            e.dropped.fetch_add(1, std::memory_order_relaxed);
        }
        // Opus predicts from the frames before, and those were just skipped, so the decoder starts
        // afresh. Marking the front packet makes fill reset the echo and levelling history before
        // that frame is processed.
        e.resetDecoderLocked();
        if (!e.mPackets.empty()) e.mPackets.front().discontinuity = true;
        e.backlogDrops.fetch_add(1, std::memory_order_relaxed);
        mFadeInPending = true;
        queued = int64_t(e.mPackets.size()) * 480;
    }
    // The system audio keeps reaching the echo reference later than the
    // queue is deep: frame after frame the canceller reads a far end that has
    // not arrived, and cannot take out an echo it has not seen. Growing the
    // queue by the clock correction (at most 0.5 %) would take half a minute
    // for 150 ms; the output waits instead, once, in silence, while packets
    // come in, until the queue covers the reference's lag. A stall of the
    // reference that the ring soon catches up on does not wait.
    const int64_t echoSamples = int64_t(extra) * 48;
    const bool cancelling = e.mCanceller.bypass() == EchoBypass::Active;
    // Starting needs a shortfall of 960 samples, but stopping needs the full lag, so the wait does
    // not flicker. With a lag of 200 ms (9600 samples) it starts at a depth of 8640 or less and
    // ends at 9600, or as soon as the canceller is no longer active.
    if (!mWaitingForEcho && cancelling && e.mCanceller.referenceKeptLate() &&
        echoSamples - queued >= KEchoWaitSamples)
        mWaitingForEcho = true;
    if (mWaitingForEcho && (!cancelling || queued >= echoSamples)) mWaitingForEcho = false;
    const bool waiting = mWaitingForEcho;
    if (waiting) {
        e.mQueuedMs.store(uint16_t(std::min<int64_t>(queued * 1000 / 48000, 1000)),
                          std::memory_order_relaxed);
        lock.unlock();
        // The first waiting block fades from the last sample heard; the following ones start from
        // 0 and are plain silence. No packet is taken, which is how the queue grows.
        const double from = mLastOutputSample;
        for (size_t i = 0; i < KBlock; ++i)
            mBlock[i] = fadeOutSample(from, i);
        return writeBlock(generation, true);
    }
    const int64_t excess = queued - targetSamples;
    // 10 ms (480 samples) too much gives 1000 ppm, and from 200 ms on the correction stays at
    // 20000, or 2 % faster. Too little slows playout by at most 0.5 %, reached 50 ms below the
    // target. The steeper upper side works off delay sooner.
    int32_t ppm = excess >= 9600 ? 20000 : int32_t(excess * 1000 / 480);
    if (ppm < -4999) ppm = -5000;
    e.mClockCorrectionPpm.store(ppm, std::memory_order_relaxed);
    mRate = 1.0 + double(ppm) * 1e-6;
    const size_t needed = mScaler.requiredSamples(mRate);
    // An extra block is made only from audio already on hand. Otherwise it would run the queue dry
    // and count an underrun just to top up the device; the tick then sleeps out the period
    // instead.
    if (mCatchUp && queued < int64_t(needed)) {
        mCatchUp = false;
        mSkipOutput = true;
    } else {
        size_t queuedBefore = mFifo.size();
        bool flushed = false;
        // fill may release and retake stateLock, so the stream can end inside it; false means no
        // block may be made from this fifo.
        if (!fill(lock, needed, generation, false, &queuedBefore, &flushed)) return TickEnd::StreamEnded;
        // After a flush the depth stands as the flush left it: what the fifo
        // holds is dropped at the next tick.
        if (!flushed)
            e.mQueuedMs.store(
                uint16_t(std::min<uint64_t>((e.mPackets.size() * 480 + queuedBefore) * 1000 / 48000, 1000)),
                std::memory_order_relaxed);
    }
    // Time scaling and the sink call run without stateLock, so frames can be queued meanwhile.
    lock.unlock();

    if (mSkipOutput) {
        mSkipOutput = false;
        e.mClock->sleepUntil(mDeadline);
        return TickEnd::Next;
    }
    produceBlock();
    return writeBlock(generation, false);
}

// Returns how many samples left the front of the fifo, which playOut needs to move its end mark.
// The fade-in runs linearly from the last written sample: the first output sample is 1/120 of the
// way to the new audio, the 120th is all new. The flag is cleared by writeBlock, so a block made
// here has to be written next.
size_t RemoteMicEngine::Worker::produceBlock() {
    mScaler.produce(mFifo, mRate, mBlock.data());
    const size_t removed = mScaler.trim(mFifo);
    if (mFadeInPending) {
        const double from = mLastOutputSample;
        for (int i = 0; i < KFadeSamples; ++i)
            mBlock[size_t(i)] =
                int16_t(std::lround(from + (mBlock[size_t(i)] - from) * (i + 1) / KFadeSamples));
    }
    return removed;
}

// Sends mBlock to the sink and then paces the thread, so its callers must not sleep themselves.
// waited says that the block was silence spent waiting for the echo reference.
RemoteMicEngine::Worker::TickEnd RemoteMicEngine::Worker::writeBlock(uint32_t generation, bool waited) {
    if (mCrossfadeBlocksLeft > 0) mixIntoLocal();
    // Taken after the crossfade, because later fades have to continue from what was actually
    // written.
    mLastOutputSample = mBlock[KBlock - 1];

    uint32_t deviceBlocks = RemoteAudioSink::KDepthUnknown;
    {
        std::lock_guard<Lock> output(e.mOutputLock);
        // A stream ended since the block was made is played out too.
        const bool ours = e.mPlayingGeneration.load(std::memory_order_relaxed) == generation ||
                          e.mTailGeneration.load(std::memory_order_relaxed) == generation;
        if (ours && e.mSink) {
            uint64_t nearClip = 0, fullScale = 0;
            int peak = 0;
            for (int16_t s : mBlock) {
                // Widened to int first, since the magnitude of -32768 does not fit in 16 bits.
                const int m = std::abs(int(s));
                peak = std::max(peak, m);
                nearClip += m > 32110;
                fullScale += m > 32766;
            }
            e.outSamples.fetch_add(KBlock, std::memory_order_relaxed);
            e.outNearClip.fetch_add(nearClip, std::memory_order_relaxed);
            e.outFullScale.fetch_add(fullScale, std::memory_order_relaxed);
            // Peaks are kept in millionths of full scale: 16384 is stored as 500015.
            raisePeak(e.outPeak, uint32_t(std::min(double(peak) / 32767.0, 4.0) * 1000000.0));
            e.mSink->write(mBlock.data(), uint32_t(KBlock), mBlockTimestamp);
            deviceBlocks = e.mSink->deviceQueuedBlocks();
        }
    }
    // Advances even when the block was not written, so timestamps stay in step with the time that
    // passed.
    mBlockTimestamp += KBlock;
    // A device with fewer than two blocks left gets another at once, without a sleep. An underrun
    // rules that out because there is nothing to send, and a catch-up block never leads straight
    // to a second one, so a period carries at most one extra.
    if (!mUnderrunThisTick && !mCatchUp && deviceBlocks < 2) {
        mCatchUp = true;
    } else {
        e.mClock->sleepUntil(mDeadline);
        const int64_t woke = e.mClock->nowNs();
        if (woke - mDeadline > KLateWakeNs) mDeadline = woke - KRebaseNs;
        mCatchUp = false;
    }
    // After a wait the stream comes back with a fade from its silence.
    mFadeInPending = waited;
    mUnderrunThisTick = false;
    mWatch.tick();
    return TickEnd::Next;
}

// Tops up the fifo with a fade from its last sample, then zeros. An empty fifo has no level to
// fade from and gets zeros only.
void RemoteMicEngine::Worker::fadeOutTo(size_t needed) {
    const double last = mFifo.empty() ? 0.0 : double(mFifo[mFifo.size() - 1]);
    for (size_t k = 0; mFifo.size() < needed; ++k) {
        const int16_t s = fadeOutSample(last, k);
        mFifo.push(&s, 1);
    }
}

// Decodes until the fifo holds needed samples. stateLock is held on entry and on return but
// released while a frame is processed, so ownership is checked again for each frame. False means
// the stream or tail is no longer this generation's; true means the fifo is full enough, if need
// be with a fade. ended selects the kept tail and its decoder in place of the live queue.
bool RemoteMicEngine::Worker::fill(std::unique_lock<Lock>& lock, size_t needed, uint32_t generation,
                                   bool ended, size_t* queuedBefore, bool* flushed) {
    PacketQueue& packets = ended ? e.mTail : e.mPackets;
    while (mFifo.size() < needed) {
        if (ended ? e.mTailGeneration.load(std::memory_order_relaxed) != generation || !e.mTailDecoder
                  : e.mGeneration != generation || e.mStreamState != 1 || !e.mDecoder)
            return false;
        OpusDecoder* decoder = ended ? e.mTailDecoder : e.mDecoder;
        if (packets.empty() && ended && mCarriedEnd == KNoEnd) {
            // The echo canceller's aligned output (430 samples late) and the
            // levelling's limiter (64) hold the last frame's end back:
            // frames of silence carry it out. What they make past it is
            // dropped, so that the fade below starts at the last sample.
            const size_t held = size_t(e.mBlender.delaySamples()) + (e.mVoice ? e.mVoice->delaySamples() : 0);
            // With both delays, held is 430 + 64 = 494: two frames of silence push 960 samples,
            // and the truncation keeps the first 494. Setting the mark also keeps this step from
            // running twice.
            mCarriedEnd = mFifo.size() + held;
            lock.unlock();
            for (size_t carried = 0; carried < held; carried += KBlock) {
                std::fill(mPcm.begin(), mPcm.end(), 0.0f);
                postDecode(int(KBlock), mNextMediaTimestamp, 0);
                mNextMediaTimestamp += KBlock;
            }
            mFifo.truncate(mCarriedEnd);
            lock.lock();
            continue;
        }
        if (packets.empty()) {
            *queuedBefore = mFifo.size();
            fadeOutTo(needed);
            // The end of an ended stream is no underrun.
            if (ended) return true;
            // The block still goes out, faded to silence. The flag tells writeBlock not to ask for
            // a catch-up block from an empty queue.
            e.underruns.fetch_add(1, std::memory_order_relaxed);
            mUnderrunThisTick = true;
            return true;
        }
        // The reference points into the queue, so it is used only under the lock, and the fields
        // needed later are copied before popFront.
        MicPacket& packet = packets.front();
        bool hasArrival = !packet.placeholder();
        int n;
        if (!packet.placeholder()) {
            // Three sources for a frame: its own packet, the redundancy in the next packet, or
            // concealment. For a missing frame 7 followed by frame 8, the second call rebuilds 7
            // from 8's payload; 8 stays queued and is decoded in full on the next pass.
            n = opus_decode_float(decoder, packet.payload.data(), packet.payloadSize, mPcm.data(),
                                  int(KBlock), 0);
        } else if (packets.size() > 1 && !packets[1].placeholder()) {
            e.fec.fetch_add(1, std::memory_order_relaxed);
            const MicPacket& next = packets[1];
            n = opus_decode_float(decoder, next.payload.data(), next.payloadSize, mPcm.data(), int(KBlock),
                                  1);
        } else {
            e.plc.fetch_add(1, std::memory_order_relaxed);
            n = opus_decode_float(decoder, nullptr, 0, mPcm.data(), int(KBlock), 0);
        }
        // A frame that does not decode is concealed once from a reset decoder. Its arrival time is
        // then withheld from the echo canceller, as for a missing frame.
        if (n < 0) {
            e.decodeErrors.fetch_add(1, std::memory_order_relaxed);
            opus_decoder_ctl(decoder, OPUS_RESET_STATE);
            n = opus_decode_float(decoder, nullptr, 0, mPcm.data(), int(KBlock), 0);
            e.underruns.fetch_add(1, std::memory_order_relaxed);
            hasArrival = false;
        }
        const uint64_t mediaTimestamp = packet.header.mediaTimestamp;
        const int64_t arrival = packet.arrivalNs;
        const bool discontinuity = packet.discontinuity;
        packets.popFront();
        // Not even concealment gave samples: the last sample is held up to the needed length, so
        // the block goes out without a jump.
        if (n <= 0) {
            *queuedBefore = mFifo.size();
            const int16_t last = mFifo.empty() ? int16_t(0) : mFifo[mFifo.size() - 1];
            while (mFifo.size() < needed)
                mFifo.push(&last, 1);
            return true;
        }
        float peak = 0.0f;
        uint64_t nearClip = 0, fullScale = 0;
        for (int i = 0; i < n; ++i) {
            const float m = std::fabs(mPcm[size_t(i)]);
            peak = std::max(peak, m);
            // Decoded floats can exceed 1.0. These figures describe the input before the echo
            // canceller or the leveller changes it.
            nearClip += m >= 0.98f;
            fullScale += m >= 0.999f;
        }
        e.inSamples.fetch_add(uint64_t(n), std::memory_order_relaxed);
        e.inNearClip.fetch_add(nearClip, std::memory_order_relaxed);
        e.inFullScale.fetch_add(fullScale, std::memory_order_relaxed);
        raisePeak(e.inPeak, uint32_t(std::min(double(peak), 4.0) * 1000000.0));

        lock.unlock();
        // The reset comes before this frame is processed, so the first frame after a gap already
        // starts with clean history.
        if (discontinuity) resetContinuity();
        if (n == int(KBlock)) e.mCanceller.countFrame();
        postDecode(n, mediaTimestamp, hasArrival ? arrival : 0);
        mNextMediaTimestamp = mediaTimestamp + uint64_t(n);
        e.decoded.fetch_add(1, std::memory_order_relaxed);
        // Another frame is needed: threads waiting for stateLock get a chance at it before this
        // one takes it again.
        if (mFifo.size() < needed) std::this_thread::yield();
        lock.lock();
        *queuedBefore = mFifo.size();
        // A resync (a wake from sleep, a pause) or a flush came while the
        // lock was free: the tick's own flags were clear when it took the
        // lock, so these are new. The next tick empties the fifo; this one
        // fades out what it has rather than decode frames queued after the
        // flush into a run that is about to be dropped, or count the frames
        // the flush took as an underrun.
        if (!ended && (e.mRebufferRequested || e.mResetPending)) {
            *flushed = true;
            fadeOutTo(needed);
            return true;
        }
    }
    return true;
}

// Plays out, at normal speed, the frames a stream had queued when its owner ended it. First fill
// works through the tail; once it has marked the last received sample, only the fade and silence
// are added, until the output has passed both.
RemoteMicEngine::Worker::TickEnd RemoteMicEngine::Worker::playOut(uint32_t generation) {
    // Once the frames are used up: where in the fifo the received samples
    // end (below its front once trimmed away), and the most blocks that can
    // take to write (the segments move 480 samples a block towards it, from
    // at most the time scaler's tolerance before the nominal position).
    bool endKnown = false;
    int64_t end = 0;
    size_t blocksLeft = 0;
    mCarriedEnd = KNoEnd;
    mRate = 1.0;
    e.mClockCorrectionPpm.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<Lock> lock(e.stateLock);
        if (e.mStopping) return TickEnd::Exit;
        // No tail was kept, or it belongs to another stream: there is nothing to play out.
        if (e.mTailGeneration.load(std::memory_order_relaxed) != generation) return TickEnd::Next;
    }
    // The echo reference stays as the stream left it: switched on now, it
    // would start for these few blocks only to be stopped at the stream's end.
    for (;;) {
        if (!mCatchUp) mDeadline += KTickNs;
        {
            std::unique_lock<Lock> lock(e.stateLock);
            if (e.mStopping) return TickEnd::Exit;
            const size_t needed = mScaler.requiredSamples(mRate);
            if (!endKnown) {
                size_t queuedBefore = mFifo.size();
                bool flushed = false;
                if (!fill(lock, needed, generation, true, &queuedBefore, &flushed)) return TickEnd::Next;
                if (mCarriedEnd != KNoEnd) {
                    endKnown = true;
                    end = int64_t(mCarriedEnd);
                    blocksLeft =
                        (mFifo.size() + KFadeSamples + WsolaTimeScaler::KToleranceSamples) / KBlock + 2;
                }
            } else {
                fadeOutTo(needed);
            }
        }
        // end counts from the front of the fifo, so it moves with each trim: a mark at 1000 stands
        // at 520 after 480 samples are removed.
        end -= int64_t(produceBlock());
        writeBlock(generation, false);
        // Written up to where the segments continue: the received samples
        // and the fade that follows them.
        if (endKnown && (end + KFadeSamples <= int64_t(mScaler.previousPosition()) || --blocksLeft == 0))
            break;
    }
    // The decoder stays until the next ended stream or the engine's end
    // frees it: this thread does not free memory.
    std::lock_guard<Lock> lock(e.stateLock);
    // Checked again because stateLock was free during the writes; a tail kept for another stream
    // since then must not be cleared.
    if (e.mTailGeneration.load(std::memory_order_relaxed) == generation) {
        e.mTailGeneration.store(0, std::memory_order_relaxed);
        e.mTail.clear();
    }
    return TickEnd::Next;
}

// Writes 26 blocks, 260 ms, at the normal pace, or nothing when no one reads the device. Deadline
// and timestamp belong to the caller, whose timeline it continues. False means the engine is
// stopping and the caller has to leave the thread loop.
bool RemoteMicEngine::Worker::silenceForReaders(int64_t* deadline, uint64_t* timestamp) {
    {
        std::lock_guard<Lock> output(e.mOutputLock);
        if (!e.mSink || e.mSink->activeReaders() == 0) return true;
    }
    std::fill(mBlock.begin(), mBlock.end(), int16_t(0));
    for (int i = 0; i < KReaderLagBlocks; ++i) {
        {
            std::lock_guard<Lock> lock(e.stateLock);
            if (e.mStopping) return false;
        }
        {
            std::lock_guard<Lock> output(e.mOutputLock);
            e.mSink->write(mBlock.data(), uint32_t(KBlock), *timestamp);
        }
        *timestamp += KBlock;
        *deadline += KTickNs;
        e.mClock->sleepUntil(*deadline);
        const int64_t woke = e.mClock->nowNs();
        if (woke - *deadline > KLateWakeNs) *deadline = woke - KRebaseNs;
        mWatch.tick();
    }
    mLastOutputSample = 0;
    return true;
}

// Takes n samples from mPcm through echo cancellation and levelling, or the peak guard, into the
// fifo. Called without stateLock. Shorter frames bypass the canceller and the leveller, which are
// only given full 480-sample blocks.
void RemoteMicEngine::Worker::postDecode(int n, uint64_t mediaTimestamp, int64_t arrival) {
    const bool full = n == int(KBlock);
    if (full) {
        // An arrival of 0 marks rebuilt, concealed or added silent frames, which have no arrival
        // of their own to learn timing from.
        if (arrival != 0) e.mCanceller.observeFrame(mediaTimestamp, arrival);
        e.mBlender.blend(mPcm.data(), mediaTimestamp, mReferenceRunning, mAcousticOutput);
    }
    if (full && e.mVoice) {
        e.mVoice->process(mPcm.data(), mSamples.data());
    } else {
        float framePeak = 0.0f;
        for (int i = 0; i < n; ++i)
            framePeak = std::max(framePeak, std::fabs(mPcm[size_t(i)]));
        // One factor for the whole frame keeps its waveform intact: a peak of 1.2 gives about
        // 0.743, and a sample of 0.6 becomes about 0.446. Quieter frames pass unchanged.
        const float scale = framePeak > KPeakGuard ? KPeakGuard / framePeak : 1.0f;
        for (int i = 0; i < n; ++i)
            mSamples[size_t(i)] = toPcm16(mPcm[size_t(i)] * scale);
    }
    mFifo.push(mSamples.data(), size_t(n));
}

// Equal power from the local microphone to the tablet's stream over 1440
// samples: the tablet's weight is sin, the local one's cos of a quarter turn.
void RemoteMicEngine::Worker::mixIntoLocal() {
    if (e.mLocalInput) mLocalFeed.next(*e.mLocalInput, mLocalBlock.data());
    constexpr double KQuarter = 1.5707963267948966 / 1440.0;
    for (size_t i = 0; i < KBlock; ++i) {
        // The angle runs on across the three blocks: sample 720 is at 45 degrees with both weights
        // about 0.707, and sample 1440, the last, has the tablet at 1 and the local microphone at
        // 0.
        const double theta = double(KBlock * size_t(mCrossfadeBlock) + 1 + i) * KQuarter;
        const long mixed = std::lround(std::sin(theta) * mBlock[i] + std::cos(theta) * mLocalBlock[i]);
        // Equal-power weights can add up beyond full scale: two samples of 32767 at the midpoint
        // make about 46340.
        mBlock[i] = int16_t(std::clamp<long>(mixed, -32767, 32767));
    }
    ++mCrossfadeBlock;
    // The local microphone has to keep running until the last mixed block, so it is stopped here
    // and not at the takeover.
    if (--mCrossfadeBlocksLeft == 0) {
        if (e.mLocalInput) e.mLocalInput->stop();
        e.mLocalActive.store(false, std::memory_order_relaxed);
    }
}

// Shuts down the stream's echo handling and decides what the device carries next. The local
// microphone takes over only when the sink was asked to end, the source is supported and some
// program is reading the device; otherwise idle goes on.
RemoteMicEngine::Worker::AfterStream RemoteMicEngine::Worker::endStream(uint32_t* generation,
                                                                        bool* levelling) {
    if (mEchoReferenceStarted && e.mEchoReference) e.mEchoReference->stop();
    mEchoReferenceStarted = false;
    e.mCanceller.streamIdle();
    e.mEchoExtraTargetMs.store(0, std::memory_order_relaxed);
    e.mClockCorrectionPpm.store(0, std::memory_order_relaxed);
    bool endSink = false;
    {
        std::unique_lock<Lock> output(e.mOutputLock);
        std::unique_lock<Lock> lock(e.stateLock);
        const bool handOver = !e.mStopping && e.mEndSinkRequested && e.mLocalInput && e.mSink &&
                              e.mLocalInput->supported() && e.mSink->activeReaders() > 0;
        if (handOver) {
            // Consumed here because localLoop ends the sink itself; left set, it would make idle
            // end it a second time.
            e.mEndSinkRequested = false;
            lock.unlock();
            output.unlock();
            return localLoop(generation, levelling);
        }
        endSink = !e.mStopping && e.mEndSinkRequested;
    }
    // A stream that ended during its crossfade leaves the local microphone running, so it is
    // stopped here.
    if (e.mLocalActive.exchange(false) && e.mLocalInput) e.mLocalInput->stop();
    mCrossfadeBlocksLeft = 0;
    // The idle loop ends the sink.
    if (endSink && !silenceForReaders(&mDeadline, &mBlockTimestamp)) return AfterStream::Exit;
    return AfterStream::Idle;
}

// Feeds the Mac's microphone to the already open sink between streams. It returns TakeOver with a
// new stream claimed, Exit when the engine stops, or Idle after ending the sink because no one
// reads it or the source gave out.
RemoteMicEngine::Worker::AfterStream RemoteMicEngine::Worker::localLoop(uint32_t* generation,
                                                                        bool* levelling) {
    ILocalInputSource& source = *e.mLocalInput;
    // If the previous stream ended within its crossfade, the local feed is still live and keeps
    // its state; only a fresh start resets it.
    if (!e.mLocalActive.exchange(true, std::memory_order_relaxed)) {
        mLocalFeed.primed = false;
        mLocalFeed.fadeIn = false;
        mLocalFeed.last = 0;
    }
    mCrossfadeBlocksLeft = 0;
    source.start();
    const double lastRemote = mLastOutputSample;
    int64_t t = e.mClock->nowNs();
    bool first = true;
    uint64_t tickCount = 0;
    uint64_t timestamp = 0;
    bool sawZero = false;
    int64_t firstZeroNs = 0;
    bool unread = false;  // the device has had no reader for over 1 s
    for (;;) {
        {
            std::unique_lock<Lock> lock(e.stateLock);
            if (e.mStopping) return AfterStream::Exit;
            // The same claim as in idle, but without opening the sink, which is still open. The
            // source is left running for mixIntoLocal to blend out.
            if (e.mOwner && e.mPrimed && e.mDecoder) {
                e.mStreamState = 1;
                e.mPrimed = false;
                e.mAnnouncePlaying = true;
                *generation = e.mGeneration;
                e.mPlayingGeneration.store(*generation, std::memory_order_relaxed);
                *levelling = e.mLevelling;
                lock.unlock();
                e.wake.notify_all();
                return AfterStream::TakeOver;
            }
        }
        // Readers are counted every tenth block, about every 100 ms. One reader seen clears the
        // timer, so a program that briefly reopens the device does not end the feed.
        if (tickCount % 10 == 0) {
            uint32_t readers = 0;
            {
                std::lock_guard<Lock> output(e.mOutputLock);
                readers = e.mSink->activeReaders();
            }
            const int64_t now = e.mClock->nowNs();
            if (readers != 0) {
                sawZero = false;
            } else if (!sawZero) {
                sawZero = true;
                firstZeroNs = now;
            } else if (now - firstZeroNs > 1000000000) {
                unread = true;
            }
        }
        if (unread || !source.supported() || source.failed()) break;
        const bool ok = mLocalFeed.next(source, mLocalBlock.data());
        // The first block continues from the stream's last sample: it blends into the microphone,
        // or fades to silence when the feed has no samples yet.
        if (first) {
            for (int i = 0; i < KFadeSamples; ++i) {
                const double s = mLocalBlock[size_t(i)];
                mLocalBlock[size_t(i)] =
                    ok ? int16_t(std::lround(lastRemote + (s - lastRemote) * (i + 1) / KFadeSamples))
                       : fadeOutSample(lastRemote, size_t(i));
            }
            if (!ok) std::fill(mLocalBlock.begin() + KFadeSamples, mLocalBlock.end(), int16_t(0));
        }
        {
            std::lock_guard<Lock> output(e.mOutputLock);
            e.mSink->write(mLocalBlock.data(), uint32_t(KBlock), timestamp);
        }
        e.mClock->sleepUntil(t + KTickNs);
        mWatch.tick();
        ++tickCount;
        timestamp += KBlock;
        const int64_t now = e.mClock->nowNs();
        // The same rule for late wakes as in writeBlock, with t still the deadline before the one
        // just slept to.
        t = t + KLateWakeNs + KTickNs < now ? now - KRebaseNs : t + KTickNs;
        first = false;
    }
    source.stop();
    e.mLocalActive.store(false, std::memory_order_relaxed);
    // A source that failed leaves the readers behind the writer.
    if (!unread && !silenceForReaders(&t, &timestamp)) return AfterStream::Exit;
    {
        std::lock_guard<Lock> output(e.mOutputLock);
        e.mSink->end();
    }
    mLastOutputSample = 0;
    return AfterStream::Idle;
}

}  // namespace Tavro
