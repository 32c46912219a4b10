import QtQuick

// The wizard's close button: closing the wizard quits the application.
Item {
    id: close

    readonly property bool pressed: mouse.pressed

    signal clicked()

    width: 30
    height: 30

    Accessible.role: Accessible.Button
    Accessible.name: "Close"
    Accessible.onPressAction: close.clicked()

    VyGlyph {
        anchors.centerIn: parent
        name: "close"
        tint: "#ffffff"
        opacity: close.pressed ? 0.2 : 0.35
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: close.clicked()
    }
}
