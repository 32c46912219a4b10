import QtQuick

// The wizard's port step: who holds the engine's port, the force quit, and
// Retry once the person freed the port by hand; after a failed force quit,
// the command to run by hand and the port the engine could take instead. The wizard window feeds the
// inputs from the model, so the preview's fixtures drive them too.
SetupStep {
    id: step

    property string processName: ""
    property string processUser: ""
    property bool isSameUser: true
    property bool isTavro: false
    property int port: 5901
    property bool killFailed: false
    property bool killSuccess: false
    property string killCommand: ""
    property bool processKnown: true
    property int otherPort: 0
    property alias otherPortButton: otherPortButton
    // Whether no card follows this one, so its continue ends the wizard.
    property bool finishes: true

    readonly property int askPhase: 14
    readonly property bool resolved: phase === askPhase + 2

    PortConflictModel {
        id: words
        processName: step.processName
        processUser: step.processUser
        isSameUser: step.isSameUser
        isOurs: step.isTavro
        port: step.port
        killFailed: step.killFailed
        killSuccess: step.killSuccess
        busy: step.loading
        killCommand: step.killCommand
        processKnown: step.processKnown
        otherPort: step.otherPort
    }

    function act() {
        if (resolved)
            backend.setupAction()
        else if (killSuccess)
            backend.confirmKillSuccess()
        else
            backend.killConflictingProcess()
    }

    // The step is complete once the other app is gone, before the engine
    // has started again: the card's three phases then count as lying behind
    // the wizard's, which draws the check in place of the warning.
    basePhase: killSuccess && phase >= askPhase && phase < askPhase + 2 ? phase - 2 : askPhase
    opacity: highlighted ? 1 : 0
    isWarning: !killSuccess && !resolved
    showContent: !loading && !killSuccess && !resolved
    busy: showContent
    showContinue: killSuccess || resolved
    continueText: resolved && finishes ? "Get Started" : "Continue"
    title: resolved ? "Successfully Started" : words.headline
    description: resolved ? "" : words.paragraphs
    buttonText: words.actionText
    doneText: ""
    onButtonClicked: act()
    onContinueClicked: act()
    onRetryClicked: backend.retryFromPortConflict()

    // After a failed force quit: what happened and the command to run by hand.
    Column {
        objectName: "failed"
        width: parent ? parent.width : 0
        spacing: 0
        visible: step.killFailed && !step.loading

        Item {
            width: 1
            height: 12
        }
        VyLabel {
            width: parent.width
            style: "h2"
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: words.failedHeadline
            color: "#ffffff"
            opacity: 0.9
        }
        VyLabel {
            width: parent.width
            style: "h4"
            wrapMode: Text.Wrap
            textFormat: Text.StyledText
            text: words.failedExplanation
            color: "#ffffff"
            opacity: 0.5
        }
        Item {
            width: 1
            height: 4
        }
        VyLabel {
            width: parent.width
            style: "h4"
            wrapMode: Text.Wrap
            textFormat: Text.StyledText
            text: words.failedHowTo
            color: "#ffffff"
            opacity: 0.5
        }
        Rectangle {
            objectName: "killCommandBox"
            width: parent.width
            height: command.implicitHeight + 12
            radius: 4
            color: Qt.rgba(0, 0, 0, 0.3)
            VyLabel {
                id: command
                objectName: "killCommand"
                x: 6
                y: 6
                width: parent.width - 12
                style: "h4"
                wrapMode: Text.WrapAnywhere
                textFormat: Text.PlainText
                font.family: "Menlo"
                text: step.killCommand
                color: "#ff8800"
            }
        }
        Column {
            objectName: "otherPort"
            width: parent.width
            spacing: 6
            visible: step.otherPort > 0
            topPadding: 8
            VyLabel {
                width: parent.width
                style: "h4"
                wrapMode: Text.Wrap
                textFormat: Text.StyledText
                text: words.otherPortText
                color: "#ffffff"
                opacity: 0.5
            }
            SetupButton {
                id: otherPortButton
                objectName: "otherPortButton"
                width: parent.width
                text: words.otherPortAction
                onClicked: backend.useOtherPort()
            }
        }
    }
}
