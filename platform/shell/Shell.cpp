#include "platform/shell/Shell.h"

#include "platform/display/Display.h"
#include "platform/shell/Autostart.h"
#include "platform/shell/Process.h"
#include "platform/shell/ShellSim.h"
#include "platform/sys/SystemRoot.h"
#include "platform/world/World.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::shell {

using world::Json;

namespace {

struct Observers {
    std::mutex mutex;
    std::multimap<std::string, std::shared_ptr<std::function<void()>>> blocks;
    std::unique_ptr<world::Watch> watch;  // follows "accessibilityPosts"
    bool watching = false;
    int64_t seenPosts = -1;
    std::optional<AppleEvent> appleEvent;
};

Observers& observers() {
    static Observers* o = new Observers();  // lives until exit, watched from the world thread
    return *o;
}

Json readFile(const char* file) {
    Json value;
    world::read(file, &value);
    return value;
}

void deliver(const std::string& name) {
    std::vector<std::shared_ptr<std::function<void()>>> blocks;
    {
        Observers& o = observers();
        std::lock_guard<std::mutex> lock(o.mutex);
        auto [first, last] = o.blocks.equal_range(name);
        for (auto it = first; it != last; ++it)
            blocks.push_back(it->second);
    }
    for (auto& block : blocks)
        (*block)();
}

std::string home() {
    const char* h = std::getenv("HOME");
    return h ? h : "";
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool screenCapturePreflight() {
    // One answer for the tray and the engine: the display services' preflight
    // reads this grant together with the display world's own switch.
    return display::preflightScreenCaptureAccess();
}

bool screenCaptureRequest() {
    world::update(sim::KPermissionsFile, [](Json& value) {
        const std::string state = value["screenCapture"].toString("granted");
        if (state == "granted") return;
        // The system prompts only while access is not granted.
        value.set("screenCapturePrompts", value["screenCapturePrompts"].toInt() + 1);
        if (state == "after-request") value.set("screenCapture", "granted");
    });
    return screenCapturePreflight();
}

bool accessibilityTrusted(bool prompt) {
    if (!prompt) return readFile(sim::KPermissionsFile)["accessibility"].toBool(true);
    bool trusted = true;
    world::update(sim::KPermissionsFile, [&trusted](Json& value) {
        trusted = value["accessibility"].toBool(true);
        if (!trusted) value.set("accessibilityPrompts", value["accessibilityPrompts"].toInt() + 1);
    });
    return trusted;
}

int microphoneStatus() {
    const int64_t status = readFile(sim::KPermissionsFile)["microphone"].toInt(3);
    return status >= 0 && status <= 3 ? int(status) : 0;
}

void microphoneRequest(std::function<void(bool granted)> completion) {
    bool answer = true;
    int64_t delayMs = 50;
    world::update(sim::KPermissionsFile, [&](Json& value) {
        value.set("microphoneRequests", value["microphoneRequests"].toInt() + 1);
        answer = value["microphoneAnswer"].toBool(true);
        delayMs = value["microphoneAnswerMs"].toInt(50);
        if (value["microphone"].toInt(3) == 0) value.set("microphone", answer ? 3 : 2);
    });
    std::thread([completion = std::move(completion), answer, delayMs] {
        std::this_thread::sleep_for(world::scaled(std::chrono::milliseconds(delayMs)));
        if (completion) completion(answer);
    }).detach();
}

void addDistributedObserver(const std::string& name, std::function<void()> block) {
    Observers& o = observers();
    {
        std::lock_guard<std::mutex> lock(o.mutex);
        o.blocks.emplace(name, std::make_shared<std::function<void()>>(std::move(block)));
        if (o.watching) return;
        o.watching = true;
    }
    // Other programs post through the world file: each increase of the
    // counter is one notification. The watch reads the file once before
    // its constructor returns, so it is made outside the lock.
    auto watch = std::make_unique<world::Watch>(sim::KPermissionsFile, [](const Json& value) {
        const int64_t posts = value["accessibilityPosts"].toInt();
        int64_t fresh = 0;
        {
            Observers& o = observers();
            std::lock_guard<std::mutex> lock(o.mutex);
            if (o.seenPosts >= 0 && posts > o.seenPosts) fresh = posts - o.seenPosts;
            o.seenPosts = posts;
        }
        for (int64_t i = 0; i < fresh; ++i)
            deliver(sim::KAccessibilityNotification);
    });
    std::lock_guard<std::mutex> lock(o.mutex);
    o.watch = std::move(watch);
}

bool openURL(const std::string& url) {
    return world::update(sim::KWorkspaceFile, [&url](Json& value) {
        Json urls = value["openedURLs"];
        urls.push(url);
        value.set("openedURLs", urls);
    });
}

std::optional<AppleEvent> currentAppleEvent() {
    Observers& o = observers();
    std::lock_guard<std::mutex> lock(o.mutex);
    return o.appleEvent;
}

namespace {

ServiceStatus statusFrom(const std::string& text) {
    if (text == "enabled") return ServiceStatus::Enabled;
    if (text == "requires-approval") return ServiceStatus::RequiresApproval;
    if (text == "not-registered") return ServiceStatus::NotRegistered;
    return ServiceStatus::NotFound;
}

// Applies a configured failure, if any; true when the call fails.
bool failure(const Json& value, const char* key, ServiceError* error) {
    const Json& f = value[key];
    if (!f.isObject()) return false;
    if (error) {
        error->present = f["error"].toBool(true);
        error->code = int(f["code"].toInt(1));
        error->description = f["description"].toString("The operation couldn't be completed.");
    }
    return true;
}

// The agent of a plist name, as the main bundle carries it.
bool bundleAgent(const std::string& plistName, LaunchAgent* agent, std::string* why) {
    const std::string bundle = mainBundle().path;
    return readLaunchAgent(bundle + "/Contents/Library/LaunchAgents/" + plistName, bundle, agent, why);
}

// The label an agent's entry is named after: the bundle plist's, else the
// plist name without ".plist".
std::string agentLabel(const std::string& plistName) {
    LaunchAgent agent;
    if (bundleAgent(plistName, &agent, nullptr)) return agent.label;
    const std::string suffix = ".plist";
    if (plistName.size() > suffix.size() &&
        plistName.compare(plistName.size() - suffix.size(), suffix.size(), suffix) == 0)
        return plistName.substr(0, plistName.size() - suffix.size());
    return plistName;
}

// Registration keeps the service's state in the world and, as Linux starts
// login items, the agent's autostart entry in the session: written once the
// registration is in force, absent while it waits for the person's approval
// (an unapproved agent does not run) and once it is turned off, also when
// the world does not know the service (an entry an earlier world left must
// not start the agent after the person said no).
bool changeService(const std::string& plistName, bool on, ServiceError* error) {
    ServiceError failed;
    LaunchAgent agent;
    std::string why;
    bool ok = false;
    std::string state;
    if (on && !bundleAgent(plistName, &agent, &why)) {
        failed = {true, KServiceErrorInvalidPlist, "The agent's property list cannot be used: " + why};
    } else if (!world::update(sim::KLoginItemsFile, [&](Json& value) {
                   if (failure(value, on ? "registerFailure" : "unregisterFailure", &failed)) return;
                   Json services = value["services"];
                   const ServiceStatus now = statusFrom(services[plistName].toString());
                   if (!on && (now == ServiceStatus::NotRegistered || now == ServiceStatus::NotFound)) {
                       failed = {true, KServiceErrorNotFound, "The service is not registered."};
                       return;
                   }
                   state = !on                                  ? "not-registered"
                           : value["approvalRequired"].toBool() ? "requires-approval"
                                                                : "enabled";
                   services.set(plistName, state);
                   value.set("services", services);
                   ok = true;
               })) {
        failed = {true, 1, "The login-item service is unavailable."};
    }
    if (ok || (!on && failed.present && failed.code == KServiceErrorNotFound)) {
        std::string entryError;
        const bool done = state == "enabled"
                              ? writeAutostartEntry(agent, &entryError)
                              : removeAutostartEntry(on ? agent.label : agentLabel(plistName), &entryError);
        if (!done) {
            failed = {true, 1, entryError};
            ok = false;
        }
    }
    if (!ok && error) *error = failed;
    return ok;
}

}  // namespace

ServiceStatus serviceStatus(const std::string& plistName) {
    // Waiting for approval is the world's to say; whether the agent runs at
    // login is read back from its autostart entry.
    const Json services = readFile(sim::KLoginItemsFile)["services"];
    const ServiceStatus recorded = services.contains(plistName) ? statusFrom(services[plistName].toString())
                                                                : ServiceStatus::NotRegistered;
    if (recorded == ServiceStatus::RequiresApproval) return recorded;
    return autostartEntryActive(agentLabel(plistName)) ? ServiceStatus::Enabled
                                                       : ServiceStatus::NotRegistered;
}

bool registerService(const std::string& plistName, ServiceError* error) {
    return changeService(plistName, true, error);
}

bool unregisterService(const std::string& plistName, ServiceError* error) {
    return changeService(plistName, false, error);
}

void openLoginItemsSettings() {
    openURL("x-apple.systempreferences:com.apple.LoginItems-Settings.extension");
}

std::string launchctlPath() {
    const std::string fake = world::path("bin/launchctl");
    return ::access(fake.c_str(), X_OK) == 0 ? fake : sys::toolPath("/bin/launchctl");
}

bool moveToTrash(const std::string& path, std::string* error) {
    const std::string trash = home() + "/.Trash";
    ::mkdir(trash.c_str(), 0700);
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string target = trash + "/" + name;
    for (int i = 2; exists(target); ++i)
        target = trash + "/" + name + " " + std::to_string(i);
    if (::rename(path.c_str(), target.c_str()) == 0) return true;
    if (error) *error = std::string("The item could not be moved to the Trash: ") + strerror(errno);
    return false;
}

void deletePreferencesDomain(const std::string&) {}

namespace sim {

void postDistributedNotification(const std::string& name) {
    deliver(name);
}

void setCurrentAppleEvent(std::optional<AppleEvent> event) {
    Observers& o = observers();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.appleEvent = std::move(event);
}

std::vector<std::string> openedURLs() {
    std::vector<std::string> urls;
    const Json workspace = readFile(KWorkspaceFile);
    for (const Json& url : workspace["openedURLs"].items())
        urls.push_back(url.toString());
    return urls;
}

}  // namespace sim
}  // namespace platform::shell
