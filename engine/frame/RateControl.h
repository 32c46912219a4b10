#pragma once
// Follows the byte size of the updates one session sends and keeps a byte
// budget for the next ones. Owned and used by that session's thread only.

#include <cstdint>

namespace Tavro {

class RateControl {
public:
    int64_t budget = 32768;  // bytes the next update may use
    int64_t smoothed = 0;    // smoothed update size, bytes; 0 before the first update

    // Feeds the size of the update just sent (0 changes nothing). The smoothed
    // size rises at once and falls by an eighth of the difference; the budget
    // then stays within [smoothed, min(2 * smoothed, 4 MiB)], moving only when
    // pushed out of that window.
    void observeFrame(uint64_t bytes);
};

}  // namespace Tavro
