// Preferences domains as world files, with this process's unwritten changes
// held in memory until a synchronise; distributed notifications as lines of
// a log file.
#include "platform/sys/Preferences.h"

#include "platform/world/World.h"

#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sys {
namespace {

using world::Json;

// This process's changes not yet synchronised, per domain: key to value
// (null: removed).
struct Pending {
    std::mutex mutex;  // guards domains
    std::map<std::string, std::map<std::string, Json, std::less<>>, std::less<>> domains;
};

Pending& pending() {
    static Pending* p = new Pending;  // never destroyed: used until exit
    return *p;
}

// The explicit length 2 keeps the NUL in the searched set; as a plain C string it would end after
// the slash. A NUL inside a domain would cut the file path short in system calls.
bool usableDomain(std::string_view domain) {
    return !domain.empty() && domain != "." && domain != ".." &&
           domain.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string domainFile(std::string_view domain) {
    return std::string(sim::KPreferencesFolder) + "/" + std::string(domain) + ".json";
}

// A missing control file means no failure. A boolean decides for every domain; otherwise the
// domain must equal one of the listed names.
bool synchronizeFails(std::string_view domain) {
    Json control;
    if (!world::read(sim::KPreferencesControlFile, &control)) return false;
    const Json& fail = control["failSynchronize"];
    if (fail.isBool()) return fail.toBool();
    for (const Json& d : fail.items())
        if (d.toString() == domain) return true;
    return false;
}

}  // namespace

// Looks at the unwritten changes first and reads the file only when the key has none. The lock
// covers just the first step, so file access does not hold up other threads.
Json copyPreference(std::string_view key, std::string_view domain) {
    if (!usableDomain(domain)) return Json();
    {
        Pending& p = pending();
        std::lock_guard<std::mutex> lock(p.mutex);
        const auto d = p.domains.find(domain);
        if (d != p.domains.end()) {
            const auto k = d->second.find(key);
            // A pending removal is returned as its stored null, so the key reads as absent even
            // while the file still holds it.
            if (k != d->second.end()) return k->second;
        }
    }
    Json file;
    if (!world::read(domainFile(domain), &file)) return Json();
    return file[key];
}

bool setPreference(std::string_view key, const Json& value, std::string_view domain) {
    if (!usableDomain(domain)) return false;
    Pending& p = pending();
    std::lock_guard<std::mutex> lock(p.mutex);
    auto d = p.domains.find(domain);
    if (d == p.domains.end())
        d = p.domains.emplace(std::string(domain), std::map<std::string, Json, std::less<>>{}).first;
    // Null is stored like any other value: erasing the entry instead would let the file's old
    // value show through and leave synchronise nothing to remove.
    d->second[std::string(key)] = value;
    return true;
}

bool synchronizePreferences(std::string_view domain) {
    if (!usableDomain(domain)) return false;
    std::map<std::string, Json, std::less<>> changes;
    {
        Pending& p = pending();
        std::lock_guard<std::mutex> lock(p.mutex);
        const auto d = p.domains.find(domain);
        if (d != p.domains.end()) {
            // The changes leave the shared map before any writing, so a value set by another
            // thread meanwhile starts a new entry and waits for the next synchronise.
            changes = std::move(d->second);
            p.domains.erase(d);
        }
    }
    // Tested after the changes were taken out, which is what drops them on an injected failure.
    if (synchronizeFails(domain)) return false;
    ::mkdir(world::path(sim::KPreferencesFolder).c_str(), 0700);  // an existing folder stays
    // Merges key by key, so keys this process did not touch keep their values. With {"a": 1, "b":
    // 2} in the file and changes a = null and c = 3, the result is {"b": 2, "c": 3}.
    return world::update(domainFile(domain), [&](Json& file) {
        // Content of another type cannot hold keys, so it is replaced by an empty object.
        if (!file.isObject()) file = Json::object();
        for (const auto& [key, value] : changes) {
            if (value.isNull())
                file.remove(key);
            else
                file.set(key, value);
        }
    });
}

void postDistributedNotification(std::string_view name, std::string_view object, bool deliverImmediately) {
    Json line = Json::object();
    line.set("deliverImmediately", deliverImmediately);
    line.set("name", name);
    line.set("object", object.empty() ? Json() : Json(object));
    line.set("pid", long(::getpid()));
    line.set("userInfo", Json());
    const std::string text = line.dump();
    // One write of one line with O_APPEND: lines of several processes never interleave.
    const int fd = world::openAppend(sim::KNotificationLog);
    // The caller gets no answer, so a notification that cannot be logged is dropped silently.
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

namespace sim {

std::string preferencesPath(std::string_view domain) {
    return usableDomain(domain) ? world::path(domainFile(domain)) : std::string();
}

bool setSynchronizeFails(bool fails) {
    // Stores a boolean under the key that may also hold a list of domains, so a list set earlier
    // is replaced.
    return world::update(KPreferencesControlFile,
                         [fails](Json& control) { control.set("failSynchronize", fails); });
}

std::vector<Json> postedNotifications() {
    std::vector<Json> out;
    std::string all;
    // No readable log gives an empty list.
    if (!world::readText(KNotificationLog, &all)) return out;
    std::istringstream in(all);
    std::string text;
    while (std::getline(in, text)) {
        Json line;
        // A line that does not parse is skipped, and the rest are still returned in file order.
        if (Json::parse(text, &line)) out.push_back(std::move(line));
    }
    return out;
}

}  // namespace sim
}  // namespace platform::sys
