// ALSA's "orvane" after an installation of the built microphone package in a
// fresh world (the installer stand-in, its scripts, the broker and the audio
// server it starts, the definition in a private HOME): this test writes a
// speech-like voice into the ring as the engine does, and arecord records it
// in the device's own format, as CD audio, with ALSA's defaults (8-bit,
// 8 kHz, mono) and as 16 kHz stereo. Each recording, at its best lag,
// correlates with the voice brought to its rate by sox above 0.9, and both
// channels of a stereo one carry it.
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "audio-device/ring-client/VyAudioWriter.h"
#include "platform/audio/plugin/HostClock.h"
#include "platform/sys/AudioThread.h"
#include "platform/sys/SystemRoot.h"
#include "platform/world/World.h"
#include "tests/audio-device/support/BrokerWorld.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace Tavro::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A sanitizer-built ALSA module cannot load into Debian's arecord.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool KForeignHostCanLoad = false;
#else
constexpr bool KForeignHostCanLoad = true;
#endif

// The voice's length; the writer repeats it.
constexpr int KVoiceSeconds = 3;

int shell(const std::string& command) {
    return std::system(command.c_str());
}

template <typename Check>
bool waitUntil(Check check, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!check()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The samples of a raw file of one type (float or int16_t).
template <typename Sample>
std::vector<Sample> readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Sample> out(bytes.size() / sizeof(Sample));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Sample));
    return out;
}

// One channel of a recording (any WAV format) as floats at rate, through sox.
std::vector<float> channelOf(const std::string& wav, int channel, int rate) {
    const std::string raw = wav + ".f32";
    if (shell("sox -V1 '" + wav + "' -t f32 '" + raw + "' remix " + std::to_string(channel) + " rate -v " +
              std::to_string(rate)) != 0)
        return {};
    return readRaw<float>(raw);
}

// Normalised correlation of a[from, from + n) with b[from - lag, ...).
double correlation(const std::vector<float>& a, const std::vector<float>& b, size_t from, int64_t lag,
                   size_t n) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = a[from + i], y = b[size_t(int64_t(from + i) - lag)];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The best correlation of recorded[from, from + n) with the repeated voice
// reference (three of it), over lags within one repetition: found on copies
// at 2 kHz, then refined at the recording's rate.
double bestCorrelation(const std::vector<float>& recorded, const std::vector<float>& reference,
                       const std::vector<float>& recorded2k, const std::vector<float>& reference2k, int rate,
                       double fromSeconds, double seconds) {
    const auto search = [](const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t n,
                           int64_t low, int64_t high, int64_t* bestLag) {
        double best = -1;
        for (int64_t lag = low; lag <= high; ++lag) {
            const double c = correlation(a, b, from, lag, n);
            if (c > best) {
                best = c;
                *bestLag = lag;
            }
        }
        return best;
    };
    const size_t from2k = size_t(fromSeconds * 2000), n2k = size_t(seconds * 2000);
    const int64_t period2k = int64_t(KVoiceSeconds) * 2000;
    int64_t lag2k = 0;
    search(recorded2k, reference2k, from2k, n2k, int64_t(from2k) - 2 * period2k, int64_t(from2k) - period2k,
           &lag2k);
    const size_t from = size_t(fromSeconds * rate), n = size_t(seconds * rate);
    const int64_t lag = lag2k * rate / 2000, reach = rate / 1000 + 2;
    int64_t fine = lag;
    return search(recorded, reference, from, n, lag - reach, lag + reach, &fine);
}

// What soxi tells of a file with option (its first line).
std::string soxi(const char* option, const std::string& file) {
    char line[64] = {};
    if (FILE* p = ::popen(("soxi " + std::string(option) + " '" + file + "' 2> /dev/null").c_str(), "r")) {
        if (!std::fgets(line, sizeof(line), p)) line[0] = '\0';
        ::pclose(p);
    }
    std::string text = line;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

struct Format {
    const char* name;
    std::vector<std::string> arguments;  // arecord's
    int rate;
    int channels;
};

void PrintTo(const Format& f, std::ostream* os) {
    *os << f.name;
}

const Format KFormats[] = {
    {"DeviceFormat", {"-f", "FLOAT_LE", "-r", "48000", "-c", "1"}, 48000, 1},
    {"CdAudio", {"-f", "cd"}, 44100, 2},
    {"AlsaDefaults", {}, 8000, 1},
    {"Stereo16k", {"-f", "S16_LE", "-r", "16000", "-c", "2"}, 16000, 2},
};

class InstalledPcm : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!KForeignHostCanLoad) return;
        gWorld = new BrokerWorld("installed-pcm");
        const std::string home = gWorld->folder() + "/home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        gInstalled = shell("'" + platform::sys::toolPath("/usr/sbin/installer") + "' -pkg '" +
                           TAVRO_MIC_PACKAGE + "' -target / > /dev/null") == 0;
        // The voice, and three of it in a row as the reference.
        const std::string voice = gWorld->folder() + "/voice.wav";
        shell("sox -n -r 48000 -c 1 -b 16 '" + voice + "' synth " + std::to_string(KVoiceSeconds) +
              " sine 200-600 synth " + std::to_string(KVoiceSeconds) +
              " sine mix 400-1200 tremolo 4 60 vol 0.45");
        shell("sox '" + voice + "' '" + voice + "' '" + voice + "' '" + gWorld->folder() + "/voice3.wav'");
        shell("sox '" + voice + "' -t s16 '" + voice + ".s16'");
        gVoice = readRaw<int16_t>(voice + ".s16");
    }
    static void TearDownTestSuite() {
        for (const char* job : {"system/com.halvenworks.tavro.audio", "system/com.apple.audio.coreaudiod"})
            shell("'" + platform::sys::toolPath("/bin/launchctl") + "' bootout " + job + " > /dev/null 2>&1");
        delete gWorld;
        gWorld = nullptr;
    }

    void SetUp() override {
        if (!KForeignHostCanLoad) GTEST_SKIP() << "sanitizer build";
        ASSERT_TRUE(gInstalled);
        ASSERT_EQ(gVoice.size(), size_t(KVoiceSeconds) * 48000) << "sox made no voice";
        ASSERT_TRUE(waitUntil([] { return hosted(); }, std::chrono::seconds(10)))
            << "the audio server hosts no device";
        ASSERT_TRUE(waitUntil([this] { return mapRing(); }, std::chrono::seconds(10))) << "no ring";
        ASSERT_TRUE(vyAudioClaimWriter(mRing, uint32_t(::getpid()), platform::audio::hostTime(), &mEpoch));
        mWriter = std::thread([this] { write(); });
    }
    void TearDown() override {
        mStop = true;
        if (mWriter.joinable()) mWriter.join();
        if (mRing) {
            vyAudioEndWriter(mRing, uint32_t(::getpid()), mEpoch);
            ::munmap(mRing, vyAudioRoundedObjectBytes());
        }
    }

    // The audio server lists the installed plug-in's device.
    static bool hosted() {
        platform::world::Json audio;
        platform::world::read("audio.json", &audio);
        for (const platform::world::Json& device : audio["plugInDevices"].items())
            if (device["uid"].toString() == "com.halvenworks.tavro.remote-mic") return true;
        return false;
    }
    // The installed broker's ring, once its header names a live broker.
    bool mapRing() {
        const int fd = ::shm_open(gWorld->shmName().c_str(), O_RDWR, 0);
        if (fd < 0) return false;
        void* p = ::mmap(nullptr, vyAudioRoundedObjectBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) return false;
        auto* ring = static_cast<VyAudioSharedMemory*>(p);
        const int32_t broker = vyLoad(ring->brokerPid, std::memory_order_acquire);
        if (ring->magic != KVyAudioMagic || broker <= 0 || ::kill(broker, 0) != 0) {
            ::munmap(p, vyAudioRoundedObjectBytes());
            return false;
        }
        mRing = ring;
        return true;
    }
    // The voice, over and over, in 10 ms blocks kept 120 ms ahead of the
    // clock, as the engine writes the tablet's microphone. It stands for the
    // engine and runs as the engine's audio threads do (real-time where
    // allowed): at normal priority a busy machine wakes it later than the
    // 60 ms the device reads behind the writer, and the recording loses its
    // place.
    void write() {
        platform::sys::raiseAudioThread();
        int16_t block[KVyAudioBlockFrames];
        size_t at = 0;
        auto next = Clock::now() - std::chrono::milliseconds(120);
        while (!mStop) {
            for (int16_t& s : block) {
                s = gVoice[at];
                at = (at + 1) % gVoice.size();
            }
            vyAudioWriteBlock(mRing, uint32_t(::getpid()), mEpoch, block, platform::audio::hostTime());
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }

    static inline BrokerWorld* gWorld = nullptr;
    static inline bool gInstalled = false;
    static inline std::vector<int16_t> gVoice;
    VyAudioSharedMemory* mRing = nullptr;
    uint64_t mEpoch = 0;
    std::atomic<bool> mStop{false};
    std::thread mWriter;
};

class InstalledPcmFormats : public InstalledPcm, public ::testing::WithParamInterface<Format> {};

TEST_P(InstalledPcmFormats, RecordsTheVoice) {
    const Format& f = GetParam();
    const std::string wav = gWorld->folder() + "/" + f.name + ".wav";
    std::vector<std::string> argv = {"/usr/bin/arecord", "-q", "-D", "orvane", "-d", "2"};
    argv.insert(argv.end(), f.arguments.begin(), f.arguments.end());
    argv.push_back(wav);
    // arecord stands for an application recording on a busy Mac and runs
    // real-time (below the writer, which stands for the engine), so that what
    // it records is what the device gave, not its own lateness: at normal
    // priority a busy machine leaves it behind by more than its buffer.
    ChildProgram::Limits limits;
    limits.fifoPriority = platform::sys::KAudioPriority / 2;
    ChildProgram arecord(argv, limits);
    ASSERT_EQ(arecord.waitExit(std::chrono::seconds(10)), 0) << arecord.standardError();
    EXPECT_EQ(soxi("-r", wav), std::to_string(f.rate));
    EXPECT_EQ(soxi("-c", wav), std::to_string(f.channels));

    const std::string voice3 = gWorld->folder() + "/voice3.wav";
    const std::vector<float> reference = channelOf(voice3, 1, f.rate);
    const std::vector<float> reference2k = channelOf(voice3, 1, 2000);
    for (int channel = 1; channel <= f.channels; ++channel) {
        const std::vector<float> recorded = channelOf(wav, channel, f.rate);
        const std::vector<float> recorded2k = channelOf(wav, channel, 2000);
        ASSERT_GE(recorded.size(), size_t(f.rate) * 19 / 10) << "channel " << channel;
        // From 0.3 s on (past the fade-in), 1.5 s of the recording.
        const double best = bestCorrelation(recorded, reference, recorded2k, reference2k, f.rate, 0.3, 1.5);
        std::printf("%s, channel %d: correlation %.5f with the voice\n", f.name, channel, best);
        EXPECT_GT(best, 0.9) << "channel " << channel;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, InstalledPcmFormats, ::testing::ValuesIn(KFormats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro::testing
