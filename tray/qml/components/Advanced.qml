import QtQuick
import QtQuick.Controls

// The Advanced window.
Window {
    id: adv
    width: 520
    height: 400
    color: skin.color.background
    title: ""

    Label {
        anchors.centerIn: parent
        text: skin.word.advanced
        color: skin.color.text
    }

    Component.onCompleted: backend.styleAdv(adv)
}
