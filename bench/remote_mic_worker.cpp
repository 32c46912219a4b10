// bench_remote_mic_worker: what the remote microphone's playout worker costs
// per 10 ms block, driven through the real engine with a real Opus stream
// (60 s of a speech-like signal from sox, opusenc --framesize 10 --bitrate 64
// --hard-cbr):
//   - Opus decode: our decoder's time for the whole stream beside
//     `opusdec --float` on the same Ogg file in the same run, as a ratio;
//   - the worker's CPU per tick (decode, levelling, time scaling, the -1 dBFS
//     guard and the sink write), without and with server-side levelling, and
//     with the echo reference running (a system-audio far end written into
//     the ring in step with the stream, so every block goes through AEC3),
//     on an engine clock that never sleeps, so ticks run back to back; with
//     the reference, AEC3's real-time factor over the whole tick (10 ms over
//     the mean tick CPU). The stream does not hold the far end, so the ERLE
//     printed is about 0: the figure is the cost (the canceller's own cost
//     per block, on a real echo path, is bench_audio_blocks' figure);
//   - heap allocations after warm-up: per frame() call on the session side
//     and per tick on the worker;
//   - diagnostics() latency on another thread while the worker writes;
//   - real time, quiet and then beside two busy loops per processor, in one
//     run: --seconds of what the tablet's microphone hears (the far end's
//     echo, and a near voice for two seconds from 40 % of the run) sent by a
//     tablet with 0-80 ms of arrival jitter while the system audio reaches
//     the echo reference ring: the worker's write lateness against its
//     10 ms grid (p50, p99, max), underruns, rebuffers, frames dropped,
//     AEC3's delay, the echo reduction of every second of echo alone, and
//     the near voice's correlation with what went in (as the echo chain test
//     measures it: AudioTest::voiceCorrelation).
//
// Usage: bench_remote_mic_worker [--pin] [--seconds N] [--no-realtime]
//   --pin         runs on CPUs 0 and 1 only (the two-core figure)
//   --seconds N   length of the real-time run (default 10, at least 6)
//   --no-realtime runs as a person on Debian does: no real-time priority
//                 (RLIMIT_RTPRIO 0) at nice 0, and, when started as root,
//                 as user 4242 (so without CAP_SYS_NICE either)
// The engine's line "[remote-mic] playout worker scheduling:" says what the
// worker got. Not run by ctest.

#include "engine/audio/EchoReferenceRing.h"
#include "engine/audio/EngineClock.h"
#include "engine/audio/IEchoReferenceSource.h"
#include "engine/audio/RemoteMicEngine.h"
#include "platform/sys/AudioThread.h"
#include "tests/audio/OpusFixtures.h"
#include "tests/audio/SignalAlignment.h"
#include "tests/frame/AllocationCounter.h"
#include "tests/support/BusyLoops.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <memory>
#include <mutex>
#include <opus/opus.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Tavro;

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleepUntilNs(int64_t ns) {
    const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

int64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A clock that never sleeps: a sleep moves time to its deadline at once.
class FastClock final : public EngineClock {
public:
    int64_t nowNs() const override { return mNow.load(); }
    void sleepUntil(int64_t deadline) override {
        int64_t now = mNow.load();
        while (now < deadline && !mNow.compare_exchange_weak(now, deadline)) {
        }
    }

private:
    std::atomic<int64_t> mNow{1000000000};
};

// The system audio as the echo canceller's far end: always running and
// acoustic; the bench writes into the ring the worker hands it.
class BenchReference final : public IEchoReferenceSource {
public:
    bool supported() const override { return true; }
    void start(std::shared_ptr<EchoReferenceRing> ring) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mRing = std::move(ring);
    }
    void stop() override {}
    bool running() const override { return true; }
    bool acousticOutput() const override { return true; }
    std::string state() const override { return "running"; }
    std::shared_ptr<EchoReferenceRing> ring() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRing;
    }

private:
    mutable std::mutex mMutex;
    std::shared_ptr<EchoReferenceRing> mRing;
};

// Counts blocks and the worker thread's CPU time between successive writes
// (one tick each); keeps the write times for the real-time run; after
// countFrom blocks, counts the worker's allocations between writes.
class TimingSink final : public RemoteAudioSink {
public:
    explicit TimingSink(size_t capacity, uint64_t countFrom = UINT64_MAX) : mCountFrom(countFrom) {
        cpuPerTick.reserve(capacity);
        writeTimes.reserve(capacity);
        samples.reserve(capacity * 480);
    }
    bool available(std::string*) const override { return true; }
    AvailabilityFault availabilityFault() const override { return 1; }
    bool begin(uint32_t, uint8_t, std::string*) override { return true; }
    void write(const int16_t* block, uint32_t count, uint64_t) override {
        if (samples.size() + count <= samples.capacity()) samples.insert(samples.end(), block, block + count);
        const int64_t cpu = threadCpuNs();
        if (lastCpu != 0 && cpuPerTick.size() < cpuPerTick.capacity()) cpuPerTick.push_back(cpu - lastCpu);
        lastCpu = cpu;
        if (writeTimes.size() < writeTimes.capacity()) writeTimes.push_back(steadyNs());
        const uint64_t n = blocks.fetch_add(1) + 1;
        if (n > mCountFrom) {
            workerAllocations += stopCountingAllocations();
            ++countedTicks;
        }
        if (n >= mCountFrom) startCountingAllocations();
    }
    void end() override {}
    Diagnostics diagnostics() const override { return {}; }
    uint32_t deviceQueuedBlocks() const override { return KDepthUnknown; }

    std::atomic<uint64_t> blocks{0};
    int64_t lastCpu = 0;
    std::vector<int64_t> cpuPerTick;  // worker thread only until the engine is gone
    std::vector<int64_t> writeTimes;
    std::vector<int16_t> samples;  // what the worker wrote, up to the capacity
    long workerAllocations = 0;    // worker thread only until the engine is gone
    uint64_t countedTicks = 0;

private:
    uint64_t mCountFrom;
};

struct Figures {
    double mean = 0, p50 = 0, p99 = 0, max = 0;
};

Figures figures(std::vector<int64_t> v) {
    Figures f;
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (int64_t x : v)
        sum += double(x);
    f.mean = sum / double(v.size());
    f.p50 = double(v[v.size() / 2]);
    f.p99 = double(v[std::min(v.size() - 1, v.size() * 99 / 100)]);
    f.max = double(v.back());
    return f;
}

const int KSession = 0;
const void* const KOwner = &KSession;

void decodeFigure(const AudioTest::OpusStream& stream, const std::string& oggPath) {
    OpusDecoder* decoder = opus_decoder_create(48000, 1, nullptr);
    std::vector<float> pcm(480);
    long samples = 0;
    const int64_t start = steadyNs();
    for (const auto& p : stream.packets)
        samples += opus_decode_float(decoder, p.data(), int(p.size()), pcm.data(), 480, 0);
    const int64_t ours = steadyNs() - start;
    opus_decoder_destroy(decoder);
    const int64_t before = steadyNs();
    AudioTest::run("opusdec --quiet --float '" + oggPath + "' /dev/null");
    const int64_t theirs = steadyNs() - before;
    const double audioNs = double(stream.packets.size()) * 1e7;
    std::printf(
        "opus decode: %zu packets, %ld samples, ours %.1f ms (real-time factor %.0fx), opusdec %.1f ms "
        "(process), "
        "ours/opusdec %.2f\n",
        stream.packets.size(), samples, double(ours) / 1e6, audioNs / double(ours), double(theirs) / 1e6,
        double(ours) / double(theirs));
}

// Back-to-back ticks on the fast clock; frames fed 15 ahead of the worker.
// With far (the system audio), the echo reference runs: its block for each
// frame is written when the frame is fed, stamped at the frame's own time.
void workerFigure(const AudioTest::OpusStream& stream, bool levelling, const std::vector<float>* far) {
    const size_t frames = stream.packets.size();
    auto sink = std::make_shared<TimingSink>(frames + 64, 100);
    auto clock = std::make_shared<FastClock>();
    std::unique_ptr<BenchReference> ownedReference;
    BenchReference* reference = nullptr;
    if (far) {
        ownedReference = std::make_unique<BenchReference>();
        reference = ownedReference.get();
    }
    auto engine = std::make_unique<RemoteMicEngine>(sink, std::move(ownedReference), nullptr, clock);
    engine->setEchoCancellation(far != nullptr);
    const uint32_t generation = engine->offer(KOwner, levelling ? 0x10 : 0).generation;
    engine->start(KOwner, generation);

    std::atomic<bool> done{false};
    std::vector<int64_t> diagLatency;
    diagLatency.reserve(1 << 20);
    std::thread reader([&] {
        while (!done.load()) {
            const int64_t t = steadyNs();
            const RemoteMicEngine::Diagnostics d = engine->diagnostics();
            (void)d;
            if (diagLatency.size() < diagLatency.capacity()) diagLatency.push_back(steadyNs() - t);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::vector<int64_t> frameNs;
    frameNs.reserve(frames);
    long allocations = 0;
    // Frame i arrives at virtual time i x 10 ms less the 150 ms it is fed
    // ahead; a worker waiting for frames (a rebuffer holds the virtual clock)
    // gets the next one after 2 ms of real time without progress.
    const int64_t base = clock->nowNs();
    for (size_t i = 0; i < frames; ++i) {
        const int64_t due = base + (int64_t(i) - 15) * 10000000;
        const int64_t waitStart = steadyNs();
        while (clock->nowNs() < due && steadyNs() - waitStart < 2000000)
            std::this_thread::yield();
        if (reference) {
            // The far end the loudspeakers played during frame i, 150 ms
            // before it arrives (the frames are fed that far ahead).
            if (const std::shared_ptr<EchoReferenceRing> ring = reference->ring()) {
                const int64_t played = base + (int64_t(i) - 16) * 10000000;
                ring->write(played, far->data() + (i * 480) % (far->size() - 480), 480, clock->nowNs());
            }
        }
        const auto& p = stream.packets[i];
        const Audio::FrameHeader h = AudioTest::frameHeader(generation, uint32_t(i), p.size());
        const bool counting = i >= 100;
        if (counting) startCountingAllocations();
        const int64_t t = steadyNs();
        engine->frame(KOwner, 0, h, p.data(), p.size());
        const int64_t spent = steadyNs() - t;
        if (counting) allocations += stopCountingAllocations();
        if (counting) frameNs.push_back(spent);
    }
    const int64_t drainStart = steadyNs();
    while (sink->blocks.load() + 20 < frames && steadyNs() - drainStart < 2000000000)
        std::this_thread::yield();
    done = true;
    reader.join();
    const RemoteMicEngine::EchoDiagnostics echo = engine->diagnostics().echo;
    engine.reset();  // joins the worker: the sink's vectors are ours again

    // The first ticks include the stream's set-up; skip them.
    std::vector<int64_t> ticks(sink->cpuPerTick.begin() + std::min<size_t>(50, sink->cpuPerTick.size()),
                               sink->cpuPerTick.end());
    const Figures tick = figures(ticks);
    const char* what = far ? (levelling ? "echo reference running, with levelling" : "echo reference running")
                           : (levelling ? "with levelling" : "no levelling");
    std::printf(
        "worker tick CPU (%s): %zu ticks, mean %.1f us, p50 %.1f us, p99 %.1f us, max %.1f us "
        "(%.2f %% of a 10 ms tick on average)\n",
        what, ticks.size(), tick.mean / 1e3, tick.p50 / 1e3, tick.p99 / 1e3, tick.max / 1e3, tick.mean / 1e5);
    if (far) {
        std::printf(
            "  echo: bypass %u, %llu frames, ERLE %.2f dB, %llu late and %llu missing blocks, %llu slow "
            "frames; real-time factor of the whole tick %.1f (10 ms / mean tick CPU)\n",
            unsigned(echo.bypass), static_cast<unsigned long long>(echo.frames), echo.erleCentiDb / 100.0,
            static_cast<unsigned long long>(echo.lateBlocks),
            static_cast<unsigned long long>(echo.missingBlocks),
            static_cast<unsigned long long>(echo.slowFrames), 1e7 / tick.mean);
    }
    std::printf("worker allocations after warm-up: %ld in %llu ticks (%.3f per tick)\n",
                sink->workerAllocations, static_cast<unsigned long long>(sink->countedTicks),
                sink->countedTicks ? double(sink->workerAllocations) / double(sink->countedTicks) : 0.0);
    const Figures f = figures(frameNs);
    std::printf("frame(): %zu calls, mean %.0f ns, p99 %.0f ns, max %.0f ns, %ld allocations after warm-up\n",
                frameNs.size(), f.mean, f.p99, f.max, allocations);
    const Figures d = figures(diagLatency);
    std::printf("diagnostics() while the worker writes: %zu calls, p50 %.1f us, p99 %.1f us, max %.1f us\n",
                diagLatency.size(), d.p50 / 1e3, d.p99 / 1e3, d.max / 1e3);
}

// Real time, as a tablet streams to a busy Mac: the tablet sends the frames
// of what its microphone hears (the far end's echo) at i x 10 ms plus 0-80 ms
// of jitter, on a real-time thread of its own (it is another device); the
// system audio reaches the echo reference ring in 10 ms blocks, stamped with
// the time they played, from a real-time thread standing for the system's
// capture. The worker runs as the engine runs it (it asks for real-time
// itself). Figures: the worker's write lateness against the 10 ms grid of its
// first write, blocks, underruns, rebuffers, frames dropped, AEC3's delay and
// the echo reduction of every second from the output (aligned to the echo on
// its envelope), each with `loops` busy loops beside it (0: quiet).
struct RealTimeRun {
    std::vector<int64_t> lateNs;
    uint64_t underruns = 0, rebuffers = 0, dropped = 0, lateFilled = 0, backlogDrops = 0, concealed = 0;
    int32_t echoDelayMs = -1;
    std::vector<double> erleDb;
    double voiceCorrelation = 0;
};

// What the tablet's microphone hears: the far end's echo, and the near voice
// alone (zeros outside [voiceFrom, voiceTo)).
struct Near {
    AudioTest::OpusStream stream;  // of echo + voice
    std::vector<float> echo, voice;
    size_t voiceFrom = 0, voiceTo = 0;
};

RealTimeRun realTimeRun(const Near& nearEnd, const std::vector<float>& far, int seconds) {
    const AudioTest::OpusStream& near = nearEnd.stream;
    const std::vector<float>& echo = nearEnd.echo;
    const size_t frames = std::min(near.packets.size(), size_t(seconds) * 100);
    auto sink = std::make_shared<TimingSink>(frames + 64);
    auto owned = std::make_unique<BenchReference>();
    BenchReference* reference = owned.get();
    auto engine = std::make_unique<RemoteMicEngine>(sink, std::move(owned));
    engine->setEchoCancellation(true);
    const uint32_t generation = engine->offer(KOwner, 0).generation;
    engine->start(KOwner, generation);

    std::mt19937 random(22);
    std::uniform_int_distribution<int> jitter(0, 80);
    std::vector<std::pair<int64_t, size_t>> sends;
    for (size_t i = 0; i < frames; ++i)
        sends.emplace_back(int64_t(i) * 10000000 + int64_t(jitter(random)) * 1000000, i);
    std::stable_sort(sends.begin(), sends.end());
    const int64_t t0 = steadyNs() + 20000000;
    std::atomic<bool> done{false};
    // The far end played from t0: block j reaches the ring 10 ms after it
    // began to play.
    std::thread system([&] {
        platform::sys::raiseAudioThread();
        for (size_t j = 0; (j + 1) * 480 <= far.size() && !done.load(); ++j) {
            const int64_t played = t0 + int64_t(j) * 10000000;
            sleepUntilNs(played + 10000000);
            if (const std::shared_ptr<EchoReferenceRing> ring = reference->ring())
                ring->write(played, far.data() + j * 480, 480, steadyNs());
        }
    });
    std::thread tablet([&] {
        platform::sys::raiseAudioThread();
        for (const auto& [at, i] : sends) {
            sleepUntilNs(t0 + 10000000 + at);
            const auto& p = near.packets[i];
            engine->frame(KOwner, 0, AudioTest::frameHeader(generation, uint32_t(i), p.size()), p.data(),
                          p.size());
        }
    });
    tablet.join();
    const int64_t lastSend = steadyNs();
    // The figures as the last frame arrives (the stream then runs dry).
    RealTimeRun run;
    run.underruns = engine->underruns.load();
    run.rebuffers = engine->rebuffers.load();
    run.dropped = engine->dropped.load();
    run.backlogDrops = engine->backlogDrops.load();
    run.lateFilled = engine->lateFilled.load();
    run.concealed = engine->plc.load() + engine->fec.load();
    run.echoDelayMs = engine->diagnostics().echo.echoDelayMs;
    sleepUntilNs(lastSend + 300000000);
    done = true;
    system.join();
    engine.reset();
    // The grid: the earliest the writes allow, so that lateness is never
    // negative.
    const std::vector<int64_t>& w = sink->writeTimes;
    int64_t origin = INT64_MAX;
    for (size_t k = 0; k < w.size() && w[k] <= lastSend; ++k)
        origin = std::min(origin, w[k] - int64_t(k) * 10000000);
    for (size_t k = 0; k < w.size() && w[k] <= lastSend; ++k)
        run.lateNs.push_back(w[k] - (origin + int64_t(k) * 10000000));

    std::vector<float> out;
    out.reserve(sink->samples.size());
    for (int16_t v : sink->samples)
        out.push_back(float(v) / 32768.0f);
    // Where the stream sits in the output: found on the near voice (what
    // the canceller leaves of the echo is too faint to align), against the
    // voice as long as the run less a second, as a recording holds what it
    // aligns. The near voice's correlation then as the echo chain test
    // measures it.
    const std::vector<float> voice(nearEnd.voice.begin(), nearEnd.voice.begin() + long(frames * 480 - 48000));
    const int64_t lag = AudioTest::alignment(out, voice, nearEnd.voiceFrom, nearEnd.voiceTo);
    run.voiceCorrelation = AudioTest::voiceCorrelation(out, voice, lag, nearEnd.voiceFrom, nearEnd.voiceTo);
    for (size_t second = 0; (second + 1) * 48000 <= std::min(echo.size(), frames * 480); ++second) {
        const int64_t at = lag + int64_t(second * 48000);
        if (at < 0 || at + 48000 > int64_t(out.size())) break;
        if ((second + 1) * 48000 > nearEnd.voiceFrom && second * 48000 < nearEnd.voiceTo) continue;
        const double in = AudioTest::powerOf(echo.data() + second * 48000, 48000);
        const double left = AudioTest::powerOf(out.data() + at, 48000);
        run.erleDb.push_back(10 * std::log10(in / std::max(left, 1e-20)));
    }
    return run;
}

void printRealTime(const char* what, const RealTimeRun& run) {
    const Figures f = figures(run.lateNs);
    std::printf(
        "real time, %s: %zu blocks, write lateness p50 %.2f ms, p99 %.2f ms, max %.2f ms; underruns %llu, "
        "rebuffers %llu; frames dropped %llu (placeholders for frames not yet there, %llu of them filled "
        "late; %llu backlog trims), %llu concealed; AEC3 delay %d ms\n  ERLE per second:",
        what, run.lateNs.size(), f.p50 / 1e6, f.p99 / 1e6, f.max / 1e6,
        static_cast<unsigned long long>(run.underruns), static_cast<unsigned long long>(run.rebuffers),
        static_cast<unsigned long long>(run.dropped), static_cast<unsigned long long>(run.lateFilled),
        static_cast<unsigned long long>(run.backlogDrops), static_cast<unsigned long long>(run.concealed),
        run.echoDelayMs);
    for (double db : run.erleDb)
        std::printf(" %.1f", db);
    std::printf(" dB; near voice correlation %.3f\n", run.voiceCorrelation);
}

// A person's rights on Debian: no real-time priority, nice 0, and no root.
bool dropToPerson() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_RTPRIO, &none) != 0) return false;
    ::setpriority(PRIO_PROCESS, 0, 0);
    if (::geteuid() != 0) return true;
    constexpr uid_t KPerson = 4242;
    return ::setgroups(0, nullptr) == 0 && ::setgid(KPerson) == 0 && ::setuid(KPerson) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool pin = false, person = false;
    int seconds = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pin") == 0) pin = true;
        if (std::strcmp(argv[i], "--no-realtime") == 0) person = true;
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(6, std::atoi(argv[++i]));
    }
    if (pin) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        CPU_SET(1, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    if (person && !dropToPerson()) {
        std::fprintf(stderr, "cannot drop to a person's rights\n");
        return 1;
    }
    std::printf(
        "cores: %ld%s; %s\n", sysconf(_SC_NPROCESSORS_ONLN), pin ? " (pinned to CPUs 0 and 1)" : "",
        person ? "without real-time rights (RLIMIT_RTPRIO 0, nice 0, uid 4242)" : "with the caller's rights");
    AudioTest::TempDir dir;
    const std::string wav = dir.file("speech.wav");
    AudioTest::run("sox -n -r 48000 -c 1 -b 16 '" + wav +
                   "' synth 60 sine 200-600 synth 60 sine mix 400-1200 tremolo 4 60 vol 0.45");
    const std::string ogg = dir.file("speech.opus");
    AudioTest::run("opusenc --quiet --framesize 10 --bitrate 64 --hard-cbr '" + wav + "' '" + ogg + "'");
    AudioTest::OpusStream stream;
    if (!AudioTest::readOggPackets(ogg, stream)) {
        std::fprintf(stderr, "sox or opusenc failed\n");
        return 1;
    }
    // The system audio: another speech-like signal.
    const std::string farWav = dir.file("far.wav");
    AudioTest::run("sox -n -r 48000 -c 1 -b 16 '" + farWav +
                   "' synth 60 sine 150-450 synth 60 sine mix 300-900 tremolo 3 60 vol 0.4");
    const std::vector<float> far = AudioTest::readWav(farWav);
    if (far.size() < 48000) {
        std::fprintf(stderr, "sox failed\n");
        return 1;
    }
    decodeFigure(stream, ogg);
    workerFigure(stream, false, nullptr);
    workerFigure(stream, true, nullptr);
    workerFigure(stream, false, &far);
    workerFigure(stream, true, &far);

    // The real-time runs as the echo chain test has it: a speech-like far
    // end with its pauses (the sweeps above never pause, so a near voice
    // over them would be double talk throughout, which measures AEC3 rather
    // than the worker), and what the tablet's microphone hears of it
    // through sox's 60 ms delay, gain and band filter.
    const std::string speechWav = dir.file("far-speech.wav");
    const std::vector<float> farSpeech = AudioTest::makeSpeech(speechWav, -8, seconds + 3, 41).samples;
    const std::string echoWav = dir.file("echo.wav");
    AudioTest::run("sox '" + speechWav + "' -e floating-point -b 32 '" + echoWav +
                   "' delay 0.06 vol -6dB sinc 150-6000");
    Near near;
    near.echo = AudioTest::readWav(echoWav);
    near.echo.resize(farSpeech.size(), 0.0f);
    // The near voice: two seconds from 40 % of the run.
    near.voiceFrom = size_t(std::max(2.5, 0.4 * seconds) * 48000);
    near.voiceTo = std::min(near.voiceFrom + 2 * 48000, farSpeech.size());
    const std::vector<float> voice =
        AudioTest::makeSpeech(dir.file("voice.wav"), -6, double(near.voiceTo - near.voiceFrom) / 48000, 42)
            .samples;
    near.voice.assign(farSpeech.size(), 0.0f);
    std::copy(voice.begin(), voice.begin() + long(std::min(voice.size(), near.voiceTo - near.voiceFrom)),
              near.voice.begin() + long(near.voiceFrom));
    std::vector<float> heard(farSpeech.size());
    for (size_t i = 0; i < heard.size(); ++i)
        heard[i] = near.echo[i] + near.voice[i];
    AudioTest::writeWavFloat(dir.file("near.wav"), heard);
    near.stream = AudioTest::encodeOpus(dir, dir.file("near.wav"), "near", "--bitrate 64 --hard-cbr");
    if (near.stream.packets.empty() || voice.empty() || farSpeech.empty()) {
        std::fprintf(stderr, "sox or opusenc failed\n");
        return 1;
    }
    const int loops = 2 * int(sysconf(_SC_NPROCESSORS_ONLN));
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("load average before the real-time runs: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    printRealTime("quiet", realTimeRun(near, farSpeech, seconds));
    {
        const Tavro::testing::BusyLoops busy(loops);
        const std::string what = std::to_string(busy.count()) + " busy loops beside it";
        printRealTime(what.c_str(), realTimeRun(near, farSpeech, seconds));
    }
    getloadavg(load, 3);
    std::printf("load average after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
