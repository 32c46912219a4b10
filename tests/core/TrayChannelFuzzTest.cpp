// Seeded random traffic on the engine's end of the tray channel, against a
// test tray. Commands: every command the tray sends, whole or mutated, with
// random bytes, over-long lines and "\r\n" ends, written in random pieces;
// after each burst a resume request with a number of its own must be
// answered, and every line the engine wrote is a line of the protocol.
// Beams: client debug beams of random sizes around the beam bound (some of
// them with two-byte characters) while the tray reads nothing: the
// channel's unsent output never passes its bound, the beams that reach the
// tray are whole, in order, among those sent and within the bound, and the
// status line sent after them always arrives.
#include "engine/core/Server.h"
#include "engine/core/TrayChannel.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/TestTray.h"
#include "tests/support/FreePort.h"
#include "tests/support/FuzzSeed.h"

#include <QMetaObject>

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using testing::FuzzRandom;
using testing::FuzzRun;
using testing::spinUntil;
using testing::TestTray;
using Bytes = FuzzRandom::Bytes;

// Every command of the tray, with arguments where it takes them.
const char* const KCommands[] = {
    "STOP",
    "DISPLAY 1 800 600 1 0 200 5 b3JpZ2lu",
    "DISPLAY 0 905 676 1 1",
    "DISPLAY_QUERY",
    "DISCONNECT",
    "RESUME_VELMO 5",
    "STREAM_READY 1 2",
    "AUDIO_QUERY",
    "USB_QUERY",
    "REMOTE_MIC_POLICY 1",
    "REMOTE_MIC_ECHO_CANCEL 0",
    "BACKLIGHT 50",
    "WARMTH 20",
    "CAPTURE_DISPLAY 0",
    "CAPTURE_DISPLAY Built-in Display",
    "CAPTURE_RESIZE 800 600",
    "SETUP_CAP",
    "SETUP_RETRY_CAP",
    "SETUP_INPUT",
    "SETUP_NETWORK",
    "SETUP_DIRECT",
};

// The first word of every line the engine writes to the tray.
const char* const KLineKinds[] = {
    "STARTED\t",     "PORT_CONFLICT ", "CAP_GRANTED",       "CAP_NEEDED",     "CAP_WAITING",
    "INPUT_GRANTED", "INPUT_NEEDED",   "INPUT_WAITING",     "NETWORK_DONE",   "BEACON_IP ",
    "CLIENT_",       "STREAM_ARM ",    "RESUME_RESULT ",    "DISPLAY_STATE ", "PRESENCE_SNAPSHOT ",
    "USB_STATE ",    "AUDIO_STATE ",   "BEACON_SUPPORTED ",
};

bool knownKind(const std::string& line) {
    return std::any_of(std::begin(KLineKinds), std::end(KLineKinds),
                       [&](const char* kind) { return line.rfind(kind, 0) == 0; });
}

class TrayChannelFuzz : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensureApplication(); }

    void SetUp() override {
        server = std::make_unique<Server>(testing::freeServerPort());
        TraySystemCalls calls;
        calls.requestStop = [] {};
        calls.capturePreflight = [] { return false; };
        calls.setDefaultInputPolicy = [](int) {};
        calls.probeDirectCapture = [] {};
        TrayEngineState state;
        state.server = server.get();
        state.capturePermission = &permission;
        state.serverStarted = &serverStarted;
        state.permissionPoll = &permissionPoll;
        state.port = server->port();
        channel = std::make_unique<TrayChannel>(state, calls);
        ASSERT_TRUE(channel->connectToTray(tray.name()));
        ASSERT_TRUE(tray.accept());
        channel->setAudioTimerIntervals(3600 * 1000, 3600 * 1000);
        channel->startStatus(true);
        ASSERT_FALSE(tray.nextStarting("PRESENCE_SNAPSHOT ").empty());
    }
    void TearDown() override {
        channel.reset();
        server.reset();
    }

    // One line of a burst: a command, mutated or not, random bytes, or a
    // line past the bound; without its line end.
    Bytes commandLine(FuzzRandom& r) {
        const uint32_t kind = r.below(100);
        if (kind < 3) return Bytes(size_t(TrayChannel::KMaxLineBytes) + 1 + r.below(4096), uint8_t('D'));
        if (kind < 13) return r.bytes(r.below(64));
        const char* command = r.pick(KCommands);
        Bytes line(command, command + std::char_traits<char>::length(command));
        if (kind < 60) {
            for (int i = 0, n = 1 + int(r.below(3)); i < n; ++i)
                r.mutate(line);
        }
        // The engine takes each line up to its "\n".
        std::replace(line.begin(), line.end(), uint8_t('\n'), uint8_t(' '));
        if (r.chance(10)) line.push_back('\r');
        return line;
    }

    TestTray tray;
    std::unique_ptr<Server> server;
    std::unique_ptr<TrayChannel> channel;
    bool permission = false;
    bool serverStarted = false;
    QTimer permissionPoll;
};

TEST_F(TrayChannelFuzz, CommandBurstsAreAnsweredInOrder) {
    FuzzRun run("tray channel commands", 2.0);
    FuzzRandom r(run.seed());
    while (run.next()) {
        Bytes stream;
        for (int i = 0, n = 1 + int(r.below(12)); i < n; ++i) {
            const Bytes line = commandLine(r);
            stream.insert(stream.end(), line.begin(), line.end());
            stream.push_back('\n');
        }
        const uint64_t marker = 1'000'000 + run.index();
        const std::string sentinel = "RESUME_VELMO " + std::to_string(marker) + "\n";
        stream.insert(stream.end(), sentinel.begin(), sentinel.end());
        // In pieces of random sizes, the engine's loop running between them.
        for (size_t at = 0; at < stream.size();) {
            const size_t piece = std::min(stream.size() - at, size_t(1 + r.below(r.chance(50) ? 16 : 70000)));
            tray.write(QByteArray(reinterpret_cast<const char*>(stream.data() + at), qsizetype(piece)));
            at += piece;
            if (r.chance(30)) QCoreApplication::processEvents();
        }
        const std::string answer = "RESUME_RESULT " + std::to_string(marker) + " 0";
        for (;;) {
            const std::string line = tray.next(5000);
            ASSERT_FALSE(line.empty()) << "no answer to the burst's resume request; " << run.where();
            ASSERT_TRUE(knownKind(line)) << line.substr(0, 80) << "; " << run.where();
            if (line == answer) break;
        }
    }
}

TEST_F(TrayChannelFuzz, BeamsWhileTheTrayReadsNothingStayBoundedAndWhole) {
    FuzzRun run("tray channel beams", 2.0);
    FuzzRandom r(run.seed());
    const qsizetype bound = TrayChannel::KMaxBeamBytes;
    while (run.next()) {
        tray.holdReading(true);
        std::vector<QString> sent;
        for (int i = 0, n = 1 + int(r.below(6)); i < n; ++i) {
            const uint32_t kind = r.below(10);
            qsizetype size = 0;
            if (kind < 4) {
                size = qsizetype(r.below(512));
            } else if (kind < 7) {
                size = bound - 8 + qsizetype(r.below(17));
            } else {
                size = qsizetype(r.below(uint32_t(bound) + 1024));
            }
            // Two-byte characters: a text within the bound in characters
            // may be past it in bytes.
            const QChar fill = r.chance(30) ? QChar(0x00E9) : QChar(char16_t('a' + r.below(26)));
            sent.push_back(QString(size, fill) + QString::number(i));
        }
        std::thread session([&] {
            for (const QString& beam : sent)
                emit server->clientDebugBeamReceived(beam);
        });
        session.join();
        bool delivered = false;
        QMetaObject::invokeMethod(
            channel.get(), [&] { delivered = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(spinUntil([&] { return delivered; }));
        ASSERT_LE(channel->socket()->bytesToWrite(), TrayChannel::KMaxOutputBytes) << run.where();
        emit server->disconnected();

        tray.holdReading(false);
        size_t next = 0;
        for (;;) {
            const std::string line = tray.next(5000);
            ASSERT_FALSE(line.empty()) << "the line after the beams did not arrive; " << run.where();
            if (line == "CLIENT_DISCONNECTED 0") break;
            ASSERT_EQ(line.rfind("CLIENT_DEBUG_BEAM ", 0), 0u) << line.substr(0, 80) << "; " << run.where();
            const QByteArray text = QByteArray::fromBase64(QByteArray::fromStdString(line.substr(18)));
            ASSERT_LE(text.size(), bound) << run.where();
            const QString beam = QString::fromUtf8(text);
            while (next < sent.size() && sent[next] != beam)
                ++next;
            ASSERT_LT(next, sent.size()) << "a beam that was not sent, or out of order; " << run.where();
            ++next;
        }
    }
}

}  // namespace
}  // namespace Tavro
