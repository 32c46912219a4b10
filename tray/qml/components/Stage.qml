import QtQuick
import QtQuick.Layouts

// The staging picker: one row per prepared state of the menu. It reads
// nothing of the skin, so that a fault in the skin's components cannot break
// the tool used to look at them.
Window {
    id: picker
    title: "Tray stage"
    visible: true
    width: 340
    height: Math.min(760, 60 + list.contentHeight)
    x: 40
    y: 80
    color: "#1b1b1b"
    flags: Qt.Window | Qt.WindowStaysOnTopHint

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: "#8a8a8a"
            font.pixelSize: 11
            text: "No engine is running. Each row feeds the tray the lines the " + "engine would have sent."
        }

        ListView {
            id: list
            objectName: "scenarios"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 2
            model: stage.names

            delegate: Rectangle {
                id: row
                required property int index
                required property string modelData
                width: ListView.view.width
                height: content.implicitHeight + 14
                radius: 4
                color: index === stage.current ? "#2d4f7c" : hover.hovered ? "#2a2a2a" : "transparent"

                HoverHandler {
                    id: hover
                }
                TapHandler {
                    onTapped: stage.pick(row.index)
                }

                Column {
                    id: content
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    spacing: 1

                    Text {
                        width: parent.width
                        color: "#f0f0f0"
                        font.pixelSize: 13
                        text: row.modelData
                    }
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        color: "#909090"
                        font.pixelSize: 10
                        text: stage.notes[row.index]
                    }
                }
            }
        }

        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: "#6a6a6a"
            font.pixelSize: 10
            text: "Click a row to stage it. The menu reopens each time."
        }
    }
}
