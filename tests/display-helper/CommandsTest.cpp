// Command lines, the revision holder ("latest wins") and the
// acknowledgement line with its trace detail.
#include "display-helper/Commands.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace Tavro {
namespace {

// Checks the text protocol of the helper and the holder that orders its work. A table drives
// parseCommand() and compares kind, error and, for state commands, the parsed values. The holder
// test is one ordered script in which a single state is active, later ones wait, and finish()
// hands over the newest; each expectation depends on the calls before it. The last tests format an
// acknowledgement and send it through a real pipe, which needs SIGPIPE ignored for the whole
// process while it runs.
struct ParseCase {
    const char* name;
    const char* line;
    Command::Kind kind;
    const char* error;
    DesiredState state;
};

// Has to stay in the namespace of ParseCase, or GoogleTest's lookup no longer finds it.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// The unnumbered form gives revision 0 and an empty origin; the numbered one puts a revision and
// an origin word first. Extra words are dropped. Numbers are read up to the first other character,
// so 800px is 800, while w600 has no leading digits and fails. Flags count as true when not zero,
// as -2 and 7 show, but one too large for the number type is refused. A zero size is well formed
// and has its own message. The unknown-command message repeats the word in lower case.
const ParseCase KParseCases[] = {
    {"FiveValuesUnnumbered",
     "state 1 1584 1184 1 1",
     Command::Kind::State,
     "",
     {0, "", true, 1584, 1184, true, true}},
    {"SixthValueIgnored",
     "state 1 800 600 0 0 99",
     Command::Kind::State,
     "",
     {0, "", true, 800, 600, false, false}},
    {"Numbered",
     "state 9 tray 1 1056 789 1 0 extra",
     Command::Kind::State,
     "",
     {9, "tray", true, 1056, 789, true, false}},
    {"CapitalsAndSigns",
     "STATE +3 x -2 905 676 7 1",
     Command::Kind::State,
     "",
     {3, "x", true, 905, 676, true, true}},
    {"TrailingLettersIgnored",
     "state 1 800px 600 1 1",
     Command::Kind::State,
     "",
     {0, "", true, 800, 600, true, true}},
    {"ZeroWidth",
     "state 1 0 600 1 1",
     Command::Kind::Invalid,
     "state command with empty resolution: state 1 0 600 1 1",
     {}},
    {"WidthWithALetter",
     "state 1 w600 600 1 1",
     Command::Kind::Invalid,
     "malformed state command: state 1 w600 600 1 1",
     {}},
    {"ThreeValues",
     "state 1 800 600",
     Command::Kind::Invalid,
     "malformed state command: state 1 800 600",
     {}},
    {"FlagOutOfRange",
     "state 99999999999 800 600 1 1",
     Command::Kind::Invalid,
     "malformed state command: state 99999999999 800 600 1 1",
     {}},
    {"Status", "Status now", Command::Kind::Status, "", {}},
    {"Exit", "EXIT", Command::Kind::Exit, "", {}},
    {"Unknown", "Hello there", Command::Kind::Unknown, "unknown command: hello", {}},
};

class CommandParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CommandParse, KindStateAndMessage) {
    const ParseCase& c = GetParam();
    const Command cmd = parseCommand(c.line);
    EXPECT_EQ(cmd.kind, c.kind);
    EXPECT_EQ(cmd.error, c.error);
    // The table's state is just a filler for the other kinds, so it is not compared.
    if (c.kind != Command::Kind::State) return;
    EXPECT_EQ(cmd.state.revision, c.state.revision);
    EXPECT_EQ(cmd.state.origin, c.state.origin);
    EXPECT_EQ(cmd.state.enabled, c.state.enabled);
    EXPECT_EQ(cmd.state.width, c.state.width);
    EXPECT_EQ(cmd.state.height, c.state.height);
    EXPECT_EQ(cmd.state.hidpi, c.state.hidpi);
    EXPECT_EQ(cmd.state.mirror, c.state.mirror);
}

INSTANTIATE_TEST_SUITE_P(Lines, CommandParse, ::testing::ValuesIn(KParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// States built here differ in revision alone; 0 makes an unnumbered one.
DesiredState numbered(uint64_t revision) {
    DesiredState s;
    s.revision = revision;
    s.enabled = true;
    return s;
}

TEST(LatestRevisionHolder, LatestWinsAndTheOthersAreSuperseded) {
    LatestRevision holder;
    using A = LatestRevision::Admission;
    // An idle holder lets the state start at once and stays busy until finish().
    EXPECT_EQ(holder.submit(numbered(4)), A::Start);
    EXPECT_TRUE(holder.busy());
    // Events share the one slot with states, so none can begin while revision 4 is active.
    EXPECT_FALSE(holder.beginEvent());
    EXPECT_FALSE(holder.newerPending(numbered(4)));
    EXPECT_EQ(holder.submit(numbered(5)), A::Queued);
    EXPECT_TRUE(holder.newerPending(numbered(4)));
    EXPECT_EQ(holder.submit(numbered(6)), A::Queued);
    EXPECT_EQ(holder.submit(numbered(7)), A::Queued);
    EXPECT_EQ(holder.submit(numbered(7)), A::Stale);  // repeated: answered at once, even while busy
    // 3 is below the latest admitted revision, 7, so it is answered and not queued.
    EXPECT_EQ(holder.submit(numbered(3)), A::Stale);

    // Revision 4 was active and is what finishes here. Of the waiting ones the last, 7, comes out
    // as next, and 5 and 6, which it replaced, are listed in the order they were submitted.
    LatestRevision::Completion c = holder.finish();
    ASSERT_TRUE(c.next);
    EXPECT_EQ(c.next->revision, 7u);
    ASSERT_EQ(c.superseded.size(), 2u);
    EXPECT_EQ(c.superseded[0].revision, 5u);
    EXPECT_EQ(c.superseded[1].revision, 6u);
    EXPECT_TRUE(holder.busy());  // 7 starts at once
    EXPECT_FALSE(holder.newerPending(numbered(7)));

    c = holder.finish();
    EXPECT_FALSE(c.next);
    EXPECT_TRUE(c.superseded.empty());
    EXPECT_FALSE(holder.busy());
    EXPECT_TRUE(holder.beginEvent());
    // Frees the slot taken by beginEvent(); without this the next submit would be Queued instead
    // of Start.
    holder.finish();

    // Unnumbered states bypass the stale test and never move the latest.
    EXPECT_EQ(holder.submit(numbered(0)), A::Start);
    EXPECT_EQ(holder.submit(numbered(0)), A::Queued);
    // A waiting unnumbered state counts as newer although its revision is not greater than the
    // active one.
    EXPECT_TRUE(holder.newerPending(numbered(0)));
    EXPECT_EQ(holder.submit(numbered(8)), A::Queued);
    // The one superseded state is the second 0, replaced by 8; the first 0 had already started.
    EXPECT_EQ(holder.finish().superseded.size(), 1u);
}

AckValues sample() {
    AckValues v;
    v.revision = 12;
    v.enabled = true;
    v.width = 905;
    v.height = 676;
    v.hidpi = true;
    v.mirror = true;
    v.virtualId = 1000;
    v.targetId = 1;
    v.generation = 3;
    // The largest 64-bit value, so a signed or floating-point conversion would show in the output.
    v.signature = 18446744073709551615ull;
    v.physical = 2;
    v.active = 2;
    v.virtualHz = 60;
    v.targetHz = 59.94;
    v.targetIdentity = "builtin:1552:41001:0";
    v.targetReason = "builtin";
    v.targetWidth = 1512;
    v.targetHeight = 982;
    v.geometryCompatible = true;
    v.outcome = 3;
    return v;
}

// Empty texts are written as "none", which keeps the count of space-separated values at 22, as the
// second line with nearly everything unset also shows.
TEST(AckLine, TwentyTwoValues) {
    EXPECT_EQ(
        ackLine(sample()),
        "applied 12 1 905 676 1 1 1000 1 3 18446744073709551615 2 2 60 59.94 builtin:1552:41001:0 builtin "
        "none 1512 982 1 3 none\n");
    AckValues off;
    off.hidpi = true;  // never reported without a display
    off.outcome = 6;
    off.outcomeReason = "stale-revision";
    EXPECT_EQ(ackLine(off), "applied 0 0 0 0 0 0 0 0 0 0 0 0 0 0 none none none 0 0 0 6 stale-revision\n");
}

// Rates get six decimals here, while the acknowledgement line prints the same 60 without any.
TEST(AckLine, TraceDetail) {
    EXPECT_EQ(
        ackTraceDetail(sample()),
        "enabled=1,mode=905x676,mirror=1,virtual=1000,target=1,generation=3,signature=18446744073709551615,"
        "physical=2,active=2,targetMode=1512x982,geometryCompatible=1,virtualHz=60.000000,targetHz=59.940000,"
        "targetIdentity=builtin:1552:41001:0,targetReason=builtin,held=none,outcome=converged,"
        "outcomeReason=none");
    EXPECT_STREQ(outcomeName(0), "idle");
    // A number outside the known outcomes falls back to the same name as 0.
    EXPECT_STREQ(outcomeName(9), "idle");
    EXPECT_STREQ(outcomeName(4), "blocked");
}

TEST(AckLine, WrittenWholeToAnOpenDescriptorOnly) {
    // With the default action, the later write to a pipe without a reader would end the test
    // process. The old handler is put back at the end.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(ackDescriptorAtStart(fds[1]), fds[1]);
    const std::string line = ackLine(sample());
    writeAck(fds[1], line);
    std::string got(line.size(), '\0');
    EXPECT_EQ(::read(fds[0], got.data(), got.size()), ssize_t(line.size()));
    EXPECT_EQ(got, line);
    ::close(fds[0]);
    writeAck(fds[1], line);  // no reader: fails quietly (SIGPIPE is ignored by the helper)
    ::close(fds[1]);
    // The same number was accepted while open, so the check looks at the descriptor's state and
    // not just at its sign.
    EXPECT_EQ(ackDescriptorAtStart(fds[1]), -1);
    EXPECT_EQ(ackDescriptorAtStart(-1), -1);
    ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace Tavro
