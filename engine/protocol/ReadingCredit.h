#pragma once
// The updates a client provably took in: the reading half of the work by
// which the server weighs a session's place when every place is taken.
//
// An update counts once it has been taken in whole, from the link's own
// figures: the bytes the client's system acknowledged and the receive
// window it offers now. A system that buffers without reading acknowledges
// what it holds and offers a window that shrinks by as much; it can offer
// room for about twice the window it first offered, and no more, without its
// client reading. So an update counts when the client's system has
// acknowledged all of it and offers room past its end for at least twice
// its first window: consumed = acknowledged - max(0, 2 x first window -
// window now), and an update counts once its end is at or below consumed.
// The bound is the first window's and stays put: a window that the system
// grows as its client reads (on a fast reader, by many MiB) makes reading
// count sooner, never later. Without a window the acknowledged bytes count
// as they are.
//
// Thread: the session thread.

#include <array>

namespace Tavro {

class ReadingCredit {
public:
    // Updates kept waiting to be taken in; beyond them the two oldest are
    // kept as one (both whole, so nothing is credited early).
    static constexpr int KSpans = 64;

    // An update of size bytes ended at byte end of the link's output
    // (counted from the connection's first byte, as the acknowledgements are).
    void noteUpdate(long long end, long long size);
    // The link's figures now: taken, the bytes the client's system
    // acknowledged (below 0: unknown); window, the receive window it offers
    // (below 0: unknown). Returns the bytes of the updates taken in whole
    // since the last call.
    long long sample(long long taken, long long window);
    // Updates not yet taken in.
    int waiting() const { return mCount; }

private:
    struct Span {
        long long end = 0;
        long long size = 0;
    };
    std::array<Span, KSpans> mSpans{};
    int mFirst = 0;  // the oldest span's slot
    int mCount = 0;
    long long mFirstWindow = -1;  // the window at the first sample that had one
};

}  // namespace Tavro
