// The launchctl stand-in: a job's life from its plist in the simulated
// system root, its end with the test's world, and a registry pid that no
// longer names the job's runner, which must never be signalled.
#include "platform/sys/SystemRoot.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"
#include "tests/platform/tools/ToolRun.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace Tavro::testing {
namespace {

namespace fs = std::filesystem;
namespace world = platform::world;

// Runs the launchctl binary inside a private world and checks its exit codes, its output and what
// becomes of real processes. Each test makes its OwnWorld first, because the system root and
// launchd.json are looked up through the world in force. A job is then written and bootstrapped,
// its pid is read back from launchd.json, and the process behind that pid is looked at directly.
// The last test goes the other way: it writes launchd.json itself and watches what bootout does
// with it.
constexpr const char* KLabel = "com.halvenworks.test.sleeper";

// A job that sleeps, with its program copied into the system root.
void writeSleeperJob() {
    // The parts joined to root have no leading slash: with an absolute right-hand side, operator/
    // would drop root and name the real system's folders.
    const fs::path root = platform::sys::systemRoot();
    fs::create_directories(root / "usr/local/bin");
    fs::create_directories(root / "Library/LaunchDaemons");
    // Without an overwrite option copy_file throws when the target exists, so this can run once
    // per system root.
    fs::copy_file("/bin/sleep", root / "usr/local/bin/sleeper");
    std::ofstream plist(root / "Library/LaunchDaemons/sleeper.plist");
    // The plist names the program as seen from inside the root. The 300 seconds outlast the waits
    // here, so a job that is gone was ended and did not just finish.
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          << "\t<key>Label</key>\n\t<string>" << KLabel << "</string>\n"
          << "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/usr/local/bin/sleeper</string>\n"
          << "\t\t<string>300</string>\n\t</array>\n</dict>\n</plist>\n";
}

// Reads the registry anew at each call, so a pid taken before a restart can be compared with the
// one after it. The result of the read is ignored; callers check that the pid is above 0.
pid_t jobPid() {
    world::Json registry;
    world::read("launchd.json", &registry);
    return pid_t(registry["jobs"][KLabel]["pid"].toInt());
}

// Signal 0 delivers nothing and only tests whether the pid can be signalled. Pids of 0 and below
// are caught first, since kill would take them as process groups.
bool gone(pid_t pid) {
    return pid <= 0 || ::kill(pid, 0) != 0;
}

// Polls every 5 ms for up to 5 s, as a process may outlive for a moment the command that ended it.
// False means it was still there at the deadline.
bool waitGone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The error_code overload gives an empty path when the link cannot be read, so a dead process
// shows as a failed comparison and not as an exception.
std::string exeOf(pid_t pid) {
    std::error_code code;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", code).string();
}

TEST(Launchctl, BootstrapKickstartPrintAndBootout) {
    tavro_test::OwnWorld own("launchctl-life");
    writeSleeperJob();
    ASSERT_EQ(runTool({toolBin("launchctl"), "bootstrap", "system", "/Library/LaunchDaemons/sleeper.plist"})
                  .exitCode,
              0);
    const pid_t first = jobPid();
    ASSERT_GT(first, 0);
    // The plist says /usr/local/bin/sleeper, so this path shows that the program was looked up
    // under the simulated root.
    EXPECT_EQ(exeOf(first), platform::sys::systemRoot() + "/usr/local/bin/sleeper");
    const ToolResult printed = runTool({toolBin("launchctl"), "print", std::string("system/") + KLabel});
    EXPECT_EQ(printed.exitCode, 0);
    EXPECT_NE(printed.out.find("state = running"), std::string::npos) << printed.out;
    EXPECT_NE(printed.out.find("pid = " + std::to_string(first)), std::string::npos) << printed.out;
    // A second bootstrap of a running job is refused, as launchd refuses it.
    EXPECT_EQ(runTool({toolBin("launchctl"), "bootstrap", "system", "/Library/LaunchDaemons/sleeper.plist"})
                  .exitCode,
              5);

    ASSERT_EQ(runTool({toolBin("launchctl"), "kickstart", "-k", std::string("system/") + KLabel}).exitCode,
              0);
    // With -k the running job is replaced, so the registry must hold a new pid and the old process
    // must go.
    const pid_t second = jobPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(waitGone(first));

    ASSERT_EQ(runTool({toolBin("launchctl"), "bootout", std::string("system/") + KLabel}).exitCode, 0);
    EXPECT_TRUE(waitGone(second));
    const ToolResult after = runTool({toolBin("launchctl"), "print", std::string("system/") + KLabel});
    EXPECT_EQ(after.exitCode, 113);
    EXPECT_NE(after.err.find("Could not find service"), std::string::npos) << after.err;
}

TEST(Launchctl, JobsEndWithTheirWorld) {
    // Declared outside the block so that the pid can still be checked after own has been
    // destroyed.
    pid_t pid = 0;
    {
        tavro_test::OwnWorld own("launchctl-world");
        writeSleeperJob();
        ASSERT_EQ(
            runTool({toolBin("launchctl"), "bootstrap", "system", "/Library/LaunchDaemons/sleeper.plist"})
                .exitCode,
            0);
        pid = jobPid();
        ASSERT_GT(pid, 0);
    }
    EXPECT_TRUE(waitGone(pid));
}

TEST(Launchctl, BootoutNeverSignalsAPidThatIsNotTheJobsRunner) {
    tavro_test::OwnWorld own("launchctl-stale");
    const pid_t bystander = startSleeper();
    ASSERT_GT(bystander, 0);
    // A registry left by runs long gone, whose pids now belong to another program.
    world::Json job = world::Json::object();
    job.set("runner", int64_t(bystander));
    job.set("pid", int64_t(bystander));
    // The bystander runs /bin/sleep, not this program; that mismatch is what marks the entry as
    // stale.
    job.set("program", world::Json::array({world::Json("/usr/local/bin/sleeper")}));
    world::Json jobs = world::Json::object();
    jobs.set(KLabel, job);
    world::Json registry = world::Json::object();
    registry.set("jobs", jobs);
    ASSERT_TRUE(world::write("launchd.json", registry));

    EXPECT_EQ(runTool({toolBin("launchctl"), "bootout", std::string("system/") + KLabel}).exitCode, 0);
    int status = 0;
    // With WNOHANG, 0 means the child has not ended. A killed child would give its pid here, while
    // kill(pid, 0) would still succeed on it until it is reaped.
    EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0) << "the bystander was signalled";
    const ToolResult printed = runTool({toolBin("launchctl"), "print", std::string("system/") + KLabel});
    EXPECT_EQ(printed.exitCode, 113);
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, &status, 0);
}

}  // namespace
}  // namespace Tavro::testing
