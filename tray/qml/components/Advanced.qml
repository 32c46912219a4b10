import QtQuick
import QtQuick.Controls

// The Advanced window.
Window {
    id: adv
    width: 520
    height: 400
    color: skin.color.surface
    title: ""
    visible: backend.advShow

    // Each showing puts the window up front on the screen under the pointer;
    // the close button hides it through the model.
    function present() {
        backend.showAdv(adv)
        backend.centerAdv(adv)
    }
    onVisibleChanged: if (visible) present()
    // Asked for again while up (the shortcut, a second start): raised again.
    Connections {
        target: backend
        function onAdvShowChanged() {
            if (backend.advShow && adv.visible) adv.present()
        }
    }
    onClosing: function (close) {
        close.accepted = false
        backend.advShow = false
    }

    Label {
        anchors.centerIn: parent
        text: skin.word.advanced
        color: skin.color.text
    }

    Component.onCompleted: backend.styleAdv(adv)
}
