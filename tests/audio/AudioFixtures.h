#pragma once
// Signals for the audio tests: generated tones and noise, speech-like files
// made at test time by sox (band-limited noise and harmonic sweeps gated into
// 150-400 ms syllables with pauses), WAV reading and writing, sox's own
// measurements, and a spectrum peak of our own.

#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace Tavro::AudioTest {

constexpr int KRate = 48000;

// A temporary folder (under base, the system's temporary folder unless
// given), removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / "tavro-audio-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) mPath = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return mPath + "/" + name; }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// A folder in memory (/dev/shm) when there is one, else the temporary
// folder. The default-input helper writes its journal durably while the
// playout waits for its answer; on a busy disk that sync alone can take most
// of a second, which tests of the audio path must not depend on.
inline std::filesystem::path memoryBase() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK | X_OK) == 0)
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

// Runs a shell command line; its output into *output when given. The exit status.
inline int run(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    const int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<float> tone(double hz, double seconds, double amplitude, double phase = 0) {
    std::vector<float> out(size_t(seconds * KRate));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / KRate + phase));
    return out;
}

inline std::vector<float> whiteNoise(size_t count, double amplitude, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> out(count);
    for (float& v : out)
        v = float(amplitude) * u(rng);
    return out;
}

inline double dbfs(double linear) {
    return linear > 0 ? 20 * std::log10(linear) : -200;
}

inline double peakOf(const float* x, size_t n) {
    double p = 0;
    for (size_t i = 0; i < n; ++i)
        p = std::max(p, double(std::fabs(x[i])));
    return p;
}

inline double powerOf(const float* x, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i)
        s += double(x[i]) * x[i];
    return n ? s / double(n) : 0;
}

// Reads a mono or multichannel WAV of 16-bit integers or 32-bit floats,
// keeping the first channel. Empty on failure.
inline std::vector<float> readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return out;
    auto u16 = [&](size_t at) { return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
    auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
    size_t at = 12;
    int format = 0, channels = 1, bits = 16;
    while (at + 8 <= bytes.size()) {
        const uint32_t size = u32(at + 4);
        const char* id = bytes.data() + at;
        if (std::memcmp(id, "fmt ", 4) == 0) {
            format = u16(at + 8);
            channels = u16(at + 10);
            bits = u16(at + 22);
            if (format == 0xfffe && size >= 26) format = u16(at + 32);
        } else if (std::memcmp(id, "data", 4) == 0) {
            const size_t frameBytes = size_t(channels) * size_t(bits / 8);
            const size_t frames = std::min<size_t>(size, bytes.size() - at - 8) / frameBytes;
            out.resize(frames);
            for (size_t i = 0; i < frames; ++i) {
                const size_t s = at + 8 + i * frameBytes;
                if (format == 3 && bits == 32) {
                    uint32_t raw = u32(s);
                    std::memcpy(&out[i], &raw, 4);
                } else if (format == 1 && bits == 16) {
                    out[i] = float(int16_t(u16(s))) / 32768.0f;
                } else {
                    return {};
                }
            }
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

inline void writeWav(const std::string& path, const std::vector<int16_t>& samples, int rate = KRate) {
    std::ofstream out(path, std::ios::binary);
    auto put16 = [&](uint16_t v) { out.put(char(v & 0xff)).put(char(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(uint16_t(v & 0xffff)), put16(uint16_t(v >> 16)); };
    const uint32_t data = uint32_t(samples.size() * 2);
    out.write("RIFF", 4);
    put32(36 + data);
    out.write("WAVEfmt ", 8);
    put32(16), put16(1), put16(1), put32(uint32_t(rate)), put32(uint32_t(rate * 2)), put16(2), put16(16);
    out.write("data", 4);
    put32(data);
    for (int16_t s : samples)
        put16(uint16_t(s));
}

inline void writeWavFloat(const std::string& path, const std::vector<float>& samples) {
    std::vector<int16_t> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        pcm[i] = int16_t(std::clamp(std::lround(samples[i] * 32768.0f), -32767L, 32767L));
    writeWav(path, pcm);
}

// One field of `sox file -n stat` ("Maximum amplitude", "Rough frequency").
inline double soxStat(const std::string& path, const std::string& field) {
    std::string text;
    if (run("sox '" + path + "' -n stat", &text) != 0) return NAN;
    // sox pads some names with extra spaces ("Rough   frequency").
    std::string squeezed;
    for (char ch : text)
        if (!(ch == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += ch;
    text = squeezed;
    const size_t at = text.find(field + ":");
    if (at == std::string::npos) return NAN;
    return std::strtod(text.c_str() + at + field.size() + 1, nullptr);
}

// The syllables of a speech-like signal and where they lie, in samples.
struct Speech {
    std::vector<float> samples;
    std::vector<std::pair<size_t, size_t>> syllables;  // [begin, end)
};

// A speech-like file: syllables of 150-400 ms, alternately harmonic sweeps
// (a sawtooth voice gliding between 110 and 260 Hz and its octave,
// band-limited) and band-limited pink noise, each with a short fade, between
// pauses of 80-250 ms of silence. sox makes the signal; each syllable is then
// scaled to peak exactly at peakDbfs, and the result is written to path as a
// 16-bit WAV (the samples returned are the file's).
inline Speech makeSpeech(const std::string& path, double peakDbfs, double seconds, uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Speech speech;
    std::string chains;
    size_t at = 0;
    bool voiced = true;
    while (at < size_t(seconds * KRate)) {
        const int syllableMs = pick(150, 400);
        const int pauseMs = pick(80, 250);
        char chain[512];
        if (voiced) {
            const int f0 = pick(110, 180), f1 = pick(150, 260);
            std::snprintf(chain, sizeof chain,
                          "synth %.3f sawtooth %d-%d sine %d-%d vol 0.3 sinc 120-3800 fade q 0.02 %.3f 0.04",
                          syllableMs / 1000.0, f0, f1, 2 * f0, 2 * f1, syllableMs / 1000.0);
        } else {
            std::snprintf(chain, sizeof chain,
                          "synth %.3f pinknoise vol 0.3 sinc %d-%d fade q 0.02 %.3f 0.04",
                          syllableMs / 1000.0, pick(200, 600), pick(2000, 5000), syllableMs / 1000.0);
        }
        voiced = !voiced;
        chains += std::string(chains.empty() ? "" : " : ") + chain;
        chains += " : synth " + std::to_string(pauseMs / 1000.0) + " sine 0 vol 0";
        const size_t syllable = size_t(syllableMs) * KRate / 1000;
        speech.syllables.push_back({at, at + syllable});
        at += syllable + size_t(pauseMs) * KRate / 1000;
    }
    const std::string raw = path + ".raw.wav";
    const std::string command = "sox -R -n -r 48000 -c 1 -e floating-point -b 32 '" + raw + "' " + chains;
    std::string output;
    if (run(command, &output) != 0) {
        ADD_FAILURE() << "sox failed: " << output;
        return speech;
    }
    std::vector<float> x = readWav(raw);
    std::filesystem::remove(raw);
    // Each syllable's stretch runs to the next syllable's start, so that the
    // filter's ringing is scaled with it.
    const double peak = std::pow(10.0, peakDbfs / 20);
    for (size_t s = 0; s < speech.syllables.size(); ++s) {
        const size_t begin = speech.syllables[s].first;
        const size_t end =
            std::min(x.size(), s + 1 < speech.syllables.size() ? speech.syllables[s + 1].first : x.size());
        if (begin >= end) continue;
        const double p = peakOf(x.data() + begin, end - begin);
        if (p <= 0) continue;
        for (size_t i = begin; i < end; ++i)
            x[i] = float(x[i] * peak / p);
    }
    x.resize(std::min(x.size(), size_t(seconds * KRate)));
    writeWavFloat(path, x);
    speech.samples = readWav(path);
    return speech;
}

// The echo a room gives back of the WAV file at farPath: 60 ms later, 6 dB
// down, band-limited to 150-6000 Hz (sox), written beside it as echo.wav and
// read back; a failing sox is reported and leaves it empty.
inline std::vector<float> roomEcho(const TempDir& dir, const std::string& farPath) {
    std::string output;
    EXPECT_EQ(run("sox '" + farPath + "' -e floating-point -b 32 '" + dir.file("echo.wav") +
                      "' delay 0.06 vol -6dB sinc 150-6000",
                  &output),
              0)
        << output;
    return readWav(dir.file("echo.wav"));
}

// An in-place radix-2 FFT.
inline void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * std::numbers::pi / double(len);
        const std::complex<double> w(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wn(1);
            for (size_t j = 0; j < len / 2; ++j) {
                const std::complex<double> u = a[i + j], v = a[i + j + len / 2] * wn;
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
                wn *= w;
            }
        }
    }
}

// The frequency of the largest peak of the averaged (Hann-windowed,
// back-to-back segments) power spectrum above 50 Hz, refined by a parabola through the
// peak bin and its neighbours.
inline double spectrumPeakHz(const std::vector<float>& x, size_t size = 32768) {
    std::vector<double> power(size / 2 + 1, 0.0);
    std::vector<std::complex<double>> buffer(size);
    for (size_t start = 0; start + size <= x.size(); start += size) {
        for (size_t i = 0; i < size; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(size));
            buffer[i] = x[start + i] * w;
        }
        fft(buffer);
        for (size_t k = 0; k < power.size(); ++k)
            power[k] += std::norm(buffer[k]);
    }
    const size_t first = size_t(50.0 * double(size) / KRate);
    size_t best = first;
    for (size_t k = first; k + 1 < power.size(); ++k)
        if (power[k] > power[best]) best = k;
    const double a = std::log(power[best - 1] + 1e-30), b = std::log(power[best] + 1e-30),
                 c = std::log(power[best + 1] + 1e-30);
    const double offset = (a - c) / (2 * (a - 2 * b + c));
    return (double(best) + offset) * KRate / double(size);
}

// How many samples of x (48 kHz) carry a tone of hz at amplitude level: the
// 1 ms steps whose 10 ms window (reaching past the end as silence) holds the
// tone for more than half its length and nothing else (the tone's share of
// the window's energy is the share of the window it fills). A tone cut short
// counts less, wherever it was cut; a gap that only delays part of it (a
// late packet) does not. hz: a whole number of cycles in 10 ms.
inline size_t toneSamples(const std::vector<float>& x, double hz, double level) {
    constexpr size_t KStep = 48, KWindow = 480;
    const double w = 2 * std::numbers::pi * hz / KRate;
    std::vector<std::complex<double>> turn(KWindow);
    for (size_t i = 0; i < KWindow; ++i)
        turn[i] = std::polar(1.0, -w * double(i));
    std::vector<float> window(KWindow);
    size_t count = 0;
    for (size_t at = 0; at < x.size(); at += KStep) {
        for (size_t i = 0; i < KWindow; ++i)
            window[i] = at + i < x.size() ? x[at + i] : 0.0f;
        const double power = powerOf(window.data(), KWindow);
        std::complex<double> bin = 0;
        for (size_t i = 0; i < KWindow; ++i)
            bin += double(window[i]) * turn[i];
        // The tone's power over the window: a share f of it gives f x power.
        const double tonePower = 2 * std::norm(bin) / double(KWindow) / double(KWindow);
        if (power > level * level / 4 && tonePower > 0.5 * power) count += KStep;
    }
    return count;
}

}  // namespace Tavro::AudioTest
