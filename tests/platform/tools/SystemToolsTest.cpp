// The read-only tools the diagnostic report runs: the receipt as pkgutil
// reports it, and the audio report that lists a plug-in's device only while
// a host of it runs.
#include "platform/sys/SystemRoot.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"
#include "tests/platform/tools/ToolRun.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace Tavro::testing {
namespace {

namespace fs = std::filesystem;
namespace world = platform::world;

// Lays down a package receipt in the simulated root, one of the inputs the read-only tools are
// tested on. Each test makes its world, writes the receipt, audio.json or named pipes into it,
// then runs a tool and compares what it reports. The audio test also depends on real pids, because
// a plug-in's device counts only while its host process exists. The last test checks by deadline
// and exit code that no tool hangs on a pipe.
void writeReceipt(const char* installDate) {
    const fs::path folder = platform::sys::systemRoot() + "/private/var/db/receipts";
    fs::create_directories(folder);
    // Makes /var lead to private/var, as on macOS. The target is relative and so stays inside the
    // simulated root; "/private/var" would point to the real system.
    fs::create_directory_symlink("private/var", platform::sys::systemRoot() + "/var");
    std::ofstream(folder / "com.halvenworks.tavro.remote-mic.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << "\t<key>InstallDate</key>\n\t<date>" << installDate << "</date>\n"
        << "\t<key>PackageIdentifier</key>\n\t<string>com.halvenworks.tavro.remote-mic</string>\n"
        << "\t<key>PackageVersion</key>\n\t<string>26.11.17</string>\n</dict>\n</plist>\n";
}

TEST(Pkgutil, PackageInfoFromTheReceipt) {
    tavro_test::OwnWorld own("pkgutil-info");
    writeReceipt("2026-12-16T20:00:00Z");
    const ToolResult r = runTool({toolBin("pkgutil"), "--pkg-info", "com.halvenworks.tavro.remote-mic"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Compares the whole text, so order and line ends count too. The time is the receipt's date in
    // Unix seconds: 1767225600 for the start of 2026, plus 349 days (30153600), plus 20 hours
    // (72000), makes 1797451200.
    EXPECT_EQ(r.out,
              "package-id: com.halvenworks.tavro.remote-mic\nversion: 26.11.17\nvolume: /\nlocation: /\n"
              "install-time: 1797451200\n");
}

TEST(Pkgutil, MissingReceiptAndUnsignedPackage) {
    tavro_test::OwnWorld own("pkgutil-missing");
    const ToolResult info = runTool({toolBin("pkgutil"), "--pkg-info", "com.halvenworks.tavro.remote-mic"});
    EXPECT_EQ(info.exitCode, 1);
    EXPECT_EQ(info.err, "No receipt for 'com.halvenworks.tavro.remote-mic' found at '/'.\n");
    // A receipt name that climbs out of the receipts folder is no receipt.
    EXPECT_EQ(runTool({toolBin("pkgutil"), "--pkg-info", "../../../etc/passwd"}).exitCode, 1);
    // The path given is the world's folder, not a package; the verdict goes to standard output
    // although the exit code is 1.
    const ToolResult signature = runTool({toolBin("pkgutil"), "--check-signature", own.path()});
    EXPECT_EQ(signature.exitCode, 1);
    EXPECT_NE(signature.out.find("Status: no signature"), std::string::npos) << signature.out;
}

TEST(SystemProfiler, ListsAPlugInDeviceOnlyWhileItsHostRuns) {
    tavro_test::OwnWorld own("system-profiler");
    // Killed and also reaped, so that its pid names no process; unreaped, it would stay in the
    // process table as a zombie.
    const pid_t gone = startSleeper();
    ::kill(gone, SIGKILL);
    ::waitpid(gone, nullptr, 0);
    // Builds audio.json with one built-in microphone and one plug-in device hosted by the given
    // pid. The lambda shares its name with the namespace alias, but a name before :: is looked up
    // only among namespaces and types, so world::write below still finds the namespace.
    auto world = [](int64_t host) {
        world::Json device = world::Json::object();
        device.set("uid", "com.halvenworks.tavro.remote-mic");
        device.set("name", "Orvane Microphone");
        device.set("transport", "virtual");
        device.set("hosts", world::Json::array({world::Json(host)}));
        world::Json mic = world::Json::object();
        mic.set("id", 41);
        mic.set("name", "MacBook Pro Microphone");
        mic.set("transport", "builtin");
        mic.set("inputChannels", 1);
        world::Json audio = world::Json::object();
        audio.set("devices", world::Json::array({mic}));
        // Equal to the id of mic, which is why the report marks that microphone as the default
        // input.
        audio.set("defaultInput", 41);
        audio.set("plugInDevices", world::Json::array({device}));
        return audio;
    };
    // The test's own pid serves as the host, since it is certain to be running.
    ASSERT_TRUE(world::write("audio.json", world(::getpid())));
    const ToolResult hosted = runTool({toolBin("system_profiler"), "SPAudioDataType"});
    EXPECT_EQ(hosted.exitCode, 0);
    EXPECT_NE(hosted.out.find("        MacBook Pro Microphone:\n\n          Default Input Device: Yes\n"),
              std::string::npos)
        << hosted.out;
    EXPECT_NE(hosted.out.find("        Orvane Microphone:\n"), std::string::npos) << hosted.out;

    ASSERT_TRUE(world::write("audio.json", world(gone)));
    const ToolResult unhosted = runTool({toolBin("system_profiler"), "SPAudioDataType"});
    // The built-in microphone must still be listed, so the missing plug-in device cannot be put
    // down to an empty report.
    EXPECT_NE(unhosted.out.find("MacBook Pro Microphone:"), std::string::npos) << unhosted.out;
    EXPECT_EQ(unhosted.out.find("Orvane Microphone:"), std::string::npos) << unhosted.out;
}

// Named pipes where the tools read files (nothing writes them): every tool
// answers at once as if the file were missing.
TEST(SystemTools, NamedPipesAreNeverWaitedOn) {
    tavro_test::OwnWorld own("tools-fifo");
    const fs::path root = platform::sys::systemRoot();
    for (const char* file : {"private/var/db/receipts/com.halvenworks.tavro.remote-mic.plist",
                             "private/var/log/install.log", "Library/LaunchDaemons/job.plist"}) {
        fs::create_directories((root / file).parent_path());
        // A plain open for reading blocks on a named pipe until a writer opens it, and none ever
        // does here.
        ASSERT_EQ(::mkfifo((root / file).c_str(), 0600), 0) << file;
    }
    fs::create_directory_symlink("private/var", root / "var");
    // A tool stuck on a pipe is killed after these 5 s and gets exit code -1, which fails the
    // check below.
    const ToolResult info = runTool({toolBin("pkgutil"), "--pkg-info", "com.halvenworks.tavro.remote-mic"},
                                    std::chrono::seconds(5));
    EXPECT_EQ(info.exitCode, 1);
    const ToolResult log = runTool({toolBin("log"), "show"}, std::chrono::seconds(5));
    // An absent log is no error for this tool: it prints the header alone and returns 0, while
    // pkgutil returns 1 for its absent receipt.
    EXPECT_EQ(log.exitCode, 0);
    EXPECT_EQ(log.out, "Timestamp               Ty Process[PID:TID]\n");
    const ToolResult job =
        runTool({toolBin("launchctl"), "bootstrap", "system", "/Library/LaunchDaemons/job.plist"},
                std::chrono::seconds(5));
    EXPECT_EQ(job.exitCode, 5);
}

}  // namespace
}  // namespace Tavro::testing
