import QtQuick
import QtQuick.Layouts
import ".."

// One setting as a settings card: an icon, the title with an optional
// description, and the trailing control at the right edge. A row that leads
// somewhere (`clickable`) is one button: it lights up under the pointer and
// ends in a chevron. A row holding a control is not announced itself; a
// control without a name of its own takes the row's title and id.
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
    implicitHeight: Math.max(skin.metric.cardHeight, texts.implicitHeight + 2 * skin.metric.cardPadding)

    Accessible.ignored: !clickable
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: desc
    Accessible.focusable: clickable
    Accessible.onPressAction: if (row.clickable)
        row.clicked()

    Rectangle {
        objectName: "card"
        anchors.fill: parent
        radius: skin.metric.cardRadius
        color: row.clickable && (pointer.containsMouse || pointer.pressed) ? skin.color.fillHover : skin.color.layer
        border.width: skin.metric.cardBorderWidth
        border.color: skin.color.layerBorder
    }
    MouseArea {
        id: pointer
        anchors.fill: parent
        enabled: row.clickable
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: row.clicked()
    }
    RowLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: skin.metric.cardPadding
        anchors.rightMargin: skin.metric.cardPadding
        anchors.verticalCenter: parent.verticalCenter
        spacing: skin.metric.cardIconGap

        VyGlyph {
            objectName: "rowGlyph"
            name: row.glyph
            size: skin.metric.cardIcon
            tint: skin.color.text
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
                style: "caption"
                role: "textSecondary"
                wrapMode: Text.WordWrap
                Accessible.ignored: row.clickable
            }
        }
        Row {
            id: trailing
        }
        VyGlyph {
            objectName: "chevron"
            visible: row.clickable
            name: "chevron"
            size: skin.metric.buttonIcon
            tint: skin.color.textSecondary
            Accessible.ignored: true
        }
    }

    Component.onCompleted: {
        for (let i = 0; i < trailing.children.length; ++i) {
            const child = trailing.children[i];
            if (!("a11yName" in child))
                continue;
            if (child.a11yName === "")
                child.a11yName = Qt.binding(function () {
                    return row.title;
                });
            if ("a11yId" in child && child.a11yId === "")
                child.a11yId = Qt.binding(function () {
                    return row.a11yId;
                });
        }
    }
}
