// The osascript stand-in: the administrator prompt's answers, AppleScript's
// quoted form through a shell command and back, the scripts it refuses, and
// its refusal to touch the real system.
#include "platform/sys/SystemRoot.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"
#include "tests/platform/tools/ToolRun.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace Tavro::testing {
namespace {

namespace fs = std::filesystem;
namespace world = platform::world;

// Runs osascript on scripts passed with -e and judges it by its exit code, its standard error and
// the files its shell commands leave under the simulated root. The prompt's reply comes from
// osascript.json, which a test writes before starting the tool; the probe file then tells whether
// the command ran. Tables of cases drive the prompt, quoting and refusal tests, each case in a
// world of its own. The kill tests act on real pids, and the last two tests give osascript,
// installer and launchctl a root or world they must not use.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A failed ASSERT leaves only this function; the calling test is marked as failed but goes on.
void setAnswer(const world::Json& answers) {
    ASSERT_TRUE(world::write("osascript.json", answers));
}

// Builds {"answer": value}, the reply that stands for each prompt not covered by a queue.
world::Json answer(const char* value) {
    world::Json file = world::Json::object();
    file.set("answer", value);
    return file;
}

// Writes "ran" into the root's /private/var/run/probe as administrator.
const char* KProbeScript =
    "do shell script \"/bin/echo ran > /private/var/run/probe\" with administrator privileges";

// Joined as strings, because the path starts with a slash and fs::path's operator/ would then
// discard the root.
fs::path probeFile() {
    return platform::sys::systemRoot() + "/private/var/run/probe";
}

// An empty answer means that no osascript.json is written; an empty error means that standard
// error must be empty. ran tells whether the probe file must exist afterwards.
struct PromptCase {
    const char* name;
    const char* answer;
    int exitCode;
    const char* error;  // on standard error
    bool ran;
};

// GoogleTest finds this by the argument's type and prints the case's name in messages in place of
// the struct's bytes.
void PrintTo(const PromptCase& c, std::ostream* os) {
    *os << c.name;
}

class OsascriptPrompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(OsascriptPrompt, AnswersAsTheWorldSays) {
    const PromptCase& c = GetParam();
    tavro_test::OwnWorld own("osascript-prompt");
    if (*c.answer) setAnswer(answer(c.answer));
    const ToolResult r = runTool({toolBin("osascript"), "-e", KProbeScript});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (*c.error) {
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }
    // Checked for both outcomes: a cancelled or failed prompt must leave no file, not just return
    // 1.
    EXPECT_EQ(fs::exists(probeFile()), c.ran);
    if (c.ran) {
        EXPECT_EQ(readFile(probeFile()), "ran\n");
    }
}

// Cancel, for example, writes {"answer": "cancel"} and expects exit code 1, the -128 text on
// standard error and no probe file.
const PromptCase KPromptCases[] = {
    {"NoAnswerFileApproves", "", 0, "", true},
    {"Approve", "approve", 0, "", true},
    {"Cancel", "cancel", 1, "execution error: User canceled. (-128)", false},
    {"Fail", "fail", 1, "(-60005)", false},
};

// The case's name becomes the end of the test's name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Answers, OsascriptPrompt, ::testing::ValuesIn(KPromptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OsascriptPromptHang, StaysUpUntilKilledAndRunsNothing) {
    tavro_test::OwnWorld own("osascript-hang");
    setAnswer(answer("hang"));
    int out = -1, err = -1;
    const pid_t pid = startTool({toolBin("osascript"), "-e", KProbeScript}, &out, &err);
    ASSERT_GT(pid, 0);
    // The prompt is up for as long as the caller waits: half a second here.
    const ToolResult r = finishTool(pid, out, err, std::chrono::milliseconds(500));
    // Here the timeout is the expected result. finishTool has killed and reaped the tool by now,
    // so it cannot create the probe file after the next check.
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(fs::exists(probeFile()));
}

TEST(OsascriptPromptQueue, TakesQueuedAnswersInTurnThenTheStandingOne) {
    tavro_test::OwnWorld own("osascript-queue");
    world::Json file = answer("fail");
    // The queue goes before the standing answer: the first run takes cancel and returns 1, the
    // second takes approve and returns 0, the third finds the queue used up and gets fail, error
    // -60005.
    file.set("answers", world::Json::array({world::Json("cancel"), world::Json("approve")}));
    setAnswer(file);
    EXPECT_EQ(runTool({toolBin("osascript"), "-e", KProbeScript}).exitCode, 1);
    EXPECT_FALSE(fs::exists(probeFile()));
    EXPECT_EQ(runTool({toolBin("osascript"), "-e", KProbeScript}).exitCode, 0);
    EXPECT_TRUE(fs::exists(probeFile()));
    const ToolResult third = runTool({toolBin("osascript"), "-e", KProbeScript});
    // Only the error is checked this time, since the probe file of the second run is still there.
    EXPECT_NE(third.err.find("(-60005)"), std::string::npos) << third.err;
}

// A run argument goes through AppleScript's quoted form into a shell command
// and must come out as the very same bytes, whatever it holds.
struct QuotingCase {
    const char* name;
    std::string value;  // MARKER: a file the value's command would create
};

void PrintTo(const QuotingCase& c, std::ostream* os) {
    *os << c.name;
}

class OsascriptQuoting : public ::testing::TestWithParam<QuotingCase> {};

// Sends the value in as a run argument, lets the shell's echo write it to a file and compares the
// bytes. The argument is not part of the script's source, so its quotes cannot end an AppleScript
// string; only the shell command needs quoting.
TEST_P(OsascriptQuoting, RunArgumentReachesTheCommandUnchanged) {
    tavro_test::OwnWorld own("osascript-quote");
    const std::string value = GetParam().value;
    // Lies in this test's own folder, so the file can exist later only if a command within the
    // argument created it.
    const std::string marker = own.path() + "/substituted";
    const std::string script =
        "on run argv\n"
        "do shell script \"/bin/echo \" & quoted form of item 1 of argv & \" > /private/var/run/out\" "
        "with administrator privileges\n"
        "end run";
    std::string argument = value;
    const size_t at = argument.find("MARKER");
    // Replaces the first MARKER only (6 is its length). The second one in Separators stays as that
    // plain word and must be echoed as such.
    if (at != std::string::npos) argument.replace(at, 6, marker);
    const ToolResult r = runTool({toolBin("osascript"), "-e", script, argument});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // echo adds the newline, so Empty gives a file of just "\n". For OnlyAQuote the quoted form is
    // ''\''', which the shell turns back into a single quote.
    EXPECT_EQ(readFile(platform::sys::systemRoot() + "/private/var/run/out"), argument + "\n");
    EXPECT_FALSE(fs::exists(marker)) << "a command inside the argument ran";
}

// Unicode spells its UTF-8 bytes as hex escapes. Such an escape runs on through every hex digit,
// so a letter from a to f right after one would be taken into it.
const QuotingCase KQuotingCases[] = {
    {"Plain", "5b0d7c4e-2f61-4f0e-9a51-1d9f3c2a7b80"},
    {"SingleQuotes", "it's 'quoted'"},
    {"OnlyAQuote", "'"},
    {"DoubleQuotes", "say \"hi\""},
    {"CommandSubstitution", "$(touch MARKER)"},
    {"Backticks", "`touch MARKER`"},
    {"Separators", "a; touch MARKER && true | cat > MARKER"},
    {"Newline", "first\ntouch MARKER"},
    {"Backslashes", "a\\'b\\\\c\\n"},
    {"Variables", "$HOME ${PATH} $?"},
    {"Globs", "* ? [a-z] ~"},
    {"Empty", ""},
    {"Unicode", "Orvane \xe2\x80\x94 \xc3\xa9t\xc3\xa9"},
};

INSTANTIATE_TEST_SUITE_P(Values, OsascriptQuoting, ::testing::ValuesIn(KQuotingCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    const char* script;
    const char* error;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class OsascriptRefuses : public ::testing::TestWithParam<RefusedCase> {};

// The exit code is 1 for each case, so the error text is what tells one reason for refusal from
// another.
TEST_P(OsascriptRefuses, ScriptsOutsideTheTraysRunNothing) {
    const RefusedCase& c = GetParam();
    tavro_test::OwnWorld own("osascript-refuse");
    const ToolResult r = runTool({toolBin("osascript"), "-e", c.script});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(probeFile()));
}

// RunHandlerNotEnded holds a command that would write the probe file, so its syntax error must
// come before anything runs. MissingRunArgument asks for item 2 while the test passes no argument.
// In ShellDoubleQuotes the escapes unwrap twice: C++ leaves \" for AppleScript, which leaves a
// plain double quote for the shell.
const RefusedCase KRefusedCases[] = {
    {"OtherCommand", "display dialog \"hello\"", "syntax error"},
    {"Pipe", "do shell script \"/bin/echo ran | /usr/bin/tee /private/var/run/probe\"",
     "unsupported shell syntax"},
    {"Substitution", "do shell script \"/bin/echo $(id) > /private/var/run/probe\"", "unsupported expansion"},
    {"ShellDoubleQuotes", "do shell script \"/bin/echo \\\"ran\\\" > /private/var/run/probe\"",
     "unsupported shell syntax"},
    {"UnknownVariable", "do shell script commandText", "The variable commandText is not defined. (-2753)"},
    {"RunHandlerNotEnded", "on run argv\ndo shell script \"/bin/echo ran > /private/var/run/probe\"",
     "syntax error"},
    {"MissingRunArgument", "on run argv\nset x to item 2 of argv\nend run", "(-1728)"},
};

INSTANTIATE_TEST_SUITE_P(Scripts, OsascriptRefuses, ::testing::ValuesIn(KRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The port conflict's administrator kill, run as the calling user.
TEST(OsascriptKill, AdministratorKillEndsTheProcess) {
    tavro_test::OwnWorld own("osascript-kill");
    const pid_t sleeper = startSleeper();
    ASSERT_GT(sleeper, 0);
    const std::string script =
        "do shell script \"kill -9 " + std::to_string(sleeper) + "\" with administrator privileges";
    const ToolResult r = runTool({toolBin("osascript"), "-e", script});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    int status = 0;
    // Blocks until the child ends. A sleeper that was not killed would exit by itself after 30 s,
    // and the signal check below would then fail.
    ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
    // WTERMSIG has a meaning only when WIFSIGNALED is true, hence the order.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(OsascriptKill, FailedCommandIsAnExecutionErrorWithItsStatus) {
    tavro_test::OwnWorld own("osascript-kill-fail");
    // No process has this pid (above pid_max).
    const ToolResult r = runTool(
        {toolBin("osascript"), "-e", "do shell script \"kill -9 99999999\" with administrator privileges"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("execution error: "), std::string::npos) << r.err;
    // The number in brackets is the exit status of the failed kill command, not an AppleScript
    // error number.
    EXPECT_NE(r.err.find("(1)"), std::string::npos) << r.err;
}

// A world whose system root is the real "/" (through a link): every tool
// that writes into the system refuses before doing anything.
TEST(SystemRootIsReal, WritingToolsRefuse) {
    tavro_test::OwnWorld own("tools-real-root");
    const fs::path link = fs::path(own.path()) / "root";
    fs::create_directory_symlink("/", link);
    // Has to be an ASSERT before any tool is started: it stops the test if the link was not taken
    // as the system root.
    ASSERT_TRUE(platform::sys::systemRootIsReal());
    // none.pkg is created nowhere here, so installer's "refusing to run" shows that the root is
    // checked before the package.
    const std::vector<std::vector<std::string>> commands = {
        {toolBin("osascript"), "-e", KProbeScript},
        {toolBin("installer"), "-pkg", own.path() + "/none.pkg", "-target", "/"},
        {toolBin("launchctl"), "kickstart", "system/com.apple.audio.coreaudiod"},
    };
    for (const auto& command : commands) {
        const ToolResult r = runTool(command);
        EXPECT_EQ(r.exitCode, 1) << command[0];
        EXPECT_NE(r.err.find("refusing to run"), std::string::npos) << r.err;
    }
    // The path is literal and not probeFile(), since the question is whether the real system was
    // written to.
    EXPECT_FALSE(fs::exists("/private/var/run/probe"));
    // Removes the link itself, not the folder it points to, while own is still in scope.
    fs::remove(link);
}

// A file where the world's folder should be: the writing tools refuse with
// the world's own reason, naming the folder, not as if its root were "/".
TEST(UnusableWorld, WritingToolsRefuseWithItsReason) {
    tavro_test::OwnWorld own("tools-unusable-world");
    const std::string file = own.path() + "/world";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // tool looks at it.
    std::ofstream(file) << "{}";
    ::setenv(world::KFolderVariable, file.c_str(), 1);
    const std::string reason =
        "refusing to run: the simulated world \"" + file + "\" named by TAVRO_SIM_DIR is not a folder\n";
    const std::vector<std::vector<std::string>> commands = {
        {toolBin("osascript"), "-e", KProbeScript},
        {toolBin("installer"), "-pkg", own.path() + "/none.pkg", "-target", "/"},
        {toolBin("launchctl"), "kickstart", "system/com.apple.audio.coreaudiod"},
    };
    // The loop uses EXPECT throughout: an ASSERT would leave the test before the variable is set
    // back to own's folder.
    for (const auto& command : commands) {
        const ToolResult r = runTool(command);
        EXPECT_EQ(r.exitCode, 1) << command[0];
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        // Tells this refusal apart from the one for a root that is really "/".
        EXPECT_EQ(r.err.find("real root"), std::string::npos) << r.err;
    }
    ::setenv(world::KFolderVariable, own.path().c_str(), 1);
}

}  // namespace
}  // namespace Tavro::testing
