// Identities from the manifest: a listed executable, an unsigned build, a
// modified copy, and manifests we must not trust. Identities from the build's
// signatures: beside a program and in a bundle's Contents, kept by a copy of
// the bundle, lost by a change after signing, by code the nearest signature
// does not list and by signatures we must not trust; the manifest asked
// first.
#include "platform/codesign/CodeSign.h"
#include "platform/world/Json.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace platform;

std::string selfDigest() {
    return codesign::fileDigest("/proc/self/exe");
}

void writeManifest(const std::vector<world::Json>& entries) {
    world::Json manifest = world::Json::object();
    manifest.set("identities", world::Json::array(entries));
    ASSERT_TRUE(world::write(codesign::KManifestFile, manifest));
    ::chmod(world::path(codesign::KManifestFile).c_str(), 0644);
}

world::Json entry(const std::string& digest, const char* identifier, const char* team, bool anchor) {
    world::Json e = world::Json::object();
    e.set("sha256", digest);
    e.set("identifier", identifier);
    if (team) e.set("team", team);
    e.set("anchor", anchor);
    return e;
}

class CodeSign : public ::testing::Test {
protected:
    tavro_test::OwnWorld mWorld{"codesign"};
};

TEST(CodeSignDigest, MatchesTheKnownSha256) {
    char path[] = "/tmp/codesign-digest-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    EXPECT_EQ(codesign::fileDigest(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ::unlink(path);
    EXPECT_EQ(codesign::fileDigest(path), "");
}

TEST_F(CodeSign, ListedExecutableHasItsIdentity) {
    writeManifest({entry(selfDigest(), "TavroServer", "TEAM1", false)});
    auto identity = codesign::identityOf(::getpid());
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->identifier, "TavroServer");
    EXPECT_EQ(identity->team, "TEAM1");
    EXPECT_FALSE(identity->anchor);
    EXPECT_EQ(codesign::signingValue(::getpid(), codesign::Key::TeamIdentifier), "TEAM1");
    EXPECT_FALSE(codesign::satisfiesAnchor(::getpid()));
}

TEST_F(CodeSign, EntryWithoutTeamIsAnUnsignedBuild) {
    writeManifest({entry(selfDigest(), "com.apple.audio.coreaudiod", nullptr, true)});
    EXPECT_EQ(codesign::signingValue(::getpid(), codesign::Key::Identifier), "com.apple.audio.coreaudiod");
    EXPECT_EQ(codesign::signingValue(::getpid(), codesign::Key::TeamIdentifier), std::nullopt);
    EXPECT_TRUE(codesign::satisfiesAnchor(::getpid()));
}

TEST_F(CodeSign, ModifiedCopyOfAListedBinaryHasNoIdentity) {
    const std::string copy = mWorld.path() + "/sleep-copy";
    std::filesystem::copy_file("/bin/sleep", copy);
    writeManifest({entry(codesign::fileDigest(copy), "TavroServer", "TEAM1", false)});
    {
        std::ofstream append(copy, std::ios::app | std::ios::binary);
        append << '\0';
    }
    ::chmod(copy.c_str(), 0755);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(copy.c_str(), "sleep", "5", nullptr);
        ::_exit(127);
    }
    // Wait for the exec to have happened.
    std::string exe;
    for (int i = 0; i < 200 && exe != copy; ++i) {
        std::error_code ec;
        exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).string();
        if (exe != copy) ::usleep(5000);
    }
    ASSERT_EQ(exe, copy);
    std::string error;
    EXPECT_FALSE(codesign::identityOf(child, &error).has_value());
    EXPECT_NE(error.find("no identity"), std::string::npos) << error;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(CodeSign, ManifestOthersCanWriteIsNotTrusted) {
    writeManifest({entry(selfDigest(), "TavroServer", "TEAM1", false)});
    ::chmod(world::path(codesign::KManifestFile).c_str(), 0666);
    EXPECT_FALSE(codesign::identityOf(::getpid()).has_value());
    ::chmod(world::path(codesign::KManifestFile).c_str(), 0620);
    EXPECT_FALSE(codesign::identityOf(::getpid()).has_value());
    ::chmod(world::path(codesign::KManifestFile).c_str(), 0600);
    EXPECT_TRUE(codesign::identityOf(::getpid()).has_value());
}

TEST_F(CodeSign, ManifestOfAnotherUserIsNotTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the manifest away";
    writeManifest({entry(selfDigest(), "TavroServer", "TEAM1", false)});
    ASSERT_EQ(::chown(world::path(codesign::KManifestFile).c_str(), 65534, 65534), 0);
    EXPECT_FALSE(codesign::identityOf(::getpid()).has_value());
}

// The signature of code on disk, as a static check reads it by path.
TEST_F(CodeSign, StaticIdentityOfFilesOnDisk) {
    const std::string folder = mWorld.path();
    const std::string listed = folder + "/listed";
    const std::string unlisted = folder + "/unlisted";
    std::ofstream(listed) << "listed code";
    std::ofstream(unlisted) << "other code";
    writeManifest({entry(codesign::fileDigest(listed), "com.example.tool", "TEAM1", false),
                   entry(codesign::fileDigest(unlisted), "", "TEAM2", false)});  // no identifier: no identity
    codesign::Identity identity;
    EXPECT_EQ(codesign::staticIdentity(listed, &identity), 0);
    EXPECT_EQ(identity.identifier, "com.example.tool");
    EXPECT_EQ(identity.team.value_or(""), "TEAM1");
    EXPECT_EQ(codesign::staticIdentity(unlisted, &identity), codesign::KUnsigned);
    EXPECT_EQ(codesign::staticIdentity(folder + "/missing", &identity), codesign::KStaticCodeNotFound);
    EXPECT_EQ(codesign::staticIdentity(folder, &identity), codesign::KStaticCodeNotFound);
    // A manifest others can write lists nothing.
    ::chmod(world::path(codesign::KManifestFile).c_str(), 0666);
    EXPECT_EQ(codesign::staticIdentity(listed, &identity), codesign::KUnsigned);
}

TEST_F(CodeSign, NoManifestAndNoSignatureMeansNoIdentity) {
    std::string error;
    EXPECT_FALSE(codesign::identityOf(::getpid(), &error).has_value());
    EXPECT_NE(error.find("codesign.json"), std::string::npos) << error;
    EXPECT_NE(error.find("not signed"), std::string::npos) << error;
    EXPECT_FALSE(codesign::identityOf(0).has_value());
}

// ---- The build's signatures ----------------------------------------------------

// Writes folder/_CodeSignature/signature.json for files under folder, each
// with the hash it has now.
void sign(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& code,
          const char* team = "TEAM1", mode_t mode = 0644) {
    world::Json list = world::Json::array();
    for (const auto& [relative, identifier] : code) {
        world::Json e = entry(codesign::fileDigest(folder + "/" + relative), identifier.c_str(), team, false);
        e.set("path", relative);
        list.push(e);
    }
    world::Json signature = world::Json::object();
    signature.set("identities", list);
    std::filesystem::create_directories(folder + "/_CodeSignature");
    const std::string path = folder + "/" + codesign::KSignatureFile;
    std::ofstream(path, std::ios::trunc) << signature.dump();
    ::chmod(path.c_str(), mode);
}

// A copy of /bin/sleep at path, executable.
void program(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
}

// The program at path running, until the object goes.
class Running {
public:
    explicit Running(const std::string& path) {
        mPid = ::fork();
        if (mPid == 0) {
            ::execl(path.c_str(), "sleep", "5", nullptr);
            ::_exit(127);
        }
        mPath = std::filesystem::canonical(path).string();
        for (int i = 0; i < 400 && mExe != mPath; ++i) {
            std::error_code ec;
            mExe = std::filesystem::read_symlink("/proc/" + std::to_string(mPid) + "/exe", ec).string();
            if (mExe != mPath) ::usleep(5000);
        }
    }
    ~Running() {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    // The exec has happened.
    bool started() const { return mExe == mPath; }
    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
    std::string mPath, mExe;
};

TEST_F(CodeSign, SignatureBesideAProgramAndInABundle) {
    const std::string folder = mWorld.path() + "/Support";
    program(folder + "/Broker");
    sign(folder, {{"Broker", "VyAudioBroker"}});
    const std::string bundle = mWorld.path() + "/Orvane Mirror.app/Contents";
    program(bundle + "/MacOS/Server");
    sign(bundle, {{"MacOS/Server", "TavroServer"}});

    for (const std::string& path : {folder + "/Broker", bundle + "/MacOS/Server"}) {
        SCOPED_TRACE(path);
        Running running(path);
        ASSERT_TRUE(running.started());
        std::string error;
        const auto identity = codesign::identityOf(running.pid(), &error);
        ASSERT_TRUE(identity.has_value()) << error;
        EXPECT_EQ(identity->team, "TEAM1");
        EXPECT_FALSE(identity->anchor);
    }
    codesign::Identity identity;
    EXPECT_EQ(codesign::staticIdentity(bundle + "/MacOS/../MacOS/Server", &identity), 0);
    EXPECT_EQ(identity.identifier, "TavroServer");

    // A copy of the bundle carries its signature along.
    const std::string copy = mWorld.path() + "/Copy.app";
    std::filesystem::copy(mWorld.path() + "/Orvane Mirror.app", copy,
                          std::filesystem::copy_options::recursive);
    Running copied(copy + "/Contents/MacOS/Server");
    ASSERT_TRUE(copied.started());
    EXPECT_EQ(codesign::signingValue(copied.pid(), codesign::Key::Identifier), "TavroServer");
}

// One byte appended after signing: the running program has no identity, and
// the file on disk reads as changed, with what its signature records.
TEST_F(CodeSign, ChangedAfterSigningHasNoIdentity) {
    const std::string bundle = mWorld.path() + "/Orvane Mirror.app/Contents";
    program(bundle + "/MacOS/Server");
    sign(bundle, {{"MacOS/Server", "TavroServer"}});
    {
        std::ofstream append(bundle + "/MacOS/Server", std::ios::app | std::ios::binary);
        append << '\0';
    }
    codesign::Identity identity;
    EXPECT_EQ(codesign::staticIdentity(bundle + "/MacOS/Server", &identity), codesign::KSignatureFailed);
    EXPECT_EQ(identity.identifier, "TavroServer");
    EXPECT_EQ(identity.team.value_or(""), "TEAM1");
    Running running(bundle + "/MacOS/Server");
    ASSERT_TRUE(running.started());
    std::string error;
    EXPECT_FALSE(codesign::identityOf(running.pid(), &error).has_value());
    EXPECT_NE(error.find("changed after it was signed"), std::string::npos) << error;
}

// The nearest signature decides: a file it does not list is unsigned even
// when one further up lists it; a signature others can write, or a link in
// its place, is no signature.
TEST_F(CodeSign, SignaturesThatSignNothing) {
    const std::string bundle = mWorld.path() + "/Orvane Mirror.app/Contents";
    program(bundle + "/MacOS/Server");
    program(bundle + "/MacOS/Added");
    sign(bundle, {{"MacOS/Server", "TavroServer"}});
    EXPECT_EQ(codesign::staticIdentity(bundle + "/MacOS/Added", nullptr), codesign::KUnsigned);

    sign(bundle, {{"MacOS/Server", "TavroServer"}}, "TEAM1", 0664);
    EXPECT_EQ(codesign::staticIdentity(bundle + "/MacOS/Server", nullptr), codesign::KUnsigned);

    sign(bundle, {{"MacOS/Server", "TavroServer"}});
    sign(bundle + "/MacOS", {{"Added", "Added"}});
    EXPECT_EQ(codesign::staticIdentity(bundle + "/MacOS/Server", nullptr), codesign::KUnsigned);
    EXPECT_EQ(codesign::staticIdentity(bundle + "/MacOS/Added", nullptr), 0);

    std::filesystem::remove_all(bundle + "/MacOS/_CodeSignature");
    const std::string real = mWorld.path() + "/elsewhere.json";
    std::filesystem::rename(bundle + "/" + codesign::KSignatureFile, real);
    std::filesystem::create_symlink(real, bundle + "/" + codesign::KSignatureFile);
    EXPECT_EQ(codesign::staticIdentity(bundle + "/MacOS/Server", nullptr), codesign::KUnsigned);
}

// ---- Stamps ------------------------------------------------------------------

// The file's stamp, once its last change has settled.
std::string settledStamp(const std::string& path) {
    std::string stamp;
    for (int i = 0; i < 400 && (stamp = codesign::fileStamp(path)).empty(); ++i)
        ::usleep(5000);
    return stamp;
}

// Signs folder/relative with the digest given and the file's stamp.
void signStamped(const std::string& folder, const std::string& relative, const std::string& digest) {
    world::Json e = entry(digest, "TavroServer", "TEAM1", false);
    e.set("path", relative);
    e.set("stamp", settledStamp(folder + "/" + relative));
    world::Json signature = world::Json::object();
    signature.set("identities", world::Json::array({e}));
    std::filesystem::create_directories(folder + "/_CodeSignature");
    const std::string path = folder + "/" + codesign::KSignatureFile;
    std::ofstream(path, std::ios::trunc) << signature.dump();
    ::chmod(path.c_str(), 0644);
}

// A file that still has the stamp its entry records is taken to hold what
// the entry's digest says, unread (here the digest of other bytes, which
// only the entry can have given); once its stamp moves, the file is read
// and hashed, and the stale entry names nothing.
TEST_F(CodeSign, StampedEntryNamesTheFileUnreadUntilItsStampMoves) {
    const std::string bundle = mWorld.path() + "/Orvane Mirror.app/Contents";
    program(bundle + "/MacOS/Server");
    signStamped(bundle, "MacOS/Server", codesign::fileDigest("/bin/true"));
    EXPECT_EQ(codesign::staticIdentity(bundle + "/MacOS/Server", nullptr), 0);
    ::chmod((bundle + "/MacOS/Server").c_str(), 0700);
    EXPECT_EQ(codesign::staticIdentity(bundle + "/MacOS/Server", nullptr), codesign::KSignatureFailed);
}

// Changes after signing, with the stamp recorded: only what changes the
// contents loses the identity, however the file's size and times are kept.
TEST_F(CodeSign, StampedCodeChangedAfterSigningHasNoIdentity) {
    struct Case {
        const char* name;
        void (*change)(const std::string& path);
        int status;
    };
    const Case cases[] = {
        {"Appended",
         [](const std::string& path) { std::ofstream(path, std::ios::app | std::ios::binary) << '\0'; },
         codesign::KSignatureFailed},
        {"RewrittenInPlaceSizeAndTimesKept",
         [](const std::string& path) {
             struct stat before {};
             ::stat(path.c_str(), &before);
             {
                 std::fstream rewrite(path, std::ios::in | std::ios::out | std::ios::binary);
                 rewrite.seekp(100);
                 rewrite.put('\x7f');
             }
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, path.c_str(), times, 0);
         },
         codesign::KSignatureFailed},
        {"ModeChanged", [](const std::string& path) { ::chmod(path.c_str(), 0700); }, 0},
        {"Unchanged", [](const std::string&) {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bundle = mWorld.path() + "/" + c.name + ".app/Contents";
        const std::string server = bundle + "/MacOS/Server";
        program(server);
        signStamped(bundle, "MacOS/Server", codesign::fileDigest(server));
        c.change(server);
        EXPECT_EQ(codesign::staticIdentity(server, nullptr), c.status);
        Running running(server);
        ASSERT_TRUE(running.started());
        EXPECT_EQ(codesign::identityOf(running.pid()).has_value(), c.status == 0);
    }
}

// A check begun on code whose file changed just now (here its mode set
// again: the change time moves, the contents stay) reads nothing until that
// change has settled, then hashes it: its digest is kept for the file's
// stamp, so the next check of the same file has it at once, unread. When
// the file changes again while the first check waits, the digest it then
// takes is kept for no stamp.
TEST_F(CodeSign, CheckBegunBeforeTheFileSettledKeepsItsDigest) {
    struct Case {
        const char* name;
        bool changedWhileSettling;
    };
    for (const Case c : {Case{"Settles", false}, Case{"ChangedWhileSettling", true}}) {
        SCOPED_TRACE(c.name);
        const std::string folder = mWorld.path() + "/" + c.name;
        const std::string path = folder + "/Fresh";
        program(path);
        sign(folder, {{"Fresh", "TavroServer"}});
        Running running(path);
        ASSERT_TRUE(running.started());

        // Begun before the change settled, as the file's stamp shows after
        // the check began (a machine that stalls for KSettleMs here gets
        // another try).
        std::unique_ptr<codesign::CodeCheck> first;
        bool begunUnsettled = false;
        for (int attempt = 0; attempt < 20 && !begunUnsettled; ++attempt) {
            ASSERT_EQ(::chmod(path.c_str(), attempt % 2 ? 0755 : 0700), 0);
            first = std::make_unique<codesign::CodeCheck>(running.pid());
            begunUnsettled = codesign::fileStamp(path).empty();
        }
        ASSERT_TRUE(begunUnsettled);
        EXPECT_GT(first->waitMs(), 0);
        EXPECT_LE(first->waitMs(), codesign::KSettleMs + 1);
        const bool doneAtOnce = first->advance(SIZE_MAX);
        if (codesign::fileStamp(path).empty()) EXPECT_FALSE(doneAtOnce) << "read before the change settled";
        if (c.changedWhileSettling) ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        first->finish();
        EXPECT_EQ(first->waitMs(), 0);
        ASSERT_TRUE(first->identity().has_value());
        EXPECT_EQ(first->identity()->identifier, "TavroServer");

        const std::string stamp = settledStamp(path);
        ASSERT_FALSE(stamp.empty());
        codesign::CodeCheck again(running.pid());
        EXPECT_EQ(again.advance(0), !c.changedWhileSettling) << "the digest is kept exactly when unchanged";
        again.finish();
        EXPECT_TRUE(again.identity().has_value());
    }
}

// Tests describe other identities in the manifest, which is asked first.
TEST_F(CodeSign, ManifestIsAskedBeforeTheSignature) {
    const std::string folder = mWorld.path() + "/Support";
    program(folder + "/Broker");
    sign(folder, {{"Broker", "VyAudioBroker"}});
    writeManifest({entry(codesign::fileDigest(folder + "/Broker"), "VyAudioBroker", "OTHERTEAM", false)});
    codesign::Identity identity;
    EXPECT_EQ(codesign::staticIdentity(folder + "/Broker", &identity), 0);
    EXPECT_EQ(identity.team.value_or(""), "OTHERTEAM");
}

}  // namespace
