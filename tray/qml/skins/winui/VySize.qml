import QtQuick
import QtQuick.Layouts
import ".."

// A zoom preset as a tile holding a drawing of a screen of text: bigger type
// is fewer, taller bars. An unlabelled preset keeps a blank caption line so
// every tile of the row stands at the same height.
Item {
    id: preset

    property string content: ""
    property url src
    property int level: 1
    property bool checked: false
    property bool bold: false
    property string a11yId: ""

    signal clicked()

    // Fixed, never the caption's: every preset of a row asks for the same
    // width whatever its words, and a long caption elides.
    implicitWidth: skin.metric.tileWidth
    implicitHeight: tile.implicitHeight + skin.metric.choiceLabelGap + caption.implicitHeight
    Layout.preferredWidth: implicitWidth

    VyTile {
        id: tile
        objectName: preset.a11yId
        width: preset.width
        height: implicitHeight
        checked: preset.checked
        Accessible.name: preset.content !== "" ? preset.content : "Text size " + (preset.level + 1)
        onClicked: preset.clicked()

        contentItem: Item {
            Column {
                objectName: "bars"
                anchors.centerIn: parent
                spacing: 3

                Repeater {
                    model: Math.max(0, 5 - preset.level)

                    Rectangle {
                        required property int index
                        width: index % 2 === 0 ? skin.metric.tileGlyph : 0.7 * skin.metric.tileGlyph
                        height: 2 + preset.level
                        radius: height / 2
                        color: tile.checked ? tile.ink : tile.inkQuiet
                    }
                }
            }
        }
    }
    VyLabel {
        id: caption
        objectName: "caption"
        y: tile.height + skin.metric.choiceLabelGap
        width: preset.width
        text: preset.content !== "" ? preset.content : " "
        style: "caption"
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        Accessible.ignored: true
    }
}
