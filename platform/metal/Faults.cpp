// Which steps of the compute device fail: in-process faults with a count,
// and the world file's list, followed while the process runs.
#include "platform/metal/DeviceCore.h"
#include "platform/metal/MetalSim.h"
#include "platform/world/World.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::metal::sim {
namespace {

// Decides whether a step of the compute device has to fail, from two lists in one shared state
// that is made on first use. Faults given to inject() are counted down as they strike; those of
// the world file are replaced as a whole by the watch's callback. stepFails() asks the injected
// list first and then the file's. The callback locks mutex, so a watch must be restarted without
// holding it, and watchMutex keeps restarts apart.
struct Faults {
    std::mutex mutex;          // guards both lists
    std::vector<Fault> own;    // in-process, counted down
    std::vector<Fault> world;  // from the world file, while listed
    std::mutex watchMutex;     // guards watch
    std::unique_ptr<world::Watch> watch;
};

// (Re)starts following the world file of the folder the environment names,
// reading it now.
void follow(Faults& f) {
    std::lock_guard<std::mutex> lock(f.watchMutex);
    // The old watch is destroyed before the new one is made, so two callbacks do not compete to
    // fill the world list.
    f.watch.reset();
    f.watch = std::make_unique<world::Watch>(KWorldFile, [&f](const world::Json& file) {
        // Collected without the lock and then moved in at once, so stepFails() sees either the old
        // list or the new one. Entries that do not parse are skipped, and a fault dropped from the
        // file stops applying.
        std::vector<Fault> listed;
        for (const world::Json& item : file["metal"]["fail"].items()) {
            Fault fault;
            if (parseFault(item.toString(), &fault)) listed.push_back(fault);
        }
        std::lock_guard<std::mutex> guard(f.mutex);
        f.world = std::move(listed);
    });
}

Faults& faults() {
    static Faults* instance = [] {
        auto* made = new Faults();  // lives until exit, as the world thread that updates it
        follow(*made);
        return made;
    }();
    return *instance;
}

bool matches(const Fault& fault, Step step, std::string_view function, size_t length) {
    // A count of 0 means used up. An empty function name or a length of 0 in the fault matches any
    // call.
    if (fault.step != step || fault.times == 0) return false;
    if (!fault.function.empty() && fault.function != function) return false;
    return fault.length == 0 || fault.length == length;
}

}  // namespace

bool parseFault(std::string_view text, Fault* fault) {
    static const struct {
        const char* name;
        Step step;
    } steps[] = {
        {"device", Step::Device},     {"queue", Step::Queue},         {"library", Step::Library},
        {"function", Step::Function}, {"pipeline", Step::Pipeline},   {"buffer", Step::Buffer},
        {"texture", Step::Texture},   {"execution", Step::Execution},
    };
    const size_t colon = text.find(':');
    // Without a colon the count is npos, so the head is the whole text; "buffer:4096" splits into
    // "buffer" and "4096".
    const std::string_view head = text.substr(0, colon);
    const std::string_view tail =
        colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    for (const auto& entry : steps) {
        if (head != entry.name) continue;
        Fault parsed;
        parsed.step = entry.step;
        if (colon != std::string_view::npos) {
            if (tail.empty()) return false;
            if (entry.step == Step::Function || entry.step == Step::Pipeline) {
                parsed.function = std::string(tail);
            } else if (entry.step == Step::Buffer) {
                const std::string digits(tail);
                char* end = nullptr;
                const unsigned long long length = std::strtoull(digits.c_str(), &end, 10);
                // Trailing characters as in "64k" are refused, and so is 0, because matches()
                // takes a length of 0 as any length.
                if (*end != '\0' || length == 0) return false;
                parsed.length = size_t(length);
            } else {
                return false;
            }
        }
        *fault = parsed;
        return true;
    }
    return false;
}

void inject(const Fault& fault) {
    Faults& f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.own.push_back(fault);
}

bool inject(std::string_view text, int times) {
    Fault fault;
    if (!parseFault(text, &fault)) return false;
    fault.times = times;
    inject(fault);
    return true;
}

void clear() {
    Faults& f = faults();
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        f.own.clear();
    }
    // Called after the lock is released, because the watch's callback takes the same mutex.
    follow(f);
}

bool stepFails(Step step, std::string_view function, size_t length) {
    Faults& f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    for (Fault& fault : f.own) {
        if (!matches(fault, step, function, length)) continue;
        // Only the first match is charged: a count of 2 fails two calls and then no longer
        // matches, while a negative count is never lowered and keeps failing.
        if (fault.times > 0) --fault.times;
        return true;
    }
    for (const Fault& fault : f.world)
        if (matches(fault, step, function, length)) return true;
    return false;
}

}  // namespace platform::metal::sim
