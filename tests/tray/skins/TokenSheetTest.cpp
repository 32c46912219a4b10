// The token sheet (sheet/TokenSheet.qml: every colour, type role and glyph of
// the context property "skin") drawn by Qt Quick's software scene graph
// offscreen, as --gfx=raster draws, for the mac skin and the winui skin in
// both schemes. Each colour swatch's pixel is the token as rich text gets it
// (blended over the surface below alpha 1), every glyph arrives through the
// glyph provider and draws, and the whole sheet matches its committed picture
// (sheet/<case>.png) by ImageMagick's compare -metric AE -fuzz 2%.
//
// The fonts are the skins' fontconfig file's, whoever runs the test. After a
// deliberate change of the look, TAVRO_SHEET_UPDATE=1 writes the grabs over
// the committed pictures.
#include "tests/tray/TrayLogCapture.h"
#include "tests/tray/TrayTestEnv.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"

#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

namespace {

QString sheetPicture(const QString& name) {
    return QStringLiteral(SHEET_DIR "/") + name + QStringLiteral(".png");
}

// The simulated desktop's scheme and accent.
void setDesktop(const QString& scheme, const QString& accent) {
    TrayTest::writeFile(
        qEnvironmentVariable("TAVRO_SIM_DIR") + QStringLiteral("/appearance.json"),
        QStringLiteral("{\"scheme\": \"%1\", \"accent\": \"%2\"}\n").arg(scheme, accent).toUtf8());
}

// The items under root, in the visual tree, whose name begins with prefix.
QList<QQuickItem*> itemsNamed(QQuickItem* root, const QString& prefix) {
    QList<QQuickItem*> found;
    for (QQuickItem* item : root->childItems()) {
        if (item->objectName().startsWith(prefix)) found << item;
        found << itemsNamed(item, prefix);
    }
    return found;
}

bool near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

}  // namespace

class TokenSheetTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { TrayTest::startLog(TrayTest::root().path()); }

    void sheet_data() {
        QTest::addColumn<QString>("skinName");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("accent");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("glyphs");
        // The mac skin is dark whatever the desktop says.
        QTest::newRow("mac") << "mac"
                             << "light"
                             << "#007AFF" << true << 10;
        QTest::newRow("winui-dark") << "winui"
                                    << "dark"
                                    << "#0078D4" << true << 27;
        QTest::newRow("winui-light") << "winui"
                                     << "light"
                                     << "#0078D4" << false << 27;
    }
    void sheet() {
        QFETCH(QString, skinName);
        QFETCH(QString, scheme);
        QFETCH(QString, accent);
        QFETCH(bool, dark);
        QFETCH(int, glyphs);
        setDesktop(scheme, accent);
        const SkinDefs::Definition* definition = SkinDefs::byName(skinName);
        QVERIFY(definition);
        Skin skin(*definition, Skin::App);
        QCOMPARE(skin.dark(), dark);

        QQmlEngine engine;
        Glyphs::install(&engine);
        engine.rootContext()->setContextProperty(QStringLiteral("skin"), &skin);
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/sheet/TokenSheet.qml")));
        QQuickWindow window;  // outlives the sheet drawn in it
        std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create()));
        QVERIFY2(root, qPrintable(component.errorString()));
        root->setParentItem(window.contentItem());
        window.resize(int(root->width()), int(root->height()));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const QList<QQuickItem*> images = itemsNamed(root.get(), QStringLiteral("glyph:"));
        QCOMPARE(images.size(), glyphs);
        for (QQuickItem* image : images) {
            QVERIFY2(image->property("source").toString().startsWith(QLatin1String("image://glyph/")),
                     qPrintable(image->objectName()));
            QTRY_COMPARE_WITH_TIMEOUT(image->property("status").toInt(), 1, 5000);  // Image.Ready
        }
        const QImage shot = window.grabWindow().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(shot.size(), QSize(int(root->width()), int(root->height())));
        const QRgb surface = skin.color().value(QStringLiteral("surface")).value<QColor>().rgb();

        // Swatches: the token over the surface, as html() blends it.
        const QList<QQuickItem*> swatches = itemsNamed(root.get(), QStringLiteral("swatch:"));
        QCOMPARE(swatches.size(), skin.color().size());
        for (QQuickItem* swatch : swatches) {
            const QString name = swatch->objectName().mid(7);
            const QPoint at = swatch->mapToItem(root.get(), QPointF(7, 7)).toPoint();
            const QRgb expected = QColor(skin.html(skin.color().value(name).value<QColor>())).rgb();
            QVERIFY2(near(shot.pixel(at), expected, 1),
                     qPrintable(QStringLiteral("%1: drawn %2, token %3")
                                    .arg(name, QColor(shot.pixel(at)).name(), QColor(expected).name())));
        }

        // Each glyph and each type role leaves ink on the surface.
        auto inked = [&](QQuickItem* item) {
            const QRect box =
                item->mapRectToItem(root.get(), QRectF(0, 0, item->width(), item->height())).toRect();
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x)
                    if (!near(shot.pixel(x, y), surface, 8)) return true;
            return false;
        };
        for (QQuickItem* item : images + itemsNamed(root.get(), QStringLiteral("type:")))
            QVERIFY2(inked(item), qPrintable(item->objectName()));
        QCOMPARE(itemsNamed(root.get(), QStringLiteral("type:")).size(), skin.type().size());

        // The whole sheet against its committed picture.
        const QString committed = sheetPicture(QString::fromLatin1(QTest::currentDataTag()));
        if (qEnvironmentVariableIsSet("TAVRO_SHEET_UPDATE")) QVERIFY(shot.save(committed));
        const QString drawn = TrayTest::root().path() + QStringLiteral("/sheet.png");
        QVERIFY(shot.save(drawn));
        QProcess compare;
        compare.start(QStringLiteral("compare"),
                      {QStringLiteral("-metric"), QStringLiteral("AE"), QStringLiteral("-fuzz"),
                       QStringLiteral("2%"), committed, drawn, QStringLiteral("null:")});
        QVERIFY(compare.waitForFinished(20000));
        const QString differing = QString::fromUtf8(compare.readAllStandardError()).trimmed();
        QVERIFY2(
            compare.exitCode() == 0 && differing == QLatin1String("0"),
            qPrintable(QStringLiteral("%1 differs from the drawing in %2 pixels").arg(committed, differing)));
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    // The committed pictures are drawn with the skins' fontconfig file.
    qputenv("FONTCONFIG_FILE", SKINS_FONTCONFIG);
    GfxProbe::apply(QStringLiteral("raster"));
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    TokenSheetTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "TokenSheetTest.moc"
