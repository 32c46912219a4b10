#pragma once
// The server side of the tablet's microphone stream: numbered offers, one
// owning session at a time, a bounded jitter-buffer queue of Opus frames
// with placeholders for missing ones, and one playout worker thread that
// decodes (forward error correction from the next frame, else concealment),
// cancels the Mac's own audio, levels, time-scales towards the jitter target
// and writes one 480-sample block every 10 ms to the sink.
//
// Threads: session threads call offer, start, frame, stop, release and the
// diagnostic capture; the datagram lane's receiver calls frame; the main
// thread calls outputAvailable, diagnostics and, holding stateLock,
// resyncLocked. None of them waits for a sink call: the worker holds
// outputLock around every sink call and the others only try-lock it, to
// see whether the worker is in one, and never hold it while they ask the
// sink themselves. The worker runs real-time: its locks pass their priority
// on to whichever ordinary thread holds them.
// Lock order: outputLock, then stateLock, then the cache lock.
#include "engine/audio/EchoCanceller.h"
#include "engine/audio/EchoOutputBlender.h"
#include "engine/audio/EngineClock.h"
#include "engine/audio/IEchoReferenceSource.h"
#include "engine/audio/ILocalInputSource.h"
#include "engine/audio/PacketQueue.h"
#include "engine/audio/RemoteAudioJitterEstimator.h"
#include "engine/audio/RemoteAudioSink.h"
#include "engine/audio/RemoteMicOffers.h"
#include "engine/protocol/ExtensionAudio.h"
#include "platform/sys/PriorityMutex.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct OpusDecoder;

namespace Tavro {

namespace Audio {
class VoiceProcessor;
}
class EchoReferenceRing;
class RemoteMicDiagnosticRecorder;

class RemoteMicEngine {
public:
    // sink, echoReference and localInput may each be absent: without a sink
    // every start is refused as unavailable. clock empty: the system clock;
    // echoFactory empty: WebRTC's AEC3.
    explicit RemoteMicEngine(std::shared_ptr<RemoteAudioSink> sink = nullptr,
                             std::unique_ptr<IEchoReferenceSource> echoReference = nullptr,
                             std::unique_ptr<ILocalInputSource> localInput = nullptr,
                             std::shared_ptr<EngineClock> clock = nullptr,
                             EchoProcessorFactory echoFactory = {});
    virtual ~RemoteMicEngine();
    RemoteMicEngine(const RemoteMicEngine&) = delete;
    RemoteMicEngine& operator=(const RemoteMicEngine&) = delete;

    // ---- Stream ------------------------------------------------------------
    // A new generation (never 0) for session: 48000 Hz, 64000 bit/s, 120 ms,
    // 1 channel, 10 ms; flags 1 when the hello flags have bit 4 (levelling).
    virtual Audio::ServerOffer offer(const void* session, uint32_t helloFlags);
    // Makes session the owner: 3 (buffering) or 4 (playing) for its own
    // generation, 5/2 while another session owns the stream, 6/9 for another
    // generation of the owner, 6 with the sink's mapped fault or 6/3 when the
    // output cannot open, 6/8 when no decoder can be made.
    virtual Audio::Status start(const void* session, uint32_t generation);
    struct FrameResult {
        bool accepted = false;  // queued, or filled a placeholder
        bool reply = false;     // the session sends status
        Audio::Status status;
    };
    // One Opus frame; the payload is copied into the queue's own storage.
    virtual FrameResult frame(const void* session, uint16_t flags, const Audio::FrameHeader& header,
                              const uint8_t* payload, size_t payloadBytes);
    // 5/0 for the owner's generation, 5/9 for another generation or no
    // owner, 5/2 for another owner. The stream is no one's from then on; a
    // playing one is played out to its last received frame before the worker
    // ends the sink.
    virtual Audio::Status stop(const void* session, uint32_t generation, Audio::StopReason reason);
    // The session goes away: its stream ends as by a stop and its diagnostic
    // capture is aborted ("client disconnected").
    virtual void release(const void* session);
    // Drops what is queued after a pause; the caller holds stateLock.
    void resyncLocked();
    // Whether the output can open; on false *reason and *fault (the sink's
    // AvailabilityFault, preset to 1) say why. Never waits for the worker.
    virtual bool outputAvailable(std::string* reason, int32_t* fault) const;

    // Checks the datagram lane makes before it delivers a frame; the caller
    // holds stateLock.
    bool hasStreamOwnerLocked() const { return mOwner != nullptr; }
    bool acceptsFrameLocked(const void* session, uint32_t generation) const {
        return session != nullptr && mOwner == session && mGeneration == generation && mDecoder != nullptr &&
               !(mEndedOwner == session);
    }

    // ---- Diagnostic capture --------------------------------------------------
    // One capture at a time, started by the owner of a playing stream, ended
    // by a finish that writes a bundle under the temporary folder, or aborted
    // (an incomplete bundle) when its session goes away or the engine ends.
    // The two tracks' digests are RemoteMicDiagnosticRecorder::trackHash.
    virtual Audio::DiagnosticStatus startDiagnostic(const void* owner, const Audio::DiagnosticStart& start);
    virtual Audio::DiagnosticStatus stopDiagnostic(const void* owner, const Audio::DiagnosticStop& stop);
    virtual Audio::DiagnosticStatus diagnosticChunk(const void* owner,
                                                    const Audio::DiagnosticChunkHeader& header,
                                                    const uint8_t* bytes, size_t size);
    virtual Audio::DiagnosticStatus finishDiagnostic(const void* owner, const Audio::DiagnosticFinish& finish,
                                                     std::string* path);
    // Where the virtual microphone's readback samples could be tapped during
    // a capture: given the tap and an error out-parameter, installs it and
    // returns its release (empty when it failed). None by default.
    using ReadbackTap = std::function<void(const int16_t*, size_t)>;
    using ReadbackTapInstaller = std::function<std::function<void()>(ReadbackTap, std::string*)>;
    void setReadbackTapInstaller(ReadbackTapInstaller installer);

    // ---- Diagnostics for the engine's status lines (main thread reads) -----
    // The echo canceller's figures.
    struct EchoDiagnostics {
        bool aec = false;        // echo cancellation is switched on
        bool aecActive = false;  // the canceller runs (bypass is 0)
        uint8_t bypass = 1;      // the canceller's EchoBypass reason, 0 while it runs
        int32_t erleCentiDb = 0;
        int32_t echoDelayMs = -1;  // -1 while not estimated
        uint64_t frames = 0;       // full 480-sample frames handed to the canceller path
        uint64_t lateBlocks = 0, missingBlocks = 0, slowFrames = 0, aecErrors = 0;
        std::string reference = "none";  // the echo reference's state; "unknown" when it throws
        uint16_t echoExtraTargetMs = 0;  // the worker's extra buffering for the echo delay
        bool levelling = false;          // the stream's offer asked for server-side levelling
    };
    struct Diagnostics {
        uint64_t received = 0, decoded = 0, dropped = 0, underruns = 0;
        RemoteAudioSink::Diagnostics sink;  // fresh, or the last one taken while the sink was free
        uint16_t queuedMs = 0;
        uint16_t targetMs = 120;  // the larger of the jitter target and the echo allowance
        int32_t ppm = 0;          // the worker's clock correction
        bool active = false;      // the worker plays a generation
        bool local = false;       // the Mac's own microphone feeds the device
        uint64_t backlogDrops = 0, resyncs = 0;
        EchoDiagnostics echo;
        uint64_t processingResets = 0;
    };
    // Never waits for the worker: a sink busy in a call gives the cached
    // record. The health line reads the other counters directly and takes
    // maxGapMs, inPeak and outPeak by exchanging them with 0.
    virtual Diagnostics diagnostics() const;
    void setEchoCancellation(bool on) { mCanceller.setEnabled(on); }
    bool echoCancellation() const { return mCanceller.enabled(); }

    // The non-frame calls this engine was given, oldest first, one readable
    // line each (at most KCallLogLines); lastFrame() keeps the newest frame.
    static constexpr size_t KCallLogLines = 256;
    std::vector<std::string> calls() const;
    struct FrameRecord {
        uint64_t count = 0;  // frames given since construction
        uint32_t generation = 0, sequence = 0;
        uint16_t flags = 0;
        size_t bytes = 0;
    };
    FrameRecord lastFrame() const;

    using Lock = platform::sys::PriorityMutex;  // priority-inheriting
    mutable Lock stateLock;                     // guards every stream member
    platform::sys::PriorityCondition wake;      // wakes the playout worker (with stateLock)

    // Counters: atomics, read directly by the engine core.
    std::atomic<uint64_t> received{0}, decoded{0}, dropped{0}, underruns{0}, fec{0}, plc{0}, decodeErrors{0},
        datagrams{0}, duplicates{0}, lateFilled{0}, rebuffers{0}, rebufferMs{0}, gaps100{0}, gaps200{0},
        gaps400{0}, inSamples{0}, inNearClip{0}, inFullScale{0}, outSamples{0}, outNearClip{0},
        outFullScale{0}, backlogDrops{0}, resyncs{0}, processingResets{0};
    std::atomic<uint32_t> maxGapMs{0}, inPeak{0}, outPeak{0};

private:
    class Worker;
    friend class Worker;

    Audio::Status statusLocked(uint32_t generation, uint8_t state, uint8_t fault, bool withQueue) const;
    // Whether the worker is outside a sink call now. The other threads ask
    // the sink only then, and without holding the output lock: a sink's
    // answer may wait for other programs, and the worker must not wait with
    // it.
    bool outputFree() const;
    void clearOwnerLocked();
    // Hands what the playing stream has received to the worker, to be played
    // out after the owner is cleared.
    void keepTailLocked();
    void resetDecoderLocked();
    void noteLocked(std::string line);
    std::shared_ptr<RemoteMicDiagnosticRecorder> takeCaptureLocked(std::function<void()>* tapRelease);
    static void abortCapture(const std::shared_ptr<RemoteMicDiagnosticRecorder>& recorder,
                             const char* reason);

    std::shared_ptr<RemoteAudioSink> mSink;
    std::unique_ptr<IEchoReferenceSource> mEchoReference;
    std::unique_ptr<ILocalInputSource> mLocalInput;
    std::shared_ptr<EngineClock> mClock;
    std::shared_ptr<EchoReferenceRing> mRing;
    EchoCanceller mCanceller;
    EchoOutputBlender mBlender{mCanceller};
    std::unique_ptr<Audio::VoiceProcessor> mVoice;  // the worker's; only for levelling streams

    mutable Lock mOutputLock;  // held by the worker around every sink call

    // Guarded by stateLock.
    const void* mOwner = nullptr;
    uint32_t mGeneration = 0;
    OpusDecoder* mDecoder = nullptr;
    uint8_t mStreamState = 0;  // 0 buffering, 1 playing
    bool mPrimed = false;
    bool mAnnouncePlaying = false;
    bool mResetPending = false;
    bool mHaveLast = false;
    uint32_t mLastSequence = 0;
    uint64_t mLastMediaTimestamp = 0;
    int64_t mLastArrivalNs = 0;
    RemoteAudioJitterEstimator mJitter;
    bool mStopping = false;
    bool mEndSinkRequested = false;
    PacketQueue mPackets;
    int64_t mLastPacketNs = 0;
    RemoteMicOffers mOffers;
    bool mLevelling = false;
    bool mPendingDiscontinuity = false;
    bool mRebufferRequested = false;
    // The frames a playing stream had queued when its owner ended it, with
    // its decoder: the worker plays them out before it ends the stream, while
    // a new stream may already be buffering in mPackets.
    PacketQueue mTail;
    OpusDecoder* mTailDecoder = nullptr;
    const void* mEndedOwner = nullptr;
    uint32_t mEndedGeneration = 0;
    uint8_t mEndedFault = 0;

    // Written by one thread, read by the diagnostics from another.
    std::atomic<uint16_t> mQueuedMs{0};
    std::atomic<uint16_t> mEchoExtraTargetMs{0};
    std::atomic<uint16_t> mTargetMs{120};  // the jitter target; written under stateLock
    std::atomic<int32_t> mClockCorrectionPpm{0};
    std::atomic<uint32_t> mPlayingGeneration{0};
    // The generation whose end the worker is playing out (mTail), 0 for none;
    // written under stateLock.
    std::atomic<uint32_t> mTailGeneration{0};
    std::atomic<bool> mLocalActive{false};
    std::atomic<bool> mLevellingRequested{false};

    // Last answers given while the output lock was free (cache lock).
    mutable std::mutex mCacheLock;
    mutable bool mOutputCacheAvailable = false;
    mutable std::string mOutputCacheReason = "Remote Mic output is unavailable";
    mutable int32_t mOutputCacheFault = 1;
    mutable bool mSinkCacheValid = false;
    mutable RemoteAudioSink::Diagnostics mSinkCache;

    // The diagnostic capture slot (stateLock).
    std::shared_ptr<RemoteMicDiagnosticRecorder> mRecorder;
    const void* mDiagnosticOwner = nullptr;
    ReadbackTapInstaller mReadbackTapInstaller;
    std::function<void()> mReadbackTapRelease;

    std::deque<std::string> mCalls;
    FrameRecord mLastFrame;

    std::unique_ptr<Worker> mWorker;
    std::thread mThread;
};

}  // namespace Tavro
