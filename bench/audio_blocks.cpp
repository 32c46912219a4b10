// bench_audio_blocks: what each of the playout worker's signal blocks costs
// per 10 ms block (480 samples at 48 kHz): the jitter estimator's observe,
// voice levelling, the WSOLA time scaler (an ordinary hop and, at 20000 ppm,
// blocks that re-align with a search), echo output blending, the echo
// reference ring's write and window read, and the echo canceller on WebRTC's
// AEC3 once it has converged on an echo path; and a block as the playout
// worker runs it while the echo reference runs (the reference's ring write,
// the frame clock, the blending and AEC3).
//
// Figures: ns per block (mean, p99, max), AEC3's real-time factor (10 ms
// over the mean cancel time) and how its p99 and max compare with the 8 ms
// slow limit; heap allocations per block of the running reference's path
// after warm-up (0 expected); with valgrind installed, callgrind's instruction count per
// cancel (the repeatable figure); and, as a peer in the same run, sox's
// tempo effect (a WSOLA stretcher) on the same 60 s at the same ratio, with
// our scaler's time over sox's.
//
// Usage: bench_audio_blocks [--pin] [--blocks N]
//   --pin      runs on CPUs 0 and 1 only (the two-core figure)
//   --blocks N blocks timed per figure (default 6000, 60 s of audio)
// Not run by ctest.

#include "engine/audio/EchoOutputBlender.h"
#include "engine/audio/RemoteAudioJitterEstimator.h"
#include "engine/audio/VoiceProcessor.h"
#include "engine/audio/WsolaTimeScaler.h"
#include "tests/frame/AllocationCounter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <sched.h>
#include <string>
#include <system_wrappers/include/field_trial.h>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

constexpr int N = 480;
constexpr int KRate = 48000;
constexpr int64_t KT0 = 100LL * 1000000000;

using Clock = std::chrono::steady_clock;

struct Figures {
    double mean = 0;
    double p99 = 0;
    double max = 0;
};

Figures summarise(std::vector<double>& ns) {
    Figures f;
    if (ns.empty()) return f;
    double sum = 0;
    for (double v : ns)
        sum += v;
    f.mean = sum / double(ns.size());
    std::sort(ns.begin(), ns.end());
    f.p99 = ns[size_t(double(ns.size() - 1) * 0.99)];
    f.max = ns.back();
    return f;
}

void print(const char* name, Figures f) {
    std::printf("%-36s mean %9.0f ns   p99 %9.0f ns   max %9.0f ns\n", name, f.mean, f.p99, f.max);
}

// Times block(i) for i < count, one sample per call.
Figures timeBlocks(int count, const std::function<void(int)>& block) {
    std::vector<double> ns;
    ns.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        block(i);
        ns.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
    }
    return summarise(ns);
}

// A speech-like test signal: a gliding harmonic voice gated into syllables.
std::vector<float> voice(double seconds) {
    std::vector<float> x(size_t(seconds * KRate));
    double phase = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / KRate;
        const double f0 = 140 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t);
        phase += 2 * std::numbers::pi * f0 / KRate;
        const double gate = std::fmod(t, 0.45) < 0.3 ? 1.0 : 0.0;
        x[i] = float(gate * 0.2 * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase)));
    }
    return x;
}

// The voice with band noise mixed in, for an echo path whose delay the
// canceller can find unambiguously.
std::vector<float> voicePlusNoise(double seconds) {
    std::vector<float> x = voice(seconds);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    float lowPassed = 0;
    for (float& v : x) {
        lowPassed += 0.3f * (noise(rng) - lowPassed);
        v += lowPassed;
    }
    return x;
}

std::vector<int16_t> toPcm(const std::vector<float>& x) {
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        out[i] = int16_t(std::clamp(std::lround(x[i] * 32768.0f), -32767L, 32767L));
    return out;
}

// Runs the scaler over the whole input at rate; returns the seconds taken.
double scaleAll(const std::vector<int16_t>& input, double rate, std::vector<double>* perBlock) {
    WsolaTimeScaler scaler;
    Audio::SampleQueue queue(1 << 15);
    int16_t out[N];
    size_t fed = 0;
    const auto start = Clock::now();
    for (;;) {
        const size_t need = scaler.requiredSamples(rate);
        if (queue.size() < need) {
            fed += queue.push(input.data() + fed, std::min(need - queue.size(), input.size() - fed));
            if (queue.size() < need) break;
        }
        const auto t0 = Clock::now();
        scaler.produce(queue, rate, out);
        if (perBlock)
            perBlock->push_back(
                double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
        scaler.trim(queue);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The echo path: far end into the ring, microphone = far delayed by 60 ms at
// half level plus a quiet near end; the canceller converges over warmUp
// frames, then runs `frames` more through work(n).
struct EchoRig {
    static constexpr size_t KFarLead = 4;  // blocks
    std::vector<float> far;
    std::vector<float> nearEnd;
    std::shared_ptr<EchoReferenceRing> ring = std::make_shared<EchoReferenceRing>();
    EchoCanceller canceller;
    EchoOutputBlender blender{canceller};
    std::vector<float> frame = std::vector<float>(N);
    size_t n = 0;

    explicit EchoRig(double seconds = 70) : far(voicePlusNoise(seconds)), nearEnd(far.size(), 0.0f) {
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.001f);
        for (float& v : nearEnd)
            v = noise(rng);
        canceller.setRing(ring);
        blender.resetStream();
    }

    // Writes the far end 40 ms ahead of frame n (a frame's window ends 30 ms
    // after it, at its least-delayed arrival) and prepares its microphone
    // frame.
    void writeFar(size_t block) {
        const int64_t t = KT0 + echoSamplesToNs(int64_t(block * N));
        ring->write(t, far.data() + block * N, N, t + 5000000);
    }
    void prepare() {
        if (n == 0)
            for (size_t b = 0; b < KFarLead; ++b)
                writeFar(b);
        writeFar(n + KFarLead);
        for (int i = 0; i < N; ++i) {
            const long j = long(n * N) + i - 2880;
            frame[size_t(i)] = (j >= 0 ? 0.5f * far[size_t(j)] : 0.0f) + nearEnd[n * N + size_t(i)];
        }
        canceller.observeFrame(n * N, KT0 + echoSamplesToNs(int64_t(n * N + N)) + 20000000);
    }
    void blend() {
        prepare();
        blender.blend(frame.data(), n * N, true, true);
        ++n;
    }
};

// Kept out of line so callgrind can count exactly these calls.
__attribute__((noinline)) void cancelLoop(EchoRig& rig, int frames) {
    for (int i = 0; i < frames; ++i) {
        rig.prepare();
        rig.canceller.cancel(rig.frame.data(), rig.n * N, true);
        ++rig.n;
    }
}

// Under callgrind, which does not model the processor's denormal flags,
// WebRTC's check that denormals are off would fail: its kill switch leaves
// them as they are for this run only.
int cancelOnly(int frames) {
    webrtc::field_trial::InitFieldTrialsFromString("WebRTC-ApmDenormalDisablerKillSwitch/Enabled/");
    EchoRig rig;
    for (int i = 0; i < 300; ++i)
        rig.blend();
    cancelLoop(rig, frames);
    return 0;
}

// Instructions per cancel under callgrind (prepare's share is small: one
// 480-sample ring write and copy); -1 without valgrind.
double callgrindPerCancel(const char* self, int frames) {
    if (std::system("valgrind --version > /dev/null 2>&1") != 0) return -1;
    char dir[] = "/tmp/tavro-bench-XXXXXX";
    if (!mkdtemp(dir)) return -1;
    const std::string out = std::string(dir) + "/callgrind.out";
    const std::string command =
        "valgrind --tool=callgrind --toggle-collect='*cancelLoop*' --callgrind-out-file=" + out + " '" +
        self + "' --cancel-only " + std::to_string(frames) + " > /dev/null 2>&1";
    double perCancel = -1;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0)
                perCancel = std::strtod(line.c_str() + line.find(':') + 1, nullptr) / frames;
        }
    }
    std::remove(out.c_str());
    rmdir(dir);
    return perCancel;
}

}  // namespace
}  // namespace Tavro

int main(int argc, char** argv) {
    using namespace Tavro;
    int blocks = 6000;
    bool pin = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cancel-only") == 0 && i + 1 < argc)
            return cancelOnly(std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--blocks") == 0 && i + 1 < argc)
            blocks = std::max(100, std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--pin") == 0) pin = true;
    }
    if (pin) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        CPU_SET(1, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    std::printf("[audio_blocks] %s, %d blocks of 10 ms per figure\n", pin ? "pinned to CPUs 0-1" : "all CPUs",
                blocks);

    const std::vector<float> x = voice(double(blocks) / 100 + 1);
    const std::vector<int16_t> pcm = toPcm(x);

    RemoteAudioJitterEstimator jitter;
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> late(0, 30);
    print("jitter observe", timeBlocks(blocks, [&](int) { jitter.observe(10 + late(rng), 10); }));

    Audio::VoiceProcessor voiceProcessor;
    int16_t out[N];
    print("voice levelling process",
          timeBlocks(blocks, [&](int i) { voiceProcessor.process(x.data() + i * N, out); }));

    std::vector<double> ordinary, search;
    ordinary.reserve(size_t(blocks));
    const std::vector<int16_t> minute(pcm.begin(),
                                      pcm.begin() + std::min<long>(long(pcm.size()), 60L * KRate));
    scaleAll(minute, 1.0, &ordinary);
    print("WSOLA produce, ordinary hops", summarise(ordinary));
    scaleAll(minute, 1.02, &search);
    // At 20000 ppm one block in 50 re-aligns; the slowest 2 % are those.
    std::sort(search.begin(), search.end());
    std::vector<double> searches(search.end() - long(search.size() / 50), search.end());
    print("WSOLA produce, search blocks (2%)", summarise(searches));

    EchoReferenceRing ring;
    float window[N];
    print("ring write (480 samples)", timeBlocks(blocks, [&](int i) {
              const int64_t t = KT0 + echoSamplesToNs(int64_t(i) * N);
              ring.write(t, x.data() + i * N, N, t + 5000000);
          }));
    const int64_t first = echoSamplePosition(KT0);
    print("ring window read",
          timeBlocks(blocks, [&](int i) { ring.readWindow(first + int64_t(i % 500) * N + N, window); }));

    {
        // Blending alone: cancellation switched off on a stream with a ring
        // (delay line and fades, no processor).
        EchoRig rig;
        rig.canceller.setEnabled(false);
        rig.blender.resetStream();
        print("output blending (bypassed)", timeBlocks(blocks, [&](int) { rig.blend(); }));
    }

    EchoRig rig(double(2 * blocks + 1400) / 100 + 1);  // 3 s to converge, then every figure's blocks
    for (int i = 0; i < 300; ++i)
        rig.blend();  // converge for 3 s
    std::vector<double> cancelNs;
    cancelNs.reserve(size_t(blocks));
    for (int i = 0; i < blocks; ++i) {
        rig.prepare();
        const auto t0 = Clock::now();
        rig.canceller.cancel(rig.frame.data(), rig.n * N, true);
        cancelNs.push_back(
            double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
        ++rig.n;
    }
    const Figures cancel = summarise(cancelNs);
    print("EchoCanceller::cancel (AEC3)", cancel);
    std::printf(
        "AEC3 real-time factor %.1f (10 ms / mean); p99 %.2f ms and max %.2f ms against the 8 ms slow limit; "
        "ERLE %.2f dB, delay %d ms, slow frames %llu\n",
        1e7 / cancel.mean, cancel.p99 / 1e6, cancel.max / 1e6, rig.canceller.erleCentiDb() / 100.0,
        rig.canceller.echoDelayMs(), (unsigned long long)rig.canceller.slowFrames());
    // The worker's path with the reference running, on the converged rig.
    print("reference block: ring + clock + AEC3", timeBlocks(blocks, [&](int) { rig.blend(); }));
    startCountingAllocations();
    for (int i = 0; i < 1000; ++i)
        rig.blend();
    const long allocations = stopCountingAllocations();
    std::printf("reference path allocations after warm-up: %ld in 1000 blocks (bypass %d)\n", allocations,
                int(rig.canceller.bypass()));
    const double instructions = callgrindPerCancel(argv[0], 200);
    if (instructions > 0) {
        std::printf("callgrind: %.0f instructions per cancel\n", instructions);
    } else {
        std::printf("callgrind: not measured (valgrind missing or failed)\n");
    }

    // Peer: sox's tempo on the same 60 s at the same ratio, against our
    // scaler over the same samples (a WAV read by sox, samples in memory
    // for us).
    char dir[] = "/tmp/tavro-bench-XXXXXX";
    if (mkdtemp(dir)) {
        const std::string in = std::string(dir) + "/in.raw";
        {
            std::ofstream f(in, std::ios::binary);
            f.write(reinterpret_cast<const char*>(minute.data()), std::streamsize(minute.size() * 2));
        }
        for (double rate : {1.02, 0.995}) {
            const double ours = scaleAll(minute, rate, nullptr);
            const std::string command = "sox -t raw -r 48000 -e signed -b 16 -c 1 '" + in + "' -t raw '" +
                                        std::string(dir) + "/out.raw' tempo -s " + std::to_string(rate) +
                                        " 2> /dev/null";
            const auto t0 = Clock::now();
            const int status = std::system(command.c_str());
            const double theirs = std::chrono::duration<double>(Clock::now() - t0).count();
            if (status == 0) {
                std::printf(
                    "60 s at rate %.3f: our WSOLA %.1f ms, sox tempo %.1f ms (process included), ours/sox "
                    "%.2f\n",
                    rate, ours * 1e3, theirs * 1e3, ours / theirs);
            } else {
                std::printf("60 s at rate %.3f: our WSOLA %.1f ms, sox tempo not available\n", rate,
                            ours * 1e3);
            }
        }
        std::remove(in.c_str());
        std::remove((std::string(dir) + "/out.raw").c_str());
        rmdir(dir);
    }
    return 0;
}
