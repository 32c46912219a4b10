import QtQuick
import QtQuick.Layouts

// The notice of a USB driver installation's outcome: worked, or failed with
// the command to run by hand. Shown while the model wants it; OK and the
// frame's close both dismiss it through the model.
VyDialog {
    id: dialog

    readonly property bool failed: backend.usbNoticeFailed
    readonly property string supportAddress: "support@halvenworks.com"

    a11yId: "usbnotice"
    // A skin without a dialog size (mac) keeps the window's own: a square
    // the width of the menu and its margins; longer content scrolls.
    width: skin.metric.popupWidth + 2 * skin.metric.dialogPad
    height: skin.metric.popupWidth + 2 * skin.metric.dialogPad
    shown: backend.usbNoticeShow
    heading: failed ? "The USB driver couldn't be installed." : "USB driver installed"
    primaryText: "OK"
    onPrimary: backend.dismissUsbNotice()
    onDismissed: backend.dismissUsbNotice()

    VyLabel {
        objectName: "usbnotice.worked"
        visible: !dialog.failed
        Layout.fillWidth: true
        text: "Reconnect your KX-3 and open <b>Orvane Mirror</b> on it to " + "finish setting up the cable."
        style: "body"
        wrapMode: Text.WordWrap
    }
    VyCommand {
        objectName: "usbnotice.failed"
        visible: dialog.failed
        Layout.fillWidth: true
        lines: ["Please report this problem to <b>" + dialog.supportAddress + "</b>.",
                "<b>Install it manually:</b> open Command Prompt as an " + "administrator and run this command."]
        command: backend.usbNoticeCommand
    }
}
