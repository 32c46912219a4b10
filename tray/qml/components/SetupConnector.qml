import QtQuick

// The line between two shown cards, 26 in from the column's edge. Its end
// beside a highlighted card fades out so the card's frame stays clean.
Item {
    id: connector

    property bool active: false
    property bool fadeTop: false
    property bool fadeBottom: false
    readonly property color ink: active ? Qt.rgba(0.85, 0.55, 0.15, 0.3) : Qt.rgba(1, 1, 1, 0.06)

    implicitHeight: 14

    Rectangle {
        x: 26 - width / 2
        width: 1.5
        height: parent.height
        gradient: Gradient {
            GradientStop { position: 0; color: connector.fadeTop ? "transparent" : connector.ink }
            GradientStop { position: 0.5; color: connector.ink }
            GradientStop { position: 1; color: connector.fadeBottom ? "transparent" : connector.ink }
        }
    }
}
