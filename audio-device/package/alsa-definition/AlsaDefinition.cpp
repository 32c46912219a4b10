#include "audio-device/package/alsa-definition/AlsaDefinition.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Tavro::alsa {
namespace {

namespace fs = std::filesystem;

// A double-quoted ALSA configuration string.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// The start of the line holding pos.
size_t lineStart(const std::string& text, size_t pos) {
    const size_t newline = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    return newline == std::string::npos ? 0 : newline + 1;
}

// The first line at or after from that begins with marker; npos when none.
size_t findLine(const std::string& text, const char* marker, size_t from) {
    for (size_t at = text.find(marker, from); at != std::string::npos; at = text.find(marker, at + 1))
        if (lineStart(text, at) == at) return at;
    return std::string::npos;
}

// The last line before limit that begins with marker; npos when none.
size_t findLineBefore(const std::string& text, const char* marker, size_t limit) {
    size_t found = std::string::npos;
    for (size_t at = findLine(text, marker, 0); at != std::string::npos && at < limit;
         at = findLine(text, marker, at + 1))
        found = at;
    return found;
}

bool readWhole(const std::string& path, std::string* text, bool* exists, std::string* error) {
    *exists = false;
    text->clear();
    std::error_code code;
    const fs::file_status status = fs::status(path, code);
    if (code || status.type() == fs::file_type::not_found) return true;
    *exists = true;
    if (status.type() != fs::file_type::regular) {
        *error = path + " is not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

// Where a name that may be a link leads (links followed one by one, so a
// link to a file not made yet still names where to make it).
std::string linkTarget(std::string path) {
    for (int hops = 0; hops < 16; ++hops) {
        std::error_code code;
        if (!fs::is_symlink(fs::symlink_status(path, code))) break;
        const fs::path target = fs::read_symlink(path, code);
        if (code) break;
        path = target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
    }
    return path;
}

// Replaces the file at path with text: a new file beside it, renamed over
// it, with the old file's mode (0644 for a new one).
bool replaceFile(const std::string& path, const std::string& text, std::string* error) {
    std::error_code code;
    const fs::path folder = fs::path(path).parent_path();
    fs::create_directories(folder, code);
    std::string temporary = (folder / ".asoundrc.orvane-XXXXXX").string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        *error = "cannot write beside " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat old {};
    const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    const int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    *error = "cannot write " + path + ": " + std::strerror(ok ? errno : saved);
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace

std::string definitionBlock(const std::string& library, const std::string& server) {
    return std::string(KBlockBegin) +
           ": the ALSA device \"orvane\", written by the Orvane Microphone installation\n"
           "pcm_type.orvane {\n"
           "\tlib " +
           quoted(library) +
           "\n"
           "}\n"
           "pcm.orvane {\n"
           "\ttype plug\n"
           "\tslave.pcm {\n"
           "\t\ttype orvane\n"
           "\t\tserver " +
           quoted(server) +
           "\n"
           "\t}\n"
           "\thint.description \"Orvane Microphone\"\n"
           "}\n" +
           KBlockEnd + "\n";
}

std::string withoutBlock(const std::string& text, size_t* at) {
    *at = std::string::npos;
    std::string rest = text;
    // Each end marker closes the nearest begin marker before it, so that a
    // begin marker left alone never takes the person's lines with it.
    for (size_t end = findLine(rest, KBlockEnd, 0); end != std::string::npos;
         end = findLine(rest, KBlockEnd, end)) {
        const size_t begin = findLineBefore(rest, KBlockBegin, end);
        size_t after = rest.find('\n', end);
        after = after == std::string::npos ? rest.size() : after + 1;
        if (begin == std::string::npos) {
            end = after;
            continue;
        }
        rest.erase(begin, after - begin);
        if (*at == std::string::npos || begin < *at) *at = begin;
        end = begin;
    }
    return rest;
}

bool definesOrvane(const std::string& text, bool* defines, std::string* error) {
    *defines = false;
    snd_config_t* top = nullptr;
    if (int err = snd_config_top(&top); err < 0) {
        *error = snd_strerror(err);
        return false;
    }
    snd_input_t* in = nullptr;
    int err = snd_input_buffer_open(&in, text.data(), ssize_t(text.size()));
    if (err >= 0) {
        err = snd_config_load(top, in);
        snd_input_close(in);
    }
    if (err < 0) {
        *error = snd_strerror(err);
        snd_config_delete(top);
        return false;
    }
    snd_config_t* node = nullptr;
    *defines = snd_config_search(top, "pcm.orvane", &node) == 0;
    snd_config_delete(top);
    return true;
}

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Added:
            return "added";
        case Outcome::Replaced:
            return "replaced";
        case Outcome::Unchanged:
            return "unchanged";
        case Outcome::PersonsOwn:
            return "the person's own definition kept";
        case Outcome::Failed:
            return "failed";
    }
    return "?";
}

Outcome updatedText(const std::string& old, const std::string& other, const std::string& block,
                    std::string* out, std::string* error) {
    size_t at = std::string::npos;
    std::string rest = withoutBlock(old, &at);
    bool ownHere = false, ownThere = false;
    std::string why;
    if (!definesOrvane(rest, &ownHere, &why)) {
        *error = "~/.asoundrc does not parse (" + why + "); it was left as it is";
        return Outcome::Failed;
    }
    if (!other.empty() && !definesOrvane(other, &ownThere, &why)) {
        *error =
            "the ALSA configuration in $XDG_CONFIG_HOME does not parse (" + why + "); nothing was written";
        return Outcome::Failed;
    }
    if (ownHere || ownThere) {
        *out = rest;
        return Outcome::PersonsOwn;
    }
    if (at != std::string::npos) {
        *out = rest.substr(0, at) + block + rest.substr(at);
        return *out == old ? Outcome::Unchanged : Outcome::Replaced;
    }
    *out = rest;
    if (!out->empty() && out->back() != '\n') out->push_back('\n');
    if (!out->empty()) out->push_back('\n');
    *out += block;
    return Outcome::Added;
}

Outcome defineForUser(const std::string& home, const std::string& xdgConfig, const std::string& block,
                      std::string* error) {
    if (home.empty()) {
        *error = "no home folder";
        return Outcome::Failed;
    }
    const std::string path = linkTarget(home + "/.asoundrc");
    std::string old, other;
    bool exists = false, otherExists = false;  // a missing file reads as empty
    if (!readWhole(path, &old, &exists, error)) return Outcome::Failed;
    if (!xdgConfig.empty() && !readWhole(xdgConfig + "/alsa/asoundrc", &other, &otherExists, error))
        return Outcome::Failed;
    std::string text;
    const Outcome outcome = updatedText(old, other, block, &text, error);
    if (outcome == Outcome::Failed || text == old) return outcome;
    if (!replaceFile(path, text, error)) return Outcome::Failed;
    return outcome;
}

}  // namespace Tavro::alsa
