// The ALSA definition the microphone package's installation writes into
// ~/.asoundrc: a table of files as a person may have them (none, their own
// lines, our block as it is or with an older installation's paths, their own
// pcm.orvane in either syntax or in the XDG file, a file ALSA cannot parse, a
// begin marker left alone), then the files themselves in a private HOME:
// written once over two installations, a link followed, a hard link written
// in place, a link loop refused, the mode kept, a folder in the way; the
// program itself while a loop appends to the file (every line kept), and
// killed (no temporary file left); and ALSA itself reading what was written.
#include "audio-device/package/alsa-definition/AlsaDefinition.h"
#include "audio-device/package/alsa-definition/FileEdit.h"

#include <alsa/asoundlib.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::alsa {
namespace {

namespace fs = std::filesystem;

const std::string KBlock =
    definitionBlock("/w/root/lib/libasound_module_pcm_orvane.so", "/w/services/s.sock");
const std::string KOldBlock = definitionBlock("/old/root/lib.so", "/old/services/s.sock");
const std::string KMine =
    "# my sound card\npcm.!default { type hw card 1 }\nctl.!default { type hw card 1 }\n";

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

struct Case {
    const char* name;
    std::string old;
    std::string other;  // $XDG_CONFIG_HOME/alsa/asoundrc
    Outcome outcome;
    std::string expected;  // the new text; unused for Failed
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Definition : public ::testing::TestWithParam<Case> {};

TEST_P(Definition, NewTextOfTheFile) {
    const Case& c = GetParam();
    std::string out, error;
    EXPECT_EQ(updatedText(c.old, c.other, KBlock, &out, &error), c.outcome) << error;
    if (c.outcome == Outcome::Failed) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(out, c.expected);
    EXPECT_LE(count(out, KBlockEnd), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Definition,
    ::testing::Values(
        Case{"NoFile", "", "", Outcome::Added, KBlock},
        Case{"PersonsLinesWithoutFinalNewline", "pcm.!default { type hw card 1 }", "", Outcome::Added,
             "pcm.!default { type hw card 1 }\n\n" + KBlock},
        Case{"PersonsLines", KMine, "", Outcome::Added, KMine + "\n" + KBlock},
        Case{"OurBlockAsItIs", KMine + "\n" + KBlock, "", Outcome::Unchanged, KMine + "\n" + KBlock},
        Case{"OlderBlockReplacedWhereItStands", KMine + KOldBlock + "# after\n", "", Outcome::Replaced,
             KMine + KBlock + "# after\n"},
        Case{"PersonsOwnDefinition", KMine + "pcm.orvane { type null }\n", "", Outcome::PersonsOwn,
             KMine + "pcm.orvane { type null }\n"},
        Case{"PersonsOwnInNestedSyntax", "pcm {\n  orvane {\n    type null\n  }\n}\n", "",
             Outcome::PersonsOwn, "pcm {\n  orvane {\n    type null\n  }\n}\n"},
        Case{"PersonsOwnInTheXdgFile", KMine, "pcm.orvane { type null }\n", Outcome::PersonsOwn, KMine},
        Case{"PersonsOwnBesideAnOldBlockOfOurs", KOldBlock + "pcm.orvane { type null }\n", "",
             Outcome::PersonsOwn, "pcm.orvane { type null }\n"},
        Case{"LoneBeginMarkerKeepsTheLinesAfterIt",
             std::string(KBlockBegin) + " (left alone)\n" + KMine + KOldBlock, "", Outcome::Replaced,
             std::string(KBlockBegin) + " (left alone)\n" + KMine + KBlock},
        Case{"UnparsableFile", "pcm.broken {\n", "", Outcome::Failed, ""},
        Case{"UnparsableXdgFile", KMine, "pcm.broken {\n", Outcome::Failed, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// What ALSA reads from the block: ALSA's converter over the PCM of our
// plug-in library and the server's path, quotes and backslashes in paths
// included.
TEST(DefinitionBlock, AlsaReadsThePathsBack) {
    const std::string library = "/tmp/a \"b\"\\c/lib.so";
    const std::string server = "/tmp/x y/s.sock";
    const std::string block = definitionBlock(library, server);
    snd_config_t* top = nullptr;
    ASSERT_EQ(snd_config_top(&top), 0);
    snd_input_t* in = nullptr;
    ASSERT_EQ(snd_input_buffer_open(&in, block.data(), ssize_t(block.size())), 0);
    ASSERT_EQ(snd_config_load(top, in), 0);
    snd_input_close(in);
    const auto value = [&](const char* key) {
        snd_config_t* node = nullptr;
        const char* text = nullptr;
        if (snd_config_search(top, key, &node) < 0 || snd_config_get_string(node, &text) < 0)
            return std::string();
        return std::string(text);
    };
    EXPECT_EQ(value("pcm_type.orvane.lib"), library);
    EXPECT_EQ(value("pcm.orvane.type"), "plug");
    EXPECT_EQ(value("pcm.orvane.slave.pcm.type"), "orvane");
    EXPECT_EQ(value("pcm.orvane.slave.pcm.server"), server);
    EXPECT_EQ(value("pcm.orvane.hint.description"), "Orvane Microphone");
    snd_config_delete(top);
}

class DefinitionFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/alsa-definition-XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        mRoot = folder;
        mHome = mRoot + "/home";
        fs::create_directories(mHome);
    }
    void TearDown() override { fs::remove_all(mRoot); }

    std::string read(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    void write(const std::string& path, const std::string& text) const {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    Outcome define(const std::string& block = KBlock) {
        std::string error;
        const Outcome outcome = defineForUser(mHome, mRoot + "/config", block, &error);
        mError = error;
        return outcome;
    }

    std::string mRoot, mHome, mError;
};

// A repair or second installation adds nothing; the person's lines and the
// file's mode stay; a newer installation rewrites the block where it is.
TEST_F(DefinitionFiles, WrittenOnceOverInstallations) {
    const std::string rc = mHome + "/.asoundrc";
    write(rc, KMine);
    ::chmod(rc.c_str(), 0600);
    EXPECT_EQ(define(), Outcome::Added) << mError;
    const std::string first = read(rc);
    EXPECT_EQ(first, KMine + "\n" + KBlock);
    struct stat before {};
    ::stat(rc.c_str(), &before);
    EXPECT_EQ(before.st_mode & 07777, 0600u);
    EXPECT_EQ(define(), Outcome::Unchanged);
    struct stat again {};
    ::stat(rc.c_str(), &again);
    EXPECT_EQ(again.st_ino, before.st_ino) << "an unchanged file is not rewritten";
    const std::string newer = definitionBlock("/new/lib.so", "/new/s.sock");
    EXPECT_EQ(define(newer), Outcome::Replaced);
    EXPECT_EQ(read(rc), KMine + "\n" + newer);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(mHome))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".asoundrc", ".asoundrc.lock"})) << "no temporary file left";
}

// A ~/.asoundrc that is a link (dotfiles kept elsewhere) is written where it
// leads, and stays a link; one that is not there yet is made there.
TEST_F(DefinitionFiles, LinkIsFollowed) {
    fs::create_directories(mRoot + "/dotfiles");
    const std::string target = mRoot + "/dotfiles/asoundrc";
    write(target, KMine);
    fs::create_symlink("../dotfiles/asoundrc", mHome + "/.asoundrc");
    EXPECT_EQ(define(), Outcome::Added) << mError;
    EXPECT_TRUE(fs::is_symlink(mHome + "/.asoundrc"));
    EXPECT_EQ(read(target), KMine + "\n" + KBlock);

    fs::remove(target);
    EXPECT_EQ(define(), Outcome::Added) << mError;
    EXPECT_TRUE(fs::is_symlink(mHome + "/.asoundrc"));
    EXPECT_EQ(read(target), KBlock);
}

// A ~/.asoundrc with a second name (a hard link) is written in place: both
// names keep seeing one file, for an added block and a rewritten one.
TEST_F(DefinitionFiles, HardLinkIsWrittenInPlace) {
    const std::string rc = mHome + "/.asoundrc";
    const std::string other = mRoot + "/asoundrc-backup";
    write(rc, KMine);
    fs::create_hard_link(rc, other);
    struct stat before {};
    ::stat(rc.c_str(), &before);
    EXPECT_EQ(define(), Outcome::Added) << mError;
    const std::string newer = definitionBlock("/new/lib.so", "/new/s.sock");
    EXPECT_EQ(define(newer), Outcome::Replaced) << mError;
    struct stat after {};
    ::stat(rc.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(read(other), KMine + "\n" + newer);
}

// A link loop is an error: nothing is written and the links stay links.
TEST_F(DefinitionFiles, LinkLoopIsAnError) {
    fs::create_symlink("loop-b", mHome + "/.asoundrc");
    fs::create_symlink(".asoundrc", mHome + "/loop-b");
    EXPECT_EQ(define(), Outcome::Failed);
    EXPECT_NE(mError.find("link loop"), std::string::npos) << mError;
    EXPECT_TRUE(fs::is_symlink(mHome + "/.asoundrc"));
    EXPECT_TRUE(fs::is_symlink(mHome + "/loop-b"));
}

TEST_F(DefinitionFiles, PersonsOwnDefinitionLeavesNoFileBehind) {
    fs::create_directories(mRoot + "/config/alsa");
    write(mRoot + "/config/alsa/asoundrc", "pcm.orvane { type null }\n");
    EXPECT_EQ(define(), Outcome::PersonsOwn) << mError;
    EXPECT_FALSE(fs::exists(mHome + "/.asoundrc"));
}

// What the package inspection asks: whether the person's ALSA knows
// "orvane" as this installation defines it, read from the files a
// definition (or the person) leaves, through links, never waiting.
TEST_F(DefinitionFiles, DefinedForReadsWhatTheFilesSay) {
    const std::string rc = mHome + "/.asoundrc";
    const Target target{mHome, mRoot + "/config", KBlock};
    const auto defined = [&](std::string* why) {
        why->clear();
        return definedFor(target, why);
    };
    std::string why;
    EXPECT_FALSE(defined(&why));
    EXPECT_EQ(why, "ALSA has no device \"orvane\"");
    write(rc, KMine);
    EXPECT_FALSE(defined(&why));

    ASSERT_EQ(define(), Outcome::Added) << mError;
    EXPECT_TRUE(defined(&why)) << why;
    // Another installation's block (another world's audio server).
    ASSERT_EQ(define(KOldBlock), Outcome::Replaced) << mError;
    EXPECT_FALSE(defined(&why));
    EXPECT_NE(why.find("another installation"), std::string::npos) << why;
    // Through a link, as ALSA reads it.
    fs::create_directories(mRoot + "/dotfiles");
    fs::rename(rc, mRoot + "/dotfiles/asoundrc");
    fs::create_symlink("../dotfiles/asoundrc", rc);
    ASSERT_EQ(define(), Outcome::Replaced) << mError;
    EXPECT_TRUE(defined(&why)) << why;
    fs::remove(rc);

    write(rc, "pcm.broken {\n");
    EXPECT_FALSE(defined(&why));
    EXPECT_NE(why.find("does not parse"), std::string::npos) << why;
    // A named pipe nothing writes is refused at once.
    fs::remove(rc);
    ASSERT_EQ(::mkfifo(rc.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(defined(&why));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
    fs::remove(rc);
    // The person's own pcm.orvane counts.
    fs::create_directories(mRoot + "/config/alsa");
    write(mRoot + "/config/alsa/asoundrc", "pcm.orvane { type null }\n");
    EXPECT_TRUE(defined(&why)) << why;
}

TEST_F(DefinitionFiles, FolderInTheWayFails) {
    fs::create_directories(mHome + "/.asoundrc");
    EXPECT_EQ(define(), Outcome::Failed);
    EXPECT_NE(mError.find("not a regular file"), std::string::npos) << mError;
    EXPECT_TRUE(fs::is_directory(mHome + "/.asoundrc"));
}

// The installation's program, define-alsa-pcm, as postinstall runs it: with
// a private HOME and one of two worlds, whose paths differ, so that each run
// rewrites the block.
class DefineProgram : public DefinitionFiles {
protected:
    void SetUp() override {
        DefinitionFiles::SetUp();
        for (const std::string& world : {worldA(), worldB()})
            fs::create_directories(world);
        fs::permissions(worldA(), fs::perms::owner_all);
        fs::permissions(worldB(), fs::perms::owner_all);
        write(rc(), KMine);
    }
    std::string rc() const { return mHome + "/.asoundrc"; }
    std::string worldA() const { return mRoot + "/world-a"; }
    std::string worldB() const { return mRoot + "/world-b"; }

    // Starts define-alsa-pcm (or, with script, sh -c script) in the private
    // HOME with world as its simulated world.
    pid_t start(const std::string& world, const char* script = nullptr) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("HOME", mHome.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (mRoot + "/config").c_str(), 1);
            ::setenv("TAVRO_SIM_DIR", world.c_str(), 1);
            ::setenv("ROOT", mRoot.c_str(), 1);
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            if (script)
                ::execl("/bin/sh", "sh", "-c", script, nullptr);
            else
                ::execl(TAVRO_DEFINE_ALSA_PATH, "define-alsa-pcm", nullptr);
            ::_exit(127);
        }
        return pid;
    }
    static int status(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(mHome))
            if (entry.path().filename().string().rfind(KTemporaryPrefix, 0) == 0)
                found.push_back(entry.path().filename().string());
        return found;
    }
};

// A loop appends numbered comment lines to ~/.asoundrc while 20 definitions
// run, two at a time: every appended line is there exactly once, beside the
// person's lines and one block.
TEST_F(DefineProgram, AppendedLinesAreKeptDuringDefinitions) {
    const pid_t appender =
        start(worldA(),
              "i=0; while [ ! -e \"$ROOT/stop\" ]; do i=$((i+1)); "
              "echo \"# appended $i\" >> \"$HOME/.asoundrc\"; done; echo $i > \"$ROOT/count\"");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read(rc()).find("# appended 1\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int round = 0; round < 10; ++round) {
        const pid_t a = start(worldA()), b = start(worldB());
        EXPECT_EQ(status(a), 0);
        EXPECT_EQ(status(b), 0);
    }
    write(mRoot + "/stop", "");
    EXPECT_EQ(status(appender), 0);
    const int appended = std::stoi(read(mRoot + "/count"));
    const std::string text = read(rc());
    std::vector<int> seen(size_t(appended) + 1, 0);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        int i = 0;
        if (std::sscanf(line.c_str(), "# appended %d", &i) == 1 && i > 0 && i <= appended) ++seen[size_t(i)];
    }
    int missing = 0, doubled = 0;
    for (int i = 1; i <= appended; ++i) {
        missing += seen[size_t(i)] == 0;
        doubled += seen[size_t(i)] > 1;
    }
    std::printf("%d lines appended during 20 definitions: %d missing, %d doubled\n", appended, missing,
                doubled);
    EXPECT_GT(appended, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(text.rfind(KMine, 0), 0u);
    EXPECT_EQ(count(text, KBlockBegin), 1u);
    bool defines = false;
    std::string error;
    EXPECT_TRUE(definesOrvane(text, &defines, &error) && defines) << error;
    EXPECT_EQ(temporaries(), std::vector<std::string>());
}

// Killed the moment its temporary file appears, 20 times with SIGTERM: the
// file is whole (the old text or the new) and no temporary file stays. The
// temporary file a kill -9 leaves is removed by the next definition.
TEST_F(DefineProgram, KilledDefinitionsLeaveNoTemporaryFile) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, mHome.c_str(), IN_CREATE), 0);
    const auto killAtTemporary = [&](const std::string& world, int signal) {
        const pid_t pid = start(world);
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1) ::kill(pid, signal);
        const int result = status(pid);
        alignas(inotify_event) char events[4096];
        while (::poll(&p, 1, 0) == 1 && ::read(watch, events, sizeof(events)) > 0) {
        }
        return result;
    };
    int killed = 0;
    for (int i = 0; i < 20; ++i) {
        const int result = killAtTemporary(i % 2 ? worldA() : worldB(), SIGTERM);
        killed += WIFSIGNALED(result) && WTERMSIG(result) == SIGTERM;
        ASSERT_EQ(temporaries(), std::vector<std::string>()) << "run " << i;
        const std::string text = read(rc());
        ASSERT_EQ(text.rfind(KMine, 0), 0u) << text;
        EXPECT_TRUE(text == KMine || (count(text, KBlockBegin) == 1 && count(text, KBlockEnd) == 1)) << text;
    }
    std::printf("%d of 20 definitions ended by SIGTERM\n", killed);
    EXPECT_GT(killed, 0);
    write(mHome + "/" + KTemporaryPrefix + "Zz9Yx8", "half a definition");
    EXPECT_EQ(status(start(worldB())), 0);
    EXPECT_EQ(temporaries(), std::vector<std::string>());
    ::close(watch);
}

// ALSA itself, in a recording program with the private HOME, finds the PCM
// and loads our plug-in library, which says that no audio server answers
// (instead of ALSA's "Unknown PCM").
TEST_F(DefinitionFiles, RecordingProgramFindsThePcm) {
    if (std::system("command -v arecord > /dev/null") != 0) GTEST_SKIP() << "no arecord";
    const std::string server = mRoot + "/no-server.sock";
    ASSERT_EQ(define(definitionBlock(TAVRO_ALSA_MODULE_PATH, server)), Outcome::Added) << mError;
    const std::string command = "HOME='" + mHome + "' XDG_CONFIG_HOME='" + mRoot +
                                "/config' arecord -q -D orvane -f FLOAT_LE -r 48000 -c 1 -d 1 /dev/null 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe))
        output += buffer;
    const int status = ::pclose(pipe);
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(output.find("does not answer at " + server), std::string::npos) << output;
    EXPECT_EQ(output.find("Unknown PCM"), std::string::npos) << output;
}

}  // namespace
}  // namespace Tavro::alsa
