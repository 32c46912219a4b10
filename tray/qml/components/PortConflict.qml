import QtQuick
import QtQuick.Layouts

// The dialog form of a port conflict, with the same words as the wizard's
// port step. Shown while the model wants it; "Not now" and the frame's close
// take it down and leave the conflict and the stopped engine as they are.
VyDialog {
    id: dialog

    property alias words: words

    PortConflictModel {
        id: words
    }

    a11yId: "conflict"
    // A skin without a dialog size (mac) keeps the window's own: a square
    // the width of the menu and its margins; longer content scrolls.
    width: skin.metric.popupWidth + 2 * skin.metric.dialogPad
    height: skin.metric.popupWidth + 2 * skin.metric.dialogPad
    shown: backend.portConflictShow
    heading: words.killFailed ? words.failedHeadline : words.headline
    primaryText: words.killSuccess ? "Continue" : (words.killFailed ? "Retry" : words.actionText)
    secondaryText: words.killSuccess ? "" : "Not now"
    primaryEnabled: !words.busy
    secondaryEnabled: !words.busy
    onPrimary: {
        if (words.killSuccess)
            backend.confirmKillSuccess()
        else if (words.killFailed)
            backend.retryFromPortConflict()
        else
            backend.killConflictingProcess()
    }
    onSecondary: backend.dismissPortConflict()
    onDismissed: backend.dismissPortConflict()

    // A fixed set of labels, the unused ones hidden: a Repeater whose model
    // changes under a layout leaves the layout holding deleted items.
    readonly property var body: words.killFailed ? [] : (words.killSuccess ? ["Starting Orvane Mirror again."]
                                                                          : words.paragraphs)
    Repeater {
        model: 3

        VyLabel {
            required property int index

            objectName: "conflict.body"
            visible: index < dialog.body.length
            Layout.fillWidth: true
            text: visible ? dialog.body[index] : ""
            textFormat: Text.StyledText
            style: "body"
            wrapMode: Text.WordWrap
        }
    }
    VyCommand {
        objectName: "conflict.failed"
        visible: words.killFailed
        Layout.fillWidth: true
        lines: [words.failedExplanation, words.failedHowTo]
        command: words.killCommand
    }
}
