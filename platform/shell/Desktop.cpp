/*
 * Keeps the alert callbacks, the activation counters and the policy in plain globals, and reaches
 * the user defaults and the window list through world files. An alert goes to the hook or the
 * presenter, and the answer comes straight back to the caller. No value read from a world file is
 * kept here, so each query reads the file again. The sim functions at the end install the hook and
 * read back what was recorded.
 */
#include "platform/shell/Desktop.h"

#include "platform/world/Json.h"
#include "platform/world/World.h"

#include <utility>

namespace platform::shell {

namespace {

std::function<int(const Alert&)> gPresenter;
std::function<int(const Alert&)> gHook;
int gActivations = 0;
int gHides = 0;
int gPolicy = 0;

}  // namespace

int runAlert(const Alert& alert) {
    // The hook wins over the presenter; with neither installed the answer is 0, the index of the
    // first button.
    if (gHook) return gHook(alert);
    if (gPresenter) return gPresenter(alert);
    return 0;
}

void setAlertPresenter(std::function<int(const Alert&)> presenter) {
    gPresenter = std::move(presenter);
}

void activateIgnoringOtherApps() {
    ++gActivations;
}

void hideApplication() {
    ++gHides;
}

void setActivationPolicy(int policy) {
    gPolicy = policy;
}

std::optional<double> defaultsNumber(const std::string& domain, const std::string& key) {
    world::Json root;
    if (!world::read(sim::KPreferencesFile, &root)) return std::nullopt;
    const world::Json& value = root[domain][key];
    // A value of another kind counts as none, so a stored 0 stays distinct from nothing stored.
    if (!value.isNumber()) return std::nullopt;
    return value.toDouble();
}

void setDefaultsNumber(const std::string& domain, const std::string& key, double value) {
    world::update(sim::KPreferencesFile, [&](world::Json& root) {
        // The domain is copied, changed and set back whole, which keeps its other keys.
        world::Json members = root[domain];
        members.set(key, value);
        root.set(domain, members);
    });
}

void removeDefaultsKey(const std::string& domain, const std::string& key) {
    world::update(sim::KPreferencesFile, [&](world::Json& root) {
        if (!root[domain].contains(key)) return;
        world::Json members = root[domain];
        members.remove(key);
        root.set(domain, members);
    });
}

std::vector<ServerWindow> onScreenWindows() {
    std::vector<ServerWindow> out;
    world::Json root;
    if (!world::read(sim::KWindowServerFile, &root)) return out;
    for (const world::Json& w : root["windows"].items()) {
        ServerWindow win;
        win.number = w["number"].toInt();
        win.layer = int(w["layer"].toInt());
        win.x = w["x"].toDouble();
        win.y = w["y"].toDouble();
        win.w = w["w"].toDouble();
        win.h = w["h"].toDouble();
        win.pid = int(w["pid"].toInt());
        out.push_back(win);
    }
    return out;
}

std::string systemApplicationsFolder() {
    return world::folder() + "/System/Applications/";
}

namespace sim {

void setAlertHook(std::function<int(const Alert&)> hook) {
    gHook = std::move(hook);
}

int activations() {
    return gActivations;
}

int hides() {
    return gHides;
}

int activationPolicy() {
    return gPolicy;
}

}  // namespace sim
}  // namespace platform::shell
