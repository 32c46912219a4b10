/*
 * Holds two built-in skins as constant tables of names and values and turns them into Definition
 * objects. On the first call of mac() or winui() a builder runs the tables through the small
 * helpers into the definition's maps; the result is a function-local static that lives until the
 * process ends, so a reference or pointer to it stays valid until then. The names are the
 * contract: Skin copies the maps under the same keys, so a renamed key vanishes for whoever looks
 * it up.
 */
#include "tray/skins/SkinDefs.h"

#include "tray/skins/GfxProbe.h"

#include <iterator>

namespace SkinDefs {

namespace {

// A colour written as a name: "#RRGGBB", or "#AARRGGBB" with alpha first.
QColor hex(const char* name) {
    // Example: "#F2202020" is #202020 at alpha 242/255, about 95 percent. Text that cannot be
    // parsed gives an invalid colour and stops nothing, so a slip in a table shows up when the
    // colour is used.
    return QColor::fromString(QLatin1String(name));
}

// A colour from floating-point red, green, blue and alpha in 0..1.
QColor rgba(float r, float g, float b, float a) {
    return QColor::fromRgbF(r, g, b, a);
}

// A valid colour with alpha 0. Unlike a default QColor, which is invalid, it lets a token exist
// and draw nothing.
const QColor KTransparent(0, 0, 0, 0);

struct IntToken {
    const char* name;
    int value;
};

// N is deduced from the array, so rows can be added without keeping a count. QMap::insert
// replaces, so a name that appears again, in this table or a later one, takes the last value.
template <size_t N>
void insertAll(QMap<QString, int>& map, const IntToken (&tokens)[N]) {
    for (const IntToken& t : tokens)
        map.insert(QLatin1String(t.name), t.value);
}

struct TextToken {
    const char* name;
    const char* value;
};

template <size_t N>
void insertAll(QMap<QString, QString>& map, const TextToken (&tokens)[N]) {
    for (const TextToken& t : tokens)
        map.insert(QLatin1String(t.name), QString::fromUtf8(t.value));
}

// One text style: the size is in pixels, the weight goes to QFont::Weight and the spacing is in
// pixels between letters, where 0 leaves it unset. The family is not stored here; each builder
// chooses it from the name or the size.
struct Role {
    const char* name;
    int pixelSize;
    int weight;
    double letterSpacing;
};

// The metrics the two skins share by name, in the order of the vocabulary;
// each skin gives its own value.
// clang-format off
const IntToken KMacMetrics[] = {
    {"grid", 0}, {"popupWidth", 298}, {"surfaceRadius", 6}, {"surfaceBorderWidth", 1},
    {"bannerPaddingX", 20}, {"bannerPaddingStart", 20}, {"bannerPaddingY", 14}, {"bannerGap", 0},
    {"bannerMark", 15}, {"bannerMarkLift", 1}, {"bannerMarkGap", 10}, {"bannerSpacing", 22},
    {"bannerButtonPadH", 14}, {"bannerButtonMinHeight", 27}, {"bannerActionGlyph", 13}, {"bannerActionGap", 7},
    {"bannerButtonGap", 6}, {"bannerDismissGlyph", 16}, {"bannerMinWidth", 320}, {"bannerMaxWidth", 560},
    {"gutter", 14}, {"dividerWidth", 1}, {"headerHeight", 42}, {"headerGap", 10}, {"statusGap", 5},
    {"statusDot", 8}, {"statusLift", 1}, {"busyBar", 0},
    {"sectionHeight", 28}, {"sectionSubHeight", 44}, {"sectionLabelY", 10}, {"sectionSubY", 26},
    {"sectionSubIndent", 31}, {"sectionIconX", 14}, {"sectionIconY", 27}, {"sectionIconW", 14}, {"sectionIconH", 12},
    {"rowHeight", 32}, {"rowInset", 5}, {"rowRadius", 4}, {"indicatorSize", 0}, {"iconColumn", 14},
    {"iconSize", 26}, {"iconGlyph", 26}, {"labelIndent", 48}, {"groupGap", 5}, {"controlHeight", 22},
    {"switchNudgeLeft", -8}, {"switchNudgeRight", -9},
    {"sliderHeight", 22}, {"trackThickness", 22}, {"knobSize", 20}, {"knobCore", 0}, {"knobCoreHover", 0},
    {"knobCorePressed", 0}, {"sliderInset", 1}, {"sliderTopMargin", -5}, {"sliderBottomMargin", 10},
    {"sliderGap", 0}, {"sunSize", 20}, {"sliderStackGap", 6},
    {"tileWidth", 67}, {"tileHeight", 83}, {"tileSwatch", 45}, {"tileSwatchY", 3}, {"tileGlyph", 57},
    {"tileRadius", 6}, {"tileGutter", 15}, {"tileSpacing", 0}, {"tileLabelY", 56}, {"tileHairWidth", 55},
    {"tileHairX", 0}, {"tileHairLift", 6}, {"tileCheck", 0}, {"tileCheckInset", 0},
    {"layerRadius", 6}, {"layerSpacing", 6}, {"layerGap", 9}, {"layerPadding", 13}, {"illustration", 64},
    {"footerGutter", 10}, {"footerSpacing", 9}, {"footerHeight", 39}, {"footerDivider", 0}, {"blockGap", 0},
    {"buttonHeight", 19}, {"buttonIcon", 19}, {"buttonRadius", 6}, {"buttonPadH", 10}, {"buttonPadTop", 3},
    {"buttonPadBottom", 3}, {"buttonGap", 6},
    {"pageInset", 14}, {"sectionAbove", 0}, {"sectionBelow", 0},
    {"choiceColumns", 1}, {"choiceGap", 0}, {"choiceRowGap", 0}, {"choiceWidth", 0}, {"choiceHeight", 32},
    {"choiceIcon", 26}, {"choiceRadius", 4}, {"choiceLabelGap", 0}, {"tileBorderWidth", 0},
    {"cardHeight", 32}, {"cardPadding", 0}, {"cardGap", 0}, {"cardRadius", 0}, {"cardIcon", 0},
    {"cardIconGap", 0}, {"cardBorderWidth", 0}, {"scrollWidth", 0},
    {"sheetWidth", 710}, {"sheetPad", 20}, {"sheetEdge", 0}, {"captionHeight", 0}, {"captionButton", 0},
    {"captionGlyph", 0}, {"captionIcon", 0}, {"captionPad", 0}, {"dialogWidth", 0}, {"dialogHeight", 0},
    {"dialogPad", 20}, {"dialogTitleBelow", 10}, {"dialogButtonGap", 10},
    {"stepBadge", 18}, {"stepGap", 8}, {"stepSpacing", 8},
    {"lineTitle", 0}, {"lineH1", 0}, {"lineH2", 0}, {"lineH3", 0}, {"lineH4", 0}, {"lineBody", 0},
    {"lineCaption", 0}, {"lineSmall", 0},
};

// The winui metrics that do not depend on who draws the window frame.
const IntToken KWinuiMetrics[] = {
    {"grid", 4}, {"popupWidth", 360},
    {"bannerPaddingX", 16}, {"bannerPaddingStart", 24}, {"bannerPaddingY", 16}, {"bannerGap", 0},
    {"bannerGlow", 32}, {"bannerMark", 19}, {"bannerMarkLift", 0}, {"bannerMarkGap", 12}, {"bannerSpacing", 16},
    {"bannerButtonPadH", 12}, {"bannerButtonMinHeight", 32}, {"bannerActionGlyph", 16}, {"bannerActionGap", 8},
    {"bannerButtonGap", 4}, {"bannerDismissGlyph", 16}, {"bannerMinWidth", 340}, {"bannerMaxWidth", 600},
    {"gutter", 12}, {"dividerWidth", 0}, {"headerHeight", 48}, {"headerGap", 12}, {"statusGap", 8},
    {"statusDot", 8}, {"statusLift", 0}, {"busyBar", 3},
    {"sectionHeight", 36}, {"sectionSubHeight", 56}, {"sectionLabelY", 8}, {"sectionSubY", 30},
    {"sectionSubIndent", 36}, {"sectionIconX", 12}, {"sectionIconY", 32}, {"sectionIconW", 16}, {"sectionIconH", 14},
    {"rowHeight", 36}, {"rowInset", 4}, {"rowRadius", 4}, {"indicatorSize", 20}, {"iconColumn", 12},
    {"iconSize", 20}, {"iconGlyph", 20}, {"labelIndent", 44}, {"groupGap", 4}, {"controlHeight", 32},
    {"switchNudgeLeft", 0}, {"switchNudgeRight", 0},
    {"sliderHeight", 40}, {"trackThickness", 4}, {"knobSize", 20}, {"knobCore", 10}, {"knobCoreHover", 12},
    {"knobCorePressed", 8}, {"sliderInset", 0}, {"sliderTopMargin", 16}, {"sliderBottomMargin", 16},
    {"sliderGap", 16}, {"sunSize", 16}, {"sliderStackGap", 4},
    {"tileWidth", 69}, {"tileHeight", 76}, {"tileSwatch", 48}, {"tileSwatchY", 0}, {"tileGlyph", 40},
    {"tileRadius", 4}, {"tileGutter", 0}, {"tileSpacing", 12}, {"tileLabelY", 60}, {"tileHairWidth", 0},
    {"tileHairX", 0}, {"tileHairLift", 0}, {"tileCheck", 0}, {"tileCheckInset", 0},
    {"layerRadius", 8}, {"layerSpacing", 8}, {"layerGap", 12}, {"layerPadding", 16}, {"illustration", 64},
    {"footerGutter", 16}, {"footerSpacing", 8}, {"footerHeight", 48}, {"footerDivider", 1}, {"blockGap", 12},
    {"buttonHeight", 32}, {"buttonIcon", 16}, {"buttonRadius", 4}, {"buttonPadH", 11}, {"buttonPadTop", 5},
    {"buttonPadBottom", 6}, {"buttonGap", 8},
    {"pageInset", 24}, {"sectionAbove", 20}, {"sectionBelow", 8},
    {"choiceColumns", 3}, {"choiceGap", 12}, {"choiceRowGap", 24}, {"choiceWidth", 96}, {"choiceHeight", 48},
    {"choiceIcon", 16}, {"choiceRadius", 4}, {"choiceLabelGap", 8}, {"tileBorderWidth", 1},
    {"cardHeight", 68}, {"cardPadding", 16}, {"cardGap", 4}, {"cardRadius", 4}, {"cardIcon", 20},
    {"cardIconGap", 16}, {"cardBorderWidth", 1}, {"scrollWidth", 12},
    {"sheetWidth", 640}, {"sheetPad", 24}, {"sheetEdge", 17},
    {"dialogWidth", 548}, {"dialogHeight", 328}, {"dialogPad", 24}, {"dialogTitleBelow", 12}, {"dialogButtonGap", 8},
    {"stepBadge", 20}, {"stepGap", 12}, {"stepSpacing", 12},
};

// The seven winui metrics that are 0 when the system draws the window frame.
const IntToken KWinuiFrameMetrics[] = {
    {"surfaceRadius", 8}, {"surfaceBorderWidth", 1}, {"captionHeight", 32}, {"captionButton", 46},
    {"captionGlyph", 10}, {"captionIcon", 16}, {"captionPad", 16},
};

// Line heights for the winui roles, larger than the type itself: the 28-pixel `title` has 36, the
// 14-pixel `body` 20 and the 12-pixel `caption` 16. They are separate numbers, so a size changed
// in KWinuiRoles does not carry over. The mac table has the same eight names at 0.
const IntToken KWinuiLineHeights[] = {
    {"lineTitle", 36}, {"lineH1", 28}, {"lineH2", 20}, {"lineH3", 20}, {"lineH4", 20}, {"lineBody", 20},
    {"lineCaption", 16}, {"lineSmall", 16},
};

// One token in both schemes. With `light` null the light map has no such key, and Skin's lookup
// returns an invalid colour.
struct WinuiColour {
    const char* name;
    const char* dark;
    const char* light;  // null: the light scheme has no entry
};

// Many values are white or black with alpha, to lie over `surface`: the dark `fill` #0FFFFFFF on
// #202020 comes out at 32 * 240/255 + 15, about 45 per channel. `accent` and `trackFill` serve a
// desktop without an accent, since Skin replaces both otherwise. `textOnAccent` and its two
// variants need both schemes, because Skin may take them from the opposite one.
const WinuiColour KWinuiColours[] = {
    {"surface", "#202020", "#F3F3F3"}, {"tint", "#F2202020", "#F2F3F3F3"}, {"bannerScrim", "#00000000", nullptr},
    {"surfaceBorder", "#33000000", "#0F000000"},
    {"layer", "#0DFFFFFF", "#B3FFFFFF"}, {"layerBorder", "#19000000", "#0F000000"},
    {"layerAlt", "#0DFFFFFF", "#FFFFFFFF"}, {"divider", "#15FFFFFF", "#0F000000"},
    {"rowHover", "#0FFFFFFF", "#09000000"},
    {"fill", "#0FFFFFFF", "#B3FFFFFF"}, {"fillHover", "#15FFFFFF", "#80F9F9F9"},
    {"fillPressed", "#08FFFFFF", "#4DF9F9F9"}, {"fillDisabled", "#0BFFFFFF", "#4DF9F9F9"},
    {"subtleHover", "#0FFFFFFF", "#09000000"}, {"subtlePressed", "#0AFFFFFF", "#06000000"},
    {"controlBorder", "#12FFFFFF", "#0F000000"}, {"controlBorderStrong", "#18FFFFFF", "#29000000"},
    {"accentBorder", "#14FFFFFF", "#14FFFFFF"}, {"accentBorderStrong", "#23000000", "#66000000"},
    {"accent", "#60CDFF", "#005FB8"}, {"accentDisabled", "#28FFFFFF", "#37000000"},
    {"ready", "#6CCB5F", "#0F7B0F"}, {"statusIdle", "#87FFFFFF", "#72000000"},
    {"statusText", "#C5FFFFFF", "#9E000000"},
    {"track", "#8BFFFFFF", "#72000000"}, {"trackFill", "#60CDFF", "#005FB8"}, {"knob", "#000000", "#FFFFFF"},
    {"knobPressed", "#000000", "#FFFFFF"}, {"knobBorder", "#18FFFFFF", "#29000000"},
    {"trackGlyph", "#FFFFFF", "#E4000000"}, {"switchBorder", "#8BFFFFFF", "#72000000"},
    {"text", "#FFFFFF", "#E4000000"}, {"textSecondary", "#C5FFFFFF", "#9E000000"},
    {"textTertiary", "#87FFFFFF", "#72000000"}, {"textDisabled", "#5DFFFFFF", "#5C000000"},
    {"textOnAccent", "#000000", "#FFFFFF"}, {"textOnAccentSecondary", "#80000000", "#B3FFFFFF"},
    {"textOnAccentDisabled", "#87FFFFFF", "#FFFFFF"}, {"textHtmlDim", "#C5FFFFFF", "#9E000000"},
    {"focusOuter", "#FFFFFF", "#E4000000"}, {"focusInner", "#B3000000", "#B3FFFFFF"},
    {"mistFill", "#0FFFFFFF", "#B3FFFFFF"}, {"mistFillHover", "#15FFFFFF", "#80F9F9F9"},
    {"mistBorder", "#12FFFFFF", "#0F000000"}, {"mistBorderHover", "#18FFFFFF", "#29000000"},
    {"mistGlow", "#00000000", "#00000000"},
    {"footerFill", "#08FFFFFF", "#05000000"},
    {"captionHover", "#0FFFFFFF", "#09000000"}, {"captionPressed", "#0AFFFFFF", "#06000000"},
    {"closeHover", "#C42B1C", "#C42B1C"}, {"closePressed", "#E6C42B1C", "#E6C42B1C"},
};

const Role KMacRoles[] = {
    {"title", 24, 700, 0}, {"h1", 27, 400, -1.96}, {"bannerTitle", 19, 400, -0.4}, {"bannerAction", 14, 400, 0},
    {"h2", 13, 600, 0}, {"h3", 12, 600, 0.12}, {"h4", 11, 500, 0.138}, {"caption", 11, 600, -0.055},
    {"small", 10, 500, -0.12}, {"body", 13, 500, -0.097},
};

// Roles of the Segoe Display optical size; the 14-pixel roles take Text and
// the 12-pixel ones Small.
const Role KWinuiRoles[] = {
    {"title", 28, 600, 0}, {"h1", 20, 600, 0}, {"bannerTitle", 16, 400, 0}, {"bannerAction", 13, 600, 0},
    {"h2", 14, 600, 0}, {"h3", 14, 600, 0}, {"h4", 14, 400, 0}, {"body", 14, 400, 0},
    {"caption", 12, 400, 0}, {"small", 12, 400, 0},
};

// Each value is a resource path, longer than one character, so Skin::glyphSource() returns nothing
// for it, while tintedGlyph() strips it to a name such as "ic_gear" for recolouring.
const TextToken KMacGlyphs[] = {
    {"settings", "qrc:/ic_gear.png"}, {"exit", "qrc:/ic_close.png"}, {"close", "qrc:/ic_dismiss.svg"},
    {"brightness", "qrc:/ic_sun.png"}, {"warmth", "qrc:/ic_ember.png"}, {"mirror", "qrc:/ic_mirror.png"},
    {"extend", "qrc:/ic_extend.png"}, {"fit", "qrc:/ic_screen.png"}, {"display", "qrc:/ic_screen.png"},
    {"microphone", "qrc:/ic_microphone.svg"},
};

// A char16_t holds one UTF-16 unit, so a code above 0xFFFF does not fit. That keeps each token
// built from it at length 1, the length Skin::glyphSource() requires.
struct CodeToken {
    const char* name;
    char16_t code;
};

// The codes lie in Unicode's private use area, so their shapes come from an icon font or a traced
// outline. Names may share a code, as `exit` and `startup` do with 0xE7E8. `close` is absent
// because buildWinui() adds it as a picture.
const CodeToken KWinuiGlyphCodes[] = {
    {"settings", 0xE713}, {"exit", 0xE7E8}, {"brightness", 0xE706}, {"warmth", 0xE9CA}, {"network", 0xE839},
    {"display", 0xE7F4}, {"cursor", 0xE8B0}, {"color", 0xE790}, {"input", 0xE765}, {"mouse", 0xE962},
    {"scrollDown", 0xE8CB}, {"scrollAcross", 0xE8AB}, {"clipboard", 0xF0E3}, {"startup", 0xE7E8},
    {"warning", 0xE7BA}, {"diagnostic", 0xE9D9}, {"speed", 0xEC4A}, {"microphone", 0xE720}, {"mirror", 0xE8C8},
    {"extend", 0xE7F4}, {"fit", 0xE9A6}, {"chevron", 0xE76C}, {"captionClose", 0xE8BB}, {"captionMin", 0xE921},
    {"captionMax", 0xE922}, {"captionRestore", 0xE923},
};

// The same nine keys appear in KWinuiWords. A skin exposes just its own table, so a key added to
// one needs a counterpart in the other.
const TextToken KMacWords[] = {
    {"thisComputer", "This Mac"}, {"separateDisplay", "Use As Separate Display"},
    {"systemDefault", "System Default"}, {"largerText", "Larger Text"}, {"moreSpace", "More Space"},
    {"smallest", "Smallest"}, {"defaultSize", "Default"}, {"advanced", "Advanced"},
    {"settingsApp", "System Settings"},
};

const TextToken KWinuiWords[] = {
    {"thisComputer", "this PC"}, {"separateDisplay", "Separate display"}, {"systemDefault", "System default"},
    {"largerText", "Larger text"}, {"moreSpace", "More space"}, {"smallest", "Smallest"},
    {"defaultSize", "Default"}, {"advanced", "Advanced"}, {"settingsApp", "Windows Settings"},
};
// clang-format on

void macColours(QMap<QString, QColor>& c) {
    const auto put = [&c](const char* name, const QColor& value) { c.insert(QLatin1String(name), value); };
    // These overlays are shared, so changing one moves several tokens together: `white16` sets
    // `divider`, `rowHover`, `fill` and `fillHover` among others.
    const QColor white16 = rgba(1, 1, 1, 0.16f);
    const QColor white25 = rgba(1, 1, 1, 0.25f);
    const QColor black20 = rgba(0, 0, 0, 0.2f);
    // The opaque base over which Skin::html() mixes translucent colours. White `text` at 0.87
    // comes out near 226 of 255 per channel (255 * 0.87 + 30 * 0.13).
    put("surface", hex("#1E1E20"));
    // Skin::surfaceFill() returns this while a native material is in force, so the material then
    // gets no colour over it.
    put("tint", KTransparent);
    put("bannerScrim", rgba(0, 0, 0, 0.44f));
    put("surfaceBorder", rgba(1, 1, 1, 0.12f));
    put("layer", black20);
    put("layerBorder", rgba(1, 1, 1, 0.1f));
    put("layerAlt", black20);
    put("divider", white16);
    put("rowHover", white16);
    put("fill", white16);
    put("fillHover", white16);
    put("fillPressed", white25);
    put("fillDisabled", rgba(1, 1, 1, 0.08f));
    put("subtleHover", white16);
    put("subtlePressed", white25);
    // The strokes are set to transparent rather than left out, so a lookup finds a valid colour.
    for (const char* stroke : {"controlBorder", "controlBorderStrong", "accentBorder", "accentBorderStrong"})
        put(stroke, KTransparent);
    // Holds until the desktop supplies an accent, which Skin then puts in its place. `focusOuter`
    // has the same blue but is not replaced, and neither is the white `trackFill`.
    put("accent", hex("#007AFF"));
    put("accentDisabled", white16);
    put("ready", hex("#52C22A"));
    put("statusIdle", rgba(1, 1, 1, 0.261f));
    put("statusText", rgba(1, 1, 1, 0.5f));
    put("track", rgba(1, 1, 1, 0.145f));
    put("trackFill", hex("#FFFFFF"));
    put("knob", hex("#FFFFFF"));
    put("knobPressed", hex("#F0F0F0"));
    put("knobBorder", rgba(0, 0, 0, 0.15f));
    put("trackGlyph", hex("#3D3D3D"));
    put("switchBorder", rgba(1, 1, 1, 0.175f));
    put("text", rgba(1, 1, 1, 0.87f));
    put("textSecondary", rgba(1, 1, 1, 0.53f));
    put("textTertiary", rgba(1, 1, 1, 0.5f));
    put("textDisabled", rgba(1, 1, 1, 0.25f));
    put("textOnAccent", hex("#FFFFFF"));
    put("textOnAccentSecondary", rgba(1, 1, 1, 0.7f));
    put("textOnAccentDisabled", rgba(1, 1, 1, 0.5f));
    put("textHtmlDim", rgba(1, 1, 1, 0.498f));
    put("focusOuter", hex("#007AFF"));
    put("focusInner", KTransparent);
    put("mistFill", black20);
    put("mistFillHover", rgba(0, 0, 0, 0.4f));
    put("mistBorder", rgba(1, 1, 1, 0.075f));
    put("mistBorderHover", rgba(1, 1, 1, 0.15f));
    put("mistGlow", hex("#FFFFFF"));
    put("footerFill", KTransparent);
    for (const char* caption : {"captionHover", "captionPressed", "closeHover", "closePressed"})
        put(caption, KTransparent);
}

Definition buildMac() {
    Definition d;
    d.name = QStringLiteral("mac");
    d.title = QStringLiteral("macOS");
    d.family = Mac;
    d.controlsStyle = QStringLiteral("macOS");
    d.material = Vibrancy;
    // Makes Skin dark at all times, so this skin's colorsLight is not read and can stay empty.
    d.followsScheme = false;
    macColours(d.colorsDark);
    insertAll(d.metrics, KMacMetrics);
    const QStringList baskerville{QStringLiteral("Baskerville")};
    for (const Role& r : KMacRoles) {
        const QLatin1String name(r.name);
        // Three roles take Baskerville; the others pass an empty list, so makeFont() leaves their
        // family to the application's default.
        const bool serif = name == QLatin1String("h1") || name == QLatin1String("bannerTitle") ||
                           name == QLatin1String("bannerAction");
        d.type.insert(name,
                      makeFont(serif ? baskerville : QStringList(), r.pixelSize, r.weight, r.letterSpacing));
    }
    d.motion = {{QStringLiteral("duration"), 150}, {QStringLiteral("durationFast"), 100}};
    insertAll(d.glyphs, KMacGlyphs);
    insertAll(d.words, KMacWords);
    return d;
}

Definition buildWinui() {
    Definition d;
    d.name = QStringLiteral("winui");
    d.title = QStringLiteral("Windows 11");
    d.family = WinUI;
    d.controlsStyle = QStringLiteral("FluentWinUI3");
    d.material = Acrylic;
    d.followsScheme = true;
    // The order is one of preference: Skin gives the first name to QML and registers the second as
    // its substitute, while Glyphs receives the whole list.
    d.iconFonts = {QStringLiteral("Segoe Fluent Icons"), QStringLiteral("Segoe MDL2 Assets")};
    for (const WinuiColour& c : KWinuiColours)
        d.colorsDark.insert(QLatin1String(c.name), hex(c.dark));
    // The null test skips `bannerScrim`, the one row without a light value; without it the light
    // map would hold an invalid colour under that key.
    for (const WinuiColour& c : KWinuiColours)
        if (c.light) d.colorsLight.insert(QLatin1String(c.name), hex(c.light));
    insertAll(d.metrics, KWinuiMetrics);
    // Asked once, since winui() keeps the result for the life of the process. With a system frame
    // the seven entries are stored as 0, not left out; otherwise `captionHeight`, for example, is
    // 32. A radius of 0 also reaches Skin's choice of material.
    const bool systemFrame = SystemFrame::systemDraws();
    for (const IntToken& t : KWinuiFrameMetrics)
        d.metrics.insert(QLatin1String(t.name), systemFrame ? 0 : t.value);
    insertAll(d.metrics, KWinuiLineHeights);
    for (const Role& r : KWinuiRoles) {
        // Picks the face by pixel size: 14 takes Text, 12 takes Small and other sizes take
        // Display, so the 13-pixel `bannerAction` uses Display. Changing a role's size can
        // therefore change its face too. "Segoe UI" follows as the fallback.
        const QString optical = r.pixelSize == 14   ? QStringLiteral("Segoe UI Variable Text")
                                : r.pixelSize == 12 ? QStringLiteral("Segoe UI Variable Small")
                                                    : QStringLiteral("Segoe UI Variable Display");
        d.type.insert(QLatin1String(r.name), makeFont({optical, QStringLiteral("Segoe UI")}, r.pixelSize,
                                                      r.weight, r.letterSpacing));
    }
    d.motion = {{QStringLiteral("duration"), 167}, {QStringLiteral("durationFast"), 83}};
    for (const CodeToken& g : KWinuiGlyphCodes)
        d.glyphs.insert(QLatin1String(g.name), QString(QChar(g.code)));
    // A picture among characters: glyphSource() is empty for it, and tintedGlyph() turns it into a
    // recoloured "ic_dismiss".
    d.glyphs.insert(QStringLiteral("close"), QStringLiteral("qrc:/ic_dismiss.svg"));
    insertAll(d.words, KWinuiWords);
    return d;
}

}  // namespace

QFont makeFont(const QStringList& families, int pixelSize, int weight, double letterSpacing) {
    QFont font;
    // No families: the family stays unset rather than set to "", so the
    // application's default family stays in force wherever the font is
    // resolved (an explicit empty family would let fontconfig pick any face).
    if (!families.isEmpty()) {
        // The order counts: in Qt 6 setFamily() replaces the whole list with one name, so
        // setFamilies() must come second or the fallbacks are lost. Skin reads the list back to
        // register its substitutions.
        font.setFamily(families.first());
        font.setFamilies(families);
    }
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    // At 0 the spacing stays unset, so it can still be inherited where the font is resolved.
    // AbsoluteSpacing counts in pixels, where Qt's other mode takes a percentage.
    if (letterSpacing != 0.0) font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return font;
}

// C++ guarantees a single build even when several threads make the first call. Skin stores the
// reference it is given, so this must stay one lasting object and not become a returned copy.
const Definition& mac() {
    static const Definition d = buildMac();
    return d;
}

const Definition& winui() {
    static const Definition d = buildWinui();
    return d;
}

// The match is exact and case-sensitive, and an unknown name gives null, which the caller must
// test. Looking up "mac" builds that skin alone; any other name builds winui as well.
const Definition* byName(const QString& name) {
    if (name == mac().name) return &mac();
    if (name == winui().name) return &winui();
    return nullptr;
}

// Reading the names builds both definitions, including the window-frame query in buildWinui().
QStringList names() {
    return {mac().name, winui().name};
}

// The answer is the same on every platform. Taking it from the definition keeps it a name that
// byName() accepts.
QString platformDefault() {
    return mac().name;
}

}  // namespace SkinDefs
