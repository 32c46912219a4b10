#pragma once
// The debounced repair: display reconfigurations (and the end of a
// transaction that published the display) arm one one-shot timer; its
// handler puts back what the publication moved, waits until the topology
// is quiet, then reports the settled state or starts an event pass. The
// periodic enforce check catches drift that no reconfiguration announced.
//
// Threads: the main queue; the reconfiguration callback from any thread.

#include <cstdint>

namespace Tavro {

extern uint64_t gQuietCandidate;  // signature of the last quiet wait; 0 none

// Makes the one-shot repair timer on the main queue (30 ms leeway, delays
// scaled by the world's time factor) and lets armRepairTimer use it;
// stopRepairTimer cancels it.
void startRepairTimer();
void stopRepairTimer();

// Schedules the repair handler once, delayMs from now (replacing any
// earlier schedule); nothing without a timer.
void armRepairTimer(int32_t delayMs);

// The timer's handler.
void repairHandler();

// The periodic enforce check (every 3 s on the main queue): a failed live
// read-back of an idle, enabled display that the last pass did not already
// settle on (same revision and topology) gets an event pass.
void enforceCheck();

// A display reconfiguration (main queue): trace, dirty, repair in 200 ms.
void reconfigurationHandler(uint32_t display, uint32_t flags, uint64_t generation);

}  // namespace Tavro
