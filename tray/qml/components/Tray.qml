import QtQuick
import QtQuick.Controls

// The menu: server state, clients and address, and Quit. The shell shows
// this window at the status item; measure() tells it the content's size.
Window {
    id: menu
    width: skin.metric.popupWidth
    height: content.implicitHeight
    color: skin.color.background
    visible: false

    function stateText() {
        switch (backend.serverState) {
        case 1: return skin.word.starting
        case 2: return skin.word.waiting
        case 3: return skin.word.running
        default: return skin.word.stopped
        }
    }
    function clientsText() {
        if (backend.clients === 0) return skin.word.noClients
        if (backend.clients === 1) return skin.word.oneClient
        return skin.word.clients.arg(backend.clients)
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
        padding: skin.metric.padding
        spacing: 4
        onImplicitHeightChanged: menu.measure()

        Label {
            objectName: "title"
            text: skin.word.title
            color: skin.color.text
            font.bold: true
            font.pixelSize: skin.metric.fontSize
        }
        Label {
            objectName: "serverState"
            text: menu.stateText()
            color: skin.color.secondaryText
            font.pixelSize: skin.metric.fontSize
        }
        Label {
            objectName: "clients"
            text: menu.clientsText()
            color: skin.color.text
            font.pixelSize: skin.metric.fontSize
        }
        Label {
            objectName: "address"
            visible: backend.realIP !== ""
            text: backend.realIP + ":" + backend.realPort
            color: skin.color.secondaryText
            font.pixelSize: skin.metric.fontSize
        }
        Rectangle {
            width: content.width - 2 * content.padding
            height: 1
            color: skin.color.separator
        }
        Button {
            id: quitButton
            objectName: "quit"
            width: content.width - 2 * content.padding
            height: skin.metric.rowHeight
            text: skin.word.quit
            hoverEnabled: true
            onClicked: backend.quit()
            // A menu row: the skin's hover colour under the pointer.
            background: Rectangle {
                color: quitButton.hovered || quitButton.down ? skin.color.hover : skin.color.background
            }
        }
    }

    Component.onCompleted: backend.styleMenu(menu)
    onScreenChanged: measure()
}
