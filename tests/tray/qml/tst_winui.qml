import QtQuick
import QtQuick.Layouts
import QtTest
import "qrc:/qml"

// The winui skin's own controls and layouts, in the scheme of this run: the
// lit ring drawn pixel by pixel, the state tables of buttons and tiles, the
// switch, the slider, the glyph's fallbacks, the settings card, the spaced
// section, the footer band and the connect card. Skipped under the mac skin.
Item {
    id: stage
    width: 400
    height: 300

    TestCase {
        id: test
        name: "WinUI"
        when: windowShown

        Component {
            id: faceC
            Rectangle {
                property alias face: face
                property int faceHeight: 32
                width: 80
                height: faceHeight + 8
                color: skin.color.surface
                Item {
                    x: 4
                    y: 4
                    width: 60
                    height: parent.faceHeight
                    VyFace {
                        id: face
                    }
                }
            }
        }
        Component {
            id: buttonC
            Rectangle {
                property alias button: button
                width: 120
                height: 48
                color: skin.color.surface
                VyButton {
                    id: button
                    x: 8
                    y: 8
                    content: "Apply"
                }
            }
        }
        Component {
            id: tileC
            VyTile {
                implicitWidth: 96
            }
        }
        Component {
            id: smallC
            VySmallBtn {
            }
        }
        Component {
            id: switchC
            VySwitch {
            }
        }
        Component {
            id: sliderC
            VySlider {
                width: 232
            }
        }
        Component {
            id: glyphC
            VyGlyph {
            }
        }
        Component {
            id: mistC
            Item {
                width: 60
                height: 32
                VyMist {
                }
            }
        }
        Component {
            id: choiceC
            Item {
                property alias choice: choice
                property int count: 3
                width: 360
                height: 300
                VyChoice {
                    id: choice
                    width: parent.width
                    VyOption {
                        text: "One"
                        glyph: "mirror"
                        a11yId: "answer.0"
                        shown: choice.parent.count > 0
                    }
                    VyOption {
                        text: "Two"
                        glyph: "extend"
                        a11yId: "answer.1"
                        checked: true
                        shown: choice.parent.count > 1
                    }
                    VyOption {
                        text: "Three"
                        src: "qrc:/ic_mirror.png"
                        a11yId: "answer.2"
                        shown: false
                    }
                    VyOption {
                        text: "Four"
                        a11yId: "answer.3"
                        shown: choice.parent.count > 2
                    }
                    VyOption {
                        text: "Five"
                        a11yId: "answer.4"
                        shown: choice.parent.count > 3
                    }
                    VyOption {
                        text: "Six"
                        a11yId: "answer.5"
                        shown: choice.parent.count > 4
                    }
                }
            }
        }
        Component {
            id: sizeC
            VySize {
                a11yId: "size.test"
            }
        }
        // A menu page as the menu lays it out: sections in a full-width
        // column, a choice in one, zoom presets in equal cells in the other.
        Component {
            id: pageC
            Item {
                id: pageRoot
                property alias choice: pageChoice
                property var captions: ["Smallest", "Default"]
                width: 360
                height: 400
                ColumnLayout {
                    width: parent.width
                    spacing: 0
                    VySection {
                        title: "Mode"
                        VyChoice {
                            id: pageChoice
                            VyOption {
                                text: "Mirror"
                                a11yId: "page.mirror"
                            }
                            VyOption {
                                text: "Separate"
                                a11yId: "page.separate"
                            }
                        }
                    }
                    VySection {
                        title: "Zoom"
                        sub: "Text size on the tablet"
                        icon: true
                        RowLayout {
                            Layout.fillWidth: true
                            Layout.leftMargin: skin.metric.tileGutter
                            Layout.rightMargin: skin.metric.tileGutter
                            spacing: skin.metric.tileSpacing
                            Repeater {
                                model: pageRoot.captions
                                VySize {
                                    required property string modelData
                                    required property int index
                                    Layout.fillWidth: true
                                    Layout.preferredWidth: 0
                                    content: modelData
                                    a11yId: "page.zoom." + index
                                }
                            }
                        }
                    }
                }
            }
        }
        // A row that leads somewhere and a row holding a switch, with a
        // description long enough to wrap onto several lines.
        Component {
            id: linkRowC
            ColumnLayout {
                property alias row: row
                width: 360
                VyRow {
                    id: row
                    title: "Adjust display resolution"
                    desc: "Changing resolution within the app needs the display driver, which isn't installed on this PC yet."
                    glyph: "display"
                    clickable: true
                    wrap: true
                    a11yId: "tray.display.settings"
                }
            }
        }
        Component {
            id: switchRowC
            ColumnLayout {
                property alias row: row
                property alias toggle: toggle
                width: 360
                VyRow {
                    id: row
                    title: "Clipboard synchronisation"
                    desc: "Share what you copy between this PC and clients."
                    glyph: "clipboard"
                    a11yId: "adv.clipboard"
                    VySwitch {
                        id: toggle
                    }
                }
            }
        }
        Component {
            id: sectionC
            ColumnLayout {
                property alias section: section
                width: 360
                spacing: 0
                VySection {
                    id: section
                    Rectangle {
                        objectName: "first"
                        Layout.fillWidth: true
                        implicitHeight: 10
                    }
                    Rectangle {
                        objectName: "second"
                        Layout.fillWidth: true
                        implicitHeight: 10
                    }
                }
            }
        }
        // A window's column: content of a fixed height, the footer under it.
        Component {
            id: footerC
            Rectangle {
                property alias footer: footer
                property int content: 100
                width: 300
                color: skin.color.surface
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 0
                    Item {
                        Layout.fillWidth: true
                        Layout.preferredHeight: parent.parent.content
                    }
                    VyFooter {
                        id: footer
                        VySmallBtn {
                            glyph: "settings"
                            a11yName: "Settings"
                            a11yId: "footer.settings"
                        }
                        Item {
                            Layout.fillWidth: true
                        }
                        VySmallBtn {
                            glyph: "exit"
                            content: "Exit"
                            a11yId: "footer.exit"
                        }
                    }
                }
            }
        }
        Component {
            id: introC
            ColumnLayout {
                property alias intro: intro
                width: 360
                spacing: 0
                VyIntro {
                    id: intro
                }
            }
        }
        Component {
            id: captionC
            Item {
                width: 400
                height: 40
                VyCaption {
                    width: parent.width
                    title: "Advanced"
                    glyph: "settings"
                    a11yId: "adv.caption"
                }
            }
        }
        Component {
            id: radioC
            VyRadio {
                width: 300
                content: "Mirror this PC"
                src: "qrc:/ic_mirror.png"
            }
        }
        Component {
            id: spyC
            SignalSpy {
            }
        }

        function init() {
            if (skin.name !== "winui")
                skip("the winui skin's controls");
        }
        function spyOn(target, signalName) {
            return createTemporaryObject(spyC, test, {
                    "target": target,
                    "signalName": signalName
                });
        }
        function sameColour(a, b) {
            const x = Qt.color(a), y = Qt.color(b);
            return Math.abs(x.r - y.r) < 0.006 && Math.abs(x.g - y.g) < 0.006 && Math.abs(x.b - y.b) < 0.006 && Math.abs(x.a - y.a) < 0.006;
        }
        // `top` laid over the opaque `under`, as 0..255 channels.
        function over(top, under) {
            const t = Qt.color(top), u = Qt.color(under);
            return [t.r * t.a + u.r * (1 - t.a), t.g * t.a + u.g * (1 - t.a), t.b * t.a + u.b * (1 - t.a)].map(v => v * 255);
        }
        function pixelIs(image, x, y, expected, what) {
            const got = [image.red(x, y), image.green(x, y), image.blue(x, y)];
            const near = got.every((v, i) => Math.abs(v - expected[i]) <= 3);
            verify(near, what + " at " + x + "," + y + ": got " + got + ", expected " + expected.map(Math.round));
        }

        // The ring's lit edge and its flat state, read from the pixels: the
        // top and bottom rows at the middle and the left column half way down.
        function test_face_ring_pixels_data() {
            return [{
                    "tag": "standard",
                    "accented": false,
                    "elevated": true,
                    "h": 32
                }, {
                    "tag": "standard 48 high",
                    "accented": false,
                    "elevated": true,
                    "h": 48
                }, {
                    "tag": "accent",
                    "accented": true,
                    "elevated": true,
                    "h": 32
                }, {
                    "tag": "standard flat",
                    "accented": false,
                    "elevated": false,
                    "h": 32
                }, {
                    "tag": "accent flat",
                    "accented": true,
                    "elevated": false,
                    "h": 32
                },];
        }
        function test_face_ring_pixels(data) {
            const holder = createTemporaryObject(faceC, stage, {
                    "faceHeight": data.h
                });
            const face = holder.face;
            face.accented = data.accented;
            face.elevated = data.elevated;
            face.fill = data.accented ? skin.color.accent : skin.color.fill;
            compare(face.bottomLit, data.accented || !skin.dark, "lit along the bottom unless a standard face in the dark");
            tryVerify(() => sameColour(findChild(face, "faceFill").color, face.fill), 1000, "the fill's colour settled");
            const image = grabImage(holder);
            const bg = skin.color.surface;
            // A standard face's fill stops inside the ring; an accent one's
            // reaches the outer edge, under the ring.
            const under = data.accented ? Qt.rgba(...over(skin.color.accent, bg).map(v => v / 255), 1) : bg;
            const near = data.accented ? skin.color.accentBorderStrong : skin.color.controlBorderStrong;
            const far = data.accented ? skin.color.accentBorder : skin.color.controlBorder;
            const flat = data.accented ? "transparent" : skin.color.controlBorder;
            const top = 4, bottom = 4 + data.h - 1, mid = 4 + 30;
            if (!data.elevated) {
                pixelIs(image, mid, top, over(flat, under), "flat top");
                pixelIs(image, mid, bottom, over(flat, under), "flat bottom");
                return;
            }
            const lit = face.bottomLit ? bottom : top;
            const unlit = face.bottomLit ? top : bottom;
            pixelIs(image, mid, lit, over(near, under), "lit edge");
            pixelIs(image, mid, unlit, over(far, under), "far edge");
            // The band is 3 pixels whatever the height: half way down the side
            // is the far colour.
            pixelIs(image, 4, 4 + data.h / 2, over(far, under), "side");
            // Inside the ring a standard face shows its fill, inset by one.
            if (!data.accented)
                pixelIs(image, mid, 4 + data.h / 2, over(skin.color.fill, bg), "fill");
        }

        // Fill, ink and ring per style and state; pressing moves nothing.
        function test_button_states_data() {
            const rows = [];
            const styles = [{
                    "style": "standard",
                    "highlighted": false,
                    "flat": false,
                    "fills": ["fill", "fillHover", "fillPressed", "fillDisabled"],
                    "inks": ["text", "text", "textSecondary", "textDisabled"]
                }, {
                    "style": "accent",
                    "highlighted": true,
                    "flat": false,
                    "fills": ["accent", "accent@0.9", "accent@0.8", "accentDisabled"],
                    "inks": ["textOnAccent", "textOnAccent", "textOnAccentSecondary", "textOnAccentDisabled"]
                }, {
                    "style": "subtle",
                    "highlighted": false,
                    "flat": true,
                    "fills": ["transparent", "subtleHover", "subtlePressed", "transparent"],
                    "inks": ["text", "text", "textSecondary", "textDisabled"]
                },];
            const states = ["rest", "hover", "pressed", "disabled"];
            for (const s of styles)
                for (let i = 0; i < states.length; ++i)
                    rows.push({
                            "tag": s.style + " " + states[i],
                            "highlighted": s.highlighted,
                            "flat": s.flat,
                            "state": states[i],
                            "fill": s.fills[i],
                            "ink": s.inks[i]
                        });
            return rows;
        }
        function colourOf(token) {
            if (token === "transparent")
                return Qt.rgba(0, 0, 0, 0);
            const at = token.indexOf("@");
            if (at < 0)
                return skin.color[token];
            const c = skin.color[token.slice(0, at)];
            return Qt.rgba(c.r, c.g, c.b, Number(token.slice(at + 1)));
        }
        function test_button_states(data) {
            const holder = createTemporaryObject(buttonC, stage);
            const button = holder.button;
            button.highlighted = data.highlighted;
            button.flat = data.flat;
            const label = findChild(button, "glyphRow");
            const restY = label.mapToItem(holder, 0, 0).y;
            if (data.state === "disabled")
                button.enabled = false;
            else if (data.state === "hover")
                mouseMove(button, 10, 10);
            else if (data.state === "pressed")
                mousePress(button, 10, 10);
            verify(sameColour(button.faceFill, colourOf(data.fill)), data.fill + ": " + button.faceFill);
            verify(sameColour(button.ink, colourOf(data.ink)), data.ink + ": " + button.ink);
            const face = button.background;
            compare(face.stroked, !data.flat || data.highlighted, "a subtle button has no ring");
            compare(face.elevated, data.state === "rest" || data.state === "hover" ? !data.flat || data.highlighted : false);
            compare(label.mapToItem(holder, 0, 0).y, restY, "nothing moves");
            if (data.state === "pressed" && data.highlighted) {
                // Pressed accent: the accent at alpha 0.8 over what lies behind,
                // no ring at the edge.
                tryVerify(() => sameColour(findChild(face, "faceFill").color, button.faceFill), 1000);
                const image = grabImage(holder);
                const expected = over(button.faceFill, skin.color.surface);
                pixelIs(image, 8 + button.width / 2, 8, expected, "top edge");
                pixelIs(image, 8 + button.width / 2, 8 + button.height - 1, expected, "bottom edge");
                pixelIs(image, 8 + 3, 8 + button.height / 2, expected, "inside");
            }
            if (data.state === "pressed")
                mouseRelease(button, 10, 10);
        }

        function test_wordless_button_is_square() {
            const holder = createTemporaryObject(buttonC, stage);
            const button = holder.button;
            button.content = "";
            button.glyph = "settings";
            compare(button.width, skin.metric.buttonHeight);
            compare(button.height, skin.metric.buttonHeight);
            const glyph = findChild(button, "glyphRow").children[0];
            waitForItemPolished(findChild(button, "glyphRow"));
            compare(glyph.size, 16);
            const centre = glyph.mapToItem(button, glyph.width / 2, glyph.height / 2);
            compare(centre.x, button.width / 2);
            compare(centre.y, button.height / 2);
            // With words too, the button grows to the label's natural width
            // instead of squeezing it.
            button.content = "Settings";
            const row = findChild(button, "glyphRow");
            waitForItemPolished(row);
            const label = row.children[1];
            compare(label.truncated, false);
            compare(button.width, skin.metric.buttonIcon + skin.metric.buttonGap + label.implicitWidth + 2 * (skin.metric.buttonPadH + 1));
        }

        function test_right_click_never_clicks() {
            const holder = createTemporaryObject(buttonC, stage);
            const button = holder.button;
            const left = spyOn(button, "clicked");
            const right = spyOn(button, "rightClicked");
            mouseClick(button, button.width / 2, button.height / 2, Qt.RightButton);
            compare(right.count, 0);
            button.rightClickable = true;
            mouseClick(button, button.width / 2, button.height / 2, Qt.RightButton);
            compare(right.count, 1);
            compare(left.count, 0);
            mouseClick(button);
            compare(left.count, 1);
        }

        function test_tile_states_data() {
            return [{
                    "tag": "rest",
                    "checked": false,
                    "enabled": true,
                    "press": false,
                    "fill": "fill",
                    "ink": "text",
                    "quiet": "textSecondary",
                    "ring": true
                }, {
                    "tag": "checked",
                    "checked": true,
                    "enabled": true,
                    "press": false,
                    "fill": "accent",
                    "ink": "textOnAccent",
                    "quiet": "textOnAccentSecondary",
                    "ring": true
                }, {
                    "tag": "checked pressed",
                    "checked": true,
                    "enabled": true,
                    "press": true,
                    "fill": "accent@0.8",
                    "ink": "textOnAccentSecondary",
                    "quiet": "textOnAccentSecondary",
                    "ring": false
                }, {
                    "tag": "disabled",
                    "checked": false,
                    "enabled": false,
                    "press": false,
                    "fill": "fillDisabled",
                    "ink": "textDisabled",
                    "quiet": "textDisabled",
                    "ring": true
                }, {
                    "tag": "checked disabled",
                    "checked": true,
                    "enabled": false,
                    "press": false,
                    "fill": "accentDisabled",
                    "ink": "textOnAccentDisabled",
                    "quiet": "textOnAccentDisabled",
                    "ring": false
                },];
        }
        function test_tile_states(data) {
            const tile = createTemporaryObject(tileC, stage, {
                    "checked": data.checked,
                    "enabled": data.enabled
                });
            if (data.press)
                mousePress(tile);
            verify(sameColour(tile.fill, colourOf(data.fill)), data.fill);
            verify(sameColour(tile.ink, colourOf(data.ink)), data.ink);
            verify(sameColour(tile.inkQuiet, colourOf(data.quiet)), data.quiet);
            const face = tile.background;
            compare(face.accented, data.checked);
            // A ring is drawn unless it is flat on an accent face.
            compare(face.elevated || !face.accented, data.ring);
            compare(tile.Accessible.checked, data.checked);
            compare(tile.height, skin.metric.choiceHeight);
            if (data.press)
                mouseRelease(tile);
        }

        function test_small_button() {
            const icon = createTemporaryObject(smallC, stage, {
                    "glyph": "settings"
                });
            compare(icon.flat, true, "wordless: subtle, no face at rest");
            compare(icon.width, icon.height);
            compare(icon.height, skin.metric.buttonHeight);
            verify(sameColour(icon.faceFill, "transparent"));
            icon.minHeight = 40;
            compare(icon.height, 40);
            compare(icon.width, 40);
            const word = createTemporaryObject(smallC, stage, {
                    "content": "Quit",
                    "padH": 20,
                    "textStyle": "small"
                });
            compare(word.flat, false, "a labelled one is a standard button");
            verify(sameColour(word.faceFill, skin.color.fill));
            compare(word.leftPadding, skin.metric.buttonPadH + 1, "padH is accepted and ignored");
            const spy = spyOn(word, "clicked");
            mouseClick(word);
            compare(spy.count, 1);
            // A footer button's glyph stands beside its word, never over it.
            const both = createTemporaryObject(smallC, stage, {
                    "glyph": "exit",
                    "content": "Disconnect"
                });
            const row = findChild(both, "glyphRow");
            waitForItemPolished(row);
            const glyph = row.children[0], label = row.children[1];
            verify(glyph.visible && label.visible);
            verify(glyph.mapToItem(both, glyph.width, 0).x <= label.mapToItem(both, 0, 0).x,
                   "the glyph ends before the word starts");
            compare(label.width, label.implicitWidth, "the whole word fits");
            verify(label.mapToItem(both, label.width, 0).x <= both.width - both.rightPadding);
        }

        function test_mist() {
            const holder = createTemporaryObject(mistC, stage);
            const mist = holder.children[0];
            compare(mist.width, 60);
            verify(sameColour(mist.color, skin.color.fill));
            verify(sameColour(mist.border.color, skin.color.mistBorder));
            mist.hover = true;
            verify(sameColour(mist.color, skin.color.fillHover));
            verify(sameColour(mist.border.color, skin.color.mistBorderHover));
            compare(mist.radius, skin.metric.rowRadius);
        }

        function test_switch_track_and_colours() {
            const sw = createTemporaryObject(switchC, stage, {
                    "on": false
                });
            compare(sw.width, 40, "no padding: as wide as the track");
            compare(sw.height, 20);
            const track = findChild(sw, "track");
            compare(track.width, 40);
            compare(track.height, 20);
            compare(track.x, 0);
            compare(track.border.width, 1);
            verify(sameColour(track.border.color, skin.dark ? "#9CFFFFFF" : "#9C000000"));
            verify(sameColour(track.color, skin.dark ? "#19000000" : "#06000000"));
            const handle = findChild(sw, "handle");
            compare(handle.x, 0);
            compare(handle.scale, 0.7);
            // The model agrees: the track takes the accent and loses its border,
            // the handle runs to the right.
            sw.on = true;
            compare(track.border.width, 0);
            verify(sameColour(track.color, skin.color.accent));
            tryCompare(handle, "x", 20, 1000);
            verify(sameColour(findChild(sw, "disc").color, skin.dark ? "black" : "white"));
            mouseMove(sw, 30, 10);
            tryCompare(handle, "scale", 0.8, 1000);
            const a = skin.color.accent;
            verify(sameColour(track.color, Qt.rgba(a.r, a.g, a.b, 0.902)), "hovered: the accent at 0.902");
            sw.enabled = false;
            verify(sameColour(track.border.color, skin.dark ? "#28FFFFFF" : "#37000000"));
            // A refused click keeps showing the model.
            sw.enabled = true;
            const spy = spyOn(sw, "requested");
            mouseClick(sw);
            compare(spy.signalArguments[0][0], false);
            compare(sw.checked, true);
        }

        function test_slider_layout_drag_and_core() {
            const slider = createTemporaryObject(sliderC, stage, {
                    "level": 50
                });
            const glyph = findChild(slider, "sliderGlyph");
            const inner = findChild(slider, slider.a11yId);
            compare(glyph.x, 0, "the glyph leads, outside the groove");
            compare(inner.x, skin.metric.sunSize + skin.metric.sliderGap);
            compare(inner.stepSize, 0);
            const track = findChild(slider, "track");
            compare(track.height, skin.metric.trackThickness);
            compare(findChild(slider, "fill").width, track.width / 2);
            const core = findChild(slider, "core");
            compare(core.width, skin.metric.knobCore);
            const spy = spyOn(slider, "moved");
            const knob = findChild(slider, "knob");
            const kx = inner.x + knob.x + knob.width / 2, ky = slider.height / 2;
            mousePress(slider, kx, ky);
            tryCompare(core, "width", skin.metric.knobCorePressed, 1000);
            for (let dx = 1; dx <= 10; ++dx)
                mouseMove(slider, kx + 4 * dx, ky);
            mouseRelease(slider, kx + 40, ky);
            verify(spy.count >= 5, "moved " + spy.count + " times");
            const last = spy.signalArguments[spy.count - 1][0];
            verify(last > 60 && last < 75, "continuous, not snapped: " + last);
            compare(inner.value, 50, "after the release the slider shows the level again");
            slider.level = 80;
            compare(inner.value, 80);
            fuzzyCompare(knob.x, 0.8 * (inner.availableWidth - knob.width), 0.01);
        }

        function test_glyph_sources_data() {
            return [{
                    "tag": "unknown name shows src",
                    "name": "nonesuch",
                    "expect": "src"
                }, {
                    "tag": "picture value is tinted",
                    "name": "close",
                    "expect": "tinted"
                }, {
                    "tag": "character",
                    "name": "settings",
                    "expect": "character"
                },];
        }
        function test_glyph_sources(data) {
            const glyph = createTemporaryObject(glyphC, stage, {
                    "name": data.name,
                    "src": "qrc:/ic_mirror.png"
                });
            const character = findChild(glyph, "character");
            if (data.expect === "src") {
                compare(glyph.picture, "qrc:/ic_mirror.png");
                compare(character.visible, false);
            } else if (data.expect === "tinted") {
                compare(glyph.picture, skin.tintedGlyph("close", glyph.ink));
                verify(glyph.picture.startsWith("image://glyph/"), glyph.picture);
                compare(character.visible, false);
            } else {
                // The traced outline where no font draws the character, else the
                // character as text in the ink; never the caller's src.
                const traced = skin.glyphSource("settings", glyph.ink);
                compare(glyph.picture, traced);
                compare(character.visible, traced === "");
                verify(glyph.picture !== "qrc:/ic_mirror.png");
                if (traced === "") {
                    compare(character.font.family, skin.iconFont);
                    verify(sameColour(character.color, glyph.ink));
                }
            }
        }
        // Fewer answers than three take fewer columns; a hidden answer takes
        // no cell. Five answers: three columns, rows 24 apart.
        function test_choice_columns_data() {
            return [{
                    "tag": "one",
                    "count": 1,
                    "columns": 1
                }, {
                    "tag": "two",
                    "count": 2,
                    "columns": 2
                }, {
                    "tag": "five",
                    "count": 5,
                    "columns": 3
                },];
        }
        function test_choice_columns(data) {
            const holder = createTemporaryObject(choiceC, stage, {
                    "count": data.count
                });
            const choice = holder.choice;
            compare(choice.columns, data.columns);
            waitForItemPolished(choice);
            const tiles = [0, 1, 3, 4, 5].slice(0, data.count).map(i => findChild(choice, "answer." + i));
            const tops = tiles.map(t => t.mapToItem(choice, 0, 0));
            for (let i = 1; i < data.columns; ++i)
                compare(tops[i].y, tops[0].y, "one row");
            if (data.count > data.columns) {
                const below = tiles[data.columns];
                compare(tops[data.columns].x, tops[0].x);
                // The caption sits between the rows; the gap after it is 24.
                const caption = tops[0].y + tiles[0].height + skin.metric.choiceLabelGap;
                verify(tops[data.columns].y > caption, "the second row is under the captions");
                const upper = tiles[0].parent, lower = below.parent;
                compare(lower.y - (upper.y + upper.height), skin.metric.choiceRowGap);
            }
            compare(tiles[0].width, tiles[data.count - 1].width, "every tile is as wide");
            compare(tiles[0].height, skin.metric.choiceHeight);
        }

        function test_choice_clicks() {
            const holder = createTemporaryObject(choiceC, stage, {
                    "count": 2
                });
            const options = holder.choice.options;
            const one = spyOn(options[0], "chosen");
            const two = spyOn(options[1], "chosen");
            const checkedTile = findChild(holder, "answer.1");
            compare(checkedTile.checked, true);
            compare(checkedTile.Accessible.name, "Two");
            mouseClick(checkedTile);
            compare(two.count, 0, "the answer in force calls nothing");
            mouseClick(findChild(holder, "answer.0"));
            compare(one.count, 1);
            compare(findChild(holder, "answer.0").checked, false, "the model decides");
        }

        // Bigger type: fewer, taller bars, coloured by the tile's ink.
        function test_size_bars_data() {
            return [{
                    "tag": "most room",
                    "level": 0,
                    "bars": 5,
                    "high": 2
                }, {
                    "tag": "largest type",
                    "level": 3,
                    "bars": 2,
                    "high": 5
                },];
        }
        function test_size_bars(data) {
            const preset = createTemporaryObject(sizeC, stage, {
                    "level": data.level
                });
            const bars = findChild(preset, "bars");
            const drawn = [];
            for (let i = 0; i < bars.children.length; ++i)
                if (bars.children[i].height !== undefined && bars.children[i].radius !== undefined)
                    drawn.push(bars.children[i]);
            compare(drawn.length, data.bars);
            compare(drawn[0].height, data.high);
            compare(drawn[0].radius, data.high / 2);
            compare(drawn[0].width, skin.metric.tileGlyph);
            compare(drawn[1].width, 0.7 * skin.metric.tileGlyph);
            waitForItemPolished(bars);
            compare(drawn[1].y - drawn[0].y - drawn[0].height, 3);
            const tile = findChild(preset, "size.test");
            verify(sameColour(drawn[0].color, skin.color.textSecondary), "unchecked: the tile's quiet ink");
            preset.checked = true;
            verify(sameColour(drawn[0].color, tile.ink), "checked: the tile's ink");
            // Unlabelled: a blank caption line and the level in the name.
            compare(findChild(preset, "caption").text, " ");
            verify(findChild(preset, "caption").height > 0);
            compare(tile.Accessible.name, "Text size " + (data.level + 1));
            preset.content = "Larger text";
            compare(tile.Accessible.name, "Larger text");
            const spy = spyOn(preset, "clicked");
            mouseClick(tile);
            compare(spy.count, 1);
        }

        // Zoom presets share the row equally whatever their captions, and the
        // row and the choice keep the page's margins on both sides.
        function test_page_margins_and_equal_presets_data() {
            return [{
                    "tag": "two",
                    "captions": ["Smallest", "Default"]
                }, {
                    "tag": "four",
                    "captions": ["Smallest", "", "More space", "Default"]
                },];
        }
        function test_page_margins_and_equal_presets(data) {
            const page = createTemporaryObject(pageC, stage, {
                    "captions": data.captions
                });
            const inset = skin.metric.pageInset;
            const tiles = data.captions.map((c, i) => findChild(page, "page.zoom." + i));
            tryVerify(() => tiles[0].mapToItem(page, 0, 0).x === inset, 2000, "the first tile starts an inset in");
            const last = tiles[tiles.length - 1];
            compare(last.mapToItem(page, last.width, 0).x, page.width - inset, "the last ends an inset short");
            for (let i = 1; i < tiles.length; ++i) {
                compare(tiles[i].width, tiles[0].width, "equal tiles");
                compare(tiles[i].mapToItem(page, 0, 0).x - tiles[i - 1].mapToItem(page, tiles[i - 1].width, 0).x,
                        skin.metric.tileSpacing, "the row's spacing between tiles");
            }
            waitForItemPolished(page.choice);
            const mirror = findChild(page, "page.mirror"), separate = findChild(page, "page.separate");
            compare(mirror.mapToItem(page, 0, 0).x, inset);
            compare(separate.mapToItem(page, separate.width, 0).x, page.width - inset);
        }

        // The close wash comes at once under the pointer and fades out over
        // 150 ms when the pointer leaves.
        function test_caption_wash_fades_out_only() {
            const holder = createTemporaryObject(captionC, stage);
            const bar = holder.children[0];
            compare(bar.height, skin.metric.captionHeight);
            const close = findChild(holder, "adv.caption.close");
            compare(close.width, skin.metric.captionButton);
            compare(close.Accessible.name, "Close");
            const wash = findChild(close, "wash");
            compare(wash.color.a, 0);
            mouseMove(close, close.width / 2, close.height / 2);
            verify(sameColour(wash.color, skin.color.closeHover), "no fade in: " + wash.color);
            mouseMove(holder, 10, 10);
            verify(wash.color.a > 0.5, "still fading out");
            tryCompare(wash.color, "a", 0, 1000);
            const spy = spyOn(bar, "closed");
            mouseClick(close);
            compare(spy.count, 1);
        }
        // The style's radio row, which never checks itself.
        function test_radio_follows_the_model() {
            const radio = createTemporaryObject(radioC, stage);
            compare(radio.height, skin.metric.rowHeight);
            compare(radio.text, "Mirror this PC");
            compare(radio.icon.width, skin.metric.iconSize);
            verify(sameColour(radio.icon.color, skin.color.text));
            const spy = spyOn(radio, "clicked");
            mouseClick(radio);
            compare(spy.count, 1);
            compare(radio.checked, false, "a click only asks");
            radio.checked = true;
            mouseClick(radio);
            compare(radio.checked, true, "and never unchecks");
        }

        // A row that leads somewhere is one button: a chevron at its end and
        // a card that lights up under the pointer. A row holding a switch is
        // neither; the switch carries the row's title and id.
        function test_row_card_data() {
            return [{
                    "tag": "leads somewhere",
                    "link": true
                }, {
                    "tag": "holds a switch",
                    "link": false
                },];
        }
        function test_row_card(data) {
            const holder = createTemporaryObject(data.link ? linkRowC : switchRowC, stage);
            const row = holder.row;
            const card = findChild(row, "card");
            const chevron = findChild(row, "chevron");
            const spy = spyOn(row, "clicked");
            waitForItemPolished(holder);
            compare(chevron.visible, data.link);
            compare(card.radius, skin.metric.cardRadius);
            compare(card.border.width, skin.metric.cardBorderWidth);
            verify(sameColour(card.border.color, skin.color.layerBorder));
            verify(sameColour(card.color, skin.color.layer), "at rest: the layer");
            // The icon and the far end keep the card's padding.
            const glyph = findChild(row, "rowGlyph");
            compare(glyph.mapToItem(row, 0, 0).x, skin.metric.cardPadding);
            compare(glyph.width, skin.metric.cardIcon);
            const end = data.link ? chevron : holder.toggle;
            compare(end.mapToItem(row, end.width, 0).x, row.width - skin.metric.cardPadding);
            mouseMove(row, row.width / 3, row.height / 2);
            tryVerify(() => sameColour(card.color, data.link ? skin.color.fillHover : skin.color.layer), 1000,
                      "under the pointer: " + card.color);
            mouseClick(row, row.width / 3, row.height / 2);
            compare(spy.count, data.link ? 1 : 0);
            compare(row.Accessible.ignored, !data.link);
            if (data.link) {
                compare(row.objectName, "tray.display.settings");
                compare(row.Accessible.name, "Adjust display resolution");
                compare(findChild(row, "rowTitle").Accessible.ignored, true, "the button already says it");
                // The wrapped description makes the card taller than its
                // least height, padded evenly above and below.
                const desc = findChild(row, "rowDesc");
                const title = findChild(row, "rowTitle");
                tryVerify(() => desc.lineCount > 1 && desc.height === desc.lineCount * desc.lead, 2000,
                          "the description wraps onto lines of its own height");
                tryCompare(row, "height", title.height + desc.height + 2 * skin.metric.cardPadding, 2000);
                verify(row.height > skin.metric.cardHeight);
                compare(title.mapToItem(row, 0, 0).y, skin.metric.cardPadding);
            } else {
                compare(row.height, skin.metric.cardHeight);
                compare(holder.toggle.a11yName, "Clipboard synchronisation");
                compare(holder.toggle.a11yId, "adv.clipboard");
                compare(findChild(holder, "adv.clipboard"), holder.toggle, "the id names the switch");
                const asked = spyOn(holder.toggle, "requested");
                mouseClick(holder.toggle);
                compare(asked.count, 1, "the switch inside the card still takes its click");
                row.title = "Clipboard";
                compare(holder.toggle.a11yName, "Clipboard", "the name follows the title");
            }
            mouseMove(stage, stage.width - 1, stage.height - 1);
            tryVerify(() => sameColour(card.color, skin.color.layer), 1000, "the light goes with the pointer");
        }

        // The title with room above it and the gap under it (under the line
        // when there is one), the content kept `inset` in from both sides,
        // cards a small gap apart; without a title the content starts at the
        // top.
        function test_section_spacing_data() {
            return [{
                    "tag": "title",
                    "title": "Screen",
                    "sub": "",
                    "inset": -1
                }, {
                    "tag": "title and line",
                    "title": "Developer",
                    "sub": "These settings are intended for development use only.",
                    "inset": -1
                }, {
                    "tag": "no title",
                    "title": "",
                    "sub": "",
                    "inset": -1
                }, {
                    "tag": "own inset",
                    "title": "Mouse",
                    "sub": "",
                    "inset": 32
                },];
        }
        function test_section_spacing(data) {
            const holder = createTemporaryObject(sectionC, stage);
            const section = holder.section;
            compare(section.inset, skin.metric.pageInset, "the page's margins by default");
            section.title = data.title;
            section.sub = data.sub;
            if (data.inset >= 0)
                section.inset = data.inset;
            const inset = section.inset;
            const title = findChild(section, "sectionTitle"), sub = findChild(section, "sectionSub");
            const first = findChild(section, "first"), second = findChild(section, "second");
            waitForItemPolished(holder);
            compare(title.visible, data.title !== "");
            compare(sub.visible, data.sub !== "");
            let below = 0;
            if (data.title !== "") {
                compare(title.style, "h3");
                compare(title.mapToItem(section, 0, 0).y, skin.metric.sectionAbove);
                compare(title.mapToItem(section, 0, 0).x, inset);
                below = skin.metric.sectionAbove + title.height + (data.sub === "" ? skin.metric.sectionBelow : 0);
            }
            if (data.sub !== "") {
                compare(sub.mapToItem(section, 0, 0).y, below, "the line right under the title");
                compare(sub.style, "caption");
                verify(sameColour(sub.color, skin.color.textSecondary));
                compare(sub.wrapMode, Text.WordWrap);
                below += sub.height + skin.metric.sectionBelow;
            }
            compare(first.mapToItem(section, 0, 0).y, below);
            compare(first.mapToItem(section, 0, 0).x, inset);
            compare(first.width, holder.width - 2 * inset);
            compare(second.mapToItem(section, 0, 0).y - (first.mapToItem(section, 0, 0).y + first.height),
                    skin.metric.cardGap);
        }

        // The footer takes what the window has left: a rule, then the band,
        // never shorter than `footerHeight`, filled and rounded only at its
        // bottom corners, with the buttons between its gutters.
        function test_footer_band_data() {
            return [{
                    "tag": "exact",
                    "extra": 0
                }, {
                    "tag": "three pixels of grid rounding",
                    "extra": 3
                },];
        }
        function test_footer_band(data) {
            const rule = skin.metric.footerDivider;
            const holder = createTemporaryObject(footerC, stage, {
                    "height": 100 + rule + skin.metric.footerHeight + data.extra
                });
            const footer = holder.footer;
            const band = findChild(footer, "footerBand");
            waitForItemPolished(holder);
            compare(footer.y, 100);
            compare(footer.y + footer.height, holder.height, "no seam under the band");
            compare(findChild(footer, "footerRule").height, rule);
            verify(sameColour(findChild(footer, "footerRule").color, skin.color.divider));
            compare(band.height, skin.metric.footerHeight + data.extra, "the band takes the extra pixels");
            const fill = findChild(footer, "footerFill");
            verify(sameColour(fill.color, skin.color.footerFill));
            compare(fill.radius, skin.metric.surfaceRadius);
            const settings = findChild(footer, "footer.settings"), exit = findChild(footer, "footer.exit");
            compare(settings.mapToItem(footer, 0, 0).x, skin.metric.footerGutter);
            compare(exit.mapToItem(footer, exit.width, 0).x, footer.width - skin.metric.footerGutter);
            fuzzyCompare(settings.mapToItem(band, 0, settings.height / 2).y, band.height / 2, 0.5);
            // Square at the top, round at the bottom: the bottom corner
            // pixel shows the surface, the top one the band's fill.
            const image = grabImage(holder);
            const top = Math.round(band.mapToItem(holder, 0, 0).y);
            const filled = over(skin.color.footerFill, skin.color.surface);
            // (A window without translucency has square corners: radius 0.)
            const corner = skin.metric.surfaceRadius > 1 ? over(skin.color.surface, skin.color.surface) : filled;
            pixelIs(image, 0, top, filled, "top corner");
            pixelIs(image, 1, holder.height - 1, corner, "bottom corner");
            pixelIs(image, holder.width - 2, holder.height - 1, corner, "bottom right corner");
            pixelIs(image, holder.width / 2, holder.height - 1, filled, "bottom edge");
        }

        // The connect card: even padding, no separator above, the drawing
        // only outside VNC mode, and every outside value read as written.
        function test_intro_card_data() {
            return [{
                    "tag": "compat",
                    "props": {
                        "address": "10.0.0.5",
                        "port": 5901,
                        "compat": true
                    },
                    "has": "<b>10.0.0.5:5901</b>",
                    "footnote": "To connect to a KX-3, disable VNC mode in Advanced"
                }, {
                    "tag": "supported",
                    "props": {
                        "address": "10.0.0.5",
                        "port": 5900,
                        "hostname": "studio"
                    },
                    "has": "and select</font> <b>studio</b>",
                    "footnote": "Not shown? Try address 10.0.0.5"
                }, {
                    "tag": "not supported",
                    "props": {
                        "address": "10.0.0.5",
                        "hostname": "studio",
                        "supported": false
                    },
                    "has": "and enter address</font> <b>10.0.0.5</b>",
                    "footnote": ""
                }, {
                    "tag": "nothing known",
                    "props": {},
                    "has": "and select</font> <b>localhost</b>",
                    "footnote": "Not shown? Try address "
                }, {
                    "tag": "markup in the host name",
                    "props": {
                        "address": "10.0.0.5",
                        "hostname": "<font color='red'>x</font>"
                    },
                    "has": "<b>&lt;font color=&#39;red&#39;&gt;x&lt;/font&gt;</b>",
                    "footnote": "Not shown? Try address 10.0.0.5"
                }, {
                    "tag": "markup in the address",
                    "props": {
                        "address": "<b>10.0.0.5</b>",
                        "supported": true
                    },
                    "has": "<b>&lt;b&gt;10.0.0.5&lt;/b&gt;</b>",
                    "footnote": "Not shown? Try address <b>10.0.0.5</b>"
                }, {
                    "tag": "markup in compat",
                    "props": {
                        "address": "<b>a</b>",
                        "port": "1&2",
                        "compat": true
                    },
                    "has": "<b>&lt;b&gt;a&lt;/b&gt;:1&amp;2</b>",
                    "footnote": "To connect to a KX-3, disable VNC mode in Advanced"
                },];
        }
        function test_intro_card(data) {
            const holder = createTemporaryObject(introC, stage);
            const intro = holder.intro;
            for (const key in data.props)
                intro[key] = data.props[key];
            const card = findChild(intro, "introCard");
            const picture = findChild(intro, "illustration");
            const heading = findChild(intro, "introHeading");
            const instructions = findChild(intro, "introInstructions");
            const footnote = findChild(intro, "introHint");
            waitForRendering(holder);
            compare(picture.visible, !intro.compat);
            compare(heading.text, intro.compat ? "Connect VNC Client" : "Connect your KX-3");
            compare(heading.style, "h1");
            compare(instructions.textFormat, Text.RichText);
            verify(instructions.text.indexOf(data.has) >= 0, instructions.text);
            verify(instructions.text.indexOf("<font color='red'>") < 0 && instructions.text.indexOf("<b>a</b>") < 0
                   && instructions.text.indexOf("<b><b>") < 0, "no outside markup: " + instructions.text);
            compare(footnote.visible, data.footnote !== "");
            if (data.footnote !== "") {
                compare(footnote.text, data.footnote);
                compare(footnote.textFormat, Text.PlainText, "the address alone is plain text");
                verify(sameColour(footnote.color, skin.color.textSecondary));
            }
            if (picture.visible) {
                compare(picture.width, skin.metric.illustration);
                compare(picture.height, skin.metric.illustration);
                // White line art: recoloured in the light scheme only.
                const expected = !skin.dark && !skin.effects ? skin.tintedImage("ic_pellara", skin.color.text)
                                                             : "qrc:/ic_pellara.png";
                compare(String(picture.source), expected);
            }
            // One card and the gap above it; the card's column padded evenly.
            compare(card.y, skin.metric.layerGap);
            compare(intro.height, card.height + skin.metric.layerGap);
            compare(card.mapToItem(holder, 0, 0).x, skin.metric.pageInset);
            compare(card.width, holder.width - 2 * skin.metric.pageInset);
            verify(sameColour(card.color, skin.color.layer));
            compare(card.radius, skin.metric.layerRadius);
            const firstShown = picture.visible ? picture : heading;
            const lastShown = footnote.visible ? footnote : instructions;
            compare(firstShown.mapToItem(card, 0, 0).y, skin.metric.layerPadding);
            compare(card.height - lastShown.mapToItem(card, 0, lastShown.height).y, skin.metric.layerPadding);
            compare(heading.mapToItem(card, 0, 0).x, skin.metric.layerPadding);
        }
    }
}
