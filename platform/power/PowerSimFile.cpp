// The power world's simulation file: another program asks for will-sleep,
// can-sleep or did-wake there, and reads back how the notifications were
// answered and which activities are held.
#include "platform/power/Power.h"
#include "platform/power/PowerSim.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::power::sim {
namespace {

constexpr const char* KFileName = "power.json";

// The fields this file keeps of the other side's request.
struct RequestFields {
    std::string request;  // "will-sleep", "can-sleep", "did-wake" or empty
    long long requestId = 0;
    long long handledId = 0;  // the last request id raised
};

std::string simDir() {
    if (const char* dir = std::getenv("TAVRO_SIM_DIR"); dir && *dir) return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        return std::string(runtime) + "/tavro-sim";
    }
    return "/tmp/tavro-sim-" + std::to_string(::getuid());
}

// Position just after `"key":` (blanks skipped), or npos.
size_t valueAt(const std::string& text, const char* key) {
    const std::string quoted = std::string("\"") + key + "\"";
    size_t at = text.find(quoted);
    if (at == std::string::npos) return at;
    at = text.find(':', at + quoted.size());
    if (at == std::string::npos) return at;
    ++at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t'))
        ++at;
    return at;
}

long long readNumber(const std::string& text, const char* key) {
    const size_t at = valueAt(text, key);
    if (at == std::string::npos) return 0;
    return std::strtoll(text.c_str() + at, nullptr, 10);
}

std::string readString(const std::string& text, const char* key) {
    size_t at = valueAt(text, key);
    if (at == std::string::npos || at >= text.size() || text[at] != '"') return {};
    const size_t end = text.find('"', at + 1);
    return end == std::string::npos ? std::string() : text.substr(at + 1, end - at - 1);
}

std::string quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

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

std::string render(const RequestFields& fields) {
    std::string out = "{\n  \"request\": " + quote(fields.request) +
                      ",\n  \"requestId\": " + std::to_string(fields.requestId) +
                      ",\n  \"handledId\": " + std::to_string(fields.handledId) +
                      ",\n  \"registered\": " + std::to_string(registrations()) + ",\n  \"answers\": [";
    bool first = true;
    for (const Notification& n : notifications()) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        out += "{\"id\": " + std::to_string(n.id) + ", \"kind\": \"" +
               (n.messageType == KMessageSystemWillSleep ? "will-sleep" : "can-sleep") +
               "\", \"answer\": \"" + answerName(n.answer) + "\"}";
    }
    out += "],\n  \"activities\": [";
    first = true;
    for (const HeldActivity& a : activities()) {
        out += (first ? "" : ", ") + quote(a.reason);
        first = false;
    }
    return out + "]\n}\n";
}

// The file opened and locked exclusively; closing unlocks.
class LockedFile {
public:
    LockedFile() {
        const std::string dir = simDir();
        ::mkdir(dir.c_str(), 0700);
        mFd = ::open((dir + "/" + KFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (mFd >= 0 && ::flock(mFd, LOCK_EX) != 0) {
            ::close(mFd);
            mFd = -1;
        }
    }
    ~LockedFile() {
        if (mFd >= 0) ::close(mFd);
    }
    bool ok() const { return mFd >= 0; }
    std::string read() const {
        std::string text;
        char buffer[4096];
        ::lseek(mFd, 0, SEEK_SET);
        for (ssize_t n; (n = ::read(mFd, buffer, sizeof(buffer))) > 0;)
            text.append(buffer, size_t(n));
        return text;
    }
    bool write(const std::string& text) const {
        if (::ftruncate(mFd, 0) != 0 || ::lseek(mFd, 0, SEEK_SET) != 0) return false;
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(mFd, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }

private:
    int mFd = -1;
};

RequestFields parse(const std::string& text) {
    RequestFields fields;
    fields.request = readString(text, "request");
    fields.requestId = readNumber(text, "requestId");
    fields.handledId = readNumber(text, "handledId");
    return fields;
}

}  // namespace

std::string simFilePath() {
    const std::string dir = simDir();
    ::mkdir(dir.c_str(), 0700);
    return dir + "/" + KFileName;
}

bool pollSimFile() {
    std::string request;
    {
        LockedFile file;
        if (!file.ok()) return false;
        RequestFields fields = parse(file.read());
        if (fields.requestId > fields.handledId) {
            request = fields.request;
            fields.handledId = fields.requestId;
            if (!file.write(render(fields))) return false;
        }
    }
    // Raised without the file lock: the callbacks may answer at once.
    if (request == "will-sleep") {
        systemWillSleep();
    } else if (request == "can-sleep") {
        canSystemSleep();
    } else if (request == "did-wake") {
        systemDidWake();
    }
    LockedFile file;
    if (!file.ok()) return false;
    return file.write(render(parse(file.read())));
}

bool requestThroughSimFile(const std::string& kind) {
    LockedFile file;
    if (!file.ok()) return false;
    RequestFields fields = parse(file.read());
    fields.request = kind;
    fields.requestId = std::max(fields.requestId, fields.handledId) + 1;
    // Keeps the polling side's answers as they are; only the request changes.
    const std::string text = file.read();
    const size_t answers = text.find("\"registered\"");
    if (answers == std::string::npos) return file.write(render(fields));
    return file.write("{\n  \"request\": " + quote(fields.request) +
                      ",\n  \"requestId\": " + std::to_string(fields.requestId) + ",\n  \"handledId\": " +
                      std::to_string(fields.handledId) + ",\n  " + text.substr(answers));
}

}  // namespace platform::power::sim
