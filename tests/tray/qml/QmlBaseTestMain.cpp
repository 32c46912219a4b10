// The Qt Quick Test runner of the base components: every tst_*.qml here, in
// a private world, with the skin named by TAVRO_TEST_SKIN ("mac" or "winui")
// in the scheme TAVRO_TEST_SCHEME, published as "skin" with the skin's file
// selector, the glyph provider and the Controls style the tray applies, and a
// stand-in model as "backend". TAVRO_TEST_GFX picks the scene-graph path as
// --gfx= does.
#include "tests/tray/TrayLogCapture.h"
#include "tests/tray/TrayTestEnv.h"
#include "tests/tray/qml/TestBackend.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest>

namespace {

QString skinName() {
    const QString name = qEnvironmentVariable("TAVRO_TEST_SKIN");
    return name.isEmpty() ? QStringLiteral("mac") : name;
}

}  // namespace

class Setup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        const SkinDefs::Definition* definition = SkinDefs::byName(skinName());
        if (!definition) qFatal("no skin called %s", qPrintable(skinName()));
        auto* skin = new Skin(*definition, Skin::App, engine);
        Skins::install(engine, definition->name);
        Glyphs::install(engine);
        engine->rootContext()->setContextProperty(QStringLiteral("skin"), skin);
        engine->rootContext()->setContextProperty(QStringLiteral("backend"), new TestBackend(engine));
        engine->rootContext()->setContextProperty(
            QStringLiteral("testGfx"), qEnvironmentVariable("TAVRO_TEST_GFX", QStringLiteral("auto")));
    }
};

int main(int argc, char** argv) {
    Q_INIT_RESOURCE(qml);
    TrayTest::prepareEnvironment();
    const QString scheme = qEnvironmentVariable("TAVRO_TEST_SCHEME", QStringLiteral("dark"));
    TrayTest::writeFile(
        qEnvironmentVariable("TAVRO_SIM_DIR") + QStringLiteral("/appearance.json"),
        QStringLiteral("{\"scheme\": \"%1\", \"accent\": \"#0078D4\"}\n").arg(scheme).toUtf8());
    TrayTest::startLog(TrayTest::root().path());
    GfxProbe::apply(qEnvironmentVariable("TAVRO_TEST_GFX", QStringLiteral("auto")));
    const SkinDefs::Definition* definition = SkinDefs::byName(skinName());
    if (definition) {
        const QString style = Skins::controlsStyle(*definition);
        if (!style.isEmpty()) QQuickStyle::setStyle(style);
    }
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "tray_qml_base", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "QmlBaseTestMain.moc"
