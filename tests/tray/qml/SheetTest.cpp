// A sheet of the base components (sheet/Sheet.qml) drawn by Qt Quick's
// software scene graph offscreen, as --gfx=raster draws, under the mac skin
// and the winui skin in its dark scheme: the picture has far more than a
// handful of colours (a sheet that drew nothing has one), and the sampled
// areas carry their tokens: the surface, the accent of a chosen tile, the
// slider's fill and its knob. TAVRO_SHEET_DIR keeps the pictures.
#include "tests/tray/TrayLogCapture.h"
#include "tests/tray/TrayTestEnv.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <memory>

namespace {

QQuickItem* findItem(QQuickItem* root, const QString& name) {
    for (QQuickItem* item : root->childItems()) {
        if (item->objectName() == name) return item;
        if (QQuickItem* found = findItem(item, name)) return found;
    }
    return nullptr;
}

bool near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Saves the picture (into TAVRO_SHEET_DIR when set) and returns the number of
// colours ImageMagick counts in it.
int saveAndCount(const QImage& shot, const QString& name) {
    QString dir = qEnvironmentVariable("TAVRO_SHEET_DIR");
    if (dir.isEmpty()) dir = TrayTest::root().path();
    const QString file = dir + QStringLiteral("/") + name + QStringLiteral(".png");
    if (!shot.save(file)) return -1;
    QProcess identify;
    identify.start(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%k"), file});
    if (!identify.waitForFinished(20000)) return -1;
    return QString::fromUtf8(identify.readAllStandardOutput()).trimmed().toInt();
}

// A skin and an engine that publishes it as the tray does; the engine goes
// first.
struct SkinnedEngine {
    explicit SkinnedEngine(const SkinDefs::Definition& definition) : skin(definition, Skin::App) {
        Skins::install(&engine, definition.name);
        Glyphs::install(&engine);
        engine.rootContext()->setContextProperty(QStringLiteral("skin"), &skin);
    }
    Skin skin;
    QQmlEngine engine;
};

}  // namespace

class SheetTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { TrayTest::startLog(TrayTest::root().path()); }

    void sheet_data() {
        QTest::addColumn<QString>("skinName");
        QTest::newRow("mac") << "mac";
        QTest::newRow("winui-dark") << "winui";
    }
    void sheet() {
        QFETCH(QString, skinName);
        const SkinDefs::Definition* definition = SkinDefs::byName(skinName);
        QVERIFY(definition);
        SkinnedEngine skinned(*definition);
        const Skin& skin = skinned.skin;
        QQmlComponent component(&skinned.engine, QUrl::fromLocalFile(QStringLiteral(SHEET_QML)));
        QQuickWindow window;  // outlives the sheet drawn in it
        std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create()));
        QVERIFY2(root, qPrintable(component.errorString()));
        root->setParentItem(window.contentItem());
        window.resize(int(root->width()), int(root->height()));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage shot = window.grabWindow().convertToFormat(QImage::Format_RGB32);

        const int colours =
            saveAndCount(shot, QStringLiteral("sheet-") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY2(colours > 64, qPrintable(QStringLiteral("%1 colours").arg(colours)));

        const QVariantMap tokens = skin.color();
        auto token = [&](const char* name) {
            return QColor(skin.html(tokens.value(name).value<QColor>())).rgb();
        };
        auto pixelAt = [&](QQuickItem* item, QPointF at) {
            return shot.pixel(item->mapToItem(root.get(), at).toPoint());
        };
        struct Sample {
            const char* what;
            QRgb drawn;
            QRgb expected;
        };
        QQuickItem* tile = findItem(root.get(), QStringLiteral("sample:accent"));
        QQuickItem* slider = findItem(root.get(), QStringLiteral("slider"));
        QVERIFY(tile && slider);
        QQuickItem* fill = findItem(slider, QStringLiteral("fill"));
        QQuickItem* knob = findItem(slider, QStringLiteral("knob"));
        QVERIFY(fill && knob);
        const Sample samples[] = {
            {"surface", shot.pixel(shot.width() - 2, 2), token("surface")},
            {"accent", pixelAt(tile, QPointF(tile->width() / 2, tile->height() / 2)), token("accent")},
            {"trackFill", pixelAt(fill, QPointF(fill->width() / 2, fill->height() - 2)), token("trackFill")},
            // An eighth of the way down the knob: its face, clear of the
            // accent core a Windows-style knob carries at its centre.
            {"knob", pixelAt(knob, QPointF(knob->width() / 2, knob->height() / 8)), token("knob")},
        };
        for (const Sample& s : samples)
            QVERIFY2(near(s.drawn, s.expected, 2),
                     qPrintable(
                         QStringLiteral("%1: drawn %2, token %3")
                             .arg(QLatin1String(s.what), QColor(s.drawn).name(), QColor(s.expected).name())));
    }

    // The dialog window with one and with two buttons: drawn, and showing
    // exactly the buttons it has text for.
    void dialog_data() {
        QTest::addColumn<QString>("skinName");
        QTest::addColumn<QString>("secondary");
        QTest::newRow("mac-1") << "mac"
                               << "";
        QTest::newRow("mac-2") << "mac"
                               << "Not now";
        QTest::newRow("winui-dark-1") << "winui"
                                      << "";
        QTest::newRow("winui-dark-2") << "winui"
                                      << "Not now";
    }
    void dialog() {
        QFETCH(QString, skinName);
        QFETCH(QString, secondary);
        const SkinDefs::Definition* definition = SkinDefs::byName(skinName);
        QVERIFY(definition);
        SkinnedEngine skinned(*definition);
        QQmlComponent component(&skinned.engine);
        component.setData(
            "import QtQuick\nimport \"qrc:/qml\"\n"
            "VyDialog { width: 480; height: 300; a11yId: \"dlg\"; heading: \"Use the USB cable?\"\n"
            "  primaryText: \"Switch to USB\"; secondaryText: \"" +
                secondary.toUtf8() +
                "\"\n"
                "  VyWrap { content: \"The tablet is connected over the network and by cable.\" }\n"
                "}\n",
            QUrl(QStringLiteral("qrc:/qml/DialogSheet.qml")));
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        auto* window = qobject_cast<QQuickWindow*>(object.get());
        QVERIFY(window);
        object->setProperty("shown", true);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QImage shot = window->grabWindow().convertToFormat(QImage::Format_RGB32);
        const int colours =
            saveAndCount(shot, QStringLiteral("dialog-") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY2(colours > 16, qPrintable(QStringLiteral("%1 colours").arg(colours)));
        auto* secondButton = window->findChild<QQuickItem*>(QStringLiteral("dlg.secondary"));
        auto* firstButton = window->findChild<QQuickItem*>(QStringLiteral("dlg.primary"));
        QVERIFY(firstButton && secondButton);
        QVERIFY(firstButton->isVisible());
        QCOMPARE(secondButton->isVisible(), !secondary.isEmpty());
    }
};

int main(int argc, char** argv) {
    Q_INIT_RESOURCE(qml);
    TrayTest::prepareEnvironment();
    TrayTest::writeFile(qEnvironmentVariable("TAVRO_SIM_DIR") + QStringLiteral("/appearance.json"),
                        "{\"scheme\": \"dark\", \"accent\": \"#0078D4\"}\n");
    GfxProbe::apply(QStringLiteral("raster"));
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    SheetTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SheetTest.moc"
