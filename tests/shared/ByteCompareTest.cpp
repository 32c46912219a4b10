// Byte comparison: the edge cases of the contract, and every vector variant
// against a plain per-byte oracle over unaligned runs of each small length
// with a difference at every position.

#include "shared/ByteCompare.h"
#include "shared/CpuFeatures.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace Tavro::ColorSIMD {
namespace {

// Forces one processor record for the life of the guard.
class ScopedCpu {
public:
    explicit ScopedCpu(const CpuFeatures& f) { overrideCpuForTesting(&f); }
    ~ScopedCpu() { overrideCpuForTesting(nullptr); }
    ScopedCpu(const ScopedCpu&) = delete;
    ScopedCpu& operator=(const ScopedCpu&) = delete;
};

bool oracleWithin(const uint8_t* a, const uint8_t* b, size_t n, uint8_t tol) {
    for (size_t i = 0; i < n; ++i)
        if (std::abs(int(a[i]) - int(b[i])) > tol) return false;
    return true;
}

// A run of `len` bytes at byte offset `offset` of its own heap block, ending
// exactly at the block's end so that the address sanitizer catches any read
// past the run.
struct ByteRun {
    std::vector<uint8_t> block;
    size_t offset = 0;
    ByteRun(size_t len, size_t off) : block(len + off), offset(off) {}
    uint8_t* data() { return block.data() + offset; }
};

struct Variant {
    const char* name;
    CpuFeatures cpu;
};

const Variant KVariants[] = {
    {"Plain", {false, false}},
    {"Avx2", {true, true}},
};

class ByteCompareVariant : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        const CpuFeatures& real = detectedCpu();
        if ((GetParam().cpu.avx2 && !real.avx2) || (GetParam().cpu.ssse3 && !real.ssse3))
            GTEST_SKIP() << "processor lacks " << GetParam().name;
    }
};

// The boundary cases of the contract hold on every variant.
TEST_P(ByteCompareVariant, ToleranceBoundaryAndTrivialCases) {
    ScopedCpu force(GetParam().cpu);
    const uint8_t ten = 10, twelve = 12, thirteen = 13;
    EXPECT_TRUE(bytesWithin(&ten, &twelve, 1, 2));
    EXPECT_TRUE(bytesWithin(&twelve, &ten, 1, 2));
    EXPECT_FALSE(bytesWithin(&ten, &thirteen, 1, 2));
    EXPECT_FALSE(bytesWithin(&thirteen, &ten, 1, 2));
    EXPECT_FALSE(bytesWithin(&ten, &twelve, 1, 0));
    EXPECT_TRUE(bytesWithin(&ten, &thirteen, 0, 0));  // count 0 reads nothing
    EXPECT_TRUE(bytesWithin(nullptr, nullptr, 0, 5));

    // The same address is alike whatever the count: nothing may be read, so a
    // count far beyond the one byte owned would fault under the sanitizer.
    std::vector<uint8_t> one(1, 7);
    EXPECT_TRUE(bytesWithin(one.data(), one.data(), size_t(1) << 30, 0));
    EXPECT_TRUE(bytesWithin(one.data(), one.data(), size_t(1) << 30, 3));

    // 0 and 255 differ by the whole range: only tolerance 255 accepts them.
    std::vector<uint8_t> lo(100, 0), hi(100, 255);
    EXPECT_FALSE(bytesWithin(lo.data(), hi.data(), lo.size(), 254));
    EXPECT_TRUE(bytesWithin(lo.data(), hi.data(), lo.size(), 255));
}

// Every length 0..300 and four relative alignments; for each, the equal run
// is alike, and a single byte pair set just beyond (and exactly at) the
// tolerance at every position gives the oracle's answer. Alternating the sign
// of the difference catches a one-sided absolute difference.
TEST_P(ByteCompareVariant, MatchesOracleAtEveryLengthAndPosition) {
    ScopedCpu force(GetParam().cpu);
    std::mt19937 rng(1234);
    const uint8_t KTolerances[] = {0, 1, 7, 200};
    for (size_t len = 0; len <= 300; ++len) {
        for (size_t offA : {0, 1}) {
            for (size_t offB : {0, 3}) {
                ByteRun a(len, offA), b(len, offB);
                for (size_t i = 0; i < len; ++i)
                    a.data()[i] = b.data()[i] = uint8_t(rng());
                for (uint8_t tol : KTolerances) {
                    ASSERT_TRUE(bytesWithin(a.data(), b.data(), len, tol)) << "len " << len;
                    for (size_t pos = 0; pos < len; ++pos) {
                        const uint8_t keep = b.data()[pos];
                        for (int step : {tol + 1, int(tol)}) {
                            if (step == 0) continue;
                            // Push b away from a in the direction that has room.
                            const int base = a.data()[pos];
                            const bool up = (pos % 2 == 0) ? base + step <= 255 : base - step < 0;
                            const int moved = up ? base + step : base - step;
                            if (moved < 0 || moved > 255) continue;
                            b.data()[pos] = uint8_t(moved);
                            const bool want = oracleWithin(a.data(), b.data(), len, tol);
                            ASSERT_EQ(bytesWithin(a.data(), b.data(), len, tol), want)
                                << "len " << len << " pos " << pos << " tol " << int(tol) << " step " << step
                                << " offsets " << offA << "/" << offB;
                            b.data()[pos] = keep;
                        }
                    }
                }
            }
        }
    }
}

// Random runs with several scattered differences, compared with the oracle.
TEST_P(ByteCompareVariant, RandomNoisyRunsMatchOracle) {
    ScopedCpu force(GetParam().cpu);
    std::mt19937 rng(99);
    for (int round = 0; round < 3000; ++round) {
        const size_t len = rng() % 1100;
        const uint8_t tol = uint8_t(rng() % 4 == 0 ? 0 : rng() % 12);
        ByteRun a(len, rng() % 32), b(len, rng() % 32);
        for (size_t i = 0; i < len; ++i) {
            a.data()[i] = uint8_t(rng());
            const int jitter = int(rng() % (2 * tol + 1)) - tol;
            b.data()[i] = uint8_t(std::clamp(int(a.data()[i]) + jitter, 0, 255));
        }
        if (len > 0 && rng() % 2) {
            const size_t pos = rng() % len;
            b.data()[pos] = uint8_t(a.data()[pos] + tol + 1 + rng() % 3);
        }
        ASSERT_EQ(bytesWithin(a.data(), b.data(), len, tol), oracleWithin(a.data(), b.data(), len, tol))
            << "round " << round << " len " << len << " tol " << int(tol);
    }
}

INSTANTIATE_TEST_SUITE_P(Cpu, ByteCompareVariant, ::testing::ValuesIn(KVariants),
                         [](const auto& info) { return std::string(info.param.name); });

// The AVX2 routine on its own, across its 128/32/16/1 step boundaries.
TEST(BytesEqualAVX2, AgreesWithOracleAroundStepBoundaries) {
    if (!detectedCpu().avx2) GTEST_SKIP() << "processor lacks AVX2";
    for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 127, 128, 129, 175, 176, 191, 255, 256, 300}) {
        ByteRun a(len, 1), b(len, 0);
        for (size_t i = 0; i < len; ++i)
            a.data()[i] = b.data()[i] = uint8_t(i * 37 + 5);
        EXPECT_TRUE(x86::bytesEqualAVX2(a.data(), b.data(), len)) << len;
        for (size_t pos = 0; pos < len; ++pos) {
            b.data()[pos] ^= 0x80;
            EXPECT_FALSE(x86::bytesEqualAVX2(a.data(), b.data(), len)) << len << " at " << pos;
            b.data()[pos] ^= 0x80;
        }
    }
}

}  // namespace
}  // namespace Tavro::ColorSIMD
