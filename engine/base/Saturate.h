#pragma once
// Arithmetic on integers that come from the network, clamped to the range
// of the result instead of overflowing: a client may send any 32-bit value,
// and -INT32_MIN, |INT32_MIN| or a sum past INT32_MAX would be undefined.
// Each result is the exact one clamped to [INT32_MIN, INT32_MAX].

#include <cmath>
#include <cstdint>
#include <limits>

namespace Tavro {

constexpr int32_t KInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t KInt32Max = std::numeric_limits<int32_t>::max();

constexpr int32_t clampToInt32(int64_t v) {
    return v < KInt32Min ? KInt32Min : v > KInt32Max ? KInt32Max : int32_t(v);
}

// -v; -INT32_MIN gives INT32_MAX.
constexpr int32_t negateSaturated(int32_t v) {
    return clampToInt32(-int64_t(v));
}

// |v|; |INT32_MIN| gives INT32_MAX.
constexpr int32_t absSaturated(int32_t v) {
    return clampToInt32(v < 0 ? -int64_t(v) : int64_t(v));
}

constexpr int32_t addSaturated(int32_t a, int32_t b) {
    return clampToInt32(int64_t(a) + int64_t(b));
}

constexpr int32_t multiplySaturated(int32_t a, int32_t b) {
    return clampToInt32(int64_t(a) * int64_t(b));
}

// A double (already truncated or rounded as the caller wants) as an int32:
// out-of-range values clamp, NaN gives 0.
inline int32_t doubleToInt32Saturated(double v) {
    if (std::isnan(v)) return 0;
    if (v <= double(KInt32Min)) return KInt32Min;
    if (v >= double(KInt32Max)) return KInt32Max;
    return int32_t(v);
}

}  // namespace Tavro
