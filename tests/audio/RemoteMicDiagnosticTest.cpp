// The microphone's diagnostic capture and its bundle: the files a saved
// capture leaves (WAVs that soxi reads, CSV headers, metadata.json against a
// golden file), the folder's name and modes, a staging name planted by
// another user, escaping, aborts; and the capture's checks as the engine
// runs them for the owner of a playing stream.
#include "engine/audio/RemoteMicDiagnosticRecorder.h"
#include "engine/audio/RemoteMicEngine.h"
#include "tests/audio/AudioFixtures.h"
#include "tests/support/RecordingAudioSink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

namespace fs = std::filesystem;
using AudioTest::run;
using AudioTest::TempDir;
using testing::RecordingAudioSink;

// Tests pred before the clock, so even a timeout of 0 gives it one try. pred runs on the calling
// thread with no lock held, every 2 ms at most.
template <typename Pred>
bool spinUntil(Pred pred, int timeoutMs) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Opened as binary so the WAV bytes come back unchanged. A file that cannot be opened gives an
// empty string, not an exception, so a missing file surfaces as a failed comparison.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat reports on a link itself, not its target. The mask drops the file type and keeps the
// permission, set-id and sticky bits. st starts zeroed, so a missing path gives 0, which matches
// none of the modes expected here.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The fixture capture: a one-sample raw track at 16 kHz, 960 processed
// samples, no server tracks, a stop with counters.
Audio::DiagnosticStart fixtureStart() {
    Audio::DiagnosticStart s;
    // The bundle's folder name carries this number as 16 hex digits, 000000001234abcd.
    s.session = 0x1234abcdULL;
    s.generation = 7;
    s.sampleRate = 16000;
    s.processedSampleRate = 48000;
    s.clientStartMonotonicNs = 123456789;
    // Together with the two sample rates this bounds a capture: 1000 ms is 16000 raw samples and
    // 48000 processed ones. KStopCases tests exactly these edges, so a change here moves them.
    s.maxDurationMs = 1000;
    s.rawChannels = s.processedChannels = 1;
    s.backend = 1;
    s.inputPreset = 2;
    s.sharingMode = 1;
    s.inputPath = 3;
    s.framesPerBurst = 192;
    s.targetPeakCentiDbfs = -300;
    s.limiterCeilingCentiDbfs = -100;
    s.maxGainCentiDb = 3600;
    s.minGainCentiDb = -1200;
    s.gainRiseCentiDbPerSecond = 12000;
    s.speechFloorCentiDbfs = -5500;
    s.bitrate = 64000;
    s.application = 1;
    s.complexity = 9;
    s.flags = 5;
    return s;
}

Audio::DiagnosticStop fixtureStop() {
    Audio::DiagnosticStop s;
    s.session = 0x1234abcdULL;
    s.generation = 7;
    // Appears as "duration-limit" in metadata.json.
    s.stopReason = 1;
    s.clientStopMonotonicNs = 987654321;
    s.rawSamples = 1;
    s.processedSamples = 960;
    s.rawCallbacks = 10;
    s.rawDiscontinuities = 1;
    s.rawMinBlock = 160;
    s.rawMaxBlock = 320;
    s.captureDroppedSamples = 3;
    s.networkDroppedFrames = 2;
    // Must agree with processedSamples: 960 / 480 samples a frame = 2 frames.
    s.processedFrames = 2;
    s.captureQueueHighWater = 4;
    s.processingFailures = 0;
    s.inputRateChanges = 1;
    return s;
}

// Puts the recorder into the state of a finished upload by writing its fields directly, with no
// engine and no chunks. It takes r.lock itself, so a caller that already holds the lock would
// deadlock.
void fillFixture(RemoteMicDiagnosticRecorder& r) {
    std::lock_guard<std::mutex> lock(r.lock);
    r.stop = fixtureStop();
    r.stopReceived = true;
    r.clientRaw = {0xE8, 0x03};  // 1000
    r.clientProcessed.resize(960 * 2);
    for (size_t i = 0; i < 960; ++i) {
        // A ramp repeating every 48 samples, 1 kHz at 48 kHz, from -12000 at i = 0 to 11500 at i =
        // 47. Samples are stored low byte first: -12000 is 0xD120 and becomes 0x20, 0xD1.
        const int16_t v = int16_t((int(i) % 48 - 24) * 500);
        r.clientProcessed[2 * i] = uint8_t(v);
        // The cast to uint16_t makes the shift act on a non-negative number; shifting a negative
        // one right was implementation-defined before C++20.
        r.clientProcessed[2 * i + 1] = uint8_t(uint16_t(v) >> 8);
    }
}

// Drives the recorder alone, with no engine: the target folder goes in through the constructor, so
// TMPDIR plays no part. googletest builds a new fixture for each test, so each starts with its own
// folder.
class DiagnosticBundle : public ::testing::Test {
protected:
    // Saves a fresh fixture capture under the test's folder.
    std::string save(bool complete, const std::string& reason = "") {
        RemoteMicDiagnosticRecorder r(fixtureStart(), dir.path());
        fillFixture(r);
        std::string path, error;
        // saveLocked expects the caller to hold r.lock. It is taken only now because fillFixture
        // has to take and release the same non-recursive mutex first.
        std::lock_guard<std::mutex> lock(r.lock);
        EXPECT_TRUE(r.saveLocked(complete, reason, &path, &error)) << error;
        return path;
    }
    // Entries of the test's folder, names only.
    std::vector<std::string> entries(const std::string& folder) const {
        // The iterator's order is unspecified, hence the sort. It skips only "." and "..", so a
        // hidden staging folder left behind would be listed too.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    TempDir dir;
};

TEST_F(DiagnosticBundle, CompleteCaptureWritesReadableTracksTablesAndTheGoldenMetadata) {
    const std::string path = save(true);
    ASSERT_FALSE(path.empty());
    const std::string name = fs::path(path).filename().string();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(name.rfind("orvane-mic-diagnostics-", 0), 0u);
    // The time in the name differs from run to run, so only the total length is compared with a
    // sample name. The last 17 characters are fixed: a dash and the 16 hex digits of the session.
    EXPECT_EQ(name.size(), std::string("orvane-mic-diagnostics-20261216-154908-000000001234abcd").size());
    EXPECT_EQ(name.substr(name.size() - 17), "-000000001234abcd");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{name}) << "no staging folder is left";
    EXPECT_EQ(entries(path), (std::vector<std::string>{"client-processed.wav", "client-raw.wav", "decode.csv",
                                                       "frames.csv", "metadata.json", "playout.csv",
                                                       "server-decoded.wav", "server-playout.wav"}))
        << "no readback track when nothing was read back";

    // Owner-only: the folder 0700, every file 0600.
    EXPECT_EQ(modeOf(path), 0700u);
    for (const std::string& file : entries(path))
        EXPECT_EQ(modeOf(path + "/" + file), 0600u) << file;

    struct Wav {
        const char* file;
        const char* rate;
        uintmax_t bytes;
    };
    // Expected sizes are a 44-byte header plus two bytes a sample: one raw sample gives 46, 960
    // processed samples give 44 + 1920. The server tracks hold no samples but are still written,
    // as a bare header.
    for (const Wav& w : {Wav{"client-raw.wav", "16000", 46}, Wav{"client-processed.wav", "48000", 44 + 1920},
                         Wav{"server-decoded.wav", "48000", 44}, Wav{"server-playout.wav", "48000", 44}}) {
        const std::string file = path + "/" + w.file;
        EXPECT_EQ(fs::file_size(file), w.bytes) << w.file;
        std::string rate, channels, bits;
        ASSERT_EQ(run("soxi -r '" + file + "'", &rate), 0) << rate;
        ASSERT_EQ(run("soxi -c '" + file + "'", &channels), 0) << channels;
        ASSERT_EQ(run("soxi -b '" + file + "'", &bits), 0) << bits;
        // soxi ends each answer with a newline, so the three joined outputs read, for the raw
        // track, "16000\n1\n16\n": rate, one channel, 16 bits.
        EXPECT_EQ(rate + channels + bits, std::string(w.rate) + "\n1\n16\n") << w.file;
    }
    // The fixture records no rows, so each table must be exactly its header line. Changing, adding
    // or reordering a column breaks these comparisons.
    EXPECT_EQ(slurp(path + "/frames.csv"),
              "arrival_ns,sequence,media_timestamp,payload_bytes,client_rms_cdbfs,client_peak_cdbfs,flags,"
              "queued_ms,target_ms,clock_correction_ppm,dropped,underruns\n");
    EXPECT_EQ(slurp(path + "/decode.csv"), "sequence,sample_offset,samples,mode,concealed,decode_error\n");
    EXPECT_EQ(
        slurp(path + "/playout.csv"),
        "media_timestamp,sample_offset,samples,clock_correction_ppm,queued_ms,target_ms,underruns,faded,"
        "wsola_offset_samples,wsola_similarity_milli\n");

    std::string parsed;
    EXPECT_EQ(run("python3 -m json.tool '" + path + "/metadata.json'", &parsed), 0) << parsed;
    // A byte-for-byte comparison, so metadata.json must hold nothing that varies between runs,
    // such as the time of saving or the folder's path. A new field needs the golden file updated.
    EXPECT_EQ(slurp(path + "/metadata.json"), slurp(TAVRO_GOLDEN_DIR "/diagnostic-metadata.json"));
}

TEST_F(DiagnosticBundle, SecondBundleOfTheSameSecondGetsSuffixTwo) {
    // Two saves that straddle a second boundary are retried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Declarators are initialised from left to right, so first is on disk before second is
        // saved.
        const std::string first = save(true), second = save(true);
        // Both names are cut at first's length less 17, which leaves everything up to the
        // timestamp. second may be longer by its suffix, so its own length would cut at the wrong
        // place.
        if (first.substr(0, first.size() - 17) != second.substr(0, first.size() - 17)) {
            // Both are removed so that the next attempt starts with its names free.
            fs::remove_all(first);
            fs::remove_all(second);
            continue;
        }
        EXPECT_EQ(second, first + "-2");
        return;
    }
    FAIL() << "no two saves within one second";
}

TEST_F(DiagnosticBundle, AbortedCaptureIsIncompleteWithItsEscapedReasonAndNoStop) {
    // fillFixture is left out on purpose: this recorder never got a stop, which is why stopReason
    // is null and the stop time 0 below.
    RemoteMicDiagnosticRecorder r(fixtureStart(), dir.path());
    std::string path;
    // The reason holds a quote, a backslash, a newline and a control byte, one for each kind of
    // JSON escape. abort is called without r.lock, unlike saveLocked.
    r.abort(std::string("server \"shut\\down\"\n\x01"), &path);
    ASSERT_FALSE(path.empty());
    const std::string json = slurp(path + "/metadata.json");
    EXPECT_NE(json.find("  \"complete\": false,\n"), std::string::npos);
    EXPECT_NE(json.find("  \"abortReason\": \"server \\\"shut\\\\down\\\"\\n\\u0001\",\n"),
              std::string::npos);
    EXPECT_NE(json.find("  \"stopReason\": null,\n"), std::string::npos);
    EXPECT_NE(json.find("  \"clientStopMonotonicNs\": 0,\n"), std::string::npos);
    std::string parsed;
    EXPECT_EQ(run("python3 -m json.tool '" + path + "/metadata.json'", &parsed), 0) << parsed;
    {
        // status is shared state and is read under the recorder's lock. The block ends before the
        // second abort, which must not be called with the lock held.
        std::lock_guard<std::mutex> lock(r.lock);
        EXPECT_EQ(r.status.state, 5);
        EXPECT_EQ(r.status.fault, 8);
    }
    // Preset to a non-empty text so that the check proves abort clears the path, rather than
    // merely leaving it alone.
    std::string again = "unchanged";
    r.abort("server shutdown", &again);
    EXPECT_TRUE(again.empty()) << "an aborted capture is not written again";
    EXPECT_EQ(entries(dir.path()).size(), 1u);
}

// Another user plants a link and a world-writable folder at the names a
// predictable staging scheme would use: both stay untouched, nothing is
// written through the link, and the bundle is saved all the same.
TEST_F(DiagnosticBundle, PlantedLinkAndFolderAtTheOldStagingNameStayUntouched) {
    const std::string victim = dir.file("victim");
    fs::create_directory(victim);
    std::vector<std::string> planted;
    const std::time_t now = std::time(nullptr);
    // Names for three consecutive seconds are planted because the save below may fall in a later
    // second than now.
    for (std::time_t t = now; t <= now + 2; ++t) {
        std::tm utc{};
        gmtime_r(&t, &utc);
        char when[32];
        std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &utc);
        const std::string name = std::string(".orvane-mic-diagnostics-") + when +
                                 "-000000001234abcd.partial-" + std::to_string(getpid());
        // Two entries for each second: the link at the hidden name and a folder at the same name
        // without its leading dot.
        const std::string link = dir.file(name), folder = dir.file(name.substr(1));
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        fs::create_directory(folder);
        // create_directory applies the umask, so the world-writable mode has to be set explicitly.
        chmod(folder.c_str(), 0777);
        planted.push_back(link);
        planted.push_back(folder);
    }
    const std::string path = save(true);
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(fs::exists(path + "/metadata.json"));
    EXPECT_TRUE(fs::is_empty(victim)) << "nothing written through the link";
    // planted alternates link and folder, so i is a link and i + 1 the folder made with it. The
    // link must still point at victim, and the folder must be empty with its mode unchanged.
    for (size_t i = 0; i < planted.size(); i += 2) {
        EXPECT_TRUE(fs::is_symlink(planted[i]));
        EXPECT_EQ(fs::read_symlink(planted[i]), victim);
        EXPECT_TRUE(fs::is_directory(planted[i + 1]) && fs::is_empty(planted[i + 1]));
        EXPECT_EQ(modeOf(planted[i + 1]), 0777u);
    }
}

TEST_F(DiagnosticBundle, MissingBaseFolderFailsWithTheSystemsText) {
    // Constructing the recorder on a missing folder is accepted; the failure comes only when
    // saving. The base folder is not created on the way, as the last check shows.
    RemoteMicDiagnosticRecorder r(fixtureStart(), dir.file("absent"));
    std::string path, error;
    std::lock_guard<std::mutex> lock(r.lock);
    EXPECT_FALSE(r.saveLocked(true, "", &path, &error));
    EXPECT_EQ(error, "could not create diagnostic staging directory: No such file or directory");
    EXPECT_TRUE(entries(dir.path()).empty());
}

// ---- The folder keeps the newest few bundles ---------------------------------

constexpr uint64_t KMiB = 1ull << 20;

// Sets the modification time of path (not following a link) to `age`
// seconds ago.
void ageBy(const std::string& path, int age) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    // Index 0 is the access time and index 1 the modification time; utimensat takes both, so both
    // get the same past moment.
    times[0].tv_sec -= age;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A bundle-like directory: the given files (sparse, of the given size), then
// its mode and age.
void plantBundle(const std::string& path, uint64_t bytes, int age, mode_t mode = 0700,
                 const std::vector<std::string>& files = {"client-raw.wav", "metadata.json"}) {
    fs::create_directory(path);
    for (const std::string& file : files) {
        const int fd = open((path + "/" + file).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate sets the length without writing data, so a 40 MiB track costs almost no disk
        // space. Only the first file gets the full size, the others 16 bytes.
        ASSERT_EQ(ftruncate(fd, off_t(file == files.front() ? bytes : 16)), 0);
        close(fd);
    }
    chmod(path.c_str(), mode);
    // Has to come last: creating files inside the folder sets its modification time to now and
    // would undo the ageing.
    ageBy(path, age);
}

// Builds a name in the shape of a saved bundle: bundleName(3, 0xabcdef, "-2") gives
// orvane-mic-diagnostics-20240101-120003-0000000000abcdef-2. The second only makes names distinct;
// the modification time is set separately by ageBy.
std::string bundleName(int second, uint64_t session = 0xabcdef, const char* suffix = "") {
    char name[96];
    std::snprintf(name, sizeof name, "orvane-mic-diagnostics-20240101-1200%02d-%016llx%s", second,
                  static_cast<unsigned long long>(session), suffix);
    return name;
}

// Older bundles of ours go once the newest hold 64 MiB; entries that only
// look like ours stay, whatever their age and size: a link to a bundle,
// another user's bundle, one holding a file of somebody else's, one that
// others may write into, a plain file, and a folder of another name.
TEST_F(DiagnosticBundle, OlderBundlesGoBeyondTheSizeLimitAndLookalikesStay) {
    // Chosen so that one old bundle fits beside the small new one but two do not: 40 MiB is within
    // 64, 80 MiB is beyond it.
    const uint64_t big = 40 * KMiB;
    const std::string oldest = dir.file(bundleName(1)), older = dir.file(bundleName(2)),
                      newer = dir.file(bundleName(3, 0xabcdef, "-2"));
    plantBundle(oldest, big, 300);
    plantBundle(older, big, 200);
    plantBundle(newer, big, 100);

    // This folder's own name is not a bundle's, so the real bundle inside it can be reached from
    // the test's folder only through the link.
    const std::string elsewhere = dir.file("elsewhere");
    fs::create_directory(elsewhere);
    plantBundle(elsewhere + "/" + bundleName(9), big, 900);
    const std::string link = dir.file(bundleName(10));
    ASSERT_EQ(symlink((elsewhere + "/" + bundleName(9)).c_str(), link.c_str()), 0);
    const std::string foreignFile = dir.file(bundleName(11)), otherName = dir.file(bundleName(12) + "-old");
    const std::string writable = dir.file(bundleName(13)), mixed = dir.file(bundleName(14));
    // The lookalikes get an age of 900 s, older than the three real bundles, so a cleanup going by
    // age alone would take them first.
    plantBundle(otherName, big, 900);
    plantBundle(writable, big, 900, 0777);
    // notes.txt is not among the files a bundle consists of, and its presence alone must protect
    // the whole folder, the big track included.
    plantBundle(mixed, big, 900, 0700, {"client-raw.wav", "notes.txt"});
    std::ofstream(foreignFile) << "not a bundle";
    ageBy(foreignFile, 900);
    std::vector<std::string> stay{link, foreignFile, otherName, writable, mixed};
    // Giving a folder to another user takes root, so this case is covered only when the tests run
    // as root.
    if (geteuid() == 0) {
        const std::string theirs = dir.file(bundleName(15));
        plantBundle(theirs, big, 900);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        stay.push_back(theirs);
    }

    // Saving is what triggers the cleanup. The bundle just written counts as the newest, and an
    // incomplete one prunes like a complete one.
    const std::string saved = save(false, "client disconnected");
    ASSERT_FALSE(saved.empty());
    EXPECT_TRUE(fs::exists(saved + "/metadata.json"));
    EXPECT_TRUE(fs::exists(newer)) << "the new bundle and the newest 40 MiB fit in 64 MiB";
    EXPECT_FALSE(fs::exists(older));
    EXPECT_FALSE(fs::exists(oldest));
    for (const std::string& path : stay)
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    // Removing through the link would have emptied the folder it points to, so the target's
    // content is checked as well as the link.
    EXPECT_TRUE(fs::exists(elsewhere + "/" + bundleName(9) + "/client-raw.wav")) << "no link is followed";
    EXPECT_TRUE(fs::exists(mixed + "/client-raw.wav")) << "a bundle with a stranger's file is left whole";
}

// An empty track hashes to the initial value itself, even with a null pointer. Each byte is then
// xored in and the result multiplied by the FNV prime, modulo 2^64. The initial value is the
// customary one without its last digit, and both ends must use it for the hashes to agree.
TEST(DiagnosticTrack, HashUsesThisSystemsInitialValue) {
    EXPECT_EQ(RemoteMicDiagnosticRecorder::trackHash(nullptr, 0), 1469598103934665603ull);
    const uint8_t a = 'a';
    uint64_t expected = 1469598103934665603ull;
    expected ^= 'a';
    expected *= 1099511628211ull;
    EXPECT_EQ(RemoteMicDiagnosticRecorder::trackHash(&a, 1), expected);
}

TEST(DiagnosticTrack, TemporaryFolderTakesTheFirstNonEmptyVariable) {
    const char* names[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
    // The flag keeps an empty variable apart from an unset one. The values are copied because
    // setenv and unsetenv may invalidate what getenv returned.
    std::vector<std::pair<std::string, bool>> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        saved.emplace_back(v ? v : "", v != nullptr);
    }
    // The search order is TMPDIR, TMP, TEMP, TEMPDIR. An empty variable is passed over like an
    // unset one, so TEMP wins here; removing the variables one by one then leads to TEMPDIR and at
    // last to /tmp.
    setenv("TMPDIR", "", 1);
    unsetenv("TMP");
    setenv("TEMP", "/t3", 1);
    setenv("TEMPDIR", "/t4", 1);
    EXPECT_EQ(RemoteMicDiagnosticRecorder::temporaryFolder(), "/t3");
    unsetenv("TEMP");
    EXPECT_EQ(RemoteMicDiagnosticRecorder::temporaryFolder(), "/t4");
    unsetenv("TEMPDIR");
    EXPECT_EQ(RemoteMicDiagnosticRecorder::temporaryFolder(), "/tmp");
    // The environment belongs to the whole process, so it is put back for later tests. The checks
    // above are EXPECTs, which do not return early and skip this.
    for (size_t i = 0; i < 4; ++i) {
        if (saved[i].second)
            setenv(names[i], saved[i].first.c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

// ---- The capture as the engine runs it -------------------------------------------

const int KSessionA = 0, KSessionB = 0;
// An owner is told apart by address alone. Two distinct objects have distinct addresses, so it
// does not matter that both ints hold the same value.
const void* const KOwner = &KSessionA;
const void* const KOther = &KSessionB;

// Runs captures through the engine with a recording sink in place of the device. TMPDIR points at
// the test's folder, so the bundles land where bundles() looks. The usual order is playing(),
// startCapture(), stopCapture(), then chunks and a finish.
class DiagnosticCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) oldTmp = old;
        // Set before the engine exists, so the folder is right whenever it is looked up.
        setenv("TMPDIR", dir.path().c_str(), 1);
        sink = std::make_shared<RecordingAudioSink>();
        sink->keepSamples = false;
        engine = std::make_unique<RemoteMicEngine>(sink);
    }
    void TearDown() override {
        // Must precede restoring TMPDIR: destroying the engine saves a capture that is still
        // running, and that bundle belongs in the test's folder.
        engine.reset();
        if (oldTmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", oldTmp.c_str(), 1);
    }
    // Offer, start and frames until the worker plays the stream.
    uint32_t playing() {
        generation = engine->offer(KOwner, 0).generation;
        EXPECT_EQ(engine->start(KOwner, generation).state, 3);
        const std::vector<uint8_t> payload(40, 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Each frame stands for 10 ms of audio but one is sent about every millisecond, so the
        // buffer fills quickly. Playback starts on the worker's thread, hence the polling of
        // active; the check after the loop tells success from the 3 s limit.
        for (uint32_t s = 1; !engine->diagnostics().active && std::chrono::steady_clock::now() < deadline;
             ++s) {
            Audio::FrameHeader h;
            h.generation = generation;
            h.sequence = s;
            h.mediaTimestamp = uint64_t(s) * 480;
            h.payloadBytes = uint16_t(payload.size());
            engine->frame(KOwner, 0, h, payload.data(), payload.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(engine->diagnostics().active);
        return generation;
    }
    // Replaces the fixture's generation with that of the current stream. The session number stays
    // the same for every capture, which lets chunk() and the finish reuse it.
    Audio::DiagnosticStatus startCapture() {
        Audio::DiagnosticStart s = fixtureStart();
        s.generation = generation;
        return engine->startDiagnostic(KOwner, s);
    }
    // The sample counts declare how much the chunks may bring, two bytes a sample: rawSamples = 10
    // allows 20 bytes of track 1. processedFrames has to be processedSamples / 480.
    Audio::DiagnosticStatus stopCapture(uint64_t processedSamples, uint32_t processedFrames,
                                        uint64_t rawSamples = 0) {
        Audio::DiagnosticStop s = fixtureStop();
        s.generation = generation;
        s.rawSamples = rawSamples;
        s.processedSamples = processedSamples;
        s.processedFrames = processedFrames;
        return engine->stopDiagnostic(KOwner, s);
    }
    // Track 1 is the raw one at 16000 Hz, track 2 the processed one at 48000 Hz, as in
    // fixtureStart. offset counts bytes, not samples, and byteCount has 16 bits, so bytes may hold
    // at most 65535.
    Audio::DiagnosticStatus chunk(uint8_t track, uint64_t offset, const std::vector<uint8_t>& bytes) {
        Audio::DiagnosticChunkHeader h;
        h.session = fixtureStart().session;
        h.track = track;
        h.channels = 1;
        h.sampleFormat = 1;
        h.sampleRate = track == 1 ? 16000 : 48000;
        h.byteOffset = offset;
        h.byteCount = uint16_t(bytes.size());
        return engine->diagnosticChunk(KOwner, h, bytes.data(), bytes.size());
    }
    // Full paths in no particular order; sort before comparing several.
    std::vector<std::string> bundles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path()))
            names.push_back(e.path().string());
        return names;
    }

    // Declared first and so destroyed last, after the engine and sink members.
    TempDir dir;
    std::string oldTmp;
    // Takes sink->mutex itself, so the caller must not hold it.
    void setRingCounters(std::array<uint64_t, 5> counters) {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->ringCounters = counters;
    }

    std::shared_ptr<RecordingAudioSink> sink;
    std::unique_ptr<RemoteMicEngine> engine;
    uint32_t generation = 0;
};

TEST_F(DiagnosticCapture, StartsOnlyForTheOwnerOfAPlayingStreamAndOneAtATime) {
    // Offered and started by hand, because playing() would send frames; without frames the stream
    // cannot get past buffering.
    generation = engine->offer(KOwner, 0).generation;
    ASSERT_EQ(engine->start(KOwner, generation).state, 3);
    const Audio::DiagnosticStatus buffering = startCapture();
    EXPECT_EQ(buffering.state, 5);
    EXPECT_EQ(buffering.fault, 3) << "refused while the stream only buffers";
    engine->release(KOwner);
    playing();
    Audio::DiagnosticStart other = fixtureStart();
    // The generation is the valid one, so the owner is the only thing left to refuse.
    other.generation = generation;
    EXPECT_EQ(engine->startDiagnostic(KOther, other).fault, 3) << "not the owner";
    const Audio::DiagnosticStatus first = startCapture();
    EXPECT_EQ(first.state, 2);
    EXPECT_EQ(first.session, fixtureStart().session);
    // The refusal describes this request only: the stop below is still accepted, so the first
    // capture has gone on undisturbed.
    const Audio::DiagnosticStatus second = startCapture();
    EXPECT_EQ(second.state, 5);
    EXPECT_EQ(second.fault, 2);
    EXPECT_EQ(stopCapture(4800, 10).state, 3);
    EXPECT_EQ(startCapture().fault, 2) << "still busy while the tracks are awaited";
}

struct StopCase {
    const char* name;
    uint64_t processedSamples;
    uint32_t processedFrames;
    uint64_t rawSamples;
    int state, fault;
};
// The limits follow from 1000 ms: 48000 processed samples in 100 frames and 16000 raw samples. The
// refused cases pass them by a single sample, or declare 9 frames where 4800 / 480 is 10.
const StopCase KStopCases[] = {
    {"AtTheLimits", 48000, 100, 16000, 3, 0},
    {"OneProcessedSampleTooMany", 48001, 100, 0, 5, 4},
    {"OneRawSampleTooMany", 4800, 10, 16001, 5, 4},
    {"FramesThatDoNotMatch", 4800, 9, 0, 5, 4},
};
class DiagnosticStopLimits : public DiagnosticCapture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(DiagnosticStopLimits, AreChecked) {
    playing();
    ASSERT_EQ(startCapture().state, 2);
    const Audio::DiagnosticStatus s =
        stopCapture(GetParam().processedSamples, GetParam().processedFrames, GetParam().rawSamples);
    EXPECT_EQ(s.state, GetParam().state);
    EXPECT_EQ(s.fault, GetParam().fault);
}
// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DiagnosticStopLimits, ::testing::ValuesIn(KStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiagnosticCapture, ChunksAppendAcceptIdenticalResendsAndRefuseChangesAndGaps) {
    playing();
    ASSERT_EQ(startCapture().state, 2);
    ASSERT_EQ(stopCapture(48000, 100, 16000).state, 3);
    // The first chunk is close to the largest 16-bit count, and the second takes the total to
    // 65608, past 65535, so offsets and totals need more than 16 bits. The stop above allows 96000
    // bytes.
    std::vector<uint8_t> a(65508), b(100);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = uint8_t(i * 13);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i + 3);
    EXPECT_EQ(chunk(2, 0, a).processedBytes, 65508u);
    const Audio::DiagnosticStatus appended = chunk(2, 65508, b);
    EXPECT_EQ(appended.state, 3);
    EXPECT_EQ(appended.processedBytes, 65608u);
    const Audio::DiagnosticStatus resend = chunk(2, 0, a);
    EXPECT_EQ(resend.state, 3);
    EXPECT_EQ(resend.processedBytes, 65608u) << "an identical resend changes nothing";
    std::vector<uint8_t> changed = b;
    // One flipped bit in a range already stored: offset and length match the earlier chunk, so
    // only comparing the content can reveal the change.
    changed[7] ^= 1;
    const Audio::DiagnosticStatus refused = chunk(2, 65508, changed);
    EXPECT_EQ(refused.state, 5);
    EXPECT_EQ(refused.fault, 5);
    EXPECT_EQ(chunk(2, 65608, b).fault, 3) << "a failed capture takes no more chunks";

    // A failed capture frees its place: the same stream can start another at once.
    ASSERT_EQ(startCapture().state, 2);
    ASSERT_EQ(stopCapture(48000, 100, 16000).state, 3);
    EXPECT_EQ(chunk(1, 0, b).rawBytes, 100u);
    // 100 bytes are stored, so the next new byte must be at offset 100. Starting at 102 would
    // leave out one whole sample.
    const Audio::DiagnosticStatus gap = chunk(1, 102, b);
    EXPECT_EQ(gap.state, 5);
    EXPECT_EQ(gap.fault, 5);

    ASSERT_EQ(startCapture().state, 2);
    ASSERT_EQ(stopCapture(480, 1, 10).state, 3);
    // 10 raw samples allow 20 bytes; 22 is one sample more.
    const Audio::DiagnosticStatus beyond = chunk(1, 0, std::vector<uint8_t>(22, 1));
    EXPECT_EQ(beyond.fault, 5) << "more bytes than the stop declared";
}

TEST_F(DiagnosticCapture, FinishChecksTheHashesAndSavesTheBundle) {
    playing();
    ASSERT_EQ(startCapture().state, 2);
    // Declares 960 processed and 4 raw bytes, exactly what the two chunks bring.
    ASSERT_EQ(stopCapture(480, 1, 2).state, 3);
    const std::vector<uint8_t> raw{1, 2, 3, 4}, processed(960, 9);
    chunk(1, 0, raw);
    chunk(2, 0, processed);
    Audio::DiagnosticFinish finish;
    finish.session = fixtureStart().session;
    // The customary FNV-1a initial value is not this system's.
    uint64_t customary = 14695981039346656037ull;
    for (uint8_t v : raw) {
        customary ^= v;
        customary *= 1099511628211ull;
    }
    finish.clientRawHash = customary;
    // This hash is right, so the mismatch can come only from the raw track.
    finish.clientProcessedHash = RemoteMicDiagnosticRecorder::trackHash(processed.data(), processed.size());
    std::string path;
    const Audio::DiagnosticStatus wrong = engine->finishDiagnostic(KOwner, finish, &path);
    EXPECT_EQ(wrong.state, 5);
    EXPECT_EQ(wrong.fault, 6);
    EXPECT_TRUE(path.empty());

    // The device's ring counters at the start and at the end of the capture.
    setRingCounters({10, 1, 0, 0, 0});
    // The failed finish ended that capture, so the tracks have to be uploaded afresh. The counters
    // were set just before because their values at the start are the baseline.
    ASSERT_EQ(startCapture().state, 2);
    ASSERT_EQ(stopCapture(480, 1, 2).state, 3);
    chunk(1, 0, raw);
    chunk(2, 0, processed);
    finish.clientRawHash = RemoteMicDiagnosticRecorder::trackHash(raw.data(), raw.size());
    // Set before the finish, which reads the closing values. The first two are reported as growth
    // over the capture: 25 - 10 = 15 read requests and 3 - 1 = 2 partial ones.
    setRingCounters({25, 3, 480, 2880, 0});
    const Audio::DiagnosticStatus saved = engine->finishDiagnostic(KOwner, finish, &path);
    EXPECT_EQ(saved.state, 4);
    EXPECT_EQ(saved.rawBytes, 4u);
    EXPECT_EQ(saved.processedBytes, 960u);
    // Also shows that the refused finish left nothing on disk.
    ASSERT_EQ(bundles(), std::vector<std::string>{path});
    EXPECT_EQ(slurp(path + "/client-raw.wav").substr(44), std::string("\x01\x02\x03\x04", 4));
    EXPECT_NE(slurp(path + "/metadata.json").find("  \"complete\": true,\n"), std::string::npos);
    EXPECT_NE(
        slurp(path + "/metadata.json")
            .find("\"driverCounters\": {\"readRequests\": 15, \"partialReadRequests\": 2, "
                  "\"underrunFrames\": 0, \"minimumBufferedFrames\": 480, \"maximumBufferedFrames\": 2880"),
        std::string::npos)
        << slurp(path + "/metadata.json");
    EXPECT_EQ(engine->stopDiagnostic(KOwner, fixtureStop()).fault, 3) << "the owner is cleared once saved";
}

TEST_F(DiagnosticCapture, SessionGoingAwayWhileUploadingSavesAnIncompleteBundle) {
    playing();
    ASSERT_EQ(startCapture().state, 2);
    ASSERT_EQ(stopCapture(480, 1).state, 3);
    engine->release(KOwner);
    // Read without waiting, so release has to complete the save before it returns.
    const std::vector<std::string> saved = bundles();
    ASSERT_EQ(saved.size(), 1u);
    const std::string json = slurp(saved[0] + "/metadata.json");
    EXPECT_NE(json.find("  \"abortReason\": \"client disconnected\",\n"), std::string::npos);
    // The stop had arrived before the session went away, so its reason is kept although the
    // capture is incomplete.
    EXPECT_NE(json.find("  \"stopReason\": \"duration-limit\",\n"), std::string::npos);
    EXPECT_NE(json.find("  \"complete\": false,\n"), std::string::npos);
}

// Destroying the engine saves a running capture as "server shutdown", and
// the sink is ended only after the worker has been joined: a worker held
// inside write keeps the sink open until it is let go.
TEST_F(DiagnosticCapture, DestructionSavesTheCaptureAndEndsTheSinkAfterTheWorker) {
    playing();
    ASSERT_EQ(startCapture().state, 2);
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->holdWrites = true;
    }
    // Waits until the worker is really inside write; otherwise it might be joined before being
    // held, and the order would go untested.
    ASSERT_TRUE(sink->waitFor([&] { return sink->inWrite; }));
    // Needs its own thread: reset() joins the worker, which stays held until sink->release()
    // below, so calling it here would block for good.
    std::thread destroyer([&] { engine.reset(); });
    // The bundle appears while the worker is still held, so the capture is saved before the join.
    // The poll asks only for some entry; the final name is read again once the destroyer has
    // finished.
    ASSERT_TRUE(spinUntil([&] { return !bundles().empty(); }, 3000));
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        EXPECT_EQ(sink->ends, 0) << "the worker is still inside write";
    }
    sink->release();
    destroyer.join();
    std::lock_guard<std::mutex> lock(sink->mutex);
    EXPECT_EQ(sink->ends, 1);
    const std::vector<std::string> saved = bundles();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_NE(slurp(saved[0] + "/metadata.json").find("\"abortReason\": \"server shutdown\""),
              std::string::npos);
}

// Twenty captures abandoned one after the other (the session goes away each
// time) leave the eight newest bundles.
TEST_F(DiagnosticCapture, AbandonedCapturesLeaveTheNewestEightBundles) {
    // Keeps the paths in the order they were saved, which neither the directory listing nor names
    // with one-second times can give.
    std::vector<std::string> order;
    for (int i = 0; i < 20; ++i) {
        playing();
        ASSERT_EQ(startCapture().state, 2);
        // Comparing the listing before and after the release finds the new bundle even when the
        // cleanup removes an old one in the same step and the count stays the same.
        const std::vector<std::string> before = bundles();
        engine->release(KOwner);
        for (const std::string& path : bundles())
            if (std::find(before.begin(), before.end(), path) == before.end()) order.push_back(path);
        ASSERT_EQ(order.size(), size_t(i + 1)) << "each abort saves one bundle";
    }
    // These captures carry no uploaded tracks and stay far below 64 MiB, so the limit on the
    // number of bundles decides. Both lists are sorted because the listing has no fixed order.
    std::vector<std::string> left = bundles(), newest(order.end() - 8, order.end());
    std::sort(left.begin(), left.end());
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(left, newest);
}

}  // namespace
}  // namespace Tavro
