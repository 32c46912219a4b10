import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The menu at the status item: the title strip with the on/off switch, the
// tablet's brightness and warmth, mode, resolution and zoom while a tablet is
// connected, the connect card while none is, the rows for faults that need an
// action, and the footer. Every size, colour and word comes from the skin;
// every control shows the model, never its own click. A menu taller than
// the room its screen leaves it scrolls the rows between the title strip
// and the footer, which stay in view.
Window {
    id: root

    readonly property string serverState: {
        switch (backend.state) {
        case 0:
            return "Screen Sharing: Disabled"
        case 1:
            return backend.engineRelaunches > 0 ? "Screen Sharing: Restarting…" : "Screen Sharing: Starting…"
        case 2:
            // The engine waits for screen recording, or could not get its
            // port: a conflict is never a missing permission.
            return backend.conflictPort > 0 ? "Port " + backend.conflictPort + " Is in Use"
                                            : "Screen Capture Permissions Required"
        case 3:
            return backend.clients > 0 ? "Connected" : "Ready"
        }
        return "Error"
    }
    readonly property bool connected: serverState === "Connected" || (backend.debugBypassClient && backend.state === 3)
    readonly property bool running: serverState === "Ready" || serverState === "Connected"

    // A missing driver is installed, an old one updated, and a stopped one
    // restarted only when it is not also old.
    readonly property bool displayCanInstall: backend.displayPackaged && backend.displaySupport === 1
    readonly property bool displayCanUpdate: backend.displayStale && backend.displaySupport !== 1
    readonly property bool displayCanRepair: backend.displaySupport === 4 && !backend.displayStale

    readonly property bool portrait: backend.portrait !== 0
    readonly property bool resEnable: backend.resEnable !== 0

    // The zoom tiles: the platform's scale ramp where it has one, else the
    // four fixed sizes (only the two ends in portrait, where level 1 stands
    // for the default size).
    readonly property var tiles: {
        const scales = backend.zoomScales
        if (scales.length > 0)
            return scales.map(function (scale, i) {
                return { level: i, caption: Math.round(Number(scale)) + "%", bold: false }
            })
        const all = [{ level: 0, caption: skin.word.smallest, bold: false },
                     { level: 1, caption: portrait ? skin.word.defaultSize : "", bold: portrait },
                     { level: 2, caption: skin.word.moreSpace, bold: false },
                     { level: 3, caption: skin.word.defaultSize, bold: true }]
        return portrait ? all.slice(0, 2) : all
    }

    // The rows under the busy bar, in their order. While the menu fits its
    // room they stand in the column itself, laid out as they always are;
    // while it does not, they stand in the scroller, between the title strip
    // and the footer.
    readonly property var rows: [sliders, serverHeader, intro, display, driver, settingsRoute, micUsage, micRow,
                                 usbRow, lastGap]
    // The rows scroll: the menu is taller than its room.
    property bool scrolls: false
    // The rows are moving between the column and the scroller; heights read
    // meanwhile are neither arrangement's.
    property bool moving: false
    // A measure is making the layouts current; the height changes that this
    // brings are read by that measure itself.
    property bool measuring: false
    // The column reported a new height while it was being laid out: rows
    // are not moved from inside its layout pass.
    property bool fromLayout: false

    function gridUp(h) {
        const g = skin.metric.grid
        return g > 1 ? Math.ceil(h / g) * g : h
    }
    // The height the menu may take: the work area of the screen it opens on,
    // down to the skin's grid; 0 when there is no screen.
    function room() {
        const h = backend.roomFor(null, 0).height
        const g = skin.metric.grid
        return Math.max(0, g > 1 ? Math.floor(h / g) * g : h)
    }
    // Both arrangements come to the same implicit height (the scroller asks
    // for all of its rows), so the choice between them never flips by itself.
    // The menu takes the room when it does not fit; the rows move at once,
    // or one event-loop pass later when the column is being laid out.
    function measure() {
        if (moving || measuring)
            return
        measuring = true
        scrolled.ensurePolished()
        content.ensurePolished()
        measuring = false
        const h = gridUp(content.implicitHeight)
        const limit = room()
        const scroll = limit > 0 && h > limit
        if (scroll !== scrolls) {
            if (fromLayout)
                remeasure.restart()
            else
                arrange(scroll)
        }
        backend.sizeMenu(skin.metric.popupWidth, scroll ? limit : h)
    }
    function arrange(scroll) {
        moving = true
        if (scroll) {
            for (const row of rows)
                row.parent = scrolled
            scroller.contentY = 0
        } else {
            for (const row of rows)
                row.parent = content
            // The rows came back after the footer: it goes to the end again.
            footer.parent = scrolled
            footer.parent = content
        }
        scrolls = scroll
        scrolled.ensurePolished()
        content.ensurePolished()
        moving = false
    }

    color: skin.windowFill
    visible: false

    // The size before the first measure() only: from then on sizeMenu gives
    // it. A binding here would run again whenever the skin is rebuilt (a
    // compositor starting or stopping, an appearance change) and stretch the
    // open menu past its content.
    Component.onCompleted: {
        width = skin.metric.popupWidth
        height = skin.metric.popupWidth
        backend.styleMenu(root)
    }
    // A skin whose popup width differs is measured again at once.
    readonly property int popupWidth: skin.metric.popupWidth
    onPopupWidthChanged: remeasure.restart()

    Connections {
        target: backend
        // Every opening refreshes what the menu shows.
        function onMenuShowChanged() {
            if (!backend.menuShow)
                return
            scroller.contentY = 0
            backend.showMenu(root)
        }
    }
    // Text re-rendered at another device pixel ratio can need another
    // height: measured again one event-loop pass later.
    readonly property real pixelRatio: Screen.devicePixelRatio
    onPixelRatioChanged: remeasure.restart()

    Timer {
        id: remeasure
        interval: 0
        onTriggered: root.measure()
    }

    UsbModel {
        id: usb
    }

    Rectangle {
        anchors.fill: parent
        color: skin.surfaceFill
        radius: skin.metric.surfaceRadius
        visible: skin.surfaceFill.a > 0
    }
    Rectangle {
        anchors.fill: parent
        z: 1
        color: "transparent"
        radius: skin.metric.surfaceRadius
        border.color: skin.color.surfaceBorder
        border.width: skin.metric.surfaceBorderWidth
    }

    ColumnLayout {
        id: content

        anchors.fill: parent
        spacing: 0
        onImplicitHeightChanged: {
            root.fromLayout = true
            root.measure()
            root.fromLayout = false
        }
        Component.onCompleted: root.measure()

        // The title strip: status and the power switch.
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: skin.metric.headerHeight

            VyLabel {
                objectName: "tray.title"
                anchors.left: parent.left
                anchors.leftMargin: skin.metric.pageInset
                anchors.verticalCenter: parent.verticalCenter
                style: "h2"
                text: backend.compatibilityMode ? "Tavro Server" : (root.connected ? "Orvane KX-3" : "Orvane Mirror")
            }
            RowLayout {
                anchors.right: parent.right
                anchors.rightMargin: skin.metric.pageInset
                anchors.verticalCenter: parent.verticalCenter
                spacing: skin.metric.headerGap

                RowLayout {
                    objectName: "tray.status"
                    visible: root.running
                    transform: Translate {
                        y: -skin.metric.statusLift
                    }
                    spacing: skin.metric.statusGap

                    Rectangle {
                        objectName: "tray.status.dot"
                        implicitWidth: skin.metric.statusDot
                        implicitHeight: skin.metric.statusDot
                        radius: skin.metric.statusDot / 2
                        color: root.connected ? skin.color.ready : skin.color.statusIdle
                    }
                    VyLabel {
                        objectName: "tray.status.text"
                        style: "h4"
                        role: "statusText"
                        text: root.serverState
                    }
                }
                VySwitch {
                    visible: !root.connected
                    on: backend.state === 1 || backend.state === 3
                    a11yName: "Screen sharing"
                    a11yId: "tray.power"
                    onRequested: want => want ? backend.startServer() : backend.stopServer()
                }
            }
        }

        // The busy bar keeps its height whether it runs or not.
        VyBusyBar {
            Layout.fillWidth: true
            Layout.leftMargin: skin.metric.pageInset
            Layout.rightMargin: skin.metric.pageInset
            Layout.preferredHeight: skin.metric.busyBar
            Layout.minimumHeight: skin.metric.busyBar
            Layout.maximumHeight: skin.metric.busyBar
            running: backend.displayBusy
            a11yName: "Changing the display"
            a11yId: "tray.busy"
        }

        // The rows while the menu does not fit its room (see arrange). It
        // asks for all of them and takes what the title strip and the
        // footer, whose heights are fixed, leave it.
        Flickable {
            id: scroller
            objectName: "tray.scroller"
            visible: root.scrolls
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: scrolled.implicitHeight
            Layout.minimumHeight: 0
            contentWidth: width
            contentHeight: scrolled.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.VerticalFlick
            onContentHeightChanged: returnToBounds()
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AlwaysOn
            }

            ColumnLayout {
                id: scrolled
                width: scroller.width
                spacing: 0
            }
        }

        // The tablet's brightness and warmth sliders.
        ColumnLayout {
            id: sliders
            objectName: "tray.sliders"
            visible: root.connected
            Layout.fillWidth: true
            Layout.topMargin: skin.metric.sliderTopMargin
            Layout.bottomMargin: skin.metric.sliderBottomMargin
            Layout.leftMargin: skin.metric.pageInset
            Layout.rightMargin: skin.metric.pageInset
            spacing: skin.metric.sliderStackGap

            VySlider {
                Layout.fillWidth: true
                level: backend.backlight
                a11yId: "tray.brightness"
                onMoved: want => backend.sendBacklight(want)
            }
            VySlider {
                Layout.fillWidth: true
                visible: backend.hasWarmth !== 0
                level: backend.warmth
                glyph: "warmth"
                warmLeft: true
                a11yName: "Warmth"
                a11yId: "tray.warmth"
                onMoved: want => backend.sendWarmth(want)
            }
        }

        // What the server is doing while it serves nothing.
        VyHeader {
            id: serverHeader
            objectName: "tray.header"
            visible: !root.running
            bold: true
            content: root.serverState
        }

        // The connect card: how to connect.
        VyIntro {
            id: intro
            objectName: "tray.intro"
            visible: root.serverState === "Ready" && !root.connected
            address: backend.realIP
            port: backend.realPort
            hostname: backend.beaconHostname
            kind: backend.beaconKind
            supported: backend.beaconSupported
            compat: backend.compatibilityMode
        }

        // Mode, resolution and zoom.
        ColumnLayout {
            id: display
            objectName: "tray.display"
            visible: root.connected && backend.displaySupport === 0
            Layout.fillWidth: true
            spacing: 0

            VySection {
                title: "Mode"
                sub: backend.separateSimulated !== "" ? "The separate display is simulated here." : ""

                VyChoice {
                    VyOption {
                        text: "Mirror " + skin.word.thisComputer
                        src: "qrc:/ic_mirror.png"
                        glyph: "mirror"
                        a11yId: "tray.mode.mirror"
                        checked: backend.mirrorMode
                        onChosen: backend.userSetMirrorMode(true)
                    }
                    VyOption {
                        text: skin.word.separateDisplay
                        src: "qrc:/ic_extend.png"
                        glyph: "extend"
                        a11yId: "tray.mode.separate"
                        checked: !backend.mirrorMode
                        onChosen: backend.userSetMirrorMode(false)
                    }
                }
            }
            VySection {
                objectName: "tray.resolution"
                visible: backend.mirrorMode || !root.resEnable
                title: "Resolution"

                VyChoice {
                    VyOption {
                        text: skin.word.systemDefault
                        src: backend.beaconKind.indexOf("MacBook") >= 0 ? "qrc:/ic_macbook.png"
                             : backend.beaconKind.indexOf("iMac") >= 0 ? "qrc:/ic_macaio.png" : "qrc:/ic_screen.png"
                        glyph: "extend"
                        a11yId: "tray.res.default"
                        checked: !root.resEnable
                        onChosen: backend.resEnable = 0
                    }
                    VyOption {
                        text: "Best for KX-3"
                        src: root.portrait ? "qrc:/ic_kx3_portrait.png" : "qrc:/ic_kx3.png"
                        glyph: "fit"
                        a11yId: "tray.res.kx3"
                        checked: root.resEnable
                        onChosen: backend.resEnable = 1
                    }
                }
            }
            VySection {
                objectName: "tray.zoom"
                title: "Zoom"
                icon: true
                sub: root.resEnable ? "" : "To adjust text size, select Best for KX-3."

                RowLayout {
                    visible: root.resEnable
                    Layout.fillWidth: true
                    Layout.leftMargin: skin.metric.tileGutter
                    Layout.rightMargin: skin.metric.tileGutter
                    Layout.bottomMargin: skin.metric.groupGap
                    spacing: skin.metric.tileSpacing

                    Repeater {
                        model: root.tiles

                        VySize {
                            required property var modelData

                            Layout.fillWidth: true
                            Layout.preferredWidth: 0
                            level: modelData.level
                            content: modelData.caption
                            bold: modelData.bold
                            src: "qrc:/ic_zoom" + Math.min(modelData.level, 3) + ".png"
                            a11yId: "tray.zoom." + modelData.level
                            checked: backend.preset === modelData.level
                            // A click on the checked tile asks again too.
                            onClicked: backend.userSetPreset(modelData.level)
                        }
                    }
                }
            }
        }

        // The display driver rows: install, update or restart. The rows
        // below stand in untitled sections so that they keep the page's
        // margins wherever the skin gives sections an inset.
        VySection {
            id: driver
            objectName: "tray.driver"
            visible: root.displayCanInstall || root.displayCanUpdate || root.displayCanRepair
            Layout.topMargin: skin.metric.blockGap

            VyRow {
                visible: root.displayCanInstall
                a11yId: "tray.display.install"
                glyph: "display"
                wrap: true
                title: backend.displayInstalling ? "Installing the display driver…" : "Install Orvane Mirror driver"
                desc: "The driver enables matching your KX-3's exact screen resolution, easily adjusting text size, and adds second monitor mode."
                clickable: !backend.displayInstalling
                onClicked: backend.installDisplayDriver()
            }
            VyRow {
                visible: root.displayCanUpdate
                a11yId: "tray.display.update"
                glyph: "display"
                wrap: true
                title: backend.displayInstalling ? "Updating the display driver…" : "Update Orvane Mirror display driver"
                desc: "This app requires newer display driver than the one installed. Updating needs your permission."
                clickable: !backend.displayInstalling
                onClicked: backend.installDisplayDriver()
            }
            VyRow {
                visible: root.displayCanRepair
                a11yId: "tray.display.repair"
                glyph: "warning"
                wrap: true
                title: backend.displayRepairing ? "Restarting the display driver…" : "Restart the Orvane Mirror display driver"
                desc: "The display driver's installed but isn't running, which means resolution and text size can't be changed. Starting the driver needs your permission."
                clickable: !backend.displayRepairing
                onClicked: backend.repairDisplayDriver()
            }
        }

        // Resolution left to the system's settings.
        VySection {
            id: settingsRoute
            VyRow {
                visible: root.connected && backend.displaySupport !== 0 && backend.displaySupport !== 4 && !root.displayCanInstall
                a11yId: "tray.display.settings"
                glyph: "display"
                wrap: true
                clickable: true
                title: "Adjust display resolution and text size in " + skin.word.settingsApp
                desc: backend.displaySupport === 2 ? "Changing resolution within the app isn't available on your PC with ARM-based processor."
                      : backend.displaySupport === 5 ? "Changing resolution within the app isn't available on this Windows version."
                      : "Changing resolution within the app needs the Orvane Mirror display driver, which isn't installed."
                onClicked: backend.openDisplaySettings()
            }
        }

        // Who is using the tablet's microphone: a status, not a control.
        RowLayout {
            id: micUsage

            readonly property int readers: backend.remoteMicActiveReaders
            readonly property string words: readers + " app" + (readers === 1 ? "" : "s") + " using KX-3 microphone"

            objectName: "tray.micUsage"
            visible: root.connected && backend.remoteMicActive
            Layout.fillWidth: true
            Layout.preferredHeight: skin.metric.cardHeight
            Layout.leftMargin: skin.metric.pageInset
            Layout.rightMargin: skin.metric.pageInset
            opacity: 0.55
            spacing: 7
            Accessible.role: Accessible.StaticText
            Accessible.name: words

            VyGlyph {
                name: "microphone"
                src: "qrc:/ic_microphone.svg"
                size: 14
                tint: skin.color.text
                Accessible.ignored: true
            }
            VyLabel {
                objectName: "tray.micUsage.text"
                Layout.fillWidth: true
                style: "caption"
                text: parent.words
                Accessible.ignored: true
            }
        }

        // The microphone row, when it needs an action.
        VySection {
            id: micRow
            VyRow {
                visible: (root.connected || backend.remoteMicSystemActionsAvailable) && !backend.remoteMicActive
                         && backend.remoteMicSupportVisible && backend.remoteMicSupportNeedsAttention
                Layout.topMargin: skin.metric.blockGap
                a11yId: "tray.remoteMic.support"
                glyph: "warning"
                wrap: true
                title: backend.remoteMicSupportTitle
                desc: backend.remoteMicInstalling || backend.remoteMicInstallFailed ? backend.remoteMicInstallStatus
                                                                                    : backend.remoteMicSupportDescription
                clickable: backend.remoteMicSupportActionable && !backend.remoteMicInstalling
                           && !backend.remoteMicInstallerWaiting
                           && (!backend.remoteMicInstallFailed || backend.remoteMicInstallCanRetry)
                onClicked: backend.performRemoteMicSupportAction()
            }
        }

        // The USB row, when the link failed; its words are plain text.
        VySection {
            id: usbRow
            VyRow {
                visible: backend.usbFault !== 0
                Layout.topMargin: skin.metric.blockGap
                a11yId: "tray.usb"
                glyph: "warning"
                wrap: true
                title: usb.title
                desc: usb.desc
                clickable: usb.action !== "" && !usb.installing
                onClicked: usb.action === "install" ? backend.installUsbDriver() : backend.showUsbSwitch()
            }
        }

        // The room under the last block.
        Item {
            id: lastGap
            Layout.preferredHeight: skin.metric.blockGap
        }

        // The footer: brand mark, version, Settings, Exit or Disconnect.
        VyFooter {
            id: footer

            VyLogo {
                id: brand
                objectName: "tray.brand"
                onClicked: {
                    backend.hideMenu()
                    if (backend.debugShow)
                        backend.debugShow = false
                    debugStore.exportAllEvents()
                }
                onRightClicked: {
                    backend.hideMenu()
                    backend.debugShow = !backend.debugShow
                }
            }
            VyLabel {
                objectName: "tray.version"
                style: "small"
                role: "textTertiary"
                text: "v" + Qt.application.version
                opacity: brand.hovered ? 1 : 0
            }
            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: skin.metric.footerHeight
            }
            VySmallBtn {
                glyph: "settings"
                a11yName: "Settings"
                a11yId: "tray.settings"
                onClicked: backend.focusAdv()
            }
            VySmallBtn {
                glyph: "exit"
                content: backend.clients > 0 ? "Disconnect" : "Exit"
                a11yId: backend.clients > 0 ? "tray.disconnect" : "tray.exit"
                onClicked: backend.clients > 0 ? backend.disconnectClients() : backend.quit()
            }
        }
    }
}
