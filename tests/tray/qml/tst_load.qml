import QtQuick
import QtTest

// Every base component loads and builds under the skin of this run (an
// override that reads a property its base file lacks fails here).
TestCase {
    id: test
    name: "Load"

    function test_builds_data() {
        return ["VyLabel", "VyWrap", "VyLine", "VyButton", "VySmallBtn", "VyMist", "VySwitch", "VySlider",
                "VyGlyph", "VyLogo", "VyFace", "VyTile", "VyGroup", "VySep", "VyHeader", "VySection",
                "VyFooter", "VyRow", "VyRadio", "VyChoice", "VyOption", "VySize", "VyHook", "VyRoom",
                "VyDialog", "VyCaption", "VyBusyBar", "VyIntro", "VySteps", "VyCommand"].map(n => ({ tag: n }))
    }
    function test_builds(data) {
        const component = Qt.createComponent("qrc:/qml/" + data.tag + ".qml")
        verify(component.status === Component.Ready, component.errorString())
        const object = component.createObject(test)
        verify(object !== null, data.tag + " was not built")
        object.destroy()
    }
}
