import QtQml

// The words of a port conflict, shared by the wizard's port step and the
// dialog form so that both say the same things.
//
// processName and processUser arrive HTML-escaped from the model (they come
// from lsof). paragraphs, failedReport and failedHowTo are rich text and
// carry them as they are; headline, actionText and failedHeadline hold no
// outside text and are plain.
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
    readonly property string failedHowTo: windows
                                          ? "<b>Continue manually:</b> open Command Prompt and run this command, then click Retry."
                                          : "<b>Continue manually:</b> open Terminal and run this command, then click Retry below."
}
