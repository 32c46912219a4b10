/*
 * Routes each pasteboard call to the X selection when that is active, and otherwise to a simulated
 * pasteboard held as one JSON object. That object lives in the world file or in process memory, a
 * choice made anew on each access by inWorld. Writers go through update and replace, which raise
 * the count; readers work on a copy from snapshot.
 */
#include "platform/pasteboard/Pasteboard.h"

#include "platform/pasteboard/XPasteboard.h"
#include "platform/world/World.h"

#include <cstdlib>
#include <mutex>

namespace platform::pasteboard {

namespace {

using world::Json;

struct Memory {
    std::mutex mutex;  // guards value
    Json value = Json::object();
};

Memory& memory() {
    static Memory* instance = new Memory;
    return *instance;
}

// A variable that is set but empty counts as unset.
bool inWorld() {
    const char* dir = std::getenv("TAVRO_SIM_DIR");
    return dir && *dir;
}

// Reads the pasteboard, lets change edit it and writes it back, atomically.
void update(const std::function<void(Json&)>& change) {
    if (inWorld()) {
        world::update(KWorldFile, [&](Json& value) {
            // Anything but an object is discarded, so the count restarts from 0.
            if (!value.isObject()) value = Json::object();
            change(value);
        });
        return;
    }
    Memory& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    change(m.value);
}

Json snapshot() {
    if (inWorld()) {
        Json value;
        // An unreadable file reads as an empty pasteboard with count 0.
        if (!world::read(KWorldFile, &value) || !value.isObject()) return Json::object();
        return value;
    }
    Memory& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.value;
}

// A new owner with the given contents.
void replace(Json& value, const char* field, Json contents) {
    // Taken before the object is reset, since only the count survives: {"count": 4, "text": "a"}
    // becomes {"count": 5, "kind": "image"} after copyImage, and readString then returns false.
    const int64_t count = value["count"].toInt(0) + 1;
    value = Json::object();
    value.set("count", count);
    if (field) value.set(field, std::move(contents));
}

}  // namespace

int64_t changeCount() {
    if (x::active()) return x::changeCount();
    return snapshot()["count"].toInt(0);
}

void clearContents() {
    // The X selection changes owner with the write that follows.
    if (x::active()) return;
    update([](Json& value) { replace(value, nullptr, {}); });
}

bool setString(const std::string& utf8) {
    if (x::active()) return x::setString(utf8);
    update([&](Json& value) { replace(value, "text", utf8); });
    return true;
}

bool readString(std::string* utf8) {
    if (x::active()) return x::readString(utf8);
    const Json value = snapshot();
    if (!value["text"].isString()) return false;
    *utf8 = value["text"].toString();
    return true;
}

namespace sim {

void copyText(const std::string& utf8) {
    update([&](Json& value) { replace(value, "text", utf8); });
}

void copyImage() {
    update([](Json& value) { replace(value, "kind", "image"); });
}

}  // namespace sim

}  // namespace platform::pasteboard
