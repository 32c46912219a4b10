#pragma once
// The desktop services of the tray's status item and windows that Linux has
// no counterpart for: alerts, application activation and the accessory
// policy, the status item's user defaults and the system's applications
// folder. (Named power assertions belong to the power world,
// platform/power.)
//
// Alerts are shown by a presenter the tray installs (a message box) unless
// a test hook takes them. Activation and the policy are recorded in
// process. The user defaults live in the world file
// "preferences.json": {"app": {key: value}, "global": {key: value}}.
//
// Threads: main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::shell {

struct Alert {
    int style = 0;  // 0 warning, 1 informational, 2 critical
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
};
// Runs the alert modally; returns the index of the button chosen.
int runAlert(const Alert& alert);
// The presenter that shows alerts (installed by the tray at start-up).
void setAlertPresenter(std::function<int(const Alert&)> presenter);

void activateIgnoringOtherApps();
void hideApplication();
// 0 regular, 1 accessory, 2 prohibited.
void setActivationPolicy(int policy);

// The standard user defaults (domain "app") and the global domain
// ("global"): numbers only, enough for the status item's keys.
std::optional<double> defaultsNumber(const std::string& domain, const std::string& key);
void setDefaultsNumber(const std::string& domain, const std::string& key, double value);
void removeDefaultsKey(const std::string& domain, const std::string& key);

// The window server's on-screen windows (desktop elements left out), front
// to back, in global coordinates with the origin at the top left of the
// main display. Simulated by the world file "windowserver.json":
// {"windows": [{"number", "layer", "x", "y", "w", "h", "pid"}]}.
struct ServerWindow {
    int64_t number = 0;
    int layer = 0;
    double x = 0, y = 0, w = 0, h = 0;
    int pid = 0;
};
std::vector<ServerWindow> onScreenWindows();

// The folder that holds the system's own applications, with a trailing
// slash: "<world>/System/Applications/" here ("/System/Applications/" on
// the real system).
std::string systemApplicationsFolder();

namespace sim {

constexpr const char* KPreferencesFile = "preferences.json";
constexpr const char* KWindowServerFile = "windowserver.json";

// Takes every alert instead of the presenter (empty: none); its result is
// the chosen button.
void setAlertHook(std::function<int(const Alert&)> hook);
int activations();
int hides();
int activationPolicy();

}  // namespace sim
}  // namespace platform::shell
