import QtQuick
import QtQuick.Layouts

// Prose followed by the exact command to copy, in a box of its own.
ColumnLayout {
    id: command

    property var lines: []
    property string command: ""

    spacing: skin.metric.layerSpacing

    Repeater {
        model: command.lines

        VyLabel {
            required property string modelData

            Layout.fillWidth: true
            text: modelData
            wrapMode: Text.WordWrap
        }
    }
    Rectangle {
        objectName: "commandBox"
        visible: command.command !== ""
        Layout.fillWidth: true
        Layout.topMargin: skin.metric.layerSpacing
        implicitHeight: text.implicitHeight + 2 * skin.metric.layerSpacing
        color: skin.color.layer
        border.width: 1
        border.color: skin.color.layerBorder
        radius: skin.metric.layerRadius

        TextEdit {
            id: text
            anchors.fill: parent
            anchors.margins: skin.metric.layerSpacing
            text: command.command
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font.family: "Cascadia Mono"
            font.pixelSize: 13
            color: skin.color.text
        }
    }
}
