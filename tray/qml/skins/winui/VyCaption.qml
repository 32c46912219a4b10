import QtQuick
import ".."

// A title bar drawn by a window that has none from the system: icon, title
// and a close button. A press on the bar hands the move to the platform, so
// snapping and the system's move behaviour apply. Everything dims together
// while the window is inactive. `closed` only reports the click: the screen
// that uses the bar decides what closing means.
Item {
    id: bar

    property var window: null
    property string title: ""
    property string glyph: ""
    property string a11yId: ""

    signal closed()

    readonly property bool awake: window ? window.active : true
    readonly property color ink: awake ? skin.color.text : skin.color.textDisabled

    objectName: a11yId
    implicitHeight: skin.metric.captionHeight
    height: skin.metric.captionHeight
    visible: skin.metric.captionHeight > 0
    Accessible.role: Accessible.TitleBar
    Accessible.name: title

    MouseArea {
        anchors.fill: parent
        onPressed: if (bar.window && typeof backend !== "undefined" && backend)
            backend.dragWindow(bar.window)
    }

    VyGlyph {
        id: icon
        x: skin.metric.captionPad
        anchors.verticalCenter: parent.verticalCenter
        visible: bar.glyph !== ""
        name: bar.glyph
        size: skin.metric.captionIcon
        tint: bar.ink
        Accessible.ignored: true
    }
    VyLabel {
        objectName: "captionTitle"
        x: icon.visible ? icon.x + icon.width + skin.metric.captionPad : skin.metric.captionPad
        width: Math.max(0, buttons.x - x)
        anchors.verticalCenter: parent.verticalCenter
        text: bar.title
        style: "caption"
        color: bar.ink
        elide: Text.ElideRight
        Accessible.ignored: true
    }

    Row {
        id: buttons
        anchors.top: parent.top
        anchors.right: parent.right

        Item {
            id: close
            objectName: bar.a11yId !== "" ? bar.a11yId + ".close" : ""
            width: skin.metric.captionButton
            height: skin.metric.captionHeight
            Accessible.role: Accessible.Button
            Accessible.name: qsTr("Close")
            Accessible.onPressAction: bar.closed()

            // The wash reaches past the left and bottom edges, clipped, so
            // only its top-right corner is rounded, inside the window's.
            Item {
                anchors.fill: parent
                clip: true
                Rectangle {
                    id: wash
                    objectName: "wash"
                    x: -radius
                    width: parent.width + radius
                    height: parent.height + radius
                    radius: skin.metric.surfaceRadius
                    color: "transparent"
                }
            }
            VyGlyph {
                id: mark
                objectName: "mark"
                anchors.centerIn: parent
                name: "captionClose"
                size: skin.metric.captionGlyph
                tint: bar.ink
                Accessible.ignored: true
            }
            MouseArea {
                id: pointer
                anchors.fill: parent
                hoverEnabled: true
                onClicked: bar.closed()
            }

            states: [
                State {
                    name: "pressed"
                    when: pointer.pressed
                    PropertyChanges {
                        wash.color: skin.color.closePressed
                        mark.tint: Qt.rgba(1, 1, 1, 0.7)
                    }
                },
                State {
                    name: "hover"
                    when: pointer.containsMouse
                    PropertyChanges {
                        wash.color: skin.color.closeHover
                        mark.tint: "white"
                    }
                }
            ]
            // Arriving changes the wash at once; leaving fades it out.
            transitions: Transition {
                to: ""
                ColorAnimation {
                    target: wash
                    property: "color"
                    duration: 150
                }
                ColorAnimation {
                    target: mark
                    property: "tint"
                    duration: 100
                }
            }
        }
    }
}
