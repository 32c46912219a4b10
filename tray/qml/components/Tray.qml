import QtQuick
import QtQuick.Controls

// The menu: server state, clients and address, and Quit. The shell shows
// this window at the status item; measure() tells it the content's size.
Window {
    id: menu
    width: skin.metric.popupWidth
    height: content.implicitHeight
    color: skin.color.surface
    visible: false

    function stateText() {
        switch (backend.state) {
        case 1: return qsTr("Starting…")
        case 2: return qsTr("Waiting for permission")
        case 3: return qsTr("Running")
        default: return qsTr("Stopped")
        }
    }
    function clientsText() {
        if (backend.clients === 0) return qsTr("No tablet connected")
        if (backend.clients === 1) return qsTr("1 tablet connected")
        return qsTr("%1 tablets connected").arg(backend.clients)
    }
    function gridUp(h) {
        var g = skin.metric.grid
        return g > 0 ? Math.ceil(h / g) * g : Math.ceil(h)
    }
    function measure() {
        content.forceLayout()
        backend.sizeMenu(skin.metric.popupWidth, gridUp(content.implicitHeight))
    }

    Column {
        id: content
        width: parent.width
        padding: skin.metric.gutter
        spacing: 4
        onImplicitHeightChanged: menu.measure()

        Label {
            objectName: "title"
            text: "Orvane Mirror"
            color: skin.color.text
            font: skin.type.h2
        }
        Label {
            objectName: "serverState"
            text: menu.stateText()
            color: skin.color.textSecondary
            font: skin.type.body
        }
        Label {
            objectName: "clients"
            text: menu.clientsText()
            color: skin.color.text
            font: skin.type.body
        }
        Label {
            objectName: "address"
            visible: backend.realIP !== ""
            text: backend.realIP + ":" + backend.realPort
            color: skin.color.textSecondary
            font: skin.type.body
        }
        Rectangle {
            width: content.width - 2 * content.padding
            height: 1
            color: skin.color.divider
        }
        Button {
            id: quitButton
            objectName: "quit"
            width: content.width - 2 * content.padding
            height: skin.metric.rowHeight
            text: qsTr("Quit")
            hoverEnabled: true
            onClicked: backend.quit()
            // A menu row: the skin's hover colour under the pointer.
            background: Rectangle {
                color: quitButton.hovered || quitButton.down ? skin.color.rowHover : skin.color.surface
            }
        }
    }

    Component.onCompleted: backend.styleMenu(menu)
    onScreenChanged: measure()
}
