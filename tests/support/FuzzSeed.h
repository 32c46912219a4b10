#pragma once
// Seeds, bounds and crash reports of the randomised tests.
//
// A FuzzRun draws its seed from the clock, or takes TAVRO_FUZZ_SEED, and
// prints it at the start of every run, so any run can be replayed. It runs
// for TAVRO_FUZZ_SECONDS (a few seconds by default, as CI runs it); with
// TAVRO_FUZZ_CASES it stops after that many cases instead (and then runs
// without a time bound unless TAVRO_FUZZ_SECONDS is set too), which replays
// a failing case whatever the speed of the machine.
//
// Every case is numbered. A failure message names the seed and the case
// through where(); a case that hangs, a crash signal or a sanitizer report
// prints the same line before the process ends, since the test itself can
// no longer say it.
//
// FuzzRandom is the generator the runs draw from, with the mutations every
// byte stream test uses: flipped bits, cut, grown and overwritten bytes.
//
// Thread: a run and its generator belong to the test's thread; the watchdog
// thread and the crash handlers only read the prepared report line.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRO_FUZZ_SANITIZED 1
#include <dlfcn.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace Tavro::testing {

class FuzzRun {
public:
    static constexpr double KDefaultSeconds = 3.0;
    // A case running this long is a hang: the run reports it and aborts.
    static constexpr auto KHangLimit = std::chrono::seconds(30);

    explicit FuzzRun(std::string name, double defaultSeconds = KDefaultSeconds)
        : mName(std::move(name)), mStarted(Clock::now()), mCaseStarted(mStarted) {
        const char* seed = std::getenv("TAVRO_FUZZ_SEED");
        mSeed = (seed && *seed) ? std::strtoull(seed, nullptr, 0) : drawSeed();
        const char* cases = std::getenv("TAVRO_FUZZ_CASES");
        const char* seconds = std::getenv("TAVRO_FUZZ_SECONDS");
        if (cases && *cases) mMaxCases = std::strtoull(cases, nullptr, 0);
        if (seconds && *seconds)
            mSeconds = std::strtod(seconds, nullptr);
        else if (mMaxCases == 0)
            mSeconds = defaultSeconds;
        std::printf("[fuzz] %s: fuzz seed: %llu; replay with TAVRO_FUZZ_SEED=%llu\n", mName.c_str(),
                    (unsigned long long)mSeed, (unsigned long long)mSeed);
        std::fflush(stdout);
        prepareReport();
        install(this);
        mWatchdog = std::thread([this] { watch(); });
    }

    ~FuzzRun() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
        }
        mWake.notify_all();
        mWatchdog.join();
        install(nullptr);
        std::printf("[fuzz] %s: %llu cases in %.1f s (seed %llu)\n", mName.c_str(),
                    (unsigned long long)mCases, elapsedSeconds(), (unsigned long long)mSeed);
        std::fflush(stdout);
    }

    FuzzRun(const FuzzRun&) = delete;
    FuzzRun& operator=(const FuzzRun&) = delete;

    uint64_t seed() const { return mSeed; }
    // Starts the next case; false once the time or case bound is reached.
    bool next() {
        if (mMaxCases != 0 && mCases >= mMaxCases) return false;
        if (mSeconds > 0 && elapsedSeconds() >= mSeconds) return false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCaseStarted = Clock::now();
            ++mCases;
        }
        prepareReport();
        return true;
    }
    // The current case, counted from 0.
    uint64_t index() const { return mCases == 0 ? 0 : mCases - 1; }
    uint64_t cases() const { return mCases; }
    double elapsedSeconds() const { return std::chrono::duration<double>(Clock::now() - mStarted).count(); }
    std::chrono::milliseconds caseElapsed() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mCaseStarted);
    }
    // "seed S, case N (replay: TAVRO_FUZZ_SEED=S TAVRO_FUZZ_CASES=N+1)".
    std::string where() const {
        return "seed " + std::to_string(mSeed) + ", case " + std::to_string(index()) +
               " (replay: TAVRO_FUZZ_SEED=" + std::to_string(mSeed) +
               " TAVRO_FUZZ_CASES=" + std::to_string(index() + 1) + ")";
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t KReportBytes = 512;

    static uint64_t drawSeed() {
        uint64_t x = uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) ^
                     (uint64_t(::getpid()) << 32);
        // splitmix64: neighbouring clock values give unrelated seeds.
        x += 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return (x ^ (x >> 31)) & 0xFFFFFFFFull;
    }

    // The line the crash paths print, written into the buffer the handlers
    // do not read at the moment, then published.
    void prepareReport() {
        const int next = 1 - gReportSlot.load();
        std::snprintf(gReport[next], KReportBytes, "\n[fuzz] %s stopped in %s\n", mName.c_str(),
                      where().c_str());
        gReportSlot.store(next);
    }
    static void writeReport() {
        const char* line = gReport[gReportSlot.load()];
        (void)!::write(STDERR_FILENO, line, std::strlen(line));
    }

    void watch() {
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mStopping) {
            mWake.wait_for(lock, std::chrono::milliseconds(500));
            if (!mStopping && Clock::now() - mCaseStarted > KHangLimit) {
                const char hang[] = "\n[fuzz] a case ran past the hang limit";
                (void)!::write(STDERR_FILENO, hang, sizeof(hang) - 1);
                std::abort();  // the handler prints the report
            }
        }
    }

    static void onSignal(int signal) {
        writeReport();
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    static void onSanitizerDeath() { writeReport(); }

    static void install(FuzzRun* run) {
        static const int KSignals[] = {SIGABRT,
#ifndef TAVRO_FUZZ_SANITIZED
                                       SIGSEGV, SIGBUS, SIGFPE, SIGILL
#endif
        };
        for (int s : KSignals)
            std::signal(s, run ? &FuzzRun::onSignal : SIG_DFL);
#ifdef TAVRO_FUZZ_SANITIZED
        void (*callback)() = run ? &FuzzRun::onSanitizerDeath : nullptr;
        __sanitizer_set_death_callback(callback);
        // The undefined-behaviour checks have a runtime of their own beside
        // the address checks', with its own death callback.
        if (void* ubsan = ::dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD)) {
            using SetCallback = void (*)(void (*)());
            if (auto set = reinterpret_cast<SetCallback>(::dlsym(ubsan, "__sanitizer_set_death_callback")))
                set(callback);
            ::dlclose(ubsan);
        }
#endif
    }

    inline static char gReport[2][KReportBytes] = {};
    inline static std::atomic<int> gReportSlot{0};

    const std::string mName;
    uint64_t mSeed = 0;
    uint64_t mMaxCases = 0;  // 0: no case bound
    double mSeconds = 0;     // 0: no time bound
    uint64_t mCases = 0;
    const Clock::time_point mStarted;
    mutable std::mutex mMutex;  // guards mCaseStarted and mStopping
    std::condition_variable mWake;
    Clock::time_point mCaseStarted;
    bool mStopping = false;
    std::thread mWatchdog;
};

// The random source of a run and the byte mutations shared by the fuzz tests.
class FuzzRandom {
public:
    using Bytes = std::vector<uint8_t>;

    explicit FuzzRandom(uint64_t seed) : mRandom(seed) {}

    uint64_t next() { return mRandom(); }
    // 0 .. n-1; 0 when n is 0.
    uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(mRandom() % n); }
    // lo .. hi inclusive.
    int64_t range(int64_t lo, int64_t hi) { return lo + int64_t(mRandom() % uint64_t(hi - lo + 1)); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    uint8_t byte() { return uint8_t(mRandom()); }
    // The dictionary every numeric field draws from now and then: the ends
    // of the signed and unsigned 16- and 32-bit ranges, whose negation,
    // absolute value or sum overflows where the code forgets to saturate.
    static constexpr uint32_t KEdges[] = {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000001u,
                                          0x8000u,     0x7FFFu,     0xFFFFu,     0x10000u};
    // Small values half of the time, as lengths and counts near their edges;
    // a dictionary entry (INT32_MIN, INT32_MAX and the like) now and then.
    uint64_t word() { return chance(50) ? below(4) : chance(10) ? pick(KEdges) : mRandom(); }
    // A 32-bit field: a dictionary entry one time in five, else any value.
    uint32_t u32() { return chance(20) ? pick(KEdges) : uint32_t(mRandom()); }
    int32_t s32() { return int32_t(u32()); }
    Bytes bytes(size_t n) {
        Bytes b(n);
        for (uint8_t& v : b)
            v = byte();
        return b;
    }
    template <typename T, size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(uint32_t(N))];
    }

    enum class Mutation { FlipBit, Cut, Grow, Overwrite };
    // One of the mutations, applied at random places of b.
    Mutation mutate(Bytes& b) {
        const Mutation m = Mutation(below(4));
        mutate(b, m);
        return m;
    }
    void mutate(Bytes& b, Mutation m) {
        switch (m) {
            case Mutation::FlipBit:
                if (!b.empty()) b[below(uint32_t(b.size()))] ^= uint8_t(1u << below(8));
                break;
            case Mutation::Cut:
                if (!b.empty()) b.resize(below(uint32_t(b.size())));
                break;
            case Mutation::Grow: {
                const Bytes more = bytes(1 + below(chance(10) ? 64 : 8));
                b.insert(b.begin() + long(below(uint32_t(b.size()) + 1)), more.begin(), more.end());
                break;
            }
            case Mutation::Overwrite:
                for (int i = 0, n = 1 + int(below(4)); i < n && !b.empty(); ++i)
                    b[below(uint32_t(b.size()))] = byte();
                break;
        }
    }

private:
    std::mt19937_64 mRandom;
};

}  // namespace Tavro::testing
