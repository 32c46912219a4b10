#pragma once
// One tray QML window built as start-up builds it, in a test's own QML
// engine: the skin named by TAVRO_TEST_SKIN (mac by default) with its file
// selector and glyphs, the root context's "skin", and whatever other context
// properties the window binds to. Items are found by object name.
#include "tests/tray/SpinUntil.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <functional>
#include <memory>

namespace TrayTest {

inline QString testSkinName() {
    const QString name = qEnvironmentVariable("TAVRO_TEST_SKIN");
    return name.isEmpty() ? QStringLiteral("mac") : name;
}

// The Controls style of the test's skin, as start-up applies it: before any
// QML engine exists.
inline void useTestSkinStyle() {
    const QString style = Skins::controlsStyle(*SkinDefs::byName(testSkinName()));
    if (!style.isEmpty()) QQuickStyle::setStyle(style);
}

// Saves a picture of the window as <name>.png in TRAY_TEST_SHOT_DIR, when
// that is set.
inline void keepPicture(QQuickWindow* window, const QString& name) {
    const QString dir = qEnvironmentVariable("TRAY_TEST_SHOT_DIR");
    if (dir.isEmpty() || !window) return;
    QDir().mkpath(dir);
    window->grabWindow().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

class QmlWindowRig {
public:
    explicit QmlWindowRig(const QString& skinName = testSkinName()) {
        const SkinDefs::Definition* def = SkinDefs::byName(skinName);
        if (!def) qFatal("no skin %s", qPrintable(skinName));
        mSkin = std::make_unique<Skin>(*def, Skin::App);
        mQml = std::make_unique<QQmlApplicationEngine>();
        Skins::install(mQml.get(), def->name);
        Glyphs::install(mQml.get());
        mQml->rootContext()->setContextProperty(QStringLiteral("skin"), mSkin.get());
    }
    ~QmlWindowRig() {
        delete mWindow;
        mQml.reset();
    }

    QQmlContext* context() const { return mQml->rootContext(); }
    Skin* skin() const { return mSkin.get(); }

    // Builds "qrc:/qml/<name>.qml" with the given initial properties; null
    // (and the component's errors as a warning) when it cannot be built.
    QQuickWindow* build(const QString& name, const QVariantMap& initial = {}) {
        QQmlComponent component(mQml.get(), QUrl(QStringLiteral("qrc:/qml/%1.qml").arg(name)));
        QObject* made = component.isReady()
                            ? component.createWithInitialProperties(initial, mQml->rootContext())
                            : nullptr;
        if (!made) {
            qWarning("cannot build %s: %s", qPrintable(name), qPrintable(component.errorString()));
            return nullptr;
        }
        mWindow = qobject_cast<QQuickWindow*>(made);
        if (!mWindow) delete made;
        return mWindow;
    }

    QQuickWindow* window() const { return mWindow; }

    QQuickItem* item(const char* name) const {
        return mWindow ? mWindow->findChild<QQuickItem*>(QLatin1String(name)) : nullptr;
    }
    QObject* object(const char* name) const {
        return mWindow ? mWindow->findChild<QObject*>(QLatin1String(name)) : nullptr;
    }

private:
    std::unique_ptr<Skin> mSkin;
    std::unique_ptr<QQmlApplicationEngine> mQml;
    QQuickWindow* mWindow = nullptr;
};

}  // namespace TrayTest
