#pragma once
// Caps the number of rectangles in one update: the largest stay, the rest are
// handed back for a later update. Stateless; called on a session thread with
// that thread's own lists.

#include "engine/frame/Rect.h"

#include <cstddef>
#include <vector>

namespace Tavro {

class UpdateBudget {
public:
    // Empties `rest`. When `rects` holds more than `limit` rectangles, keeps
    // the `limit` largest by area in `rects`, sorted largest first, and moves
    // every other one into `rest` (in no fixed order). A list of at most
    // `limit` rectangles is left as it is. Selection uses a heap of `limit`
    // entries; `rest` keeps its capacity between calls, so a steady session
    // allocates nothing here.
    static void apply(std::vector<Rect>& rects, size_t limit, std::vector<Rect>& rest);
};

}  // namespace Tavro
