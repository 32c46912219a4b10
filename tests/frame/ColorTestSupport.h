#pragma once
// Helpers shared by the colour tests: forcing a kernel variant, seeded random
// bytes, and the per-pixel rules written out independently of the kernels.

#include "shared/CpuFeatures.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace Tavro::ColorTest {

// One kernel variant as cpu() reports it.
struct Variant {
    const char* name;
    bool ssse3;
    bool avx2;
};

inline const Variant KVariants[] = {
    {"Scalar", false, false},
    {"SSSE3", true, false},
    {"AVX2", true, true},
};

inline void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.name;
}

inline std::string variantName(const ::testing::TestParamInfo<Variant>& info) {
    return info.param.name;
}

// Forces a variant for the lifetime of the object; skips what this machine lacks.
class ForcedCpu {
public:
    explicit ForcedCpu(const Variant& v) {
        const ColorSIMD::CpuFeatures& real = ColorSIMD::detectedCpu();
        mSupported = (!v.ssse3 || real.ssse3) && (!v.avx2 || real.avx2);
        if (!mSupported) return;
        ColorSIMD::CpuFeatures f;
        f.ssse3 = v.ssse3;
        f.avx2 = v.avx2;
        ColorSIMD::overrideCpuForTesting(&f);
    }
    ~ForcedCpu() { ColorSIMD::overrideCpuForTesting(nullptr); }
    ForcedCpu(const ForcedCpu&) = delete;
    ForcedCpu& operator=(const ForcedCpu&) = delete;
    bool supported() const { return mSupported; }

private:
    bool mSupported = false;
};

// A test run once per variant, with the variant forced for the whole test;
// skipped where this machine lacks it.
class ForcedCpuTest : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        mCpu = std::make_unique<ForcedCpu>(GetParam());
        if (!mCpu->supported()) GTEST_SKIP() << "processor lacks " << GetParam().name;
    }
    void TearDown() override { mCpu.reset(); }
    std::unique_ptr<ForcedCpu> mCpu;
};

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(rng());
    return v;
}

inline int bitLength(unsigned v) {
    int n = 0;
    for (; v; v >>= 1)
        ++n;
    return n;
}

// Byte k of the 4x4 Bayer matrix, row y mod 4, column x mod 4.
inline unsigned bayer(int x, int y) {
    static const unsigned m[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
    return m[((y % 4 + 4) % 4) * 4 + ((x % 4 + 4) % 4)];
}

}  // namespace Tavro::ColorTest
