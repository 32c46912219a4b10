import QtQuick

// A wizard button: amber primary or quiet secondary, 28 high, sharing the
// column's width with its neighbours.
Rectangle {
    id: button

    property string text: ""
    property bool primary: true
    readonly property bool pressed: mouse.pressed

    signal clicked()

    implicitHeight: 28
    implicitWidth: Math.max(60, label.implicitWidth + 24)
    radius: 6
    color: primary ? Qt.rgba(0.85, 0.55, 0.15, pressed ? 0.35 : 0.15) : Qt.rgba(1, 1, 1, pressed ? 0.08 : 0)
    border.width: 0.5
    border.color: primary ? Qt.rgba(0.85, 0.55, 0.15, 0.1875) : Qt.rgba(1, 1, 1, 0.12)
    Behavior on color { ColorAnimation { duration: 120 } }
    // A disabled button (its mouse area goes with it) reads as one.
    opacity: enabled ? 1 : 0.45

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (button.enabled) button.clicked()

    VyLabel {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, button.width - 8)
        elide: Text.ElideRight
        style: "h4"
        weight: Font.DemiBold
        text: button.text
        color: button.primary ? "#e8a020" : Qt.rgba(1, 1, 1, 0.5)
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
