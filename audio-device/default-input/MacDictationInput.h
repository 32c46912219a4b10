#pragma once
// The Dictation microphone: Dictation keeps its own microphone choice, apart
// from the default input device, in the user's preferences (current user,
// any host). The default-input backend points it at the virtual microphone
// while the tablet's microphone streams and puts the previous choice back
// afterwards.
//
// Threads: any; every call reads or writes the preferences afresh.

#include <string>

namespace Tavro {

class MacDictationInput {
public:
    // One Dictation microphone choice.
    struct Selection {
        bool valid = false;              // read completely (or, to write: may be written)
        bool identifierPresent = false;  // "DictationIMMicrophoneIdentifier" exists
        std::string identifier;          // its UTF-8 value; empty when absent
        bool namePresent = false;        // "DictationIMMicrophoneName" exists
        std::string name;                // its UTF-8 value; empty when absent

        friend bool operator==(const Selection&, const Selection&) = default;
    };

    static constexpr const char* KIdentifierKey = "DictationIMMicrophoneIdentifier";
    static constexpr const char* KNameKey = "DictationIMMicrophoneName";
    static constexpr const char* KChangedNotification = "DictationIMNotificationMicrophoneChanged";

    // An empty domain means defaultDomain().
    explicit MacDictationInput(std::string domain = {});

    static std::string defaultDomain();
    // Both keys absent: Dictation picks its microphone itself.
    static Selection automatic();
    // The virtual microphone by its device UID and name.
    static Selection orvane();

    const std::string& domain() const { return mDomain; }

    // The current choice; valid false when a key holds something other than
    // a string or the domain cannot be used.
    Selection selection() const;
    // Writes s (a present field sets its key, an absent one removes it),
    // synchronises the domain, tells Dictation when it is the default domain,
    // and answers whether the choice reads back equal to s. An invalid s
    // writes nothing and answers false.
    bool apply(const Selection& s) const;
    bool selectOrvane() const;
    bool orvaneSelected() const;

    // The key's string value: no value gives present false and true; a value
    // that is not a string gives present true and false (value unchanged).
    static bool readString(const std::string& key, const std::string& domain, bool* present,
                           std::string* value);

private:
    std::string mDomain;
};

}  // namespace Tavro
