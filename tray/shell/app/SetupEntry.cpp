/*
 * Reconciles the stored record of completed capabilities with the permissions granted now, and
 * derives from it what is still missing and at which phase the wizard enters. The result is then
 * left alone for a scripted run, deferred for a login start, or entered at once. Preview settings
 * are applied last and override the phase and pending set chosen before.
 */
#include "tray/shell/app/SetupEntry.h"

#include "tray/model/Tray.h"
#include "tray/shell/Capabilities.h"
#include "tray/shell/LaunchContext.h"
#include "tray/shell/Settings.h"

#include <iostream>

namespace SetupEntry {

namespace {

using P = Tray;
using namespace Capabilities;

struct Entry {
    int phase;
    bool autoAdvance;
    bool audio;
};

// The first match wins, so the order of the tests is the order of the wizard's needs. With
// accessibility and network missing, the entry is PhaseInput without auto-advance; with
// accessibility alone it advances. The last line serves a setup that was never completed although
// nothing is missing.
Entry entryFor(int missing, bool repairDue) {
    if (missing & KScreenRecording) return {P::PhaseConnecting, true, false};
    if (missing & KAccessibility) return {P::PhaseInput, !(missing & (KNetwork | KDirect)), false};
    if (missing & KNetwork) return {P::PhaseNetwork, false, false};
    if (missing & KDirect) return {P::PhaseDirect, false, false};
    if (repairDue) return {P::PhaseAudio, false, true};
    return {P::PhaseConnecting, true, false};
}

}  // namespace

void decide(Tray& tray, const LaunchContext* launch, const Inputs& in) {
    Settings& settings = Settings::instance();
    const bool complete = settings.setupComplete;
    const int stored = settings.setupCompletedCapabilities;
    const bool repairDue = tray.remoteMicRepairDue();

    // A stored -1 means no record exists: a completed setup then counts as having screen recording
    // only, an uncompleted one as having nothing.
    int completed = stored == -1 ? (complete ? KScreenRecording : 0) : stored;
    // Only a capability recorded as completed can be lost; one never granted is merely missing.
    const bool captureLost = (completed & KScreenRecording) && !in.capture;
    if (captureLost) completed &= ~KScreenRecording;
    const bool inputLost = (completed & KAccessibility) && !in.input;
    if (inputLost) completed &= ~KAccessibility;
    // After a completed setup, a present accessibility grant is recorded without the wizard. With
    // -1 stored, setup complete and both permissions granted, the record becomes screen recording
    // plus accessibility.
    if (complete && in.input) completed |= KAccessibility;
    if (completed != stored) settings.setCompletedCapabilities(completed);

    // Capabilities the system does not require drop out here, even if they were never completed.
    const int missing = in.required & ~completed;
    tray.setSetupPendingCapabilities(missing);
    const Entry entry = entryFor(missing, repairDue);
    const bool preview = in.kind == RunKind::Preview;

    if (in.kind == RunKind::Scripted) {
        std::cout << "[tray] scripted run, setup wizard left for the next ordinary launch" << std::endl;
    } else if (missing != 0 || repairDue || (!complete && !preview)) {
        // A null launch counts as an ordinary start. Deferring leaves setupComplete untouched and
        // hands the phase and auto-advance choice to the tray.
        if (launch && launch->mode == 1 && !launch->userInteracted) {
            std::cout << "[tray] setup needed but this is a login start, deferring" << std::endl;
            tray.setSetupDeferred(true, entry.phase, entry.autoAdvance);
        } else {
            // A revocation is tested first because it also shows up in missing; if both
            // permissions were lost, the line names screen recording.
            if (captureLost || inputLost) {
                std::cout << "[tray] a permission was revoked ("
                          << (captureLost ? "screen recording" : "accessibility") << "), re-entering setup"
                          << std::endl;
                tray.setAutoAdvance(!(missing & (KNetwork | KDirect)));
            } else if (missing & (KNetwork | KDirect)) {
                std::cout << "[tray] macOS now requires additional permissions, re-entering setup"
                          << std::endl;
            } else if (complete && (missing & KAccessibility)) {
                std::cout << "[tray] accessibility is not granted, re-entering setup at the input step"
                          << std::endl;
                tray.setAutoAdvance(true);
            } else if (complete && entry.audio) {
                std::cout << "[tray] Remote Mic support needs " << tray.remoteMicUiStateName().toStdString()
                          << " repair, re-entering setup at the Remote Mic step" << std::endl;
            }
            // Cleared on entry, so a wizard abandoned halfway is due again at the next ordinary
            // launch even if nothing is missing by then.
            settings.setSetupComplete(false);
            tray.setRememberIconPos(false);
            tray.setPhase(entry.phase);
        }
    }
    tray.settleFirstRun();
    // Must follow the decision above, since it replaces the pending set with all four capabilities
    // and the phase with the requested one.
    if (preview) {
        tray.setPreview(true);
        tray.setSetupPendingCapabilities(KScreenRecording | KNetwork | KDirect | KAccessibility);
        tray.setPhase(in.previewPhase);
    }
}

}  // namespace SetupEntry
