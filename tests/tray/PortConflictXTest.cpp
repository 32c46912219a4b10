// One person, two Orvane Mirrors on two displays: Tavro from the build's
// bundle, started as a person starts it, once on a bare Xvfb and once on
// another Xvfb with openbox, each with a runtime folder of its own (so the
// second's single-instance guard never meets the first), in a network of
// their own (their engines beacon in the tablet's mode). Setup was completed
// earlier (the stored settings say so). The first tray's engine holds the
// port; the second tray's engine reports the conflict and its wizard shows
// the port step, "There are two copies of Orvane Mirror running". xdotool
// presses Continue there the moment the pointer arrives: the first tray
// quits (no engine of it starts again), the card's Continue starts the
// second tray's engine on the port, and one tray is left.
#include "PersonsTray.h"
#include "TrayTestEnv.h"
#include "XDesk.h"
#include "platform/shell/Listeners.h"
#include "platform/shell/Process.h"
#include "tests/support/OwnNetwork.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace {

using TrayTest::PersonsTray;
using XDesk::spinUntil;

constexpr int KPort = 5901;
// From a program's start to its engine serving, or to its wizard at rest:
// about ten seconds on a quiet machine, twice that on a busy one.
constexpr int KStartLimitMs = 60000;
constexpr int KCaseLimitMs = 180000;

// The stored settings of the person: setup completed, the microphone step
// the bundle's package would offer already declined.
void storeCompletedSetup() {
    TrayTest::writeFile(
        qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Orvane/Orvane Mirror.conf"),
        "[setup]\ncomplete=true\n[remoteMic]\ndeclinedRepair=26.11.17|@0\n");
}

// A runtime folder of the person's own, as one login's XDG_RUNTIME_DIR.
std::unique_ptr<QTemporaryDir> runtimeFolder() {
    auto folder =
        std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/port-conflict-x-XXXXXX"));
    QFile::setPermissions(folder->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder->path()));
    return folder;
}

// The process listening on the port, by the real lsof; 0 when none.
pid_t listener() {
    QString out;
    XDesk::tool({"lsof", "-t", QStringLiteral("-iTCP:%1").arg(KPort), "-sTCP:LISTEN"}, &out);
    return pid_t(out.section(QLatin1Char('\n'), 0, 0).trimmed().toInt());
}

TEST(PortConflictX, ContinueOnTheSecondDisplayLeavesOneTray) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KCaseLimitMs);
    for (const char* tool : {"Xvfb", "xdotool", "xwininfo", "lsof"})
        ASSERT_TRUE(tavro_test::haveTool(tool)) << "missing tool " << tool << " (run scripts/install-deps)";
    storeCompletedSetup();

    // The first display and its tray, whose engine takes the port.
    tavro_test::Xvfb firstDisplay(1024, 768);
    ASSERT_TRUE(firstDisplay.ok()) << "Xvfb did not start";
    const auto firstRun = runtimeFolder();
    PersonsTray first(QStringLiteral(TAVRO_BUNDLE_DIR));
    pid_t firstEngine = 0;
    ASSERT_TRUE(spinUntil(
        [&] {
            firstEngine = listener();
            return firstEngine > 0 && platform::shell::parentProcess(firstEngine) == pid_t(first.pid());
        },
        KStartLimitMs))
        << first.trail();

    // The second display, with a window manager, and the second tray.
    const QSize screen(1600, 900);
    XDesk::Desktop desktop;
    ASSERT_TRUE(desktop.start(screen.width(), screen.height())) << desktop.error.toStdString();
    const auto secondRun = runtimeFolder();
    PersonsTray second(QStringLiteral(TAVRO_BUNDLE_DIR));
    ASSERT_TRUE(
        second.waitFor(QStringLiteral("\\[tray\\] port conflict: TavroServer \\(PID %1\\) by user \\S+ "
                                      "\\(same user\\) \\(Tavro\\)")
                           .arg(firstEngine),
                       0, KStartLimitMs))
        << second.trail();
    EXPECT_FALSE(second.log().contains(QLatin1String("another instance is already running")));
    const QRect wizard = TrayTest::wizardPanel(screen);
    ASSERT_TRUE(wizard.isValid()) << second.trail();

    // The port step: close, Continue and Retry.
    const QList<QRectF> step = second.restingButtons(0, 3, KStartLimitMs);
    ASSERT_EQ(step.size(), 3) << second.trail();
    qsizetype clickedAt = 0;
    QString why;
    ASSERT_TRUE(second.clickOverlay(wizard.topLeft() + step[1].center().toPoint(), &clickedAt, &why))
        << why.toStdString();
    ASSERT_TRUE(second.waitFor(
        QStringLiteral("\\[tray\\] the other Orvane Mirror \\(PID %1\\) quit").arg(first.pid()), clickedAt))
        << second.trail();
    // The first tray quit in order, as on --quit: over its instance socket.
    EXPECT_EQ(first.waitExit(), 0) << first.trail();
    EXPECT_TRUE(first.log().contains(QLatin1String("[tray] asked to quit over the single-instance socket")))
        << first.trail();
    EXPECT_TRUE(platform::shell::terminated(firstEngine));
    EXPECT_FALSE(first.log().contains(QLatin1String("relaunch"))) << first.trail();

    // "Other app closed": close and Continue, which starts this tray's
    // engine on the port.
    const QList<QRectF> closed = second.restingButtons(clickedAt, 2);
    ASSERT_EQ(closed.size(), 2) << second.trail();
    ASSERT_TRUE(second.clickOverlay(wizard.topLeft() + closed[1].center().toPoint(), &clickedAt, &why))
        << why.toStdString();
    ASSERT_TRUE(second.waitFor(QStringLiteral("IPC send: STARTED"), clickedAt)) << second.trail();
    pid_t secondEngine = 0;
    EXPECT_TRUE(spinUntil([&] {
        secondEngine = listener();
        return secondEngine > 0 && platform::shell::parentProcess(secondEngine) == pid_t(second.pid());
    })) << second.trail();
    EXPECT_EQ(second.log().count(QLatin1String("IPC send: PORT_CONFLICT")), 1) << second.trail();
    EXPECT_TRUE(second.running());
}

}  // namespace

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
