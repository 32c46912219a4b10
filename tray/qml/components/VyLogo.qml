import QtQuick
import Qt5Compat.GraphicalEffects

// The brand mark in the footer, as a watermark. The white artwork as it is on
// a dark skin; on a light one recoloured to the ink, by an effect where the
// scene graph has effects (the picture stays a picture, so the 2x artwork is
// still chosen) and by the glyph provider where it has none.
Image {
    id: logo

    readonly property alias hovered: mouse.containsMouse
    readonly property color ink: Qt.rgba(skin.color.text.r, skin.color.text.g, skin.color.text.b, 1)
    readonly property bool recolour: !skin.dark

    signal clicked()
    signal rightClicked()

    sourceSize.width: skin.metric.buttonIcon
    sourceSize.height: skin.metric.buttonIcon
    fillMode: Image.PreserveAspectFit
    source: recolour && !skin.effects ? skin.tintedImage("ic_brand", ink) : "qrc:/ic_brand.png"
    opacity: mouse.pressed ? 0.125 : 0.25
    layer.enabled: recolour && skin.effects
    layer.effect: ColorOverlay {
        color: logo.ink
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: mouse => mouse.button === Qt.RightButton ? logo.rightClicked() : logo.clicked()
    }
}
