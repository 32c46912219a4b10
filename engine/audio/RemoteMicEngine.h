#pragma once
// The remote-microphone engine as a client session sees it: who owns the
// stream, the offer, start, frames and stop of a stream, the diagnostic
// capture, and whether the virtual microphone can take samples now.
//
// This Linux build has no Opus decoder and no virtual-microphone device
// behind it: the engine keeps the stream's bookkeeping (owner, generation,
// a bounded jitter queue counted in packets) and the diagnostic capture's
// tracks in memory, answers with the statuses the protocol expects, and
// plays nothing. Every call it is given is also written to a bounded call
// log that tests read.
#include "engine/protocol/ExtensionAudio.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro {

// Thread: any session thread (stream and diagnostic calls), the datagram
// lane's receiver (frames), the main thread (diagnostics, settings). Each
// call takes engineLock itself, except resyncLocked, whose caller holds it.
// Owners are the owning sessions, passed as opaque pointers.
class RemoteMicEngine {
public:
    RemoteMicEngine();
    virtual ~RemoteMicEngine();
    RemoteMicEngine(const RemoteMicEngine&) = delete;
    RemoteMicEngine& operator=(const RemoteMicEngine&) = delete;

    // ---- Stream ------------------------------------------------------------
    // Draws the next offer generation (never 0) for owner: 48000 Hz, 64000
    // bit/s, 120 ms target, 1 channel, 10 ms frames; flags bit 0 when
    // capabilities has bit 4.
    virtual Audio::ServerOffer offer(const void* owner, uint32_t capabilities);
    // Starts the generation last offered to owner: state 3 (started) fault
    // 0; state 5 fault 2 while another owner holds the stream; state 6 fault
    // 9 for a generation that is not owner's offer.
    virtual Audio::Status start(const void* owner, uint32_t generation);
    // One Opus frame. statusDue with state 4 once, when playback starts;
    // state 6 fault 9 for a frame that is not owner's current generation.
    struct FrameResult {
        bool statusDue = false;
        Audio::Status status;
    };
    virtual FrameResult frame(const void* owner, uint16_t frameFlags, const Audio::FrameHeader& header,
                              const uint8_t* payload, size_t payloadBytes);
    // Stops owner's stream: state 5 with fault 0 (stopped), 2 (another
    // owner) or 9 (no stream or another generation). The reason is not used.
    virtual Audio::Status stop(const void* owner, uint32_t generation, Audio::StopReason reason);
    // The session is going away: when it holds the stream, the stream stops
    // and the owner is cleared, and a diagnostic capture it runs is dropped
    // ("client disconnected"); its offer is dropped. Otherwise nothing.
    virtual void release(const void* owner);
    // Drops the queued packets and restarts playout from the next packet.
    // The caller holds engineLock.
    virtual void resyncLocked();
    // Whether a session owns the stream now. The caller holds engineLock.
    bool hasStreamOwnerLocked() const { return mOwner != nullptr; }
    // Whether owner runs the stream of generation, so that a frame of it
    // may be played. The caller holds engineLock.
    bool acceptsFrameLocked(const void* owner, uint32_t generation) const {
        return owner != nullptr && mOwner == owner && mGeneration == generation;
    }
    // Whether the virtual-microphone output can open now. On false, *reason
    // says why (for the log) and *fault carries the sink's fault number; the
    // caller presets the fault to 1.
    virtual bool outputAvailable(std::string* reason, int32_t* fault) const;

    // ---- Diagnostic capture --------------------------------------------------
    // The two tracks' digests are 64-bit FNV-1a over the bytes of each track.
    // state 2 (recording), or 5 fault 2 while another capture runs.
    virtual Audio::DiagnosticStatus startDiagnostic(const void* owner, const Audio::DiagnosticStart& start);
    // state 3 (uploading) when the stop matches the running capture and its
    // counts fit the limits; 5 fault 4 when they do not; 5 fault 3 otherwise.
    virtual Audio::DiagnosticStatus stopDiagnostic(const void* owner, const Audio::DiagnosticStop& stop);
    // Appends a chunk at its offset (or accepts an exact repeat); state 5
    // fault 5 for anything else, 5 fault 3 outside the upload.
    virtual Audio::DiagnosticStatus diagnosticChunk(const void* owner,
                                                    const Audio::DiagnosticChunkHeader& header,
                                                    const uint8_t* bytes, size_t size);
    // state 4 with *path when both tracks are complete and the digests
    // match; 5 fault 6 when they differ; 5 fault 3 otherwise.
    virtual Audio::DiagnosticStatus finishDiagnostic(const void* owner, const Audio::DiagnosticFinish& finish,
                                                     std::string* path);

    // ---- Diagnostics for the engine's status lines (main thread reads) -----
    // The echo canceller's state. The idle value is bypassed, no delay
    // estimate, reference text "none".
    struct EchoDiagnostics {
        bool aec = false;         // echo cancellation switched on
        bool aecRunning = false;  // not bypassed
        bool bypass = true;
        int32_t erleCentiDb = 0;
        int32_t echoDelayMs = -1;      // -1: no estimate
        uint64_t processedBlocks = 0;  // not reported by the status lines
        uint64_t lateBlocks = 0;
        uint64_t missingBlocks = 0;
        uint64_t slowFrames = 0;
        uint64_t aecErrors = 0;
        std::string referenceText = "none";  // the echo reference source's status
        uint16_t referenceDelayMs = 0;       // multiple of 10, at most 300
        uint8_t referenceFlag = 0;
        uint64_t referenceFrames = 0;
    };
    struct Diagnostics {
        uint64_t received = 0, decoded = 0, dropped = 0, underruns = 0, deviceUnderrunFrames = 0;
        uint32_t activeReaders = 0;
        std::string sinkStatus;
        uint8_t runtimeState = 0;
        uint32_t runtimeFlags = 0, runtimeError = 0;
        uint8_t defaultInputState = 0;
        uint32_t defaultRoleMask = 0, defaultKnownRoleMask = 0;
        uint64_t defaultInputFailures = 0;
        std::string defaultInputDetail;
        uint16_t queuedMs = 0, targetMs = 0;
        int32_t correctionPpm = 0;
        bool active = false;  // a remote microphone stream is active
        bool local = false;
        uint64_t backlogDrops = 0, resyncs = 0;
        EchoDiagnostics echo;
    };
    // The playout counters of the health line. maxGapMs and the two peaks
    // (sample magnitudes in millionths of full scale) are read-and-reset.
    struct HealthCounters {
        uint64_t fec = 0, plc = 0, decodeErrors = 0, datagrams = 0, duplicates = 0, lateFilled = 0;
        uint64_t rebuffers = 0, rebufferMs = 0, gaps100 = 0, gaps200 = 0, gaps400 = 0;
        uint32_t maxGapMs = 0;
        uint32_t inPeak = 0, outPeak = 0;
        uint64_t inNearClip = 0, inFullScale = 0, outNearClip = 0, outFullScale = 0, outSamples = 0;
    };
    // A copy of the current diagnostics.
    virtual Diagnostics diagnostics() const;
    // The counters, exchanging the largest gap and both peaks with 0.
    virtual HealthCounters takeHealthCounters();
    // The echo-cancellation setting (start-up option and tray command).
    void setEchoCancellation(bool on) { mEchoCancel.store(on); }
    bool echoCancellation() const { return mEchoCancel.load(); }

    // The calls this engine was given, oldest first, one readable line each
    // (at most KCallLogLines, the oldest dropped first). Frames are not
    // logged, so that a stream costs no allocation per frame: lastFrame()
    // keeps the newest one and a count.
    static constexpr size_t KCallLogLines = 256;
    std::vector<std::string> calls() const;
    struct FrameRecord {
        uint64_t count = 0;  // frames given since construction
        uint32_t generation = 0, sequence = 0;
        uint16_t flags = 0;
        size_t bytes = 0;  // Opus bytes of the newest frame
    };
    FrameRecord lastFrame() const;

    mutable std::mutex engineLock;            // guards every stream and capture field
    std::condition_variable workerWake;       // wakes the playout worker (none in this build)
    std::atomic<uint64_t> datagramFrames{0};  // frames that arrived by the datagram lane

private:
    // One diagnostic track as it arrives.
    struct Track {
        uint32_t sampleRate = 0;
        uint64_t expectedBytes = 0;
        std::vector<uint8_t> bytes;
    };
    void noteLocked(std::string line);
    static uint64_t digest(const std::vector<uint8_t>& bytes);
    Audio::DiagnosticStatus diagnosticStatusLocked(uint8_t state, uint8_t fault) const;
    void dropCaptureLocked();
    // The stream has no owner any more: nothing queued, nothing playing.
    void endStreamLocked();

    std::atomic<bool> mEchoCancel{false};
    uint32_t mNextGeneration = 0;  // last generation drawn
    const void* mOfferOwner = nullptr;
    uint32_t mOfferGeneration = 0;
    const void* mOwner = nullptr;  // owner of the running stream; null idle
    uint32_t mGeneration = 0;      // the running stream's generation
    bool mPlaying = false;         // the first frame arrived
    size_t mQueued = 0;            // packets in the jitter queue
    uint64_t mReceived = 0, mBacklogDrops = 0, mResyncs = 0;

    // The diagnostic capture: 0 idle, else the DiagnosticState it is in.
    uint8_t mCaptureState = 0;
    const void* mCaptureOwner = nullptr;
    Audio::DiagnosticStart mCaptureStart;
    Track mRaw, mProcessed;

    std::deque<std::string> mCalls;
    FrameRecord mLastFrame;
};

}  // namespace Tavro
