// The ALSA definition the microphone package's installation writes into
// ~/.asoundrc: a table of files as a person may have them (none, their own
// lines, our block as it is or with an older installation's paths, their own
// pcm.orvane in either syntax or in the XDG file, a file ALSA cannot parse, a
// begin marker left alone), then the files themselves in a private HOME:
// written once over two installations, a link followed, the mode kept, a
// folder in the way; and ALSA itself reading what was written.
#include "audio-device/package/alsa-definition/AlsaDefinition.h"

#include <alsa/asoundlib.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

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
    EXPECT_EQ(fs::directory_iterator(mHome)->path().filename(), ".asoundrc") << "no temporary file left";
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

TEST_F(DefinitionFiles, PersonsOwnDefinitionLeavesNoFileBehind) {
    fs::create_directories(mRoot + "/config/alsa");
    write(mRoot + "/config/alsa/asoundrc", "pcm.orvane { type null }\n");
    EXPECT_EQ(define(), Outcome::PersonsOwn) << mError;
    EXPECT_FALSE(fs::exists(mHome + "/.asoundrc"));
}

TEST_F(DefinitionFiles, FolderInTheWayFails) {
    fs::create_directories(mHome + "/.asoundrc");
    EXPECT_EQ(define(), Outcome::Failed);
    EXPECT_NE(mError.find("not a regular file"), std::string::npos) << mError;
    EXPECT_TRUE(fs::is_directory(mHome + "/.asoundrc"));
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
