import QtQuick
import QtTest
import "qrc:/qml"

// The base text, icon and control components under the skin of this run.
// TestCase itself is never visible: the items under test live on a stage.
Item {
    id: stage
    width: 400
    height: 300

    TestCase {
        id: test
        name: "Controls"
        when: windowShown

        Component {
            id: labelC
            VyLabel {
                content: "Label"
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
                width: 200
            }
        }
        Component {
            id: smallC
            VySmallBtn {
            }
        }
        Component {
            id: glyphC
            VyGlyph {
            }
        }
        Component {
            id: logoC
            VyLogo {
            }
        }
        Component {
            id: mistC
            Rectangle {
                width: 80
                height: 40
                color: skin.color.surface
                Item {
                    x: 10
                    y: 10
                    width: 60
                    height: 20
                    VyMist {
                    }
                }
            }
        }
        Component {
            id: buttonC
            VyButton {
                content: "Apply"
            }
        }
        Component {
            id: tileC
            VyTile {
                implicitWidth: 60
            }
        }
        Component {
            id: faceC
            Item {
                width: 40
                height: 20
                VyFace {
                }
            }
        }
        Component {
            id: spyC
            SignalSpy {
            }
        }

        // Colours compared to within one step of 8-bit rounding.
        function sameColour(a, b) {
            const x = Qt.color(a), y = Qt.color(b);
            return Math.abs(x.r - y.r) < 0.006 && Math.abs(x.g - y.g) < 0.006 && Math.abs(x.b - y.b) < 0.006 && Math.abs(x.a - y.a) < 0.006;
        }
        // The winui skin draws these controls with its own files, whose cases
        // stand in tst_winui.qml.
        function baseOnly() {
            if (skin.name !== "mac")
                skip("drawn by the winui skin's own control");
        }
        function spyOn(target, signalName) {
            return createTemporaryObject(spyC, test, {
                    "target": target,
                    "signalName": signalName
                });
        }

        // A role or colour the skin lacks falls back to body and text.
        function test_label_fallbacks_data() {
            return [{
                    "tag": "unknown style",
                    "style": "h5",
                    "role": "text",
                    "size": () => skin.type.body.pixelSize,
                    "colour": () => skin.color.text
                }, {
                    "tag": "accent role",
                    "style": "body",
                    "role": "accent",
                    "size": () => skin.type.body.pixelSize,
                    "colour": () => skin.color.accent
                }, {
                    "tag": "unknown colour",
                    "style": "caption",
                    "role": "nonesuch",
                    "size": () => skin.type.caption.pixelSize,
                    "colour": () => skin.color.text
                },];
        }
        function test_label_fallbacks(data) {
            const label = createTemporaryObject(labelC, stage, {
                    "style": data.style,
                    "role": data.role
                });
            compare(label.font.pixelSize, data.size());
            verify(sameColour(label.color, data.colour()), label.color + " vs " + data.colour());
        }

        function test_label_line_height() {
            const label = createTemporaryObject(labelC, stage, {
                    "style": "h2"
                });
            if (skin.name === "winui") {
                compare(label.lead, 20);
                compare(label.lineHeightMode, Text.FixedHeight);
                compare(label.lineHeight, 20);
            } else {
                compare(label.lead, 0);
                compare(label.lineHeightMode, Text.ProportionalHeight);
                compare(label.lineHeight, 1);
            }
            label.weight = 800;
            compare(label.font.weight, 800);
        }

        // The switch asks and shows the model, never its own click.
        function test_switch_request_and_rebind() {
            const sw = createTemporaryObject(switchC, stage, {
                    "on": false
                });
            const spy = spyOn(sw, "requested");
            mouseClick(sw);
            compare(spy.count, 1);
            compare(spy.signalArguments[0][0], true);
            compare(sw.checked, false, "the model never agreed: the switch stays off");
            mouseClick(sw);
            compare(spy.count, 2);
            compare(spy.signalArguments[1][0], true);
            sw.on = true;
            compare(sw.checked, true, "the binding to the model is back");
            mouseClick(sw);
            compare(spy.signalArguments[2][0], false);
            compare(sw.checked, true);
        }

        function test_slider_drag_steps_and_release() {
            baseOnly();
            const slider = createTemporaryObject(sliderC, stage, {
                    "level": 40
                });
            const spy = spyOn(slider, "moved");
            const y = slider.height / 2;
            const from = slider.width * 0.4;
            mousePress(slider, from, y);
            for (let dx = 1; dx <= 12; ++dx)
                mouseMove(slider, from + dx, y);
            mouseRelease(slider, from + 12, y);
            verify(spy.count >= 4, "moved " + spy.count + " times");
            let last = -1;
            for (let i = 0; i < spy.count; ++i) {
                const v = spy.signalArguments[i][0];
                compare(v, Math.round(v));
                verify(v > last, "each move is a new step: " + v);
                last = v;
            }
            verify(last > 40);
            const inner = findChild(slider, slider.a11yId);
            compare(inner.value, 40, "after the release the slider shows the level again");
            slider.level = 55;
            compare(inner.value, 55);
        }

        function test_slider_knob_and_glyph_data() {
            // 200 pixels wide: 1 level is 2 pixels of fill.
            return [{
                    "tag": "empty",
                    "level": 0,
                    "knob": 0,
                    "glyph": 0.9
                }, {
                    "tag": "20 px",
                    "level": 10,
                    "knob": 0,
                    "glyph": 1
                }, {
                    "tag": "22 px",
                    "level": 11,
                    "knob": 1,
                    "glyph": 1
                }, {
                    "tag": "full",
                    "level": 100,
                    "knob": 1,
                    "glyph": 1
                },];
        }
        function test_slider_knob_and_glyph(data) {
            baseOnly();
            const slider = createTemporaryObject(sliderC, stage, {
                    "level": data.level
                });
            compare(findChild(slider, "knob").opacity, data.knob);
            compare(findChild(slider, "sliderGlyph").opacity, data.glyph);
        }

        function test_slider_warm_left() {
            baseOnly();
            const slider = createTemporaryObject(sliderC, stage, {
                    "level": 30,
                    "warmLeft": true,
                    "glyph": "warmth"
                });
            const spy = spyOn(slider, "moved");
            const inner = findChild(slider, slider.a11yId);
            inner.forceActiveFocus();
            keyClick(Qt.Key_Right);
            compare(spy.count, 1);
            compare(spy.signalArguments[0][0], 29, "right lowers the value");
            compare(inner.value, 30, "and the slider shows the level again");
            const fill = findChild(slider, "fill");
            const track = findChild(slider, "track");
            fuzzyCompare(fill.x + fill.width, track.width - skin.metric.sliderInset, 0.01);
            verify(fill.x > track.width / 2, "the fill grows from the right");
            const knob = findChild(slider, "knob");
            verify(knob.x > track.width / 2, "the knob sits at the right for a low value");
            compare(findChild(slider, "sliderGlyph").x, skin.metric.sliderInset);
        }

        function test_small_button_opacity_and_a11y() {
            baseOnly();
            const button = createTemporaryObject(smallC, stage, {
                    "content": "Quit",
                    "a11yId": "tray.quit"
                });
            compare(button.opacity, 1);
            compare(button.height, skin.metric.buttonHeight, "measures as the footer's");
            compare(button.Accessible.name, "Quit");
            compare(button.objectName, "tray.quit");
            compare(button.Accessible.ignored, false);
            mousePress(button);
            compare(button.opacity, 0.5);
            mouseRelease(button);
            button.a11yName = "Quit Orvane Mirror";
            compare(button.Accessible.name, "Quit Orvane Mirror");
            const spy = spyOn(button, "clicked");
            button.enabled = false;
            compare(button.opacity, 0.4);
            compare(button.Accessible.ignored, true);
            mouseClick(button);
            compare(spy.count, 0);
            button.enabled = true;
            mouseClick(button);
            compare(spy.count, 1);
        }

        function test_small_button_right_click() {
            const button = createTemporaryObject(smallC, stage, {
                    "glyph": "settings"
                });
            const left = spyOn(button, "clicked");
            const right = spyOn(button, "rightClicked");
            mouseClick(button, button.width / 2, button.height / 2, Qt.RightButton);
            compare(right.count, 0, "not right-clickable");
            button.rightClickable = true;
            mouseClick(button, button.width / 2, button.height / 2, Qt.RightButton);
            compare(right.count, 1);
            compare(left.count, 0);
        }

        // A word alone: its capitals' band is centred on the pill; a glyph alone
        // is centred and the pill is as wide as it.
        function test_small_button_centring() {
            baseOnly();
            const word = createTemporaryObject(smallC, stage, {
                    "content": "Settings"
                });
            const texts = [];
            function walk(item) {
                for (let i = 0; i < item.children.length; ++i) {
                    const c = item.children[i];
                    if (c.style === "small" && c.baselineOffset !== undefined)
                        texts.push(c);
                    walk(c);
                }
            }
            walk(word);
            compare(texts.length, 1);
            const text = texts[0];
            const metrics = Qt.createQmlObject("import QtQuick; FontMetrics {}", test);
            metrics.font = text.font;
            const cap = metrics.tightBoundingRect("H").height;
            const top = text.mapToItem(word, 0, 0).y;
            const band = top + text.baselineOffset - cap / 2;
            verify(Math.abs(band - word.height / 2) <= 1, "cap band centre " + band + " in a pill of " + word.height);
            metrics.destroy();
            const icon = createTemporaryObject(smallC, stage, {
                    "glyph": "settings",
                    "square": true
                });
            compare(icon.width, icon.height);
            const picture = findChild(icon, "picture");
            const centre = picture.mapToItem(icon, picture.width / 2, picture.height / 2);
            verify(Math.abs(centre.x - icon.width / 2) <= 0.5 && Math.abs(centre.y - icon.height / 2) <= 0.5, "glyph centre " + centre.x + "," + centre.y);
        }

        function test_glyph_name_over_src_data() {
            return [{
                    "tag": "name wins",
                    "name": "settings",
                    "src": "qrc:/ic_mirror.png",
                    "glyphUrl": true
                }, {
                    "tag": "src alone",
                    "name": "",
                    "src": "qrc:/ic_mirror.png",
                    "glyphUrl": false
                }, {
                    "tag": "unknown name",
                    "name": "nonesuch",
                    "src": "qrc:/ic_mirror.png",
                    "glyphUrl": false
                },];
        }
        function test_glyph_name_over_src(data) {
            baseOnly();
            const glyph = createTemporaryObject(glyphC, stage, {
                    "name": data.name,
                    "src": data.src
                });
            if (data.glyphUrl)
                verify(glyph.picture.startsWith("image://glyph/"), glyph.picture);
            else if (data.name !== "")
                compare(glyph.picture, "", "a name the skin lacks shows nothing, not the src");
            else
                compare(glyph.picture, data.src);
        }

        function test_glyph_transparent_tint_means_text() {
            baseOnly();
            const glyph = createTemporaryObject(glyphC, stage, {
                    "name": "settings",
                    "tint": "transparent"
                });
            verify(sameColour(glyph.ink, skin.color.text));
            glyph.tint = "#ff0000";
            verify(sameColour(glyph.ink, "#ff0000"));
            compare(findChild(glyph, "picture").sourceSize.width, glyph.size);
        }

        // Without effects (the software scene graph) the mist is the flat pill.
        function test_mist_follows_effects() {
            baseOnly();
            const holder = createTemporaryObject(mistC, stage);
            const flat = findChild(holder, "flat");
            const bloom = findChild(holder, "bloom");
            compare(flat.visible, !skin.effects);
            compare(bloom.active, skin.effects);
            const mist = holder.children[0].children[0];
            if (testGfx === "raster") {
                compare(skin.effects, false);
                verify(sameColour(flat.color, skin.color.mistFill));
                mist.hover = true;
                verify(sameColour(flat.color, skin.color.mistFillHover));
            }
            if (!skin.effects)
                return;
            // With effects: the bloom stage, seen through the pill's inverted
            // shape, brighter while hovered.
            const glow = findChild(holder, "glow");
            verify(glow !== null);
            compare(glow.invert, true);
            mist.hover = false;
            compare(glow.opacity, 0.65);
            mist.hover = true;
            compare(glow.opacity, 0.75);
        }

        function test_logo_picture() {
            const logo = createTemporaryObject(logoC, stage);
            compare(logo.opacity, 0.25);
            compare(logo.ink.a, 1);
            compare(logo.recolour, !skin.dark);
            if (!skin.dark && !skin.effects) {
                verify(logo.source.toString().startsWith("image://glyph/"), logo.source);
                compare(logo.layer.enabled, false);
            } else {
                compare(logo.source.toString(), "qrc:/ic_brand.png");
                compare(logo.layer.enabled, !skin.dark && skin.effects);
            }
            const right = spyOn(logo, "rightClicked");
            const left = spyOn(logo, "clicked");
            mouseClick(logo, logo.width / 2, logo.height / 2, Qt.RightButton);
            mouseClick(logo);
            compare(right.count, 1);
            compare(left.count, 1);
        }

        // The bezel arithmetic: where the native bezel matches what the style
        // reserves, the style's padding; where it differs, the native bezel's.
        function test_button_bezel_data() {
            return [{
                    "tag": "no native map",
                    "native": {},
                    "insets": 0,
                    "differs": false
                }, {
                    "tag": "style without margins",
                    "native": {
                        "major": 14,
                        "insetLeft": 6,
                        "insetRight": 6,
                        "insetTop": 4,
                        "insetBottom": 6,
                        "bezelHeight": 20
                    },
                    "insets": 0,
                    "differs": false
                }, {
                    "tag": "matching bezel",
                    "native": {
                        "major": 14,
                        "insetLeft": 3,
                        "insetRight": 3,
                        "insetTop": 3,
                        "insetBottom": 3,
                        "bezelHeight": 24
                    },
                    "insets": 3,
                    "differs": false
                }, {
                    "tag": "differing bezel",
                    "native": {
                        "major": 14,
                        "insetLeft": 6,
                        "insetRight": 6,
                        "insetTop": 4,
                        "insetBottom": 6,
                        "bezelHeight": 20
                    },
                    "insets": 3,
                    "differs": true
                },];
        }
        function test_button_bezel(data) {
            baseOnly();
            backend.nativePushButton = data.native;
            const button = createTemporaryObject(buttonC, stage, {
                    "height": 30,
                    "topInset": data.insets,
                    "bottomInset": data.insets,
                    "leftInset": data.insets,
                    "rightInset": data.insets
                });
            compare(button.appkitDiffers, data.differs);
            if (data.differs) {
                compare(button.bezelTop, 4 + (30 - (20 + 4 + 6)) / 2);
                compare(button.bezelHeight, 20);
                compare(button.bezelInsets.left, 6);
                compare(button.bezelInsets.bottom, 30 - button.bezelTop - 20);
                fuzzyCompare(button.topPadding, button.bezelTop + (20 - button.contentItem.implicitHeight) / 2, 0.001);
                fuzzyCompare(button.topPadding + button.contentItem.implicitHeight + button.bottomPadding, 30, 0.001);
            } else {
                compare(button.bezelTop, data.insets);
                compare(button.bezelHeight, 30 - 2 * data.insets);
                const expected = button.padding > 0 ? button.padding : 5;
                compare(button.topPadding, expected);
                compare(button.bottomPadding, expected);
            }
            backend.nativePushButton = {};
        }

        // The default button reads as one: the accent under the skin's
        // text-on-accent label, not the style's dark face under a dark label.
        function test_button_default_face() {
            baseOnly();
            const button = createTemporaryObject(buttonC, stage, {
                    "highlighted": true,
                    "width": 120,
                    "height": 30
                });
            compare(button.ink, skin.color.textOnAccent);
            waitForRendering(button);
            const image = grabImage(button);
            verify(sameColour(image.pixel(button.width / 2, button.bezelTop + 2), skin.color.accent));
            const ink = Qt.color(button.ink), face = Qt.color(skin.color.accent);
            verify(Math.abs((ink.r + ink.g + ink.b) - (face.r + face.g + face.b)) > 0.9);
        }

        function test_button_glyph_a11y_right_click() {
            baseOnly();
            const button = createTemporaryObject(buttonC, stage, {
                    "a11yId": "adv.apply"
                });
            compare(button.objectName, "adv.apply");
            compare(button.Accessible.name, "Apply");
            compare(button.hasGlyph, false);
            compare(findChild(button, "glyphRow").visible, false);
            button.glyph = "settings";
            compare(button.hasGlyph, true);
            compare(findChild(button, "glyphRow").visible, true);
            button.a11yName = "Apply the settings";
            compare(button.Accessible.name, "Apply the settings");
            const right = spyOn(button, "rightClicked");
            mouseClick(button, button.width / 2, button.height / 2, Qt.RightButton);
            compare(right.count, 0);
            button.rightClickable = true;
            mouseClick(button, button.width / 2, button.height / 2, Qt.RightButton);
            compare(right.count, 1);
        }

        function test_tile_states_data() {
            return [{
                    "tag": "rest",
                    "checked": false,
                    "enabled": true,
                    "ink": "text",
                    "quiet": "textSecondary",
                    "fill": "fill"
                }, {
                    "tag": "checked",
                    "checked": true,
                    "enabled": true,
                    "ink": "textOnAccent",
                    "quiet": "textOnAccent",
                    "fill": "accent"
                }, {
                    "tag": "disabled",
                    "checked": false,
                    "enabled": false,
                    "ink": "textDisabled",
                    "quiet": "textDisabled",
                    "fill": "fill"
                },];
        }
        function test_tile_states(data) {
            baseOnly();
            const tile = createTemporaryObject(tileC, stage, {
                    "checked": data.checked,
                    "enabled": data.enabled
                });
            verify(sameColour(tile.ink, skin.color[data.ink]), data.ink);
            verify(sameColour(tile.inkQuiet, skin.color[data.quiet]), data.quiet);
            verify(sameColour(tile.fill, skin.color[data.fill]), data.fill);
            compare(tile.Accessible.role, Accessible.RadioButton);
            compare(tile.Accessible.checked, data.checked);
            compare(tile.height, skin.metric.choiceHeight);
        }

        function test_face_focus_rings() {
            const holder = createTemporaryObject(faceC, stage);
            const face = holder.children[0];
            compare(findChild(holder, "focusOuter").visible, false);
            face.focused = true;
            compare(findChild(holder, "focusOuter").visible, true);
            compare(findChild(holder, "focusInner").visible, true);
        }
    }
}
