#pragma once
// The two long steps of a reconcile pass that touch the display system:
// creating the one virtual display (refusing to overlap a previous one still
// tearing down, then waiting until it is recognised and shows the desired
// mode), and one configuration transaction that brings the virtual display
// and its mirror target into the wanted relation, settles, and rolls back
// when it never settles.
//
// Threads: the main queue only, inside a pass; both block it while they
// wait (every wait scaled by the world's time factor) and give up early when
// transactionCancelled() turns true.

#include "display-helper/HelperState.h"
#include "display-helper/VirtualDisplay.h"

#include <cstdint>

namespace Tavro {

// Placement kinds of the topology policy.
constexpr int KKindManagedMirror = 1;
constexpr int KKindVirtualPrimary = 2;
constexpr int KKindPreservePhysical = 0;

enum class CreateOutcome { Created, Cancelled, Failed };
enum class CreateEntry { Full, Recognition };

// Makes gHandle from gModes (or the desired size) and waits through
// recognition, mode settle and, on Intel graphics, the delayed reset;
// Recognition takes up an existing, unsettled gHandle at that step. Sets
// gCreatedAt, gVirtualID and gCreationSettled.
CreateOutcome createDisplay(CreateEntry entry = CreateEntry::Full);

// The HiDPI flag a transaction uses: the desired one, except for a portrait
// mirror taller than half the target panel on Intel graphics.
bool transactionUseHidpi(const DesiredState& desired);

struct TransactionRequest {
    uint32_t width = 0;  // desired points
    uint32_t height = 0;
    uint32_t serial = 0;
    uint32_t targetId = 0;
    int kind = KKindPreservePhysical;
    uint32_t expectedArrangement = 3;  // 2 for kind 2, else 3
    bool useHidpi = false;
};

// One attempt; the result carries the last observation taken.
TransactionResult virtualDisplayApplyTransaction(VirtualDisplayWrapper* handle,
                                                 const TransactionRequest& request);

}  // namespace Tavro
