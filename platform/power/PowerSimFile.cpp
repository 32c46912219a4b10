// The power world's simulation file: another program asks for will-sleep,
// can-sleep or did-wake there, and reads back how the notifications were
// answered and which activities are held.
#include "platform/power/Power.h"
#include "platform/power/PowerSim.h"
#include "platform/world/World.h"

#include <algorithm>
#include <string>
#include <sys/stat.h>

namespace platform::power::sim {
namespace {

constexpr const char* KFileName = "power.json";

const char* answerName(Answer answer) {
    switch (answer) {
        case Answer::Pending:
            return "pending";
        case Answer::Allowed:
            return "allowed";
        case Answer::Cancelled:
            return "cancelled";
        default:
            return "unknown";
    }
}

// Writes this process's answers and held activities into the file's value,
// keeping the request fields as they are.
void writeAnswers(world::Json& file) {
    file.set("registered", registrations());
    world::Json answers = world::Json::array();
    for (const Notification& n : notifications()) {
        answers.push(world::Json::object({
            {"id", world::Json(static_cast<long long>(n.id))},
            {"kind", n.messageType == KMessageSystemWillSleep ? "will-sleep" : "can-sleep"},
            {"answer", answerName(n.answer)},
        }));
    }
    file.set("answers", std::move(answers));
    world::Json held = world::Json::array();
    for (const HeldActivity& a : activities())
        held.push(a.reason);
    file.set("activities", std::move(held));
}

}  // namespace

std::string simFilePath() {
    return world::path(KFileName);
}

bool pollSimFile() {
    // Most polls find the file as this process left it and no new answers
    // to give: they cost one stat, and a changed file that holds no request
    // is only read, so that a poll every 100 ms costs no file rewrite.
    struct FileMark {
        bool known = false;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
    };
    static FileMark lastMark;
    static world::Json lastAnswers;
    const auto markNow = [] {
        FileMark m;
        struct stat st {};
        if (::stat(simFilePath().c_str(), &st) != 0) return m;
        m.known = true;
        m.inode = st.st_ino;
        m.size = st.st_size;
        m.modified = st.st_mtim;
        return m;
    };
    const auto sameMark = [](const FileMark& a, const FileMark& b) {
        return a.known && b.known && a.inode == b.inode && a.size == b.size &&
               a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
    };
    world::Json answers = world::Json::object({});
    writeAnswers(answers);
    // Marked before the read: a write after it shows as a new mark.
    const FileMark mark = markNow();
    if (answers == lastAnswers && sameMark(mark, lastMark)) return true;
    world::Json seen;
    if (world::read(KFileName, &seen) && seen["requestId"].toInt() <= seen["handledId"].toInt()) {
        world::Json answered = seen;
        writeAnswers(answered);
        if (answered == seen) {
            lastMark = mark;
            lastAnswers = answers;
            return true;
        }
    }
    lastMark = FileMark{};
    std::string request;
    const bool read = world::update(KFileName, [&request](world::Json& file) {
        const int64_t requestId = file["requestId"].toInt();
        if (requestId > file["handledId"].toInt()) {
            request = file["request"].toString();
            file.set("handledId", world::Json(static_cast<long long>(requestId)));
        }
        writeAnswers(file);
    });
    if (!read) return false;
    // Raised without the file lock: the callbacks may answer at once.
    if (request == "will-sleep") {
        systemWillSleep();
    } else if (request == "can-sleep") {
        canSystemSleep();
    } else if (request == "did-wake") {
        systemDidWake();
    }
    return world::update(KFileName, writeAnswers);
}

bool requestThroughSimFile(const std::string& kind) {
    // Keeps the polling side's answers as they are; only the request changes.
    return world::update(KFileName, [&kind](world::Json& file) {
        const int64_t next = std::max(file["requestId"].toInt(), file["handledId"].toInt()) + 1;
        file.set("request", kind);
        file.set("requestId", world::Json(static_cast<long long>(next)));
    });
}

}  // namespace platform::power::sim
