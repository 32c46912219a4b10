import QtQuick
import QtQuick.Layouts

// The strip along the bottom of a screen, ruled only where the skin asks.
ColumnLayout {
    default property alias content: row.data

    Layout.fillWidth: true
    spacing: 0

    Rectangle {
        objectName: "footerRule"
        Layout.fillWidth: true
        Layout.preferredHeight: skin.metric.footerDivider
        color: skin.color.divider
        visible: skin.metric.footerDivider > 0
    }
    RowLayout {
        id: row
        Layout.fillWidth: true
        Layout.leftMargin: skin.metric.footerGutter
        Layout.rightMargin: skin.metric.footerGutter
        spacing: skin.metric.footerSpacing
    }
}
