#include "platform/tools/ToolSupport.h"

#include "platform/sys/SystemRoot.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::tools {
namespace {

namespace fs = std::filesystem;

std::string unescape(std::string_view text) {
    static const std::pair<std::string_view, char> KEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool matched = false;
        if (text[i] == '&')
            for (const auto& [entity, c] : KEntities)
                if (text.substr(i, entity.size()) == entity) {
                    out += c;
                    i += entity.size();
                    matched = true;
                    break;
                }
        if (!matched) out += text[i++];
    }
    return out;
}

// The text of the element that follows "<key>key</key>" at the top level
// of the dict, with its tag name, or false when there is none.
bool valueAfterKey(const std::string& text, std::string_view key, std::string* tag, std::string* body) {
    const std::string marker = "<key>" + xmlEscape(key) + "</key>";
    const size_t at = text.find(marker);
    if (at == std::string::npos) return false;
    const size_t open = text.find('<', at + marker.size());
    if (open == std::string::npos) return false;
    const size_t close = text.find('>', open);
    if (close == std::string::npos) return false;
    *tag = text.substr(open + 1, close - open - 1);
    if (!tag->empty() && tag->back() == '/') {
        tag->pop_back();
        body->clear();
        return true;
    }
    const std::string end = "</" + *tag + ">";
    const size_t endAt = text.find(end, close);
    if (endAt == std::string::npos) return false;
    *body = text.substr(close + 1, endAt - close - 1);
    return true;
}

}  // namespace

bool refuseRealRoot(const char* tool) {
    if (!sys::systemRootIsReal()) return false;
    std::fprintf(stderr, "%s: refusing to run: the simulated system root \"%s\" is the real root\n", tool,
                 sys::systemRoot().c_str());
    return true;
}

std::string insideRoot(const std::string& path) {
    const std::string root = sys::systemRoot();
    if (path == root || path.rfind(root + "/", 0) == 0) return path;
    return sys::systemPath(path);
}

bool makeSystemSkeleton(std::string* error) {
    const fs::path root = sys::systemRoot();
    std::error_code code;
    for (const char* folder :
         {"private/var/run", "private/var/db/receipts", "private/var/log", "Library/LaunchDaemons",
          "Library/Audio/Plug-Ins/HAL", "Library/Application Support"}) {
        fs::create_directories(root / folder, code);
        if (code) {
            *error = "create " + (root / folder).string() + ": " + code.message();
            return false;
        }
    }
    const fs::path var = root / "var";
    if (!fs::exists(fs::symlink_status(var, code))) {
        fs::create_directory_symlink("private/var", var, code);
        if (code) {
            *error = "link " + var.string() + ": " + code.message();
            return false;
        }
    }
    return true;
}

bool readRegularFile(const std::string& path, std::string* text) {
    text->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0)
            text->append(buffer, size_t(n));
        else if (n == 0)
            break;
        else if (errno != EINTR)
            ok = false;
    }
    ::close(fd);
    if (!ok) text->clear();
    return ok;
}

std::string readFile(const std::string& path) {
    std::string text;
    readRegularFile(path, &text);
    return text;
}

bool folderGone(const std::string& folder) {
    struct stat info {};
    return ::stat(folder.c_str(), &info) != 0 && errno == ENOENT;
}

std::map<std::string, std::string> plistStrings(const std::string& path) {
    std::map<std::string, std::string> values;
    const std::string text = readFile(path);
    size_t at = 0;
    while ((at = text.find("<key>", at)) != std::string::npos) {
        const size_t keyEnd = text.find("</key>", at);
        if (keyEnd == std::string::npos) break;
        const std::string key = unescape(std::string_view(text).substr(at + 5, keyEnd - at - 5));
        size_t next = keyEnd + 6;
        while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next])))
            ++next;
        if (text.compare(next, 8, "<string>") == 0) {
            const size_t end = text.find("</string>", next);
            if (end == std::string::npos) break;
            values.emplace(key, unescape(std::string_view(text).substr(next + 8, end - next - 8)));
        }
        at = next;
    }
    return values;
}

std::vector<std::string> plistStringArray(const std::string& path, std::string_view key) {
    std::vector<std::string> items;
    std::string tag, body;
    if (!valueAfterKey(readFile(path), key, &tag, &body) || tag != "array") return items;
    size_t at = 0;
    while ((at = body.find("<string>", at)) != std::string::npos) {
        const size_t end = body.find("</string>", at);
        if (end == std::string::npos) break;
        items.push_back(unescape(std::string_view(body).substr(at + 8, end - at - 8)));
        at = end;
    }
    return items;
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace platform::tools
