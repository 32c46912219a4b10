/*
 * Answers each query from a fresh read of the settings file, so an edit shows at the next call and
 * nothing is cached here. The two repeat timings ask the X replay first and open the file only
 * when it gives no rate. Log lines go the other way, to standard error and then to the end of a
 * file.
 */
#include "platform/input/Settings.h"

#include "platform/input/XReplay.h"
#include "platform/world/World.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform::input {

namespace {

world::Json settings() {
    world::Json value;
    if (!world::read(KSettingsFile, &value) || !value.isObject()) return world::Json::object();
    return value;
}

}  // namespace

bool accessibilityTrusted() {
    const world::Json value = settings();
    return !value.contains("accessibilityTrusted") || value["accessibilityTrusted"].toBool(true);
}

// X gives milliseconds, so a delay of 660 comes back as 0.66.
double keyRepeatDelay() {
    uint32_t delay = 0, interval = 0;
    if (xreplay::repeatRate(&delay, &interval)) return delay / 1000.0;
    return settings()["keyRepeatDelay"].toDouble(0);
}

double keyRepeatInterval() {
    uint32_t delay = 0, interval = 0;
    if (xreplay::repeatRate(&delay, &interval)) return interval / 1000.0;
    return settings()["keyRepeatInterval"].toDouble(0);
}

world::Json preferenceValue(std::string_view application, std::string_view key) {
    const world::Json value = settings();
    const world::Json& preferences = value["preferences"];
    if (!preferences.isObject()) return {};
    const world::Json& domain = preferences[application];
    if (!domain.isObject()) return {};
    return domain[key];
}

void systemLog(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
    const int fd = world::openAppend(KSystemLogFile);
    if (fd < 0) return;
    std::string text(line);
    text += '\n';
    // The lock keeps lines from other callers of this function from mixing with this one; when it
    // fails, the line is on standard error only.
    if (::flock(fd, LOCK_EX) == 0) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        (void)wrote;
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
}

}  // namespace platform::input
