// Orvane Mirror out of the box: Tavro started from the build's application
// bundle as a person starts it, in the default world of a fresh machine. No
// TAVRO_SIM_DIR and no file the test prepares in the world: the world is
// where it lies by default, $XDG_RUNTIME_DIR/tavro-sim, with XDG_RUNTIME_DIR,
// HOME and the settings folder private to the test (and the world removed
// after it, which ends its services). Each case runs in namespaces of its
// own: a network where only loopback exists (the engine runs in the tablet's
// mode with its LAN beacon) and a /dev/shm of its own (the default world's
// shared audio ring has the system's one name). The desktop is Xvfb with
// openbox and trayer; the person already has lines of their own in
// ~/.asoundrc.
//
// InstallGuideMenuAndARecordingTablet: the wizard shows capture granted and
// offers the microphone; a click on "Install" ends in the ready state within
// the installation's settle limit (pictures of the wizard's microphone row
// before and after); the install log's report shows the tray, the plug-in and
// the broker signed by the build and valid, the broker reachable and the
// device ready; ~/.asoundrc holds the person's lines and one definition of
// "orvane". "Get Started" plays the Guide; the menu then opens at the status
// item in the Ready state. A tablet client streams a sox voice as Opus and
// `arecord -D orvane` records it: every clean 50 ms window correlates above
// 0.95 with opusdec's decode.
//
// ChangedProgramsAreRefusedAndTheWizardRepairs: after an installation, a copy
// of the bundle whose TavroServer got one byte more is refused by the audio
// broker (the engine's and the tray's texts); then the installed broker gets
// one byte more: the engine is refused again, the wizard comes back at its
// microphone step, and its repair, whose report shows the changed broker as
// not valid, makes the microphone ready again, with still one ALSA
// definition beside the person's lines.
//
// TAVRO_OUT_OF_THE_BOX_SHOTS keeps the pictures in that folder.
#include "PersonsTray.h"
#include "TrayTestEnv.h"
#include "XDesk.h"
#include "audio-device/package/alsa-definition/AlsaDefinition.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/audio/OpusFixtures.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/TabletClient.h"
#include "tests/support/TabletPayload.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <thread>

namespace {

using TrayTest::KFewColours;
using TrayTest::PersonsTray;
using XDesk::colourCount;
using XDesk::spinUntil;
using XDesk::tool;
namespace P = Tavro::testing::TabletPayload;
using Tavro::testing::ChildProgram;
using Tavro::testing::TabletClient;
using Tavro::testing::TabletEnvelope;

constexpr const char* KPrivately = "TAVRO_TEST_OWN_MACHINE";
constexpr int KScreenWidth = 1920, KScreenHeight = 1080;
constexpr int KCaseLimitMs = 240000;
// The installation monitor's settle limit after the installer's exit, the
// longest an installation may take to become ready.
constexpr int KSettleLimitMs = 60000;
constexpr int KWindow = 2400;    // 50 ms correlation windows
constexpr double KFloor = 0.95;  // every clean window correlates above it
// A dropout: this many exact zeros in a row (the voice never has them).
constexpr size_t KDropoutRun = 48;
const QByteArray KPersonsLines =
    "# my USB headset\npcm.!default { type hw card 1 }\nctl.!default { type hw card 1 }\n";

// The case again inside a user, network and mount namespace of its own,
// with loopback up and a fresh tmpfs on /dev/shm.
void rerunPrivately() {
    if (QProcess::execute(QStringLiteral("unshare"), {"-rnm", "sh", "-c", "mount -t tmpfs tmpfs /dev/shm"}) !=
        0)
        GTEST_SKIP() << "no private network and mount namespaces on this machine";
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter = QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name());
    QProcess inner;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(KPrivately), QStringLiteral("1"));
    env.insert(QString::fromLatin1(Tavro::testing::KOwnNetworkVariable), QStringLiteral("1"));
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    inner.start(QStringLiteral("unshare"),
                {"-rnm", "--", "sh", "-c",
                 "ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec \"$0\" \"$@\"",
                 QFile::symLinkTarget(QStringLiteral("/proc/self/exe")), filter});
    ASSERT_TRUE(inner.waitForStarted()) << "cannot start unshare";
    const bool ended = inner.waitForFinished(KCaseLimitMs);
    if (!ended) {
        inner.kill();
        inner.waitForFinished(5000);
    }
    const QByteArray output = inner.readAll();
    ASSERT_TRUE(ended) << "the case did not end in time\n" << output.toStdString();
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    if (output.contains("[  SKIPPED ]") && !output.contains("[  FAILED  ]"))
        GTEST_SKIP() << output.toStdString();
}

QString shotFolder() {
    const QString keep = qEnvironmentVariable("TAVRO_OUT_OF_THE_BOX_SHOTS");
    return keep.isEmpty() ? TrayTest::root().path() : keep;
}

// The screen now: `xwd -root` read by ImageMagick (which knows every
// layout xwd writes).
QImage screenNow() {
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"),
                {"-c", QStringLiteral("xwd -root -silent -display \"$DISPLAY\" | convert xwd:- png:-")});
    if (!shell.waitForFinished(XDesk::KWaitMs) || shell.exitCode() != 0) return QImage();
    return QImage::fromData(shell.readAllStandardOutput(), "PNG");
}

// The area of the screen once it has stayed the same for 400 ms, saved as
// name.png in the shot folder; a null picture when it never settled.
QImage settledPicture(const QRect& area, const QString& name) {
    QImage last;
    QElapsedTimer still;
    still.start();
    QImage result;
    spinUntil([&] {
        const QImage now = screenNow();
        if (now.isNull()) return false;
        const QImage part = now.copy(area);
        if (part != last) {
            last = part;
            still.restart();
            return false;
        }
        if (still.elapsed() < 400) return false;
        result = part;
        return true;
    });
    if (!result.isNull()) result.save(shotFolder() + QStringLiteral("/out-of-the-box-%1.png").arg(name));
    return result;
}

QString defaultWorld() {
    return qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/tavro-sim");
}

// The newest install log holding that outcome line, once it has one.
QString installLogWith(const QString& outcome, const QString& notThisOne = QString()) {
    QString text;
    spinUntil(
        [&] {
            QStringList logs =
                QDir(TrayTest::personsLogFolder())
                    .entryList({QStringLiteral("microphone-install-*.log")}, QDir::Files, QDir::Name);
            if (logs.isEmpty() || logs.last() == notThisOne) return false;
            text = TrayTest::readFile(TrayTest::personsLogFolder() + QLatin1Char('/') + logs.last());
            return text.contains(QStringLiteral("Outcome: ") + outcome);
        },
        XDesk::KWaitMs * 2);
    return text;
}

QString lastInstallLogName() {
    const QStringList logs =
        QDir(TrayTest::personsLogFolder())
            .entryList({QStringLiteral("microphone-install-*.log")}, QDir::Files, QDir::Name);
    return logs.isEmpty() ? QString() : logs.last();
}

// The section of an install log with that title.
QString section(const QString& log, const QString& title) {
    const qsizetype start = log.indexOf(QStringLiteral("==== %1 ====").arg(title));
    const qsizetype end = log.indexOf(QStringLiteral("==== end of %1 ====").arg(title), start);
    return start < 0 || end < 0 ? QString() : log.mid(start, end - start);
}

// The report's line for a signature of the build: identifier, the build's
// team, valid.
QString signedLine(const char* identifier) {
    return QStringLiteral(
               "signature: identifier=%1 team=%2 authority=Developer ID Application (%2) valid=yes")
        .arg(QLatin1String(identifier), QStringLiteral(TAVRO_SIGNING_TEAM));
}

qsizetype count(const QString& text, const QString& needle) {
    return text.count(needle);
}

// The samples of arecord's FLOAT_LE mono WAV.
std::vector<float> wavSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            const size_t available = std::min<size_t>(size, bytes.size() - at - 8);
            std::vector<float> out(available / sizeof(float));
            std::memcpy(out.data(), bytes.data() + at + 8, out.size() * sizeof(float));
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// Normalized cross-correlation of out[s, s + n) with ref[s - lag, s - lag + n).
double correlation(const std::vector<float>& out, const std::vector<float>& ref, size_t s, int64_t lag,
                   int n) {
    double xy = 0, xx = 0, yy = 0;
    for (int i = 0; i < n; ++i) {
        const double x = out[s + size_t(i)];
        const double y = ref[size_t(int64_t(s) - lag + i)];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

class OutOfTheBoxX : public ::testing::Test {
protected:
    void TearDown() override {
        // The default world's services (broker, audio server) end with it.
        QDir(defaultWorld()).removeRecursively();
    }

    // Xvfb with openbox and trayer at the top right; false with the reason.
    bool startDesktop(QString* why) {
        if (!desktop.start(
                KScreenWidth, KScreenHeight,
                {"xdotool", "xwd", "xwininfo", "trayer", "arecord", "sox", "opusenc", "opusdec"})) {
            *why = desktop.error;
            return false;
        }
        trayer.emplace(std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                                "request", "--height", "24", "--SetDockType", "true",
                                                "--transparent", "false"});
        if (!XDesk::waitWindow(QStringLiteral("\\(\"panel\" \"trayer\"\\)")).isValid()) {
            *why = QStringLiteral("trayer did not come up");
            return false;
        }
        TrayTest::writeFile(TrayTest::home() + QStringLiteral("/.asoundrc"), KPersonsLines);
        return true;
    }

    // The wizard's panel window at the screen's right edge.
    QRect wizardWindow() const { return TrayTest::wizardPanel({KScreenWidth, KScreenHeight}); }

    // Waits for the wizard's microphone step offering its action (one button
    // beside the close button and "Skip"), clicks the action and waits for
    // the ready state; its "Get Started" button, in window coordinates, or
    // an empty rectangle. *rowBefore, *rowAfter: the step's pictures.
    QRectF installFromTheWizard(const PersonsTray& tray, qsizetype from, const QString& name,
                                QImage* rowBefore, QImage* rowAfter) {
        const QList<QRectF> offer = tray.restingButtons(from, 3);
        if (offer.size() != 3) {
            ADD_FAILURE() << "no microphone step with its two buttons\n" << tray.trail();
            return QRectF();
        }
        const QRect window = wizardWindow();
        if (!window.isValid()) {
            ADD_FAILURE() << "the wizard's panel is not at the screen's edge\n" << tray.trail();
            return QRectF();
        }
        const QRectF action = offer[1];
        const int left = window.x() + int(action.x()) - 60;
        const QRect row(left, int(action.y()) - 110, window.x() + window.width() - left, 150);
        *rowBefore = settledPicture(row, name + QStringLiteral("-offered"));
        qsizetype clickedAt = 0;
        QString why;
        const QPoint at = window.topLeft() + action.center().toPoint();
        if (!tray.clickOverlay(at, &clickedAt, &why)) {
            ADD_FAILURE() << why.toStdString() << " at " << at.x() << "," << at.y() << "\n" << tray.trail();
            return QRectF();
        }
        // Ready within the settle limit, counted by the tray from the click.
        static const QRegularExpression ready(QStringLiteral("stage=11 elapsed_ms=(\\d+) "));
        QRegularExpressionMatch m;
        const bool done = spinUntil([&] { return (m = ready.match(tray.log().mid(clickedAt))).hasMatch(); },
                                    KSettleLimitMs + 10000);
        if (!done) {
            ADD_FAILURE() << "not ready\n" << tray.trail();
            return QRectF();
        }
        EXPECT_LT(m.captured(1).toInt(), KSettleLimitMs);
        const QList<QRectF> started = tray.restingButtons(clickedAt, 2);
        if (started.size() != 2) {
            ADD_FAILURE() << "no Get Started\n" << tray.trail();
            return QRectF();
        }
        *rowAfter = settledPicture(row, name + QStringLiteral("-ready"));
        return started[1];
    }

    XDesk::Desktop desktop;
    std::optional<tavro_test::Child> trayer;
};

TEST_F(OutOfTheBoxX, InstallGuideMenuAndARecordingTablet) {
    if (!qEnvironmentVariableIsSet(KPrivately)) return rerunPrivately();
    Tavro::AudioTest::TempDir dir;
    const Tavro::AudioTest::OpusStream voice = Tavro::AudioTest::encodeOpus(
        dir, Tavro::AudioTest::soxSpeechLike(dir, 3.0), "voice", "--bitrate 64 --hard-cbr");
    ASSERT_GE(voice.packets.size(), 250u) << "sox, opusenc or opusdec failed";
    QString why;
    ASSERT_TRUE(startDesktop(&why)) << why.toStdString();

    PersonsTray tray(QStringLiteral(TAVRO_BUNDLE_DIR));
    ASSERT_TRUE(tray.waitFor(QStringLiteral("\\[host\\] IPC send: CAP_GRANTED"))) << tray.trail();
    EXPECT_TRUE(QFileInfo(defaultWorld()).isDir()) << "the world lies where it does by default";
    EXPECT_FALSE(QFileInfo::exists(defaultWorld() + QStringLiteral("/codesign.json")));

    // Screen capture granted, the microphone offered; Install.
    QImage offered, ready;
    const QRectF getStarted = installFromTheWizard(tray, 0, QStringLiteral("install"), &offered, &ready);
    ASSERT_FALSE(getStarted.isEmpty());
    EXPECT_GT(colourCount(offered), KFewColours);
    EXPECT_GT(colourCount(ready), KFewColours);
    EXPECT_NE(offered, ready) << "the microphone row changed";

    // The install log's report after the installation.
    const QString after =
        section(installLogWith(QStringLiteral("succeeded")), QStringLiteral("after install"));
    EXPECT_TRUE(after.contains(signedLine("com.halvenworks.Tavro"))) << after.toStdString();
    EXPECT_TRUE(after.contains(signedLine("com.halvenworks.tavro.remote-mic.driver"))) << after.toStdString();
    EXPECT_TRUE(after.contains(signedLine("VyAudioBroker"))) << after.toStdString();
    EXPECT_TRUE(after.contains(QStringLiteral("broker reachable=yes"))) << after.toStdString();
    EXPECT_TRUE(after.contains(QStringLiteral("inspect: state=0 "))) << after.toStdString();

    // ALSA knows "orvane" once, beside the person's own lines.
    const QString rc = TrayTest::readFile(TrayTest::home() + QStringLiteral("/.asoundrc"));
    EXPECT_TRUE(rc.startsWith(QString::fromUtf8(KPersonsLines))) << rc.toStdString();
    EXPECT_EQ(count(rc, QLatin1String(Tavro::alsa::KBlockBegin)), 1) << rc.toStdString();

    // "Get Started": the Guide plays over the status item and ends.
    const QRect window = wizardWindow();
    qsizetype clickedAt = 0;
    ASSERT_TRUE(tray.clickOverlay(window.topLeft() + getStarted.center().toPoint(), &clickedAt, &why))
        << why.toStdString() << "\n"
        << tray.trail();
    ASSERT_TRUE(tray.waitFor(QStringLiteral("ui +guide expose exposed=1"), clickedAt)) << tray.trail();
    ASSERT_TRUE(tray.waitFor(QStringLiteral("ui +guide [^\\n]*visible=0"), clickedAt, 20000)) << tray.trail();

    // The menu at the status item, in the Ready state: only then does it
    // show its card for connecting the tablet, which makes it this tall.
    const QRect icon = XDesk::waitWindow(QStringLiteral("\"Orvane Mirror\"\\)  2[0-4]x2[0-4]\\+"));
    ASSERT_TRUE(icon.isValid());
    const qsizetype beforeMenu = tray.log().size();
    ASSERT_EQ(tool({"xdotool", "mousemove", "--sync", QString::number(icon.center().x()),
                    QString::number(icon.center().y())}),
              0);
    ASSERT_EQ(tool({"xdotool", "click", "1"}), 0);
    ASSERT_TRUE(tray.waitFor(QStringLiteral("tray +menu up"), beforeMenu)) << tray.trail();
    static const QRegularExpression panelLine(
        QStringLiteral("menu panel (\\d+)x(\\d+)\\+(-?\\d+)\\+(-?\\d+)"));
    const QRegularExpressionMatch panel = panelLine.match(tray.log().mid(beforeMenu));
    ASSERT_TRUE(panel.hasMatch());
    const QRect menu(panel.captured(3).toInt(), panel.captured(4).toInt(), panel.captured(1).toInt(),
                     panel.captured(2).toInt());
    EXPECT_GE(menu.height(), 250) << "the menu shows the connect card of the Ready state";
    const QImage menuPicture = settledPicture(menu, QStringLiteral("menu"));
    EXPECT_GT(colourCount(menuPicture.copy(0, menu.height() / 4, menu.width(), menu.height() / 2)),
              KFewColours)
        << "the card is drawn";

    // The tablet streams its voice; arecord records Orvane Microphone. Its
    // set-up ends with an update request, as the tablet's does: until then
    // the engine holds every message but the set-up's.
    TabletClient client(5000);
    ASSERT_TRUE(client.connectTo(5901) && client.handshake() &&
                client.setEncodings(TabletClient::tabletEncodings()) && client.requestScreen(false))
        << client.error();
    const std::string wav = TrayTest::root().filePath(QStringLiteral("recorded.wav")).toStdString();
    ChildProgram arecord({"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "FLOAT_LE", "-r", "48000", "-c",
                          "1", "-d", "5", wav});
    TabletEnvelope offer, started;
    ASSERT_TRUE(client.sendEnvelope(TabletClient::KAudioHello, P::audioHello()) &&
                client.waitForEnvelope(TabletClient::KAudioOffer, &offer))
        << client.error();
    const uint32_t generation = offer.u32(0);
    ASSERT_TRUE(client.sendEnvelope(TabletClient::KAudioStart, P::audioStart(generation)) &&
                client.waitForEnvelope(TabletClient::KAudioStatus, &started))
        << client.error();
    // While it streams, the tablet reads what the engine sends (screen
    // updates, statuses), as a tablet does: a client that reads nothing
    // makes the engine's updates back up in the link, and the microphone's
    // frames behind them.
    std::atomic<bool> streaming{true};
    std::thread reader([&] {
        TabletClient::ServerMessage message;
        while (streaming.load() && client.readMessage(&message)) {
        }
    });
    struct Join {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Join() {
            flag = false;
            thread.join();
        }
    } join{streaming, reader};
    const auto start = std::chrono::steady_clock::now();
    std::vector<int64_t> lateMs(voice.packets.size(), 0);
    for (size_t i = 0; i < voice.packets.size(); ++i) {
        const auto due = start + std::chrono::milliseconds(10 * i);
        std::this_thread::sleep_until(due);
        lateMs[i] =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - due)
                .count();
        ASSERT_TRUE(
            client.sendEnvelope(TabletClient::KAudioFrame,
                                P::audioFrame(generation, uint32_t(i), uint64_t(i) * 480, voice.packets[i])))
            << client.error();
    }
    ASSERT_TRUE(client.sendEnvelope(TabletClient::KAudioStop, P::audioStop(generation, 0))) << client.error();
    // How well this process kept the tablet's pace: a tablet is another
    // device, which this machine's load does not slow, and a packet sent
    // late reaches the engine as a late network packet would.
    {
        int64_t worst = 0;
        int over = 0;
        for (int64_t late : lateMs) {
            worst = std::max(worst, late);
            over += late > 20;
        }
        std::printf("tablet pace: worst %lld ms late, %d of %zu packets over 20 ms late\n", (long long)worst,
                    over, lateMs.size());
    }
    ASSERT_EQ(arecord.waitExit(std::chrono::seconds(15)), 0) << arecord.standardError();
    streaming = false;
    const std::vector<float> out = wavSamples(wav);
    ASSERT_EQ(out.size(), 5u * 48000);

    // The voice's stretch in the recording, and in it every clean 50 ms
    // window (past the first 100 ms, the fade-in, and away from a dropout
    // that a machine too loaded to keep the stream's pace leaves: a run of
    // exact zeros), at its best lag: near the last one, or anywhere within
    // half a second after a dropout, when the reader has caught up again.
    const auto loud = [&](float s) { return std::fabs(s) > 0.01f; };
    const size_t onset = size_t(std::find_if(out.begin(), out.end(), loud) - out.begin());
    const size_t end = out.size() - size_t(std::find_if(out.rbegin(), out.rend(), loud) - out.rbegin());
    ASSERT_LT(onset, end) << "the recording is silent";
    std::vector<bool> dropout(out.size() + 1, false);
    for (size_t i = onset, run = 0; i < end; ++i) {
        run = out[i] == 0.0f ? run + 1 : 0;
        if (run == KDropoutRun)
            for (size_t j = i + 1 - KDropoutRun; j <= i; ++j)
                dropout[j] = true;
        else if (run > KDropoutRun)
            dropout[i] = true;
    }
    const std::vector<float>& ref = voice.reference;
    int64_t lag = int64_t(onset);
    int64_t reach = 9600;
    int checked = 0, skipped = 0;
    double lowest = 1;
    for (size_t s = onset + 4800; s + 2 * KWindow <= end; s += KWindow) {
        const size_t from = s - 480, to = std::min(end, s + KWindow + 480);
        if (std::find(dropout.begin() + ptrdiff_t(from), dropout.begin() + ptrdiff_t(to), true) !=
            dropout.begin() + ptrdiff_t(to)) {
            ++skipped;
            reach = 24000;
            continue;
        }
        double best = -2;
        int64_t bestLag = lag;
        for (int64_t l = lag - reach; l <= lag + reach; ++l) {
            if (int64_t(s) - l < 0 || int64_t(s) - l + KWindow > int64_t(ref.size())) continue;
            const double c = correlation(out, ref, s, l, KWindow);
            if (c > best) {
                best = c;
                bestLag = l;
            }
        }
        if (best < -1) break;  // past the reference's end
        reach = 480;
        lag = bestLag;
        ++checked;
        EXPECT_GT(best, KFloor) << "window at recorded sample " << s << ", lag " << bestLag;
        lowest = std::min(lowest, best);
    }
    EXPECT_GE(checked, 30) << "clean windows compared (" << skipped << " beside dropouts)";
    // The engine's last audio health report, beside the tablet's pace, for a
    // run that failed.
    const QString trayLog = tray.log();
    const qsizetype health = trayLog.lastIndexOf(QStringLiteral("AUDIO_HEALTH "));
    if (health >= 0)
        std::printf("%s\n",
                    qPrintable(trayLog.mid(health, trayLog.indexOf(QLatin1Char('\n'), health) - health)));
    std::printf(
        "voice through arecord: %d clean windows of 50 ms (%d beside dropouts), lowest correlation %.4f\n",
        checked, skipped, lowest);

    EXPECT_EQ(tray.quit(), 0);
}

TEST_F(OutOfTheBoxX, ChangedProgramsAreRefusedAndTheWizardRepairs) {
    if (!qEnvironmentVariableIsSet(KPrivately)) return rerunPrivately();
    QString why;
    ASSERT_TRUE(startDesktop(&why)) << why.toStdString();
    // A copy of the bundle keeps its signature.
    const QString copy = TrayTest::root().filePath(QStringLiteral("Copy/Orvane Mirror.app"));
    QDir().mkpath(QFileInfo(copy).absolutePath());
    ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {"-a", QStringLiteral(TAVRO_BUNDLE_DIR), copy}), 0);
    {
        PersonsTray tray(copy);
        QImage offered, ready;
        const QRectF getStarted = installFromTheWizard(tray, 0, QStringLiteral("first"), &offered, &ready);
        ASSERT_FALSE(getStarted.isEmpty());
        qsizetype clickedAt = 0;
        ASSERT_TRUE(
            tray.clickOverlay(wizardWindow().topLeft() + getStarted.center().toPoint(), &clickedAt, &why))
            << why.toStdString();
        ASSERT_TRUE(tray.waitFor(QStringLiteral("ui +guide watching"), clickedAt)) << tray.trail();
        EXPECT_EQ(tray.quit(), 0);
    }

    // TavroServer with one byte more: the broker refuses it.
    {
        QFile server(copy + QStringLiteral("/Contents/MacOS/TavroServer"));
        ASSERT_TRUE(server.open(QIODevice::Append));
        server.write("", 1);
    }
    {
        PersonsTray tray(copy);
        // The engine's audio report carries the broker's answer (base64).
        const QString denied =
            QString::fromLatin1(QByteArray("audio broker denied: (os/kern) no access").toBase64());
        ASSERT_TRUE(tray.waitFor(QStringLiteral("AUDIO_STATE [^\\n]*") + QRegularExpression::escape(denied)))
            << tray.trail();
        ASSERT_TRUE(tray.waitFor(QStringLiteral(
            "audio +the audio broker refused the engine; confirming before asking for a repair")))
            << tray.trail();
        ASSERT_TRUE(tray.waitFor(QStringLiteral("audio +engine refused by the audio broker")))
            << tray.trail();
        EXPECT_EQ(tray.quit(), 0);
    }

    // The installed broker with one byte more (a running program cannot be
    // written: stopped, changed, started again through the system's tools).
    const QString launchctl = QStringLiteral(TOOL_BIN "/launchctl");
    const QString broker =
        defaultWorld() + QStringLiteral("/root/Library/Application Support/Orvane Mirror/VyAudioBroker");
    ASSERT_EQ(QProcess::execute(launchctl, {"bootout", "system/com.halvenworks.tavro.audio"}), 0);
    {
        QFile file(broker);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("", 1);
    }
    ASSERT_EQ(QProcess::execute(launchctl, {"bootstrap", "system",
                                            "/Library/LaunchDaemons/com.halvenworks.tavro.audio.plist"}),
              0);
    // The repair's installer pauses 3 s after its first step, before it puts
    // the files in place: its "before install" report, which runs beside it,
    // reads the changed broker however loaded the machine is.
    TrayTest::writeFile(defaultWorld() + QStringLiteral("/install.json"),
                        "{\"hangAt\": \"configuring-files\", \"hangMs\": 3000}\n");
    const QString previous = lastInstallLogName();
    PersonsTray tray(QStringLiteral(TAVRO_BUNDLE_DIR));
    ASSERT_TRUE(tray.waitFor(QStringLiteral("audio +engine refused by the audio broker"))) << tray.trail();
    // The wizard's repair: the tray found the broker not answering it and
    // came back to the microphone step.
    QImage offered, ready;
    const QRectF getStarted = installFromTheWizard(tray, 0, QStringLiteral("repair"), &offered, &ready);
    ASSERT_FALSE(getStarted.isEmpty());
    const QString log = installLogWith(QStringLiteral("succeeded"), previous);
    const QString before = section(log, QStringLiteral("before install"));
    const qsizetype at = before.indexOf(broker + QLatin1Char('\n'));
    ASSERT_GE(at, 0) << before.toStdString();
    EXPECT_TRUE(before.mid(at, 400).contains(QStringLiteral("valid=NO (-67061)"))) << before.toStdString();
    const QString after = section(log, QStringLiteral("after install"));
    EXPECT_TRUE(after.contains(signedLine("VyAudioBroker"))) << after.toStdString();
    EXPECT_TRUE(after.contains(QStringLiteral("broker reachable=yes"))) << after.toStdString();
    const QString rc = TrayTest::readFile(TrayTest::home() + QStringLiteral("/.asoundrc"));
    EXPECT_TRUE(rc.startsWith(QString::fromUtf8(KPersonsLines))) << rc.toStdString();
    EXPECT_EQ(count(rc, QLatin1String(Tavro::alsa::KBlockBegin)), 1) << rc.toStdString();
    EXPECT_EQ(tray.quit(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    // The default world: no TAVRO_SIM_DIR, the world under the private
    // XDG_RUNTIME_DIR.
    qunsetenv("TAVRO_SIM_DIR");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
