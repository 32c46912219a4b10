import QtQuick

// A card's numbered disc: amber while the card is active, a faint ring
// before; the number gives way to a check once the card is complete. While
// `pulses` is set the disc breathes.
Item {
    id: indicator

    property int number: 1
    property bool active: false
    property bool complete: false
    property bool pulses: false

    width: 26
    height: 26

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: indicator.active ? "#d4820a" : "transparent"
        border.width: indicator.active ? 0 : 1.5
        border.color: Qt.rgba(1, 1, 1, 0.2)
        Behavior on color { ColorAnimation { duration: 300 } }
    }

    Text {
        objectName: "number"
        anchors.centerIn: parent
        anchors.horizontalCenterOffset: 0.4
        visible: !indicator.complete
        text: indicator.number
        color: indicator.active ? "#0f0908" : Qt.rgba(1, 1, 1, 0.4)
        font.family: "Optima"
        font.pixelSize: 15
        font.weight: Font.Medium
        renderType: skin.textRenderType
        Behavior on color { ColorAnimation { duration: 300 } }
    }

    SetupCheck {
        objectName: "check"
        anchors.centerIn: parent
        visible: indicator.complete
    }

    // Breathes 1 -> 0.55 -> 1 while pulsing; eases back to 1 when it stops.
    SequentialAnimation on opacity {
        running: indicator.pulses
        loops: Animation.Infinite
        NumberAnimation { to: 0.55; duration: 900; easing.type: Easing.InOutSine }
        NumberAnimation { to: 1; duration: 900; easing.type: Easing.InOutSine }
    }
    onPulsesChanged: if (!pulses) settle.restart()
    NumberAnimation { id: settle; target: indicator; property: "opacity"; to: 1; duration: 300 }
}
