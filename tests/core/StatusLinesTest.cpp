// The tray's state lines field by field: exact golden lines for the display,
// presence, USB, audio-state and audio-health lines, including the fixed
// lines of an engine without a USB listener or a remote microphone.
#include "engine/core/StatusLines.h"
#include "engine/link/UsbLinkListener.h"
#include "tests/support/RecordingAudioSink.h"

#include <QByteArray>
#include <QStringList>

#include <gtest/gtest.h>
#include <string>

namespace Tavro {
namespace {

// Checks the text lines built for the tray by filling status structs by hand and comparing the
// result with an exact string, or with one entry after a split at spaces. Entry 0 of such a split
// is the line's tag, so an index equals the field's number. Reasons, serials and names travel as
// base64, with "-" for an empty one, so "Blocker App" cannot shift the fields after it. The audio
// tests feed the builder through FakeMic or a real RemoteMicEngine. Building a health line also
// resets some of that engine's figures, so the order of those calls matters.
std::string str(const QString& text) {
    return text.toStdString();
}

// ---- DISPLAY_STATE ---------------------------------------------------------

DisplayStatus richStatus() {
    DisplayStatus s;
    s.revision = 12;
    s.settled = true;
    s.outcome = 3;
    s.epoch = 4;
    s.outcomeReason = "held?>";  // URL-safe alphabet: "-" where standard base64 has "+"
    s.enabled = true;
    s.width = 1280;
    s.height = 800;
    s.hidpi = true;
    s.mirror = false;
    s.scale = 200;
    s.virtualId = 77;
    s.targetId = 1;
    s.generation = 9;
    // The largest 64-bit value: it survives only if the field is formatted as unsigned, since a
    // signed conversion would print -1.
    s.topologySignature = 18446744073709551615ull;
    s.physicalCount = 1;
    s.activeCount = 2;
    s.virtualHz = 60;
    // Carries a third decimal on purpose: the line rounds rates to two, so 59.951 becomes 59.95
    // and a plain 60 becomes 60.00.
    s.targetHz = 59.951;
    s.targetIdentity = "LG-27";
    s.held = "sleep";
    s.standin = false;
    return s;
}

// The golden string fixes the order, which differs from the struct's: scale 200 stands at field 8,
// the revision 12 only at 11, and the outcome, reason and epoch close the line as 3, the encoded
// text and 4.
TEST(DisplayStateLine, AllTwentyFourFieldsInOrder) {
    DisplayIntent intent;
    intent.enabled = true;
    intent.mirror = true;  // asked for, not granted: mirrorHeld 1
    EXPECT_EQ(str(displayStateLine(intent, richStatus())),
              "DISPLAY_STATE 1 1280 800 1 0 77 0 200 0 1 12 1 1 9 18446744073709551615 1 2 60.00 59.95 LG-27 "
              "sleep 3 "
              "aGVsZD8- 4");
}

TEST(DisplayStateLine, EmptyTextsGiveNoneAndDash) {
    // The size of 25 is the tag plus 24 fields. It is asserted first because the indexes below are
    // valid only if no field is missing.
    const QStringList fields = displayStateLine(DisplayIntent{}, DisplayStatus{}).split(' ');
    ASSERT_EQ(fields.size(), 25);
    EXPECT_EQ(fields[20], "none");
    EXPECT_EQ(fields[21], "none");
    EXPECT_EQ(fields[23], "-");
    EXPECT_EQ(fields[7], "0");  // support: display control is supported
}

// One row of inputs for mirrorHeld. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits or underscores.
struct MirrorCase {
    const char* name;
    int32_t outcome;
    bool statusEnabled, statusMirror, intentEnabled, intentMirror;
    const char* mirrorHeld;
};

class MirrorHeld : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(MirrorHeld, Field10) {
    const MirrorCase& c = GetParam();
    DisplayStatus status;
    status.outcome = c.outcome;
    status.enabled = c.statusEnabled;
    status.mirror = c.statusMirror;
    DisplayIntent intent;
    intent.enabled = c.intentEnabled;
    intent.mirror = c.intentMirror;
    // Field 10 depends on both arguments: what was asked for comes from the intent, what was
    // granted from the status.
    EXPECT_EQ(displayStateLine(intent, status).split(' ')[10], c.mirrorHeld);
}

// Outcome 4 gives 1 in both of its rows, even with the mirror granted or nothing enabled. With
// outcome 3 the field is 1 only in the row where status and intent are enabled, the intent mirrors
// and the status does not; each later row changes one side of that and gets 0.
const MirrorCase KMirrorCases[] = {
    {"BlockedWhateverTheMirror", 4, true, true, true, true, "1"},
    {"BlockedDisabled", 4, false, false, false, false, "1"},
    {"AskedNotGranted", 3, true, false, true, true, "1"},
    {"AskedAndGranted", 3, true, true, true, true, "0"},
    {"StatusDisabled", 3, false, false, true, true, "0"},
    {"IntentDoesNotMirror", 3, true, false, true, false, "0"},
};
INSTANTIATE_TEST_SUITE_P(Cases, MirrorHeld, ::testing::ValuesIn(KMirrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- PRESENCE_SNAPSHOT -----------------------------------------------------

SessionPresenceRegistry::Record record(uint64_t id, int32_t state, uint64_t revision, bool live = true) {
    // Fields not set here keep the registry's defaults, and the golden lines rely on them: record
    // 3 prints as 3,1,0,1,1,1,10, where only the id, the state (fifth) and the revision (last)
    // come from this helper.
    SessionPresenceRegistry::Record r;
    r.sessionId = id;
    r.state = state;
    r.revision = revision;
    r.live = live;
    return r;
}

// With an empty registry the outcome 2 and epoch 17 of the display still appear, followed by a
// record count of 0 and "-" in place of the list.
TEST(PresenceStateLine, NoRecord) {
    SessionPresenceRegistry presence;
    DisplayStatus display;
    display.outcome = 2;
    display.epoch = 17;
    EXPECT_EQ(str(presenceStateLine(presence, 1000, display)),
              "PRESENCE_SNAPSHOT 1 0 0 0 0 0 2 17 0 - 0 0 0");
}

TEST(PresenceStateLine, ListsOnlyLiveRecordsNotEnded) {
    SessionPresenceRegistry presence;
    presence.records[3] = record(3, 1, 10);
    // Each number set below differs from its default, so the entry 5,2,4,6,3,1,20 shows proposal
    // generation, held epoch and stream epoch in their places.
    SessionPresenceRegistry::Record held = record(5, 3, 20);
    held.proposalGeneration = 2;
    held.heldEpoch = 4;
    held.streamEpoch = 6;
    held.screen = 2;
    held.screenFlags = 3;
    presence.records[5] = held;
    // This record and the next have higher revisions than record 5. If either were let in, the
    // count of 2 and the list would change.
    presence.records[6] = record(6, 5, 30);         // ended
    presence.records[7] = record(7, 1, 40, false);  // not yet ready
    EXPECT_EQ(str(presenceStateLine(presence, 1000, DisplayStatus{})),
              "PRESENCE_SNAPSHOT 1 1 1 1 5 1 0 0 2 3,1,0,1,1,1,10;5,2,4,6,3,1,20 1 1 1");
}

// Two held records compete. Field 5 names record 4 with revision 60, although record 2 with
// revision 50 has a hold deadline of 5000, still ahead of the time 1000 passed in. Both stay in
// the list, in the order of their ids.
TEST(PresenceStateLine, LatestHeldRecordIsTheResumeTarget) {
    SessionPresenceRegistry presence;
    SessionPresenceRegistry::Record older = record(2, 2, 50);
    older.holdDeadline = 5000;  // held with a future deadline owns the display
    presence.records[2] = older;
    SessionPresenceRegistry::Record newer = record(4, 3, 60);
    // Shows up as the 0 before the revision in 4,1,0,1,3,0,60; record 2 keeps the default 1 there.
    newer.leased = false;
    presence.records[4] = newer;
    EXPECT_EQ(str(presenceStateLine(presence, 1000, DisplayStatus{})),
              "PRESENCE_SNAPSHOT 1 0 1 1 4 0 0 0 2 2,1,0,1,2,1,50;4,1,0,1,3,0,60 0 0 0");
}

// ---- USB_STATE -------------------------------------------------------------

TEST(UsbStateLine, EmptyStatusIsTheLineWithoutListener) {
    // A default status must give the very line used when there is no listener. The fault message
    // is filled in even then, while the empty serial and blocker texts become "-".
    EXPECT_EQ(str(usbStateLine(UsbStatus{})), "USB_STATE 0 0 0 0 0 - Tm8gZmF1bHQu - -");
}

TEST(UsbStateLine, FaultWithDeviceAndBlocker) {
    UsbStatus status;
    status.stage = UsbStage(9);
    status.fault = UsbFault(4);
    // The ids are printed in decimal: 0x18d1 gives 6353 and 0x2d01 gives 11521.
    status.vendorId = 0x18d1;
    status.productId = 0x2d01;
    status.serial = "SN-1";
    // Set only to prove that the detail stays off the line; the golden string has no field for it.
    status.detail = "not sent";
    status.blocker = "blk";
    status.blockerName = "Blocker App";
    // Taken from the same function as the line's text, so rewording a fault message does not break
    // this test.
    const std::string message = usbFaultMessage(UsbFault(4));
    const std::string b64 = QByteArray::fromStdString(message).toBase64().toStdString();
    EXPECT_EQ(str(usbStateLine(status)),
              "USB_STATE 9 4 0 6353 11521 U04tMQ== " + b64 + " Ymxr QmxvY2tlciBBcHA=");
}

// ---- AUDIO_STATE and AUDIO_HEALTH ------------------------------------------

// A microphone engine whose availability and diagnostics the test sets.
class FakeMic final : public RemoteMicEngine {
public:
    bool available = false;
    int32_t fault = 3;
    std::string reason = "busy sink";
    Diagnostics diag;
    // Writes the reason and fault only when unavailable, and then both pointers must be valid.
    // When available they stay untouched, which is why such a line shows "-" and -1 in fields 10
    // and 20.
    bool outputAvailable(std::string* why, int32_t* faultOut) const override {
        if (!available) {
            *why = reason;
            *faultOut = fault;
        }
        return available;
    }
    Diagnostics diagnostics() const override { return diag; }
};

// Fields 21 to 33 as default diagnostics give them. The leading space joins them to the first 20
// fields, and the 1 and -1 are the defaults of the bypass code and the echo delay.
const char* KIdleTail = " 0 0 1 0 -1 0 0 0 0 bm9uZQ== 0 0 0";

TEST(AudioStateLine, WithoutMicIsFixedAndHasThirtyThreeFields) {
    const QString line = audioStateLine(nullptr, false);
    EXPECT_EQ(str(line), std::string("AUDIO_STATE 0 0 0 0 0 0 0 0 0 - 0 0 0 0 0 0 0 0 - -1") + KIdleTail);
    EXPECT_EQ(line.split(' ').size(), 34);
    EXPECT_EQ(audioStateLine(nullptr, true), line);
}

TEST(AudioStateLine, UnavailableCarriesReasonAndFaultUnlessShuttingDown) {
    FakeMic mic;
    EXPECT_EQ(str(audioStateLine(&mic, false)),
              std::string("AUDIO_STATE 0 0 0 0 0 0 0 0 0 YnVzeSBzaW5r 0 0 0 0 0 0 0 0 - 3") + KIdleTail);
    EXPECT_EQ(audioStateLine(&mic, true).split(' ')[20], "-1");
}

// Fields 1 to 20 and 21 to 33 are the two halves of the first golden string. The last check cuts
// its line at 56 characters, just after field 14, so it covers the reason in field 10 and its
// neighbours but not the rest.
TEST(AudioStateLine, AvailableStreamCarriesTheSnapshotAndTheSinksFigures) {
    FakeMic mic;
    mic.available = true;
    // A reference, so that changes made after the first comparison reach the next line through
    // mic.diagnostics(). A copy would leave the engine with default figures.
    RemoteMicEngine::Diagnostics& d = mic.diag;
    d.active = true;
    d.queuedMs = 120;
    d.received = 1000;
    d.decoded = 990;
    d.dropped = 3;
    d.underruns = 2;
    d.sink.deviceUnderrunFrames = 480;
    d.ppm = -35;
    d.sink.activeReaders = 1;
    d.sink.defaultInputState = 2;
    d.sink.defaultRoleMask = 3;
    d.sink.defaultInputFailures = 1;
    d.sink.defaultInputDetail = "det";
    // Runtime state, flags and error come from the transport's statistics,
    // the known roles from the default-input status.
    d.sink.transport.state = 4;
    d.sink.transport.flags = 273;
    d.sink.transport.error = 5;
    d.sink.defaultInput.knownRoleMask = 7;
    d.echo.aec = true;
    d.echo.aecActive = true;
    d.echo.bypass = 0;
    d.echo.erleCentiDb = 1250;
    d.echo.echoDelayMs = 40;
    d.echo.frames = 999;  // not on the line
    d.echo.lateBlocks = 5;
    d.echo.missingBlocks = 6;
    d.echo.slowFrames = 7;
    d.echo.aecErrors = 8;
    d.echo.reference = "ring";
    d.echo.echoExtraTargetMs = 30;
    d.echo.levelling = true;
    EXPECT_EQ(str(audioStateLine(&mic, false)),
              "AUDIO_STATE 1 1 120 1000 990 3 2 480 -35 - 1 4 273 5 2 3 7 1 ZGV0 -1 "
              "1 1 0 1250 40 5 6 7 8 cmluZw== 0 30 1");
    // The canceller's bypass reason is a code, not a flag.
    d.echo.aecActive = false;
    d.echo.bypass = 3;
    EXPECT_EQ(audioStateLine(&mic, false).split(' ')[23], "3");
    // The reason the sink gives while available is shown.
    EXPECT_EQ(str(audioStateLine(true, "ok", 1, d, false)).substr(0, 56),
              "AUDIO_STATE 1 1 120 1000 990 3 2 480 -35 b2s= 1 4 273 5 ");
}

// The real engine over a sink that cannot open: unavailable with the sink's
// reason and fault, and the default snapshot (reference "none").
TEST(AudioStateLine, RealEngineWithAClosedSink) {
    // The test keeps its own share of the sink and sets its state before the engine gets it. The
    // reason text on the line is the sink's own; only the fault 2 is chosen here.
    auto sink = std::make_shared<testing::RecordingAudioSink>();
    sink->isAvailable = false;
    sink->fault = 2;
    RemoteMicEngine engine(sink);
    EXPECT_EQ(str(audioStateLine(&engine, false)),
              std::string("AUDIO_STATE 0 0 0 0 0 0 0 0 0 c2luayBjbG9zZWQ= 0 0 0 0 0 0 0 0 - 2") + KIdleTail);
}

// Neighbouring counters get different values, so two swapped keys would show. The time is padded,
// 42 milliseconds giving .042, and aec=1/1 joins the aec and aecActive flags.
TEST(AudioHealthLine, EveryKeyInOrder) {
    RemoteMicEngine::Diagnostics d;
    d.active = true;
    d.received = 1;
    d.decoded = 2;
    d.dropped = 3;
    d.underruns = 4;
    d.sink.deviceUnderrunFrames = 5;
    d.backlogDrops = 6;
    d.resyncs = 7;
    d.queuedMs = 100;
    d.targetMs = 120;
    d.ppm = -12;
    d.sink.defaultInputState = 3;
    d.echo.aec = true;
    d.echo.aecActive = true;
    d.echo.bypass = 0;
    d.echo.erleCentiDb = 900;
    d.echo.echoDelayMs = 20;
    d.echo.lateBlocks = 1;
    d.echo.missingBlocks = 2;
    d.echo.slowFrames = 3;
    d.echo.aecErrors = 4;
    RemoteMicEngine c;  // the counters are the engine's own atomics
    c.fec = 11;
    c.plc = 12;
    c.decodeErrors = 13;
    c.datagrams = 14;
    c.duplicates = 15;
    c.lateFilled = 16;
    c.rebuffers = 17;
    c.rebufferMs = 18;
    c.gaps100 = 19;
    c.gaps200 = 20;
    c.gaps400 = 21;
    c.maxGapMs = 250;
    // The two peaks cover both ends of the scale: 0 prints as the floor of -120 dB and 1000000 as
    // 0 dB.
    c.inPeak = 0;
    c.outPeak = 1000000;
    c.inNearClip = 22;
    c.inFullScale = 23;
    c.outNearClip = 24;
    c.outFullScale = 25;
    c.outSamples = 26;
    EXPECT_EQ(str(audioHealthLine(d, c, QTime(9, 5, 7, 42))),
              "AUDIO_HEALTH 09:05:07.042 mic active=1 local=0 received=1 decoded=2 dropped=3 underruns=4 "
              "deviceUnderrunFrames=5 backlogDrops=6 resyncs=7 fec=11 plc=12 decodeErrors=13 datagrams=14 "
              "duplicates=15 lateFilled=16 rebuffers=17 rebufferMs=18 gaps100=19 gaps200=20 gaps400=21 "
              "maxGapMs=250 queuedMs=100 targetMs=120 ppm=-12 inPeakDb=-120 inNearClip=22 inFullScale=23 "
              "outPeakDb=0 outNearClip=24 outFullScale=25 outSamples=26 aec=1/1 bypass=0 erleCentiDb=900 "
              "echoDelayMs=20 lateBlocks=1 missingBlocks=2 slowFrames=3 aecErrors=4 defaultInput=3");
    // The gap and the peaks cover the time since the previous line.
    const QString next = audioHealthLine(d, c, QTime(9, 5, 12, 42));
    // Nothing has touched the engine since the first line, so the drop from 250 to 0 comes from
    // building that line. Whoever builds an extra line takes these figures away from the next one.
    EXPECT_TRUE(next.contains(" maxGapMs=0 ")) << str(next);
    EXPECT_TRUE(next.contains(" outPeakDb=-120 ")) << str(next);
    // Event counters are not reset and keep running totals. The spaces in the pattern matter:
    // without the trailing one, fec=110 would match too.
    EXPECT_TRUE(next.contains(" fec=11 ")) << str(next);
}

TEST(PeakDb, RoundsToWholeDecibelsWithFloor) {
    // The values follow 20*log10(peak/1000000): 2 gives -113.98, rounded to -114, and 500000 gives
    // -6.02, rounded to -6. Zero has no logarithm and takes the floor, while a peak above full
    // scale is not capped, so 2000000 gives 6.
    const std::pair<uint32_t, int> cases[] = {{0, -120},    {1, -120},    {2, -114},   {1000, -60},
                                              {500000, -6}, {1000000, 0}, {2000000, 6}};
    for (const auto& [peak, db] : cases)
        EXPECT_EQ(peakDb(peak), db) << peak;
}

}  // namespace
}  // namespace Tavro
