// The settings store: defaults, load-time range rules and conversions, the
// --set overrides, and the transient run that writes nothing back.
#include "TrayTestEnv.h"
#include "tray/shell/Settings.h"

#include <QCryptographicHash>

namespace {

// Hashes the file's whole content, so two equal results mean that not even the order or layout of
// the keys on disk has changed.
QByteArray fileHash(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

}  // namespace

// The settings object, the overrides and the transient flag are shared by the whole process. Each
// test therefore calls reload first; one that did not would see whatever the test or data row
// before it left behind.
class SettingsTest : public QObject {
    Q_OBJECT

    // Reloads the one settings object from a store holding exactly stored,
    // with the given --set arguments.
    Settings& reload(const QVariantMap& stored, const QStringList& arguments = {}) {
        // Both are static and outlive a case. Without this, the 6001 of one --set row would still
        // apply in the next.
        Settings::sOverrides.clear();
        Settings::sTransient = false;
        Settings& s = Settings::instance();
        // Qualified because Settings has a clear of its own, which also resets the members; here
        // only the stored keys should go.
        s.QSettings::clear();
        for (auto it = stored.begin(); it != stored.end(); ++it)
            s.setValue(it.key(), it.value());
        // Puts the stored values on disk before the overrides come in, so the file that
        // transientRunWritesNothing hashes already holds them.
        s.sync();
        Settings::overrideFrom(arguments);
        // Defaults go in before load, so a member that load leaves alone cannot keep an earlier
        // case's value.
        s.resetToDefaults();
        s.load();
        return s;
    }

private slots:
    void storeIsAnIniFileInTheConfigFolder() {
        Settings& s = reload({});
        QCOMPARE(s.format(), QSettings::NativeFormat);
        QVERIFY(s.fileName().startsWith(TrayTest::root().path() + "/config/Orvane/"));
    }

    void emptyStoreGivesDefaults() {
        Settings& s = reload({});
        QCOMPARE(s.serverPort, 5901);
        QCOMPARE(s.displayPreset, 3);
        QCOMPARE(s.setupCompletedCapabilities, -1);
        const bool trueOnes[] = {s.serverHyperJPG, s.remoteMicKeepSelected, s.remoteMicEchoCancel,
                                 s.inputClipboard, s.displayResEnable,      s.displayMirrorMode};
        // QVERIFY reports only the expression b, so a failing member has to be found by its place
        // in the array.
        for (bool b : trueOnes)
            QVERIFY(b);
        const bool falseOnes[] = {s.setupComplete,           s.iconRememberPos,     s.iconPromoted,
                                  s.launchAtLogin,           s.launchAtLoginChosen, s.serverVideoCodec,
                                  s.serverCompatibilityMode, s.serverAltBigText,    s.cursorForceRich,
                                  s.cursorServerSide,        s.cursorCrosshair,     s.captureAppleScale,
                                  s.colorGrayscale,          s.colorGrayscaleRed,   s.inputSwapModifiers,
                                  s.inputStickyKeys,         s.inputFineScrolling,  s.inputScrollInvertY,
                                  s.inputScrollInvertX};
        for (bool b : falseOnes)
            QVERIFY(!b);
        QVERIFY(s.launchRegisteredPath.isEmpty());
    }

    // Each row gives the expected value of all four results, so it also shows that a bad or
    // unrelated input leaves the other settings at 5901, 3 and true.
    void loadRules_data() {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("preset");
        QTest::addColumn<bool>("hyperJPG");
        QTest::addColumn<bool>("transient");
        QTest::newRow("port 0") << QVariantMap{{"server/port", 0}} << QStringList() << 5901 << 3 << true
                                << false;
        // An out-of-range port falls back to the default and is not clamped: 70000 gives 5901, not
        // 65535.
        QTest::newRow("port 70000") << QVariantMap{{"server/port", 70000}} << QStringList() << 5901 << 3
                                    << true << false;
        QTest::newRow("port -1") << QVariantMap{{"server/port", -1}} << QStringList() << 5901 << 3 << true
                                 << false;
        QTest::newRow("preset -1") << QVariantMap{{"display/preset", -1}} << QStringList() << 5901 << 3
                                   << true << false;
        QTest::newRow("preset 7") << QVariantMap{{"display/preset", 7}} << QStringList() << 5901 << 3 << true
                                  << false;
        // Unlike port 0, preset 0 is valid and must not be taken for a missing value.
        QTest::newRow("preset 0") << QVariantMap{{"display/preset", 0}} << QStringList() << 5901 << 0 << true
                                  << false;
        QTest::newRow("--set pair") << QVariantMap{{"server/port", 5000}}
                                    << QStringList{"--set", "server/port=6001"} << 6001 << 3 << true << true;
        QTest::newRow("--set=") << QVariantMap() << QStringList{"--set=server/port=6001"} << 6001 << 3 << true
                                << true;
        QTest::newRow("off") << QVariantMap() << QStringList{"--set", "server/hyperJPG=off"} << 5901 << 3
                             << false << true;
        // Spaces around the key and the value are dropped and case is ignored in the word, so this
        // reads as server/hyperJPG set to false.
        QTest::newRow("No") << QVariantMap() << QStringList{"--set", " server/hyperJPG = No "} << 5901 << 3
                            << false << true;
        // The store holds false, so true can only come from the override.
        QTest::newRow("1") << QVariantMap{{"server/hyperJPG", false}}
                           << QStringList{"--set", "server/hyperJPG=1"} << 5901 << 3 << true << true;
        // The value is unusable and the port stays 5901, but the pair itself is well formed, so
        // the run still becomes transient.
        QTest::newRow("abc port") << QVariantMap() << QStringList{"--set", "server/port=abc"} << 5901 << 3
                                  << true << true;
        QTest::newRow("later wins") << QVariantMap()
                                    << QStringList{"--set", "server/port=6001", "--set=server/port=6002"}
                                    << 6002 << 3 << true << true;
        // This row and the next two hold no usable pair: no equals sign, an empty key, or nothing
        // after --set. They are ignored and the run stays an ordinary one.
        QTest::newRow("no =") << QVariantMap() << QStringList{"--set", "server/port"} << 5901 << 3 << true
                              << false;
        QTest::newRow("= first") << QVariantMap() << QStringList{"--set", "=6001"} << 5901 << 3 << true
                                 << false;
        QTest::newRow("final --set") << QVariantMap() << QStringList{"x", "--set"} << 5901 << 3 << true
                                     << false;
        // --SET is not the option at all. Server/Port is accepted as a pair, which makes the run
        // transient, but its key matches no setting, so the port stays 5901.
        QTest::newRow("case counts") << QVariantMap()
                                     << QStringList{"--SET=server/port=6001", "--set", "Server/Port=6003"}
                                     << 5901 << 3 << true << true;
    }
    void loadRules() {
        QFETCH(QVariantMap, stored);
        QFETCH(QStringList, arguments);
        Settings& s = reload(stored, arguments);
        QTEST(s.serverPort, "port");
        QTEST(s.displayPreset, "preset");
        QTEST(s.serverHyperJPG, "hyperJPG");
        // reload set the flag to false first, so true here comes from this row's arguments.
        QTEST(Settings::sTransient, "transient");
    }

    // Setters and overrides in a transient run leave the file as it was.
    void transientRunWritesNothing() {
        Settings& s = reload({{"server/port", 5000}}, {"--set", "server/port=6001"});
        const QByteArray before = fileHash(s.fileName());
        s.setSetupComplete(true);
        s.setLaunchAtLogin(true);
        s.storeString("launch/registeredPath", s.launchRegisteredPath, QStringLiteral("/Applications/x.app"));
        s.store("display/preset", s.displayPreset, 1);
        // Flushes anything a setter might have queued; without it a wrongly accepted write could
        // still be in memory when the file is hashed.
        s.sync();
        QCOMPARE(fileHash(s.fileName()), before);
        QCOMPARE(s.serverPort, 6001);
        QVERIFY(s.setupComplete);
        // A plain QSettings reads the store without the overrides: 5000 there, against 6001 in the
        // member.
        QSettings store;
        QCOMPARE(store.value("server/port").toInt(), 5000);
        QVERIFY(!store.contains("launch/atLoginChosen"));
    }

    // A setter stores only a change; setLaunchAtLogin always records the
    // choice.
    void settersStoreChanges() {
        Settings& s = reload({{"setup/complete", true}, {"launch/atLogin", false}});
        s.setValue("setup/complete", false);  // the store differs, the member not
        // The member is already true, so nothing is written and the store keeps the false put
        // there directly. A setter that always wrote would turn it to true.
        s.setSetupComplete(true);
        QCOMPARE(QSettings().value("setup/complete").toBool(), false);
        // The value is false already, yet the choice must still be recorded.
        s.setLaunchAtLogin(false);
        QCOMPARE(QSettings().value("launch/atLoginChosen").toBool(), true);
        QVERIFY(s.launchAtLoginChosen);
        s.setCompletedCapabilities(15);
        QCOMPARE(QSettings().value("setup/completedCapabilities").toInt(), 15);
    }

    // clear empties the store even in a transient run, and the members take
    // the defaults rather than the overrides.
    void clearIgnoresTransient() {
        Settings& s = reload({{"display/preset", 1}}, {"--set", "server/port=6001"});
        // Both kinds of value have to go: the stored preset 1 returns to 3 and the overridden port
        // 6001 to 5901.
        s.clear();
        QCOMPARE(s.serverPort, 5901);
        QCOMPARE(s.displayPreset, 3);
        QVERIFY(QSettings().allKeys().isEmpty());
    }
};

TRAY_TEST_MAIN(SettingsTest)
#include "SettingsTest.moc"
