import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The Debug overlay: a translucent strip along the top of the first screen
// that steps through the engine's display snapshots, shows each display of
// the chosen snapshot with a button that asks the engine to capture it, the
// newest display transitions and the virtual display. The native side keeps
// it click-through everywhere but the rectangles it reports: the header row
// and the "Cap" buttons, and the body while it scrolls. Close, at the
// header's right end, and Escape put it away.
//
// The window is made for 900 by 440; the native side keeps it inside the
// work area of its screen, narrower or lower where that is smaller. The body
// then keeps the layout it has at the full size and scrolls under the
// header, which stays in view.
//
// Where the desktop does not compose windows its translucent black would
// come out as an opaque black box over the screen's top: there only the
// parts that carry lines and buttons show, each on the window's black (the
// native side reads drawnRects and drawnRadius), and the desktop shows
// everywhere else.
Window {
    id: debug

    // Tests shorten the rectangle report's period with this factor.
    property real timeScale: 1
    readonly property string mono: xMono.font.family
    // The window is black whatever the skin, so its lines are white in every
    // skin and scheme: a light skin's text colour would vanish on it.
    readonly property color ink: "#ffffff"
    // The size the window is made for (the native side reads it).
    readonly property int designWidth: 900
    readonly property int designHeight: 440
    // A line of the body longer than its column wraps onto the next rows,
    // so that all of it can be read; only a line longer than this many rows
    // (a flood, never an engine's line) is cut, at the end of its last row.
    readonly property int wrapRows: 8
    // The header, then each column as far as its lines reach (a column's
    // padding included), as far as the body shows it.
    readonly property var drawnRects: {
        const parts = [{ x: 0, y: 0, w: width, h: header.height }]
        for (const group of [screensGroup, transitionsGroup, virtualGroup]) {
            if (!group.visible)
                continue
            const l = group.Layout
            const at = inView({ x: bodyView.x + group.x - l.leftMargin - bodyView.contentX,
                                y: bodyView.y + group.y - l.topMargin - bodyView.contentY,
                                w: Math.min(group.width, group.implicitWidth) + l.leftMargin + l.rightMargin,
                                h: group.implicitHeight + l.topMargin + l.bottomMargin })
            if (at)
                parts.push(at)
        }
        return parts
    }
    readonly property real drawnRadius: 0

    // A rectangle in window coordinates cut to the body's view; null when
    // nothing of it shows.
    function inView(r) {
        const left = Math.max(r.x, bodyView.x)
        const top = Math.max(r.y, bodyView.y)
        const right = Math.min(r.x + r.w, bodyView.x + bodyView.width)
        const bottom = Math.min(r.y + r.h, bodyView.y + bodyView.height)
        return right > left && bottom > top ? { x: left, y: top, w: right - left, h: bottom - top } : null
    }

    x: 0
    y: -1
    width: designWidth
    height: designHeight
    color: "#83000000"
    visible: backend.debugShow
    flags: Qt.CustomizeWindowHint | Qt.BypassWindowManagerHint | Qt.ToolTip | Qt.FramelessWindowHint
           | Qt.NoDropShadowWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus

    Component.onCompleted: backend.styleDebug(debug)

    // The native side gives the window the keyboard focus as it shows.
    Shortcut {
        sequence: "Esc"
        enabled: debug.visible
        onActivated: backend.debugShow = false
    }

    Connections {
        target: debugStore
        function onChanged() { debug.requestUpdate() }
    }

    // The monospaced face the tray carries for this window's lines.
    FontLoader {
        id: xMono
        source: "qrc:/fonts/DejaVuSansMono.ttf"
    }

    // The rectangles that take the mouse, in window coordinates: the header
    // row, then every display's "Cap" button as far as it shows, then the
    // body while it scrolls, so that the wheel and a drag reach it. Reported
    // only while visible.
    Timer {
        objectName: "debug.rectsTimer"
        interval: Math.max(1, Math.round(250 * debug.timeScale))
        repeat: true
        running: debug.visible
        onTriggered: {
            const rects = []
            const corner = row.mapToItem(null, 0, 0)
            rects.push({ x: corner.x, y: corner.y, w: row.width, h: row.height })
            for (let i = 0; i < screenRepeater.count; ++i) {
                const group = screenRepeater.itemAt(i)
                if (!group)
                    continue
                const cap = group.capBtn
                const at = cap.mapToItem(null, 0, 0)
                const shown = debug.inView({ x: at.x, y: at.y, w: cap.width, h: cap.height })
                if (shown)
                    rects.push(shown)
            }
            if (bodyView.scrolls)
                rects.push({ x: bodyView.x, y: bodyView.y, w: bodyView.width, h: bodyView.height })
            backend.setDebugClickableRects(rects)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The header: navigation, the snapshot's time and label, the counter.
        Item {
            id: header
            objectName: "debug.header"
            Layout.fillWidth: true
            Layout.preferredHeight: row.implicitHeight

            Rectangle {
                anchors.fill: parent
                gradient: Gradient {
                    GradientStop { position: 0; color: "#ff000000" }
                    GradientStop { position: 1; color: "#00000000" }
                }
            }

            RowLayout {
                id: row
                objectName: "debug.row"
                width: parent.width
                spacing: 0

                VyButton {
                    objectName: "debug.back"
                    content: "Back"
                    Layout.preferredWidth: 64
                    enabled: debugStore.eventIndex > 0
                    onClicked: debugStore.stepBack()
                }
                VyButton {
                    objectName: "debug.fwd"
                    content: "Fwd"
                    Layout.preferredWidth: 64
                    enabled: debugStore.eventIndex < debugStore.eventCount - 1
                    onClicked: debugStore.stepFwd()
                }
                VyButton {
                    objectName: "debug.live"
                    content: "Live"
                    Layout.preferredWidth: 64
                    enabled: !debugStore.latestMode
                    onClicked: debugStore.goLatest()
                }
                VyButton {
                    objectName: "debug.copy"
                    content: "Copy"
                    Layout.preferredWidth: 64
                    onClicked: debugStore.copyEvent()
                }
                VyLine {
                    objectName: "debug.timestamp"
                    Layout.fillWidth: false
                    Layout.leftMargin: 20
                    font.family: debug.mono
                    color: debug.ink
                    text: debugStore.timestamp
                }
                VyLine {
                    objectName: "debug.sourceFn"
                    Layout.leftMargin: 20
                    font.family: debug.mono
                    color: debug.ink
                    text: debugStore.sourceFn
                }
                VyLine {
                    objectName: "debug.counter"
                    Layout.fillWidth: false
                    Layout.rightMargin: 10
                    font.family: debug.mono
                    color: debug.ink
                    text: debugStore.eventCount > 0 ? (debugStore.eventIndex + 1) + "/" + debugStore.eventCount
                                                    : "0/0"
                }
                VyButton {
                    objectName: "debug.close"
                    content: "Close"
                    Layout.preferredWidth: 64
                    onClicked: backend.debugShow = false
                }
            }
        }

        // The body: displays, display transitions, the virtual display. It
        // keeps the layout of the full-size window, and lines that reach
        // below it, by scrolling; a line wider than its column wraps.
        Flickable {
            id: bodyView
            objectName: "debug.body"

            readonly property bool scrolls: contentWidth > width + 0.5 || contentHeight > height + 0.5

            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: body.width
            contentHeight: body.height
            clip: true
            interactive: scrolls
            boundsBehavior: Flickable.StopAtBounds
            onContentWidthChanged: returnToBounds()
            onContentHeightChanged: returnToBounds()
            ScrollBar.horizontal: ScrollBar {
                policy: bodyView.contentWidth > bodyView.width + 0.5 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            ScrollBar.vertical: ScrollBar {
                policy: bodyView.contentHeight > bodyView.height + 0.5 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            RowLayout {
                id: body
                width: Math.max(bodyView.width, debug.designWidth)
                height: Math.max(bodyView.height, debug.designHeight - header.height, implicitHeight)
                spacing: 0

                VyGroup {
                    id: screensGroup
                    objectName: "debug.screens"
                    Layout.fillHeight: true

                    VyLine {
                        font.family: debug.mono
                        color: debug.ink
                        text: "screens"
                    }
                    Repeater {
                        id: screenRepeater
                        objectName: "debug.screenRepeater"
                        model: debugStore.allScreenLines

                        VyGroup {
                            id: screenGroup

                            required property var modelData
                            required property int index
                            property alias capBtn: cap

                            Repeater {
                                model: screenGroup.modelData

                                VyLine {
                                    required property string modelData
                                    font.family: debug.mono
                                    color: debug.ink
                                    wrapMode: Text.Wrap
                                    maximumLineCount: debug.wrapRows
                                    text: modelData
                                }
                            }
                            VyButton {
                                id: cap
                                content: "Cap"
                                Layout.preferredWidth: 40
                                Layout.preferredHeight: 20
                                // 40 by 20 leaves no room for a skin's usual
                                // padding: the word takes the whole face.
                                leftPadding: 2
                                rightPadding: 2
                                topPadding: 0
                                bottomPadding: 0
                                onClicked: {
                                    const ids = debugStore.screenIDs
                                    if (screenGroup.index < ids.length)
                                        debugStore.requestCapture(ids[screenGroup.index])
                                }
                            }
                        }
                    }
                    Item {
                        Layout.fillHeight: true
                    }
                }

                VyGroup {
                    id: transitionsGroup
                    objectName: "debug.transitions"
                    Layout.fillHeight: true
                    Layout.preferredWidth: 360
                    visible: debugStore.displayTraceLines.length > 0

                    VyLine {
                        font.family: debug.mono
                        color: debug.ink
                        text: "display transitions"
                    }
                    VyGroup {
                        Repeater {
                            model: debugStore.displayTraceLines

                            VyLine {
                                required property string modelData
                                font.family: debug.mono
                                color: debug.ink
                                wrapMode: Text.Wrap
                                maximumLineCount: debug.wrapRows
                                text: modelData
                            }
                        }
                    }
                    Item {
                        Layout.fillHeight: true
                    }
                }

                VyGroup {
                    id: virtualGroup
                    objectName: "debug.virtual"
                    Layout.fillWidth: false
                    Layout.fillHeight: true
                    Layout.preferredWidth: 200
                    visible: debugStore.curVScreenLines.length > 0

                    VyLine {
                        font.family: debug.mono
                        color: debug.ink
                        text: "virtual"
                    }
                    VyGroup {
                        Repeater {
                            model: debugStore.curVScreenLines

                            VyLine {
                                required property string modelData
                                font.family: debug.mono
                                color: debug.ink
                                wrapMode: Text.Wrap
                                maximumLineCount: debug.wrapRows
                                text: modelData
                            }
                        }
                    }
                    Item {
                        Layout.fillHeight: true
                    }
                }
            }
        }
    }
}
