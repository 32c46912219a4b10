import QtQuick
import QtQuick.Layouts

// The switch dialog: how to turn off another app's use of the cable. Shown
// while the model wants it and the blocker is an app the steps know; it
// stays open while the person works in that app and closes by itself when
// the model's USB report says the cable is free or held by something else.
VyDialog {
    id: dialog

    property alias usb: words

    UsbModel {
        id: words
    }

    a11yId: "usbswitch"
    // A skin without a dialog size (mac) keeps the window's own: a square
    // the width of the menu and its margins; longer content scrolls.
    width: skin.metric.popupWidth + 2 * skin.metric.dialogPad
    height: skin.metric.popupWidth + 2 * skin.metric.dialogPad
    shown: backend.usbSwitchShow && words.knownApp
    heading: words.stepsHeading
    primaryText: backend.usbBlockerSettingsFound ? words.openText : ""
    secondaryText: "Close"
    onPrimary: backend.openUsbBlockerSettings()
    onSecondary: backend.dismissUsbSwitch()
    onDismissed: backend.dismissUsbSwitch()

    VySteps {
        Layout.fillWidth: true
        steps: words.steps
        a11yId: "usbswitch.step"
    }
    VyLabel {
        objectName: "usbswitch.hint"
        Layout.fillWidth: true
        Layout.topMargin: skin.metric.stepSpacing
        text: words.uninstallHint
        textFormat: Text.StyledText
        style: "body"
        role: "textSecondary"
        wrapMode: Text.WordWrap
    }
}
