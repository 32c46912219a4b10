#pragma once
// What the helper changed on other displays, and putting it back: one
// journal per display it managed (its prior mode, origin, main flag and
// mirror master, and the mode the helper authored), the publication
// baseline (every other physical display as it was just before the virtual
// display first appeared), and the release that tears everything down.
//
// Threads: the helper's main queue only.

#include "shared/Screen.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Tavro {

struct ManagedJournal {
    std::string identity;
    VyScreen::ModeRecord prior;    // the mode when the journal began
    VyScreen::ModeRecord managed;  // the mode the helper last authored
    int32_t x = 0;                 // the origin when the journal began
    int32_t y = 0;
    int32_t authoredX = 0;
    int32_t authoredY = 0;
    bool wasMain = false;
    std::string mirrorMaster;  // identity of the display it mirrored; empty none
    bool begun = false;
    bool returnPending = false;  // absent at closing: restored when it returns
};

struct PreservedDisplay {
    std::string identity;
    VyScreen::ModeRecord mode;
    int32_t x = 0;
    int32_t y = 0;
    bool wasMain = false;
    uint32_t mirrorsDisplay = 0;
    std::string mirrorMaster;
    bool rightOfTarget = false;
    bool belowTarget = false;
    int32_t dx = 0;
    int32_t dy = 0;
};

extern std::vector<ManagedJournal> gJournals;
extern std::vector<PreservedDisplay> gPublicationBaseline;
extern std::string gPublicationTargetIdentity;
extern uint32_t gPublicationArrangement;
extern int32_t gPublicationManagedX;
extern int32_t gPublicationManagedY;
extern bool gPublicationManagedMain;
extern uint32_t gPublicationStableReads;

// The display's current private mode as a record (refresh from the
// description, else the display's nominal rate); invalid with mode -1 when
// unreadable.
VyScreen::ModeRecord currentModeRecord(const VyScreen::Display& display);
// Same size, densities within 0.1, rates within 0.6 Hz (unless either is 0).
bool sameMode(const VyScreen::ModeRecord& current, const VyScreen::ModeRecord& recorded);

// Restores one journal and closes it; a restore whose configuration fails
// keeps the journal open ("journal-restore-failed") so a later call tries
// again.
void restoreJournal(ManagedJournal& journal, bool wasMirrorSlave, bool releasing);
// Restores every open journal but keep's.
void restoreRelinquished(const std::string& keep);
// Puts the baseline's displays back where they were; true when it changed
// any. With settle, rounds continue until two quiet rounds (at most 6).
bool restorePublicationSideEffects(const std::string& except, bool settle);
// Fade, detach the mirrors, destroy the virtual display, restore every
// journal and the baseline, clear the target state, fade back. Nothing
// without a virtual display.
void releaseDisplay();

}  // namespace Tavro
