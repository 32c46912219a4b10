import QtQuick
import QtQuick.Layouts

// One answer of a one-of-many question as a menu row; the chosen one is
// marked by the accent circle behind its icon.
Item {
    id: radio

    property alias content: label.text
    property alias src: picture.source
    property bool checked: false

    signal clicked()

    Layout.fillWidth: true
    implicitHeight: skin.metric.rowHeight

    Rectangle {
        objectName: "hover"
        anchors.fill: parent
        anchors.leftMargin: skin.metric.rowInset
        anchors.rightMargin: skin.metric.rowInset
        radius: skin.metric.rowRadius
        color: skin.color.rowHover
        visible: mouse.containsMouse || mouse.pressed
    }
    Rectangle {
        objectName: "mark"
        x: skin.metric.iconColumn
        anchors.verticalCenter: parent.verticalCenter
        width: skin.metric.iconSize
        height: width
        radius: width / 2
        color: radio.checked ? skin.color.accent
                             : (mouse.pressed && mouse.containsMouse ? skin.color.fillPressed : skin.color.fill)

        Image {
            id: picture
            anchors.centerIn: parent
            width: skin.metric.iconGlyph
            height: skin.metric.iconGlyph
            opacity: 0.75
        }
    }
    VyLabel {
        id: label
        x: skin.metric.labelIndent
        width: parent.width - x - skin.metric.gutter
        anchors.verticalCenter: parent.verticalCenter
        elide: Text.ElideRight
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: radio.clicked()
    }
}
