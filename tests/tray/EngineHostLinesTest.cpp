// The tray's reading of the engine's status lines: a table over every line
// kind and its edge cases, written by hand, and a contract check of both
// ends: lines made by the engine's own writers (its status lines and its
// tray channel, linked in) read back into the values that went in.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "engine/core/StatusLines.h"
#include "engine/core/TrayChannel.h"
#include "engine/link/UsbStatus.h"
#include "shared/DisplayCodec.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/shell/host/EngineHost.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaMethod>
#include <QSignalSpy>

#include <map>

namespace {

using Args = QVariantList;

// Base64 has no blanks, so a text of several words still fills one field of a blank-separated
// line: "busy" becomes YnVzeQ==.
QString b64(const QString& text) {
    return QString::fromLatin1(text.toUtf8().toBase64());
}

// One spy per status signal of the host, by name.
class Spies {
public:
    // Walks the host's meta-object, so a new signal gets a spy without a change here. methodOffset
    // skips the signals inherited from QObject. Since emplace keeps the first entry for a name,
    // overloads of one signal would share the first one's spy.
    explicit Spies(EngineHost* host) {
        const QMetaObject* meta = host->metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() != QMetaMethod::Signal) continue;
            mSpies.emplace(method.name(), std::make_unique<QSignalSpy>(host, method));
        }
    }
    // The one signal emitted since the last call ("" when none) and its
    // arguments; more than one fails the caller's comparison.
    QString take(Args* args) {
        // A name is added per emission, so a signal sent twice gives "usbState,usbState" and fails
        // a comparison with the single name. With several calls args holds the last one; with none
        // it is left as it was.
        QStringList names;
        for (auto& [name, spy] : mSpies) {
            for (const QList<QVariant>& call : *spy) {
                names << QString::fromLatin1(name);
                *args = call;
            }
            // Clearing makes each take start from nothing, which lets one host serve several
            // checks in a row.
            spy->clear();
        }
        return names.join(',');
    }

    // The name must be one of the host's own signals: at() throws for an unknown one.
    QSignalSpy& spy(const char* name) { return *mSpies.at(name); }

private:
    // Ordered by name, so the joined text from take follows the alphabet, not the order of
    // emission.
    std::map<QByteArray, std::unique_ptr<QSignalSpy>> mSpies;
};

// The keyword and 20 values, the full set the tray reads. A "-" stands for an empty text.
const QString KIdleAudio = QStringLiteral("AUDIO_STATE 0 0 0 0 0 0 0 0 0 - 0 0 0 0 0 0 0 0 - -1");

// Builds the 20 arguments of audioState in the signal's order, with the values no test varies
// fixed at false or zero. The line has the reason before the reader count, while the signal has
// the count first.
Args audioArgs(bool available, int readers, const QString& reason, int runtimeState, const QString& detail,
               int fault) {
    return {available, false,        0,  0ull, 0ull, 0ull, 0ull, 0ull, 0,      readers,
            reason,    runtimeState, 0u, 0u,   0,    0u,   0u,   0ull, detail, fault};
}

}  // namespace

// Feeds lines straight into hosts that are never started, so no engine process takes part. The
// engine's side is either a literal line or the output of its linked-in writers.
class EngineHostLinesTest : public QObject {
    Q_OBJECT

    QString mLog;

private slots:
    // Runs once before the other tests, so they all write to the one log that mLog names.
    void initTestCase() { mLog = TrayTest::startLog(TrayTest::root().path()); }

    // An empty signal name means the line must emit nothing. The numbers in the usb and presence
    // row names count the words of the line with its keyword, while "display four" and "display
    // five" count the values after it.
    void lineKinds_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("signal");
        QTest::addColumn<Args>("args");
        const Args none;
        // Fields are split at tabs. The signal swaps the last two: "mac" comes before the flag,
        // which is fourth on the line.
        QTest::newRow("started") << "STARTED\t127.0.0.1\t5901\tstudio\t1\tmac"
                                 << "started" << Args{"127.0.0.1", 5901, "studio", "mac", true};
        // A field past the fifth is ignored, while a line with one too few, as in the next row,
        // emits nothing.
        QTest::newRow("started extra") << "STARTED\t10.0.0.2\t6001\th\t0\tmac\tmore"
                                       << "started" << Args{"10.0.0.2", 6001, "h", "mac", false};
        QTest::newRow("started four") << "STARTED\t127.0.0.1\t5901\tstudio\t1"
                                      << "" << none;
        QTest::newRow("beacon ip") << "BEACON_IP 192.168.1.4"
                                   << "beaconIP" << Args{"192.168.1.4"};
        // Any number but zero would be a poor guess from one row, but 2 does read as true, and a
        // word that is no number reads as false.
        QTest::newRow("beacon 2") << "BEACON_SUPPORTED 2"
                                  << "beaconSupportedChanged" << Args{true};
        QTest::newRow("beacon word") << "BEACON_SUPPORTED yes"
                                     << "beaconSupportedChanged" << Args{false};
        QTest::newRow("connected") << "CLIENT_CONNECTED 2"
                                   << "clientCountChanged" << Args{2};
        QTest::newRow("disconnected") << "CLIENT_DISCONNECTED 0"
                                      << "clientCountChanged" << Args{0};
        QTest::newRow("backlight") << "CLIENT_BACKLIGHT 40"
                                   << "clientBacklight" << Args{40};
        // 4294967296 is 2^32, one more than 32 bits can hold, and reads as 0.
        QTest::newRow("warmth wide") << "CLIENT_WARMTH 4294967296"
                                     << "clientWarmth" << Args{0};
        QTest::newRow("portrait") << "CLIENT_ORIENTATION 1"
                                  << "clientOrientation" << Args{true};
        QTest::newRow("beam") << "CLIENT_DEBUG_BEAM " + b64("héllo beam") << "clientDebugBeam"
                              << Args{"héllo beam"};
        // The signal name is derived from the keyword: CAP_NEEDED becomes cap_needed, the bar is
        // at 3, and "cap" + "N" + "eeded" gives capNeeded.
        for (const char* keyword : {"CAP_NEEDED", "CAP_WAITING", "CAP_GRANTED", "INPUT_NEEDED",
                                    "INPUT_WAITING", "INPUT_GRANTED", "NETWORK_DONE"}) {
            QString name = QString::fromLatin1(keyword).toLower();
            const qsizetype bar = name.indexOf('_');
            name = name.left(bar) + name.mid(bar + 1, 1).toUpper() + name.mid(bar + 2);
            QTest::newRow(keyword) << keyword << name << none;
        }
        // Keywords without values must match exactly: neither another case nor a trailing blank is
        // accepted.
        QTest::newRow("lower keyword") << "cap_granted"
                                       << "" << none;
        QTest::newRow("keyword blank") << "CAP_GRANTED "
                                       << "" << none;
        QTest::newRow("port conflict") << "PORT_CONFLICT 5901"
                                       << "portConflict" << Args{5901};
        QTest::newRow("display four") << "DISPLAY_STATE 1 800 600 1"
                                      << "" << none;
        // Five values are the least a display line needs. With just those, the remaining arguments
        // take defaults, such as -1 for the sixth and outcome 3 with an empty reason.
        QTest::newRow("display five")
            << "DISPLAY_STATE 1 800 600 1 0"
            << "displayState" << Args{true, 800, 600, true, false, -1, 0, false, false, 0ull, true, 3, ""};
        // Twelve values without an outcome: the host supplies outcome 2 and "mirror-held" itself.
        // The sixth value, 7, appears in none of the arguments.
        QTest::newRow("display derived")
            << "DISPLAY_STATE 1 800 600 1 0 7 0 200 0 1 12 0"
            << "displayState"
            << Args{true, 800, 600, true, false, 0, 200, false, true, 12ull, false, 2, "mirror-held"};
        // The first value has to be 1; this line is long enough but starts with 2. The next row
        // has the right start and is one word short.
        QTest::newRow("presence v2") << "PRESENCE_SNAPSHOT 2 1 0 0 5 1 3 9 0 -"
                                     << "" << none;
        QTest::newRow("presence 10") << "PRESENCE_SNAPSHOT 1 1 0 0 5 1 3 9 0"
                                     << "" << none;
        QTest::newRow("presence 11") << "PRESENCE_SNAPSHOT 1 1 0 1 5 1 3 9 0 -"
                                     << "presenceSnapshot"
                                     << Args{true, false, true, 5ull, true, 3, 9ull, 0, false, false, false};
        // The id is the largest unsigned 64-bit number, which a signed reading would lose. The
        // comma-separated group is not passed on, and the three values after it become the last
        // three arguments, which are false when missing.
        QTest::newRow("presence 14")
            << "PRESENCE_SNAPSHOT 1 0 1 0 18446744073709551615 0 4 2 1 7,1,0,0,2,1,3 1 0 1"
            << "presenceSnapshot"
            << Args{false, true, false, 18446744073709551615ull, false, 4, 2ull, 1, true, false, true};
        QTest::newRow("arm") << "STREAM_ARM 7 3"
                             << "streamArm" << Args{7ull, 3ull};
        // Here an extra value voids the line, unlike STARTED, USB_STATE and AUDIO_STATE, where it
        // is ignored.
        QTest::newRow("arm three") << "STREAM_ARM 7 3 1"
                                   << "" << none;
        QTest::newRow("resume") << "RESUME_RESULT 5 1"
                                << "resumeResult" << Args{5ull, true};
        QTest::newRow("resume short") << "RESUME_RESULT 5"
                                      << "" << none;
        QTest::newRow("usb 7") << "USB_STATE 3 0 0 1 2 -"
                               << "" << none;
        QTest::newRow("usb 8") << "USB_STATE 3 2 1 1 2 - " + b64("busy") << "usbState"
                               << Args{3, 2, true, "busy", "", ""};
        // The ninth word reaches no argument; the tenth, in the next row, becomes the last one.
        QTest::newRow("usb 9") << "USB_STATE 3 2 0 1 2 - " + b64("busy") + " " + b64("x") << "usbState"
                               << Args{3, 2, false, "busy", "", ""};
        QTest::newRow("usb 10") << "USB_STATE 8 4 0 1 2 - - - " + b64("Photos") << "usbState"
                                << Args{8, 4, false, "", "", "Photos"};
        QTest::newRow("audio 10") << "AUDIO_STATE 1 0 0 0 0 0 0 0 0"
                                  << "" << none;
        QTest::newRow("audio idle") << KIdleAudio << "audioState" << audioArgs(false, 0, "", 0, "", -1);
        // The line ends before the full 20 values, so the reason and the reader count are taken
        // but the 5s after them are not: the runtime state stays 0 and the fault -1.
        QTest::newRow("audio 12") << "AUDIO_STATE 1 0 0 0 0 0 0 0 0 " + b64("ok") + " 2 5 5 5"
                                  << "audioState" << audioArgs(true, 2, "ok", 0, "", -1);
        QTest::newRow("audio 21") << "AUDIO_STATE 1 0 0 0 0 0 0 0 0 - 1 6 0 0 0 0 0 0 " + b64("d") + " 7"
                                  << "audioState" << audioArgs(true, 1, "", 6, "d", 7);
        // Thirteen more values after the full set change nothing, so the engine can append fields
        // without upsetting the tray.
        QTest::newRow("audio echo tail") << KIdleAudio + " 1 1 0 12 40 0 0 0 0 0 0 0 0"
                                         << "audioState" << audioArgs(false, 0, "", 0, "", -1);
        QTest::newRow("unknown") << "HELLO 1"
                                 << "" << none;
        QTest::newRow("empty") << ""
                               << "" << none;
    }

    void lineKinds() {
        QFETCH(QString, line);
        QFETCH(QString, signal);
        QFETCH(Args, args);
        // A new host for each row, so no state carries over from the line before.
        EngineHost host;
        Spies spies(&host);
        host.handleLine(line);
        // A beam is shown from the event loop, after the line's reading.
        QCoreApplication::sendPostedEvents(&host);
        Args got;
        QCOMPARE(spies.take(&got), signal);
        // With no signal expected, got was never filled and there is nothing to compare.
        if (!signal.isEmpty()) QCOMPARE(got, args);
    }

    // Only the two malformed forms are reported, each with the line.
    void malformedLinesAreLogged() {
        EngineHost host;
        host.handleLine(QStringLiteral("STARTED\t127.0.0.1\t5901\tstudio\t1"));
        host.handleLine(QStringLiteral("PRESENCE_SNAPSHOT 2 1 0 0 5 1 3 9 0 -"));
        const QString log = TrayTest::logText(mLog);
        QVERIFY(
            log.contains(" W engine     [tray] malformed STARTED line: STARTED\t127.0.0.1\t5901\tstudio\t1"));
        QVERIFY(
            log.contains("[tray] malformed PRESENCE_SNAPSHOT line: PRESENCE_SNAPSHOT 2 1 0 0 5 1 3 9 0 -"));
    }

    // Diagnostic lines on the channel reach the store, or nothing without
    // one; the client count and the port-conflict mark are the only state.
    void diagnosticLinesAndState() {
        // The store is attached only after the first line, so the count of 1 below shows that
        // "dropped" was not kept for later. handleLine and inject both take diagnostic lines.
        EngineHost host;
        host.handleLine(QStringLiteral("DEBUG_EVENT:dropped|1|0|0"));
        DebugStore store;
        host.debugStore = &store;
        host.inject(QStringLiteral("DEBUG_EVENT:snap|1|0|0"));
        host.inject(QStringLiteral("DISPLAY_TRACE:1|2|server|req|origin="));
        QCOMPARE(store.eventCount(), 1);
        QCOMPARE(store.sourceFn(), QStringLiteral("snap"));
        QCOMPARE(store.displayTraceLines().size(), 1);
        // Only the end is compared: the fields 2, server and req come out as "#2  server/req".
        QVERIFY(store.displayTraceLines().constFirst().endsWith(QLatin1String("  #2  server/req  origin=")));
    }

    // The engine's writers, read back by the tray.
    void engineStatusLines() {
        // One host and one set of spies serve all four lines, as each take clears what the line
        // before it emitted.
        EngineHost host;
        Spies spies(&host);
        Args got;

        Tavro::UsbStatus usb;
        usb.stage = Tavro::UsbStage(3);
        usb.fault = Tavro::UsbFault(2);
        usb.blocker = "photo-agent";
        usb.blockerName = "Photos ✓";
        host.handleLine(Tavro::usbStateLine(usb));
        QCOMPARE(spies.take(&got), QStringLiteral("usbState"));
        QCOMPARE(got[0].toInt(), 3);
        QCOMPARE(got[1].toInt(), 2);
        QCOMPARE(got[2].toBool(), false);
        // The test sets no message: the writer looks it up from the fault, and the tray must
        // receive that same text.
        QCOMPARE(got[3].toString(), QString::fromUtf8(Tavro::usbFaultMessage(usb.fault)));
        QCOMPARE(got[4].toString(), QStringLiteral("photo-agent"));
        QCOMPARE(got[5].toString(), QStringLiteral("Photos ✓"));

        // The engine's 33 fields: the tray reads the first 20 only.
        const QString audio = Tavro::audioStateLine(nullptr, false);
        // 33 values and the keyword make 34 words.
        QCOMPARE(audio.split(' ').size(), 34);
        host.handleLine(audio);
        QCOMPARE(spies.take(&got), QStringLiteral("audioState"));
        QCOMPARE(got, audioArgs(false, 0, "", 0, "", -1));

        Tavro::DisplayIntent intent;
        intent.enabled = true;
        // The intent asks for a mirror but the status below says there is none, and the signal's
        // fifth argument follows the status. Size and scale come from the status too: 1584 by 1184
        // at 150, not the intent's defaults.
        intent.mirror = true;
        Tavro::DisplayStatus status;
        status.revision = 41;
        status.settled = true;
        status.outcome = 4;
        status.outcomeReason = "lid closed ✓";
        status.enabled = true;
        status.width = 1584;
        status.height = 1184;
        status.hidpi = true;
        status.mirror = false;
        status.scale = 150;
        status.standin = true;
        host.handleLine(Tavro::displayStateLine(intent, status));
        QCOMPARE(spies.take(&got), QStringLiteral("displayState"));
        QCOMPARE(got,
                 (Args{true, 1584, 1184, true, false, 0, 150, true, true, 41ull, true, 4, "lid closed ✓"}));

        // An empty registry gives false and zero throughout, so the 3 and the 9 can only have come
        // from the display status.
        Tavro::SessionPresenceRegistry presence;
        Tavro::DisplayStatus display;
        display.outcome = 3;
        display.epoch = 9;
        host.handleLine(Tavro::presenceStateLine(presence, 0, display));
        QCOMPARE(spies.take(&got), QStringLiteral("presenceSnapshot"));
        QCOMPARE(got, (Args{false, false, false, 0ull, false, 3, 9ull, 0, false, false, false}));
    }

    // The tray's commands through the engine's own tray channel, and its
    // answers back into the host's signals.
    void engineChannelAnswers() {
        // The test's server takes the tray's place: the engine's channel connects to it, and what
        // arrives is passed to a host by hand.
        QLocalServer tray;
        QVERIFY(tray.listen(TrayTest::root().path() + "/run/lines-test.sock"));
        Tavro::TrayChannel channel(Tavro::TrayEngineState{}, Tavro::TraySystemCalls{});
        QVERIFY(channel.connectToTray(tray.fullServerName()));
        // The event loop is not running yet, so the connection has to be waited for before
        // nextPendingConnection can return it.
        QVERIFY(tray.waitForNewConnection(2000));
        QLocalSocket* engineEnd = tray.nextPendingConnection();
        EngineHost host;
        Spies spies(&host);
        // One readyRead can bring several lines or part of one, so the loop takes the complete
        // lines and leaves the rest buffered. With the host as context, the connection ends when
        // the host is destroyed, which happens before the server and its socket go.
        connect(engineEnd, &QLocalSocket::readyRead, &host, [engineEnd, &host] {
            while (engineEnd->canReadLine())
                host.handleLine(QString::fromUtf8(engineEnd->readLine().trimmed()));
        });
        // Intervals far longer than the test keep timed audio lines from adding to the counts of
        // exactly one below.
        channel.setAudioTimerIntervals(3600 * 1000, 3600 * 1000);
        channel.startStatus(true);
        // Starting the status sends an audio line unasked; waiting for it here keeps it from
        // passing as the answer to AUDIO_QUERY.
        QTRY_COMPARE(spies.spy("audioState").size(), 1);
        Args got;

        const struct {
            const char* command;
            const char* signal;
        } KCases[] = {{"AUDIO_QUERY", "audioState"},
                      {"USB_QUERY", "usbState"},
                      {"RESUME_VELMO 5", "resumeResult"},
                      {"SETUP_INPUT", "inputGranted"}};
        for (const auto& c : KCases) {
            // Called only to empty the spies, so that the count below belongs to this command
            // alone.
            spies.take(&got);
            engineEnd->write(QByteArray(c.command) + '\n');
            engineEnd->flush();
            QTRY_COMPARE(spies.spy(c.signal).size(), 1);
            if (qstrcmp(c.signal, "resumeResult") == 0) QCOMPARE(spies.spy(c.signal)[0], (Args{5ull, false}));
        }
    }

    // DISPLAY from the tray's encoder into the engine's parser, both
    // through the shared codec.
    void displayIntentRoundTrip() {
        Tavro::DisplayIntent intent;
        intent.sequence = 7;
        // The defaults written out: disabled, 905 by 676, scale 200, then the sequence number just
        // set and "-" for the empty origin.
        QCOMPARE(Tavro::encodeDisplayIntent(intent), QStringLiteral("DISPLAY 0 905 676 1 1 200 7 -"));
        intent.enabled = true;
        intent.width = 1584;
        intent.height = 1184;
        // A letter outside ASCII shows that the origin's encoding survives both directions.
        intent.origin = "ü";
        Tavro::DisplayIntent read;
        QVERIFY(Tavro::decodeDisplayIntent(Tavro::encodeDisplayIntent(intent), read));
        QCOMPARE(read, intent);
        // A refused line returns false, and the scale read before it is still 200 afterwards.
        QVERIFY(!Tavro::decodeDisplayIntent(QStringLiteral("DISPLAY 1 0 600 1 1"), read));
        QCOMPARE(read.scale, 200);
    }
};

// The moc include has to follow, because a Q_OBJECT class defined in a .cpp file needs its
// generated code in the same translation unit.
TRAY_TEST_MAIN(EngineHostLinesTest)
#include "EngineHostLinesTest.moc"
