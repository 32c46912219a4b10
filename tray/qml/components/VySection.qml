import QtQuick
import QtQuick.Layouts

// A titled section: the header (none without a title) and the screen's
// content under it, so screens never guess the gap after a header.
ColumnLayout {
    id: section

    property alias title: header.content
    property alias sub: header.sub
    property alias icon: header.icon
    property int inset: 0
    default property alias content: body.data

    Layout.fillWidth: true
    spacing: 0

    VyHeader {
        id: header
        visible: content !== ""
    }
    ColumnLayout {
        id: body
        Layout.fillWidth: true
        Layout.leftMargin: section.inset
        Layout.rightMargin: section.inset
        spacing: 0
    }
}
