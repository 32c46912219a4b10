// TavroRes as the engine runs it: commands on a standard-input pipe,
// acknowledgements on a pipe at descriptor 3, in a simulated world with a
// built-in panel and an external display.
#include "platform/display/DisplaySim.h"
#include "platform/power/PowerSim.h"
#include "platform/world/Json.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"
#include "tests/support/LaptopDisplays.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace dsim = platform::display::sim;

struct HelperRun {
    std::string out;
    std::string err;
    std::string acks;
    int status = -1;
};

class TavroRes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mWorld.ok());
        ::unsetenv("DISPLAY");
        ::setenv("HOME", mWorld.path().c_str(), 1);
        ASSERT_TRUE(Tavro::test::makeLaptopWithExternal(0.05));
    }

    // One piece of input, then a wait until that many acknowledgement lines
    // have arrived in all.
    struct Step {
        std::string input;
        size_t acksAfter = 0;
        std::string outputAfter;       // and until the output holds this
        std::function<void()> before;  // a change of the world first
    };

    // Runs TavroRes with args through the steps, then closes its standard
    // input and reads everything until it exits.
    HelperRun run(const std::vector<std::string>& args, const std::vector<Step>& steps, bool ackPipe = true,
                  const std::function<void(pid_t)>& whileRunning = nullptr) {
        int in[2], out[2], err[2], ack[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(ack, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (ackPipe) {
            posix_spawn_file_actions_adddup2(&actions, ack[1], 3);
        } else if (::fcntl(3, F_GETFD) != -1) {
            posix_spawn_file_actions_addclose(&actions, 3);  // the test runner may hold one
        }
        std::vector<std::string> all{TAVRO_RES_PATH, "--pidfile", pidPath()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, TAVRO_RES_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {in[0], out[1], err[1], ack[1]})
            ::close(fd);
        if (whileRunning) whileRunning(pid);
        HelperRun r;
        std::vector<std::pair<int, std::string*>> streams{
            {out[0], &r.out}, {err[0], &r.err}, {ack[0], &r.acks}};
        for (const Step& step : steps) {
            if (step.before) step.before();
            EXPECT_EQ(::write(in[1], step.input.data(), step.input.size()), ssize_t(step.input.size()));
            const auto enough = [&] {
                return size_t(std::count(r.acks.begin(), r.acks.end(), '\n')) >= step.acksAfter &&
                       r.out.find(step.outputAfter) != std::string::npos;
            };
            while (!enough() && pump(streams)) {
            }
        }
        ::close(in[1]);
        while (pump(streams)) {
        }
        ::waitpid(pid, &r.status, 0);
        return r;
    }

    // Reads what is there (waiting up to 20 s); false once every stream ended.
    static bool pump(std::vector<std::pair<int, std::string*>>& streams) {
        if (streams.empty()) return false;
        std::vector<pollfd> fds;
        for (auto& s : streams)
            fds.push_back({s.first, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 20000) <= 0) return false;
        for (size_t i = fds.size(); i-- > 0;) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                streams[i].second->append(buffer, size_t(n));
            } else {
                ::close(fds[i].fd);
                streams.erase(streams.begin() + long(i));
            }
        }
        return true;
    }

    std::string pidPath() const { return mWorld.path() + "/TavroRes.pid"; }

    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // Fields of an "applied" line.
    static std::vector<std::string> fields(const std::string& line) {
        std::vector<std::string> out;
        std::istringstream in(line);
        for (std::string w; in >> w;)
            out.push_back(w);
        return out;
    }

    tavro_test::OwnWorld mWorld{"tavrores"};
};

// Waits until the helper's main thread blocks SIGTERM (it then reads it as
// a shutdown request instead of dying of it).
bool signalsBlocked(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))))
                return true;
        }
        ::usleep(1000);
    }
    return false;
}

size_t at(const std::string& out, const std::string& what, size_t from = 0) {
    return out.find(what, from);
}

TEST_F(TavroRes, StatusEnableMirroredSameStateAgainAndExit) {
    const HelperRun r = run(
        {},
        {{"status\nstate 1 tray 1 905 676 1 1\n", 2}, {"state 2 tray 1 905 676 1 1\n", 3}, {"exit\n", 3}});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    EXPECT_NE(at(r.out, "enabled: no\nresolution: 905x676 HiDPI\nmirror: yes\nvirtual id: 0\ntarget id: 0\n"),
              std::string::npos)
        << r.out;
    const std::vector<std::string> acks = lines(r.acks);
    ASSERT_EQ(acks.size(), 3u) << r.acks;
    EXPECT_EQ(fields(acks[0]).size(), 23u);
    EXPECT_EQ(fields(acks[0])[21], "3");
    const std::vector<std::string> enabled = fields(acks[1]);
    EXPECT_EQ(enabled[1], "1");
    EXPECT_EQ(enabled[2], "1");
    EXPECT_EQ(enabled[3], "905");
    EXPECT_EQ(enabled[5], "1");  // HiDPI
    EXPECT_EQ(enabled[6], "1");  // mirrored
    EXPECT_EQ(enabled[8], "1");  // onto the built-in panel
    EXPECT_EQ(enabled[21], "3");
    EXPECT_EQ(fields(acks[2])[21], "3");
    // The traces, in order.
    size_t pos = 0;
    for (const char* event :
         {"|1|helper|received|", "|1|helper|reconcile-command|", "|1|helper|target-select|",
          "|1|helper|journal-begin|", "|1|helper|transaction-begin|", "|1|helper|fade-held|",
          "|1|helper|transaction-match|", "|1|helper|settled|", "|2|helper|no-actuation|"}) {
        const size_t found = at(r.out, event, pos);
        ASSERT_NE(found, std::string::npos) << event << "\n" << r.out;
        pos = found;
    }
    // The same lines reach the trace log.
    std::ifstream log(mWorld.path() + "/Library/Logs/Orvane Mirror/display-trace.log");
    const std::string logged((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(at(logged, "|1|helper|transaction-match|"), std::string::npos);
    EXPECT_NE(at(r.out, "Shutting down (exit command)\n"), std::string::npos);
    EXPECT_NE(at(r.out, "|journal-restore|"), std::string::npos);
    EXPECT_NE(at(r.out, "Cleanup complete\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(pidPath()));
    // The display the helper made was 1810 x 1352 pixels of vendor 505; it is gone.
    EXPECT_NE(at(r.out, "(2x backing = 1810x1352 px)"), std::string::npos);
    for (const dsim::SimDisplay& d : dsim::read().displays)
        EXPECT_NE(d.vendor, 505u);
}

TEST_F(TavroRes, PublicationMovesAreRepairedThenSettle) {
    ASSERT_TRUE(dsim::update([](dsim::World& w) { w.virtuals.shoveOnPublish = 300; }));
    const HelperRun r = run({}, {{"state 1 t 1 905 676 1 1\n", 1, "|unmanaged-repair-settled|"}});
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_NE(at(r.out, "|preserve-unmanaged|origin=t,identity=physical:7789:2:55,attempt=1,"),
              std::string::npos)
        << r.out;
    EXPECT_NE(at(r.out, "|unmanaged-repair|"), std::string::npos);
    EXPECT_NE(at(r.out, "|unmanaged-repair-settled|"), std::string::npos);
}

TEST_F(TavroRes, UnpluggedTargetIsDeferredAndRestoredWhenItReturns) {
    const dsim::SimDisplay panel = dsim::read().displays.front();
    const HelperRun r = run(
        {},
        {{"state 1 t 1 905 676 1 1\n", 1},
         // The panel goes: the repair moves the mirror to the external display.
         {"", 1, "|journal-deferred|origin=t,target=builtin:1552:41001:0,absent=1", [] { dsim::unplug(1); }},
         {"state 2 t 0 905 676 1 1\n", 3, "", [panel] { dsim::plug(panel); }},
         {"state 3 t 1 905 676 1 1\n", 4, "|journal-return-restore|origin=t,target=builtin:1552:41001:0"},
         {"exit\n", 4}});
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    // An event pass (from the repair or the enforce timer, whichever judges first).
    EXPECT_NE(at(r.out, "|1|helper|reconcile-event|"), std::string::npos) << r.out;
    EXPECT_NE(at(r.out, "|target-select|origin=t,identity=physical:7789:2:55"), std::string::npos);
}

TEST_F(TavroRes, LatestWinsWhileATransitionRuns) {
    ASSERT_TRUE(dsim::update([](dsim::World& w) { w.virtuals.onlineDelayMs = 4000; }));  // 200 ms here
    const HelperRun r =
        run({}, {{"state 4 t 1 905 676 1 1\nstate 5 t 1 1024 768 0 0\nstate 6 t 1 905 676 1 0\n"
                  "state 7 t 1 905 676 1 1\nstate 7 t 1 905 676 1 1\nexit\n",
                  0}});
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    std::vector<std::pair<std::string, std::string>> seen;  // revision, outcome + reason
    for (const std::string& line : lines(r.acks)) {
        const std::vector<std::string> f = fields(line);
        ASSERT_EQ(f.size(), 23u) << line;
        seen.emplace_back(f[1], f[21] + " " + f[22]);
    }
    // 4's pass gives way to the waiting 7 at its next check.
    const std::vector<std::pair<std::string, std::string>> expected{{"4", "6 newer-revision"},
                                                                    {"5", "6 newer-revision"},
                                                                    {"6", "6 newer-revision"},
                                                                    {"7", "3 none"},
                                                                    {"7", "6 stale-revision"}};
    EXPECT_EQ(seen, expected) << r.acks;
    for (const char* rev : {"|5|helper|queued|origin=t,transition active,latest wins", "|6|helper|queued|",
                            "|7|helper|queued|", "|7|helper|dequeued|"})
        EXPECT_NE(at(r.out, rev), std::string::npos) << rev;
}

TEST_F(TavroRes, EndOfInputSignalsAndClosedAckDescriptor) {
    // End of input alone.
    HelperRun r = run({}, {});
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_NE(at(r.out, "Shutting down (server closed the pipe)\n"), std::string::npos);
    // SIGTERM, then "exit": one shutdown (whichever the main queue takes first).
    r = run({}, {{"exit\n", 0}}, true, [](pid_t pid) {
        ASSERT_TRUE(signalsBlocked(pid));
        ::kill(pid, SIGTERM);
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    const size_t first = at(r.out, "Shutting down (");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(at(r.out, "Shutting down (", first + 1), std::string::npos);
    // No descriptor 3: acknowledgements on standard output.
    r = run({}, {{"status\nexit\n", 0}}, false);
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_NE(at(r.out, "\napplied 0 0 0 0 0 0 0 0 "), std::string::npos) << r.out;
}

TEST_F(TavroRes, OrphanedHelperShutsDown) {
    // An intermediate process starts the helper and leaves at once: the
    // helper gets another parent while its standard input stays open here.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (::fcntl(3, F_GETFD) != -1) posix_spawn_file_actions_addclose(&actions, 3);
    std::string path = TAVRO_RES_PATH;
    std::string pidOption = "--pidfile";
    std::string pid = pidPath();
    char* argv[] = {path.data(), pidOption.data(), pid.data(), nullptr};
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        pid_t helper = 0;
        ::_exit(::posix_spawn(&helper, argv[0], &actions, nullptr, argv, environ) == 0 ? 0 : 1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    int status = 0;
    ::waitpid(middle, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string output;
    std::vector<std::pair<int, std::string*>> streams{{out[0], &output}};
    while (pump(streams)) {
    }
    ::close(in[1]);
    EXPECT_NE(at(output, "Shutting down (server process is gone)\n"), std::string::npos) << output;
    EXPECT_NE(at(output, "Cleanup complete\n"), std::string::npos);
}

TEST_F(TavroRes, HangingReleaseEndsByTheWatchdog) {
    ASSERT_TRUE(dsim::update([](dsim::World& w) { w.virtuals.releaseHangMs = 60000; }));  // 3 s here
    const HelperRun r = run({}, {{"state 1 t 1 905 676 1 0\n", 1}, {"exit\n", 1}});
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.err, "WATCHDOG: release did not finish, forcing exit\n");
    EXPECT_EQ(at(r.out, "Cleanup complete"), std::string::npos);
}

// The helper as a person's first run makes it: a world folder with nothing
// in it (one 1584 x 1184 display, Intel answers, real time). A HiDPI display
// beside it waits for Intel graphics' delayed mode reset before it is
// configured, and converges.
TEST_F(TavroRes, DefaultWorldTakesTheIntelRoadAndConverges) {
    for (const char* file : {"display.json", "world.json"})
        std::filesystem::remove(mWorld.path() + "/" + file);
    const HelperRun r = run({}, {{"state 1 t 1 905 676 1 0\n", 1}, {"exit\n", 1}});
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    const std::vector<std::string> ack = fields(r.acks);
    ASSERT_EQ(ack.size(), 23u) << r.acks;
    EXPECT_EQ(ack[3] + "x" + ack[4], "905x676");
    EXPECT_EQ(ack[5], "1");
    EXPECT_EQ(ack[21], "3") << r.acks;
    const size_t reset = at(r.out, "|1|helper|await-delayed-reset|origin=t,ms=2500\n");
    EXPECT_NE(reset, std::string::npos) << r.out;
    EXPECT_LT(reset, at(r.out, "|1|helper|transaction-begin|"));
}

// Apple-silicon and Intel answers from the same world: only Intel graphics
// wait for the delayed reset of a HiDPI display that extends the desktop.
TEST_F(TavroRes, DelayedResetOnlyWithIntelAnswers) {
    for (const bool appleSilicon : {true, false}) {
        ASSERT_TRUE(Tavro::test::makeLaptopWithExternal(0.05, appleSilicon));
        const HelperRun r = run({}, {{"state 1 t 1 905 676 1 0\n", 1}, {"exit\n", 1}});
        EXPECT_EQ(WEXITSTATUS(r.status), 0);
        EXPECT_EQ(at(r.out, "|await-delayed-reset|") == std::string::npos, appleSilicon) << r.out;
        EXPECT_EQ(fields(r.acks).size() > 21 ? fields(r.acks)[21] : "", "3") << r.acks;
    }
}

// A named pipe planted where the pid file goes (where fs.protected_fifos
// does not stop the open): the helper refuses it at once, says so, runs,
// and leaves the pipe alone when it shuts down.
TEST_F(TavroRes, NamedPipeAtThePidPathIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo(pidPath().c_str(), 0600), 0);
    std::atomic<bool> finished{false};
    std::thread guard;
    const HelperRun r = run({}, {{"status\n", 1, "TavroRes ready"}, {"exit\n", 1}}, true, [&](pid_t pid) {
        // A helper stuck on the pipe would never end: end it, so the test fails instead of hanging.
        guard = std::thread([&finished, pid] {
            for (int i = 0; i < 300 && !finished; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!finished) ::kill(pid, SIGKILL);
        });
    });
    finished = true;
    guard.join();
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    EXPECT_EQ(r.err, "could not write pid file " + pidPath() + ": not a regular file of ours\n");
    EXPECT_NE(at(r.out, "TavroRes ready (pid "), std::string::npos);
    EXPECT_NE(at(r.out, "Cleanup complete\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::lstat(pidPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(TavroRes, CommandLineErrorsAndHelp) {
    HelperRun r = run({"-x", "abc", "--help"}, {});
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.err, "Invalid width\n");
    EXPECT_FALSE(std::filesystem::exists(pidPath()));
    r = run({"--help"}, {});
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.out.rfind("TavroRes: Tavro virtual display helper\n", 0), 0u);
    r = run({"-m", "640"}, {{"exit\n", 0}});
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.err, "Invalid mode: 640 (expected WxH or WxH:h)\n");
}

}  // namespace

namespace {

size_t occurrences(const std::string& text, const std::string& part, size_t from = 0) {
    size_t n = 0;
    for (size_t at = text.find(part, from); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

}  // namespace

// A lid message and a wake from the lid world, then a display
// reconfiguration from the display world, reach the helper in that order.
// (What the repair does with them is timed in RepairTimingTest: here the 3 s
// enforce check may judge first, depending on where its tick falls.)
TEST_F(TavroRes, LidMessageWakeAndReconfigurationFromTheWorldsReachTheHelper) {
    ASSERT_TRUE(platform::world::write(platform::world::KWorldFile,
                                       platform::world::Json::object({{"timeFactor", 1.0}})));
    platform::power::sim::LidWorld lid;
    lid.clamshell = platform::power::sim::LidWorld::Clamshell::Open;
    ASSERT_TRUE(platform::power::sim::setLid(lid));
    const HelperRun r = run(
        {},
        {{"state 1 t 1 905 676 1 1\n", 1, "|unmanaged-repair-settled|"},
         // The same state again under a new revision marks what follows.
         {"state 2 t 1 905 676 1 1\n", 2},
         {"", 2, "|2|helper|wake|",
          [] {
              ASSERT_TRUE(platform::power::sim::postLidEvents({{false, 0}, {true, 0}}));  // open, then wake
          }},
         {"", 2, "|2|helper|topology-quiet-wait|",
          [] { ASSERT_TRUE(dsim::update([](dsim::World& w) { w.displays[1].x += 64; })); }},
         {"exit\n", 2}});
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    const size_t from = r.out.find("|2|helper|received|");
    ASSERT_NE(from, std::string::npos) << r.out;
    // The message, then the wake's reset, then the reconfiguration.
    const size_t message = r.out.find("|2|helper|lid-evidence|origin=t,value=open,source=root-event,", from);
    const size_t reset = r.out.find("|2|helper|lid-evidence|origin=t,value=unknown,source=none,", from);
    const size_t wake = r.out.find("|2|helper|wake|origin=t,generation=", from);
    const size_t reconfig = r.out.find("|2|helper|reconfig|origin=t,display=", from);
    ASSERT_NE(message, std::string::npos) << r.out.substr(from);
    ASSERT_NE(reset, std::string::npos);
    EXPECT_LT(message, wake);
    EXPECT_LT(wake, reset);
    EXPECT_LT(reset, reconfig);
    EXPECT_EQ(occurrences(r.out, "|2|helper|debounced-repair|", from), 0u);
}

TEST_F(TavroRes, ClosedLidAtStartIsTracedWithoutARepairAndAFailedPowerRegistrationIsReported) {
    platform::power::sim::LidWorld lid;
    lid.clamshell = platform::power::sim::LidWorld::Clamshell::Closed;
    lid.powerRegistrationFails = true;
    ASSERT_TRUE(platform::power::sim::setLid(lid));
    const HelperRun r = run({}, {{"status\n", 1}, {"exit\n", 1}});
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_NE(r.err.find("Could not register explicit sleep/wake notifications\n"), std::string::npos)
        << r.err;
    // Disabled at start: traced, no repair armed.
    EXPECT_NE(
        r.out.find("|0|helper|lid-evidence|origin=unknown,value=closed,source=root-property,property=closed,"
                   "event=unknown,sequence=1,conflict=0,causesSleep=0\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("topology-quiet-wait"), std::string::npos);
}
