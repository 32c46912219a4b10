#pragma once
// One skin as the QML windows read it through the context property "skin":
// the definition's six token maps (colours of the current scheme, metrics,
// type roles, durations, glyphs, words) with the desktop's accent laid in,
// plus the values derived from the machine (dark, window material, window
// and surface fill, text rendering, effects) and the helpers that build
// image URLs and rich-text colours.
//
// The tray makes three from one definition: app (the root context, every
// window but the two below, and the native banner styling), shell (the menu
// popup) and night (the setup wizard, always dark). Each rebuilds its maps
// and emits changed() when the desktop's scheme, accent or theme changes;
// refresh() does nothing and emits nothing when nothing it depends on did.
//
// Threads: main thread.

#include "tray/skins/SkinDefs.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantMap>

class Skin : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString family READ family CONSTANT)
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(bool highContrast READ highContrast NOTIFY changed)
    Q_PROPERTY(QString material READ material NOTIFY changed)
    Q_PROPERTY(QColor windowFill READ windowFill NOTIFY changed)
    Q_PROPERTY(QColor surfaceFill READ surfaceFill NOTIFY changed)
    Q_PROPERTY(bool effects READ effects CONSTANT)
    Q_PROPERTY(bool translucent READ translucent NOTIFY changed)
    Q_PROPERTY(int textRenderType READ textRenderType NOTIFY changed)
    Q_PROPERTY(QVariantMap color READ color NOTIFY changed)
    Q_PROPERTY(QVariantMap metric READ metric NOTIFY changed)
    Q_PROPERTY(QVariantMap type READ type NOTIFY changed)
    Q_PROPERTY(QVariantMap motion READ motion NOTIFY changed)
    Q_PROPERTY(QVariantMap glyph READ glyph CONSTANT)
    Q_PROPERTY(QVariantMap word READ word CONSTANT)
    Q_PROPERTY(QString iconFont READ iconFont CONSTANT)
public:
    enum Follow { App = 0, Shell = 1, Night = 2 };

    // The definition outlives the skin (process lifetime); it is never
    // copied or changed. A skin that follows the app becomes active().
    Skin(const SkinDefs::Definition& definition, Follow follow, QObject* parent = nullptr);
    ~Skin() override;

    // The app skin; null before it exists and after it is destroyed.
    static Skin* active();

    QString name() const { return mDef.name; }
    QString title() const { return mDef.title; }
    QString family() const;
    bool dark() const { return mDark; }
    bool highContrast() const { return mHighContrast; }
    QString material() const;
    // Windows show what lies behind their transparent pixels now: they have
    // an alpha buffer and the desktop composes them (an X desktop only while
    // a compositing manager runs). Changes with the desktop.
    bool translucent() const { return mTranslucent; }
    // Transparent while windows are translucent, else `surface`.
    QColor windowFill() const;
    // `tint` while a native material is in force, else `surface`.
    QColor surfaceFill() const;
    bool effects() const { return mEffects; }
    // 0 (Qt's rendering) with a native material, 1 (native) with solid.
    int textRenderType() const;
    QVariantMap color() const { return mColor; }
    QVariantMap metric() const { return mMetric; }
    QVariantMap type() const { return mType; }
    QVariantMap motion() const { return mMotion; }
    QVariantMap glyph() const { return mGlyph; }
    QVariantMap word() const { return mWord; }
    QString iconFont() const;

    Follow follow() const { return mFollow; }
    const SkinDefs::Definition& definition() const { return mDef; }

    // A colour for rich text: an opaque colour's "#rrggbb", any other blended
    // over `surface` first.
    Q_INVOKABLE QString html(const QColor& color) const;
    // The outline URL of a glyph token that is one icon-font character and
    // must be drawn as a picture; empty otherwise.
    Q_INVOKABLE QString glyphSource(const QString& name, const QColor& tint) const;
    // The recoloured picture URL of a resource name such as "ic_gear".
    Q_INVOKABLE QString tintedImage(const QString& resource, const QColor& tint, int pixels = 0) const;
    // A glyph token as an image URL: pictures recoloured, characters as their
    // outline when they must be drawn as a picture; empty for no token.
    Q_INVOKABLE QString tintedGlyph(const QString& name, const QColor& tint) const;

    // Writes this skin's section of the tray log.
    void logReport() const;

    // The name of a follow mode: "app", "shell", "night".
    static QString followName(Follow follow);

public slots:
    // Rebuilds the maps when anything they depend on changed and emits
    // changed(); otherwise costs only the reads of the desktop's state.
    void refresh();

signals:
    void changed();

protected:
    // Refreshes on every theme-change event of the process; filters nothing.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QColor token(const char* name) const;
    QColor systemAccent() const;
    // Whether the desktop named its accent, rather than the palette's
    // Highlight standing in.
    bool accentNamed() const;
    void exportPalette() const;

    const SkinDefs::Definition& mDef;
    const Follow mFollow;
    SkinDefs::Material mMaterial = SkinDefs::Solid;
    bool mDark = false;
    bool mHighContrast = false;
    bool mEffects = false;
    bool mAlpha = false;
    bool mTranslucent = false;

    // What the maps were last built from.
    bool mBuilt = false;
    SkinDefs::Material mBuiltMaterial = SkinDefs::Solid;
    bool mBuiltDark = false;
    bool mBuiltHighContrast = false;
    bool mBuiltTranslucent = false;
    QColor mBuiltAccent;

    QVariantMap mColor;
    QVariantMap mMetric;
    QVariantMap mType;
    QVariantMap mMotion;
    QVariantMap mGlyph;
    QVariantMap mWord;
};
