/*
 * Makes the virtual microphone the default input, and Dictation's input where possible, and later
 * puts back what was selected before. The previous choices go into a journal file before anything
 * is switched, so that recover() can undo a claim whose process has ended. A claim is kept up by
 * poll() and ends through release(), or through relinquish() when the default was changed
 * elsewhere. The process id in the journal decides ownership: a claim whose journal now carries
 * another id neither restores the default input nor removes the file.
 */
#include "audio-device/default-input/MacDefaultInputBackend.h"

#include "audio-device/default-input/DefaultInputDevices.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <signal.h>
#include <unistd.h>

namespace Tavro {
namespace {

using platform::world::Json;
using Selection = MacDictationInput::Selection;

// A journal's number as a process id; 0 for anything that is not one.
int64_t journalInteger(const Json& value) {
    // INT64_MAX has no exact double and rounds up to 2^63, so the upper bound is tested with >=;
    // that keeps the cast in range. A fraction is cut off: 41.9 gives 41.
    const double d = value.toDouble();
    if (!std::isfinite(d) || d < double(INT64_MIN) || d >= double(INT64_MAX)) return 0;
    return int64_t(d);
}

// Whether process pid exists (a signal-0 probe that succeeds, or fails only
// for lack of permission).
bool processAlive(int64_t pid) {
    // kill() treats 0 and negative ids as process groups or as every process, and an id above
    // INT_MAX would change value in the cast, so neither may reach the probe.
    if (pid <= 0 || pid > INT_MAX) return false;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

bool hasVersion(const Json& journal, int version) {
    return journal["version"].isNumber() && journal["version"].toDouble() == version;
}

// A journal's previous input: the virtual microphone itself counts as
// unknown, so that a restore never "restores" the device that falls silent.
std::string previousOf(const Json& journal) {
    std::string previous = journal["previousUID"].toString();
    if (previous == KVirtualMicUid) previous.clear();
    return previous;
}

// Swaps a selection naming a device that is no longer present for the automatic one. A selection
// without an identifier, or with an empty one, names no device to look for and passes unchanged.
Selection substitutable(const Selection& s) {
    if (s.valid && s.identifierPresent && !s.identifier.empty() && findUID(s.identifier) == 0)
        return MacDictationInput::automatic();
    return s;
}

QJsonObject selectionObject(const Selection& s) {
    return QJsonObject{{"identifier", QString::fromStdString(s.identifier)},
                       {"identifierPresent", s.identifierPresent},
                       {"name", QString::fromStdString(s.name)},
                       {"namePresent", s.namePresent},
                       {"valid", s.valid}};
}

// Selects previous (found by UID) or, when it is gone, a substitute input;
// only while the virtual microphone is the default input.
int restoreDefault(uint32_t virtualMic, const std::string& previous) {
    // If another input has become the default meanwhile, that choice stands and nothing is
    // switched.
    if (virtualMic == 0 || currentDefaultInput() != virtualMic)
        return MacDefaultInputBackend::KRestoreUnavailable;
    // An unknown previous input is an empty UID, for which findUID gives 0, so it takes the same
    // substitute path as an unplugged device. A present device that is refused does not lead to a
    // substitute.
    const uint32_t p = findUID(previous);
    if (p != 0 && p != virtualMic)
        return setDefault(p) ? MacDefaultInputBackend::KRestoredPrevious
                             : MacDefaultInputBackend::KRestoreUnavailable;
    const uint32_t f = fallbackInput(virtualMic);
    if (f == 0) return MacDefaultInputBackend::KRestoreUnavailable;
    return setDefault(f) ? MacDefaultInputBackend::KRestoredFallback
                         : MacDefaultInputBackend::KRestoreUnavailable;
}

void removeJournalFile() {
    std::remove(journalPath().c_str());
}

}  // namespace

bool MacDefaultInputBackend::claim(Policy policy, std::string* error) {
    // A repeated claim leaves the stored policy and previous inputs as they are; setPolicy()
    // changes the policy of a claim already held.
    if (mClaimed) return true;
    mPolicy = policy;
    mDeviceID = findUID(KVirtualMicUid);
    if (mDeviceID == 0) {
        *error = KNotInstalled;
        return false;
    }
    const uint32_t cur = currentDefaultInput();
    mPreviousUID = uid(cur);

    const MacDictationInput dictation;
    const Selection s = dictation.selection();
    const bool dictationIsOrvane = s == MacDictationInput::orvane();
    // Dictation already set to the virtual microphone tells nothing about the earlier choice, so
    // automatic stands in unless the journal read below knows better.
    mPreviousDictation = dictationIsOrvane ? MacDictationInput::automatic() : s;
    mDictation = s.valid;

    bool inherited = false;
    // One of the two settings already points at the virtual microphone, so an earlier claim may
    // have left it there. Its journal then holds the real previous inputs, which must be taken
    // over before writeJournal() replaces the file.
    if (cur == mDeviceID || dictationIsOrvane) {
        std::string previous;
        Selection previousDictation;
        bool dictationClaimed = false;
        if (inheritedPrevious(&previous, &previousDictation, &dictationClaimed)) {
            mPreviousUID = previous;
            mPreviousDictation = previousDictation;
            mDictation = dictationClaimed;
            inherited = true;
        }
    }
    // The virtual microphone is never its own previous input: with no journal
    // to tell, the previous input is unknown and a release picks a substitute.
    if (mPreviousUID == KVirtualMicUid) mPreviousUID.clear();

    // The journal must be on disk before the default input changes; otherwise a process that ended
    // in between would leave the virtual microphone selected with no record of the previous input.
    if (!writeJournal()) {
        forgetClaim();
        *error = KJournalFailed;
        return false;
    }
    // Selecting is skipped only when the claim was inherited and the device is already the
    // default. If just Dictation pointed at it, the default input still has to be switched.
    if (!(inherited && cur == mDeviceID) && !setDefault(mDeviceID)) {
        clearJournal(false);
        forgetClaim();
        *error = KSelectRefused;
        return false;
    }
    // Dictation is optional: when it cannot be switched, its former selection is applied again,
    // the journal is rewritten without it, and the claim still succeeds.
    if (mDictation && !dictation.selectOrvane()) {
        dictation.apply(restorableDictation(mPreviousDictation));
        mDictation = false;
        writeJournal();
    }
    mClaimed = true;
    return true;
}

bool MacDefaultInputBackend::poll() {
    if (!mClaimed) return false;
    if (currentDefaultInput() != mDeviceID) {
        // Under any policy but KeepSelected, a default input changed elsewhere ends the claim, and
        // only Dictation is put back.
        if (mPolicy != KeepSelected) {
            relinquish();
            return false;
        }
        setDefault(mDeviceID);  // a refusal is tried again at the next poll
    }
    if (mDictation) {
        const MacDictationInput dictation;
        // Without KeepSelected a changed Dictation input is respected at once; with it, the
        // virtual microphone is selected again and Dictation is given up only if that fails. The
        // default input stays claimed either way.
        if (!dictation.orvaneSelected() && (mPolicy != KeepSelected || !dictation.selectOrvane())) {
            mDictation = false;
            writeJournal();
        }
    }
    return true;
}

void MacDefaultInputBackend::setPolicy(Policy policy) {
    mPolicy = policy;
    if (mClaimed) writeJournal();
}

void MacDefaultInputBackend::relinquish() {
    // Dictation and the journal come before forgetClaim(), which clears the previous selection and
    // the process id that both steps depend on.
    restoreDictationIfOwned();
    mClaimed = false;
    clearJournal(false);
    forgetClaim();
}

int MacDefaultInputBackend::release() {
    if (!mClaimed) return KNothingRestored;
    // Another process may have claimed since and written its own id into the journal. The inputs
    // are then its to restore, so this object just drops its state.
    const bool owns = ownsJournal();
    mClaimed = false;
    if (!owns) {
        forgetClaim();
        return KNothingRestored;
    }
    // Saved now because restoreDictationIfOwned() resets mDictation, and the check below still
    // needs to know whether Dictation was held.
    const bool heldDictation = mDictation;
    const int result = restoreDefault(mDeviceID, mPreviousUID);
    restoreDictationIfOwned();
    const bool stillDefault = mDeviceID != 0 && currentDefaultInput() == mDeviceID;
    const bool stillDictation = heldDictation && MacDictationInput().orvaneSelected();
    // The journal stays while either setting still points at the virtual microphone, so a later
    // recover() can try again.
    if (!stillDefault && !stillDictation) clearJournal(false);
    forgetClaim();
    return result;
}

int MacDefaultInputBackend::recover(int64_t pid) {
    const Json journal = journalObject();
    if (journal.members().empty()) return KNothingRestored;
    const int64_t owner = journalInteger(journal["pid"]);
    // A nonzero pid restricts recovery to that process's journal, even if it is still running.
    // With pid 0 any owner's journal qualifies, unless that owner is alive.
    if (pid != 0 && pid != owner) return KNothingRestored;
    if (pid == 0 && owner > 0 && processAlive(owner)) return KNothingRestored;
    if ((!hasVersion(journal, 1) && !hasVersion(journal, 2)) || !journal["claimed"].toBool()) {
        removeJournalFile();
        return KNothingRestored;
    }
    const uint32_t virtualMic = findUID(KVirtualMicUid);
    const int result = restoreDefault(virtualMic, previousOf(journal));

    bool stillDictation = false;
    // Only version 2 journals are read for Dictation; version 1 restores the default input alone.
    if (hasVersion(journal, 2) && journal["dictationClaimed"].toBool()) {
        const MacDictationInput dictation;
        if (dictation.orvaneSelected()) {
            const Selection previous = dictationSelection(journal["previousDictation"]);
            if (previous.valid) dictation.apply(substitutable(previous));
            stillDictation = dictation.orvaneSelected();
        }
    }
    const bool stillDefault = virtualMic != 0 && currentDefaultInput() == virtualMic;
    if (!stillDefault && !stillDictation) removeJournalFile();
    return result;
}

std::string MacDefaultInputBackend::localMicrophoneUID() {
    const uint32_t virtualMic = findUID(KVirtualMicUid);
    const Json journal = journalObject();
    // During a claim the default input is the virtual microphone, so the journal's previous input
    // is preferred, provided it is present and can record. Next comes the current default, then a
    // substitute.
    if (journal["claimed"].toBool()) {
        const std::string previous = previousOf(journal);
        const uint32_t id = findUID(previous);
        if (id != 0 && hasInput(id)) return previous;
    }
    const uint32_t cur = currentDefaultInput();
    if (cur != 0 && cur != virtualMic && hasInput(cur)) return uid(cur);
    return uid(fallbackInput(virtualMic));
}

bool MacDefaultInputBackend::inheritedPrevious(std::string* previousUID, Selection* previousDictation,
                                               bool* dictationClaimed) const {
    const Json journal = journalObject();
    if (!hasVersion(journal, KJournalVersion) || !journal["claimed"].toBool() ||
        journal["deviceUID"].toString() != KVirtualMicUid)
        return false;
    *previousUID = journal["previousUID"].toString();
    *dictationClaimed = journal["dictationClaimed"].toBool();
    *previousDictation = dictationSelection(journal["previousDictation"]);
    // The outputs are filled even when this gives false, so the caller passes locals and copies
    // them only on success.
    return !previousUID->empty() && *previousUID != KVirtualMicUid;
}

bool MacDefaultInputBackend::ownsJournal() const {
    // The file is read again on each call, because another process can replace it at any time. A
    // zero mJournalPid means this object has no claim on it.
    return mJournalPid != 0 && mJournalPid == journalInteger(journalObject()["pid"]);
}

void MacDefaultInputBackend::clearJournal(bool force) {
    if (!force && !ownsJournal()) return;
    removeJournalFile();
}

bool MacDefaultInputBackend::writeJournal() {
    const QString path = QString::fromStdString(journalPath());
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    // QSaveFile writes to a temporary file and puts it in place on commit, so a reader never sees
    // half a journal and a failed write leaves the former one intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    mJournalPid = ::getpid();
    // QJsonObject keeps its keys sorted, so the compact text has them in
    // ascending order.
    const QJsonObject journal{{"claimed", true},
                              {"deviceUID", KVirtualMicUid},
                              {"dictationClaimed", mDictation},
                              {"pid", qint64(mJournalPid)},
                              {"policy", mPolicy == KeepSelected ? 1 : 0},
                              {"previousDictation", selectionObject(mPreviousDictation)},
                              {"previousUID", QString::fromStdString(mPreviousUID)},
                              {"version", KJournalVersion}};
    file.write(QJsonDocument(journal).toJson(QJsonDocument::Compact));
    return file.commit();
}

Selection MacDefaultInputBackend::restorableDictation(const Selection& s) const {
    return substitutable(s);
}

void MacDefaultInputBackend::restoreDictationIfOwned() noexcept {
    try {
        if (mDictation) {
            const MacDictationInput dictation;
            // Dictation is touched only while it still uses the virtual microphone, so a choice
            // made meanwhile survives.
            if (dictation.orvaneSelected()) dictation.apply(restorableDictation(mPreviousDictation));
        }
    } catch (...) {
        // Out of memory on the way: the journal still records the choice to restore.
    }
    mDictation = false;
}

void MacDefaultInputBackend::forgetClaim() {
    mDictation = false;
    mPreviousUID.clear();
    mPreviousDictation = MacDictationInput::automatic();
    mDeviceID = 0;
    mJournalPid = 0;
}

}  // namespace Tavro
