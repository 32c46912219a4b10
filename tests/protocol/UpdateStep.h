#pragma once
// The session loop's update step, as the protocol tests run it by hand.
#include "engine/protocol/RfbProtocol.h"
#include "tests/support/MemoryLink.h"

#include <chrono>
#include <vector>

namespace Tavro::testing {

// Builds the owed update's regions and writes the update, as one pass of the
// session loop does. With onlyWithWork the writer is called only when there
// are regions, a cursor shape or a pointer position to send.
//
// A whole-screen refresh reads the screen's size only when it gets the
// capture lock at once: while the frame bus producer holds it, the pass
// writes nothing, keeps the refresh owed and waits for the bus, and the
// session loop comes round again. So does this, for at most wait.
inline void runUpdateStep(RfbProtocol& session, const MemoryLink& link, bool incremental, bool onlyWithWork,
                          std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const size_t from = link.sent().size();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
        session.takeFrame();
        std::vector<Rect>& regions = IProtocol::cleanupVector();
        session.buildUpdateRegions(regions, incremental);
        const bool wholeOwed = session.fullRefreshPending != 0;
        const bool sends =
            !onlyWithWork || !regions.empty() || session.cursorPending || session.pointerPending;
        if (sends) session.sendVideo(regions);
        const bool skipped = sends && wholeOwed && session.fullRefreshPending && session.updateRequested &&
                             link.sent().size() == from;
        if (!skipped) return;
    } while (std::chrono::steady_clock::now() < deadline);
}

}  // namespace Tavro::testing
