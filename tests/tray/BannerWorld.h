#pragma once
// The desk the banner tests run on: four offscreen screens from the offscreen
// platform's configuration file and the simulated display world that names
// them. "Left" and "Twin" are one mirror set (Twin mirrors Left), "Orvane
// KX-3" is the tablet shown as a display that nothing mirrors (a plain
// display: the engine's virtual displays are its own to make), and "Right" stands
// alone: two banners, on Left and Right. The screens' pixel ratios are 1, 2,
// 1 and 1.5.
//
// A QML engine with the skin as "skin", the skin's file selector and the
// glyph provider, as the tray's start-up sets them.

#include "platform/display/DisplaySim.h"
#include "tests/tray/SpinUntil.h"
#include "tests/tray/TrayTestEnv.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>

#include <functional>

namespace BannerWorld {

inline const char* const KLeftUuid = "6F1B0C44-LEFT";
inline const char* const KRightUuid = "0A9E7D21-RIGHT";

// Call before the application object exists, after
// TrayTest::prepareEnvironment.
inline void prepare() {
    const QString config = TrayTest::root().path() + QStringLiteral("/screens.json");
    TrayTest::writeFile(config, R"({"screens": [
        {"name": "Left", "x": 0, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "dpr": 1},
        {"name": "Twin", "x": 1280, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "dpr": 2},
        {"name": "Orvane KX-3", "x": 2560, "y": 0, "width": 1184, "height": 842, "logicalDpi": 96, "dpr": 1},
        {"name": "Right", "x": 3744, "y": 0, "width": 1000, "height": 700, "logicalDpi": 96, "dpr": 1.5}]})");
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));

    namespace sim = platform::display::sim;
    sim::World world;
    auto display = [](uint32_t id, const char* name, const char* uuid, int w, int h) {
        sim::SimDisplay d;
        d.id = id;
        d.name = name;
        d.uuid = uuid;
        d.modes = {sim::Mode{w, h, 1.0, 60}};
        return d;
    };
    sim::SimDisplay left = display(1, "Left", KLeftUuid, 1280, 800);
    sim::SimDisplay twin = display(2, "Twin", "77C2-TWIN", 1280, 800);
    twin.mirrors = 1;
    sim::SimDisplay tablet = display(3, "Orvane KX-3", "55AA-KX3", 1184, 842);
    sim::SimDisplay right = display(4, "Right", KRightUuid, 1000, 700);
    world.displays = {left, twin, tablet, right};
    sim::write(world);
}

using TrayTest::spinUntil;

// The item of the tree with this object name.
inline QQuickItem* itemNamed(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = itemNamed(child, name)) return found;
    return nullptr;
}

// ImageMagick's count of the picture's distinct colours; -1 when it fails.
inline int colourCount(const QString& path) {
    QProcess identify;
    identify.start(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%k"), path});
    if (!identify.waitForFinished(20000) || identify.exitCode() != 0) return -1;
    bool ok = false;
    const int count = QString::fromUtf8(identify.readAllStandardOutput()).trimmed().toInt(&ok);
    return ok ? count : -1;
}

struct Scene {
    explicit Scene(const QString& skinName) : skin(*SkinDefs::byName(skinName), Skin::App) {
        Skins::install(&engine, skinName);
        Glyphs::install(&engine);
        engine.rootContext()->setContextProperty(QStringLiteral("skin"), &skin);
    }
    Skin skin;
    QQmlEngine engine;
};

}  // namespace BannerWorld
