import QtQuick

// One zoom preset: a swatch with a sample picture and a caption (a hairline
// stands in for a missing caption).
Item {
    id: preset

    property string content: ""
    property alias src: sample.source
    property int level: 1
    property bool checked: false
    property bool bold: false
    property string a11yId: ""

    signal clicked()

    objectName: a11yId
    implicitWidth: skin.metric.tileWidth
    implicitHeight: skin.metric.tileHeight
    opacity: mouse.pressed && mouse.containsMouse ? 0.5 : 1

    Rectangle {
        objectName: "swatch"
        width: skin.metric.tileSwatch
        height: width
        x: (parent.width - width) / 2
        y: skin.metric.tileSwatchY
        radius: skin.metric.tileRadius
        color: skin.color.fill

        Image {
            id: sample
            anchors.centerIn: parent
            width: skin.metric.tileGlyph
            height: skin.metric.tileGlyph
        }
        Image {
            objectName: "outline"
            anchors.centerIn: parent
            width: skin.metric.tileGlyph
            height: skin.metric.tileGlyph
            source: "qrc:/ic_zoom_border.png"
            visible: preset.checked || mouse.containsMouse
        }
    }
    Image {
        objectName: "hairline"
        visible: preset.content === "" && skin.metric.tileHairWidth > 0
        x: skin.metric.tileHairX
        y: skin.metric.tileLabelY + skin.metric.tileHairLift
        width: skin.metric.tileHairWidth
        height: 1
        source: "qrc:/ic_swoosh.png"
    }
    VyLabel {
        objectName: "caption"
        y: skin.metric.tileLabelY
        // Centred under the preset and never narrower than its words: a
        // caption longer than the preset (the presets stand edge to edge)
        // reaches past both sides rather than being cut.
        x: (parent.width - width) / 2
        width: Math.max(parent.width, implicitWidth)
        text: preset.content
        style: "caption"
        horizontalAlignment: Text.AlignHCenter
        font.bold: preset.bold
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: preset.clicked()
    }
}
