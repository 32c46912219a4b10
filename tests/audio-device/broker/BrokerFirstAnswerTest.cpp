// The broker's first answer to a program it has never seen, on a busy
// machine: a program as large as the engine, signed in place by the build's
// signer (cmake/SignCode.cmake), is known by the stamp its signature
// records and answered at once beside two busy loops per processor, while
// the broker reads through a copy of it (a new file, the same signature),
// which is still admitted, and read once however often it asks; the program
// changed after signing, its size and modification time kept, is refused.
// As root the case runs on a /dev/shm of its own, so that a failing run
// leaves nothing in the machine's.
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/mac/ChildRun.h"
#include "tests/support/BusyLoops.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

namespace fs = std::filesystem;
using platform::world::Json;
using testing::BrokerWorld;
using testing::BusyLoops;
using testing::ChildProgram;

// The engine's executable is some tens of MiB; its signature is checked
// over all of it.
constexpr size_t KProgramBytes = size_t(64) << 20;
constexpr const char* KIdentifier = "com.halvenworks.Tavro.BrokerPing";

// This test again on an empty /dev/shm of its own.
const std::vector<std::string> KOwnSharedMemory = {
    "unshare",
    "-m",
    "--propagation",
    "private",
    "--",
    "sh",
    "-c",
    "mount -t tmpfs -o mode=1777 tavro-shm /dev/shm && exec \"$0\" \"$@\""};

struct Ping {
    int status = -3;  // -3: the program did not report
    double ms = 0;
};

// The bytes the process has read so far.
uint64_t bytesRead(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Runs the ping program at path once; its report.
Ping pingFrom(const std::string& path, int waitMs) {
    Ping ping;
    const std::string command = "'" + path + "' 1 " + std::to_string(waitMs);
    if (FILE* p = ::popen(command.c_str(), "r")) {
        long long us = 0;
        if (std::fscanf(p, "%d %lld", &ping.status, &us) == 2) ping.ms = double(us) / 1000.0;
        ::pclose(p);
    }
    return ping;
}

// The ping program grown to KProgramBytes (what follows an executable's
// last section is never loaded), signed where it lies with the build's
// team. Its path.
std::string signedLargeProgram(const std::string& contents) {
    const std::string program = contents + "/MacOS/BrokerPing";
    fs::create_directories(contents + "/MacOS");
    fs::copy_file(BROKER_PING_PATH, program);
    {
        std::ofstream grow(program, std::ios::app | std::ios::binary);
        std::vector<char> block(1 << 20, '\x5a');
        while (fs::file_size(program) + block.size() <= KProgramBytes) {
            grow.write(block.data(), std::streamsize(block.size()));
            grow.flush();
        }
    }
    ::chmod(program.c_str(), 0755);
    const std::string command = std::string("'") + CMAKE_PROGRAM + "' '-DFOLDER=" + contents +
                                "' -DCODE=MacOS/BrokerPing:" + KIdentifier + " -DTEAM=" + testing::KTeam +
                                " -P '" + SIGN_CODE_SCRIPT + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return program;
}

TEST(BrokerFirstAnswer, LargeNewProgramIsAnsweredAtOnceOnABusyMachine) {
    if (::geteuid() == 0 && !test::inChildRun()) return test::rerunInChild({}, KOwnSharedMemory);
    BrokerWorld world("first-answer");
    world.writeManifest(
        {{VY_AUDIO_BROKER_PATH, "com.halvenworks.tavro.audio-broker", std::string(testing::KTeam)}});
    const std::string contents = world.folder() + "/Ping.app/Contents";
    const std::string program = signedLargeProgram(contents);

    // The signer records the stamp this build's code-signing check reads.
    Json signature;
    {
        std::ifstream in(contents + "/" + platform::codesign::KSignatureFile);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(Json::parse(text, &signature)) << text;
    }
    const std::string stamp = platform::codesign::fileStamp(program);
    ASSERT_FALSE(stamp.empty());
    EXPECT_EQ(signature["identities"][size_t(0)]["stamp"].toString(), stamp);

    // A copy: the same signature beside it, a file of its own.
    const std::string copyContents = world.folder() + "/Copy.app/Contents";
    fs::copy(world.folder() + "/Ping.app", world.folder() + "/Copy.app", fs::copy_options::recursive);
    const std::string copy = copyContents + "/MacOS/BrokerPing";
    // Its stamp vouches for what is read of it once its last change has
    // settled: from then on the broker reads it at once, and keeps its
    // digest for the next ask.
    const auto settleBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (platform::codesign::fileStamp(copy).empty() && std::chrono::steady_clock::now() < settleBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(platform::codesign::fileStamp(copy).empty()) << "the copy's change time did not settle";

    ChildProgram broker(std::vector<std::string>{VY_AUDIO_BROKER_PATH});
    ASSERT_TRUE(testing::waitForService(KVyAudioServiceName, std::chrono::seconds(10)))
        << broker.standardError();

    Ping first, copied, copiedAgain;
    int loopCount = 0;
    uint64_t read = 0;
    {
        const BusyLoops loops(2 * int(::sysconf(_SC_NPROCESSORS_ONLN)));
        loopCount = int(loops.count());
        // The copy asks first: the broker reads it through, a piece at a
        // time, and the signed program asks while it does; then the copy
        // asks again, as a caller whose wait ran out does, and the broker
        // reads it no second time.
        const uint64_t readBefore = bytesRead(broker.pid());
        std::future<Ping> copyAsked = std::async(std::launch::async, [&] { return pingFrom(copy, 10000); });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (bytesRead(broker.pid()) < readBefore + (size_t(4) << 20) &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        first = pingFrom(program, 10000);
        std::future<Ping> copyAskedAgain =
            std::async(std::launch::async, [&] { return pingFrom(copy, 10000); });
        copied = copyAsked.get();
        copiedAgain = copyAskedAgain.get();
        read = bytesRead(broker.pid()) - readBefore;
    }
    std::printf(
        "first answer to a new %zu MiB signed program beside %d busy loops: %.1f ms, while the broker "
        "read through a copy of it, whose first answer took %.1f ms (asked again: %.1f ms; %.1f MiB read)\n",
        KProgramBytes >> 20, loopCount, first.ms, copied.ms, copiedAgain.ms, double(read) / (1 << 20));
    EXPECT_EQ(first.status, int(KVyAudioStatusSuccess));
    EXPECT_LE(first.ms, 150.0);
    EXPECT_EQ(copied.status, int(KVyAudioStatusSuccess)) << "a copy keeps its signature";
    EXPECT_EQ(copiedAgain.status, int(KVyAudioStatusSuccess));
    EXPECT_LT(read, KProgramBytes + KProgramBytes / 2) << "the copy was read more than once";

    // One byte of the program rewritten in place, its size and modification
    // time as they were: its change time moved, so it is hashed, and found
    // changed.
    struct stat before {};
    ASSERT_EQ(::stat(program.c_str(), &before), 0);
    {
        std::fstream rewrite(program, std::ios::in | std::ios::out | std::ios::binary);
        rewrite.seekp(std::streamoff(KProgramBytes / 2));
        rewrite.put('\x5b');
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(program.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(pingFrom(program, 10000).status, int(KVyAudioStatusNoAccess));
}

}  // namespace
}  // namespace Tavro
