#pragma once
// The helper's one contact with the platform's virtual displays: creating
// the published virtual display (one mode, or the registered list), reading
// back how the system placed it beside the physical displays, and the
// platform steps the display transaction and the release are made of
// (rollback, fade end, a mirror target's native panel mode, detaching the
// displays that mirror it, destroying it).
//
// Threads: the helper's main queue only (all display work is serialised
// there); fades run synchronously on it.

#include "platform/display/Display.h"
#include "platform/display/VirtualDisplay.h"
#include "shared/Screen.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {

// The vendor number that marks the helper's own virtual display.
constexpr uint32_t KVirtualVendor = 505;

// A registered mode: points, and whether it is HiDPI (2x pixels each way).
struct ResolutionMode {
    uint32_t width = 0;
    uint32_t height = 0;
    bool hidpi = false;
    bool operator==(const ResolutionMode&) const = default;
};

// The created display and what it was created with. The display exists
// while virtualDisplay is held; destroying the wrapper removes it.
struct VirtualDisplayWrapper {
    std::unique_ptr<platform::display::VirtualDisplay> virtualDisplay;
    uint32_t displayID = 0;  // updated by virtualDisplayObserve
    uint32_t width = 0;      // pixel size of the initial mode
    uint32_t height = 0;
    double refreshRate = 0;
    uint32_t serialNumber = 0;
    bool isHiDPI = false;
    uint32_t vendorID = 0;
    uint32_t productID = 0;
    double sizeWidthMM = 0;
    double sizeHeightMM = 0;
};

// One read-back of the virtual display and the mirror target.
struct VirtualDisplayObservation {
    uint32_t virtualId = 0;
    uint32_t targetId = 0;  // 0 when the target is not online
    uint32_t virtualModeW = 0;
    uint32_t virtualModeH = 0;
    uint32_t physicalCount = 0;     // displays other than the virtual one
    uint32_t activeCount = 0;       // of those, online and active or mirroring it
    uint32_t mirrorSlaveCount = 0;  // displays mirroring it, the online target excepted
    uint32_t targetModeW = 0;
    uint32_t targetModeH = 0;
    bool virtualHidpi = false;
    bool targetHidpi = false;
    bool mirrorEstablished = false;  // the target alone mirrors it
    bool geometryCompatible = false;
    bool standalone = false;  // mirrors nothing, mirrored by nothing
    double virtualHz = 0;
    double targetHz = 0;
    uint64_t signature = 0;
    uint32_t arrangement = 0;  // 1 mirrored by the target; 2 standalone at (0, 0); 3 standalone elsewhere
};

// Creates the display with one mode; null on failure (reported on standard
// error). A refresh of 0 or less means 90 Hz.
std::unique_ptr<VirtualDisplayWrapper> virtualDisplayCreate(const char* name, uint32_t width, uint32_t height,
                                                            uint32_t serial, bool hidpi, double refreshHz);
// Creates the display with the listed modes (duplicates of a point size
// skipped, HiDPI always on); the first mode sets the wrapper's size.
std::unique_ptr<VirtualDisplayWrapper> virtualDisplayCreateMultiMode(const char* name,
                                                                     const ResolutionMode* modes,
                                                                     uint32_t count, uint32_t serial,
                                                                     double refreshHz);
// Stable order for creation: the mode equal to desired first.
void orderModesForCreation(std::vector<ResolutionMode>& modes, const ResolutionMode& desired);

// Finds the display (by serial and vendor 505, else by the wrapper's id),
// corrects the wrapper's id, and fills *out. False (out untouched) when it
// is not found or wrapper is null.
bool virtualDisplayObserve(VirtualDisplayWrapper* wrapper, uint32_t serial, uint32_t targetId,
                           VirtualDisplayObservation* out);

// Whether the process runs natively on an Intel Mac: asked once per
// process ("sysctl.proc_translated" fails or reads 0) and cached.
bool virtualDisplayIntelGraphics();
// Drops the cached answer so that the next call asks again (tests that walk
// both the Intel and the Apple-silicon roads in one process).
void virtualDisplayForgetIntelGraphics();

// Reserves a fade for up to 15 s and fades to black over 0.12 s; the token,
// or 0 when no fade could be had (a reservation is then given back).
platform::display::FadeToken virtualDisplayFadeOut();
// Fades back from black over 0.18 s and releases the reservation; 0 does
// nothing.
void virtualDisplayEndFade(platform::display::FadeToken token);

// The target's native 1x mode with the highest refresh; invalid when the
// native size is unknown or not in the private table.
VyScreen::ModeRecord panelPixelMode(uint32_t display);

// What the rollback of a display transaction works with.
struct TransactionResult;
// Puts the virtual display back to the shape of `before` (its mode, its
// mirror relation or origin) in one configuration, waits 180 ms and checks;
// sets result->rollbackVerified and, when the check read the display,
// replaces result->observation.
void virtualDisplayRollback(const VirtualDisplayObservation& before, const VyScreen::Display* virtualBefore,
                            VirtualDisplayWrapper* wrapper, uint32_t serial, TransactionResult* result);

// Ends every mirroring of the virtual display (waits up to 5 s for it).
void virtualDisplayDetachManaged(VirtualDisplayWrapper* wrapper, uint32_t currentTargetId);
// Removes the display and clears the reference.
void virtualDisplayDestroy(std::unique_ptr<VirtualDisplayWrapper>& wrapper);

// Result of one display transaction attempt.
enum class TransactionStatus : int {
    Matched = 0,
    Cancelled = 1,
    ObserveFailed = 2,
    ModeUnavailable = 3,
    BeginFailed = 4,
    CommitFailed = 5,
    SettleFailed = 6,
};

struct TransactionResult {
    TransactionStatus status = TransactionStatus::ObserveFailed;
    VirtualDisplayObservation observation;  // the last taken; zeros when none
    bool rollbackVerified = false;
};

// The reason text of a status ("" for 0 and 1).
const char* transactionReason(TransactionStatus status);

// Sleeps for a helper wait, scaled by the world's time factor.
void helperSleep(int milliseconds);

}  // namespace Tavro
