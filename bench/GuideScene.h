#pragma once
// The tray's model and QML as the Guide benchmarks run them, in a child
// process whose QApplication already exists: the mac skin with its controls
// style, the status item at the top of the screen at x = 1500 (a few others
// stand right of it, so the Guide's light has room) unless another x is
// given, and the QML engine with backend and skin set.

#include "tray/model/Tray.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QWidget>

#include <memory>

// The mac skin's definition, its controls style set for the application.
inline const SkinDefs::Definition& styledMacSkin() {
    const SkinDefs::Definition& def = *SkinDefs::byName(QStringLiteral("mac"));
    const QString style = Skins::controlsStyle(def);
    if (!style.isEmpty()) QQuickStyle::setStyle(style);
    return def;
}

struct GuideScene {
    const SkinDefs::Definition& def = styledMacSkin();
    Skin skin{def, Skin::App};
    std::unique_ptr<Tray> tray = std::make_unique<Tray>();
    QQmlApplicationEngine qml;

    explicit GuideScene(int itemX = 1500) {
        tray->setRememberIconPos(true);
        tray->createIcon();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("statusItem")) w->move(itemX, 0);
        Skins::install(&qml, def.name);
        Glyphs::install(&qml);
        qml.rootContext()->setContextProperty(QStringLiteral("backend"), tray.get());
        qml.rootContext()->setContextProperty(QStringLiteral("skin"), &skin);
        tray->setEngine(&qml);
    }
};
