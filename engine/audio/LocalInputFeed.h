#pragma once
// Turns the Mac's own microphone's irregular supply into exact 480-sample
// blocks for the virtual microphone while the tablet's stream is stopped:
// it waits for 30 ms of supply before it starts, trims drift by one sample
// per block (removing one when 60 ms or more is queued, inserting one when
// less than 20 ms is), discards a backlog above 200 ms, and fades to and
// from silence over 120 samples whenever the supply breaks or resumes.
//
// Thread: the playout worker only. Nothing allocates.
#include "engine/audio/ILocalInputSource.h"

#include <array>
#include <cstdint>

namespace Tavro {

class LocalInputFeed {
public:
    static constexpr int KBlock = 480;

    // Fills block (480 samples); true when it carries samples read from the
    // source in this call, false when it is a fade-out to silence.
    bool next(ILocalInputSource& source, int16_t* block);

    std::array<int16_t, KBlock + 1> buffer{};
    bool primed = false;  // 30 ms were seen; full blocks are being read
    bool fadeIn = false;  // the next block fades in from last
    int16_t last = 0;     // last sample of the previous block (0 after a fade-out)

private:
    void fadeOutFrom(int16_t from, int16_t* out, int count) const;
    void fadeInFromLast(int16_t* block, int count) const;
};

}  // namespace Tavro
