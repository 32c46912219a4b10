#pragma once

// The process-wide processor feature record that picks the vector variant of
// every pixel and byte kernel. Compiled into the engine and the capture
// service alike.
//
// Threads: cpu() may be called from any thread at any time; the record is
// filled once, on first use, under a thread-safe one-time initialisation.
// overrideCpuForTesting() is for tests only and must not race with kernels
// that are running on other threads.

namespace Tavro::ColorSIMD {

struct CpuFeatures {
    bool ssse3 = false;  // SSSE3 instructions are available
    bool avx2 = false;   // AVX2 instructions are available and the OS saves YMM state
};

// The features of this processor as reported by CPUID, or the forced record
// while a test override is in place. The reference stays valid for the
// lifetime of the process.
const CpuFeatures& cpu();

// Test hook: forces cpu() to report *features (copied) so that a test can
// drive each vector variant; nullptr restores the real record. Forcing a
// feature this processor lacks makes the kernels fault: check detectedCpu().
void overrideCpuForTesting(const CpuFeatures* features);

// The real record from CPUID, ignoring any test override. Tests use it to
// skip variants this machine cannot run.
const CpuFeatures& detectedCpu();

}  // namespace Tavro::ColorSIMD
