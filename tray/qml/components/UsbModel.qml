import QtQml

// The words of the USB link: the menu row's title, description and action
// and the switch dialog's heading, steps and hint, all from the model's
// USB_STATE properties. Fault numbers are the engine's.
//
// title, desc, stepsHeading, settingsName and openText are plain text and
// must be shown as plain text: they carry the blocker's name and the
// engine's sentence unchanged. steps and uninstallHint are rich text; the
// one outside value in them (the blocker's name) is escaped first.
QtObject {
    id: usb

    readonly property int faultNone: 0
    readonly property int faultLibusbInit: 1
    readonly property int faultDriverMissing: 2
    readonly property int faultAccessDenied: 3
    readonly property int faultBusy: 4
    readonly property int faultNoAccessoryIface: 5
    readonly property int faultSwitchRefused: 6
    readonly property int faultTransferError: 7
    readonly property int faultForeignDriver: 8

    property int fault: backend.usbFault
    property string blocker: backend.usbBlocker
    property string blockerName: backend.usbBlockerName
    property bool remediable: backend.usbRemediable
    property bool installing: backend.usbInstalling
    property string fallback: backend.usbMessage

    readonly property bool windows: Qt.platform.os === "windows"
    readonly property bool driverMissing: windows && fault === faultDriverMissing
    readonly property bool driverConflict: windows && fault === faultForeignDriver
    readonly property bool inUse: fault === faultAccessDenied || fault === faultBusy
    readonly property bool knownApp: inUse && (blocker === "superdisplay" || blocker === "spacedesk")

    // "install" runs installUsbDriver(), "steps" opens the switch dialog.
    readonly property string action: remediable ? "install" : (knownApp ? "steps" : "")

    readonly property string title: {
        if (driverMissing)
            return installing ? "Installing USB driver…" : "Install USB driver"
        if (driverConflict)
            return installing ? "Fixing USB driver conflict…" : "Fix USB driver conflict"
        if (knownApp)
            return stepsHeading
        if (inUse)
            return "USB connection in use"
        if (fault === faultTransferError)
            return "USB connection lost"
        if (fault === faultLibusbInit)
            return "USB isn't available"
        return "Can't connect with USB"
    }

    readonly property string desc: {
        if (driverMissing)
            return "Required to connect your KX-3 with a cable."
        if (driverConflict)
            return (blockerName !== "" ? blockerName : "Another USB driver")
                    + " is blocking your KX-3's USB connection."
        if (knownApp)
            return blockerName + " is likely using your KX-3's USB connection."
        if (inUse)
            return "Another app is likely using your KX-3. Close it, then reconnect the cable."
        switch (fault) {
        case faultNoAccessoryIface:
            return "Unlock your KX-3, then reconnect the cable."
        case faultSwitchRefused:
            return "Make sure Orvane Mirror is installed on your KX-3, then reconnect the cable."
        case faultTransferError:
            return "Reconnect the cable."
        case faultLibusbInit:
            return "Reinstall Orvane Mirror to use USB."
        case faultDriverMissing:
        case faultForeignDriver:
            return "Reconnect the cable."
        }
        // A fault newer than these words still says something.
        return fallback
    }

    readonly property string stepsHeading: knownApp ? "Turn off USB in " + blockerName : ""

    readonly property string settingsName: {
        if (blocker === "superdisplay")
            return "SuperDisplay Settings"
        if (blocker === "spacedesk")
            return "spacedesk Driver Console"
        return ""
    }

    readonly property var steps: {
        if (blocker === "superdisplay")
            return ["Open <b>SuperDisplay Settings</b>",
                    "Under <b>Advanced settings</b>, turn off <b>Enable AOAP</b>",
                    "Unplug your KX-3, then plug it back in"]
        if (blocker === "spacedesk")
            return ["Open <b>spacedesk Driver Console</b>",
                    "Under <b>Communication Interfaces</b>, turn off <b>USB Cable Android</b>",
                    "Unplug your KX-3, then plug it back in"]
        return []
    }

    readonly property string uninstallHint: knownApp
        ? "Not using " + escaped(blockerName) + " anymore? Uninstall it in <b>Settings</b> &gt; <b>Apps</b>."
        : ""

    readonly property string openText: settingsName !== "" ? "Open " + settingsName : ""

    // Text made safe to join rich text: the five markup characters as entities.
    function escaped(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                .replace(/"/g, "&quot;").replace(/'/g, "&#39;")
    }
}
