import QtQuick
import QtQuick.Layouts

// The menu at the status item: the title strip with the on/off switch, the
// tablet's brightness and warmth, mode, resolution and zoom while a tablet is
// connected, the connect card while none is, the rows for faults that need an
// action, and the footer. Every size, colour and word comes from the skin;
// every control shows the model, never its own click.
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

    function gridUp(h) {
        const g = skin.metric.grid
        return g > 1 ? Math.ceil(h / g) * g : h
    }
    function measure() {
        content.ensurePolished()
        backend.sizeMenu(skin.metric.popupWidth, gridUp(content.implicitHeight))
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
            if (backend.menuShow)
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
        onImplicitHeightChanged: root.measure()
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

        // The tablet's brightness and warmth sliders.
        ColumnLayout {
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
            objectName: "tray.header"
            visible: !root.running
            bold: true
            content: root.serverState
        }

        // The connect card: how to connect.
        VyIntro {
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
            objectName: "tray.display"
            visible: root.connected && backend.displaySupport === 0
            Layout.fillWidth: true
            spacing: 0

            VySection {
                title: "Mode"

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
            Layout.preferredHeight: skin.metric.blockGap
        }

        // The footer: brand mark, version, Settings, Exit or Disconnect.
        VyFooter {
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
