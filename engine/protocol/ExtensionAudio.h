#pragma once
// The remote-microphone payloads of the extension envelope: what a client
// sends (hello, frame header, diagnostic start, stop, chunk and finish) and
// what the engine answers (offer, status, diagnostic status). Each read()
// checks every rule of its record and writes out only on success; each
// write() lays a record out little-endian into a buffer of KBytes.
// The remote-microphone engine takes and returns these records too.
// Plain values; no thread rules.
#include <cstddef>
#include <cstdint>

namespace Tavro::Audio {

// Why a client stops its stream (0..4); the engine does not act on it.
enum class StopReason : uint8_t {};
constexpr uint8_t KMaxStopReason = 4;

// Stream states and faults of an audio status.
enum StreamState : uint8_t { KStateStarted = 3, KStatePlaying = 4, KStateStopped = 5, KStateRefused = 6 };
enum StreamFault : uint8_t {
    KFaultNone = 0,
    KFaultOtherOwner = 2,
    KFaultUnavailable = 3,
    KFaultNoDecoder = 8,
    KFaultInvalid = 9,
    KFaultNoStream = 10
};

// Diagnostic capture states and faults.
enum DiagnosticState : uint8_t {
    KDiagnosticRecording = 2,
    KDiagnosticUploading = 3,
    KDiagnosticSaved = 4,
    KDiagnosticFailed = 5
};
enum DiagnosticFault : uint8_t {
    KDiagnosticFaultNone = 0,
    KDiagnosticRefused = 1,
    KDiagnosticBusy = 2,
    KDiagnosticUnknown = 3,
    KDiagnosticTooLarge = 4,
    KDiagnosticBadChunk = 5,
    KDiagnosticDigestMismatch = 6,
    KDiagnosticSaveFailed = 7,
    KDiagnosticAborted = 8
};

constexpr int16_t KSilentLevelCdb = -9600;  // the level every status of this engine carries

// The client's audio hello (envelope kind KAudioHello).
struct ClientHello {
    static constexpr size_t KBytes = 12;
    uint32_t capabilities = 0;  // bit 0 required; bit 4 asks for offer flag bit 0
    uint32_t features = 0;      // bit 0 required
    uint16_t sampleRate = 0;    // must be 48000
    uint8_t channels = 0;       // must be 1
    uint8_t frameMs = 0;        // must be 10
    static bool read(const uint8_t* data, size_t length, ClientHello& out);
};

// The engine's audio offer (envelope kind KAudioOffer); flags travel in the
// envelope's flags field.
struct ServerOffer {
    static constexpr size_t KBytes = 16;
    uint32_t generation = 0;
    uint32_t sampleRate = 48000;
    uint32_t bitrate = 64000;
    uint16_t targetMs = 120;  // playout target
    uint8_t channels = 1;
    uint8_t frameMs = 10;
    uint16_t flags = 0;  // bit 0: the hello's capabilities had bit 4
    void write(uint8_t* out) const;
};

// The engine's audio status (envelope kind KAudioStatus).
struct Status {
    static constexpr size_t KBytes = 12;
    uint32_t generation = 0;  // the stream it concerns; 0 none
    uint8_t state = 0;        // StreamState
    uint8_t fault = 0;        // StreamFault
    uint16_t reserved = 0;
    int16_t levelCdbfs = KSilentLevelCdb;
    uint16_t queuedMs = 0;  // audio queued for the device, in ms, at most 1000
    void write(uint8_t* out) const;
};

// An audio frame from the client (envelope kind KAudioFrame): the first 24
// bytes; the Opus packet follows.
struct FrameHeader {
    static constexpr size_t KBytes = 24;
    static constexpr uint16_t KMaxPacket = 1275;
    uint32_t generation = 0;  // not 0
    uint32_t sequence = 0;
    uint64_t mediaTimestamp = 0;
    uint16_t payloadBytes = 0;  // 1..1275; the payload is exactly 24 + this
    int16_t clientRmsCdbfs = 0;
    int16_t clientPeakCdbfs = 0;
    uint16_t reserved = 0;  // must be 0
    static bool read(const uint8_t* data, size_t length, FrameHeader& out);
};

// The client's start of a diagnostic capture (envelope kind KDiagnosticStart).
struct DiagnosticStart {
    static constexpr size_t KBytes = 60;
    uint64_t session = 0;  // capture id, not 0
    uint32_t generation = 0;
    uint32_t sampleRate = 0;           // raw track, 8000..192000
    uint32_t processedSampleRate = 0;  // must be 48000
    uint64_t clientStartMonotonicNs = 0;
    uint16_t maxDurationMs = 0;  // 1..30000
    uint8_t rawChannels = 0, processedChannels = 0;
    uint8_t backend = 0, inputPreset = 0, sharingMode = 0;
    uint8_t inputPath = 0;  // 0..3
    uint32_t framesPerBurst = 0;
    int16_t targetPeakCentiDbfs = 0, limiterCeilingCentiDbfs = 0, maxGainCentiDb = 0, minGainCentiDb = 0;
    int16_t gainRiseCentiDbPerSecond = 0, speechFloorCentiDbfs = 0;
    uint32_t bitrate = 0;  // 6000..128000
    uint8_t application = 0;
    uint8_t complexity = 0;  // 0..10
    uint16_t flags = 0;
    static bool read(const uint8_t* data, size_t length, DiagnosticStart& out);
};

// The client's end of a diagnostic capture (envelope kind KDiagnosticStop).
struct DiagnosticStop {
    static constexpr size_t KBytes = 96;
    uint64_t session = 0;
    uint32_t generation = 0;
    uint8_t stopReason = 0;  // 0..4
    uint64_t clientStopMonotonicNs = 0;
    uint64_t rawSamples = 0, processedSamples = 0;
    uint32_t rawCallbacks = 0, rawDiscontinuities = 0, rawMinBlock = 0, rawMaxBlock = 0;
    uint64_t captureDroppedSamples = 0, networkDroppedFrames = 0;
    int16_t clientLevels[4] = {0, 0, 0, 0};
    uint32_t processedFrames = 0, captureQueueHighWater = 0, processingFailures = 0, inputRateChanges = 0;
    static bool read(const uint8_t* data, size_t length, DiagnosticStop& out);
};

// One chunk of a diagnostic upload (envelope kind KDiagnosticChunk): the first
// 28 bytes; the chunk's bytes follow.
struct DiagnosticChunkHeader {
    static constexpr size_t KBytes = 28;
    static constexpr uint16_t KMaxChunk = 65508;
    uint64_t session = 0;
    uint8_t track = 0;  // 1 raw, 2 processed
    uint8_t channels = 0;
    uint8_t sampleFormat = 0;
    uint32_t sampleRate = 0;
    uint64_t byteOffset = 0;
    uint16_t byteCount = 0;  // even, 2..65508; the payload is exactly 28 + this
    static bool read(const uint8_t* data, size_t length, DiagnosticChunkHeader& out);
};

// The client's end of a diagnostic upload (envelope kind KDiagnosticFinish).
struct DiagnosticFinish {
    static constexpr size_t KBytes = 24;
    uint64_t session = 0;  // not 0
    uint64_t clientRawHash = 0;
    uint64_t clientProcessedHash = 0;
    static bool read(const uint8_t* data, size_t length, DiagnosticFinish& out);
};

// The engine's diagnostic status (envelope kind KDiagnosticStatus).
struct DiagnosticStatus {
    static constexpr size_t KBytes = 24;
    uint64_t session = 0;
    uint8_t state = 0;  // DiagnosticState
    uint8_t fault = 0;  // DiagnosticFault
    uint16_t reserved = 0;
    uint32_t rawBytes = 0;
    uint32_t processedBytes = 0;
    uint32_t tail = 0;
    void write(uint8_t* out) const;
};

}  // namespace Tavro::Audio
