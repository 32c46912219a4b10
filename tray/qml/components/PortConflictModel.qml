import QtQml

// The words of a port conflict, shared by the wizard's port step and the
// dialog form so that both say the same things.
//
// processName and processUser arrive HTML-escaped from the model (they come
// from lsof). paragraphs, failedReport, failedExplanation, failedHowTo and
// otherPortText are rich text and carry them as they are; headline,
// actionText, failedHeadline and otherPortAction hold no outside text and
// are plain.
//
// A program nobody could name (lsof sees no process of another account) is
// spoken of as an app, never as "Unknown"; a force quit of it fails, and the
// words then say why and offer the port the engine could take instead.
QtObject {
    id: words

    property string processName: backend.conflictProcessName
    property string processUser: backend.conflictProcessUser
    property bool isSameUser: backend.conflictIsSameUser
    property bool isOurs: backend.conflictIsTavro
    property int port: backend.conflictPort
    property bool killFailed: backend.conflictKillFailed
    property bool killSuccess: backend.conflictKillSuccess
    property bool busy: backend.portConflictLoading
    property string killCommand: backend.conflictKillCommand
    property bool processKnown: backend.conflictPid > 0
    property int otherPort: backend.conflictOtherPort

    readonly property string supportAddress: "support@halvenworks.com"
    readonly property bool windows: Qt.platform.os === "windows"
    readonly property string machine: windows ? "PC" : "Mac"
    readonly property bool needsPassword: !windows

    readonly property string headline: {
        if (killSuccess)
            return "Other app closed"
        if (isOurs)
            return isSameUser ? "There are two copies of Orvane Mirror running" : "Another user has Orvane Mirror open"
        return "Another app prevented Orvane Mirror from starting"
    }

    readonly property var paragraphs: {
        if (killSuccess)
            return []
        const q = "\""
        if (isOurs && isSameUser)
            return ["Another copy of Orvane Mirror on this " + machine + " is already open.",
                    "Didn't expect this error? Please report this problem to " + "<b>" + supportAddress + "</b>.",
                    "Continuing here will quit the other Orvane Mirror app."]
        if (isOurs)
            return ["User <b>" + processUser + "</b> already opened Orvane Mirror on this " + machine
                    + ". Currently, only one user at a time can use the app.",
                    "If you'd like to control Orvane Mirror here, continuing will quit the "
                    + "other account's app and swap the server over to this account."
                    + (needsPassword ? " <b>You'll be asked for your administrator password.</b>" : "")]
        if (!processKnown && isSameUser)
            return ["An app is using network port <b>" + port
                    + "</b>, which Orvane Mirror needs in order to work properly.",
                    "To continue, you can force quit the other app. <b>Note that unsaved changes in it might be lost.</b>"]
        if (!processKnown)
            return ["An app opened by user <b>" + processUser + "</b> uses network port <b>" + port
                    + "</b>, which Orvane Mirror needs in order to work properly.",
                    "To continue, you can try to force quit the other user's app. <b>Unsaved changes in it might be lost.</b>"]
        if (isSameUser)
            return ["The app <b>" + q + processName + q + "</b> is using network port <b>" + port
                    + "</b>, which Orvane Mirror needs in order to work properly.",
                    "To continue, you can force quit the other app. <b>Note that unsaved " + "changes in " + q
                    + processName + q + " might be lost.</b>"]
        return ["The app <b>" + q + processName + q + "</b>, opened by user <b>" + processUser
                + "</b>, uses network port <b>" + port + "</b>, which Orvane Mirror needs in order to work properly.",
                "To continue, you can force quit the other user's app. <b>"
                + (needsPassword ? "You'll be asked for your administrator password, and unsaved" : "Unsaved")
                + " changes in " + q + processName + q + " might be lost.</b>"]
    }

    readonly property string actionText: isOurs ? "Continue" : (windows ? "Force quit other app" : "Force Quit Other App")
    readonly property string failedHeadline: "The other app couldn't be closed."
    readonly property string failedReport: "Please report this problem to <b>" + supportAddress + "</b>."
    // Why the force quit failed when nobody could name the program; the
    // request to report the problem otherwise.
    readonly property string failedExplanation: {
        if (processKnown)
            return failedReport
        if (isSameUser)
            return "Orvane Mirror cannot tell which app this is, so it could not close it."
        return "It belongs to user <b>" + processUser + "</b>, whose apps this account can neither see nor close."
    }
    readonly property string otherPortText: otherPort > 0
                                            ? "Or let Orvane Mirror use port <b>" + otherPort + "</b> instead." : ""
    readonly property string otherPortAction: otherPort > 0 ? "Use Port " + otherPort : ""
    readonly property string failedHowTo: windows
                                          ? "<b>Continue manually:</b> open Command Prompt and run this command, then click Retry."
                                          : "<b>Continue manually:</b> open Terminal and run this command, then click Retry below."
}
