/*
 * Keeps one marked block in the person's ALSA configuration and can tell whether it is there and
 * current. thisInstallation works out the folders and the block; defineForUser then writes it
 * through editFile, while definedFor reads the same files and writes nothing. Both leave the
 * decision to updatedText, which strips our old blocks, has ALSA parse what is left and returns an
 * Outcome with the new text, so check and edit agree on the same input. The functions share no
 * state.
 */
#include "audio-device/package/alsa-definition/AlsaDefinition.h"

#include "audio-device/package/alsa-definition/FileEdit.h"
#include "platform/audio/plugin/AudioServerLink.h"
#include "platform/ipc/Ipc.h"
#include "platform/sys/RegularFile.h"
#include "platform/sys/SystemRoot.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Tavro::alsa {
namespace {

// Where the package puts the ALSA plug-in, as a system path.
constexpr const char* KLibrary = "/Library/Application Support/Orvane Mirror/libasound_module_pcm_orvane.so";

// A double-quoted ALSA configuration string.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Inside the quotes these two characters would end the string or start an escape: a"b
        // becomes "a\"b".
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// The start of the line holding pos.
size_t lineStart(const std::string& text, size_t pos) {
    // At pos 0 the subtraction would wrap round to npos and rfind would search the whole text. In
    // "ab\ncd", pos 4 finds the newline at 2 and gives 3.
    const size_t newline = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    return newline == std::string::npos ? 0 : newline + 1;
}

// The first line at or after from that begins with marker; npos when none.
size_t findLine(const std::string& text, const char* marker, size_t from) {
    // A match in the middle of a line is passed over, so a marker quoted or indented by the person
    // does not count. Only the start of the line is compared, which lets the begin marker carry
    // more text after it.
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

// The whole file at path (through links, as ALSA reads it); a missing file
// reads as empty with *exists false. Only a regular file is read, opened
// without waiting: a named pipe at the name is an error, never a hold. A
// file an edit is rewriting (its lease refuses the open) is read once the
// edit has finished, as ALSA's own wait in open() does.
bool readWhole(const std::string& path, std::string* text, bool* exists, std::string* error) {
    *exists = false;
    text->clear();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is a plain file, so nothing can exist at the
        // name either.
        if (errno == ENOENT || errno == ENOTDIR) return true;
        *exists = true;
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    *exists = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KOthersWaitMs);
    for (;;) {
        if (platform::sys::readRegularFile(path, text)) return true;
        // Only a refusal by a lease is worth another try, and only until the deadline; this relies
        // on readRegularFile leaving its reason in errno.
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    *error = S_ISREG(st.st_mode) ? path + ": cannot be read" : path + " is not a regular file";
    return false;
}

}  // namespace

// The first definition tells ALSA which library implements the type "orvane"; the second wraps a
// PCM of that type in plug. updatedText compares this text byte for byte, so changing any
// character here makes blocks already written count as Replaced.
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

// Removes every closed block, not just the first, so duplicates shrink to the one that updatedText
// puts back. A marker without its partner stays in the text.
std::string withoutBlock(const std::string& text, size_t* at) {
    *at = std::string::npos;
    std::string rest = text;
    // Each end marker closes the nearest begin marker before it, so that a
    // begin marker left alone never takes the person's lines with it.
    for (size_t end = findLine(rest, KBlockEnd, 0); end != std::string::npos;
         end = findLine(rest, KBlockEnd, end)) {
        const size_t begin = findLineBefore(rest, KBlockBegin, end);
        // The newline goes with the end marker's line; a last line without one ends at the end of
        // the text.
        size_t after = rest.find('\n', end);
        after = after == std::string::npos ? rest.size() : after + 1;
        if (begin == std::string::npos) {
            end = after;
            continue;
        }
        rest.erase(begin, after - begin);
        // The smallest begin is kept because it is an index into rest: erasing at or after it does
        // not move it, while an earlier erase replaces it.
        if (*at == std::string::npos || begin < *at) *at = begin;
        // The text that followed the block now starts at begin, so the search resumes there.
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
    // Deleting the top frees the whole tree, node included.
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
    // Our block is taken out before parsing; otherwise its own pcm.orvane would pass for the
    // person's.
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
    // The person's definition wins in either file, and a block of ours still standing here is
    // dropped from the new text.
    if (ownHere || ownThere) {
        *out = rest;
        return Outcome::PersonsOwn;
    }
    // With one current block this rebuilds old exactly, hence Unchanged. Two blocks become one at
    // the first one's place, hence Replaced.
    if (at != std::string::npos) {
        *out = rest.substr(0, at) + block + rest.substr(at);
        return *out == old ? Outcome::Unchanged : Outcome::Replaced;
    }
    *out = rest;
    // Ends an unfinished last line, then leaves a blank line before the block: "a" becomes "a\n\n"
    // plus the block, while an empty file gets the block alone.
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
    std::string other;
    bool otherExists = false;  // a missing file reads as empty
    if (!xdgConfig.empty() && !readWhole(xdgConfig + "/alsa/asoundrc", &other, &otherExists, error))
        return Outcome::Failed;
    Outcome outcome = Outcome::Failed;
    const bool edited = editFile(
        home + "/.asoundrc",
        [&](const std::string& old, std::string* text, std::string* why) {
            // editFile may call this twice, the second time on the text as it stands once the file
            // is open for writing, so outcome holds the latest decision.
            outcome = updatedText(old, other, block, text, why);
            return outcome != Outcome::Failed;
        },
        error);
    // outcome may already say Added when the write itself fails, so the result of editFile
    // decides.
    return edited ? outcome : Outcome::Failed;
}

bool thisInstallation(Target* target, std::string* error) {
    std::string server;
    if (const int err = platform::ipc::servicePath(platform::audio::plugin::KAudioServerService, &server)) {
        // A path too long for a socket is one no program could record from.
        *error = err == ENAMETOOLONG
                     ? "no audio server socket: " +
                           platform::ipc::errorText(err, platform::audio::plugin::KAudioServerService)
                     : std::string("no services folder: ") + std::strerror(err);
        return false;
    }
    // Stays empty when neither source gives a folder; defineForUser and definedFor refuse that
    // before they use xdgConfig, which would then be "/.config".
    target->home.clear();
    if (const char* home = std::getenv("HOME"); home && *home)
        target->home = home;
    else if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir)
        target->home = entry->pw_dir;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    target->xdgConfig = xdg && *xdg ? std::string(xdg) : target->home + "/.config";
    target->block = definitionBlock(platform::sys::systemPath(KLibrary), server);
    return true;
}

bool definedFor(const Target& target, std::string* why) {
    if (target.home.empty()) {
        *why = "no home folder";
        return false;
    }
    std::string old, other;
    bool exists = false;
    if (!readWhole(target.home + "/.asoundrc", &old, &exists, why)) return false;
    if (!target.xdgConfig.empty() && !readWhole(target.xdgConfig + "/alsa/asoundrc", &other, &exists, why))
        return false;
    std::string text;
    // A dry run of the edit: the new text is thrown away and just the outcome counts.
    switch (updatedText(old, other, target.block, &text, why)) {
        case Outcome::Unchanged:
        case Outcome::PersonsOwn:
            return true;
        case Outcome::Added:
            *why = "ALSA has no device \"orvane\"";
            return false;
        case Outcome::Replaced:
            *why = "ALSA's device \"orvane\" names another installation's plug-in or audio server";
            return false;
        // updatedText has already put the reason in *why.
        case Outcome::Failed:
            return false;
    }
    return false;
}

}  // namespace Tavro::alsa
