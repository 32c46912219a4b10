/*
 * Holds a capture's buffers and status, hashes uploaded tracks and closes a capture that is given
 * up. The constructor reserves space from the start record, the engine then fills the public
 * fields under lock, and abort saves what was gathered unless the capture is already finalised.
 */
#include "engine/audio/RemoteMicDiagnosticRecorder.h"

#include <cstdlib>

namespace Tavro {

// The XOR comes before the multiplication, which wraps modulo 2^64. No bytes give KHashInitial, so
// an empty track still has a digest to compare.
uint64_t RemoteMicDiagnosticRecorder::trackHash(const uint8_t* bytes, size_t size) {
    uint64_t h = KHashInitial;
    for (size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h *= KHashPrime;
    }
    return h;
}

std::string RemoteMicDiagnosticRecorder::temporaryFolder() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return "/tmp";
}

RemoteMicDiagnosticRecorder::RemoteMicDiagnosticRecorder(const Audio::DiagnosticStart& startRecord,
                                                         std::string folder)
    : start(startRecord), tempDir(std::move(folder)) {
    status.session = start.session;
    status.state = Audio::KDiagnosticRecording;
    status.fault = Audio::KDiagnosticFaultNone;
    // Reserved once, so appending during the capture does not reallocate.
    const uint64_t maxMs = start.maxDurationMs;
    clientRaw.reserve(size_t(uint64_t(start.sampleRate) * maxMs / 1000 * 2));
    clientProcessed.reserve(size_t(maxMs * 48 * 2));
    serverDecoded.reserve(size_t(maxMs * 48));
    serverPlayout.reserve(size_t(maxMs * 48));
    macDeviceReadback.reserve(size_t(maxMs * 48));
    // One row per 10 ms plus 8 spare: 30000 ms reserves 3008.
    const size_t rows = size_t(maxMs / 10 + 8);
    frames.reserve(rows);
    decodeRows.reserve(rows);
    playoutRows.reserve(rows);
}

void RemoteMicDiagnosticRecorder::failLocked(uint8_t fault) {
    status.state = Audio::KDiagnosticFailed;
    status.fault = fault;
}

void RemoteMicDiagnosticRecorder::abort(const std::string& reason, std::string* path) {
    std::lock_guard<std::mutex> guard(lock);
    if (path) path->clear();
    if (finalised) return;
    std::string saved, error;
    if (!saveLocked(false, reason, &saved, &error)) saved.clear();
    // Set even when saving failed, so a second abort does not try again.
    finalised = true;
    failLocked(Audio::KDiagnosticAborted);
    if (path) *path = saved;
}

}  // namespace Tavro
