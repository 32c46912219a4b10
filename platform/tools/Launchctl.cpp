// launchctl: the system domain's jobs in the simulated world. A job is
// started from its launchd plist (Label, ProgramArguments or Program, with
// system paths inside the system root) under a small runner process that
// ends the job when it is booted out, killed or when the world's folder
// goes away. The registry is the world file launchd.json:
//   { "jobs": { "<label>": { "runner": pid, "pid": pid, "program": [...],
//                            "plist": "...", "lastExit": n, "nonce": "..." } } }
// The audio server "com.apple.audio.coreaudiod" is a built-in job (the
// stand-in host of the HAL plug-ins, "coreaudiod" in the tool folder).
// Output of jobs goes to launchd/<label>.log in the world.
//
// The person's own domain "gui/<uid>" holds login agents: a bootstrapped
// agent is recorded under "agents" in the registry and becomes the login
// session's autostart entry, which starts it at the next login as Linux
// starts login items; a boot-out removes both. Nothing runs at once.
#include "platform/shell/Autostart.h"
#include "platform/sys/RegularFile.h"
#include "platform/sys/SystemRoot.h"
#include "platform/tools/ToolSupport.h"
#include "platform/world/World.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform::tools {
namespace {

constexpr const char* KRegistry = "launchd.json";
constexpr const char* KRunJob = "__run-job";
constexpr const char* KAudioServerLabel = "com.apple.audio.coreaudiod";

using Clock = std::chrono::steady_clock;

world::Json jobOf(const std::string& label) {
    world::Json registry;
    world::read(KRegistry, &registry);
    return registry["jobs"][label];
}

void setJob(const std::string& label, const std::function<void(world::Json&)>& change) {
    world::update(KRegistry, [&](world::Json& registry) {
        if (!registry.isObject()) registry = world::Json::object();
        world::Json jobs = registry["jobs"].isObject() ? registry["jobs"] : world::Json::object();
        world::Json job = jobs[label].isObject() ? jobs[label] : world::Json::object();
        change(job);
        if (job.isNull())
            jobs.remove(label);
        else
            jobs.set(label, job);
        registry.set("jobs", jobs);
    });
}

// Alive and not a zombie. A process that ends between the check and the
// read of its stat file makes the read fail (ESRCH): that reads as empty,
// where a stream buffer iterator would throw, and the process as gone.
bool alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::string text;
    if (!sys::readRegularFile("/proc/" + std::to_string(pid) + "/stat", &text)) return false;
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// The pid still runs this label's runner (not a process that took the pid
// over); one that ends meanwhile does not.
bool isRunnerOf(pid_t pid, const std::string& label) {
    if (!alive(pid)) return false;
    std::string cmdline;
    if (!sys::readRegularFile("/proc/" + std::to_string(pid) + "/cmdline", &cmdline)) return false;
    return cmdline.find(std::string(KRunJob) + '\0' + label + '\0') != std::string::npos;
}

bool running(const world::Json& job, const std::string& label) {
    return job.isObject() && job["pid"].toInt() > 0 && isRunnerOf(pid_t(job["runner"].toInt()), label);
}

void stopJob(const std::string& label) {
    const world::Json job = jobOf(label);
    const pid_t runner = pid_t(job["runner"].toInt());
    if (!isRunnerOf(runner, label)) return;
    ::kill(runner, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (alive(runner) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string newNonce() {
    std::random_device random;
    return std::to_string(random()) + std::to_string(random());
}

// Starts the job's runner detached from us and waits until it has started
// the program (false after 5 s).
bool startJob(const std::string& label, const std::vector<std::string>& program, const std::string& plist) {
    const std::string nonce = newNonce();
    setJob(label, [&](world::Json& job) {
        world::Json args = world::Json::array();
        for (const std::string& a : program)
            args.push(a);
        job.set("program", args);
        job.set("plist", plist);
        job.set("pid", 0);
        job.set("runner", 0);
    });
    const std::string folder = world::folder();
    std::error_code code;
    std::filesystem::create_directories(folder + "/launchd", code);
    const std::string log = folder + "/launchd/" + label + ".log";
    const pid_t first = ::fork();
    if (first < 0) return false;
    if (first == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::close_range(3, ~0U, 0);
        std::vector<std::string> words = {"launchctl", KRunJob, label, folder, nonce};
        words.insert(words.end(), program.begin(), program.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(first, &status, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        const world::Json job = jobOf(label);
        if (job["nonce"].toString() == nonce && job["runner"].toInt() > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::atomic<bool> gStop{false};

void onTerm(int) {
    gStop = true;
}

// The runner: starts the program, records it, and ends it on SIGTERM or
// when the world's folder is removed.
int runJob(int argc, char** argv) {
    if (argc < 6) return 64;
    const std::string label = argv[2];
    const std::string folder = argv[3];
    const std::string nonce = argv[4];
    struct sigaction action {};
    action.sa_handler = onTerm;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    const pid_t runner = ::getpid();
    // The job is recorded only once its program runs: the pipe closes on
    // exec, so whoever reads the pid meets the job's program, never a copy
    // of the runner between fork and exec.
    int execed[2];
    if (::pipe2(execed, O_CLOEXEC) != 0) return 71;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(execed[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::execv(argv[5], argv + 5);
        const int error = errno;
        std::fprintf(stderr, "launchd: %s: exec %s: %s\n", label.c_str(), argv[5], std::strerror(error));
        [[maybe_unused]] const ssize_t told = ::write(execed[1], &error, sizeof error);
        ::_exit(78);
    }
    ::close(execed[1]);
    int error = 0;
    while (child > 0 && ::read(execed[0], &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::close(execed[0]);
    setJob(label, [&](world::Json& job) {
        job.set("runner", int64_t(runner));
        job.set("pid", int64_t(child));
        job.set("nonce", nonce);
    });
    int status = 0;
    bool ended = false;
    while (!ended) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            ended = true;
            break;
        }
        if (gStop || folderGone(folder)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        ::kill(child, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!folderGone(folder))
        setJob(label, [&](world::Json& job) {
            if (job["runner"].toInt() != runner) return;
            job.set("pid", 0);
            job.set("runner", 0);
            job.set("lastExit", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        });
    return 0;
}

// "system/<label>" to the label; empty for another domain.
std::string labelOf(const std::string& target) {
    const std::string prefix = "system/";
    if (target.rfind(prefix, 0) != 0 || target.size() == prefix.size()) return {};
    return target.substr(prefix.size());
}

int notFound(const std::string& label) {
    std::fprintf(stderr, "Could not find service \"%s\" in domain for system\n", label.c_str());
    return 113;
}

int bootstrap(const std::string& plistPath) {
    const std::string plist = insideRoot(plistPath);
    const auto strings = plistStrings(plist);
    const auto label = strings.find("Label");
    std::vector<std::string> program = plistStringArray(plist, "ProgramArguments");
    if (program.empty() && strings.count("Program")) program.push_back(strings.at("Program"));
    if (label == strings.end() || program.empty()) {
        std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
        return 5;
    }
    if (running(jobOf(label->second), label->second)) {
        std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
        return 5;
    }
    program[0] = insideRoot(program[0]);
    if (!startJob(label->second, program, plist)) {
        std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
        return 5;
    }
    return 0;
}

int bootout(const std::string& target) {
    std::string label = labelOf(target);
    if (label.empty()) label = plistStrings(insideRoot(target))["Label"];
    const world::Json job = jobOf(label);
    if (label.empty() || !job.isObject()) {
        std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
        return 3;
    }
    stopJob(label);
    setJob(label, [](world::Json& entry) { entry = world::Json(); });
    return 0;
}

int kickstart(const std::string& label, bool restart) {
    world::Json job = jobOf(label);
    if (!job.isObject()) {
        if (label != KAudioServerLabel) return notFound(label);
        return startJob(label, {sys::toolFolder() + "/coreaudiod"}, "") ? 0 : 1;
    }
    if (running(job, label)) {
        if (!restart) return 0;
        stopJob(label);
    }
    std::vector<std::string> program;
    for (const world::Json& word : job["program"].items())
        program.push_back(word.toString());
    if (program.empty()) return notFound(label);
    return startJob(label, program, job["plist"].toString()) ? 0 : 1;
}

// A path inside the system root as the system names it.
std::string systemName(const std::string& path) {
    const std::string root = sys::systemRoot();
    return path.rfind(root + "/", 0) == 0 ? path.substr(root.size()) : path;
}

int print(const std::string& label) {
    const world::Json job = jobOf(label);
    if (!job.isObject()) return notFound(label);
    const bool up = running(job, label);
    std::printf("system/%s = {\n", label.c_str());
    std::printf("\tactive count = %d\n", up ? 1 : 0);
    if (!job["plist"].toString().empty())
        std::printf("\tpath = %s\n", systemName(job["plist"].toString()).c_str());
    std::printf("\ttype = LaunchDaemon\n");
    std::printf("\tstate = %s\n", up ? "running" : "not running");
    std::printf("\n\tprogram = %s\n", systemName(job["program"][0].toString()).c_str());
    std::printf("\targuments = {\n");
    for (const world::Json& word : job["program"].items())
        std::printf("\t\t%s\n", systemName(word.toString()).c_str());
    std::printf("\t}\n\n");
    if (up) std::printf("\tpid = %lld\n", static_cast<long long>(job["pid"].toInt()));
    if (job.contains("lastExit"))
        std::printf("\tlast exit code = %lld\n", static_cast<long long>(job["lastExit"].toInt()));
    std::printf("}\n");
    return 0;
}

// "gui/<uid>" (with rest empty) or "gui/<uid>/<label>" (rest the label)
// for this user's own domain.
bool inOwnGuiDomain(const std::string& target, std::string* rest) {
    const std::string prefix = "gui/" + std::to_string(::getuid());
    if (target.rfind(prefix, 0) != 0) return false;
    if (target.size() == prefix.size()) {
        rest->clear();
        return true;
    }
    if (target[prefix.size()] != '/' || target.size() == prefix.size() + 1) return false;
    *rest = target.substr(prefix.size() + 1);
    return true;
}

void setAgent(const std::string& label, const world::Json& agent) {
    world::update(KRegistry, [&](world::Json& registry) {
        if (!registry.isObject()) registry = world::Json::object();
        world::Json agents = registry["agents"].isObject() ? registry["agents"] : world::Json::object();
        if (agent.isNull())
            agents.remove(label);
        else
            agents.set(label, agent);
        registry.set("agents", agents);
    });
}

int guiBootstrap(const std::string& plist) {
    shell::LaunchAgent agent;
    std::string error;
    if (!shell::readLaunchAgent(plist, std::string(), &agent, &error)) {
        std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
        return 5;
    }
    world::Json registry;
    world::read(KRegistry, &registry);
    if (registry["agents"][agent.label].isObject()) {
        std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
        return 5;
    }
    if (!shell::writeAutostartEntry(agent, &error)) {
        std::fprintf(stderr, "launchctl: %s\nBootstrap failed: 5: Input/output error\n", error.c_str());
        return 5;
    }
    world::Json program = world::Json::array();
    for (const std::string& word : agent.command)
        program.push(word);
    setAgent(agent.label, world::Json::object({{"plist", plist}, {"program", program}}));
    return 0;
}

int guiBootout(const std::string& label) {
    world::Json registry;
    world::read(KRegistry, &registry);
    const bool known = registry["agents"][label].isObject() || shell::autostartEntryActive(label);
    std::string error;
    if (!shell::removeAutostartEntry(label, &error)) {
        std::fprintf(stderr, "launchctl: %s\nBoot-out failed: 5: Input/output error\n", error.c_str());
        return 5;
    }
    setAgent(label, world::Json());
    if (!known) {
        std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
        return 3;
    }
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "Usage: launchctl <subcommand> ...\n"
                 "\tbootstrap system <plist> | gui/<uid> <plist>\n"
                 "\tbootout system/<label> | system <plist> | gui/<uid>/<label>\n"
                 "\tkickstart [-k] system/<label>\n\tprint system/<label>\n");
    return 64;
}

}  // namespace

int launchctlMain(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], KRunJob) == 0) return runJob(argc, argv);
    if (argc < 2) return usage();
    if (refuseRealRoot("launchctl")) return 1;
    const std::string command = argv[1];
    std::string rest;
    if (command == "bootstrap" && argc == 4 && inOwnGuiDomain(argv[2], &rest) && rest.empty())
        return guiBootstrap(argv[3]);
    if (command == "bootout" && argc == 3 && inOwnGuiDomain(argv[2], &rest) && !rest.empty())
        return guiBootout(rest);
    if (command == "bootstrap" && argc == 4 && std::strcmp(argv[2], "system") == 0) return bootstrap(argv[3]);
    if (command == "bootout" && argc == 3) return bootout(argv[2]);
    if (command == "bootout" && argc == 4 && std::strcmp(argv[2], "system") == 0) return bootout(argv[3]);
    if (command == "kickstart" && (argc == 3 || argc == 4)) {
        const bool restart = argc == 4 && std::strcmp(argv[2], "-k") == 0;
        if (argc == 4 && !restart) return usage();
        const std::string label = labelOf(argv[argc - 1]);
        return label.empty() ? usage() : kickstart(label, restart);
    }
    if (command == "print" && argc == 3) {
        const std::string label = labelOf(argv[2]);
        return label.empty() ? usage() : print(label);
    }
    return usage();
}

}  // namespace platform::tools
