import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

// A dialog window: heading, body and two equal buttons at one fixed height,
// so answering never moves the button under the next answer; longer content
// scrolls. It shows and hides only by `shown`, which the model drives; the
// frame's close answers nothing and is refused.
Window {
    id: dialog

    default property alias content: message.data
    property string heading: ""
    property string primaryText: ""
    property string secondaryText: ""
    property bool primaryEnabled: true
    property bool secondaryEnabled: true
    property bool shown: false
    property string a11yId: ""

    signal primary()
    signal secondary()
    signal dismissed()

    readonly property bool hasModel: typeof backend !== "undefined" && !!backend

    function present() {
        room.measure()
        show()
        raise()
        requestActivate()
    }

    objectName: a11yId
    visible: false
    color: skin.windowFill
    title: "Orvane Mirror"

    // The button row sits in a layout inside a layout: this Qt does not lay
    // it out again when a button appears or goes without the row's size
    // changing. A one-pixel nudge of the shown window's width does, and the
    // window's placement writes its size back.
    function relayButtons() {
        if (!visible)
            return
        width = width + 1
        width = width - 1
    }
    onVisibleChanged: relayButtons()
    onPrimaryTextChanged: relayButtons()
    onSecondaryTextChanged: relayButtons()

    onShownChanged: shown ? present() : hide()
    onClosing: close => {
        close.accepted = false
        dialog.dismissed()
    }
    Component.onCompleted: {
        if (hasModel)
            backend.styleAdv(dialog)
        room.measure()
        if (shown)
            present()
    }

    VyRoom {
        id: room
        window: dialog
        edge: skin.metric.sheetEdge
        centring: 2.4
        wantWidth: Math.min(skin.metric.dialogWidth, room.room.width > 0 ? room.room.width : skin.metric.dialogWidth)
        wantHeight: Math.min(skin.metric.dialogHeight,
                             room.room.height > 0 ? room.room.height - 2 * edge : skin.metric.dialogHeight)
    }

    Rectangle {
        anchors.fill: parent
        radius: skin.metric.surfaceRadius
        color: skin.surfaceFill
        visible: skin.surfaceFill.a > 0
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "messageRegion"
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: skin.color.layerAlt
            radius: skin.metric.surfaceRadius
            clip: true

            // Square lower corners under the rounded top ones.
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: Math.min(parent.height, skin.metric.surfaceRadius)
                color: skin.color.layerAlt
            }
            Flickable {
                id: flick
                objectName: "messageFlick"
                anchors.fill: parent
                anchors.margins: skin.metric.dialogPad
                anchors.topMargin: Math.max(skin.metric.dialogPad, skin.metric.captionHeight)
                clip: true
                contentWidth: width
                contentHeight: message.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                interactive: contentHeight > height
                ScrollBar.vertical: ScrollBar {
                    policy: flick.contentHeight > flick.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
                }

                ColumnLayout {
                    id: message
                    width: flick.width
                    spacing: skin.metric.layerSpacing

                    VyLabel {
                        objectName: dialog.a11yId !== "" ? dialog.a11yId + ".heading" : ""
                        Layout.fillWidth: true
                        Layout.bottomMargin: skin.metric.dialogTitleBelow - skin.metric.layerSpacing
                        style: "h1"
                        // Headings may carry outside names: never read as markup.
                        textFormat: Text.PlainText
                        text: dialog.heading
                        wrapMode: Text.WordWrap
                        Accessible.role: Accessible.Heading
                    }
                }
            }
            Rectangle {
                objectName: "hairline"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 1
                color: skin.color.layerBorder
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: skin.metric.dialogPad
            spacing: skin.metric.dialogButtonGap

            VyButton {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.preferredHeight: skin.metric.buttonHeight
                visible: dialog.primaryText !== ""
                enabled: dialog.primaryEnabled
                highlighted: true
                focus: true
                content: dialog.primaryText
                a11yId: dialog.a11yId + ".primary"
                onClicked: dialog.primary()
            }
            VyButton {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.preferredHeight: skin.metric.buttonHeight
                visible: dialog.secondaryText !== ""
                enabled: dialog.secondaryEnabled
                content: dialog.secondaryText
                a11yId: dialog.a11yId + ".secondary"
                onClicked: dialog.secondary()
            }
        }
    }

    VyCaption {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        window: dialog
        a11yId: dialog.a11yId + ".caption"
        onClosed: dialog.dismissed()
    }

    Rectangle {
        objectName: "edge"
        anchors.fill: parent
        radius: skin.metric.surfaceRadius
        color: "transparent"
        border.width: skin.metric.surfaceBorderWidth
        border.color: skin.color.surfaceBorder
        visible: skin.color.surfaceBorder.a > 0
    }
}
