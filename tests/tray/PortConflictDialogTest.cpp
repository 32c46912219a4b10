// The dialog form of a port conflict (PortConflict.qml) over the real model,
// under both skins, offscreen and drawn by the software scene graph as
// --gfx=raster draws: in each of its four states (the conflict asked
// about, the other app closed, the force quit failed, the engine being
// started again) its heading, body, buttons and the manual command, and
// what a click on each button asks of the model. The clicks run in the
// setup preview, where a force quit only records success, except for the
// busy state, which Continue outside the preview reaches.
//
// TAVRO_CONFLICT_SHOTS=<folder> keeps the pictures for looking at.
#include "tests/tray/BannerWorld.h"
#include "tests/tray/TrayLogCapture.h"
#include "tests/tray/TrayTestEnv.h"
#include "tray/model/Tray.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTextDocument>

#include <memory>

namespace {

using BannerWorld::colourCount;
using BannerWorld::itemNamed;

// What a person reads in a text item: rich text as the item draws it.
QString shownText(const QQuickItem* item) {
    const QString text = item->property("text").toString();
    const int format = item->property("textFormat").toInt();
    const bool rich = format == 1 || format == 4 || (format == 2 && Qt::mightBeRichText(text));
    if (!rich) return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// Every item of the tree with this object name.
void itemsNamed(QQuickItem* root, const QString& name, QList<QQuickItem*>* out) {
    if (!root) return;
    if (root->objectName() == name) out->append(root);
    for (QQuickItem* child : root->childItems())
        itemsNamed(child, name, out);
}

QString shotFolder() {
    const QString kept = qEnvironmentVariable("TAVRO_CONFLICT_SHOTS");
    if (kept.isEmpty()) return TrayTest::root().path();
    QDir().mkpath(kept);
    return kept;
}

const QString KAnotherApp = QStringLiteral("Another app prevented Orvane Mirror from starting");
const QString KClosed = QStringLiteral("Other app closed");
const QString KFailed = QStringLiteral("The other app couldn't be closed.");
const QString KForceQuit = QStringLiteral("Force Quit Other App");

}  // namespace

class PortConflictDialogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Tray> mTray;
    std::unique_ptr<BannerWorld::Scene> mScene;
    std::unique_ptr<QObject> mDialog;

    QQuickWindow* window() const { return qobject_cast<QQuickWindow*>(mDialog.get()); }
    QQuickItem* part(const char* name) const {
        return itemNamed(window()->contentItem(), QStringLiteral("conflict.") + QLatin1String(name));
    }
    // The body's labels a person sees, in order.
    QStringList body() const {
        QList<QQuickItem*> labels;
        itemsNamed(window()->contentItem(), QStringLiteral("conflict.body"), &labels);
        QStringList texts;
        for (const QQuickItem* label : labels)
            if (label->isVisible()) texts << shownText(label);
        return texts;
    }
    // A click on the button as the pointer arrives, once the window has
    // drawn what the last change put there.
    void click(const char* name) {
        QQuickItem* button = part(name);
        QVERIFY(button && button->isVisible());
        window()->grabWindow();
        const QPointF at = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
    }

private slots:
    void initTestCase() { TrayTest::startLog(TrayTest::root().path()); }

    void cleanup() {
        mDialog.reset();
        mScene.reset();
        mTray.reset();
    }

    void states_data() {
        QTest::addColumn<QString>("skinName");
        QTest::addColumn<QString>("state");
        for (const char* skin : {"mac", "winui"})
            for (const char* state : {"asked", "closed", "failed", "busy"})
                QTest::addRow("%s %s", skin, state) << skin << state;
    }
    void states() {
        QFETCH(QString, skinName);
        QFETCH(QString, state);
        mTray = std::make_unique<Tray>();
        Tray& tray = *mTray;
        mScene = std::make_unique<BannerWorld::Scene>(skinName);
        mScene->engine.rootContext()->setContextProperty(QStringLiteral("backend"), &tray);
        QQmlComponent component(&mScene->engine, QUrl(QStringLiteral("qrc:/qml/PortConflict.qml")));
        mDialog.reset(component.create());
        QVERIFY2(window(), qPrintable(component.errorString()));
        QCOMPARE(window()->objectName(), QStringLiteral("conflict"));
        QVERIFY(!window()->isVisible());

        // Outside the preview only the busy state is reached (by Continue,
        // which kills nothing); the rest click in the preview.
        const bool busy = state == QLatin1String("busy");
        if (!busy) tray.setPreview(true);
        tray.stagePortConflict(QStringLiteral("Photoshop"), QStringLiteral("me"), false, true,
                               state == QLatin1String("failed"), 5901,
                               busy || state == QLatin1String("closed"));
        tray.raisePortConflict(false);
        QVERIFY(tray.portConflictShow());
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        QSignalSpy retried(&tray, &Tray::reqRetryAfterPortConflict);
        if (busy) click("primary");  // Continue: the engine is started again

        QQuickItem* heading = part("heading");
        QQuickItem* primary = part("primary");
        QQuickItem* secondary = part("secondary");
        QQuickItem* command = part("failed");
        QVERIFY(heading && primary && secondary && command);
        const QString folder = shotFolder();
        const QString picture = folder + QStringLiteral("/conflict-%1-%2.png").arg(skinName, state);
        QVERIFY(window()->grabWindow().save(picture));
        const int colours = colourCount(picture);
        QVERIFY2(colours > 16, qPrintable(QStringLiteral("%1 has %2 colours").arg(picture).arg(colours)));
        if (!qEnvironmentVariableIsSet("TAVRO_CONFLICT_SHOTS")) QFile::remove(picture);

        if (state == QLatin1String("asked")) {
            QCOMPARE(shownText(heading), KAnotherApp);
            QCOMPARE(primary->property("text").toString(), KForceQuit);
            QCOMPARE(secondary->property("text").toString(), QStringLiteral("Not now"));
            QVERIFY(primary->isEnabled() && secondary->isVisible() && secondary->isEnabled());
            QCOMPARE(body(),
                     QStringList({"The app \"Photoshop\" is using network port 5901, which Orvane Mirror "
                                  "needs in order to work properly.",
                                  "To continue, you can force quit the other app. Note that unsaved "
                                  "changes in \"Photoshop\" might be lost."}));
            QVERIFY(!command->isVisible());
            // Force quit (the preview's only records success): the dialog
            // says so and offers Continue alone.
            click("primary");
            QVERIFY(tray.conflictKillSuccess());
            QTRY_COMPARE(shownText(heading), KClosed);
            QCOMPARE(primary->property("text").toString(), QStringLiteral("Continue"));
            QVERIFY(!secondary->isVisible());
        } else if (state == QLatin1String("closed")) {
            QCOMPARE(shownText(heading), KClosed);
            QCOMPARE(primary->property("text").toString(), QStringLiteral("Continue"));
            QVERIFY(primary->isEnabled());
            QVERIFY(!secondary->isVisible());
            QCOMPARE(body(), QStringList{"Starting Orvane Mirror again."});
            QVERIFY(!command->isVisible());
            click("primary");
            QCOMPARE(tray.setupPhase(), int(Tray::PhasePortDone));
        } else if (state == QLatin1String("failed")) {
            QCOMPARE(shownText(heading), KFailed);
            QCOMPARE(primary->property("text").toString(), QStringLiteral("Retry"));
            QCOMPARE(secondary->property("text").toString(), QStringLiteral("Not now"));
            QVERIFY(primary->isEnabled() && secondary->isVisible() && secondary->isEnabled());
            QVERIFY(body().isEmpty());
            QVERIFY(command->isVisible());
            QCOMPARE(command->property("command").toString(), tray.conflictKillCommand());
            QCOMPARE(command->property("command").toString(), QStringLiteral("taskkill /F /PID 4242"));
            click("primary");
            QCOMPARE(tray.setupPhase(), int(Tray::PhasePortBusy));
        } else {
            // Both answers wait while the engine starts again.
            QCOMPARE(retried.count(), 1);
            QVERIFY(tray.portConflictLoading());
            QTRY_VERIFY(!primary->isEnabled());
            QVERIFY(secondary->isVisible() && !secondary->isEnabled());
            QCOMPARE(primary->property("text").toString(), KForceQuit);
            click("secondary");
            QVERIFY(tray.portConflictShow());
        }

        // "Not now", where offered, and the frame's close take the dialog
        // down; the conflict stays recorded.
        if (secondary->isVisible() && secondary->isEnabled()) {
            click("secondary");
            QVERIFY(!tray.portConflictShow());
            QVERIFY(tray.hasPortConflict());
            QTRY_VERIFY(!window()->isVisible());
        }
        tray.raisePortConflict(false);
        QTRY_VERIFY(window()->isVisible());
        window()->close();
        QTRY_VERIFY(!window()->isVisible());
        QVERIFY(!tray.portConflictShow());
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    // Both skins' Controls styles come to the same one on this Qt; the
    // tray applies it before any QML engine exists.
    QQuickStyle::setStyle(Skins::controlsStyle(SkinDefs::mac()));
    PortConflictDialogTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "PortConflictDialogTest.moc"
