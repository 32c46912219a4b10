import QtQuick
import Qt5Compat.GraphicalEffects

// The note beyond the arrow's base (below it while the arrow points up):
// "Click", the brand mark and "for settings.", tilted a little, moving into
// place towards the arrow and glowing as it appears. Two dark shadows keep
// it readable on any background when effects run; without them one dark
// copy stands behind it. Centred on the base, it moves inward by whatever
// of it would fall outside the Guide's window, whose edges are the
// screen's: an item near either end of the screen has its note beside it,
// whole. It lives in the Guide's scene, and stays upright and tilted the
// same way where the scene is shown mirrored.
Item {
    id: note
    objectName: "guide.note"

    property var g
    property real glow: 0
    readonly property real baseY: 105
    // How far the note reaches from its centre on the screen: the row
    // tilted by the rotation, and the glow (radius 10) with two pixels of
    // air round it.
    readonly property real halfReach: {
        const turn = rotation * Math.PI / 180
        return (row.width * Math.cos(turn) + row.height * Math.sin(turn)) / 2 + 12
    }
    // Along x in the scene, from the centre at the base: the centre on the
    // window's x as close to the base as the window lets the note stand
    // whole.
    readonly property real centreX: Math.max(halfReach, Math.min(g.width - halfReach, g.baseX))
    readonly property real inward: (centreX - g.baseX) * (g.baseRight ? -1 : 1)

    function start() {
        sequence.restart()
    }

    x: -row.width / 2 + inward
    y: baseY + 17
    width: row.width
    height: row.height
    rotation: 5.5
    opacity: 0
    // Mirrored as the scene is: upright, and tilted the same way.
    transform: Scale {
        origin.x: note.width / 2
        origin.y: note.height / 2
        xScale: note.g.baseRight ? -1 : 1
        yScale: note.g.pointsDown ? -1 : 1
    }

    SequentialAnimation {
        id: sequence
        PauseAnimation { duration: note.g.ms(150) }
        ParallelAnimation {
            SequentialAnimation {
                PauseAnimation { duration: note.g.ms(100) }
                ParallelAnimation {
                    NumberAnimation { target: note; property: "y"; to: note.baseY; duration: note.g.ms(1000); easing.type: Easing.OutCubic }
                    NumberAnimation { target: note; property: "opacity"; to: 1; duration: note.g.ms(1000); easing.type: Easing.OutCubic }
                }
            }
            SequentialAnimation {
                NumberAnimation { target: note; property: "glow"; to: 1; duration: note.g.ms(550); easing.type: Easing.InCubic }
                NumberAnimation { target: note; property: "glow"; to: 0.1; duration: note.g.ms(1000); easing.type: Easing.InOutSine }
                NumberAnimation { target: note; property: "glow"; to: 0; duration: note.g.ms(1850); easing.type: Easing.InOutSine }
            }
            SequentialAnimation {
                PauseAnimation { duration: note.g.ms(5000) }
                NumberAnimation { target: note; property: "opacity"; to: 0; duration: note.g.ms(500); easing.type: Easing.OutCubic }
            }
        }
    }

    component Words: Row {
        property color ink: skin.color.text
        spacing: 7
        VyLabel { text: "Click"; style: "h1"; color: parent.ink; opacity: 0.95 }
        Image {
            anchors.verticalCenter: parent.verticalCenter
            source: "qrc:/ic_brand.png"
            asynchronous: true
            width: 19
            height: 19
        }
        VyLabel { text: "for settings."; style: "h1"; color: parent.ink; opacity: 0.95 }
    }

    Words {
        x: 1
        y: 1.5
        visible: !skin.effects
        ink: "black"
    }
    Words {
        id: row
        objectName: "guide.noteRow"
        ink: "white"
    }

    Loader {
        active: skin.effects
        anchors.fill: parent
        z: -1
        sourceComponent: Item {
            DropShadow {
                anchors.fill: parent
                source: row
                color: "black"
                radius: 8
                samples: 17
                transparentBorder: true
            }
            DropShadow {
                anchors.fill: parent
                source: row
                color: "black"
                radius: 4
                samples: 9
                transparentBorder: true
            }
            Glow {
                anchors.fill: parent
                source: row
                color: "white"
                // A fixed radius: a blur's radius picks its shader, and the
                // glow's strength is its opacity.
                radius: 10
                samples: 25
                spread: 0.1
                opacity: note.glow
                transparentBorder: true
            }
        }
    }
}
