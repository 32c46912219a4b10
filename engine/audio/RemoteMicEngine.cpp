#include "engine/audio/RemoteMicEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Tavro {
namespace {

constexpr uint16_t KOfferTargetMs = 120;   // playout target of an answered hello
constexpr size_t KMaxQueuedPackets = 100;  // jitter queue bound: 1 s of 10 ms packets
constexpr uint16_t KPacketMs = 10;
constexpr uint16_t KMaxBufferedMs = 1000;
constexpr uint32_t KProcessedRate = 48000;
constexpr uint32_t KSamplesPerProcessedFrame = 480;

Audio::Status makeStatus(uint32_t generation, uint8_t state, uint8_t fault, size_t queued = 0) {
    Audio::Status s;
    s.generation = generation;
    s.state = state;
    s.fault = fault;
    s.bufferedMs = uint16_t(std::min<size_t>(queued * KPacketMs, KMaxBufferedMs));
    return s;
}

std::string hex(const void* p) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

}  // namespace

RemoteMicEngine::RemoteMicEngine() = default;

RemoteMicEngine::~RemoteMicEngine() = default;

void RemoteMicEngine::noteLocked(std::string line) {
    if (mCalls.size() >= KCallLogLines) mCalls.pop_front();
    mCalls.push_back(std::move(line));
}

std::vector<std::string> RemoteMicEngine::calls() const {
    std::lock_guard<std::mutex> lock(engineLock);
    return std::vector<std::string>(mCalls.begin(), mCalls.end());
}

RemoteMicEngine::FrameRecord RemoteMicEngine::lastFrame() const {
    std::lock_guard<std::mutex> lock(engineLock);
    return mLastFrame;
}

Audio::ServerOffer RemoteMicEngine::offer(const void* owner, uint32_t capabilities) {
    std::lock_guard<std::mutex> lock(engineLock);
    if (++mNextGeneration == 0) mNextGeneration = 1;
    mOfferOwner = owner;
    mOfferGeneration = mNextGeneration;
    Audio::ServerOffer o;
    o.generation = mOfferGeneration;
    o.targetMs = KOfferTargetMs;
    o.flags = (capabilities & (1u << 4)) ? 1 : 0;
    noteLocked("offer capabilities=" + std::to_string(capabilities) +
               " generation=" + std::to_string(o.generation));
    return o;
}

Audio::Status RemoteMicEngine::start(const void* owner, uint32_t generation) {
    std::lock_guard<std::mutex> lock(engineLock);
    noteLocked("start generation=" + std::to_string(generation));
    if (mOwner && mOwner != owner)
        return makeStatus(generation, Audio::KStateStopped, Audio::KFaultOtherOwner);
    if (owner != mOfferOwner || generation != mOfferGeneration || generation == 0)
        return makeStatus(generation, Audio::KStateRefused, Audio::KFaultInvalid);
    mOwner = owner;
    mGeneration = generation;
    mPlaying = false;
    mQueued = 0;
    return makeStatus(generation, Audio::KStateStarted, Audio::KFaultNone);
}

RemoteMicEngine::FrameResult RemoteMicEngine::frame(const void* owner, uint16_t frameFlags,
                                                    const Audio::FrameHeader& header, const uint8_t*,
                                                    size_t payloadBytes) {
    std::lock_guard<std::mutex> lock(engineLock);
    mLastFrame =
        FrameRecord{mLastFrame.count + 1, header.generation, header.sequence, frameFlags, payloadBytes};
    FrameResult result;
    if (!mOwner || owner != mOwner || header.generation != mGeneration) {
        result.statusDue = true;
        result.status = makeStatus(header.generation, Audio::KStateRefused, Audio::KFaultInvalid);
        return result;
    }
    ++mReceived;
    if (mQueued >= KMaxQueuedPackets)
        ++mBacklogDrops;  // nothing plays out here: the oldest packet gives way
    else
        ++mQueued;
    if (!mPlaying) {
        mPlaying = true;
        result.statusDue = true;
        result.status = makeStatus(mGeneration, Audio::KStatePlaying, Audio::KFaultNone, mQueued);
    }
    return result;
}

Audio::Status RemoteMicEngine::stop(const void* owner, uint32_t generation, Audio::StopReason reason) {
    std::lock_guard<std::mutex> lock(engineLock);
    noteLocked("stop generation=" + std::to_string(generation) + " reason=" + std::to_string(int(reason)));
    if (mOwner && mOwner != owner)
        return makeStatus(generation, Audio::KStateStopped, Audio::KFaultOtherOwner);
    if (!mOwner || generation != mGeneration)
        return makeStatus(generation, Audio::KStateStopped, Audio::KFaultInvalid);
    endStreamLocked();
    return makeStatus(generation, Audio::KStateStopped, Audio::KFaultNone);
}

void RemoteMicEngine::release(const void* owner) {
    std::lock_guard<std::mutex> lock(engineLock);
    if (mOfferOwner == owner) {
        mOfferOwner = nullptr;
        mOfferGeneration = 0;
    }
    if (mCaptureState != 0 && mCaptureOwner == owner) {
        noteLocked("diagnostic aborted: client disconnected");
        dropCaptureLocked();
    }
    if (!owner || mOwner != owner) return;
    noteLocked("release " + hex(owner));
    endStreamLocked();
}

void RemoteMicEngine::endStreamLocked() {
    mOwner = nullptr;
    mGeneration = 0;
    mPlaying = false;
    mQueued = 0;
}

void RemoteMicEngine::resyncLocked() {
    mQueued = 0;
    mPlaying = mPlaying && mOwner != nullptr;
    ++mResyncs;
    noteLocked("resync");
    workerWake.notify_all();
}

bool RemoteMicEngine::outputAvailable(std::string* reason, int32_t*) const {
    if (reason) *reason = "no virtual microphone output";
    return false;
}

// ---- Diagnostic capture ------------------------------------------------------

uint64_t RemoteMicEngine::digest(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

Audio::DiagnosticStatus RemoteMicEngine::diagnosticStatusLocked(uint8_t state, uint8_t fault) const {
    Audio::DiagnosticStatus s;
    s.session = mCaptureState != 0 ? mCaptureStart.session : 0;
    s.state = state;
    s.fault = fault;
    s.rawBytes = uint32_t(std::min<size_t>(mRaw.bytes.size(), UINT32_MAX));
    s.processedBytes = uint32_t(std::min<size_t>(mProcessed.bytes.size(), UINT32_MAX));
    return s;
}

void RemoteMicEngine::dropCaptureLocked() {
    mCaptureState = 0;
    mCaptureOwner = nullptr;
    mCaptureStart = Audio::DiagnosticStart{};
    mRaw = Track{};
    mProcessed = Track{};
}

Audio::DiagnosticStatus RemoteMicEngine::startDiagnostic(const void* owner,
                                                         const Audio::DiagnosticStart& start) {
    std::lock_guard<std::mutex> lock(engineLock);
    noteLocked("diagnosticStart session=" + std::to_string(start.session) +
               " rate=" + std::to_string(start.sampleRate) + " maxMs=" + std::to_string(start.maxDurationMs));
    if (mCaptureState != 0) {
        Audio::DiagnosticStatus busy =
            diagnosticStatusLocked(Audio::KDiagnosticFailed, Audio::KDiagnosticBusy);
        busy.session = start.session;
        busy.rawBytes = busy.processedBytes = 0;
        return busy;
    }
    mCaptureState = Audio::KDiagnosticRecording;
    mCaptureOwner = owner;
    mCaptureStart = start;
    return diagnosticStatusLocked(Audio::KDiagnosticRecording, Audio::KDiagnosticFaultNone);
}

Audio::DiagnosticStatus RemoteMicEngine::stopDiagnostic(const void* owner,
                                                        const Audio::DiagnosticStop& stop) {
    std::lock_guard<std::mutex> lock(engineLock);
    noteLocked("diagnosticStop session=" + std::to_string(stop.session) + " raw=" +
               std::to_string(stop.rawSamples) + " processed=" + std::to_string(stop.processedSamples));
    if (mCaptureState != Audio::KDiagnosticRecording || owner != mCaptureOwner ||
        stop.session != mCaptureStart.session || stop.generation != mCaptureStart.generation) {
        Audio::DiagnosticStatus s =
            diagnosticStatusLocked(Audio::KDiagnosticFailed, Audio::KDiagnosticUnknown);
        s.session = stop.session;
        return s;
    }
    const uint64_t maxMs = mCaptureStart.maxDurationMs;
    const bool fits = stop.rawSamples <= uint64_t(mCaptureStart.sampleRate) * maxMs / 1000 &&
                      stop.processedSamples <= uint64_t(KProcessedRate / 1000) * maxMs &&
                      stop.processedSamples == uint64_t(stop.processedFrames) * KSamplesPerProcessedFrame;
    if (!fits) {
        const Audio::DiagnosticStatus s =
            diagnosticStatusLocked(Audio::KDiagnosticFailed, Audio::KDiagnosticTooLarge);
        dropCaptureLocked();
        return s;
    }
    mCaptureState = Audio::KDiagnosticUploading;
    mRaw.sampleRate = mCaptureStart.sampleRate;
    mRaw.expectedBytes = stop.rawSamples * 2;
    mProcessed.sampleRate = KProcessedRate;
    mProcessed.expectedBytes = stop.processedSamples * 2;
    return diagnosticStatusLocked(Audio::KDiagnosticUploading, Audio::KDiagnosticFaultNone);
}

Audio::DiagnosticStatus RemoteMicEngine::diagnosticChunk(const void* owner,
                                                         const Audio::DiagnosticChunkHeader& header,
                                                         const uint8_t* bytes, size_t size) {
    std::lock_guard<std::mutex> lock(engineLock);
    noteLocked("diagnosticChunk session=" + std::to_string(header.session) +
               " track=" + std::to_string(header.track) + " offset=" + std::to_string(header.byteOffset) +
               " bytes=" + std::to_string(size));
    if (mCaptureState != Audio::KDiagnosticUploading || owner != mCaptureOwner ||
        header.session != mCaptureStart.session) {
        Audio::DiagnosticStatus s =
            diagnosticStatusLocked(Audio::KDiagnosticFailed, Audio::KDiagnosticUnknown);
        s.session = header.session;
        return s;
    }
    Track& track = header.track == 1 ? mRaw : mProcessed;
    const uint64_t received = track.bytes.size();
    // The offset is the client's: compare without adding, so that no offset
    // can wrap around into the bytes already held.
    bool ok = header.sampleRate == track.sampleRate && bytes != nullptr &&
              header.byteOffset <= track.expectedBytes && size <= track.expectedBytes - header.byteOffset;
    const uint64_t end = ok ? header.byteOffset + size : 0;
    if (ok && header.byteOffset == received) {
        track.bytes.insert(track.bytes.end(), bytes, bytes + size);
    } else if (ok && end <= received) {
        ok = std::memcmp(track.bytes.data() + header.byteOffset, bytes, size) == 0;
    } else {
        ok = false;
    }
    return diagnosticStatusLocked(ok ? Audio::KDiagnosticUploading : Audio::KDiagnosticFailed,
                                  ok ? Audio::KDiagnosticFaultNone : Audio::KDiagnosticBadChunk);
}

Audio::DiagnosticStatus RemoteMicEngine::finishDiagnostic(const void* owner,
                                                          const Audio::DiagnosticFinish& finish,
                                                          std::string* path) {
    std::lock_guard<std::mutex> lock(engineLock);
    noteLocked("diagnosticFinish session=" + std::to_string(finish.session));
    if (mCaptureState != Audio::KDiagnosticUploading || owner != mCaptureOwner ||
        finish.session != mCaptureStart.session || mRaw.bytes.size() != mRaw.expectedBytes ||
        mProcessed.bytes.size() != mProcessed.expectedBytes) {
        Audio::DiagnosticStatus s =
            diagnosticStatusLocked(Audio::KDiagnosticFailed, Audio::KDiagnosticUnknown);
        s.session = finish.session;
        return s;
    }
    if (digest(mRaw.bytes) != finish.clientRawHash ||
        digest(mProcessed.bytes) != finish.clientProcessedHash) {
        const Audio::DiagnosticStatus s =
            diagnosticStatusLocked(Audio::KDiagnosticFailed, Audio::KDiagnosticDigestMismatch);
        dropCaptureLocked();
        return s;
    }
    const Audio::DiagnosticStatus saved =
        diagnosticStatusLocked(Audio::KDiagnosticSaved, Audio::KDiagnosticFaultNone);
    // No file system capture store in this build: the capture is named, not written.
    if (path) *path = "memory:remote-mic-diagnostic-" + std::to_string(finish.session);
    dropCaptureLocked();
    return saved;
}

// ---- Status lines --------------------------------------------------------------

RemoteMicEngine::Diagnostics RemoteMicEngine::diagnostics() const {
    Diagnostics d;
    d.echo.aec = echoCancellation();
    std::lock_guard<std::mutex> lock(engineLock);
    d.active = mOwner != nullptr;
    d.received = mReceived;
    d.backlogDrops = mBacklogDrops;
    d.resyncs = mResyncs;
    return d;
}

RemoteMicEngine::HealthCounters RemoteMicEngine::takeHealthCounters() {
    HealthCounters c;
    c.datagrams = datagramFrames.load();
    return c;
}

}  // namespace Tavro
