// The status banners on four offscreen screens (BannerWorld.h): the prompt
// the host shows for each presence and resume phase, the phase's way
// through snapshots, refusals and the deadline, the replicas (one per
// eligible display and mirror set, revealed only after their first frame,
// hidden by Hide, suppression and the stream fence, kept or replaced on a
// screen change), their placement, the window's width and elision, the
// brand mark's device pixels, the item dump and the pictures of the four
// prompts under both skins, drawn as --gfx=raster draws.
//
// TAVRO_BANNER_SHOTS=<folder> keeps the pictures for looking at.
#include "tests/tray/BannerWorld.h"
#include "tests/tray/TrayLogCapture.h"
#include "tests/tray/TrayTestEnv.h"
#include "tray/model/StatusBannerHost.h"
#include "tray/model/TrayPlacement.h"
#include "tray/skins/GfxProbe.h"

#include <QQmlComponent>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>

#include <memory>

using BannerWorld::spinUntil;
using Phase = StatusBannerHost::ResumePhase;

namespace {

// A nonzero session id matters here, because a hold on 0 leaves the action disabled. KTarget + 1
// stands for a different session. The deadline test looks for the literal text "target=7" in the
// log, so this value and that text change together.
constexpr quint64 KTarget = 7;

// The result of mkpath is not looked at: a folder that cannot be made shows up later, when
// pictures() fails to save into it.
QString shotFolder() {
    const QString kept = qEnvironmentVariable("TAVRO_BANNER_SHOTS");
    if (kept.isEmpty()) return TrayTest::root().path();
    QDir().mkpath(kept);
    return kept;
}

// Gives null for an unknown name. The callers dereference the result directly, so the names they
// pass must match the offscreen screens, which initTestCase partly checks.
QScreen* screenNamed(const QString& name) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->name() == name) return s;
    return nullptr;
}

// A session held in the background with the given flags.
void hold(StatusBannerHost& host, quint64 target, bool reachable = true, bool asleep = false,
          bool canWake = false, bool locked = false) {
    // The first two arguments are the streaming and background flags. The defaults describe a
    // reachable, awake and unlocked tablet, the one case where the action asks to resume instead
    // of to wake.
    host.setSnapshot(false, true, target, reachable, asleep, canWake, locked);
}

// What a user would see at one moment. visible and enabled are separate because an unreachable
// tablet keeps its button on show but greyed out.
struct Prompt {
    QString message, label;
    bool visible, enabled;
};
Prompt promptOf(const StatusBannerHost& h) {
    return {h.message(), h.actionLabel(), h.actionVisible(), h.buttonEnabled()};
}

// Raw pointers in replica order, so two equal lists mean the same windows were kept in the same
// places. They do not follow a window's deletion: after one, compare them but do not dereference
// them.
QList<QQuickWindow*> windowsOf(const StatusBannerHost& host) {
    QList<QQuickWindow*> out;
    for (const StatusBannerHost::Replica& r : host.replicas())
        out << r.window.data();
    return out;
}

// Both counts are checked first, so an empty or half-built set cannot pass by skipping the loop.
// The reveal flag and the opacity are needed as well, because a window already counts as visible
// while it is still transparent and waiting for its first frame.
bool allRevealed(const StatusBannerHost& host, int count) {
    if (host.replicaCount() != count || host.shownCount() != count) return false;
    for (const StatusBannerHost::Replica& r : host.replicas())
        if (!r.window->property("vyStatusBannerRevealed").toBool() || r.window->opacity() != 1.0)
            return false;
    return true;
}

// A host on the mac skin's QML engine, its banner windows made for real.
struct Desk {
    explicit Desk(const QString& skin = QStringLiteral("mac"))
        : scene(skin), host(&scene.engine, nullptr, nullptr) {}
    // Declared before host, so the QML engine exists when the host receives its address and is
    // still alive when the host is destroyed.
    BannerWorld::Scene scene;
    StatusBannerHost host;
    // Holds target and waits for both banners to be on screen.
    bool shown(quint64 target = KTarget) {
        // The windows are made later from the event loop, so the snapshot alone is not enough and
        // the caller must check the returned result of the wait.
        hold(host, target);
        return spinUntil([&] { return allRevealed(host, 2); });
    }
};

}  // namespace

// Qt Test runs the private slots in order and feeds each test the rows of its _data slot. All
// tests write to one log that is never cleared between them, so a test that counts log lines needs
// a session id of its own.
class StatusBannerHostTest : public QObject {
    Q_OBJECT

    QString mLog;

private slots:
    // Runs once before the other slots, and a failure here keeps them from running. The tests
    // below rely on these screen names and pixel ratios, so a wrong set-up is reported here and
    // not as a string of odd placement failures.
    void initTestCase() {
        mLog = TrayTest::startLog(TrayTest::root().path());
        QCOMPARE(QGuiApplication::screens().size(), 4);
        QCOMPARE(screenNamed("Twin")->devicePixelRatio(), 2.0);
        QCOMPARE(screenNamed("Right")->devicePixelRatio(), 1.5);
    }

    // step: 0 nothing, 1 the action pressed, 2 pressed and refused.
    void prompts_data() {
        // The first six columns are input and the last five are the expected outcome. Each row
        // streams its values in this same order and with these exact types.
        QTest::addColumn<bool>("asleep");
        QTest::addColumn<bool>("canWake");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<quint64>("target");
        QTest::addColumn<int>("step");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("requests");
        const QString app = QStringLiteral("KX-3 currently using another app");
        const QString resume = QStringLiteral("Resume Mirror"), wake = QStringLiteral("Wake KX-3");
        const QString sleepy = QStringLiteral("KX-3 is asleep. Press its power button");
        QTest::newRow("other app") << false << false << false << true << KTarget << 0 << app << resume << true
                                   << true << 0;
        // After a press the button stays in place but is disabled, and one request has gone out.
        // The refused row below gets its button back, so the user can try again.
        QTest::newRow("other app, opening") << false << false << false << true << KTarget << 1
                                            << "Opening Mirror on KX-3…" << resume << true << false << 1;
        QTest::newRow("other app, refused")
            << false << false << false << true << KTarget << 2 << "Open Orvane Mirror on your KX-3" << resume
            << true << true << 1;
        QTest::newRow("asleep") << true << true << false << true << KTarget << 0 << "KX-3 is asleep" << wake
                                << true << true << 0;
        QTest::newRow("asleep, waking")
            << true << true << false << true << KTarget << 1 << "Waking KX-3…" << wake << true << false << 1;
        QTest::newRow("asleep, refused")
            << true << true << false << true << KTarget << 2 << "Press the power button on your KX-3" << wake
            << true << true << 1;
        // These rows still call requestResume() at step 1 and expect 0 requests: the host itself
        // must refuse the press, since hiding the button does not guard the method.
        QTest::newRow("asleep, cannot wake")
            << true << false << false << true << KTarget << 1 << sleepy << QString() << false << false << 0;
        // Locked wins over canWake: although the tablet could be woken, the prompt is the same as
        // for one that cannot, with no action offered.
        QTest::newRow("asleep and locked")
            << true << true << true << true << KTarget << 1 << sleepy << QString() << false << false << 0;
        QTest::newRow("locked") << false << true << true << true << KTarget << 1
                                << "KX-3 is locked. Unlock it to resume" << QString() << false << false << 0;
        // An unreachable tablet keeps the ordinary message and label. Only the enabled state
        // changes, and a press sends nothing.
        QTest::newRow("unreachable") << false << false << false << false << KTarget << 1 << app << resume
                                     << true << false << 0;
        // The cast is needed because Qt Test checks that a streamed value has exactly the column's
        // type, and a plain 0 is an int.
        QTest::newRow("no target") << false << false << false << true << quint64(0) << 1 << app << resume
                                   << true << false << 0;
    }
    void prompts() {
        QFETCH(bool, asleep);
        QFETCH(bool, canWake);
        QFETCH(bool, locked);
        QFETCH(bool, reachable);
        QFETCH(quint64, target);
        QFETCH(int, step);
        // Prompt and phase are worked out without a QML engine, so null pointers are enough and no
        // banner window is involved.
        StatusBannerHost host(nullptr, nullptr, nullptr);
        QSignalSpy requests(&host, &StatusBannerHost::resumeRequested);
        hold(host, target, reachable, asleep, canWake, locked);
        // The steps build on each other: step 2 presses first and is then refused, so its rows
        // also expect one request.
        if (step >= 1) host.requestResume();
        if (step >= 2) host.setResumeResult(target, false);
        const Prompt p = promptOf(host);
        QTEST(p.message, "message");
        QTEST(p.label, "label");
        QTEST(p.visible, "visible");
        QTEST(p.enabled, "enabled");
        QTEST(int(requests.size()), "requests");
        // Rows that expect no request have no first signal to read, hence the guard.
        if (!requests.isEmpty()) QCOMPARE(requests[0][0].toULongLong(), target);
    }

    // From Pending or Failed (after one press on a reachable, awake tablet
    // using another app), the next snapshot.
    void phaseThroughSnapshots_data() {
        QTest::addColumn<int>("from");
        QTest::addColumn<bool>("background");
        QTest::addColumn<quint64>("target");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<bool>("asleep");
        QTest::addColumn<bool>("canWake");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<int>("to");
        // Plain ints, because the from and to columns are int and the values are streamed into
        // them unchanged.
        const int P = Phase::Pending, F = Phase::Failed, I = Phase::Idle;
        QTest::newRow("pending, same") << P << true << KTarget << true << false << false << false << P;
        // A pending request is dropped as soon as the snapshot no longer allows the action it was
        // made for: the tablet is unreachable, locked, a different session or out of the
        // background. The phase returns to Idle and not to Failed, as nothing was refused.
        QTest::newRow("pending, unreachable")
            << P << true << KTarget << false << false << false << false << I;
        QTest::newRow("pending, locked") << P << true << KTarget << true << false << false << true << I;
        QTest::newRow("pending, other target")
            << P << true << KTarget + 1 << true << false << false << false << I;
        QTest::newRow("pending, left background")
            << P << false << KTarget << true << false << false << false << I;
        QTest::newRow("failed, same") << F << true << KTarget << true << false << false << false << F;
        // For an awake tablet canWake does not alter the action on offer, so the failure text
        // stays. In the next row the tablet is asleep too, the action becomes a wake, and the old
        // failure no longer applies.
        QTest::newRow("failed, only canWake") << F << true << KTarget << true << false << true << false << F;
        QTest::newRow("failed, fell asleep") << F << true << KTarget << true << true << true << false << I;
        QTest::newRow("failed, locked") << F << true << KTarget << true << false << false << true << I;
        QTest::newRow("failed, other target")
            << F << true << KTarget + 1 << true << false << false << false << I;
    }
    void phaseThroughSnapshots() {
        QFETCH(int, from);
        QFETCH(bool, background);
        QFETCH(quint64, target);
        QFETCH(bool, reachable);
        QFETCH(bool, asleep);
        QFETCH(bool, canWake);
        QFETCH(bool, locked);
        StatusBannerHost host(nullptr, nullptr, nullptr);
        hold(host, KTarget);
        host.requestResume();
        // Failed is reached through a real refusal, so the row starts from the state the host
        // itself produces. The check below confirms the start before the snapshot is sent.
        if (from == Phase::Failed) host.setResumeResult(KTarget, false);
        QCOMPARE(int(host.resumePhase()), from);
        host.setSnapshot(false, background, target, reachable, asleep, canWake, locked);
        QTEST(int(host.resumePhase()), "to");
        // The deadline runs exactly while a request is pending. A timer left running after a
        // return to Idle could fail a later request that has nothing to do with it.
        QCOMPARE(host.resumeDeadlineActive(), host.resumePhase() == Phase::Pending);
    }

    // Only a refusal for the session asked about ends a request; a second
    // press while one is out sends nothing; the deadline turns it into a
    // failure that enables the button again.
    void refusalsAndDeadline() {
        StatusBannerHost host(nullptr, nullptr, nullptr);
        QSignalSpy requests(&host, &StatusBannerHost::resumeRequested);
        hold(host, KTarget);
        // Created after hold(), so the prompt change caused by the snapshot itself is not counted
        // and the numbers below start from zero.
        QSignalSpy changes(&host, &StatusBannerHost::promptChanged);
        host.requestResume();
        host.requestResume();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(changes.size(), 1);
        // Neither answer ends the request: the first is for session 8, and the second is an
        // acceptance for session 7. After an acceptance the host stays Pending, and the prompt
        // must not be signalled again.
        host.setResumeResult(KTarget + 1, false);
        host.setResumeResult(KTarget, true);
        QCOMPARE(host.resumePhase(), Phase::Pending);
        QCOMPARE(changes.size(), 1);
        host.setResumeResult(KTarget, false);
        QCOMPARE(host.resumePhase(), Phase::Failed);
        QVERIFY(!host.resumeDeadlineActive());
        QCOMPARE(changes.size(), 2);

        // Set before the press so that the new request runs with it. The press also shows that
        // Failed accepts another try, which brings the requests to 2.
        host.setResumeDeadlineMs(50);
        host.requestResume();
        QCOMPARE(requests.size(), 2);
        QVERIFY(host.resumeDeadlineActive());
        // No answer is given this time, so the deadline alone can bring the phase to Failed, with
        // the same message as a refusal.
        QVERIFY(spinUntil([&] { return host.resumePhase() == Phase::Failed; }));
        QCOMPARE(host.message(), QStringLiteral("Open Orvane Mirror on your KX-3"));
        QVERIFY(host.buttonEnabled());
        QVERIFY(TrayTest::logText(mLog).contains(QStringLiteral("resume missed its deadline target=7")));
    }

    // A snapshot that differs only in canWake is not logged but still
    // changes the prompt.
    void canWakeAloneIsNotLogged() {
        StatusBannerHost host(nullptr, nullptr, nullptr);
        hold(host, 41, true, true, false);
        // The trailing space keeps ids such as 410 from matching, and 41 is used by no other test
        // that writes to the shared log.
        const int logged = TrayTest::logText(mLog).count(QStringLiteral("target=41 "));
        QCOMPARE(logged, 1);
        QSignalSpy changes(&host, &StatusBannerHost::promptChanged);
        hold(host, 41, true, true, true);
        QCOMPARE(TrayTest::logText(mLog).count(QStringLiteral("target=41 ")), logged);
        QCOMPARE(changes.size(), 1);
        // Before the second snapshot the prompt told the user to press the power button. With
        // canWake set it is the shorter text that goes with the wake action, so skipping the log
        // line must not skip the update.
        QCOMPARE(host.message(), QStringLiteral("KX-3 is asleep"));
    }

    void placement_data() {
        QTest::addColumn<QRect>("room");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("gap");
        QTest::addColumn<QRect>("placed");
        // The spare width is 1000 - 560 = 440, half of it is 220, and the room starts at x = 100,
        // which gives x = 320. With no gap the banner touches the room's top at 25.
        QTest::newRow("centred under the top")
            << QRect(100, 25, 1000, 700) << QSize(560, 55) << 0 << QRect(320, 25, 560, 55);
        // 801 - 560 = 241, and integer halving gives 120. The gap of 8 is added to the room's top.
        QTest::newRow("odd spare width rounds down")
            << QRect(0, 0, 801, 600) << QSize(560, 55) << 8 << QRect(120, 8, 560, 55);
        // The width is cut to the room's 300, which leaves no spare width, so x stays at the
        // room's left edge of 10.
        QTest::newRow("wider than the room")
            << QRect(10, 0, 300, 600) << QSize(560, 55) << 0 << QRect(10, 0, 300, 55);
        // A gap of 40 plus a height of 55 would end at 95 in a room 60 high, so the banner is
        // pushed up to y = 60 - 55 = 5.
        QTest::newRow("gap past the bottom")
            << QRect(0, 0, 800, 60) << QSize(560, 55) << 40 << QRect(120, 5, 560, 55);
        // A negative gap counts as 0, otherwise the banner would start above the room.
        QTest::newRow("negative gap")
            << QRect(0, 30, 800, 600) << QSize(560, 55) << -9 << QRect(120, 30, 560, 55);
        // A size of zero is raised to 1 by 1, and (800 - 1) / 2 gives x = 399. An empty room, in
        // the next row, gives an empty rectangle instead of this minimum.
        QTest::newRow("no size yet") << QRect(0, 0, 800, 600) << QSize(0, 0) << 0 << QRect(399, 0, 1, 1);
        QTest::newRow("empty room") << QRect() << QSize(560, 55) << 0 << QRect(0, 0, 0, 0);
    }
    void placement() {
        QFETCH(QRect, room);
        QFETCH(QSize, size);
        QFETCH(int, gap);
        QTEST(StatusBannerHost::placement(room, size.width(), size.height(), gap), "placed");
    }

    // One banner per eligible display, one per mirror set, placed in its
    // room; each stays transparent until its first frame is drawn.
    void oneBannerPerMirrorSet() {
        Desk desk;
        QSignalSpy counts(&desk.host, &StatusBannerHost::replicaCountChanged);
        hold(desk.host, KTarget);
        // The snapshot schedules the build and returns: straight after it there is a pending
        // rebuild and still no replica.
        QVERIFY(desk.host.rebuildPending());
        QCOMPARE(desk.host.replicaCount(), 0);
        QVERIFY(spinUntil([&] { return desk.host.replicaCount() == 2; }));
        // The count goes from 0 to 2 in a single signal, so a listener is not told of a half-built
        // set.
        QCOMPARE(counts.size(), 1);
        const QList<StatusBannerHost::Replica>& r = desk.host.replicas();
        // The order counts as well as the choice: other tests take index 0 to be the banner on
        // Left.
        QCOMPARE(r[0].identity, QString::fromLatin1(BannerWorld::KLeftUuid));
        QCOMPARE(r[1].identity, QString::fromLatin1(BannerWorld::KRightUuid));
        QCOMPARE(r[0].screen.data(), screenNamed("Left"));
        QCOMPARE(r[1].screen.data(), screenNamed("Right"));
        QVERIFY(TrayTest::logText(mLog).contains(QStringLiteral("skip screen Orvane KX-3")));
        for (const StatusBannerHost::Replica& replica : r) {
            QVERIFY(replica.window->isVisible());
            QVERIFY(replica.window->flags() & Qt::WindowStaysOnTopHint);
            QCOMPARE(replica.window->screen(), replica.screen.data());
            QCOMPARE(replica.room, TrayPlacement::roomOn(replica.screen));
            const QRect g = replica.window->geometry();
            // The expected rectangle starts from the window's own size, so this checks where the
            // banner sits for that size. The check below it makes sure the whole banner lies
            // inside the room.
            QCOMPARE(g, StatusBannerHost::placement(replica.room, g.width(), g.height(), 0));
            QVERIFY(replica.room.contains(g));
        }
        QVERIFY(spinUntil([&] { return allRevealed(desk.host, 2); }));
    }

    // Streaming in the background shows nothing; leaving the background
    // destroys every replica.
    void streamingShowsNothingAndLeavingDestroys() {
        Desk desk;
        // Streaming and background are both set here, and streaming wins: not even a rebuild may
        // be scheduled.
        desk.host.setSnapshot(true, true, KTarget, true, false, false, false);
        QVERIFY(!desk.host.shouldShow());
        QVERIFY(!desk.host.rebuildPending());
        QVERIFY(desk.shown());
        const QList<QQuickWindow*> windows = windowsOf(desk.host);
        // A QPointer turns null when its window is destroyed, which the raw pointers in the list
        // cannot show.
        QPointer<QQuickWindow> first = windows[0];
        QSignalSpy counts(&desk.host, &StatusBannerHost::replicaCountChanged);
        desk.host.setSnapshot(false, false, 0, false, false, false, false);
        // These checks follow with no turn of the event loop in between, so the windows must be
        // destroyed within setSnapshot() itself. A deferred delete would leave first set.
        QCOMPARE(desk.host.replicaCount(), 0);
        QCOMPARE(counts.size(), 1);
        QCOMPARE(counts[0][0].toInt(), 0);
        QVERIFY(first.isNull());
    }

    // Hide holds through snapshots of the same occupancy; a new target, or
    // a new occupancy, shows the banners again.
    void hideHoldsForTheOccupancy() {
        Desk desk;
        QVERIFY(desk.shown());
        const QList<QQuickWindow*> windows = windowsOf(desk.host);
        // The click goes to the second banner, yet the count below must be 0: Hide on one display
        // hides the banners on all of them.
        QQuickItem* hide = BannerWorld::itemNamed(windows[1]->contentItem(), "statusBannerHide");
        QVERIFY(hide);
        QTest::mouseClick(windows[1], Qt::LeftButton, {},
                          hide->mapToScene(QPointF(hide->width() / 2, hide->height() / 2)).toPoint());
        QCOMPARE(desk.host.shownCount(), 0);
        QCOMPARE(desk.host.replicaCount(), 2);
        // The same session falling asleep is still the same occupancy, so a changed prompt must
        // not bring the hidden banners back.
        hold(desk.host, KTarget, true, true, true);
        QCOMPARE(desk.host.shownCount(), 0);
        QVERIFY(desk.shown(KTarget + 1));
        // Hide kept the windows, so showing the banners again reuses them instead of building new
        // ones.
        QCOMPARE(windowsOf(desk.host), windows);

        // Leaving the background ends the occupancy and with it the dismissal, so the very same
        // target shows again. Windows are not compared here, because leaving has destroyed them.
        desk.host.requestDismiss();
        desk.host.setSnapshot(false, false, 0, false, false, false, false);
        QVERIFY(desk.shown(KTarget + 1));
    }

    // Suppression and the stream fence hide the banners and keep them.
    void suppressionAndFenceKeepReplicas() {
        Desk desk;
        QVERIFY(desk.shown());
        const QList<QQuickWindow*> windows = windowsOf(desk.host);
        desk.host.setSuppressed(true);
        QCOMPARE(desk.host.shownCount(), 0);
        // A new target undoes Hide but not suppression, so the count must stay 0 here.
        hold(desk.host, KTarget + 1);
        QCOMPARE(desk.host.shownCount(), 0);
        // Lifting the suppression is enough to bring the banners back, with no new snapshot.
        desk.host.setSuppressed(false);
        QVERIFY(spinUntil([&] { return allRevealed(desk.host, 2); }));
        QCOMPARE(windowsOf(desk.host), windows);

        desk.host.hideAndFence();
        QCOMPARE(desk.host.shownCount(), 0);
        // The snapshot that reports the stream keeps the banners hidden. The next one without
        // streaming shows them again for an unchanged target, so the fence, unlike Hide, does not
        // wait for a new occupancy.
        desk.host.setSnapshot(true, true, KTarget + 1, true, false, false, false);
        QCOMPARE(desk.host.shownCount(), 0);
        QVERIFY(desk.shown(KTarget + 1));
        QCOMPARE(windowsOf(desk.host), windows);
    }

    // A screen signal rebuilds after 120 ms: a display whose screen, room
    // and ratio are unchanged keeps its window, a window that went is made
    // anew; while nothing shows, the replicas go.
    void screenChangeRebuilds() {
        Desk desk;
        QVERIFY(desk.shown());
        const QList<QQuickWindow*> windows = windowsOf(desk.host);
        desk.host.scheduleRebuild();
        QVERIFY(desk.host.rebuildPending());
        QVERIFY(spinUntil([&] { return !desk.host.rebuildPending(); }));
        QCOMPARE(windowsOf(desk.host), windows);

        // Destroys the window behind the host's back. The replica must notice the loss and get a
        // new window, while the second display keeps its old one.
        delete windows[0];
        desk.host.scheduleRebuild();
        QVERIFY(spinUntil([&] { return !desk.host.rebuildPending(); }));
        QCOMPARE(desk.host.replicaCount(), 2);
        QVERIFY(desk.host.replicas()[0].window);
        QCOMPARE(desk.host.replicas()[1].window.data(), windows[1]);

        desk.host.requestDismiss();
        desk.host.scheduleRebuild();
        // Checked without waiting: when nothing is shown, scheduleRebuild() drops the replicas at
        // once and does not leave that to the delayed rebuild.
        QCOMPARE(desk.host.replicaCount(), 0);
    }

    // The action button asks once and shows the request under way.
    void actionClick() {
        Desk desk;
        QSignalSpy requests(&desk.host, &StatusBannerHost::resumeRequested);
        QVERIFY(desk.shown());
        QQuickWindow* window = windowsOf(desk.host)[0];
        QQuickItem* resume = BannerWorld::itemNamed(window->contentItem(), "statusBannerResume");
        QQuickItem* message = BannerWorld::itemNamed(window->contentItem(), "statusBannerMessage");
        QVERIFY(resume && message);
        // An item's scene coordinates are its window's coordinates, which is what mouseClick
        // expects. The point is taken once, so both clicks land on the same spot.
        const QPoint centre =
            resume->mapToScene(QPointF(resume->width() / 2, resume->height() / 2)).toPoint();
        QTest::mouseClick(window, Qt::LeftButton, {}, centre);
        QTest::mouseClick(window, Qt::LeftButton, {}, centre);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(message->property("text").toString(), QStringLiteral("Opening Mirror on KX-3…"));
        QVERIFY(!resume->isEnabled());
    }

    // On a narrow display the window keeps inside the room less twice the
    // gap, and only the message gives up width; a prompt without an action
    // keeps Hide where it was.
    void narrowWindowElidesTheMessage() {
        BannerWorld::Scene scene(QStringLiteral("mac"));
        // This host has no engine and builds no windows, so the test can load the QML itself and
        // choose the available width.
        StatusBannerHost host(nullptr, nullptr, nullptr);
        hold(host, KTarget);
        // The context and the component are declared before the object, so the window is destroyed
        // first and its bindings do not outlive what they read. The properties are set before
        // create(), because the bindings are evaluated there.
        QQmlContext context(scene.engine.rootContext());
        context.setContextProperty(QStringLiteral("bannerHost"), &host);
        context.setContextProperty(QStringLiteral("bannerAvailableWidth"), 300);
        QQmlComponent component(&scene.engine, QUrl(QStringLiteral("qrc:/qml/StatusBanner.qml")));
        std::unique_ptr<QObject> object(component.create(&context));
        auto* window = qobject_cast<QQuickWindow*>(object.get());
        // When loading fails the object is null and so is the cast, and the component's error text
        // says why.
        QVERIFY2(window, qPrintable(component.errorString()));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->width(), 300 - 2 * window->property("placementGap").toInt());
        // Shows that 300 really is too narrow, without which the elision check below would prove
        // nothing.
        QVERIFY(window->property("desiredWidth").toInt() > 300);
        QQuickItem* message = BannerWorld::itemNamed(window->contentItem(), "statusBannerMessage");
        QQuickItem* hide = BannerWorld::itemNamed(window->contentItem(), "statusBannerHide");
        QQuickItem* resume = BannerWorld::itemNamed(window->contentItem(), "statusBannerResume");
        // Retried, because the layout that cuts the text may settle after the window is first
        // exposed.
        QTRY_VERIFY(message->property("truncated").toBool());
        const QPointF hideAt = hide->mapToScene(QPointF());
        const QPointF resumeAt = resume->mapToScene(QPointF());
        // Each change is drawn before the positions are read again.
        const auto drawn = [window] {
            QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
            return swapped.wait(2000);
        };
        host.requestResume();
        QVERIFY(drawn());
        QVERIFY(!resume->isEnabled());
        // The message has just changed to the opening text. Both buttons must stay where they
        // were, or a second click could land on the other one.
        QCOMPARE(hide->mapToScene(QPointF()), hideAt);
        QCOMPARE(resume->mapToScene(QPointF()), resumeAt);
        // A locked tablet has no action, so the resume button disappears. Hide must not slide into
        // its place.
        hold(host, KTarget, true, false, false, true);
        QVERIFY(drawn());
        QVERIFY(!resume->isVisible());
        QVERIFY(hide->isVisible());
        QCOMPARE(hide->mapToScene(QPointF()), hideAt);
    }

    // The brand mark in whole device pixels: exact at ratios 1 and 2, the
    // candidate whose edges land nearer pixel edges at 1.5.
    void markPixels_data() {
        QTest::addColumn<QString>("skin");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<int>("pixels");
        // The mac mark has a side of 15 at ratio 1 and 30 at ratio 2. At 1.5 the product is 22.5,
        // so 22 and 23 are the neighbours and 23 is expected. For winui 19 * 1.5 = 28.5 gives 29.
        QTest::newRow("mac at 1") << "mac"
                                  << "Left" << 15;
        QTest::newRow("mac at 2") << "mac"
                                  << "Twin" << 30;
        QTest::newRow("mac at 1.5") << "mac"
                                    << "Right" << 23;
        QTest::newRow("winui at 1") << "winui"
                                    << "Left" << 19;
        QTest::newRow("winui at 2") << "winui"
                                    << "Twin" << 38;
        QTest::newRow("winui at 1.5") << "winui"
                                      << "Right" << 29;
    }
    void markPixels() {
        QFETCH(QString, skin);
        QFETCH(QString, screen);
        QFETCH(int, pixels);
        BannerWorld::Scene scene(skin);
        StatusBannerHost host(nullptr, nullptr, nullptr);
        QQmlContext context(scene.engine.rootContext());
        context.setContextProperty(QStringLiteral("bannerHost"), &host);
        context.setContextProperty(QStringLiteral("bannerAvailableWidth"), 1000);
        QQmlComponent component(&scene.engine, QUrl(QStringLiteral("qrc:/qml/StatusBanner.qml")));
        std::unique_ptr<QObject> object(component.create(&context));
        auto* window = qobject_cast<QQuickWindow*>(object.get());
        QVERIFY2(window, qPrintable(component.errorString()));
        // Screen and position are both set before show(), so the window opens on the display whose
        // pixel ratio is being tested.
        window->setScreen(screenNamed(screen));
        window->setPosition(screenNamed(screen)->geometry().topLeft());
        window->show();
        // value(0) gives null when there are no children, which the next check reports instead of
        // reading out of range.
        QQuickItem* panel = window->contentItem()->childItems().value(0);
        QVERIFY(panel);
        QTRY_COMPARE(panel->property("markPixels").toInt(), pixels);
        const double scale = screenNamed(screen)->devicePixelRatio();
        // The side in logical units is derived from the whole pixel count, not the other way
        // round: 23 / 1.5 is about 15.33, which covers exactly 23 device pixels.
        QCOMPARE(panel->property("markSide").toDouble(), pixels / scale);
        QQuickItem* mark = BannerWorld::itemNamed(window->contentItem(), "statusBannerMark");
        // The source ends in the pixel count, so the image is requested at the size it is drawn
        // and needs no scaling.
        QVERIFY(mark->property("source").toString().endsWith(QStringLiteral("/%1").arg(pixels)));
    }

    // Both switches act when a banner is revealed: the picture is written
    // and the item tree logged.
    void captureAndDump() {
        const QString picture = TrayTest::root().path() + QStringLiteral("/captured.png");
        // Both variables are set before the Desk exists, so they are in place when its banners are
        // revealed.
        qputenv("TAVRO_STATUS_BANNER_CAPTURE", QFile::encodeName(picture));
        qputenv("TAVRO_BANNER_DUMP", "1");
        {
            Desk desk;
            QVERIFY(desk.shown());
        }
        // Cleared before the checks below, because a failing QVERIFY leaves the function at once
        // and later tests would then capture and dump as well.
        qunsetenv("TAVRO_STATUS_BANNER_CAPTURE");
        qunsetenv("TAVRO_BANNER_DUMP");
        // A missing or unreadable file loads as a null image with width 0, so this covers both.
        QVERIFY(QImage(picture).width() > 0);
        QVERIFY(QFile::remove(picture));
        const QString log = TrayTest::logText(mLog);
        // QML adds a generated number to the type name and the sizes depend on fonts, so the
        // pattern fixes the layout of the line and leaves those numbers open.
        QVERIFY(log.contains(QRegularExpression(QStringLiteral(
            "banner +  VyStatusBannerPanel_QMLTYPE_\\d+ 0,0 \\d+x\\d+ vis=1 op=1 implicit=[\\d.]+x[\\d.]+ "
            "baseline=0 messageCapBandNudge=-?[\\d.]+\n"))));
        QVERIFY(log.contains(QStringLiteral("text=KX-3 currently using another app color=#")));
    }

    // The four prompts under both skins, each picture drawn for real.
    void pictures_data() {
        QTest::addColumn<QString>("skin");
        QTest::addColumn<bool>("asleep");
        QTest::addColumn<bool>("canWake");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QString>("message");
        for (const char* skin : {"mac", "winui"}) {
            // The row name is also the source of the picture's file name, so it must stay unique
            // and fit for a path.
            QTest::addRow("%s other app", skin)
                << skin << false << false << false << "KX-3 currently using another app";
            QTest::addRow("%s asleep", skin) << skin << true << true << false << "KX-3 is asleep";
            QTest::addRow("%s asleep no wake", skin)
                << skin << true << false << false << "KX-3 is asleep. Press its power button";
            QTest::addRow("%s locked", skin)
                << skin << false << false << true << "KX-3 is locked. Unlock it to resume";
        }
    }
    void pictures() {
        QFETCH(QString, skin);
        QFETCH(bool, asleep);
        QFETCH(bool, canWake);
        QFETCH(bool, locked);
        QFETCH(QString, message);
        Desk desk(skin);
        hold(desk.host, KTarget, true, asleep, canWake, locked);
        // The picture is taken after the reveal, when the first frame has been drawn.
        QVERIFY(spinUntil([&] { return allRevealed(desk.host, 2); }));
        QQuickWindow* window = windowsOf(desk.host)[0];
        QCOMPARE(
            BannerWorld::itemNamed(window->contentItem(), "statusBannerMessage")->property("text").toString(),
            message);
        // For example "mac asleep no wake" becomes mac-asleep-no-wake, saved as
        // banner-mac-asleep-no-wake.png.
        const QString slug =
            QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QString path = shotFolder() + QStringLiteral("/banner-%1.png").arg(slug);
        QVERIFY(window->grabWindow().save(path));
        // Counted before the file may be removed, and the removal comes before the final check, so
        // a failing picture is not left behind either.
        const int colours = BannerWorld::colourCount(path);
        if (!qEnvironmentVariableIsSet("TAVRO_BANNER_SHOTS")) QFile::remove(path);
        // A blank or flatly filled window has very few colours, while drawn text with smoothed
        // edges has many. The check proves that something was drawn, not that it looks right.
        QVERIFY2(colours > 8, qPrintable(QStringLiteral("%1 colours").arg(colours)));
    }
};

int main(int argc, char** argv) {
    // These calls come before QApplication, whose constructor loads the platform plugin and reads
    // its settings. Qt Quick's graphics backend must also be chosen before the first window
    // exists.
    TrayTest::prepareEnvironment();
    BannerWorld::prepare();
    GfxProbe::apply(QStringLiteral("raster"));
    // Registers the compiled-in QML files by hand, as a resource linked from a static library may
    // otherwise be left out. The tests load qrc:/qml/StatusBanner.qml from it.
    Q_INIT_RESOURCE(qml);
    QApplication app(argc, argv);
    // The skins' Controls style, applied before any QML engine as the tray does.
    QQuickStyle::setStyle(Skins::controlsStyle(SkinDefs::mac()));
    TrayTest::nameApplication();
    StatusBannerHostTest test;
    // Passing the arguments on lets single tests or rows be picked on the command line. The
    // returned number of failures becomes the exit code, so 0 means success.
    return QTest::qExec(&test, argc, argv);
}

#include "StatusBannerHostTest.moc"
