#include "engine/frame/RateControl.h"

#include <algorithm>
#include <limits>

namespace Tavro {
namespace {

constexpr int64_t KBudgetCap = 4194304;  // bytes (4 MiB): the largest budget the window allows

}  // namespace

void RateControl::observeFrame(uint64_t bytes) {
    if (bytes == 0) return;
    // Sizes beyond the signed range cannot occur in practice; pin them so the
    // arithmetic below cannot overflow.
    const int64_t b = bytes > uint64_t(std::numeric_limits<int64_t>::max())
                          ? std::numeric_limits<int64_t>::max()
                          : int64_t(bytes);

    if (smoothed == 0 || b > smoothed)
        smoothed = b;
    else
        smoothed += (b - smoothed) / 8;  // truncates toward zero

    // 2 * smoothed, written so that it cannot overflow once smoothed is huge.
    const int64_t cap = smoothed >= KBudgetCap / 2 ? KBudgetCap : 2 * smoothed;
    if (budget < smoothed)
        budget = smoothed;
    else
        budget = std::min(budget, cap);
}

}  // namespace Tavro
