// Restore journals, the publication baseline and the release.
#include "display-helper/Journal.h"

#include "display-helper/HelperState.h"
#include "display-helper/Observation.h"
#include "platform/display/Display.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace Tavro {

// Puts physical displays back as they were, from two records: a journal for each managed display
// and a baseline of the others. Both restore paths enumerate again and find displays by identity,
// since ids may change, then leave alone what already matches. releaseDisplay runs the journals
// first and the baseline second, after the virtual display is gone. Which displays mirrored the
// virtual one must be read before that, because the relation disappears with it. The baseline path
// does nothing unless gPublicationRepairArmed is set.
std::vector<ManagedJournal> gJournals;
std::vector<PreservedDisplay> gPublicationBaseline;
std::string gPublicationTargetIdentity;
uint32_t gPublicationArrangement = 0;
int32_t gPublicationManagedX = 0;
int32_t gPublicationManagedY = 0;
// While set, restorePublicationSideEffects takes the managed X and Y above as the target's origin
// instead of its live one, and also moves the virtual display there.
bool gPublicationManagedMain = false;
uint32_t gPublicationStableReads = 0;

namespace {

namespace pd = platform::display;

// Bounds the settling loop when something keeps undoing the changes: six rounds with a 300 ms
// pause after each are at most 1.8 s of waiting.
constexpr int KMaxPublicationRounds = 6;
constexpr int KSettleWaitMs = 300;
constexpr int KRoundWaitMs = 180;
constexpr int KReleaseRestoreWaitMs = 400;

void trace(const char* event, const std::string& detail) {
    traceDesired(event, detail);
}

// Gives 0 for an empty identity and for a display that is absent, so a recorded mirror master that
// has gone is treated like no master.
uint32_t idOf(const std::vector<VyScreen::Display>& displays, const std::string& identity) {
    const VyScreen::Display* d = identity.empty() ? nullptr : VyScreen::findByIdentity(displays, identity);
    return d ? d->id : 0;
}

// Finds the mode again on the display's present id instead of reusing the recorded mode number.
// Density counts only as above 1 or not: 2.0 passes true, 1.0 passes false.
VyScreen::ModeRecord lookup(uint32_t display, const VyScreen::ModeRecord& wanted) {
    return VyScreen::findModeBySize(display, wanted.width, wanted.height, wanted.density > 1.0f, false,
                                    wanted.hz);
}

}  // namespace

// Reads the mode number first, then its raw description, and picks fields out at fixed offsets. A
// failure of either call returns a record without valid set, which sameMode never matches.
VyScreen::ModeRecord currentModeRecord(const VyScreen::Display& display) {
    VyScreen::ModeRecord r;
    int32_t number = -1;
    if (pd::getCurrentDisplayMode(display.id, &number) != pd::KSuccess || number < 0) return r;
    uint8_t bytes[pd::KModeDescriptionLength] = {};
    if (pd::getDisplayModeDescriptionOfLength(display.id, number, bytes, pd::KModeDescriptionLength) !=
        pd::KSuccess)
        return r;
    uint16_t refresh = 0;
    // The fields are copied bytewise because the buffer gives no alignment for them; each count
    // must equal the size of the field it fills.
    std::memcpy(&r.width, bytes + pd::KModeWidthOffset, 4);
    std::memcpy(&r.height, bytes + pd::KModeHeightOffset, 4);
    std::memcpy(&refresh, bytes + pd::KModeRefreshOffset, 2);
    std::memcpy(&r.density, bytes + pd::KModeDensityOffset, 4);
    // A zero size counts as unreadable. A fresh record goes back, since r already holds part of
    // the description.
    if (r.width == 0 || r.height == 0) return VyScreen::ModeRecord{};
    r.display = display.id;
    r.mode = number;
    r.hz = refresh > 0 ? double(refresh) : display.refreshHz;
    r.valid = true;
    return r;
}

bool sameMode(const VyScreen::ModeRecord& current, const VyScreen::ModeRecord& recorded) {
    if (!current.valid || !recorded.valid) return false;
    if (current.width != recorded.width || current.height != recorded.height) return false;
    if (std::fabs(double(current.density) - double(recorded.density)) >= 0.1) return false;
    return current.hz <= 0 || recorded.hz <= 0 || std::fabs(current.hz - recorded.hz) < 0.6;
}

// Looks at the display as it is now before touching it. Callers must find out wasMirrorSlave
// themselves, as the mirror may already be detached here; releasing decides whether a former main
// display gets its old origin back.
void restoreJournal(ManagedJournal& j, bool wasMirrorSlave, bool releasing) {
    if (!j.begun) return;
    const std::vector<VyScreen::Display> displays = VyScreen::enumerate("restoreJournal");
    const VyScreen::Display* d = VyScreen::findByIdentity(displays, j.identity);
    const auto close = [&j](bool returnPending) {
        j.begun = false;
        j.returnPending = returnPending;
    };
    if (!d) {
        trace("journal-deferred", "target=" + j.identity + ",absent=1");
        close(true);
        return;
    }
    const VyScreen::ModeRecord current = currentModeRecord(*d);
    // A display that mirrored the virtual one gets its prior mode back without a comparison. Any
    // other is restored only while it still shows the mode the helper authored: with managed
    // 1920x1080 and current 1680x1050, somebody has chosen since, and that choice stays.
    const bool restore = wasMirrorSlave ? j.prior.valid : sameMode(current, j.managed) && j.prior.valid;
    if (!restore) {
        trace("journal-preserve-user", "target=" + j.identity);
        close(false);
        return;
    }
    // When the display no longer offers the prior mode there is nothing to go back to, so the
    // journal closes and the display stays as it is.
    const VyScreen::ModeRecord mode = lookup(d->id, j.prior);
    if (!mode.valid) {
        close(false);
        return;
    }
    // Outside a release, a display that was main stays at its present origin; the recorded one
    // returns only when everything is torn down.
    const bool keepOrigin = j.wasMain && !releasing;
    const int32_t x = keepOrigin ? d->x : j.x;
    const int32_t y = keepOrigin ? d->y : j.y;
    const uint32_t master = idOf(displays, j.mirrorMaster);
    // Compares with the mode found by lookup, the one that would be applied, and so spares a
    // display that is already right a reconfiguration.
    if (sameMode(current, mode) && d->x == x && d->y == y && d->mirrorsDisplay == master) {
        trace("journal-restore", "target=" + j.identity + ",mode=" + std::to_string(current.width) + "x" +
                                     std::to_string(current.height) + ",skipped=already-native");
    } else if (VyScreen::applyModeAtOrigin(mode, x, y, master)) {
        trace("journal-restore", "target=" + j.identity + ",mode=" + std::to_string(mode.width) + "x" +
                                     std::to_string(mode.height) + ",hz=" + fixedSix(mode.hz));
    } else {
        // The person's mode would be lost if the journal closed now.
        trace("journal-restore-failed", "target=" + j.identity);
        return;
    }
    close(false);
}

// An empty keep matches no journal and also passes releasing as true, so former main displays
// return to their recorded origins as well.
void restoreRelinquished(const std::string& keep) {
    const std::vector<VyScreen::Display> displays = VyScreen::enumerate("restoreRelinquished");
    for (ManagedJournal& j : gJournals) {
        if (!j.begun || j.identity == keep) continue;
        const VyScreen::Display* d = VyScreen::findByIdentity(displays, j.identity);
        // A display that mirrors nothing reports 0, so without the gVirtualID check it would pass
        // for a mirror of the virtual display when there is none.
        const bool wasMirrorSlave = d && gVirtualID != 0 && d->mirrorsDisplay == gVirtualID;
        restoreJournal(j, wasMirrorSlave, keep.empty());
    }
}

// Each round enumerates again, because fixing one display can shift another. The display named by
// except is left alone, and a baseline display that is absent is skipped. The result stays true
// once any round changed something, even if later rounds were quiet.
bool restorePublicationSideEffects(const std::string& except, bool settle) {
    if (!gPublicationRepairArmed || gPublicationBaseline.empty()) return false;
    bool changedAny = false;
    int quietRounds = 0;
    for (int round = 1; round <= KMaxPublicationRounds; ++round) {
        const std::vector<VyScreen::Display> displays = VyScreen::enumerate("publicationRestore");
        const VyScreen::Display* virt = nullptr;
        for (const VyScreen::Display& d : displays) {
            if (d.vendor == KVirtualVendor) {
                virt = &d;
                break;
            }
        }
        const uint32_t virtualToPlace = gPublicationManagedMain && virt ? virt->id : 0;
        bool changed = false;
        for (const PreservedDisplay& p : gPublicationBaseline) {
            if (p.identity == except) continue;
            const VyScreen::Display* d = VyScreen::findByIdentity(displays, p.identity);
            if (!d) continue;
            // Arrangement 2 accepts each display's present origin, so only mode and mirror master
            // are put right, unless the target's edges below set a coordinate.
            int32_t wantX = gPublicationArrangement == 2 ? d->x : p.x;
            int32_t wantY = gPublicationArrangement == 2 ? d->y : p.y;
            int32_t altX = wantX;
            int32_t altY = wantY;
            // Displays right of or below the target follow its present size, so a new target mode
            // leaves no gap or overlap. With the target at x 0, 1920 wide and dx 0, the wanted x
            // is 1920.
            if (!except.empty() && except == gPublicationTargetIdentity) {
                if (const VyScreen::Display* t = VyScreen::findByIdentity(displays, except)) {
                    if (p.rightOfTarget)
                        wantX = t->width + (gPublicationManagedMain ? gPublicationManagedX : t->x) + p.dx;
                    if (p.belowTarget)
                        wantY = t->height + (gPublicationManagedMain ? gPublicationManagedY : t->y) + p.dy;
                    // The same edge measured from the virtual display gives a second acceptable
                    // origin: at x 0 and 2560 wide it is 2560. Without a virtual display the
                    // alternative stays the origin set before the target was considered.
                    if (virt) {
                        if (p.rightOfTarget) altX = virt->x + virt->width + p.dx;
                        if (p.belowTarget) altY = virt->y + virt->height + p.dy;
                    }
                }
            }
            const uint32_t master = idOf(displays, p.mirrorMaster);
            const VyScreen::ModeRecord current = currentModeRecord(*d);
            // Both coordinates must come from the same pair. The alternative is only tolerated: a
            // display that has to be moved goes to the wanted origin.
            const bool positionRight = (d->x == wantX && d->y == wantY) || (d->x == altX && d->y == altY);
            const bool modeRight = sameMode(current, p.mode);
            if (modeRight && positionRight && d->mirrorsDisplay == master) continue;
            // With the mode already right, only origin and mirror master change, in one
            // transaction, so the display is spared a mode switch.
            if (modeRight) {
                pd::ConfigRef config = 0;
                if (pd::beginDisplayConfiguration(&config) != pd::KSuccess || !config) continue;
                const bool ok = (!virtualToPlace ||
                                 pd::configureDisplayOrigin(config, virtualToPlace, gPublicationManagedX,
                                                            gPublicationManagedY) == pd::KSuccess) &&
                                pd::configureDisplayMirrorOfDisplay(config, d->id, master) == pd::KSuccess &&
                                pd::configureDisplayOrigin(config, d->id, wantX, wantY) == pd::KSuccess;
                // A step that fails discards the whole transaction. The display then does not
                // count as changed, so failures alone cannot keep the rounds going.
                if (!ok) {
                    pd::cancelDisplayConfiguration(config);
                    continue;
                }
                if (pd::completeDisplayConfiguration(config, pd::KConfigureForSession) != pd::KSuccess)
                    continue;
            } else {
                const VyScreen::ModeRecord mode = lookup(d->id, p.mode);
                if (!mode.valid || !VyScreen::applyModeAtOrigin(mode, wantX, wantY, master)) continue;
            }
            VyScreen::ModeRecord now;
            for (const VyScreen::Display& after : VyScreen::enumerate("publicationRestored")) {
                if (after.id == d->id) now = currentModeRecord(after);
            }
            trace("preserve-unmanaged", "identity=" + p.identity + ",attempt=" + std::to_string(round) +
                                            ",mode=" + std::to_string(now.width) + "x" +
                                            std::to_string(now.height) + ",hz=" + fixedSix(now.hz));
            changed = changedAny = true;
        }
        // Without settle there is a single round, and the wait is spent only if that round changed
        // something.
        if (!settle) {
            if (changed) helperSleep(KRoundWaitMs);
            break;
        }
        // A change resets the count, because the system may still answer it by moving displays.
        // With a change in round 1 only, rounds 2 and 3 are quiet and the loop ends there.
        quietRounds = changed ? 0 : quietRounds + 1;
        if (quietRounds >= 2) break;
        // Lets the system deliver the reconfiguration of this round.
        helperSleep(KSettleWaitMs);
    }
    return changedAny;
}

// The order carries the result: note the mirrors, detach, destroy, wait, restore journals, restore
// the baseline, and only then clear the state those steps read.
void releaseDisplay() {
    if (!gHandle) return;
    std::cout << "Releasing virtual display" << std::endl;
    const int64_t t0 = wallMs();
    const pd::FadeToken fade = virtualDisplayFadeOut();
    const uint32_t virtualId = gHandle->displayID;
    const std::vector<VyScreen::Display> before = VyScreen::enumerate("releaseBefore");
    // Parallel to gJournals by index, so no journal may be added or removed before the restore
    // loop below.
    std::vector<bool> wasMirrorSlave;
    for (const ManagedJournal& j : gJournals) {
        const VyScreen::Display* d = VyScreen::findByIdentity(before, j.identity);
        wasMirrorSlave.push_back(d && virtualId != 0 && d->mirrorsDisplay == virtualId);
    }
    const int64_t t1 = wallMs();
    virtualDisplayDetachManaged(gHandle.get(), gTargetID);
    const int64_t t2 = wallMs();
    virtualDisplayDestroy(gHandle);
    gVirtualID = 0;
    const int64_t t3 = wallMs();
    // Gives the system time to drop the virtual display, so that the restores enumerate the
    // displays without it.
    helperSleep(KReleaseRestoreWaitMs);
    const int64_t t4 = wallMs();
    for (size_t i = 0; i < gJournals.size(); ++i)
        restoreJournal(gJournals[i], wasMirrorSlave[i], true);
    const int64_t t5 = wallMs();
    // The empty identity excludes no display, so managed ones found in the baseline are checked
    // too. This must run before the flag and the baseline are cleared below, or it would return at
    // once.
    restorePublicationSideEffects("", true);
    const int64_t t6 = wallMs();
    // The fixed wait between t3 and t4 is left out of these figures; the fade trace further down
    // includes it.
    trace("release-steps", "detach=" + std::to_string(t2 - t1) + ",destroy=" + std::to_string(t3 - t2) +
                               ",restore=" + std::to_string(t5 - t4) +
                               ",publication=" + std::to_string(t6 - t5));
    gPublicationRepairArmed = false;
    gPublicationStableReads = 0;
    gPublicationBaseline.clear();
    gPublicationTargetIdentity.clear();
    gTargetID = 0;
    gStickyTargetIdentity.clear();
    gTargetReason.clear();
    gHeldReason.clear();
    virtualDisplayEndFade(fade);
    trace("fade-held", "ms=" + std::to_string(wallMs() - t0) + ",release");
    std::cout << "Virtual display released" << std::endl;
}

}  // namespace Tavro
