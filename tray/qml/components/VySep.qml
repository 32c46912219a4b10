import QtQuick
import QtQuick.Layouts

// A rule between sections; a skin that separates groups with space sets
// `dividerWidth` to 0 and the rule goes.
Rectangle {
    Layout.fillWidth: true
    Layout.leftMargin: skin.metric.pageInset
    Layout.rightMargin: skin.metric.pageInset
    Layout.preferredHeight: skin.metric.dividerWidth
    implicitHeight: skin.metric.dividerWidth
    color: skin.color.divider
    visible: skin.metric.dividerWidth > 0
}
