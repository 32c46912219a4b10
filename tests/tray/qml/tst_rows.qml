import QtQuick
import QtQuick.Layouts
import QtTest
import "qrc:/qml"

// The base rows, sections and choices under the skin of this run.
// TestCase itself is never visible: the items under test live on a stage.
Item {
    id: stage
    width: 400
    height: 400

    TestCase {
        id: test
        name: "Rows"
        when: windowShown

        Component {
            id: headerC
            VyHeader {
                width: 300
                content: "Resolution"
            }
        }
        Component {
            id: sectionC
            ColumnLayout {
                width: 300
                VySection {
                    Rectangle {
                        objectName: "body"
                        Layout.fillWidth: true
                        implicitHeight: 10
                    }
                }
            }
        }
        Component {
            id: footerC
            ColumnLayout {
                width: 300
                VyFooter {
                    VySmallBtn {
                        content: "Quit"
                    }
                }
            }
        }
        Component {
            id: sepC
            ColumnLayout {
                width: 300
                VySep {
                }
            }
        }
        Component {
            id: choiceC
            ColumnLayout {
                width: 300
                property alias first: first
                property alias second: second
                property alias hidden: hidden
                VyChoice {
                    VyOption {
                        id: first
                        text: "Mirror"
                        checked: true
                        a11yId: "tray.mode.mirror"
                    }
                    VyOption {
                        id: second
                        text: "Extend"
                        a11yId: "tray.mode.extend"
                    }
                    VyOption {
                        id: hidden
                        text: "Best"
                        shown: false
                        a11yId: "tray.mode.best"
                    }
                }
            }
        }
        Component {
            id: rowC
            ColumnLayout {
                width: 300
                property alias row: row
                property alias plain: plain
                property alias named: named
                VyRow {
                    id: row
                    title: "Microphone"
                    desc: "The tablet's microphone"
                    a11yId: "tray.mic"
                    VySwitch {
                        id: plain
                    }
                    VySwitch {
                        id: named
                        a11yName: "Own name"
                        a11yId: "own.id"
                    }
                }
            }
        }
        Component {
            id: wrapRowC
            ColumnLayout {
                width: 300
                property alias row: row
                VyRow {
                    id: row
                    wrap: true
                    clickable: true
                    glyph: "warning"
                    title: "Restart the Orvane Mirror display driver"
                    desc: "The display driver's installed but isn't running, which means resolution and text size can't be changed."
                    VySwitch {
                    }
                }
            }
        }
        Component {
            id: clickRowC
            ColumnLayout {
                width: 300
                VyRow {
                    title: "Open"
                }
            }
        }
        Component {
            id: sizeC
            VySize {
                src: "qrc:/ic_screen.png"
            }
        }
        Component {
            id: hookC
            Item {
                width: 200
                height: 100
                property alias flick: flick
                property alias hook: hook
                Flickable {
                    id: flick
                    anchors.fill: parent
                    contentWidth: 500
                    contentHeight: 1000
                    VyHook {
                        id: hook
                        anchors.fill: parent
                        hook: flick
                    }
                }
            }
        }
        Component {
            id: spyC
            SignalSpy {
            }
        }

        function spyOn(target, signalName) {
            return createTemporaryObject(spyC, test, {
                    "target": target,
                    "signalName": signalName
                });
        }

        function test_header_heights_data() {
            return [{
                    "tag": "title only",
                    "sub": "",
                    "icon": false,
                    "tall": "sectionHeight",
                    "second": false,
                    "zoom": false
                }, {
                    "tag": "icon without sub",
                    "sub": "",
                    "icon": true,
                    "tall": "sectionHeight",
                    "second": false,
                    "zoom": false
                }, {
                    "tag": "sub",
                    "sub": "Text size",
                    "icon": false,
                    "tall": "sectionSubHeight",
                    "second": true,
                    "zoom": false
                }, {
                    "tag": "sub and icon",
                    "sub": "Text size",
                    "icon": true,
                    "tall": "sectionSubHeight",
                    "second": true,
                    "zoom": true
                },];
        }
        function test_header_heights(data) {
            const header = createTemporaryObject(headerC, stage, {
                    "sub": data.sub,
                    "icon": data.icon
                });
            compare(header.tall, skin.metric[data.tall]);
            compare(header.height, skin.metric[data.tall]);
            compare(findChild(header, "zoomIcon").visible, data.zoom);
            let seconds = 0;
            for (let i = 0; i < header.children.length; ++i)
                if (header.children[i].style === "h4" && header.children[i].visible)
                    ++seconds;
            compare(seconds, data.second ? 1 : 0);
            compare(findChild(header, "rule").visible, skin.metric.dividerWidth > 0);
        }

        // The mac reading of a section; the winui section stands in tst_winui.qml.
        function test_section_without_title() {
            if (skin.name !== "mac")
                skip("drawn by the winui skin's own section");
            const holder = createTemporaryObject(sectionC, stage);
            const section = holder.children[0];
            const body = findChild(holder, "body");
            section.title = "";
            waitForRendering(holder);
            compare(body.mapToItem(section, 0, 0).y, 0, "content starts at the top");
            section.title = "Display";
            tryVerify(() => body.mapToItem(section, 0, 0).y === skin.metric.sectionHeight);
        }

        function test_rules_follow_tokens() {
            const footer = createTemporaryObject(footerC, stage);
            compare(findChild(footer, "footerRule").visible, skin.metric.footerDivider > 0);
            if (skin.name === "mac")
                compare(findChild(footer, "footerRule").visible, false);
            const sep = createTemporaryObject(sepC, stage);
            compare(sep.children[0].visible, skin.metric.dividerWidth > 0);
        }

        function test_choice_emits_only_for_another_answer() {
            const holder = createTemporaryObject(choiceC, stage);
            const first = spyOn(holder.first, "chosen");
            const second = spyOn(holder.second, "chosen");
            const mirror = findChild(holder, "tray.mode.mirror");
            const extend = findChild(holder, "tray.mode.extend");
            compare(mirror.checked, true);
            mouseClick(mirror);
            compare(first.count, 0, "the current answer emits nothing");
            mouseClick(extend);
            compare(second.count, 1);
            compare(first.count, 0);
            compare(extend.checked, false, "the answer changes only when the model says so");
            compare(findChild(holder, "tray.mode.best").visible, false);
            verify(extend.y < findChild(holder, "tray.mode.best").y || !findChild(holder, "tray.mode.best").visible);
            holder.hidden.shown = true;
            tryCompare(findChild(holder, "tray.mode.best"), "visible", true);
        }

        function test_row_names_its_control() {
            const holder = createTemporaryObject(rowC, stage);
            compare(holder.plain.a11yName, "Microphone");
            compare(holder.plain.a11yId, "tray.mic");
            compare(holder.plain.objectName, "tray.mic");
            compare(holder.named.a11yName, "Own name", "a control with a name keeps it");
            compare(holder.named.a11yId, "own.id");
            holder.row.title = "Remote microphone";
            compare(holder.plain.a11yName, "Remote microphone");
            compare(holder.row.Accessible.ignored, true, "the row itself is not in the tree");
            compare(findChild(holder, "tray.mic"), holder.plain, "the id names the control, not the row");
        }

        // A row whose texts wrap lays itself out once for each width it
        // is given: its texts fill what the icon and the control leave, the
        // row is as tall as they are, and no layout asks to be laid out
        // again while it lays out (Qt's "Polish loop detected").
        function test_wrapping_row_follows_its_width() {
            failOnWarning(/olish loop|polish\(\) loop/);
            const holder = createTemporaryObject(wrapRowC, stage);
            const row = holder.row;
            const title = findChild(row, "rowTitle");
            const desc = findChild(row, "rowDesc");
            let lastHeight = 0;
            for (const width of [400, 300, 220, 160, 220, 400]) {
                holder.width = width;
                waitForRendering(holder);
                verify(title.width > 0 && title.width < row.width, "the title at " + width + ": " + title.width);
                compare(desc.width, title.width);
                compare(desc.y, title.height, "the description right under the title");
                // The winui card keeps its padding above and below the texts.
                const padding = skin.name === "winui" ? 2 * skin.metric.cardPadding : 0;
                compare(row.implicitHeight, Math.max(skin.metric.cardHeight, title.height + desc.height + padding));
                verify(title.lineCount >= 1 && desc.lineCount >= 2, "wraps at " + width);
                if (width === 160)
                    verify(row.height > lastHeight, "narrower is taller");
                lastHeight = row.height;
            }
            // A title alone, with nothing after it, still takes the row's width.
            const lone = createTemporaryObject(clickRowC, stage);
            waitForRendering(lone);
            verify(findChild(lone, "rowTitle").width > 200, "" + findChild(lone, "rowTitle").width);
        }

        function test_row_hover_and_click_data() {
            return [{
                    "tag": "clickable",
                    "clickable": true
                }, {
                    "tag": "plain",
                    "clickable": false
                }];
        }
        // The mac reading of a row; the winui card stands in tst_winui.qml.
        function test_row_hover_and_click(data) {
            if (skin.name !== "mac")
                skip("drawn by the winui skin's own row");
            const holder = createTemporaryObject(clickRowC, stage);
            const row = holder.children[0];
            row.clickable = data.clickable;
            const spy = spyOn(row, "clicked");
            const hover = findChild(row, "hover");
            mouseMove(row, row.width / 2, row.height / 2);
            tryCompare(hover, "visible", data.clickable);
            mouseClick(row);
            compare(spy.count, data.clickable ? 1 : 0);
            compare(row.Accessible.ignored, !data.clickable);
            mouseMove(stage, stage.width - 1, stage.height - 1);
            tryCompare(hover, "visible", false);
        }

        // The mac reading of a preset; the winui tile stands in tst_winui.qml.
        function test_size_hairline_and_outline() {
            if (skin.name !== "mac")
                skip("drawn by the winui skin's own preset");
            const preset = createTemporaryObject(sizeC, stage, {
                    "x": 100,
                    "y": 100
                });
            compare(findChild(preset, "hairline").visible, skin.metric.tileHairWidth > 0);
            compare(findChild(preset, "caption").text, "");
            compare(findChild(preset, "outline").visible, false);
            preset.checked = true;
            compare(findChild(preset, "outline").visible, true, "checked shows the outline without hovering");
            preset.content = "Larger Text";
            compare(findChild(preset, "hairline").visible, false);
            compare(preset.width, skin.metric.tileWidth);
            compare(preset.height, skin.metric.tileHeight);
            const spy = spyOn(preset, "clicked");
            mouseClick(preset);
            compare(spy.count, 1);
        }

        // 120 angle units are one notch: 3 lines of 20 pixels.
        function test_hook_wheel_data() {
            return [{
                    "tag": "notch down",
                    "start": 0,
                    "angle": -120,
                    "pixel": 0,
                    "expected": 60
                }, {
                    "tag": "notch up at the top",
                    "start": 0,
                    "angle": 120,
                    "pixel": 0,
                    "expected": 0
                }, {
                    "tag": "notch past the end",
                    "start": 880,
                    "angle": -120,
                    "pixel": 0,
                    "expected": 900
                }, {
                    "tag": "trackpad pixels",
                    "start": 100,
                    "angle": 0,
                    "pixel": -37,
                    "expected": 137
                }, {
                    "tag": "trackpad past the top",
                    "start": 10,
                    "angle": 0,
                    "pixel": 50,
                    "expected": 0
                },];
        }
        function test_hook_wheel(data) {
            const holder = createTemporaryObject(hookC, stage);
            compare(holder.flick.interactive, false);
            compare(holder.flick.boundsBehavior, Flickable.StopAtBounds);
            compare(holder.hook.maxY, 900);
            holder.flick.contentY = data.start;
            // mouseWheel(item, x, y, xDelta, yDelta, buttons, modifiers, delay): angle deltas
            // only, so a trackpad's pixel deltas go straight to the handler.
            if (data.angle !== 0)
                mouseWheel(holder, 100, 50, 0, data.angle);
            else
                holder.hook.scrollBy(Qt.point(0, 0), Qt.point(0, data.pixel));
            compare(holder.flick.contentY, data.expected);
        }
    }
}
