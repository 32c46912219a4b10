#pragma once
// One diagnostic capture of the remote microphone: the client's start and
// stop records, its two uploaded tracks (raw at the device's rate and
// processed at 48 kHz), the server's own tracks and rows, the sink's
// figures at the start and the end, and the status reported to the client.
// It ends in a bundle directory on disk (saveLocked), complete when the
// client finishes the capture, incomplete when it is aborted.
//
// Threads: the owning session's thread drives it through the engine; a
// readback tap may append from its source's thread; the engine's destructor
// may abort it. `lock` guards every field; saveLocked runs with it held.
#include "engine/protocol/ExtensionAudio.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro {

class RemoteMicDiagnosticRecorder {
public:
    // The track digest: 64-bit FNV-1a with this system's initial value.
    static constexpr uint64_t KHashInitial = 1469598103934665603ull;
    static constexpr uint64_t KHashPrime = 1099511628211ull;
    static uint64_t trackHash(const uint8_t* bytes, size_t size);

    // The first non-empty of TMPDIR, TMP, TEMP and TEMPDIR, else "/tmp".
    static std::string temporaryFolder();

    // How many bundles a temporary folder keeps, and how many bytes they may
    // hold together (a full capture at 192 kHz for 30 s is about 14 MiB).
    static constexpr size_t KKeptBundles = 8;
    static constexpr uint64_t KKeptBundleBytes = 64ull << 20;
    // Removes the older of this user's bundles in folder, keeping the newest
    // (by modification time) while both limits hold; keep (a bundle's name)
    // is always kept. Only directories named like a bundle, owned by this
    // user, writable by no one else and holding nothing but a bundle's own
    // regular files count; links are never followed. Returns how many were
    // removed.
    static size_t pruneBundles(const std::string& folder, const std::string& keep);

    struct FrameRow {  // one per received frame
        uint64_t arrivalNs = 0;
        uint32_t sequence = 0;
        uint64_t mediaTimestamp = 0;
        uint16_t payloadBytes = 0;
        int16_t clientRmsCdbfs = 0, clientPeakCdbfs = 0;
        uint16_t flags = 0, queuedMs = 0, targetMs = 0;
        int32_t clockCorrectionPpm = 0;
        uint64_t dropped = 0, underruns = 0;
    };
    struct DecodeRow {  // one per decoded block
        uint32_t sequence = 0;
        uint64_t sampleOffset = 0;
        uint32_t samples = 0;
        uint8_t mode = 0;  // 0 normal, 1 fec, 2 plc, 3 error
    };
    struct PlayoutRow {  // one per played block
        uint64_t mediaTimestamp = 0, sampleOffset = 0;
        uint32_t samples = 0;
        int32_t clockCorrectionPpm = 0;
        uint16_t queuedMs = 0, targetMs = 0;
        uint64_t underruns = 0;
        uint8_t faded = 0;
        int32_t wsolaOffsetSamples = 0, wsolaSimilarityMilli = 0;
    };
    // What the bundle reports of the sink's figures.
    struct SinkFigures {
        uint64_t deviceUnderrunFrames = 0;
        uint32_t activeReaders = 0;
        uint64_t readRequests = 0, partialReadRequests = 0;
        uint64_t minimumBufferedFrames = 0, maximumBufferedFrames = 0;
    };

    // A capture in state 2 (capturing) for start, with its base folder and
    // the space its tracks and rows may use reserved.
    RemoteMicDiagnosticRecorder(const Audio::DiagnosticStart& start, std::string tempDir);

    // Saves an incomplete bundle once (reason in "abortReason") and marks the
    // capture aborted (5/8); *path is the bundle, empty when saving failed or
    // the capture was already saved or aborted.
    void abort(const std::string& reason, std::string* path);

    // Writes the bundle under tempDir and returns its final path, then prunes
    // the folder's older bundles (pruneBundles); false with *error when it
    // could not be written. The caller holds lock.
    bool saveLocked(bool complete, const std::string& reason, std::string* path, std::string* error);

    // Sets status to 5 with fault; the caller holds lock.
    void failLocked(uint8_t fault);

    mutable std::mutex lock;
    Audio::DiagnosticStart start;
    Audio::DiagnosticStop stop;
    bool stopReceived = false;
    bool finalised = false;
    Audio::DiagnosticStatus status;
    std::string tempDir;
    std::vector<uint8_t> clientRaw, clientProcessed;  // PCM16 bytes as uploaded
    std::vector<int16_t> serverDecoded, serverPlayout, macDeviceReadback;
    std::vector<FrameRow> frames;
    std::vector<DecodeRow> decodeRows;
    std::vector<PlayoutRow> playoutRows;
    SinkFigures initialSink, finalSink;
};

}  // namespace Tavro
