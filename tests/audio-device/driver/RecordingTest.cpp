// Recording "Orvane Microphone" in real time as other programs do: the
// harness and `arecord -D orvane` host the plug-in in their own processes
// (named as the audio server in the manifest) while this test writes a
// 1 kHz sine into the ring; sox measures what they recorded.
#include "tests/audio-device/support/DriverWorld.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace Tavro {
namespace {

using testing::ChildProgram;
using testing::DriverWorld;

constexpr const char* KHarness = TAVRO_REMOTE_MIC_RECORD_PATH;
constexpr const char* KAlsaModule = TAVRO_ALSA_MODULE_PATH;
// A fraction of full scale, shared by the writer and the level check; as a sine it gives an RMS of
// about 0.354.
constexpr double KAmplitude = 0.5;

// Writes 10 ms blocks of a 1 kHz sine on the real clock until stopped.
class SineWriter {
public:
    // mOk is settled before the thread starts and never written afterwards, so both threads may
    // read it without a lock. If the claim fails, run returns at once.
    explicit SineWriter(DriverWorld& world) : mWorld(world) {
        mOk = mWorld.claim();
        mThread = std::thread([this] { run(); });
    }
    // The thread is joined before the world ends the stream, so no block is written after end().
    ~SineWriter() {
        mStop.store(true);
        mThread.join();
        mWorld.end();
    }
    bool ok() const { return mOk; }
    // Waits until the ring holds at least frames.
    bool waitFor(uint64_t frames) {
        // Polls every 2 ms and gives up after 5 seconds, so a writer that stalled fails the test
        // instead of hanging it. The ring must already be mapped.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (vyLoad(mWorld.ring()->writePosition, std::memory_order_acquire) < frames)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    }

private:
    void run() {
        int16_t block[480];
        // Counts on across blocks to keep the phase continuous. A cycle takes 48 frames, so each
        // 480-frame block holds ten.
        uint64_t frame = 0;
        auto next = std::chrono::steady_clock::now();
        while (!mStop.load() && mOk) {
            for (int i = 0; i < 480; ++i, ++frame)
                block[i] = int16_t(std::lround(KAmplitude * 32767.0 *
                                               std::sin(2 * M_PI * 1000.0 * double(frame) / 48000.0)));
            if (!mWorld.block(block)) break;
            // The next deadline is derived from the previous one, not from the current time, so
            // late wake-ups do not add up and a delayed thread catches up.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }
    DriverWorld& mWorld;
    bool mOk = false;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// A value sox did not report stays at -1 and fails the checks; for the RMS the logarithm becomes
// NaN, which is not below 1.
struct SoxStat {
    double rms = -1, frequency = -1, samples = -1;
};

SoxStat soxStat(const std::string& wav) {
    SoxStat stat;
    // sox prints its statistics on standard error, hence the redirection into the pipe.
    if (FILE* p = ::popen(("sox " + wav + " -n stat 2>&1").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), p)) {
            double value;
            if (std::sscanf(line, "RMS     amplitude: %lf", &value) == 1) stat.rms = value;
            if (std::sscanf(line, "Rough   frequency: %lf", &value) == 1) stat.frequency = value;
            if (std::sscanf(line, "Samples read: %lf", &value) == 1) stat.samples = value;
        }
        ::pclose(p);
    }
    return stat;
}

// The sample count must match exactly, 24000 for 0.5 seconds. The level may differ by 1 dB, an RMS
// of roughly 0.315 to 0.397.
void expectSine(const SoxStat& stat, double seconds) {
    EXPECT_EQ(stat.samples, seconds * 48000);
    EXPECT_NEAR(stat.frequency, 1000, 30);
    EXPECT_LT(std::fabs(20 * std::log10(stat.rms / (KAmplitude / std::sqrt(2.0)))), 1.0) << stat.rms;
}

// A sanitizer-built ALSA module cannot load into Debian's arecord, which
// carries no sanitizer runtime.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool KForeignHostCanLoad = false;
#else
constexpr bool KForeignHostCanLoad = true;
#endif

class Recording : public ::testing::Test {
protected:
    // Must be called before the child is started, with the path of the program that will host the
    // plug-in.
    void nameAudioServer(const std::string& program) {
        mWorld.world().writeManifest(
            {{VY_AUDIO_BROKER_PATH, "com.halvenworks.tavro.audio-broker", std::string(testing::KTeam), false},
             {program, "com.apple.audio.coreaudiod", std::nullopt, true}});
    }
    DriverWorld mWorld{"remote-mic-record", false};
};

TEST_F(Recording, HarnessRecordsTheWritersSine) {
    nameAudioServer(KHarness);
    ASSERT_NE(mWorld.mapWriter(), nullptr);
    SineWriter writer(mWorld);
    ASSERT_TRUE(writer.ok());
    // Waits for 4800 frames, or 100 ms of sine, so the harness finds sound from its start.
    ASSERT_TRUE(writer.waitFor(4800));
    const std::string wav = mWorld.world().folder() + "/harness.wav";
    ChildProgram harness({KHarness, TAVRO_REMOTE_MIC_PATH, "0.5", wav});
    ASSERT_EQ(harness.waitExit(std::chrono::seconds(5)), 0) << harness.standardError();
    expectSine(soxStat(wav), 0.5);
}

// Exit status 1 means unusable arguments, 2 a plug-in that would not load. Neither case gets as
// far as recording, so no writer is needed.
TEST_F(Recording, HarnessRefusesABadCommandLine) {
    ChildProgram noArgs({KHarness});
    EXPECT_EQ(noArgs.waitExit(std::chrono::seconds(5)), 1);
    ChildProgram badSeconds({KHarness, TAVRO_REMOTE_MIC_PATH, "-1", "/dev/null"});
    EXPECT_EQ(badSeconds.waitExit(std::chrono::seconds(5)), 1);
    ChildProgram badModule({KHarness, "/nonexistent.so", "0.1", "/dev/null"});
    EXPECT_EQ(badModule.waitExit(std::chrono::seconds(5)), 2);
    EXPECT_NE(badModule.standardError().find("load plug-in"), std::string::npos);
}

TEST_F(Recording, ArecordRecordsFromTheOrvanePcm) {
    if (!KForeignHostCanLoad) GTEST_SKIP() << "sanitizer build";
    nameAudioServer("/usr/bin/arecord");
    const std::string home = mWorld.world().folder();
    {
        // The enclosing block closes the file, and so flushes it, before arecord reads it through
        // HOME.
        std::ofstream rc(home + "/.asoundrc");
        rc << "pcm_type.orvane { lib \"" << KAlsaModule << "\" }\n"
           << "pcm.orvane { type orvane module \"" << TAVRO_REMOTE_MIC_PATH << "\" }\n";
    }
    ::setenv("HOME", home.c_str(), 1);
    ASSERT_NE(mWorld.mapWriter(), nullptr);
    SineWriter writer(mWorld);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer.waitFor(4800));
    const std::string wav = home + "/arecord.wav";
    ChildProgram arecord({"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE", "-r", "48000", "-c",
                          "1", "-d", "1", wav});
    ASSERT_EQ(arecord.waitExit(std::chrono::seconds(5)), 0) << arecord.standardError();
    expectSine(soxStat(wav), 1.0);
    // The device was listed while arecord hosted it, and unlisted after.
    platform::world::Json audio;
    // arecord has exited by now, so its entry must be gone.
    ASSERT_TRUE(platform::world::read("audio.json", &audio));
    EXPECT_EQ(audio["plugInDevices"].size(), 0u) << audio.dump();
}

TEST_F(Recording, ArecordWithoutAModuleFails) {
    if (!KForeignHostCanLoad) GTEST_SKIP() << "sanitizer build";
    const std::string home = mWorld.world().folder();
    {
        std::ofstream rc(home + "/.asoundrc");
        // The PCM names neither a server nor a module, so opening it fails with the message
        // checked below and no sine is needed.
        rc << "pcm_type.orvane { lib \"" << KAlsaModule << "\" }\npcm.orvane { type orvane }\n";
    }
    ::setenv("HOME", home.c_str(), 1);
    ChildProgram arecord({"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE", "-r", "48000", "-c",
                          "1", "-d", "1", home + "/none.wav"});
    EXPECT_EQ(arecord.waitExit(std::chrono::seconds(5)), 1);
    EXPECT_NE(arecord.standardError().find("orvane: give either server"), std::string::npos)
        << arecord.standardError();
}

}  // namespace
}  // namespace Tavro
