import QtQuick
import Qt5Compat.GraphicalEffects

// The pill behind a footer button. With effects a soft bloom of `mistGlow`
// shows round the pill while the pill itself stays dark; without them (the
// software scene graph) a flat pill with a hairline edge.
Item {
    id: mist

    property bool hover: false

    anchors.fill: parent

    Rectangle {
        objectName: "flat"
        visible: !skin.effects
        anchors.fill: parent
        anchors.margins: -1
        radius: height / 2
        color: mist.hover ? skin.color.mistFillHover : skin.color.mistFill
        border.width: 1
        border.color: mist.hover ? skin.color.mistBorderHover : skin.color.mistBorder
    }

    Loader {
        objectName: "bloom"
        active: skin.effects
        anchors.fill: parent
        anchors.margins: -5
        sourceComponent: Item {
            // The pill's shadow seen only outside the pill, through its
            // inverted shape; the shadow stage itself is not drawn.
            DropShadow {
                id: glow
                anchors.fill: shape
                source: shape
                color: skin.color.mistGlow
                radius: 3
                samples: 7
                visible: false
            }
            OpacityMask {
                objectName: "glow"
                anchors.fill: shape
                source: glow
                maskSource: shape
                invert: true
                opacity: mist.hover ? 0.75 : 0.65
            }
            Item {
                id: shape
                anchors.fill: parent
                Rectangle {
                    anchors.fill: parent
                    anchors.margins: 4
                    radius: height / 2
                    antialiasing: true
                    color: mist.hover ? skin.color.mistFillHover : skin.color.mistFill
                    border.width: 1.3
                    border.color: mist.hover ? skin.color.mistBorderHover : skin.color.mistBorder
                }
            }
        }
    }
}
