#pragma once
// The remote-microphone engine's playout worker: the one thread that turns
// the queued Opus frames into 480-sample blocks for the sink, paced against
// an absolute 10 ms deadline on the engine's clock.
//
// Thread: its own; it shares the engine's members under the engine's locks.
#include "engine/audio/LocalInputFeed.h"
#include "engine/audio/RemoteMicEngine.h"
#include "engine/audio/SampleQueue.h"
#include "engine/audio/WsolaTimeScaler.h"
#include "platform/sys/AudioThread.h"

#include <array>
#include <cstdint>
#include <future>

namespace Tavro {

// The stream fault for a sink's AvailabilityFault.
uint8_t remoteMicFaultFor(RemoteAudioSink::AvailabilityFault fault);

class RemoteMicEngine::Worker {
public:
    static constexpr int64_t KTickNs = 10000000;
    static constexpr size_t KBlock = 480;

    explicit Worker(RemoteMicEngine& engine);
    // The thread body. It asks for real-time scheduling first and hands
    // what it got to *scheduled.
    void run(std::promise<platform::sys::AudioScheduling>* scheduled);

private:
    enum class TickEnd { Next, StreamEnded, Exit };
    enum class AfterStream { Idle, TakeOver, Exit };
    // Waits for a primed stream and begins the sink; false on exit.
    bool idle(uint32_t* generation, bool* levelling);
    // Per-stream state; crossfade: the stream takes over from the local
    // microphone and mixes into it over its first three blocks.
    void setupStream(bool levelling, bool crossfade);
    // Ends the stream; hands over to the local microphone when the stream
    // was stopped while the device still has readers.
    AfterStream endStream(uint32_t* generation, bool* levelling);
    // The local fallback: feeds the device from the Mac's microphone until
    // a new tablet stream takes over (TakeOver, with *generation), the
    // device has had no reader for over 1 s or the source fails (Idle, the
    // sink ended), or the engine stops (Exit).
    AfterStream localLoop(uint32_t* generation, bool* levelling);
    void mixIntoLocal();
    void maintainEchoReference();
    TickEnd tick(uint32_t generation);
    // The time scaler's next block into mBlock, faded in when pending; the
    // samples trimmed from the fifo's front.
    size_t produceBlock();
    // Plays out a stream whose owner ended it while it played: the frames it
    // had queued, then what the fifo and the time scaler still hold, one
    // block a tick, until its last received sample has been written.
    TickEnd playOut(uint32_t generation);
    // Before the sink ends while the device has readers: silence for as long
    // as a reader may lag behind the writer. False when the engine stops.
    // *deadline: when the last block was due; *timestamp: the next block's.
    bool silenceForReaders(int64_t* deadline, uint64_t* timestamp);
    // The end of a tick: mBlock to the sink, then the pacing. waited: the
    // block is the silence of a wait for the echo reference.
    TickEnd writeBlock(uint32_t generation, bool waited);
    // Fills the fifo up to needed samples from the playing stream's queue,
    // or with ended from the end that playOut() plays; the caller holds
    // lock, which is released while a decoded frame is processed. False when
    // the stream (or that end) is gone; *flushed when a resync or flush came
    // meanwhile (the fifo is then faded out to needed and the queue depth is
    // not the tick's to say). *queuedBefore: the fifo's samples before any
    // padding.
    bool fill(std::unique_lock<Lock>& lock, size_t needed, uint32_t generation, bool ended,
              size_t* queuedBefore, bool* flushed);
    // Appends a 120-sample fade from the fifo's last sample, then silence,
    // until it holds needed samples.
    void fadeOutTo(size_t needed);
    // The post-decode stage for the n samples in mPcm, onto the fifo: a
    // whole frame is echo-cancelled (its output blended) and levelled, any
    // other only peak-guarded. arrival: when the frame came, 0 when unknown.
    // Runs without stateLock.
    void postDecode(int n, uint64_t mediaTimestamp, int64_t arrival);
    void resetContinuity();

    RemoteMicEngine& e;
    Audio::SampleQueue mFifo;
    WsolaTimeScaler mScaler;
    double mRate = 1.0;
    int64_t mDeadline = 0;
    bool mCatchUp = false;
    bool mUnderrunThisTick = false;
    bool mSkipOutput = false;
    bool mFadeInPending = false;
    // The output waits (silence) for the queue to cover the echo reference's
    // lag; see tick().
    bool mWaitingForEcho = false;
    int16_t mLastOutputSample = 0;
    uint64_t mBlockTimestamp = 0;
    bool mEchoReferenceStarted = false;
    bool mReferenceRunning = false;
    bool mAcousticOutput = true;
    // Raises the worker and gives real-time up, once, when the worker has
    // used more than half of a second of processor time in a second: it is
    // not keeping up, and a real-time thread that runs flat out would starve
    // the machine. Ticked once per block.
    platform::sys::RealTimeWatch mWatch;
    std::array<float, KBlock> mPcm{};
    std::array<int16_t, KBlock> mSamples{};
    std::array<int16_t, KBlock> mBlock{};
    std::array<int16_t, KBlock> mLocalBlock{};
    LocalInputFeed mLocalFeed;
    // The media time stamp that follows the last decoded frame's.
    uint64_t mNextMediaTimestamp = 0;
    // Where in the fifo an ended stream's received samples end, once the
    // frames of silence that carry them out of the post-decode stage are in
    // (KNoEnd before).
    static constexpr size_t KNoEnd = ~size_t(0);
    size_t mCarriedEnd = KNoEnd;
    int mCrossfadeBlocksLeft = 0;
    int mCrossfadeBlock = 0;
};

}  // namespace Tavro
