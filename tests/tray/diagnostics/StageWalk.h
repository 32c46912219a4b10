#pragma once
// The staging walk of the bundle's Tavro as the tests run it: offscreen on
// one fixed 1920 x 1080 screen at 96 DPI (Qt's offscreen plug-in reads the
// screen from a JSON file), the raster scene graph, pictures in dir and the
// audit's dumps in dir/audit; winui with its traced icons.
#include "TrayProcess.h"

#include <memory>

namespace TrayTest {

inline QString fixedScreenPlatform() {
    const QString path = root().path() + QStringLiteral("/screen.json");
    writeFile(path,
              "{\"screens\":[{\"name\":\"fixed\",\"x\":0,\"y\":0,\"width\":1920,\"height\":1080,"
              "\"logicalDpi\":96,\"logicalBaseDpi\":96,\"dpr\":1}]}");
    return QStringLiteral("offscreen:configfile=") + path;
}

inline std::unique_ptr<TrayProcess> startWalk(const QString& skin, const QString& dir,
                                              const QStringList& extra = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), fixedScreenPlatform());
    QStringList args{"--stage-shoot=" + dir, "--audit", "--audit-dir=" + dir + "/audit", "--gfx=raster"};
    if (skin == QLatin1String("winui"))
        args << "--skin=winui"
             << "--icons=traced";
    return std::make_unique<TrayProcess>(args + extra, env);
}

}  // namespace TrayTest
