#pragma once
// Two offscreen screens side by side from the offscreen platform's
// configuration file: "left" 1920x1080 at the origin (density 1) and
// "right" 1280x800 beside it (density 2). TWO_SCREEN_TEST_MAIN replaces
// TRAY_TEST_MAIN for tests that need them.

#include "TrayTestEnv.h"

#include <QGuiApplication>
#include <QScreen>

namespace TrayTest {

inline const char* twoScreensConfig() {
    return R"({"screens": [
  {"name": "left", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
  {"name": "right", "x": 1920, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 2}
]})";
}

// Writes the configuration into the private world and points the offscreen
// platform at it; before the application object exists.
inline void useTwoScreens() {
    const QString config = root().path() + QStringLiteral("/screens.json");
    writeFile(config, twoScreensConfig());
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
}

inline QScreen* screenNamed(const QString& name) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->name() == name) return s;
    return nullptr;
}

}  // namespace TrayTest

#define TWO_SCREEN_TEST_MAIN(TestClass)         \
    int main(int argc, char** argv) {           \
        TrayTest::prepareEnvironment();         \
        TrayTest::useTwoScreens();              \
        QApplication app(argc, argv);           \
        TrayTest::nameApplication();            \
        TestClass test;                         \
        return QTest::qExec(&test, argc, argv); \
    }
