// The ALSA definition the microphone package's installation writes into
// ~/.asoundrc: a table of files as a person may have them (none, their own
// lines, our block as it is or with an older installation's paths, their own
// pcm.orvane in either syntax or in the XDG file, a file ALSA cannot parse, a
// begin marker left alone), then the files themselves in a private HOME:
// written once over two installations in place, a link followed, a hard link
// kept, a link loop refused, the mode kept, a folder in the way, a rewrite
// refused while another program keeps the file open; the program itself
// while loops append to the file (every line kept, also with many
// definitions and appenders at once and a reader that never sees half a
// file), and killed while it writes (the file whole); and ALSA itself
// reading what was written.
#include "audio-device/package/alsa-definition/AlsaDefinition.h"
#include "audio-device/package/alsa-definition/FileEdit.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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
    EXPECT_EQ(again.st_mtim.tv_sec, before.st_mtim.tv_sec) << "an unchanged file is not written";
    EXPECT_EQ(again.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "an unchanged file is not written";
    const std::string newer = definitionBlock("/new/lib.so", "/new/s.sock");
    EXPECT_EQ(define(newer), Outcome::Replaced);
    EXPECT_EQ(read(rc), KMine + "\n" + newer);
    struct stat after {};
    ::stat(rc.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place, never replaced";
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(mHome))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".asoundrc", ".asoundrc.lock"})) << "nothing else left beside it";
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

// A ~/.asoundrc with a second name (a hard link): both names keep seeing one
// file, for an added block and a rewritten one.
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

// While another program keeps the file open (a pager, an editor holding
// it), a rewrite is refused, naming it, and nothing is written: what that
// program writes meanwhile could otherwise be lost. Adding the block to the
// end, as other programs append, still goes ahead, and the rewrite does once
// the program has closed the file.
TEST_F(DefinitionFiles, RewriteWaitsForAProgramThatKeepsTheFileOpen) {
    const std::string rc = mHome + "/.asoundrc";
    write(rc, KMine);
    // The pager has the file open from before its program starts.
    const pid_t pager = ::fork();
    if (pager == 0) {
        const int fd = ::open(rc.c_str(), O_RDONLY);
        ::dup2(fd, 0);
        ::execlp("sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pager, 0);
    std::string comm;
    for (int i = 0; i < 10000 && comm != "sleep"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::getline(std::ifstream("/proc/" + std::to_string(pager) + "/comm"), comm);
    }
    ASSERT_EQ(comm, "sleep");

    EXPECT_EQ(define(), Outcome::Added) << mError;
    EXPECT_EQ(read(rc), KMine + "\n" + KBlock);
    const auto start = std::chrono::steady_clock::now();
    const std::string newer = definitionBlock("/new/lib.so", "/new/s.sock");
    EXPECT_EQ(define(newer), Outcome::Failed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(KOthersWaitMs));
    EXPECT_NE(mError.find("open in another program (pid " + std::to_string(pager) + ", sleep)"),
              std::string::npos)
        << mError;
    EXPECT_EQ(read(rc), KMine + "\n" + KBlock) << "nothing written";

    ::kill(pager, SIGKILL);
    ::waitpid(pager, nullptr, 0);
    EXPECT_EQ(define(newer), Outcome::Replaced) << mError;
    EXPECT_EQ(read(rc), KMine + "\n" + newer);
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
}

// A program that keeps the file open and appends through it (a logger, a
// shell's `exec 3>>`) for 2.5 s while two definitions start: they wait for
// it to close the file, and every line it wrote is there once, beside the
// person's lines and one block. (A definition that put a new file in the
// file's place would leave this program writing into the file it replaced.)
TEST_F(DefineProgram, LinesOfAProgramThatKeepsTheFileOpenAreKept) {
    const int held = ::open(rc().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    int written = 0;
    std::thread writer([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        while (std::chrono::steady_clock::now() < until) {
            const std::string line = "# held line " + std::to_string(++written) + "\n";
            EXPECT_EQ(::write(held, line.data(), line.size()), ssize_t(line.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(held);
    });
    const pid_t a = start(worldA()), b = start(worldB());
    EXPECT_EQ(status(a), 0);
    EXPECT_EQ(status(b), 0);
    writer.join();
    const std::string text = read(rc());
    std::vector<int> seen(size_t(written) + 1, 0);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        int i = 0;
        if (std::sscanf(line.c_str(), "# held line %d", &i) == 1 && i > 0 && i <= written) ++seen[size_t(i)];
    }
    const int kept = int(std::count(seen.begin() + 1, seen.end(), 1));
    std::printf("%d lines written through a descriptor held for 2.5 s: %d kept once\n", written, kept);
    EXPECT_GT(written, 0);
    EXPECT_EQ(kept, written);
    EXPECT_EQ(text.rfind(KMine, 0), 0u);
    EXPECT_EQ(count(text, KBlockBegin), 1u);
    EXPECT_TRUE(text.find(worldA()) != std::string::npos || text.find(worldB()) != std::string::npos)
        << "the last definition's block:\n"
        << text;
}

// Many definitions and appenders at once, with a reader: six loops run 16
// definitions each (every run rewrites the block, as the two worlds
// alternate) while four loops append numbered lines, each its own, in
// bursts of ten with a pause of a millisecond between (at most 3000 each, so
// that the file stays the size of a person's). Every definition succeeds, every appended line is
// there exactly once and whole, and every read of the file, taken while all
// this runs, holds the person's lines and at most one whole block among
// whole appended lines (the last one may be still being appended).
TEST_F(DefineProgram, ManyDefinitionsAndAppendersAtOnceKeepEveryLine) {
    constexpr int KAppenders = 4, KDefiners = 6, KRounds = 8;
    ::setenv("DEFINE", TAVRO_DEFINE_ALSA_PATH, 1);
    std::vector<pid_t> appenders, definers;
    for (int k = 0; k < KAppenders; ++k) {
        const std::string script =
            "i=0; while [ ! -e \"$ROOT/stop\" ] && [ $i -lt 3000 ]; do "
            "for b in 0 1 2 3 4 5 6 7 8 9; do i=$((i+1)); echo \"# appender " +
            std::to_string(k) +
            " line $i\" >> \"$HOME/.asoundrc\"; done; sleep 0.001; done; "
            "echo $i > \"$ROOT/count-" +
            std::to_string(k) + "\"";
        appenders.push_back(start(worldA(), script.c_str()));
    }
    // Whether a text holds the person's lines, then at most one whole block,
    // with only whole appended lines besides; *appended counts those.
    const auto whole = [](const std::string& text, std::vector<std::set<int>>* appended) {
        std::string rest;
        std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
        for (std::string line; std::getline(lines, line);) {
            int k = -1, i = 0, end = 0;
            if (line.rfind("# appender ", 0) != 0) {
                rest += line + "\n";
                continue;
            }
            if (std::sscanf(line.c_str(), "# appender %d line %d%n", &k, &i, &end) != 2 ||
                size_t(end) != line.size() || k < 0 || k >= KAppenders || i <= 0)
                return false;
            if (appended) (*appended)[size_t(k)].insert(i);
        }
        if (rest == KMine) return true;
        return rest.rfind(KMine + "\n" + KBlockBegin, 0) == 0 && count(rest, KBlockBegin) == 1 &&
               count(rest, KBlockEnd) == 1 && rest.size() > std::strlen(KBlockEnd) &&
               rest.compare(rest.size() - std::strlen(KBlockEnd) - 1, std::string::npos,
                            std::string(KBlockEnd) + "\n") == 0;
    };
    std::atomic<bool> reading{true};
    std::atomic<int> reads{0}, broken{0};
    std::string firstBroken;
    // The reader opens the file close-on-exec: the programs this test starts
    // meanwhile must not inherit it and keep it open.
    std::thread reader([&] {
        while (reading.load()) {
            std::string text;
            const int fd = ::open(rc().c_str(), O_RDONLY | O_CLOEXEC);
            char buffer[65536];
            for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof(buffer))) > 0;)
                text.append(buffer, size_t(n));
            if (fd >= 0) ::close(fd);
            ++reads;
            if (!whole(text, nullptr) && broken++ == 0) firstBroken = text;
        }
    });
    for (int d = 0; d < KDefiners; ++d) {
        const std::string script = "n=0; while [ $n -lt " + std::to_string(KRounds) +
                                   " ]; do n=$((n+1)); "
                                   "TAVRO_SIM_DIR=\"$ROOT/world-a\" \"$DEFINE\" || echo " +
                                   std::to_string(d) +
                                   " >> \"$ROOT/failed\"; "
                                   "TAVRO_SIM_DIR=\"$ROOT/world-b\" \"$DEFINE\" || echo " +
                                   std::to_string(d) + " >> \"$ROOT/failed\"; done";
        definers.push_back(start(worldA(), script.c_str()));
    }
    for (const pid_t pid : definers)
        EXPECT_EQ(status(pid), 0);
    write(mRoot + "/stop", "");
    for (const pid_t pid : appenders)
        EXPECT_EQ(status(pid), 0);
    reading = false;
    reader.join();
    ::unsetenv("DEFINE");

    EXPECT_FALSE(fs::exists(mRoot + "/failed")) << read(mRoot + "/failed");
    const std::string text = read(rc());
    std::vector<std::set<int>> appended(KAppenders);
    EXPECT_TRUE(whole(text, &appended) && text.back() == '\n') << text;
    EXPECT_EQ(count(text, KBlockBegin), 1u);
    int total = 0, missing = 0;
    for (int k = 0; k < KAppenders; ++k) {
        const int n = std::stoi(read(mRoot + "/count-" + std::to_string(k)));
        total += n;
        for (int i = 1; i <= n; ++i)
            missing += appended[size_t(k)].count(i) == 0;
        EXPECT_EQ(appended[size_t(k)].size(), size_t(n)) << "appender " << k;
    }
    // Doubled lines would show as more lines than were appended.
    size_t lines = 0;
    for (size_t at = text.find("# appender "); at != std::string::npos; at = text.find("# appender ", at + 1))
        ++lines;
    std::printf(
        "%d definitions, %d lines appended by %d programs, %d reads: %d missing, %zu lines in all, "
        "%d reads broken\n",
        KDefiners * KRounds * 2, total, KAppenders, reads.load(), missing, lines, broken.load());
    EXPECT_GT(total, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(lines, size_t(total));
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(broken.load(), 0) << "first broken read:\n" << firstBroken;
}

// Terminated the moment it writes the file, 20 times with SIGTERM: the
// signal waits for the text to be written, so the file is whole (the new
// text) and the program ends by the signal only then.
TEST_F(DefineProgram, TerminatedDefinitionsLeaveTheFileWhole) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, rc().c_str(), IN_MODIFY), 0);
    int killed = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string& world = i % 2 ? worldA() : worldB();
        const pid_t pid = start(world);
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1) ::kill(pid, SIGTERM);
        const int result = status(pid);
        alignas(inotify_event) char events[4096];
        while (::poll(&p, 1, 0) == 1 && ::read(watch, events, sizeof(events)) > 0) {
        }
        killed += WIFSIGNALED(result) && WTERMSIG(result) == SIGTERM;
        const std::string text = read(rc());
        ASSERT_EQ(text.rfind(KMine + "\n" + KBlockBegin, 0), 0u) << "run " << i << ":\n" << text;
        EXPECT_EQ(count(text, KBlockBegin), 1u) << text;
        EXPECT_EQ(count(text, KBlockEnd), 1u) << text;
        EXPECT_NE(text.find(world), std::string::npos) << "the new text, of run " << i << ":\n" << text;
    }
    std::printf("%d of 20 definitions ended by SIGTERM\n", killed);
    EXPECT_GT(killed, 0);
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
