#include "engine/frame/UpdateBudget.h"

#include <algorithm>
#include <utility>

namespace Tavro {
namespace {

// Heap order that keeps the smallest area on top.
bool largerArea(const Rect& a, const Rect& b) {
    return a.area() > b.area();
}

}  // namespace

void UpdateBudget::apply(std::vector<Rect>& rects, size_t limit, std::vector<Rect>& rest) {
    rest.clear();
    if (rects.size() <= limit) return;

    const auto keptEnd = rects.begin() + static_cast<std::ptrdiff_t>(limit);
    if (limit > 0) {
        std::make_heap(rects.begin(), keptEnd, largerArea);
        for (auto it = keptEnd; it != rects.end(); ++it) {
            // Strictly larger only: an equal area never displaces a kept one.
            if (it->area() > rects.front().area()) {
                std::pop_heap(rects.begin(), keptEnd, largerArea);
                std::swap(*(keptEnd - 1), *it);  // the displaced one goes behind the limit
                std::push_heap(rects.begin(), keptEnd, largerArea);
            }
        }
        // Sorting a min-heap by this order leaves the largest area first.
        std::sort_heap(rects.begin(), keptEnd, largerArea);
    }
    rest.assign(keptEnd, rects.end());
    rects.resize(limit);
}

}  // namespace Tavro
