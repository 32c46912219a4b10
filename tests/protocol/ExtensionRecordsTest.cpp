// The envelope's payload records on their own: every rule of every read()
// (length, zero bytes, ranges, non-zero words), the little-endian layout of
// the records the server writes, and the rich-touch contact book.
#include "engine/protocol/ExtensionAudio.h"
#include "engine/protocol/ExtensionPresence.h"
#include "engine/protocol/ExtensionTouch.h"
#include "tests/support/TabletClient.h"

#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using Bytes = std::vector<uint8_t>;
namespace P = testing::TabletPayload;

// One payload, a change to it, and whether its reader must accept it.
struct ReadCase {
    // Ends up in the test's name through the generator below, so it must be unique in the table
    // and hold only letters, digits and underscores, as gtest demands.
    const char* name;
    // A function rather than a byte vector, so the payload is built inside the running test and
    // not while the static table is initialised.
    std::function<Bytes()> payload;
    // The record type is erased here, which lets one table hold cases for every kind of record.
    std::function<bool(const Bytes&)> read;
    bool valid;
};

// gtest prints the parameter with this when a case fails. It is found by argument-dependent
// lookup, so it has to stay in the namespace of ReadCase.
std::ostream& operator<<(std::ostream& os, const ReadCase& c) {
    return os << c.name;
}

// Works on a copy and returns it. at() throws when the offset lies past the end, so a wrong offset
// in a case fails the test instead of writing outside the buffer.
Bytes with(Bytes b, size_t at, uint8_t value) {
    b.at(at) = value;
    return b;
}
// Appends zero bytes only, so the length is the one thing that can make the reader refuse the
// result.
Bytes grown(Bytes b, size_t extra) {
    b.insert(b.end(), extra, 0);
    return b;
}
// fewer must not exceed the size of b: the subtraction is unsigned and would wrap to a huge
// length.
Bytes cut(Bytes b, size_t fewer) {
    b.resize(b.size() - fewer);
    return b;
}

// Wraps Record::read as a plain yes or no. Each call decodes into a fresh record that is then
// dropped; the decoded values are checked in DecodesLittleEndianFields.
template <typename Record>
std::function<bool(const Bytes&)> reader() {
    return [](const Bytes& b) {
        Record r;
        return Record::read(b.data(), b.size(), r);
    };
}

// Relies on the default member values forming an acceptable start, which StartValid proves. The
// other start cases change a single field of it, so a refusal points at that field.
P::DiagnosticStart goodStart() {
    return P::DiagnosticStart{};
}
// One processed frame of 480 samples, the same 480 samples per frame that the fuzz generator uses
// when it builds a consistent stop record.
P::DiagnosticStop goodStop() {
    P::DiagnosticStop s;
    s.rawSamples = 480;
    s.processedSamples = 480;
    s.processedFrames = 1;
    return s;
}

// Each group opens with a payload that must be accepted, and the refused ones depart from such a
// payload. When adding a refused case, break one rule only: if a second rule also refuses the
// payload, the case still passes after the rule it was meant for is lost.
const ReadCase KReadCases[] = {
    // Audio hello: 12 bytes, capability and feature bit 0, 48000 Hz, mono, 10 ms.
    {"HelloValid", [] { return P::audioHello(0x11); }, reader<Audio::ClientHello>(), true},
    {"HelloNoCapabilityBit", [] { return P::audioHello(0x10); }, reader<Audio::ClientHello>(), false},
    {"HelloNoFeatureBit", [] { return P::audioHello(1, 2); }, reader<Audio::ClientHello>(), false},
    {"HelloRate44100", [] { return P::audioHello(1, 1, 44100); }, reader<Audio::ClientHello>(), false},
    {"HelloStereo", [] { return P::audioHello(1, 1, 48000, 2); }, reader<Audio::ClientHello>(), false},
    {"Hello20Ms", [] { return P::audioHello(1, 1, 48000, 1, 20); }, reader<Audio::ClientHello>(), false},
    {"HelloLong", [] { return grown(P::audioHello(), 1); }, reader<Audio::ClientHello>(), false},
    // Frame header: announced bytes must be exactly what follows.
    {"FrameValid", [] { return P::audioFrame(1, 1, 0, Bytes(10, 7)); }, reader<Audio::FrameHeader>(), true},
    {"FrameLargest", [] { return P::audioFrame(1, 1, 0, Bytes(1275, 7)); }, reader<Audio::FrameHeader>(),
     true},
    {"FrameTooLarge", [] { return P::audioFrame(1, 1, 0, Bytes(1276, 7)); }, reader<Audio::FrameHeader>(),
     false},
    {"FrameTenAnnouncedNineSent", [] { return with(P::audioFrame(1, 1, 0, Bytes(9, 7)), 16, 10); },
     reader<Audio::FrameHeader>(), false},
    {"FrameGenerationZero", [] { return P::audioFrame(0, 1, 0, Bytes(10, 7)); }, reader<Audio::FrameHeader>(),
     false},
    {"FrameReservedSet", [] { return with(P::audioFrame(1, 1, 0, Bytes(10, 7)), 23, 1); },
     reader<Audio::FrameHeader>(), false},
    {"FrameHeaderOnly", [] { return cut(P::audioFrame(1, 1, 0, Bytes(1, 7)), 1); },
     reader<Audio::FrameHeader>(), false},
    // Diagnostic start.
    {"StartValid", [] { return P::diagnosticStart(goodStart()); }, reader<Audio::DiagnosticStart>(), true},
    {"StartSessionZero",
     [] {
         auto s = goodStart();
         s.session = 0;
         return P::diagnosticStart(s);
     },
     reader<Audio::DiagnosticStart>(), false},
    {"StartRate7999",
     [] {
         auto s = goodStart();
         s.sampleRate = 7999;
         return P::diagnosticStart(s);
     },
     reader<Audio::DiagnosticStart>(), false},
    {"StartRate192000",
     [] {
         auto s = goodStart();
         // The accepted counterpart to the refused 7999: it keeps a reader with too low an upper
         // bound from passing.
         s.sampleRate = 192000;
         return P::diagnosticStart(s);
     },
     reader<Audio::DiagnosticStart>(), true},
    {"StartProcessed44100",
     [] {
         auto s = goodStart();
         // sampleRate keeps its valid default here, so the refusal can only come from the separate
         // rule for the processed rate.
         s.processedSampleRate = 44100;
         return P::diagnosticStart(s);
     },
     reader<Audio::DiagnosticStart>(), false},
    {"StartDuration30001",
     [] {
         auto s = goodStart();
         s.maxDurationMs = 30001;
         return P::diagnosticStart(s);
     },
     reader<Audio::DiagnosticStart>(), false},
    {"StartInputPath4",
     [] {
         auto s = goodStart();
         s.inputPath = 4;
         return P::diagnosticStart(s);
     },
     reader<Audio::DiagnosticStart>(), false},
    {"StartBitrate5999",
     [] {
         auto s = goodStart();
         s.bitrate = 5999;
         return P::diagnosticStart(s);
     },
     reader<Audio::DiagnosticStart>(), false},
    {"StartComplexity11",
     [] {
         auto s = goodStart();
         s.complexity = 11;
         return P::diagnosticStart(s);
     },
     reader<Audio::DiagnosticStart>(), false},
    // Diagnostic stop.
    {"StopValid", [] { return P::diagnosticStop(goodStop()); }, reader<Audio::DiagnosticStop>(), true},
    {"StopReason5",
     [] {
         auto s = goodStop();
         s.stopReason = 5;
         return P::diagnosticStop(s);
     },
     reader<Audio::DiagnosticStop>(), false},
    {"StopPaddingSet", [] { return with(P::diagnosticStop(goodStop()), 14, 1); },
     reader<Audio::DiagnosticStop>(), false},
    {"StopGenerationZero",
     [] {
         auto s = goodStop();
         s.generation = 0;
         return P::diagnosticStop(s);
     },
     reader<Audio::DiagnosticStop>(), false},
    // Diagnostic chunk header.
    {"ChunkValid", [] { return P::diagnosticChunk(1, 1, 48000, 0, Bytes(8, 1)); },
     reader<Audio::DiagnosticChunkHeader>(), true},
    {"ChunkOddCount", [] { return P::diagnosticChunk(1, 1, 48000, 0, Bytes(7, 1)); },
     reader<Audio::DiagnosticChunkHeader>(), false},
    {"ChunkTrack3", [] { return P::diagnosticChunk(1, 3, 48000, 0, Bytes(8, 1)); },
     reader<Audio::DiagnosticChunkHeader>(), false},
    {"ChunkStereo", [] { return with(P::diagnosticChunk(1, 1, 48000, 0, Bytes(8, 1)), 9, 2); },
     reader<Audio::DiagnosticChunkHeader>(), false},
    {"ChunkZeroByteSet", [] { return with(P::diagnosticChunk(1, 1, 48000, 0, Bytes(8, 1)), 27, 1); },
     reader<Audio::DiagnosticChunkHeader>(), false},
    {"ChunkLargest", [] { return P::diagnosticChunk(1, 2, 48000, 0, Bytes(65508, 1)); },
     reader<Audio::DiagnosticChunkHeader>(), true},
    {"ChunkShortOfAnnounced", [] { return cut(P::diagnosticChunk(1, 1, 48000, 0, Bytes(8, 1)), 2); },
     reader<Audio::DiagnosticChunkHeader>(), false},
    // Diagnostic finish.
    {"FinishValid", [] { return P::diagnosticFinish(1, 2, 3); }, reader<Audio::DiagnosticFinish>(), true},
    {"FinishSessionZero", [] { return P::diagnosticFinish(0, 2, 3); }, reader<Audio::DiagnosticFinish>(),
     false},
    // Presence proposal.
    {"ProposalValid", [] { return P::proposal(5, 1, 3); }, reader<Presence::Proposal>(), true},
    {"ProposalRequest4", [] { return P::proposal(5, 1, 4); }, reader<Presence::Proposal>(), false},
    {"ProposalGenerationZero", [] { return P::proposal(5, 0, 1); }, reader<Presence::Proposal>(), false},
    {"ProposalTailSet", [] { return with(P::proposal(5, 1, 1), 23, 1); }, reader<Presence::Proposal>(),
     false},
    // Recovery claim.
    {"ClaimValid", [] { return P::recoveryClaim(5, 6, 7, 8, 2); }, reader<Presence::RecoveryClaim>(), true},
    {"ClaimEndRequest", [] { return P::recoveryClaim(5, 6, 7, 8, 3); }, reader<Presence::RecoveryClaim>(),
     false},
    {"ClaimTokenZero", [] { return P::recoveryClaim(5, 6, 0, 8, 1); }, reader<Presence::RecoveryClaim>(),
     false},
    {"ClaimTailSet", [] { return with(P::recoveryClaim(5, 6, 7, 8, 1), 39, 1); },
     reader<Presence::RecoveryClaim>(), false},
    // Screen report.
    {"ReportValid", [] { return P::screenReport(5, 1, 2, 3); }, reader<Presence::ScreenReport>(), true},
    {"ReportScreen3", [] { return P::screenReport(5, 1, 3, 0); }, reader<Presence::ScreenReport>(), false},
    {"ReportFlags4", [] { return P::screenReport(5, 1, 1, 4); }, reader<Presence::ScreenReport>(), false},
    {"ReportSequenceZero", [] { return P::screenReport(5, 0, 1, 0); }, reader<Presence::ScreenReport>(),
     false},
    // Rich touch frames.
    {"TouchValid",
     [] {
         // The three numbers of a point are id, phase and flags, where flag value 1 marks the
         // primary contact. The remaining fields keep their defaults.
         return P::richTouch(1, 0, {{0, 0, 1}, {1, 0, 0}});
     },
     reader<RichTouchFrame>(), true},
    {"TouchVersion2",
     [] {
         return with(P::richTouch(1, 0, {{0, 0, 1}}), 0, 2);
     },
     reader<RichTouchFrame>(), false},
    {"TouchCountZero", [] { return P::richTouch(1, 0, {}); }, reader<RichTouchFrame>(), false},
    {"TouchCountEleven",
     [] {
         std::vector<P::RichPoint> points(11);
         // Ids wrap at ten to stay in the range 0 to 9, so the eleventh point repeats id 0; eleven
         // distinct valid ids do not exist.
         for (size_t i = 0; i < points.size(); ++i)
             points[i].id = uint8_t(i % 10);
         return P::richTouch(1, 0, points);
     },
     reader<RichTouchFrame>(), false},
    {"TouchCountBeyondBytes",
     [] {
         // Byte 1 is the count. It announces two points while the bytes of only one follow, so a
         // reader that trusted the count would run past the end of the payload.
         return with(P::richTouch(1, 0, {{0, 0, 1}}), 1, 2);
     },
     reader<RichTouchFrame>(), false},
    {"TouchIdTen",
     [] {
         return P::richTouch(1, 0, {{10, 0, 1}});
     },
     reader<RichTouchFrame>(), false},
    {"TouchIdTwice",
     [] {
         // Phase and flags differ between the two points, so the shared id 3 is the clash being
         // tested.
         return P::richTouch(1, 0, {{3, 0, 1}, {3, 1, 0}});
     },
     reader<RichTouchFrame>(), false},
    {"TouchPhase4",
     [] {
         return P::richTouch(1, 0, {{0, 4, 1}});
     },
     reader<RichTouchFrame>(), false},
    {"TouchFlags4",
     [] {
         return P::richTouch(1, 0, {{0, 0, 4}});
     },
     reader<RichTouchFrame>(), false},
    {"TouchPressure1025",
     [] {
         P::RichPoint p{0, 0, 1};
         // One above 1024, which DecodesLittleEndianFields reads back as a valid pressure.
         p.pressure = 1025;
         return P::richTouch(1, 0, {p});
     },
     reader<RichTouchFrame>(), false},
    {"TouchAngle360",
     [] {
         P::RichPoint p{0, 0, 1};
         // One above 359, the angle that DecodesLittleEndianFields accepts.
         p.angle = 360;
         return P::richTouch(1, 0, {p});
     },
     reader<RichTouchFrame>(), false},
    {"TouchPointPaddingSet",
     [] {
         return with(P::richTouch(1, 0, {{0, 0, 1}}), 15, 1);
     },
     reader<RichTouchFrame>(), false},
};

// The parameterised cases run as the suite Rules/EnvelopeRecordRead. The plain TESTs below that
// share the name therefore form a suite of their own, and gtest does not see two fixture classes
// mixed in one suite.
class EnvelopeRecordRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(EnvelopeRecordRead, AcceptsOnlyWhenEveryRuleHolds) {
    const ReadCase& c = GetParam();
    // Comparing with the expected verdict catches both a reader that is too lax and one that is
    // too strict.
    EXPECT_EQ(c.read(c.payload()), c.valid);
}

// The case name replaces gtest's numeric index, so a single rule can be picked with a filter
// ending in, say, /HelloStereo.
INSTANTIATE_TEST_SUITE_P(Rules, EnvelopeRecordRead, ::testing::ValuesIn(KReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EnvelopeRecordRead, RefusedReadLeavesTheRecordUntouched) {
    Audio::FrameHeader header;
    // Differs from the sequence 5 in the payload. A reader that stored fields before finding the
    // zero generation would leave 5 here.
    header.sequence = 77;
    const Bytes bad = P::audioFrame(0, 5, 9, Bytes(4, 1));
    EXPECT_FALSE(Audio::FrameHeader::read(bad.data(), bad.size(), header));
    EXPECT_EQ(header.sequence, 77u);
    // With no bytes at all the reader has to refuse on length before it touches the pointer.
    EXPECT_FALSE(Audio::FrameHeader::read(nullptr, 0, header));
}

TEST(EnvelopeRecordRead, DecodesLittleEndianFields) {
    // The bytes within each wide field differ, so a wrong byte order changes the value: 0x01020304
    // would come back as 0x04030201. The two negative levels show that both are read as signed and
    // in the right order.
    const Bytes b = P::audioFrame(0x01020304, 0x0A0B0C0D, 0x1122334455667788ull, Bytes(3, 9), -2500, -7);
    Audio::FrameHeader h;
    ASSERT_TRUE(Audio::FrameHeader::read(b.data(), b.size(), h));
    EXPECT_EQ(h.generation, 0x01020304u);
    EXPECT_EQ(h.sequence, 0x0A0B0C0Du);
    EXPECT_EQ(h.mediaTimestamp, 0x1122334455667788ull);
    EXPECT_EQ(h.payloadBytes, 3);
    EXPECT_EQ(h.clientRmsCdbfs, -2500);
    EXPECT_EQ(h.clientPeakCdbfs, -7);

    // Pressure 1024 and angle 359 sit right beside the refused 1025 and 360, so this point also
    // pins the accepted side of both limits.
    P::RichPoint p{7, 0, 1, 1000, 2000, 1024, 30, 20, 359};
    const Bytes t = P::richTouch(0xFFFFFFF0u, 99, {p});
    RichTouchFrame frame;
    ASSERT_TRUE(RichTouchFrame::read(t.data(), t.size(), frame));
    EXPECT_EQ(frame.sequence, 0xFFFFFFF0u);
    EXPECT_EQ(frame.clock, 99u);
    // Fatal on a mismatch, because the checks below read the first point and mean nothing if the
    // frame holds none.
    ASSERT_EQ(frame.count, 1);
    const TouchPoint& q = frame.points[0];
    EXPECT_EQ(q.id, 7);
    EXPECT_EQ(q.flags, 1);
    EXPECT_EQ(q.x, 1000);
    EXPECT_EQ(q.y, 2000);
    EXPECT_EQ(q.pressure, 1024);
    EXPECT_EQ(q.major, 30);
    EXPECT_EQ(q.minor, 20);
    EXPECT_EQ(q.angle, 359);
}

TEST(EnvelopeRecordWrite, ServerRecordsAreLittleEndianWithZeroedReservedBytes) {
    // Only the generation is set; the other expected bytes come from the defaults of ServerOffer,
    // so changing a default breaks this test. For example 48000 is 0xBB80 and appears as 0x80,
    // 0xBB, 0, 0, and 64000 is 0xFA00 and appears as 0x00, 0xFA, 0, 0.
    Audio::ServerOffer offer;
    offer.generation = 0x01020304;
    uint8_t o[Audio::ServerOffer::KBytes];
    offer.write(o);
    EXPECT_EQ(Bytes(o, o + 16), (Bytes{4, 3, 2, 1, 0x80, 0xBB, 0, 0, 0x00, 0xFA, 0, 0, 120, 0, 1, 10}));

    Audio::Status status;
    status.generation = 9;
    status.state = 6;
    status.fault = 3;
    // Set to all ones on purpose: bytes 6 and 7 are still expected to be zero, so write() must not
    // copy this field out.
    status.reserved = 0xFFFF;
    status.queuedMs = 1000;
    uint8_t s[Audio::Status::KBytes];
    status.write(s);
    // Bytes 8 and 9 hold the default level of -9600, which is 0xDA80 in two's complement, and the
    // last two hold 1000, which is 0x03E8.
    EXPECT_EQ(Bytes(s, s + 12), (Bytes{9, 0, 0, 0, 6, 3, 0, 0, 0x80, 0xDA, 0xE8, 0x03}));

    Audio::DiagnosticStatus diag;
    diag.session = 0x0102;
    diag.state = 3;
    // Needs more than 16 bits, so its single set byte lands third in the field, at offset 14. A
    // writer that kept only the low half would produce zeros.
    diag.rawBytes = 0x10000;
    diag.processedBytes = 2;
    diag.tail = 5;
    uint8_t d[Audio::DiagnosticStatus::KBytes];
    diag.write(d);
    EXPECT_EQ(Bytes(d, d + 24),
              (Bytes{2, 1, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 5, 0, 0, 0}));
}

// ---- The contact book -------------------------------------------------------

using Points = std::vector<P::RichPoint>;

// Goes through the real encoder and reader, so the book sees only frames that pass the record
// rules. Every frame has sequence 1 and clock 0, and scripts of several frames are still accepted,
// so the book does not depend on a rising sequence. EXPECT is used because ASSERT cannot return
// from a function with a result.
RichTouchFrame frameOf(const Points& points) {
    const Bytes b = P::richTouch(1, 0, points);
    RichTouchFrame f;
    EXPECT_TRUE(RichTouchFrame::read(b.data(), b.size(), f));
    return f;
}

// A script of frames and, for the last one, whether the book accepts it.
struct BookCase {
    const char* name;
    // Empty means the last frame meets a book with no contact down.
    std::vector<Points> before;  // accepted first
    Points last;
    bool accepted;
    // -1 stands for no primary. Refused cases also carry -1, but there it is a filler that the
    // test does not read.
    int32_t primaryAfter;  // when accepted
};

std::ostream& operator<<(std::ostream& os, const BookCase& c) {
    return os << c.name;
}

// Short names so that a table row reads as id, phase, primary flag. Both E and X take a contact
// off the book, as AfterAllUpAPrimaryAgain shows with one of each.
constexpr uint8_t B = KTouchBegin, C = KTouchChange, E = KTouchEnd, X = KTouchCancel;

// A frame must list every contact that is down and name the current primary again. Once the
// primary lifts, no other contact may take over until all are up. Traced: 1 and 2 begin with 1 as
// primary; 1 ends while 2 moves, so the primary becomes -1; 2 may now go on with flag 0 but is
// refused with flag 1; after 2 lifts as well, contact 3 can begin as the new primary.
const BookCase KBookCases[] = {
    {"TwoBeginWithPrimaryOne", {}, {{1, B, 1}, {2, B, 0}}, true, 1},
    {"FromIdleWithoutPrimary", {}, {{1, B, 0}}, false, -1},
    {"ThenNamesAnotherPrimary", {{{1, B, 1}, {2, B, 0}}}, {{1, C, 0}, {2, C, 1}}, false, -1},
    {"PrimaryMustBeNamedAgain", {{{1, B, 1}, {2, B, 0}}}, {{1, C, 0}, {2, C, 0}}, false, -1},
    {"PrimaryKeptWhileMoving", {{{1, B, 1}, {2, B, 0}}}, {{1, C, 1}, {2, C, 0}}, true, 1},
    {"PrimaryEndsOtherStays", {{{1, B, 1}, {2, B, 0}}}, {{1, E, 1}, {2, C, 0}}, true, -1},
    {"NoPrimaryUntilAllUp", {{{1, B, 1}, {2, B, 0}}, {{1, E, 1}, {2, C, 0}}}, {{2, C, 1}}, false, -1},
    {"OthersCarryOnWithoutPrimary", {{{1, B, 1}, {2, B, 0}}, {{1, E, 1}, {2, C, 0}}}, {{2, C, 0}}, true, -1},
    {"AfterAllUpAPrimaryAgain", {{{1, B, 1}, {2, B, 0}}, {{1, E, 1}, {2, X, 0}}}, {{3, B, 1}}, true, 3},
    {"MoveOfContactNotDown", {{{1, B, 1}}}, {{1, C, 1}, {3, C, 0}}, false, -1},
    {"BeginOfContactAlreadyDown", {{{2, B, 1}}}, {{2, B, 1}}, false, -1},
    {"LeavesOutAContactThatIsDown", {{{1, B, 1}, {2, B, 0}}}, {{1, C, 1}}, false, -1},
    {"EndOfContactNotDown", {}, {{4, E, 1}}, false, -1},
    {"TwoPrimaries", {}, {{1, B, 1}, {2, B, 1}}, false, -1},
};

class RichTouchBook : public ::testing::TestWithParam<BookCase> {};

TEST_P(RichTouchBook, ChecksFramesAgainstTheContactsDown) {
    const BookCase& c = GetParam();
    RichTouchState book;
    // Fatal on refusal, since the last frame would otherwise be judged against a state the case
    // did not intend.
    for (const Points& p : c.before)
        ASSERT_TRUE(book.accept(frameOf(p)));
    // A copy by value, taken after the script and before the frame under test, to compare with if
    // that frame is refused.
    const RichTouchState before = book;
    EXPECT_EQ(book.accept(frameOf(c.last)), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(book.primary, c.primaryAfter);
    } else {
        // The primary and each contact are compared because a frame may be found bad at a later
        // point: a book that applied points as it went would already have changed an earlier
        // contact.
        EXPECT_EQ(book.primary, before.primary) << "a refused frame changes nothing";
        for (int i = 0; i < KRichTouchContacts; ++i)
            EXPECT_EQ(book.down[i], before.down[i]) << "contact " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, RichTouchBook, ::testing::ValuesIn(KBookCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RichTouchBook, ActiveWhileAnyContactIsDown) {
    RichTouchState book;
    EXPECT_FALSE(book.active());
    // Uses 9, the highest id a frame can carry, so the last slot of the book is covered too.
    ASSERT_TRUE(book.accept(frameOf({{9, B, 1}})));
    EXPECT_TRUE(book.active());
    ASSERT_TRUE(book.accept(frameOf({{9, E, 1}})));
    EXPECT_FALSE(book.active());
    // Lifting the last contact must clear the primary as well, or the next touch could not name a
    // new one.
    EXPECT_EQ(book.primary, -1);
}

}  // namespace
}  // namespace Tavro
