// The permission module over the simulated grants: queries and requests,
// the settings panes, the accessibility watch and the microphone request.
#include "TrayTestEnv.h"
#include "platform/shell/ShellSim.h"
#include "platform/world/World.h"
#include "shared/MacPermissions.h"

#include <QElapsedTimer>
#include <QThread>

using namespace Tavro;
using platform::world::Json;

namespace {

// Replaces the whole file, so a key left out of the new object is gone. That also sets the prompt
// and request counters back to zero, which several checks below rely on.
void setWorld(const Json& permissions) {
    platform::world::write(platform::shell::sim::KPermissionsFile, permissions);
}
Json world() {
    Json value;
    platform::world::read(platform::shell::sim::KPermissionsFile, &value);
    return value;
}
// The notification carries a name and no trust value, so whoever receives it has to look the trust
// up.
void post() {
    platform::shell::sim::postDistributedNotification(platform::shell::sim::KAccessibilityNotification);
}

}  // namespace

// Each test puts a permission state into the world file, calls MacPermissions, then reads the
// counters that the simulation left in the same file. This shows both the answer given and whether
// a prompt was raised to get it.
class MacPermissionsTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test function and every data row, so no grant or counter carries over.
    void init() { setWorld(Json::object()); }

    void screenRecording_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<bool>("afterRequest");
        QTest::addColumn<int>("prompts");
        QTest::newRow("granted") << "granted" << true << true << 0;
        QTest::newRow("after request") << "after-request" << false << true << 1;
        QTest::newRow("never") << "never" << false << false << 1;
    }
    void screenRecording() {
        QFETCH(QString, state);
        setWorld(Json::object({{"screenCapture", state.toStdString()}}));
        QTEST(MacPermissions::captureGranted(), "granted");
        // The query before this must not prompt, so the count at the end belongs to the request
        // alone. In the "after-request" row the query says false, the request raises one prompt
        // and returns true, and the next query agrees. In the "never" row the prompt is still
        // counted, but both answers stay false.
        QTEST(MacPermissions::requestCapture(), "afterRequest");
        QTEST(MacPermissions::captureGranted(), "afterRequest");
        QTEST(int(world()["screenCapturePrompts"].toInt()), "prompts");
    }

    void accessibilityAndPanes() {
        setWorld(Json::object({{"accessibility", false}}));
        QVERIFY(!MacPermissions::inputTrusted());
        QVERIFY(!MacPermissions::requestInputTrust());
        QCOMPARE(world()["accessibilityPrompts"].toInt(), 1);
        setWorld(Json::object({{"accessibility", true}}));
        QVERIFY(MacPermissions::requestInputTrust());
        // Writing the new state dropped the earlier count of 1, so 0 here means that a request
        // made while already trusted raises no prompt.
        QCOMPARE(world()["accessibilityPrompts"].toInt(), 0);
        MacPermissions::openCaptureSettings();
        MacPermissions::openInputSettings();
        const std::vector<std::string> urls = platform::shell::sim::openedURLs();
        // Guards the index below: with fewer than two entries, size() - 2 would wrap around. Only
        // the last two URLs are compared, so earlier entries do no harm.
        QVERIFY(urls.size() >= 2);
        QCOMPARE(
            urls[urls.size() - 2],
            std::string("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"));
        QCOMPARE(
            urls.back(),
            std::string("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));
    }

    // One observer whatever the calls; only the newest callback runs, on
    // the main thread, 350 ms after each notification, with the trust of
    // that moment.
    void accessibilityWatch() {
        QList<int> first, second;
        QList<qint64> delays;
        QElapsedTimer clock;
        MacPermissions::watchInputTrust([&first](bool trusted) { first << trusted; });
        MacPermissions::watchInputTrust([&](bool trusted) {
            // A failed comparison returns from the lambda only, so a call on the wrong thread
            // would also leave second without its entry.
            QCOMPARE(QThread::currentThread(), qApp->thread());
            second << trusted;
            delays << clock.elapsed();
        });
        setWorld(Json::object({{"accessibility", false}}));
        clock.start();
        post();
        QTRY_COMPARE(second.size(), 1);
        QCOMPARE(second, QList<int>{0});
        QVERIFY(first.isEmpty());
        QVERIFY(delays[0] >= MacPermissions::KInputTrustSettleMs - 5);

        // Three in quick succession: three calls.
        second.clear();
        post();
        post();
        post();
        // Written after the three posts but before the event loop runs again. All three calls must
        // report 1, which shows that the trust is read after the settle time and not when the
        // notification arrives.
        setWorld(Json::object({{"accessibility", true}}));
        QTRY_COMPARE(second.size(), 3);
        QCOMPARE(second, (QList<int>{1, 1, 1}));

        // Another program posts through the world file.
        second.clear();
        // Changes the counter in place, because setWorld would drop the accessibility key that the
        // callback reports.
        platform::world::update(platform::shell::sim::KPermissionsFile, [](Json& v) {
            v.set("accessibilityPosts", v["accessibilityPosts"].toInt() + 1);
        });
        QTRY_COMPARE_WITH_TIMEOUT(second.size(), 1, 3000);

        // Emptied within the settle time: no call.
        second.clear();
        post();
        // The call from the post above is still pending here and must find no callback. Clearing
        // it also ends the use of the locals that the lambdas hold by reference.
        MacPermissions::watchInputTrust({});
        QTest::qWait(MacPermissions::KInputTrustSettleMs + 150);
        QVERIFY(second.isEmpty());
        QVERIFY(first.isEmpty());
    }

    void microphone() {
        // Of the decided states only 3 counts as granted, and none of them counts as undetermined.
        const struct {
            int status;
            bool granted;
        } KDecided[] = {{3, true}, {2, false}, {1, false}};
        for (const auto& c : KDecided) {
            setWorld(Json::object({{"microphone", c.status}}));
            QCOMPARE(MacPermissions::microphoneGranted(), c.granted);
            QVERIFY(!MacPermissions::microphoneUndetermined());
            int answer = -1;
            MacPermissions::requestMicrophone([&answer](bool granted) { answer = granted; });
            // No event loop has run since the request, so the callback must have been called
            // before requestMicrophone returned. The starting value -1 equals neither answer and
            // would reveal a missing call.
            QCOMPARE(answer, int(c.granted));
            QCOMPARE(world()["microphoneRequests"].toInt(), 0);
        }
        for (bool personSays : {true, false}) {
            setWorld(Json::object({{"microphone", 0}, {"microphoneAnswer", personSays}}));
            QVERIFY(MacPermissions::microphoneUndetermined());
            int answer = -1;
            QThread* thread = nullptr;
            MacPermissions::requestMicrophone([&](bool granted) {
                answer = granted;
                thread = QThread::currentThread();
            });
            // While the state is undetermined the answer must come later, through the event loop,
            // so nothing may have arrived yet.
            QCOMPARE(answer, -1);
            QTRY_COMPARE(answer, int(personSays));
            QCOMPARE(thread, qApp->thread());
            // The simulated person's answer has to be stored as well as delivered, so that a later
            // query agrees with it.
            QCOMPARE(MacPermissions::microphoneGranted(), personSays);
        }
    }
};

TRAY_TEST_MAIN(MacPermissionsTest)
#include "MacPermissionsTest.moc"
