#pragma once
// Makes the virtual microphone ("Orvane Microphone") the default input and
// the Dictation microphone while the tablet's microphone streams, and puts
// the previous choices back afterwards.
//
// The claim writes a journal (journalPath(), one compact JSON object with
// sorted keys, replaced whole) before it changes anything, so that a later
// process can undo a claim whose owner died (recover). A journal belongs to
// the process whose id it holds: only that process, a recovery naming that
// id, or a recovery after that process is gone removes it.
//
// Threads: one object is used by one thread; recover and
// localMicrophoneUID may run on any thread.

#include "audio-device/default-input/MacDictationInput.h"

#include <cstdint>
#include <string>

namespace Tavro {

class MacDefaultInputBackend {
public:
    // 0: give way when the person picks another input; 1: select the virtual
    // microphone again.
    enum Policy : int { YieldToUser = 0, KeepSelected = 1 };

    // Results of release and recover.
    enum Restore : int {
        KNothingRestored = 0,     // not claimed, not the journal's owner, or nothing to recover
        KRestoredPrevious = 1,    // the previous default input is selected again
        KRestoredFallback = 2,    // the previous one is gone; a substitute input is selected
        KRestoreUnavailable = 3,  // the virtual microphone was left (or found not selected)
    };

    // The claim's error texts.
    static constexpr const char* KNotInstalled = "Orvane Microphone audio device is not installed";
    static constexpr const char* KJournalFailed = "could not save the previous microphone";
    static constexpr const char* KSelectRefused = "macOS refused to select Orvane Microphone";

    static constexpr int KJournalVersion = 2;

    MacDefaultInputBackend() = default;
    MacDefaultInputBackend(const MacDefaultInputBackend&) = delete;
    MacDefaultInputBackend& operator=(const MacDefaultInputBackend&) = delete;

    // Selects the virtual microphone as default input (and as Dictation
    // microphone when its preference can be read), after journaling the
    // previous choices. Already claimed: true, nothing changes. False with
    // one of the three texts in *error; a refused selection leaves no journal.
    bool claim(Policy policy, std::string* error);
    // Follows the person's choice by the policy; false once the claim is
    // given up (or when not claimed).
    bool poll();
    // Stores the policy; rewrites the journal while claimed.
    void setPolicy(Policy policy);
    // Gives the claim up without touching the default input.
    void relinquish();
    // Restores the previous input (or a substitute) and Dictation microphone;
    // the journal goes unless the virtual microphone is still selected.
    int release();

    // Undoes the claim the journal records when pid is its owner (pid 0:
    // any owner that is no longer alive). Same results as release.
    static int recover(int64_t pid);
    // The Mac's own microphone to record instead of the virtual one: the
    // journal's previous input, else the default input, else a substitute;
    // empty when there is none.
    static std::string localMicrophoneUID();

    // The previous input, Dictation selection and Dictation flag a version 2
    // journal of an unfinished claim records; true when its previous input
    // is known and is not the virtual microphone.
    bool inheritedPrevious(std::string* previousUID, MacDictationInput::Selection* previousDictation,
                           bool* dictationClaimed) const;
    bool ownsJournal() const;
    void clearJournal(bool force);
    bool writeJournal();
    // s, or the automatic selection when s names a microphone that is gone.
    MacDictationInput::Selection restorableDictation(const MacDictationInput::Selection& s) const;
    // Puts the previous Dictation microphone back when this object holds it
    // and it is still the virtual one; clears the Dictation flag.
    void restoreDictationIfOwned() noexcept;

    bool claimed() const { return mClaimed; }
    bool dictation() const { return mDictation; }
    Policy policy() const { return mPolicy; }
    const std::string& previousUID() const { return mPreviousUID; }
    const MacDictationInput::Selection& previousDictation() const { return mPreviousDictation; }
    uint32_t deviceID() const { return mDeviceID; }
    int64_t journalPid() const { return mJournalPid; }

private:
    void forgetClaim();

    bool mClaimed = false;
    bool mDictation = false;
    Policy mPolicy = YieldToUser;
    std::string mPreviousUID;
    MacDictationInput::Selection mPreviousDictation = MacDictationInput::automatic();
    uint32_t mDeviceID = 0;
    int64_t mJournalPid = 0;
};

}  // namespace Tavro
