import QtQuick
import QtQuick.Layouts

// One setting: an optional icon, a title with an optional description, and
// the trailing control. A control without a name of its own takes the row's
// title as its accessible name and the row's id.
Item {
    id: row

    property string title: ""
    property string desc: ""
    property string glyph: ""
    property bool clickable: false
    property bool wrap: false
    property string a11yId: ""
    default property alias control: trailing.data

    signal clicked()

    // Without a click of its own the row's id names its control, not the row.
    objectName: clickable ? a11yId : ""
    Layout.fillWidth: true
    implicitHeight: Math.max(skin.metric.cardHeight, texts.implicitHeight)

    Accessible.ignored: !clickable
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: desc
    Accessible.focusable: clickable
    Accessible.onPressAction: if (row.clickable) row.clicked()

    Rectangle {
        objectName: "hover"
        anchors.fill: parent
        anchors.leftMargin: skin.metric.rowInset
        anchors.rightMargin: skin.metric.rowInset
        radius: skin.metric.rowRadius
        color: skin.color.rowHover
        visible: row.clickable && (mouse.containsMouse || mouse.pressed)
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: row.clickable
        hoverEnabled: true
        onClicked: row.clicked()
    }
    RowLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: skin.metric.pageInset
        anchors.rightMargin: skin.metric.pageInset
        anchors.verticalCenter: parent.verticalCenter
        spacing: skin.metric.headerGap

        VyGlyph {
            name: row.glyph
            size: skin.metric.cardIcon
            visible: row.glyph !== ""
        }
        // The texts take what the icon and the control leave: asking for
        // their unwrapped width would make the layout shrink the icon and
        // the control to fit it.
        ColumnLayout {
            id: texts
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            spacing: 0

            VyLabel {
                objectName: "rowTitle"
                Layout.fillWidth: true
                text: row.title
                // Titles carry outside values (app and device names): never markup.
                textFormat: Text.PlainText
                elide: row.wrap ? Text.ElideNone : Text.ElideRight
                wrapMode: row.wrap ? Text.WordWrap : Text.NoWrap
                Accessible.ignored: row.clickable
            }
            VyLabel {
                objectName: "rowDesc"
                Layout.fillWidth: true
                visible: row.desc !== ""
                text: row.desc
                textFormat: Text.PlainText
                style: "small"
                role: "textSecondary"
                wrapMode: Text.WordWrap
                Accessible.ignored: row.clickable
            }
        }
        Row {
            id: trailing
        }
    }

    Component.onCompleted: {
        for (let i = 0; i < trailing.children.length; ++i) {
            const child = trailing.children[i]
            if (!("a11yName" in child))
                continue
            if (child.a11yName === "")
                child.a11yName = Qt.binding(function () { return row.title })
            if ("a11yId" in child && child.a11yId === "")
                child.a11yId = Qt.binding(function () { return row.a11yId })
        }
    }
}
