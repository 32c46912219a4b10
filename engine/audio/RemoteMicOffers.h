#pragma once
// The remote-microphone engine's numbered offers: generations handed out in
// order, never 0 (after 4294967295 comes 1), and for each the offering
// session and whether its client asked for server-side levelling. At most 64
// offers are remembered; once 17 are, those superseded by a later offer to
// the same session go first, down to 16.
//
// Thread: guarded by the engine's state lock.
#include <cstddef>
#include <cstdint>
#include <deque>

namespace Tavro {

class RemoteMicOffers {
public:
    struct Entry {
        const void* session = nullptr;
        uint32_t generation = 0;
        bool levelling = false;
    };
    static constexpr size_t KMaxEntries = 64;
    static constexpr size_t KPrunedTo = 16;

    // firstGeneration 0 counts as 1.
    explicit RemoteMicOffers(uint32_t firstGeneration = 1) : mNext(firstGeneration ? firstGeneration : 1) {}

    // The next generation, remembered for session with its levelling choice.
    uint32_t offer(const void* session, bool levelling);
    // The levelling choice of the newest remembered offer of generation (by
    // any session); false when it is not remembered.
    bool levellingOf(uint32_t generation) const;
    // Oldest first.
    const std::deque<Entry>& entries() const { return mEntries; }

private:
    uint32_t mNext;
    std::deque<Entry> mEntries;
};

}  // namespace Tavro
