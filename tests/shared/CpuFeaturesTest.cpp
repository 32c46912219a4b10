// The processor record: detected once, agrees with the compiler's own probe,
// is the same on every thread, and the test hook forces and restores it.

#include "shared/CpuFeatures.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace Tavro::ColorSIMD {
namespace {

// Runs first in this executable, so the first cpu() calls race here.
TEST(CpuFeatures, FirstUseFromManyThreadsGivesOneRecord) {
    constexpr int KThreads = 8;
    std::vector<const CpuFeatures*> seen(KThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < KThreads; ++t)
        threads.emplace_back([&seen, t] { seen[t] = &cpu(); });
    for (auto& th : threads)
        th.join();
    for (const CpuFeatures* p : seen)
        EXPECT_EQ(p, &detectedCpu());
}

#if defined(__x86_64__) || defined(__i386__)
// GCC's own processor probe (which also checks that the OS saves AVX state)
// is an independent oracle for the CPUID reading.
TEST(CpuFeatures, MatchesCompilerProbe) {
    __builtin_cpu_init();
    EXPECT_EQ(cpu().ssse3, bool(__builtin_cpu_supports("ssse3")));
    EXPECT_EQ(cpu().avx2, bool(__builtin_cpu_supports("avx2")));
}
#endif

TEST(CpuFeatures, OverrideForcesAndNullRestores) {
    const CpuFeatures real = detectedCpu();
    const CpuFeatures cases[] = {{false, false}, {true, false}, {true, true}};
    for (const CpuFeatures& forced : cases) {
        overrideCpuForTesting(&forced);
        EXPECT_EQ(cpu().ssse3, forced.ssse3);
        EXPECT_EQ(cpu().avx2, forced.avx2);
        // The real record is never touched by the hook.
        EXPECT_EQ(detectedCpu().ssse3, real.ssse3);
        EXPECT_EQ(detectedCpu().avx2, real.avx2);
    }
    // The hook copies: changing the caller's record afterwards changes nothing.
    CpuFeatures local{false, false};
    overrideCpuForTesting(&local);
    local.avx2 = true;
    EXPECT_FALSE(cpu().avx2);

    overrideCpuForTesting(nullptr);
    EXPECT_EQ(&cpu(), &detectedCpu());
}

}  // namespace
}  // namespace Tavro::ColorSIMD
