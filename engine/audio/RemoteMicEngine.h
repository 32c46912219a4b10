#pragma once
// The remote-microphone engine as a client session sees it: who owns the
// stream, and whether the virtual microphone can take samples now.
#include <atomic>
#include <cstdint>
#include <string>

namespace Tavro {

// Thread: any session thread; implementations lock their own state. Owners
// are the owning sessions, passed as opaque pointers.
class RemoteMicEngine {
public:
    virtual ~RemoteMicEngine();
    // The session is going away: when it holds the microphone stream, the
    // stream stops and the owner is cleared; otherwise nothing changes.
    virtual void release(const void* owner);
    // Whether the virtual-microphone output can open now. On false, *reason
    // says why (for the log) and *fault carries the sink's fault number; the
    // caller presets the fault to 1.
    virtual bool outputAvailable(std::string* reason, int32_t* fault) const;

    // ---- Diagnostics for the engine's status lines (main thread reads) -----
    // The echo canceller's state. The idle value is bypassed, no delay
    // estimate, reference text "none".
    struct EchoDiagnostics {
        bool aec = false;             // echo cancellation switched on
        bool aecRunning = false;      // not bypassed
        bool bypass = true;
        int32_t erleCentiDb = 0;
        int32_t echoDelayMs = -1;     // -1: no estimate
        uint64_t processedBlocks = 0; // not reported by the status lines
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
    // A copy of the current diagnostics; this engine carries no stream, so
    // only the echo-cancellation setting varies.
    virtual Diagnostics diagnostics() const;
    // The counters, exchanging the largest gap and both peaks with 0.
    virtual HealthCounters takeHealthCounters();
    // The echo-cancellation setting (start-up option and tray command).
    void setEchoCancellation(bool on) { mEchoCancel.store(on); }
    bool echoCancellation() const { return mEchoCancel.load(); }

private:
    std::atomic<bool> mEchoCancel{false};
};

}  // namespace Tavro
