import QtQuick

// One status banner window, made by the banner host for one display. The
// host sets "bannerHost" and "bannerAvailableWidth" in this window's own
// context, reads `placementGap` to place it, and shows it.
Window {
    id: banner

    readonly property int placementGap: skin.metric.bannerGap
    readonly property int desiredWidth: Math.ceil(panel.implicitWidth)

    width: Math.min(Math.max(skin.metric.bannerMinWidth, desiredWidth), skin.metric.bannerMaxWidth,
                    Math.max(0, bannerAvailableWidth - 2 * placementGap))
    height: Math.ceil(panel.implicitHeight)
    color: skin.windowFill
    visible: false

    VyStatusBannerPanel {
        id: panel
        anchors.fill: parent
        message: bannerHost.message
        actionLabel: bannerHost.actionLabel
        actionVisible: bannerHost.actionVisible
        actionEnabled: bannerHost.buttonEnabled
        onActionRequested: bannerHost.requestResume()
        onDismissRequested: bannerHost.requestDismiss()
    }
}
