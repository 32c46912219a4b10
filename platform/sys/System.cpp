/*
 * Answers the product version from a process-wide setting or else the world file, and keeps a
 * service class per thread. The setting is shared by all threads under one mutex; the class is
 * thread-local and needs none.
 */
#include "platform/sys/System.h"

#include "platform/world/World.h"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace platform::sys {
namespace {

struct Settings {
    std::mutex mutex;                    // guards version
    std::optional<std::string> version;  // the in-process setting
};

Settings& settings() {
    static Settings instance;
    return instance;
}

thread_local Qos tThreadQos = Qos::Default;

}  // namespace

bool setCurrentThreadQos(Qos qos) {
    tThreadQos = qos;
    return true;
}

Qos currentThreadQos() {
    return tThreadQos;
}

std::string productVersion() {
    {
        // This block releases the mutex before the world file is read.
        Settings& s = settings();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.version) return *s.version;
    }
    world::Json file;
    if (!world::read(sim::KWorldFile, &file)) return {};
    return file["productVersion"].toString();
}

int productMajorVersion() {
    const std::string version = productVersion();
    // strtol would skip leading spaces and accept a sign, so the first character must be a digit.
    if (version.empty() || version[0] < '0' || version[0] > '9') return 0;
    const long major = std::strtol(version.c_str(), nullptr, 10);
    // For "14.2.1" strtol stops at the dot and gives 14; zero, and 1000 or more including
    // overflow, give 0.
    return major > 0 && major < 1000 ? int(major) : 0;
}

namespace sim {

void setProductVersion(std::string version) {
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.version = std::move(version);
}

void clearProductVersion() {
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.version.reset();
}

}  // namespace sim
}  // namespace platform::sys
