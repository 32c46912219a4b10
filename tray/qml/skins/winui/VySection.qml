import QtQuick
import QtQuick.Layouts
import ".."

// A titled group set apart by space instead of a rule: the title with room
// above it, an optional line under it, then the content, all kept `inset`
// from both sides (the page's margins unless the screen asks for others),
// with a small gap between the cards it holds. Without a title or line the
// content starts at the top. `icon` is accepted; this skin draws no zoom icon.
ColumnLayout {
    id: section

    property string title: ""
    property string sub: ""
    property bool icon: false
    property int inset: skin.metric.pageInset
    default property alias content: body.data

    Layout.fillWidth: true
    spacing: 0

    VyLabel {
        objectName: "sectionTitle"
        visible: section.title !== ""
        Layout.fillWidth: true
        Layout.topMargin: skin.metric.sectionAbove
        Layout.leftMargin: section.inset
        Layout.rightMargin: section.inset
        Layout.bottomMargin: section.sub === "" ? skin.metric.sectionBelow : 0
        style: "h3"
        text: section.title
        elide: Text.ElideRight
    }
    VyLabel {
        objectName: "sectionSub"
        visible: section.sub !== ""
        Layout.fillWidth: true
        Layout.leftMargin: section.inset
        Layout.rightMargin: section.inset
        Layout.bottomMargin: skin.metric.sectionBelow
        style: "caption"
        role: "textSecondary"
        wrapMode: Text.WordWrap
        text: section.sub
    }
    ColumnLayout {
        id: body
        objectName: "sectionBody"
        Layout.fillWidth: true
        Layout.leftMargin: section.inset
        Layout.rightMargin: section.inset
        spacing: skin.metric.cardGap
    }
}
