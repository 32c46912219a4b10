// Writing a diagnostic capture's bundle: four or five WAV tracks, three CSV
// tables and metadata.json in a directory under the temporary folder; and
// keeping that folder's bundles to the newest few.
//
// The bundle is built in a staging directory that mkdtemp creates with mode
// 0700 under an unpredictable name, every file is created new (O_EXCL,
// O_NOFOLLOW) with mode 0600 through the staging directory's descriptor, and
// the directory gets its final name by a rename that never replaces an
// existing entry. Another user of a shared temporary folder therefore can
// neither read the recordings nor redirect a write or a removal through a
// planted link or directory.
#include "engine/audio/RemoteMicDiagnosticRecorder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

// The one list of names that clean-up and pruning go by. A file that saveLocked starts to write
// must be added here too: otherwise the directory removals fail because it is not empty, and
// ownBundle takes a finished bundle for someone else's and leaves it for good.
const char* const KFiles[] = {"client-raw.wav",
                              "client-processed.wav",
                              "server-decoded.wav",
                              "server-playout.wav",
                              "mac-device-readback.wav",
                              "frames.csv",
                              "decode.csv",
                              "playout.csv",
                              "metadata.json"};

// Level and click figures of one track. The -96 dBFS defaults stand for a track that is empty or
// all zeros, whose logarithm would be minus infinity and has no JSON form. They are no floor: a
// single sample of 1 among 480 zeros gives an RMS near -117.
struct TrackStats {
    uint64_t samples = 0;
    double rmsDbfs = -96, peakDbfs = -96;
    uint32_t maxDelta = 0, max10msBoundaryDelta = 0;
    uint64_t zeroSamples = 0, repeatedSamples = 0;
};

// An empty base leaves the name relative to the working directory, which pruneBundles matches by
// opening "." for an empty folder.
std::string joinPath(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    const char last = base.back();
    if (last == '/' || last == '\\') return base + name;
    return base + "/" + name;
}

// Removes the bundle's own files inside the staging directory, then the
// directory; nothing else in it is touched.
void removeStaging(int dirFd, const std::string& directory) {
    // Results are ignored, since after an early failure most names do not exist yet. The rmdir
    // below succeeds only on an empty directory, so a foreign file keeps the directory in place.
    if (dirFd >= 0)
        for (const char* name : KFiles)
            unlinkat(dirFd, name, 0);
    rmdir(directory.c_str());
}

// Loops because write may take only part of the data. An interrupted call is repeated; a return of
// 0 counts as failure, as repeating it might never end. Size 0 succeeds without touching data,
// which may then be null, as for an empty track.
bool writeAll(int fd, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Creates name new inside the directory: never through a link, never an
// existing file, readable by its owner only.
int createFile(int dirFd, const char* name) {
    return openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Writes text as the file; false when it could not be created or written.
bool writeText(int dirFd, const char* name, const std::string& text) {
    const int fd = createFile(dirFd, name);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, text.data(), text.size());
    // The close comes first in the expression so that the descriptor is released even after a
    // failed write. Its own result counts too, because some file systems report a write error only
    // on closing.
    return ::close(fd) == 0 && ok;
}

// Writes the lowest byte first whatever the host's byte order: 48000 (0xBB80) in 4 bytes becomes
// 80 BB 00 00. bytes is at most 4, as a shift by 32 or more is undefined for a 32-bit value.
void putLe(uint8_t* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

// Writes a 44-byte header and then the samples as they stand, so data must already be
// little-endian 16-bit mono. name is what gets created under dirFd; path serves only the error
// text.
bool writeWav(int dirFd, const char* name, const std::string& path, const uint8_t* data, uint64_t size,
              uint32_t sampleRate, std::string* error) {
    // The RIFF size field holds size + 36 in 32 bits, so the largest size is 4294967295 - 36 =
    // 4294967259; one byte more would wrap the field to 0.
    if (size > 4294967259ull) {
        *error = "WAV exceeds RIFF size limit";
        return false;
    }
    const int fd = createFile(dirFd, name);
    if (fd < 0) {
        *error = "could not create " + path;
        return false;
    }
    uint8_t header[44];
    std::memcpy(header, "RIFF", 4);
    putLe(header + 4, uint32_t(size + 36), 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    putLe(header + 16, 16, 4);
    putLe(header + 20, 1, 2);  // PCM
    putLe(header + 22, 1, 2);  // mono
    putLe(header + 24, sampleRate, 4);
    // Bytes per second: one channel of 2 bytes per sample, so 48000 Hz gives 96000. The next two
    // fields are the 2-byte frame and the 16 bits per sample, and must agree with it.
    putLe(header + 28, sampleRate * 2, 4);
    putLe(header + 32, 2, 2);
    putLe(header + 34, 16, 2);
    std::memcpy(header + 36, "data", 4);
    putLe(header + 40, uint32_t(size), 4);
    bool ok = writeAll(fd, header, sizeof header) && writeAll(fd, data, size_t(size));
    ok = ::close(fd) == 0 && ok;
    if (!ok) *error = "could not write " + path;
    return ok;
}

// Reads byte by byte, so the data needs no 2-byte alignment. The bytes 00 80 give 32768, which the
// last cast turns into -32768.
int16_t sampleAt(const uint8_t* bytes, size_t i) {
    return int16_t(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8));
}

// Samples are little-endian 16-bit, n of them.
TrackStats analyze(const uint8_t* bytes, size_t n, uint32_t rate) {
    TrackStats s;
    s.samples = n;
    if (n == 0) return s;
    // Samples in 10 ms: 480 at 48000 Hz. A rate below 200 gives 1, which keeps the modulo below
    // from dividing by zero.
    const size_t boundary = rate / 100 > 1 ? rate / 100 : 1;
    long double sum = 0;
    int peak = 0;
    int previous = 0;
    for (size_t i = 0; i < n; ++i) {
        const int v = sampleAt(bytes, i);
        // Held as int because the magnitude of -32768 is 32768, which 16 bits cannot hold. For the
        // same reason a delta can reach 65535, from -32768 to 32767.
        const int magnitude = v < 0 ? -v : v;
        if (magnitude > peak) peak = magnitude;
        if (v == 0) ++s.zeroSamples;
        // The first sample has no predecessor, so a track of n samples has n - 1 deltas. A run of
        // four zeros therefore adds 4 to zeroSamples but only 3 to repeatedSamples.
        if (i > 0) {
            const uint32_t delta = uint32_t(v > previous ? v - previous : previous - v);
            if (delta > s.maxDelta) s.maxDelta = delta;
            // Compares the last sample of one 10 ms block with the first of the next, such as 479
            // with 480 at 48 kHz. A value here close to maxDelta means that the largest jumps sit
            // at block edges.
            if (i % boundary == 0 && delta > s.max10msBoundaryDelta) s.max10msBoundaryDelta = delta;
            if (v == previous) ++s.repeatedSamples;
        }
        sum += (long double)v * v;
        previous = v;
    }
    const long double mean = sum / (long double)n;
    // Full scale is 32768, so a peak of 32768 is 0 dBFS and one of 16384 is -6.021. The guards
    // keep log10 away from zero.
    if (mean > 0) s.rmsDbfs = 20.0 * std::log10(std::sqrt(double(mean)) / 32768.0);
    if (peak > 0) s.peakDbfs = 20.0 * std::log10(double(peak) / 32768.0);
    return s;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (b < 32) {
                    // Six characters and the terminator need 7 of the 8 bytes.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(b));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string fixed3(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// Appends one member of the "tracks" object. The caller passes comma as false for the last, since
// JSON allows no trailing comma.
void statsJson(std::string& out, const char* key, const TrackStats& s, bool comma) {
    out += "    " + jsonString(key) + ": {\"samples\": " + std::to_string(s.samples) +
           ", \"rmsDbfs\": " + fixed3(s.rmsDbfs) + ", \"peakDbfs\": " + fixed3(s.peakDbfs) +
           ", \"maxDelta\": " + std::to_string(s.maxDelta) +
           ", \"max10msBoundaryDelta\": " + std::to_string(s.max10msBoundaryDelta) +
           ", \"zeroSamples\": " + std::to_string(s.zeroSamples) +
           ", \"repeatedSamples\": " + std::to_string(s.repeatedSamples) + "}" + (comma ? "," : "") + "\n";
}

const char* modeText(uint8_t mode) {
    switch (mode) {
        case 0:
            return "normal";
        case 1:
            return "fec";
        case 2:
            return "plc";
        case 3:
            return "error";
        default:
            return "unknown";
    }
}

const char* stopReasonText(uint8_t reason) {
    switch (reason) {
        case 0:
            return "user";
        case 1:
            return "duration-limit";
        case 2:
            return "background";
        case 3:
            return "disconnect";
        case 4:
            return "capture-failure";
        default:
            return "unknown";
    }
}

// Growth of a counter over the capture. A counter that restarted in between, say from 120 to 20,
// gives 0, where the plain unsigned subtraction would give a number near 2^64.
uint64_t grown(uint64_t finalValue, uint64_t initialValue) {
    return finalValue >= initialValue ? finalValue - initialValue : 0;
}

std::string systemError(int code) {
    return std::strerror(code);
}

// Uses lstat so that a dangling link counts as a taken name. Any error reads as absent, which is
// tolerable because the rename in publish makes the real decision.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Gives staging its final name without replacing anything there: the first
// free name of name, name-2 .. name-999. Returns the name taken.
bool publish(const std::string& staging, const std::string& base, const std::string& name, std::string* path,
             int* failure) {
    *failure = EEXIST;
    for (int suffix = 1; suffix <= 999; ++suffix) {
        const std::string candidate =
            joinPath(base, suffix == 1 ? name : name + "-" + std::to_string(suffix));
        if (exists(candidate)) continue;
        // The check above only skips names known to be taken; another process may still create the
        // candidate before this call. RENAME_NOREPLACE then fails with EEXIST and the loop tries
        // the next suffix. Any other error ends the search, as it is not about the name being
        // taken. With all 999 names in use, *failure keeps its initial EEXIST.
        if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            *path = candidate;
            return true;
        }
        *failure = errno;
        if (errno != EEXIST) return false;
    }
    return false;
}

// saveLocked spells out the same prefix when it builds the name. The two must change together, or
// pruning no longer recognises new bundles.
constexpr char KBundlePrefix[] = "orvane-mic-diagnostics-";

// Lower-case hex only, as "%016llx" prints it. A length of 0 passes, so callers check the length
// themselves.
bool digits(const char* p, size_t n, bool hex) {
    for (size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (!((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// "orvane-mic-diagnostics-YYYYmmdd-HHMMSS-<16 hex digits>", with "-2" to
// "-999" when the name was taken.
bool isBundleName(const char* name) {
    // sizeof counts the terminating zero, which is not part of the prefix.
    const size_t prefix = sizeof KBundlePrefix - 1;
    if (std::strncmp(name, KBundlePrefix, prefix) != 0) return false;
    const char* p = name + prefix;
    // The 32 characters are 8 + 1 + 6 + 1 + 16. The length test comes first so that the fixed
    // positions after it lie inside the string.
    if (std::strlen(p) < 32 || !digits(p, 8, false) || p[8] != '-' || !digits(p + 9, 6, false) ||
        p[15] != '-' || !digits(p + 16, 16, true))
        return false;
    p += 32;
    if (*p == '\0') return true;
    const size_t rest = std::strlen(p + 1);
    // Takes one to three digits without a leading zero: "-2" and "-999" pass, "-02" and "-1000" do
    // not. Staging directories begin with a dot and fail at the prefix, so pruning leaves a bundle
    // still being built alone.
    return p[0] == '-' && rest >= 1 && rest <= 3 && p[1] != '0' && digits(p + 1, rest, false);
}

bool isBundleFile(const char* name) {
    for (const char* file : KFiles)
        if (std::strcmp(name, file) == 0) return true;
    return false;
}

// What pruning needs to rank a bundle: the directory's modification time and the summed sizes of
// its files.
struct OwnBundle {
    std::string name;
    timespec modified{};
    uint64_t bytes = 0;
};

// Whether the entry `name` of the folder is a bundle of this user: a
// directory (not a link), ours, writable by no one else, holding only a
// bundle's regular files of ours. Fills *bundle when it is.
bool ownBundle(int folderFd, const char* name, OwnBundle* bundle) {
    // Opened first and examined through the descriptor, so the checks and the listing concern the
    // same directory even if the name is replaced meanwhile.
    const int fd = openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // 022 is the write permission of group and others. A directory that others can write to is
    // passed over, since its contents could change between this check and the removal.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        ::close(fd);
        return false;
    }
    DIR* dir = fdopendir(fd);  // owns fd from here
    // When fdopendir fails the descriptor is still ours to close; after success closedir closes
    // it, so it must not be closed a second time.
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bundle->name = name;
    bundle->modified = st.st_mtim;
    bundle->bytes = 0;
    bool ours = true;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat file {};
        // One unknown name, link, subdirectory or file of another user disqualifies the whole
        // directory. *bundle is partly filled by then, so callers use it only when the result is
        // true. An empty directory qualifies with 0 bytes.
        if (!isBundleFile(entry->d_name) ||
            fstatat(dirfd(dir), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode) ||
            file.st_uid != geteuid()) {
            ours = false;
            break;
        }
        bundle->bytes += uint64_t(file.st_size);
    }
    closedir(dir);
    return ours;
}

// Removes the known files by name, not whatever is listed, so an entry added since ownBundle
// looked survives, and the final AT_REMOVEDIR then fails and leaves the directory. No outcome is
// reported.
void removeBundle(int folderFd, const std::string& name) {
    const int fd = openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    for (const char* file : KFiles)
        unlinkat(fd, file, 0);
    ::close(fd);
    unlinkat(folderFd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

// Writes everything to staging first and publishes last, so a reader never finds a half-written
// bundle under a final name. A failure before that removes staging and returns false with *error
// set. Both path and error may be null.
bool RemoteMicDiagnosticRecorder::saveLocked(bool complete, const std::string& reason, std::string* path,
                                             std::string* error) {
    // Gives the helpers a string to write to when the caller wants no text, so none of them has to
    // test for null.
    std::string ignored;
    if (!error) error = &ignored;
    char when[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // UTC keeps the names in time order across changes of time zone or daylight saving. The result
    // is always the 15 characters that isBundleName expects.
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &utc);
    // 16 digits and the terminator. Padding with zeros keeps the length fixed: session 255 becomes
    // 00000000000000ff.
    char session[17];
    std::snprintf(session, sizeof session, "%016llx", static_cast<unsigned long long>(start.session));
    const std::string name = std::string("orvane-mic-diagnostics-") + when + "-" + session;

    // Staging lies in the same folder as the final name because a rename cannot cross file
    // systems. mkdtemp requires the six X at the very end and overwrites them in place, so staging
    // holds the real name afterwards.
    std::string staging = joinPath(tempDir, "." + name + ".partial-XXXXXX");
    if (mkdtemp(staging.data()) == nullptr) {
        *error = "could not create diagnostic staging directory: " + systemError(errno);
        return false;
    }
    const int dirFd = open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        *error = "could not create diagnostic staging directory: " + systemError(errno);
        // Nothing has been created inside yet, so a plain rmdir is enough.
        rmdir(staging.c_str());
        return false;
    }
    // Every failure from here to the publishing must leave through this, or the directory and its
    // descriptor remain. The files are removed through dirFd, so it is closed only afterwards.
    const auto fail = [&](const std::string& text) {
        *error = text;
        removeStaging(dirFd, staging);
        ::close(dirFd);
        return false;
    };

    // Views the samples without copying. They are in host byte order, which matches the WAV layout
    // on a little-endian processor.
    const auto bytesOf = [](const std::vector<int16_t>& v) {
        return reinterpret_cast<const uint8_t*>(v.data());
    };
    // Points into the recorder's own buffers, which must not change until the hashes have been
    // written. samples counts 16-bit samples; the client tracks are held as bytes, so an odd last
    // byte is dropped: 961 bytes give 480 samples.
    struct Track {
        const char* file;
        const char* key;
        const uint8_t* bytes;
        size_t samples;
        uint32_t rate;
    };
    // The read-back track must stay last, because trackCount leaves it out by stopping one short.
    const Track tracks[] = {
        {"client-raw.wav", "clientRaw", clientRaw.data(), clientRaw.size() / 2, start.sampleRate},
        {"client-processed.wav", "clientProcessed", clientProcessed.data(), clientProcessed.size() / 2,
         start.processedSampleRate},
        {"server-decoded.wav", "serverDecoded", bytesOf(serverDecoded), serverDecoded.size(), 48000},
        {"server-playout.wav", "serverPlayout", bytesOf(serverPlayout), serverPlayout.size(), 48000},
        {"mac-device-readback.wav", "macDeviceReadback", bytesOf(macDeviceReadback), macDeviceReadback.size(),
         48000},
    };
    const bool withReadback = !macDeviceReadback.empty();
    const size_t trackCount = withReadback ? 5 : 4;
    for (size_t i = 0; i < trackCount; ++i) {
        const Track& t = tracks[i];
        if (!writeWav(dirFd, t.file, joinPath(staging, t.file), t.bytes, uint64_t(t.samples) * 2, t.rate,
                      error))
            return fail(*error);
    }

    // The fields of each row must follow the order of this header. No value is quoted, as numbers
    // contain no comma.
    std::string csv =
        "arrival_ns,sequence,media_timestamp,payload_bytes,client_rms_cdbfs,client_peak_cdbfs,flags,queued_"
        "ms,"
        "target_ms,clock_correction_ppm,dropped,underruns\n";
    for (const FrameRow& r : frames) {
        csv += std::to_string(r.arrivalNs) + ',' + std::to_string(r.sequence) + ',' +
               std::to_string(r.mediaTimestamp) + ',' + std::to_string(r.payloadBytes) + ',' +
               std::to_string(r.clientRmsCdbfs) + ',' + std::to_string(r.clientPeakCdbfs) + ',' +
               std::to_string(r.flags) + ',' + std::to_string(r.queuedMs) + ',' + std::to_string(r.targetMs) +
               ',' + std::to_string(r.clockCorrectionPpm) + ',' + std::to_string(r.dropped) + ',' +
               std::to_string(r.underruns) + '\n';
    }
    if (!writeText(dirFd, "frames.csv", csv)) return fail("could not write frame metadata");

    csv = "sequence,sample_offset,samples,mode,concealed,decode_error\n";
    // Counted from the same rows that go into decode.csv, so the totals in metadata.json agree
    // with the table.
    uint64_t fecBlocks = 0, plcBlocks = 0, errorBlocks = 0;
    for (const DecodeRow& r : decodeRows) {
        fecBlocks += r.mode == 1;
        plcBlocks += r.mode == 2;
        errorBlocks += r.mode == 3;
        // Concealed covers modes 1 to 3, while decode_error marks mode 3 alone: a mode 3 row ends
        // in "error,1,1", a mode 1 row in "fec,1,0" and a mode 0 row in "normal,0,0".
        csv += std::to_string(r.sequence) + ',' + std::to_string(r.sampleOffset) + ',' +
               std::to_string(r.samples) + ',' + modeText(r.mode) + ',' +
               (r.mode >= 1 && r.mode <= 3 ? "1" : "0") + ',' + (r.mode == 3 ? "1" : "0") + '\n';
    }
    writeText(dirFd, "decode.csv", csv);  // a failure here does not fail the bundle

    csv =
        "media_timestamp,sample_offset,samples,clock_correction_ppm,queued_ms,target_ms,underruns,faded,"
        "wsola_offset_samples,wsola_similarity_milli\n";
    uint64_t faded = 0;
    for (const PlayoutRow& r : playoutRows) {
        // Sums the faded column; the total appears in metadata.json as fadeToSilenceFrames.
        faded += r.faded;
        csv += std::to_string(r.mediaTimestamp) + ',' + std::to_string(r.sampleOffset) + ',' +
               std::to_string(r.samples) + ',' + std::to_string(r.clockCorrectionPpm) + ',' +
               std::to_string(r.queuedMs) + ',' + std::to_string(r.targetMs) + ',' +
               std::to_string(r.underruns) + ',' + std::to_string(r.faded) + ',' +
               std::to_string(r.wsolaOffsetSamples) + ',' + std::to_string(r.wsolaSimilarityMilli) + '\n';
    }
    writeText(dirFd, "playout.csv", csv);

    // All five are analysed even when no read-back exists; an empty track just gives the defaults,
    // and "tracks" below leaves it out.
    TrackStats stats[5];
    for (size_t i = 0; i < 5; ++i)
        stats[i] = analyze(tracks[i].bytes, tracks[i].samples, tracks[i].rate);

    const auto u = [](uint64_t v) { return std::to_string(v); };
    // Signed values need their own helper: passed through u, a gain of -300 would be printed as
    // 18446744073709551316.
    const auto sgn = [](int64_t v) { return std::to_string(v); };
    const Audio::DiagnosticStop& s = stop;  // all 0 until a stop was received
    // The text is assembled by hand, so each member supplies its own comma and "hashes", the last,
    // has none. Anything that is free text has to go through jsonString.
    std::string json = "{\n";
    json += "  \"schemaVersion\": 3,\n";
    json += std::string("  \"complete\": ") + (complete ? "true" : "false") + ",\n";
    json += "  \"abortReason\": " + jsonString(reason) + ",\n";
    // null tells a capture without a stop message from reason 0, "user". The client counters below
    // are 0 in that case too, so this is the field that shows whether they were reported.
    json += "  \"stopReason\": " + (stopReceived ? jsonString(stopReasonText(s.stopReason)) : "null") + ",\n";
    // Decimal here but hexadecimal in the directory name: session 255 appears as 255 and as
    // ...00ff.
    json += "  \"session\": " + u(start.session) + ",\n";
    json += "  \"generation\": " + u(start.generation) + ",\n";
    json += "  \"clientStartMonotonicNs\": " + u(start.clientStartMonotonicNs) + ",\n";
    json += "  \"clientStopMonotonicNs\": " + u(stopReceived ? s.clientStopMonotonicNs : 0) + ",\n";
    json += "  \"maxDurationMs\": " + u(start.maxDurationMs) + ",\n";
    json += "  \"capture\": {\"backend\": " + u(start.backend) +
            ", \"inputPreset\": " + u(start.inputPreset) + ", \"sharingMode\": " + u(start.sharingMode) +
            ", \"inputPath\": " + u(start.inputPath) + ", \"sampleRate\": " + u(start.sampleRate) +
            ", \"framesPerBurst\": " + u(start.framesPerBurst) + "},\n";
    json += "  \"processing\": {\"targetPeakCentiDbfs\": " + sgn(start.targetPeakCentiDbfs) +
            ", \"limiterCeilingCentiDbfs\": " + sgn(start.limiterCeilingCentiDbfs) +
            ", \"maxGainCentiDb\": " + sgn(start.maxGainCentiDb) +
            ", \"minGainCentiDb\": " + sgn(start.minGainCentiDb) +
            ", \"gainRiseCentiDbPerSecond\": " + sgn(start.gainRiseCentiDbPerSecond) +
            ", \"speechFloorCentiDbfs\": " + sgn(start.speechFloorCentiDbfs) +
            ", \"flags\": " + sgn(start.flags) + "},\n";
    json += "  \"opus\": {\"bitrate\": " + u(start.bitrate) + ", \"application\": " + u(start.application) +
            ", \"complexity\": " + u(start.complexity) + "},\n";
    const bool have = stopReceived;
    json += "  \"clientCounters\": {\"rawCallbacks\": " + u(have ? s.rawCallbacks : 0) +
            ", \"rawDiscontinuities\": " + u(have ? s.rawDiscontinuities : 0) +
            ", \"rawMinBlock\": " + u(have ? s.rawMinBlock : 0) +
            ", \"rawMaxBlock\": " + u(have ? s.rawMaxBlock : 0) +
            ", \"captureDroppedSamples\": " + u(have ? s.captureDroppedSamples : 0) +
            ", \"networkDroppedFrames\": " + u(have ? s.networkDroppedFrames : 0) +
            ", \"processedFrames\": " + u(have ? s.processedFrames : 0) +
            ", \"captureQueueHighWater\": " + u(have ? s.captureQueueHighWater : 0) +
            ", \"processingFailures\": " + u(have ? s.processingFailures : 0) +
            ", \"inputRateChanges\": " + u(have ? s.inputRateChanges : 0) + "},\n";
    json += "  \"serverCounters\": {\"encodedFrames\": " + u(frames.size()) +
            ", \"decodedBlocks\": " + u(decodeRows.size()) + ", \"playoutBlocks\": " + u(playoutRows.size()) +
            ", \"fecBlocks\": " + u(fecBlocks) + ", \"plcBlocks\": " + u(plcBlocks) +
            ", \"decodeErrorBlocks\": " + u(errorBlocks) + ", \"fadeToSilenceFrames\": " + u(faded) +
            ", \"deviceReadbackSamples\": " + u(macDeviceReadback.size()) + "},\n";
    // An incomplete capture uses default figures whatever finalSink holds; grown then turns any
    // counter that lies below its initial value into 0.
    const SinkFigures end = complete ? finalSink : SinkFigures{};
    // Counters are given as growth since the start: 1200 read requests at first and 1500 at the
    // end make 300. Buffer levels and reader counts are not cumulative and are written as they
    // are.
    json +=
        "  \"driverCounters\": {\"readRequests\": " + u(grown(end.readRequests, initialSink.readRequests)) +
        ", \"partialReadRequests\": " + u(grown(end.partialReadRequests, initialSink.partialReadRequests)) +
        ", \"underrunFrames\": " + u(grown(end.deviceUnderrunFrames, initialSink.deviceUnderrunFrames)) +
        ", \"minimumBufferedFrames\": " + u(end.minimumBufferedFrames) +
        ", \"maximumBufferedFrames\": " + u(end.maximumBufferedFrames) +
        ", \"initialReaders\": " + u(initialSink.activeReaders) +
        ", \"finalReaders\": " + u(end.activeReaders) + "},\n";
    json += "  \"tracks\": {\n";
    for (size_t i = 0; i < trackCount; ++i)
        statsJson(json, tracks[i].key, stats[i], i + 1 < trackCount);
    json += "  },\n";
    json += "  \"hashes\": {";
    for (size_t i = 0; i < 5; ++i) {
        // Covers the same bytes as the WAV's data part, without the header. All five keys are
        // present: without a read-back the last one is the hash of zero bytes.
        json += std::string(i ? ", " : "") + jsonString(tracks[i].key) + ": " +
                u(trackHash(tracks[i].bytes, tracks[i].samples * 2));
    }
    json += "}\n}\n";
    // Written before the rename, so a published bundle always has its metadata.
    if (!writeText(dirFd, "metadata.json", json)) return fail("could not write diagnostic metadata");

    std::string published;
    int failure = 0;
    if (!publish(staging, tempDir, name, &published, &failure))
        return fail("could not publish diagnostic directory: " + systemError(failure));
    ::close(dirFd);
    if (path) *path = published;
    // Taken from the published path rather than from name, which lacks the suffix when the plain
    // name was in use. Pruning compares it with bare directory entries.
    const size_t slash = published.find_last_of('/');
    pruneBundles(tempDir, slash == std::string::npos ? published : published.substr(slash + 1));
    return true;
}

// Keeps the bundle named keep and then the newest ones within the limits on number and size, and
// returns how many it passed to removeBundle. A folder that cannot be opened or listed gives 0.
size_t RemoteMicDiagnosticRecorder::pruneBundles(const std::string& folder, const std::string& keep) {
    const int folderFd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return 0;
    std::vector<OwnBundle> bundles;
    // closedir closes the descriptor it was given, while folderFd is still needed for the
    // removals, so the listing works on a duplicate.
    const int listFd = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (dir == nullptr && listFd >= 0) ::close(listFd);
    if (dir != nullptr) {
        // Collects everything before removing anything, since ranking needs the full set and the
        // folder should not change while it is being read.
        while (const dirent* entry = readdir(dir)) {
            OwnBundle bundle;
            if (isBundleName(entry->d_name) && ownBundle(folderFd, entry->d_name, &bundle))
                bundles.push_back(std::move(bundle));
        }
        closedir(dir);
    }
    // Newest first; the kept bundle leads whatever its time.
    std::sort(bundles.begin(), bundles.end(), [&keep](const OwnBundle& a, const OwnBundle& b) {
        if ((a.name == keep) != (b.name == keep)) return a.name == keep;
        if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
        // Breaks ties in time by name so that the order, and with it the choice of what goes, is
        // the same on each run.
        return a.name > b.name;
    });
    size_t kept = 0, removed = 0;
    uint64_t bytes = 0;
    bool full = false;
    for (const OwnBundle& b : bundles) {
        // The first bundle stays even if it alone exceeds the size limit. Once one does not fit,
        // full stays set and all older ones go as well: with a limit of 100 bytes and sizes 60, 50
        // and 10, the 50 would make 110, so it goes and the 10 follows although 70 would fit.
        full = full || (kept > 0 && (kept >= KKeptBundles || bytes + b.bytes > KKeptBundleBytes));
        if (!full) {
            ++kept;
            bytes += b.bytes;
            continue;
        }
        removeBundle(folderFd, b.name);
        ++removed;
    }
    ::close(folderFd);
    return removed;
}

}  // namespace Tavro
