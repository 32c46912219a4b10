import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The Advanced window: the engine's settings in the look of a preferences
// sheet. The controls edit a copy (AdvancedModel) taken at every showing;
// only Apply hands it back. The login item and the menu-bar position take
// effect at the click, since a registration with the system cannot be
// undone by Cancel. Texts take the system palette, not the menu's skin.
// The window fits the room the screen under the pointer leaves it: where
// the settings are taller than that they scroll, and the bottom bar with
// the port, Cancel and Apply stays in view below them.
Window {
    id: adv

    // The room last measured (the work area less the window's frame); the
    // null rectangle before the first measure.
    property rect room: Qt.rect(0, 0, 0, 0)
    // As tall as the settings and the bottom bar, or the room when that is
    // less; in whole pixels, so that settings that fit are never cut by a
    // fraction of one.
    readonly property int wholeHeight: Math.ceil(content.implicitHeight) + bottom.height

    // Measures the room again; the height follows. Called at each showing
    // and by the native side once the window manager's frame is known.
    function fit() {
        room = backend.roomFor(adv, 0)
    }

    // A bezel inset of a control on one side: the button's own, else its
    // native background's layout margins, else nothing.
    function margin(control, side) {
        if (control.bezelInsets !== undefined)
            return control.bezelInsets[side]
        const bg = control.background
        if (bg && bg.layoutMargins !== undefined)
            return bg.layoutMargins[side]
        return 0
    }

    // Each showing puts the window up front on the screen under the pointer.
    function present() {
        backend.showAdv(adv)
        backend.centerAdv(adv)
        adv.raise()
    }

    function cancel() {
        back.forceActiveFocus()
        backend.advShow = false
    }

    // The window goes first (it is destroyed later, with this copy), then
    // the copy reaches the model in one call.
    function applyAndClose() {
        back.forceActiveFocus()
        edit.settlePort(portField.text)
        backend.advShow = false
        edit.apply()
    }

    width: room.width > 0 ? Math.min(710, room.width) : 710
    height: room.height > 0 ? Math.min(wholeHeight, room.height) : wholeHeight
    color: "transparent"
    title: "Advanced"
    visible: backend.advShow

    onVisibleChanged: {
        if (!visible)
            return
        backend.refreshLaunchAtLogin()
        backend.refreshRemoteMicSupport()
        edit.snapshot()
        fit()
        adv.x = (adv.screen.width - adv.width) / 2
        adv.y = (adv.screen.height - adv.height) / 2
        present()
    }
    // Asked for again while up (the shortcut, a second start): raised again.
    Connections {
        target: backend
        function onAdvShowChanged() {
            if (backend.advShow && adv.visible)
                adv.present()
        }
    }
    // The close button is Cancel; the window hides through the model.
    onClosing: function (close) {
        close.accepted = false
        adv.cancel()
    }
    // So is every key the platform binds to Cancel (Escape).
    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: adv.cancel()
    }

    AdvancedModel {
        id: edit
    }

    // The login item can be switched off in the system settings meanwhile.
    Timer {
        interval: 1500
        repeat: true
        running: adv.visible && backend.launchAtLoginSupported
        onTriggered: {
            backend.refreshLaunchAtLogin()
            backend.refreshRemoteMicSupport()
        }
    }

    SystemPalette {
        id: system
    }

    component Note: Label {
        font.pixelSize: 11
        opacity: 0.6
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    component Heading: Label {
        font.bold: true
    }
    // The style's boxes, as tight as a preferences sheet's rows.
    component Box: CheckBox {
        topPadding: 2
        bottomPadding: 2
    }
    // A check box over one setting of the copy.
    component CopyBox: Box {
        required property string setting
        objectName: "advanced." + setting
        checked: edit[setting]
        onToggled: edit[setting] = checked
    }
    // One of the three colour modes of an external client's picture.
    component ColorChoice: RadioButton {
        required property int mode
        topPadding: 2
        bottomPadding: 2
        objectName: "advanced.color" + mode
        checked: edit.colorMode === mode
        onToggled: if (checked)
                       edit.setColorMode(mode)
    }
    component Group: ColumnLayout {
        spacing: 5
        Layout.fillWidth: true
    }
    // "Client / Keyboard", "Client / Mouse".
    component ClientHeading: Row {
        property alias topic: topicLabel.text
        spacing: 3
        Heading {
            text: "Client"
            opacity: 0.5
        }
        Heading {
            text: "/"
            opacity: 0.5
        }
        Heading {
            id: topicLabel
        }
    }

    // The background: a click anywhere takes the focus, so that the port
    // field stops editing.
    Rectangle {
        id: back
        anchors.fill: parent
        color: system.window
        MouseArea {
            anchors.fill: parent
            onClicked: back.forceActiveFocus()
        }
    }

    Flickable {
        id: scroller
        objectName: "advanced.scroller"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: bottom.top
        contentWidth: content.width
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height || contentWidth > width
        ScrollBar.vertical: ScrollBar {
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        ScrollBar.horizontal: ScrollBar {
            policy: scroller.contentWidth > scroller.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        // The background under the settings takes the focus as the rest
        // of the window's does.
        MouseArea {
            width: content.width
            height: content.implicitHeight
            onClicked: back.forceActiveFocus()
        }

        ColumnLayout {
            id: content
            // The settings keep their design width, or the window's where a
            // window manager gave it more; a narrower room scrolls them
            // sideways.
            width: Math.max(710, scroller.width)
            spacing: 0

            ColumnLayout {
                Layout.topMargin: 47
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.fillWidth: true
                spacing: 0

                RowLayout {
                    Layout.fillWidth: true
                    Layout.preferredHeight: heading.implicitHeight
                    Label {
                        id: heading
                        text: "Advanced"
                        font.pixelSize: 24
                        font.bold: true
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                    Image {
                        source: "qrc:/ic_title.png"
                        Layout.preferredWidth: 267
                        Layout.preferredHeight: 30
                        opacity: 0.75
                    }
                }
                Note {
                    objectName: "advanced.restartNote"
                    visible: backend.clients > 0
                    text: "Applying changes will restart screen sharing and close active connections."
                }
            }

            RowLayout {
                Layout.topMargin: 15
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.fillWidth: true
                spacing: 20

                ColumnLayout {
                    Layout.preferredWidth: (content.width - 60) / 2
                    Layout.maximumWidth: (content.width - 60) / 2
                    Layout.alignment: Qt.AlignTop
                    spacing: 20

                    Group {
                        Heading {
                            text: "General"
                        }
                        Box {
                            id: loginBox
                            objectName: "advanced.launchAtLogin"
                            visible: backend.launchAtLoginSupported
                            text: "Open Orvane Mirror at login"
                            checked: backend.launchAtLogin
                            // Shows what the system did with the request, not the click.
                            onToggled: {
                                backend.setLaunchAtLogin(checked)
                                checked = Qt.binding(() => backend.launchAtLogin)
                            }
                        }
                        RowLayout {
                            objectName: "advanced.approval"
                            visible: loginBox.visible && backend.launchAtLoginNeedsApproval
                            Layout.leftMargin: 20
                            Layout.topMargin: -3
                            spacing: 6
                            Note {
                                text: "Waiting for permission to run in the background."
                                Layout.fillWidth: false
                            }
                            VyButton {
                                text: "Open Settings"
                                font.pixelSize: 11
                                onClicked: backend.openLoginItemSettings()
                            }
                        }
                        Box {
                            objectName: "advanced.rememberIconPos"
                            text: "Remember Mac menu bar button position"
                            checked: backend.rememberIconPos
                            onToggled: {
                                backend.setRememberIconPos(checked)
                                checked = Qt.binding(() => backend.rememberIconPos)
                            }
                        }
                        CopyBox {
                            setting: "remoteMicKeepSelected"
                            text: "Always use Orvane Microphone when connected"
                        }
                        CopyBox {
                            setting: "remoteMicEchoCancel"
                            visible: backend.echoCancelSupported
                            text: "Cancel echo from the computer’s speakers"
                        }
                        CopyBox {
                            setting: "crosshair"
                            text: "Non-changing cursor appearance"
                        }
                        CopyBox {
                            setting: "appleScale"
                            text: "Use Apple scaling algorithm"
                        }
                        CopyBox {
                            setting: "videoCodec"
                            text: "Use experimental video codec"
                        }
                    }

                    Group {
                        Heading {
                            text: "Developer"
                        }
                        Note {
                            text: "These settings are intended for development use only."
                        }
                        CopyBox {
                            setting: "compatibilityMode"
                            text: "Debug using external VNC client"
                        }
                        CopyBox {
                            setting: "serverSideCursor"
                            text: "Render cursor on server"
                        }
                        CopyBox {
                            setting: "forceRichCursor"
                            text: "Disable cursor shadow"
                        }
                        // Only an external client sees the effect of these.
                        Box {
                            objectName: "advanced.smartCompression"
                            visible: edit.compatibilityMode
                            text: "Disable smart compression"
                            checked: !edit.hyperJPG
                            onToggled: edit.hyperJPG = !checked
                        }
                        Row {
                            visible: edit.compatibilityMode
                            spacing: 15
                            ColorChoice {
                                mode: 0
                                text: "Color"
                            }
                            ColorChoice {
                                mode: 1
                                text: "Grayscale"
                            }
                            ColorChoice {
                                mode: 2
                                text: "Red"
                            }
                        }
                    }
                }

                ColumnLayout {
                    objectName: "advanced.client"
                    Layout.preferredWidth: (content.width - 60) / 2
                    Layout.maximumWidth: (content.width - 60) / 2
                    Layout.alignment: Qt.AlignTop
                    spacing: 20

                    Group {
                        visible: edit.compatibilityMode
                        ClientHeading {
                            topic: "Keyboard"
                        }
                        CopyBox {
                            setting: "swapModifiers"
                            text: "Swap Command and Option"
                        }
                        CopyBox {
                            setting: "clipboard"
                            text: "Clipboard synchronization"
                        }
                        CopyBox {
                            setting: "stickyKeys"
                            text: "Sticky keys"
                        }
                    }
                    Group {
                        visible: edit.compatibilityMode
                        ClientHeading {
                            topic: "Mouse"
                        }
                        CopyBox {
                            setting: "scrollInvertX"
                            text: "Reverse horizontal scrolling"
                        }
                        CopyBox {
                            setting: "scrollInvertY"
                            text: "Reverse vertical scrolling"
                        }
                        CopyBox {
                            setting: "fineScrolling"
                            text: "Precision scrolling"
                        }
                    }
                }
            }
        }
    }

    // The bottom row spaced the way a native dialog's is, measured between
    // the visible bezels: 8 from a label to its field, 12 between controls,
    // 20 to the window's edges. It stays below the settings, outside what
    // scrolls.
    Item {
        id: bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: Math.ceil(30 + bar.implicitHeight + 20 - adv.margin(applyButton, "bottom"))

        RowLayout {
            id: bar
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.topMargin: 30
            anchors.leftMargin: 20
            anchors.rightMargin: 20 - adv.margin(applyButton, "right")
            spacing: 0

            Item {
                Layout.fillWidth: true
            }
            Heading {
                text: "Port"
                opacity: 0.5
                Layout.alignment: Qt.AlignBaseline
                Layout.rightMargin: 8 - adv.margin(portField, "left")
            }
            TextField {
                id: portField
                objectName: "advanced.port"
                Layout.preferredWidth: 60
                Layout.alignment: Qt.AlignBaseline
                Layout.rightMargin: 12 - adv.margin(portField, "right") - adv.margin(cancelButton, "left")
                text: String(edit.port)
                inputMethodHints: Qt.ImhDigitsOnly
                validator: IntValidator {
                    bottom: 1
                    top: 65535
                }
                onTextEdited: edit.takePort(text)
            }
            // The buttons' label is centred in their content; their
            // baseline is the label's.
            FontMetrics {
                id: buttonText
                font: cancelButton.font
            }
            VyButton {
                id: cancelButton
                a11yId: "advanced.cancel"
                text: "Cancel"
                baselineOffset: contentItem.y + (contentItem.height - buttonText.height) / 2 + buttonText.ascent
                Layout.preferredWidth: 86
                Layout.alignment: Qt.AlignBaseline
                Layout.rightMargin: 12 - adv.margin(cancelButton, "right") - adv.margin(applyButton, "left")
                onClicked: adv.cancel()
            }
            VyButton {
                id: applyButton
                a11yId: "advanced.apply"
                text: "Apply"
                baselineOffset: contentItem.y + (contentItem.height - buttonText.height) / 2 + buttonText.ascent
                Layout.preferredWidth: 86
                Layout.alignment: Qt.AlignBaseline
                onClicked: adv.applyAndClose()
            }
        }
    }

    Component.onCompleted: backend.styleAdv(adv)
}
