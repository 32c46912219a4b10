import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import QtTest
import "qrc:/qml"

// The base windows and cards under the skin of this run, with the stand-in
// model as "backend".
// TestCase itself is never visible: the items under test live on a stage.
Item {
    id: stage
    width: 400
    height: 600

    TestCase {
        id: test
        name: "Windows"
        when: windowShown

        Component {
            id: roomC
            Window {
                width: 300
                height: 200
                property alias room: placer
                VyRoom {
                    id: placer
                    window: parent ? parent.Window.window : null
                }
            }
        }
        Component {
            id: dialogC
            VyDialog {
                heading: "Allow the tablet"
                primaryText: "Allow"
                secondaryText: "Not now"
                a11yId: "dlg"
                Rectangle {
                    objectName: "body"
                    implicitWidth: 10
                    implicitHeight: 20
                }
            }
        }
        Component {
            id: busyC
            VyBusyBar {
                height: 4
            }
        }
        Component {
            id: introC
            VyIntro {
                width: 298
            }
        }
        Component {
            id: stepsC
            VySteps {
                width: 300
            }
        }
        Component {
            id: commandC
            VyCommand {
                width: 300
            }
        }
        Component {
            id: spyC
            SignalSpy {
            }
        }
        Component {
            id: clockC
            Timer {
            }
        }

        function spyOn(target, signalName) {
            return createTemporaryObject(spyC, test, {
                    "target": target,
                    "signalName": signalName
                });
        }
        function makeRoom() {
            const win = createTemporaryObject(roomC, test);
            win.room.window = win;
            return win;
        }

        function init() {
            backend.reset();
            backend.room = Qt.rect(100, 50, 1000, 800);
        }

        function test_room_floors_data() {
            return [{
                    "tag": "floor above the design",
                    "want": 640,
                    "least": 700,
                    "expected": 700
                }, {
                    "tag": "design above the floor",
                    "want": 640,
                    "least": 600,
                    "expected": 640
                }, {
                    "tag": "neither keeps the width",
                    "want": 0,
                    "least": 0,
                    "expected": 300
                },];
        }
        function test_room_floors(data) {
            const win = makeRoom();
            win.room.wantHeight = 300;
            win.room.leastWidth = data.least;
            win.room.wantWidth = data.want;
            win.room.measure();
            compare(backend.placed.width, data.expected);
            compare(backend.placed.height, 300);
            // Centred across, halves rounded up; the spare height halved.
            compare(backend.placed.x, Math.floor(100 + (1000 - data.expected) / 2 + 0.5));
            compare(backend.placed.y, 50 + (800 - 300) / 2);
            compare(win.width, data.expected);
        }

        function test_room_puts_back_an_outside_resize() {
            const win = makeRoom();
            win.room.wantWidth = 500;
            win.room.wantHeight = 260;
            win.room.centring = 2.4;
            win.room.measure();
            compare(backend.placed.y, Math.floor(50 + (800 - 260) / 2.4 + 0.5));
            const before = backend.placements;
            win.width = 420;
            compare(win.width, 500, "the design size is written back at once");
            verify(backend.placements > before);
            compare(backend.placed.width, 500);
        }

        // A move to another screen measures the room again, but only after the
        // change has been handled.
        function test_room_measures_after_a_screen_change() {
            const win = makeRoom();
            win.room.wantWidth = 500;
            win.room.wantHeight = 260;
            win.room.measure();
            backend.room = Qt.rect(0, 0, 1600, 900);
            const before = backend.placements;
            win.screenChanged();
            compare(backend.placements, before, "not during the change");
            tryVerify(() => backend.placements > before);
            compare(backend.placed.x, 550);
            compare(backend.placed.y, 320);
        }

        function test_dialog_two_equal_buttons_and_refused_close() {
            const dialog = createTemporaryObject(dialogC, test, {
                    "width": 520,
                    "height": 320
                });
            compare(backend.styled, 1);
            compare(dialog.visible, false);
            dialog.shown = true;
            tryCompare(dialog, "visible", true);
            const primary = findChild(dialog.contentItem, "dlg.primary");
            const secondary = findChild(dialog.contentItem, "dlg.secondary");
            verify(primary.visible && secondary.visible);
            tryVerify(() => primary.width > 0 && Math.abs(primary.width - secondary.width) < 1, 2000, "equal halves");
            waitForRendering(dialog.contentItem);
            compare(primary.highlighted, true);
            const onPrimary = spyOn(dialog, "primary");
            const onSecondary = spyOn(dialog, "secondary");
            mouseClick(primary);
            mouseClick(secondary);
            compare(onPrimary.count, 1);
            compare(onSecondary.count, 1);
            const dismissed = spyOn(dialog, "dismissed");
            dialog.close();
            compare(dismissed.count, 1);
            compare(dialog.visible, true, "the frame's close is refused; the model decides");
            dialog.shown = false;
            tryCompare(dialog, "visible", false);
        }

        // The design size within the room: a fixed height slightly above the
        // centre, never taller than the room less its edges.
        function test_dialog_placement_data() {
            return [{
                    "tag": "roomy",
                    "room": Qt.rect(100, 50, 1000, 800)
                }, {
                    "tag": "short room",
                    "room": Qt.rect(0, 0, 1000, 300)
                }, {
                    "tag": "narrow room",
                    "room": Qt.rect(0, 0, 400, 800)
                },];
        }
        function test_dialog_placement(data) {
            backend.room = data.room;
            const dialog = createTemporaryObject(dialogC, test, {
                    "width": 520,
                    "height": 320
                });
            dialog.shown = true;
            tryCompare(dialog, "visible", true);
            compare(backend.roomEdge, skin.metric.sheetEdge);
            const edge = skin.metric.sheetEdge;
            const w = skin.metric.dialogWidth > 0 ? Math.min(skin.metric.dialogWidth, data.room.width) : 520;
            const h = skin.metric.dialogHeight > 0 ? Math.min(skin.metric.dialogHeight, data.room.height - 2 * edge) : 320;
            compare(backend.placed.width, w);
            compare(backend.placed.height, h);
            compare(backend.placed.x, Math.floor(data.room.x + (data.room.width - w) / 2 + 0.5));
            compare(backend.placed.y, Math.floor(data.room.y + (data.room.height - h) / 2.4 + 0.5));
        }

        function test_dialog_one_button_and_long_body() {
            const dialog = createTemporaryObject(dialogC, test, {
                    "width": 520,
                    "height": 320,
                    "secondaryText": ""
                });
            dialog.shown = true;
            tryCompare(dialog, "visible", true);
            const primary = findChild(dialog.contentItem, "dlg.primary");
            compare(findChild(dialog.contentItem, "dlg.secondary").visible, false);
            tryVerify(() => Math.abs(primary.width - (dialog.width - 2 * skin.metric.dialogPad)) < 1, 2000, "one button across the whole width: " + primary.width);
            const height = dialog.height;
            const flick = findChild(dialog.contentItem, "messageFlick");
            compare(flick.interactive, false);
            findChild(dialog.contentItem, "body").implicitHeight = 2000;
            tryVerify(() => flick.contentHeight > flick.height);
            compare(flick.interactive, true, "a long body scrolls");
            compare(dialog.height, height, "instead of growing the window");
        }

        // Work shorter than the patience never draws the bar; the name says
        // "Working" while it runs. Times measured from the start of the work.
        function test_busy_bar_data() {
            return [{
                    "tag": "300 ms",
                    "work": 300,
                    "shown": -1,
                    "hidden": -1
                }, {
                    "tag": "500 ms",
                    "work": 500,
                    "shown": 400,
                    "hidden": 1300
                },];
        }
        function test_busy_bar(data) {
            const bar = createTemporaryObject(busyC, stage, {
                    "width": 200
                });
            compare(bar.Accessible.name, "");
            const times = [];
            let start = 0;
            let described = false;
            bar.drawnChanged.connect(() => {
                    times.push(Date.now() - start);
                    if (bar.Accessible.description === "in progress")
                        described = true;
                });
            const stop = createTemporaryObject(clockC, test, {
                    "interval": data.work
                });
            stop.triggered.connect(() => {
                    bar.running = false;
                });
            // Short work: watch until well past the patience; long work: until
            // the bar has come and gone.
            const done = createTemporaryObject(clockC, test, {
                    "interval": 900
                });
            const finished = spyOn(done, "triggered");
            start = Date.now();
            bar.running = true;
            compare(bar.Accessible.name, "Working", "named at once");
            stop.start();
            done.start();
            if (data.shown < 0)
                finished.wait(5000);
            else
                tryVerify(() => times.length === 2, 5000, "drawn and hidden again");
            compare(bar.Accessible.name, "");
            compare(bar.drawn, false);
            if (data.shown < 0) {
                compare(times.length, 0, "never drawn");
                compare(described, false);
                return;
            }
            compare(times.length, 2);
            verify(described);
            // Never early; a loaded machine may only make the timers late.
            verify(times[0] >= data.shown - 20 && times[0] < data.shown + 400, "drawn at " + times[0]);
            const shownFor = times[1] - times[0];
            verify(shownFor >= bar.linger - 20 && shownFor < bar.linger + 400, "drawn for " + shownFor);
            verify(times[1] >= data.hidden - 20, "hidden at " + times[1]);
        }

        function test_intro_texts_data() {
            return [{
                    "tag": "supported",
                    "props": {
                        "address": "10.0.0.5",
                        "port": 5900,
                        "hostname": "studio",
                        "supported": true
                    },
                    "has": ["and select</font> <b>studio</b>"],
                    "hint": true,
                    "margin": 0
                }, {
                    "tag": "not supported",
                    "props": {
                        "address": "10.0.0.5",
                        "port": 5900,
                        "supported": false
                    },
                    "has": ["and enter address</font> <b>10.0.0.5</b>"],
                    "hint": false,
                    "margin": 16
                }, {
                    "tag": "nothing known",
                    "props": {
                        "supported": true
                    },
                    "has": ["<b>localhost</b>"],
                    "hint": true,
                    "margin": 0
                }, {
                    "tag": "compat",
                    "props": {
                        "address": "",
                        "port": 5901,
                        "compat": true
                    },
                    "has": ["<b>localhost:5901</b>"],
                    "hint": true,
                    "margin": 0
                }, {
                    "tag": "outside markup",
                    "props": {
                        "address": "10.0.0.5",
                        "hostname": "<font color='red'>x</font>"
                    },
                    "has": ["<b>&lt;font color=&#39;red&#39;&gt;x&lt;/font&gt;</b>"],
                    "hint": true,
                    "margin": 0
                }, {
                    "tag": "outside markup in compat",
                    "props": {
                        "address": "<b>a</b>",
                        "port": "1&2",
                        "compat": true
                    },
                    "has": ["<b>&lt;b&gt;a&lt;/b&gt;:1&amp;2</b>"],
                    "hint": true,
                    "margin": 0
                },];
        }
        function test_intro_texts(data) {
            const intro = createTemporaryObject(introC, stage, data.props);
            const text = findChild(intro, "introInstructions");
            for (const piece of data.has)
                verify(text.text.indexOf(piece) >= 0, text.text);
            compare(findChild(intro, "introHint").visible, data.hint);
            // The winui card is padded evenly instead (tst_winui.qml).
            if (skin.name === "mac")
                compare(text.Layout.bottomMargin, data.margin);
            compare(findChild(intro, "illustration").visible, !intro.compat);
            compare(findChild(intro, "introHeading").text, intro.compat ? "Connect VNC Client" : "Connect your KX-3");
        }

        function test_steps_read_as_plain_words() {
            const steps = createTemporaryObject(stepsC, stage, {
                    "a11yId": "guide.steps",
                    "steps": ["Open <b>SuperDisplay Settings</b>", "Unplug your KX-3"]
                });
            const first = findChild(steps, "guide.steps.1");
            verify(first !== null);
            compare(first.Accessible.name, "1. Open SuperDisplay Settings");
            compare(findChild(steps, "guide.steps.2").Accessible.name, "2. Unplug your KX-3");
        }

        function test_command_box_only_with_a_command() {
            const command = createTemporaryObject(commandC, stage, {
                    "lines": ["Run this:"]
                });
            compare(findChild(command, "commandBox").visible, false);
            command.command = "sudo true";
            compare(findChild(command, "commandBox").visible, true);
        }
    }
}
