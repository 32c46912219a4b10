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

    // The presets of one row, in order, so the row as a whole keeps the
    // page's margins while every tile stays as wide as the others. Each cell
    // of the row is equally wide; each tile gives up the same 2 x inset / n
    // of its cell, shifted so the first starts an inset in, the last ends an
    // inset short and the gaps between tiles stay the row's spacing.
    readonly property bool sizePreset: true
    readonly property var rowPresets: {
        const all = parent ? parent.children : [];
        const presets = [];
        for (let i = 0; i < all.length; ++i)
            if (all[i].sizePreset === true && all[i].visible)
                presets.push(all[i]);
        return presets;
    }
    readonly property int rowIndex: Math.max(0, rowPresets.indexOf(preset))
    readonly property real rowShare: rowPresets.length > 0 ? 2 * skin.metric.pageInset / rowPresets.length : 0
    readonly property real leadIn: skin.metric.pageInset - rowIndex * rowShare

    // Fixed, never the caption's: every preset of a row asks for the same
    // width whatever its words, and a long caption elides.
    implicitWidth: skin.metric.tileWidth + rowShare
    implicitHeight: tile.implicitHeight + skin.metric.choiceLabelGap + caption.implicitHeight
    Layout.preferredWidth: implicitWidth

    VyTile {
        id: tile
        objectName: preset.a11yId
        x: preset.leadIn
        width: Math.max(0, preset.width - preset.rowShare)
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
        x: tile.x
        y: tile.height + skin.metric.choiceLabelGap
        width: tile.width
        text: preset.content !== "" ? preset.content : " "
        style: "caption"
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        Accessible.ignored: true
    }
}
