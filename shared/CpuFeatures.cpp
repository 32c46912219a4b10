#include "shared/CpuFeatures.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace Tavro::ColorSIMD {
namespace {

#if defined(__x86_64__) || defined(__i386__)

// CPUID leaf 1 ECX bits and leaf 7 EBX bit used below.
constexpr unsigned KLeaf1EcxSsse3 = 1u << 9;
constexpr unsigned KLeaf1EcxOsxsave = 1u << 27;
constexpr unsigned KLeaf1EcxAvx = 1u << 28;
constexpr unsigned KLeaf7EbxAvx2 = 1u << 5;
// XCR0 bits 1 (SSE state) and 2 (AVX state): the OS saves YMM registers.
constexpr unsigned KXcr0SseAvx = 0x6;

unsigned long long readXcr0() {
    unsigned eax = 0;
    unsigned edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
}

CpuFeatures queryCpu() {
    CpuFeatures f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    f.ssse3 = (ecx & KLeaf1EcxSsse3) != 0;
    const bool osSavesYmm = (ecx & KLeaf1EcxOsxsave) != 0 && (ecx & KLeaf1EcxAvx) != 0 &&
                            (readXcr0() & KXcr0SseAvx) == KXcr0SseAvx;
    unsigned eax7 = 0, ebx7 = 0, ecx7 = 0, edx7 = 0;
    if (osSavesYmm && __get_cpuid_count(7, 0, &eax7, &ebx7, &ecx7, &edx7))
        f.avx2 = (ebx7 & KLeaf7EbxAvx2) != 0;
    return f;
}

#else

CpuFeatures queryCpu() {
    return {};
}

#endif

CpuFeatures gForced;                  // the test override's copy
std::atomic<bool> gUseForced{false};  // set while a test override is in place

}  // namespace

const CpuFeatures& detectedCpu() {
    static const CpuFeatures real = queryCpu();  // one-time, thread-safe initialisation
    return real;
}

const CpuFeatures& cpu() {
    if (gUseForced.load(std::memory_order_acquire)) return gForced;
    return detectedCpu();
}

void overrideCpuForTesting(const CpuFeatures* features) {
    if (!features) {
        gUseForced.store(false, std::memory_order_release);
        return;
    }
    gUseForced.store(false, std::memory_order_release);
    gForced = *features;
    gUseForced.store(true, std::memory_order_release);
}

}  // namespace Tavro::ColorSIMD
