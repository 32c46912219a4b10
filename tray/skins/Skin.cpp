/*
 * Turns a skin definition and the desktop's present state into the maps QML reads, and rebuilds
 * them when that state moves. The constructor copies the fixed glyph and word maps, probes the
 * window system once and calls refresh(), which the theme event and two desktop signals call again
 * later. refresh() compares the state with what the maps were built from, rebuilds colours,
 * metrics, type and motion, hands the palette to Qt and emits changed() last. The getters and URL
 * helpers read the results.
 */
#include "tray/skins/Skin.h"

#include "tray/shell/Compositor.h"
#include "tray/shell/Diag.h"
#include "tray/skins/DesktopAppearance.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/SystemAccent.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QStyleHints>

#include <algorithm>
#include <cmath>

namespace {

Skin* gActive = nullptr;

// The desktop's scheme, accent and palette are there to read only with a
// GUI application object.
bool guiApplication() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

// A colour laid over the surface: unchanged when opaque, else the opaque
// mix of the two by the colour's alpha, whatever the surface's own alpha.
QColor blendOver(const QColor& color, const QColor& surface) {
    // An invalid colour goes back as it came. Example: the dark `layer` #0DFFFFFF over #202020 has
    // alpha 13/255, so each channel becomes 32 * 242/255 + 13, about 43, giving #2B2B2B.
    if (!color.isValid()) return color;
    const float a = color.alphaF();
    if (a >= 1.0f) return color;
    const auto mix = [a](float s, float c) { return s * (1.0f - a) + c * a; };
    return QColor::fromRgbF(mix(surface.redF(), color.redF()), mix(surface.greenF(), color.greenF()),
                            mix(surface.blueF(), color.blueF()), 1.0f);
}

// The brightness of an accent on the 0..255000 scale of 299 R + 587 G + 114 B.
int brightness(const QColor& color) {
    const QColor rgb = color.toRgb();
    // Qt's #308cc6 gives 299 * 48 + 587 * 140 + 114 * 198 = 119104, which refresh() counts as dark
    // because it is below 128000.
    return 299 * rgb.red() + 587 * rgb.green() + 114 * rgb.blue();
}

QString argb(const QColor& color) {
    return color.name(QColor::HexArgb);
}

// The relative luminance of an sRGB colour, 0 (black) to 1 (white).
double luminance(const QColor& color) {
    const auto channel = [](double c) {
        // Undoes the sRGB transfer curve, linear near black and a power above it; the weights
        // below apply to linear light, not to stored channel values.
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = color.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

// How white text reads on the colour, 1 to 21.
double contrastUnderWhite(const QColor& color) {
    return 1.05 / (luminance(color) + 0.05);
}

// White text on an accent reads at least this well (the usual rule for
// body text).
constexpr double KWhiteTextContrast = 4.5;

// The colour with its hue and saturation, darkened just enough for white
// text on it to read at KWhiteTextContrast.
QColor darkenedUnderWhite(const QColor& color) {
    QColor hsl = color.toHsl();
    const float hue = hsl.hslHueF(), saturation = hsl.hslSaturationF();
    float lightness = hsl.lightnessF();
    QColor result = color.toRgb();
    // Each pass lowers the lightness by one 255th until the luminance is at most about 0.183 (1.05
    // / 4.5 - 0.05). Black reaches 21:1, so the loop ends at lightness 0 at the latest. A colour
    // that already passes is just converted to RGB.
    while (contrastUnderWhite(result) < KWhiteTextContrast && lightness > 0) {
        lightness = std::max(0.0f, lightness - 1.0f / 255);
        result = QColor::fromHslF(hue, saturation, lightness).toRgb();
    }
    return result;
}

}  // namespace

// The order matters: mAlpha must be known before the material is resolved, and both before
// refresh(), which does not ask for them again. mBuilt is still false, so this first refresh()
// builds without comparing and without logging a desktop change.
Skin::Skin(const SkinDefs::Definition& definition, Follow follow, QObject* parent)
    : QObject(parent), mDef(definition), mFollow(follow) {
    if (mFollow == App) gActive = this;
    for (const QFont& font : mDef.type) {
        const QStringList families = font.families();
        if (families.size() > 1) QFont::insertSubstitutions(families.first(), families.mid(1));
    }
    if (mDef.iconFonts.size() > 1) QFont::insertSubstitutions(mDef.iconFonts.first(), mDef.iconFonts.mid(1));
    // Glyphs and words are filled once and left alone by refresh(), as their CONSTANT properties
    // promise.
    for (auto it = mDef.glyphs.cbegin(); it != mDef.glyphs.cend(); ++it)
        mGlyph.insert(it.key(), it.value());
    for (auto it = mDef.words.cbegin(); it != mDef.words.cend(); ++it)
        mWord.insert(it.key(), it.value());
    if (QCoreApplication* app = QCoreApplication::instance()) {
        app->installEventFilter(this);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
        if (qobject_cast<QGuiApplication*>(app))
            connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this, &Skin::refresh);
#endif
        if (qobject_cast<QGuiApplication*>(app))
            connect(&CompositorWatch::instance(), &CompositorWatch::compositedChanged, this, &Skin::refresh);
    }
    mAlpha = GfxProbe::alphaAvailable();
    mEffects = GfxProbe::effectsAvailable();
    // Without an alpha buffer the radius passed on is 0, as rounded corners need transparent
    // pixels outside them.
    mMaterial =
        Backdrop::resolve(mDef.material, mAlpha ? mDef.metrics.value(QStringLiteral("surfaceRadius"), 0) : 0);
    refresh();
}

Skin::~Skin() {
    // A later App skin may have taken the pointer over; destroying the earlier one must then leave
    // it alone.
    if (gActive == this) gActive = nullptr;
}

Skin* Skin::active() {
    return gActive;
}

QString Skin::followName(Follow follow) {
    switch (follow) {
        case Shell:
            return QStringLiteral("shell");
        case Night:
            return QStringLiteral("night");
        default:
            return QStringLiteral("app");
    }
}

QString Skin::family() const {
    return mDef.family == SkinDefs::WinUI ? QStringLiteral("winui") : QStringLiteral("mac");
}

QString Skin::material() const {
    return QString::fromLatin1(Backdrop::name(mMaterial));
}

QString Skin::iconFont() const {
    return mDef.iconFonts.isEmpty() ? QString() : mDef.iconFonts.first();
}

QColor Skin::token(const char* name) const {
    // A name missing from the map gives an invalid colour, not black; `bannerScrim` in the light
    // winui scheme is such a case.
    return mColor.value(QLatin1String(name)).value<QColor>();
}

QColor Skin::windowFill() const {
    return mTranslucent ? QColor(Qt::transparent) : token("surface");
}

QColor Skin::surfaceFill() const {
    return Backdrop::isNative(mMaterial) ? token("tint") : token("surface");
}

int Skin::textRenderType() const {
    return Backdrop::isNative(mMaterial) ? 0 : 1;
}

QColor Skin::systemAccent() const {
    if (!guiApplication()) return QColor();
    QColor accent = DesktopAppearance::accent();
    if (!accent.isValid()) return accent;
    // This is the raw accent, before refresh() chooses or darkens a shade.
    return SystemAccent::read(accent).colors[0];
}

bool Skin::accentNamed() const {
    bool named = false;
    if (guiApplication()) DesktopAppearance::accent(&named);
    return named;
}

bool Skin::eventFilter(QObject* watched, QEvent* event) {
    // The filter sits on the application, so one theme change can arrive once for each object that
    // receives the event; outside high contrast, refresh() drops the repeats by comparison.
    if (event->type() == QEvent::ThemeChange) refresh();
    return QObject::eventFilter(watched, event);
}

void Skin::refresh() {
    const bool desktopDark = guiApplication() && DesktopAppearance::dark();
    mHighContrast = Backdrop::report().highContrast;
    // A definition that does not follow the scheme is always dark. One that does is dark when the
    // desktop is, and in Night mode whatever the desktop says.
    mDark = mDef.followsScheme ? (desktopDark || mFollow == Night) : true;
    mTranslucent = mAlpha && (!guiApplication() || CompositorWatch::instance().composited());
    bool logRebuild = mBuilt;
    // These are the inputs of the maps. One added to the build must also be compared here and
    // stored in the mBuilt fields, or a change in it alone would leave stale maps.
    if (mBuilt && mMaterial == mBuiltMaterial && mDark == mBuiltDark && mHighContrast == mBuiltHighContrast &&
        mTranslucent == mBuiltTranslucent && systemAccent() == mBuiltAccent) {
        // In high contrast, matching values do not end the call: the maps are rebuilt and
        // changed() is emitted, just without the log line.
        if (!mHighContrast) return;
        logRebuild = false;
    }
    if (logRebuild)
        Diag::info("skin") << QStringLiteral("the desktop changed, rebuilding the %1 %2 skin")
                                  .arg(mDark ? QStringLiteral("dark") : QStringLiteral("light"),
                                       followName(mFollow));

    const QMap<QString, QColor>& colours = mDark ? mDef.colorsDark : mDef.colorsLight;
    mColor.clear();
    for (auto it = colours.cbegin(); it != colours.cend(); ++it)
        mColor.insert(it.key(), it.value());

    const QColor system = systemAccent();
    // With no accent from the desktop, `accent` and `trackFill` keep the definition's colours. The
    // mac family takes the accent as it is and keeps its own `trackFill`.
    if (system.isValid()) {
        QColor paint = system;
        if (mDef.family == SkinDefs::WinUI) {
            const SystemAccent::Shades shades = SystemAccent::read(system);
            paint = shades.colors[mDark ? 2 : 4];
            if (!shades.supplied) {
                Diag::warn("skin") << "the shell has no accent palette; "
                                   << "painting with the accent itself in both schemes";
                const bool darkAccent = brightness(paint) < 128000;
                // Nothing named an accent: the palette's Highlight stands in
                // (Qt's own #308cc6 gives white text only 3.69:1), darkened
                // until the white text on it reads.
                if (darkAccent && !accentNamed()) paint = darkenedUnderWhite(paint);
                // The accent is the same in both schemes here, so its brightness, not the scheme,
                // decides the text on it: a dark accent takes the light map's #FFFFFF, a bright
                // one the dark map's #000000. The inserts overwrite what the scheme's own map
                // supplied above.
                const QMap<QString, QColor>& onAccent = darkAccent ? mDef.colorsLight : mDef.colorsDark;
                for (const char* name : {"textOnAccent", "textOnAccentSecondary", "textOnAccentDisabled"}) {
                    const auto it = onAccent.constFind(QLatin1String(name));
                    if (it != onAccent.cend()) mColor.insert(it.key(), it.value());
                }
            }
        }
        mColor.insert(QStringLiteral("accent"), paint);
        if (mDef.family == SkinDefs::WinUI) mColor.insert(QStringLiteral("trackFill"), paint);
    }

    mMetric.clear();
    for (auto it = mDef.metrics.cbegin(); it != mDef.metrics.cend(); ++it)
        mMetric.insert(it.key(), it.value());
    // Must follow the copy, which has just put the definition's radius back; windows that are not
    // translucent get square corners.
    mMetric.insert(QStringLiteral("surfaceRadius"),
                   mTranslucent ? mDef.metrics.value(QStringLiteral("surfaceRadius"), 0) : 0);
    mType.clear();
    for (auto it = mDef.type.cbegin(); it != mDef.type.cend(); ++it)
        mType.insert(it.key(), it.value());
    mMotion.clear();
    for (auto it = mDef.motion.cbegin(); it != mDef.motion.cend(); ++it)
        mMotion.insert(it.key(), it.value());

    // Stored before the palette goes out and changed() is emitted, so a refresh() arriving during
    // either compares with the new state. The accent kept is the raw one, not `paint`, to match
    // the comparison above.
    mBuilt = true;
    mBuiltMaterial = mMaterial;
    mBuiltDark = mDark;
    mBuiltHighContrast = mHighContrast;
    mBuiltTranslucent = mTranslucent;
    mBuiltAccent = systemAccent();

    exportPalette();
    Diag::trace("skin") << QStringLiteral("refresh %1 follow=%2 dark=%3 material=%4 highContrast=%5")
                               .arg(mDef.name, followName(mFollow))
                               .arg(mDark ? 1 : 0)
                               .arg(material())
                               .arg(mHighContrast ? 1 : 0);
    emit changed();
}

// The winui app skin hands its tokens to the application palette, so Qt's
// own controls and dialogs match the skin; opaque colours only.
void Skin::exportPalette() const {
    if (mFollow != App || mDef.family != SkinDefs::WinUI || !guiApplication()) return;
    const QColor surface = token("surface");
    const auto over = [this, &surface](const char* name) { return blendOver(token(name), surface); };
    // Starting from the current palette lets roles not listed below keep their values.
    QPalette palette = QGuiApplication::palette();
    const struct {
        QPalette::ColorRole role;
        QColor color;
    } roles[] = {
        {QPalette::Window, surface},
        {QPalette::ToolTipBase, surface},
        {QPalette::WindowText, over("text")},
        {QPalette::Text, over("text")},
        {QPalette::ButtonText, over("text")},
        {QPalette::ToolTipText, over("text")},
        {QPalette::Base, over("layer")},
        {QPalette::AlternateBase, over("fill")},
        {QPalette::Button, over("fill")},
        {QPalette::Midlight, over("fill")},
        {QPalette::Highlight, token("accent")},
        {QPalette::HighlightedText, over("textOnAccent")},
        {QPalette::PlaceholderText, over("switchBorder")},
        {QPalette::Light, over("fillHover")},
        {QPalette::Mid, over("divider")},
        {QPalette::Dark, over("surfaceBorder")},
        {QPalette::Shadow, over("layerBorder")},
    };
    for (const auto& r : roles)
        palette.setColor(QPalette::All, r.role, r.color);
    // QPalette::All also wrote the Disabled group, so these four roles must be set after the loop.
    // In the dark scheme #5DFFFFFF over #202020 becomes #717171.
    const QColor disabled = over("textDisabled");
    for (QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
        palette.setColor(QPalette::Disabled, role, disabled);
    DesktopAppearance::setSkinPalette(palette);
}

QString Skin::html(const QColor& color) const {
    if (color.alpha() == 255) return color.name();
    // name() drops the alpha, so without the mix a translucent colour would appear at full
    // strength.
    return blendOver(color, token("surface")).name();
}

QString Skin::glyphSource(const QString& name, const QColor& tint) const {
    const QString value = mGlyph.value(name).toString();
    // A picture path has more than one character and a missing name has none, so both end here.
    if (value.size() != 1) return QString();
    return Glyphs::sourceFor(mDef.iconFonts, value.at(0).unicode(), tint);
}

QString Skin::tintedImage(const QString& resource, const QColor& tint, int pixels) const {
    return Glyphs::tintedSource(resource, tint, pixels);
}

QString Skin::tintedGlyph(const QString& name, const QColor& tint) const {
    const QString value = mGlyph.value(name).toString();
    if (value.isEmpty()) return QString();
    if (value.startsWith(QLatin1String("qrc:")) || value.startsWith(QLatin1String("image:"))) {
        // Reduces the path to the bare resource name: "qrc:/ic_gear.png" loses "qrc:", then "/",
        // then the four characters ".png", leaving "ic_gear". The 0 asks for no fixed square size.
        QString picture = value;
        if (picture.startsWith(QLatin1String("qrc:"))) picture.remove(0, 4);
        if (picture.startsWith(QLatin1Char('/'))) picture.remove(0, 1);
        if (picture.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive) ||
            picture.endsWith(QLatin1String(".png"), Qt::CaseInsensitive))
            picture.chop(4);
        return Glyphs::tintedSource(picture, tint, 0);
    }
    return Glyphs::sourceFor(mDef.iconFonts, value.at(0).unicode(), tint);
}

void Skin::logReport() const {
    Diag::section("skin");
    Diag::info("skin")
        << QStringLiteral(
               "active=%1 family=%2 follow=%3 scheme=%4 highContrast=%5 material=%6 "
               "windowFill=%7 surfaceFill=%8 corner=%9")
               .arg(mDef.name, family(), followName(mFollow),
                    mDark ? QStringLiteral("dark") : QStringLiteral("light"))
               .arg(mHighContrast ? 1 : 0)
               .arg(material(), argb(windowFill()), argb(surfaceFill()))
               .arg(mMetric.value(QStringLiteral("surfaceRadius"), 0).toInt())
        << QStringLiteral(" textRenderType=%1 effects=%2").arg(textRenderType()).arg(mEffects ? 1 : 0);
    Diag::info("skin") << QStringLiteral("surface=%1 text=%2 secondary=%3 accent=%4 divider=%5")
                              .arg(argb(token("surface")), argb(token("text")), argb(token("textSecondary")),
                                   argb(token("accent")), argb(token("divider")));
    Diag::info("skin") << QStringLiteral("tokens: %1 colours, %2 metrics, %3 type roles")
                              .arg(mColor.size())
                              .arg(mMetric.size())
                              .arg(mType.size());
    // Lists each code once, since names can share one: winui's `display` and `extend` are both
    // 0xE7F4. Picture tokens are skipped.
    QList<uint> codes;
    for (auto it = mDef.glyphs.cbegin(); it != mDef.glyphs.cend(); ++it) {
        if (it.value().size() != 1) continue;
        const uint code = it.value().at(0).unicode();
        if (!codes.contains(code)) codes.append(code);
    }
    Diag::info("skin") << QStringLiteral("icons: ") + Glyphs::describe(mDef.iconFonts, codes);
}
