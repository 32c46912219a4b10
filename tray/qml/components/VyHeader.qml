import QtQuick
import QtQuick.Layouts

// A section's title under a rule, with an optional second line and, beside
// it, the zoom icon.
Item {
    id: header

    property alias content: title.text
    property alias sub: second.text
    property bool bold: false
    property bool icon: false
    readonly property int tall: sub !== "" ? skin.metric.sectionSubHeight : skin.metric.sectionHeight

    Layout.fillWidth: true
    Layout.minimumHeight: tall
    Layout.maximumHeight: tall
    implicitHeight: tall

    Rectangle {
        objectName: "rule"
        x: skin.metric.pageInset
        width: parent.width - 2 * skin.metric.pageInset
        height: skin.metric.dividerWidth
        color: skin.color.divider
        visible: height > 0
    }
    VyLabel {
        id: title
        x: skin.metric.pageInset
        y: skin.metric.sectionLabelY
        width: parent.width - 2 * skin.metric.pageInset
        style: "h3"
        role: "textSecondary"
        font.bold: header.bold
    }
    VyLabel {
        id: second
        visible: text !== ""
        x: header.icon ? skin.metric.sectionSubIndent : skin.metric.pageInset
        y: skin.metric.sectionSubY
        width: parent.width - x - skin.metric.pageInset
        elide: Text.ElideRight
        style: "h4"
        role: "textSecondary"
    }
    Image {
        objectName: "zoomIcon"
        visible: second.text !== "" && header.icon
        x: skin.metric.sectionIconX
        y: skin.metric.sectionIconY
        width: skin.metric.sectionIconW
        height: skin.metric.sectionIconH
        source: "qrc:/ic_zoom.png"
        opacity: 0.53
    }
}
