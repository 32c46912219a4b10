#include "engine/audio/RemoteMicOffers.h"

namespace Tavro {

uint32_t RemoteMicOffers::offer(const void* session, bool levelling) {
    const uint32_t generation = mNext;
    if (++mNext == 0) mNext = 1;
    mEntries.push_back({session, generation, levelling});
    if (mEntries.size() > KPrunedTo) {
        // From the oldest on, entries superseded by a later offer to the same
        // session go, until 16 are left or the walk reaches the newest.
        for (size_t i = 0; i + 1 < mEntries.size() && mEntries.size() > KPrunedTo;) {
            bool superseded = false;
            for (size_t j = i + 1; j < mEntries.size() && !superseded; ++j)
                superseded = mEntries[j].session == mEntries[i].session;
            if (superseded)
                mEntries.erase(mEntries.begin() + std::ptrdiff_t(i));
            else
                ++i;
        }
    }
    while (mEntries.size() > KMaxEntries)
        mEntries.pop_front();
    return generation;
}

bool RemoteMicOffers::levellingOf(uint32_t generation) const {
    for (auto it = mEntries.rbegin(); it != mEntries.rend(); ++it)
        if (it->generation == generation) return it->levelling;
    return false;
}

}  // namespace Tavro
