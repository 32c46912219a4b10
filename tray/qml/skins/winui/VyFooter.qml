import QtQuick
import QtQuick.Layouts

// The strip along the bottom of a window as a ruled, filled band. It takes
// whatever height the window has left under the content, so the pixels that
// rounding the window to its grid adds land inside the band instead of as a
// seam beneath it. The band's bottom corners are the window's, rounded alike.
ColumnLayout {
    id: footer

    default property alias content: row.data

    Layout.fillWidth: true
    Layout.fillHeight: true
    spacing: 0

    Rectangle {
        objectName: "footerRule"
        Layout.fillWidth: true
        Layout.preferredHeight: skin.metric.footerDivider
        color: skin.color.divider
        visible: skin.metric.footerDivider > 0
    }
    Item {
        objectName: "footerBand"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: skin.metric.footerHeight
        Layout.preferredHeight: skin.metric.footerHeight

        // The fill reaches one radius above the band, clipped, so only its
        // bottom corners are rounded.
        Item {
            anchors.fill: parent
            clip: true

            Rectangle {
                objectName: "footerFill"
                y: -radius
                width: parent.width
                height: parent.height + radius
                radius: skin.metric.surfaceRadius
                color: skin.color.footerFill
            }
        }
        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: skin.metric.footerGutter
            anchors.rightMargin: skin.metric.footerGutter
            spacing: skin.metric.footerSpacing
        }
    }
}
