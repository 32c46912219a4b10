// The model's window rules, offscreen: the Advanced window built from its
// file on every showing and destroyed on hiding (and a broken file logged,
// leaving no window), the application hidden only when no tray window is
// left, focusAdv on an open Advanced window, and the status item's
// remembered position switched only on a real change.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/Desktop.h"
#include "platform/shell/Process.h"
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/Settings.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"

#include <QQmlAbstractUrlInterceptor>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSignalSpy>

#include <memory>

namespace {

const char* const KMenuQml =
    "import QtQuick\n"
    "Window { width: 200; height: 100; function measure() {} }\n";

// Sends the Advanced window's file to a broken one while set.
class BreakAdvanced : public QQmlAbstractUrlInterceptor {
public:
    QUrl broken;
    QUrl intercept(const QUrl& url, DataType) override {
        if (!broken.isEmpty() && url.toString() == QLatin1String("qrc:/qml/Advanced.qml")) return broken;
        return url;
    }
};

void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

class TrayWindowsTest : public QObject {
    Q_OBJECT

    QString mLog;
    std::unique_ptr<Skin> mSkin;
    std::unique_ptr<QQmlApplicationEngine> mQml;
    std::unique_ptr<Tray> mTray;
    QPointer<QQuickWindow> mMenu;
    BreakAdvanced mInterceptor;
    const std::string mItemKey = "NSStatusItem Preferred Position com.halvenworks.place";

    QWindow* advWindow() const { return mTray->findChild<QWindow*>(QStringLiteral("advanced")); }
    int advComponents() const { return int(mTray->findChildren<QQmlComponent*>().size()); }

private slots:
    void initTestCase() {
        Q_INIT_RESOURCE(qml);
        mLog = TrayTest::startLog(TrayTest::root().path());
        const QString exe = TrayTest::makeBundle(TrayTest::root().path() + QStringLiteral("/Place.app"),
                                                 QStringLiteral("com.halvenworks.place"), QString());
        platform::shell::sim::setExecutablePath(exe.toStdString());
        mSkin = std::make_unique<Skin>(*SkinDefs::byName(QStringLiteral("mac")), Skin::App);
        mTray = std::make_unique<Tray>();
        mQml = std::make_unique<QQmlApplicationEngine>();
        mQml->addUrlInterceptor(&mInterceptor);
        mQml->rootContext()->setContextProperty(QStringLiteral("backend"), mTray.get());
        mQml->rootContext()->setContextProperty(QStringLiteral("skin"), mSkin.get());
        mTray->setEngine(mQml.get());
        QQmlComponent menu(mQml.get());
        menu.setData(KMenuQml, QUrl());
        mMenu = qobject_cast<QQuickWindow*>(menu.create());
        QVERIFY(mMenu);
        mTray->createIcon();
        NativeHelper::styleMenu(mMenu);
    }

    void cleanupTestCase() {
        mTray->setAdvShow(false);
        flushDeletes();
        delete mMenu;
        mTray.reset();
        mQml.reset();
    }

    // Each showing builds a new window from the file; hiding destroys it
    // with its component.
    void advancedRebuiltEveryShowing() {
        QSignalSpy changed(mTray.get(), &Tray::advShowChanged);
        mTray->setAdvShow(true);
        QPointer<QWindow> first = advWindow();
        QVERIFY(first);
        QVERIFY(first->isVisible());
        QCOMPARE(advComponents(), 1);
        QCOMPARE(mTray->advShow(), 1);
        first->setProperty("marked", true);

        mTray->setAdvShow(false);
        QVERIFY(!first->isVisible());
        flushDeletes();
        QVERIFY(!first);
        QCOMPARE(advComponents(), 0);

        mTray->setAdvShow(true);
        QPointer<QWindow> second = advWindow();
        QVERIFY(second);
        QVERIFY(second->isVisible());
        QVERIFY(!second->property("marked").isValid());
        QCOMPARE(changed.count(), 3);
        QVERIFY(TrayTest::logText(mLog).contains(QLatin1String("act advanced open")));

        // The close button is Cancel: the model hides and destroys it.
        QVERIFY(!second->close());
        QCOMPARE(mTray->advShow(), 0);
        flushDeletes();
        QVERIFY(!second);
    }

    void advancedBrokenFile() {
        const QString path = TrayTest::root().path() + QStringLiteral("/Broken.qml");
        TrayTest::writeFile(path, "import QtQuick\nWindow { width: \n");
        mInterceptor.broken = QUrl::fromLocalFile(path);
        mQml->clearComponentCache();  // the good file was loaded before
        mTray->setAdvShow(true);
        mInterceptor.broken = QUrl();
        mQml->clearComponentCache();
        QCOMPARE(mTray->advShow(), 1);
        QVERIFY(!advWindow());
        flushDeletes();
        QCOMPARE(advComponents(), 0);
        QVERIFY(TrayTest::logText(mLog).contains(QLatin1String("could not build the Advanced window: ")));
        mTray->setAdvShow(false);
    }

    // Hiding Advanced hides the application only when nothing else is up.
    void hideRule_data() {
        QTest::addColumn<bool>("menu");
        QTest::addColumn<bool>("debug");
        QTest::addColumn<bool>("guide");
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("hides");
        QTest::newRow("nothing else") << false << false << false << 0 << true;
        QTest::newRow("menu open") << true << false << false << 0 << false;
        QTest::newRow("debug window") << false << true << false << 0 << false;
        QTest::newRow("guide") << false << false << true << 0 << false;
        QTest::newRow("setup phase") << false << false << false << int(Tray::PhaseCap) << false;
    }
    void hideRule() {
        QFETCH(bool, menu);
        QFETCH(bool, debug);
        QFETCH(bool, guide);
        QFETCH(int, phase);
        QFETCH(bool, hides);
        mTray->setAdvShow(true);
        mTray->noteMenuVisible(menu);
        mTray->setDebugShow(debug);
        mTray->setGuideShow(guide);
        mTray->setPhase(phase);
        const int before = platform::shell::sim::hides();
        mTray->setAdvShow(false);
        QCOMPARE(platform::shell::sim::hides() - before, hides ? 1 : 0);
        mTray->noteMenuVisible(false);
        mTray->setDebugShow(false);
        mTray->setGuideShow(false);
        mTray->setPhase(Tray::PhaseNone);
        flushDeletes();
    }

    // Asked for again while up: the menu closes, the same window stays and
    // the application comes forward.
    void focusAdvWhileUp() {
        mTray->setAdvShow(true);
        QPointer<QWindow> adv = advWindow();
        QVERIFY(adv);
        NativeHelper::openTrayMenu();
        QTRY_VERIFY(NativeHelper::menuIsOpen());
        const int activations = platform::shell::sim::activations();
        QSignalSpy changed(mTray.get(), &Tray::advShowChanged);
        mTray->focusAdv();
        QVERIFY(!NativeHelper::menuIsOpen());
        QCOMPARE(advWindow(), adv.data());
        QVERIFY(adv->isVisible());
        QVERIFY(platform::shell::sim::activations() > activations);
        QCOMPARE(changed.count(), 1);
        mTray->setAdvShow(false);
        flushDeletes();
    }

    // Turning the memory off moves the item into view; a repeat of the
    // stored value does nothing at all.
    void rememberIconPos() {
        QSignalSpy changed(mTray.get(), &Tray::rememberIconPosChanged);
        Settings& settings = Settings::instance();
        mTray->setRememberIconPos(true);
        QCOMPARE(changed.count(), 1);
        QVERIFY(settings.iconRememberPos);
        mTray->setRememberIconPos(true);
        QCOMPARE(changed.count(), 1);

        platform::shell::setDefaultsNumber("app", mItemKey, 120);
        mTray->setRememberIconPos(false);
        QCOMPARE(changed.count(), 2);
        QVERIFY(!settings.iconRememberPos);
        QCOMPARE(platform::shell::defaultsNumber("app", mItemKey).value_or(-1), 0.0);  // the item made anew

        platform::shell::setDefaultsNumber("app", mItemKey, 120);
        mTray->setRememberIconPos(false);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(platform::shell::defaultsNumber("app", mItemKey).value_or(-1), 120.0);
    }
};

TRAY_TEST_MAIN(TrayWindowsTest)
#include "TrayWindowsTest.moc"
