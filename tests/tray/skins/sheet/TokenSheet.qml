// Every token of the context property "skin" on one sheet: a swatch per
// colour over the surface, a line per type role in the text colour, and every
// glyph through the glyph image provider, tinted with the text colour.
import QtQuick

Rectangle {
    id: sheet

    readonly property var colourNames: Object.keys(skin.color)
    readonly property var typeNames: Object.keys(skin.type)
    readonly property var glyphNames: Object.keys(skin.glyph)

    width: 392
    height: column.implicitHeight + 16
    color: skin.color.surface

    Column {
        id: column
        x: 8
        y: 8
        spacing: 8

        Flow {
            width: 376
            spacing: 2
            Repeater {
                model: sheet.colourNames
                Rectangle {
                    objectName: "swatch:" + modelData
                    width: 14
                    height: 14
                    color: skin.color[modelData]
                }
            }
        }

        Column {
            spacing: 2
            Repeater {
                model: sheet.typeNames
                Text {
                    objectName: "type:" + modelData
                    text: modelData + " Ag 0123"
                    font: skin.type[modelData]
                    color: skin.color.text
                    renderType: skin.textRenderType
                }
            }
        }

        Flow {
            width: 376
            spacing: 4
            Repeater {
                model: sheet.glyphNames
                Image {
                    objectName: "glyph:" + modelData
                    width: 20
                    height: 20
                    sourceSize: Qt.size(20, 20)
                    source: skin.tintedGlyph(modelData, skin.color.text)
                }
            }
        }
    }
}
