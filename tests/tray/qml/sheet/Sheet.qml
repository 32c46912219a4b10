import QtQuick
import QtQuick.Layouts
import "qrc:/qml"

// A sheet of the base components on the skin's surface. Items named
// "sample:<token>" are solid areas of that colour token for the picture test.
Rectangle {
    id: sheet
    width: 360
    height: column.implicitHeight + 20
    color: skin.color.surface

    ColumnLayout {
        id: column
        x: 0
        y: 10
        width: sheet.width
        spacing: 6

        VyLabel { Layout.leftMargin: 14; style: "h1"; content: "Heading one" }
        VyLabel { Layout.leftMargin: 14; style: "h2"; content: "Heading two" }
        VyLabel { Layout.leftMargin: 14; role: "textSecondary"; content: "Secondary body" }
        VyWrap { Layout.leftMargin: 14; Layout.rightMargin: 14; content: "A label that wraps at the word boundaries of a long sentence." }
        VySection {
            title: "Mode"
            sub: "Text size on the tablet"
            icon: true
            VyChoice {
                VyOption { text: "Mirror This Mac"; src: "qrc:/ic_mirror.png"; checked: true }
                VyOption { text: "Use As Separate Display"; src: "qrc:/ic_extend.png" }
                VyOption { text: "Hidden"; shown: false }
            }
        }
        VyRow {
            title: "Microphone"
            desc: "Tablet microphone as this computer's input"
            glyph: "microphone"
            VySwitch { on: true }
        }
        VySlider {
            objectName: "slider"
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            level: 60
        }
        VySlider {
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            level: 30
            glyph: "warmth"
            warmLeft: true
        }
        RowLayout {
            Layout.leftMargin: 14
            spacing: 0
            VySize { content: "Larger Text"; src: "qrc:/ic_screen.png"; checked: true }
            VySize { src: "qrc:/ic_screen.png" }
            VySize { content: "More Space"; src: "qrc:/ic_screen.png"; bold: true }
        }
        RowLayout {
            Layout.leftMargin: 14
            spacing: 10
            VyTile {
                objectName: "sample:accent"
                implicitWidth: 60
                checked: true
            }
            VyTile { implicitWidth: 60 }
        }
        RowLayout {
            Layout.leftMargin: 14
            spacing: 10
            VyButton { content: "Apply"; highlighted: true }
            VyButton { content: "Settings"; glyph: "settings" }
        }
        VyFooter {
            VySmallBtn { glyph: "settings"; content: "Settings" }
            VySmallBtn { glyph: "exit"; square: true }
            Item { Layout.fillWidth: true }
            VyLogo {}
        }
        VyIntro {
            address: "192.168.64.9"
            port: 5900
            hostname: "STUDIO-PC"
        }
        VySteps {
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            steps: ["Open <b>SuperDisplay Settings</b>", "Unplug your KX-3, then plug it back in"]
        }
        VyCommand {
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            lines: ["Run this in a terminal:"]
            command: "sudo launchctl kickstart -k system/com.orvane.mirror"
        }
    }
}
