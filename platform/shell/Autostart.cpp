/*
 * Turns a launch agent's property list into a desktop autostart entry, and finds, checks or
 * removes that entry later. readLaunchAgent yields a label and a command, and writeAutostartEntry
 * stores them in a file named after the label, so the label alone is enough to find the entry
 * again. Nothing is kept in memory: the folder is worked out from the environment on each call,
 * and the file itself is the state. Functions that can fail return false and describe the reason
 * in error when it is not null.
 */
#include "platform/shell/Autostart.h"

#include "platform/shell/Process.h"
#include "platform/sys/PropertyList.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::shell {
namespace {

constexpr const char* KEntrySuffix = ".desktop";
// Characters that make the desktop-entry rules want an argument quoted.
constexpr const char* KReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string systemError(const std::string& what, const std::string& path) {
    // Reads errno, so it must be called before any other library call can overwrite the failure's
    // value.
    return what + " " + path + ": " + std::strerror(errno);
}

// Makes the folder and its missing parents, private as the base-directory
// rules ask of folders made to hold a file.
bool makeFolders(const std::string& folder, std::string* error) {
    // Starts at 1 so that the leading slash does not yield an empty name. For "/home/u/.config" it
    // tries "/home", "/home/u" and then the whole path.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        // Parents that already exist are the normal case, so EEXIST is not a failure.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            if (error) *error = systemError("create", part);
            return false;
        }
    }
    return true;
}

// The value of a string key: backslashes, line ends and tabs escaped.
std::string escapeValue(const std::string& text) {
    std::string out;
    // A raw line end would cut the value short and let the rest be read as another line of the
    // entry.
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The application that holds the program ("Orvane Mirror" for a program
// in "Orvane Mirror.app"), else the label.
std::string entryName(const LaunchAgent& agent) {
    // The command must not be empty here; writeAutostartEntry checks that before calling.
    const std::string bundle = bundleOfExecutable(agent.command.front()).path;
    const std::string suffix = ".app";
    const size_t slash = bundle.find_last_of('/');
    const std::string folder = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
    // Strictly longer than the suffix, so a folder named just ".app" falls back to the label
    // instead of giving an empty name.
    if (folder.size() > suffix.size() &&
        folder.compare(folder.size() - suffix.size(), suffix.size(), suffix) == 0)
        return folder.substr(0, folder.size() - suffix.size());
    return agent.label;
}

// The label becomes part of a file name, so a slash, which would lead into another folder, is
// refused.
bool validLabel(const std::string& label) {
    return !label.empty() && label != "." && label != ".." && label.find('/') == std::string::npos;
}

}  // namespace

bool readLaunchAgent(const std::string& plistPath, const std::string& bundlePath, LaunchAgent* agent,
                     std::string* error) {
    auto fail = [error, &plistPath](const std::string& why) {
        if (error) *error = plistPath + ": " + why;
        return false;
    };
    // Not const, because operator[] is used below and gives an empty string for a missing key.
    std::map<std::string, std::string> strings = sys::plistStrings(plistPath);
    const std::vector<std::string> arguments = sys::plistStringArray(plistPath, "ProgramArguments");
    if (!validLabel(strings["Label"])) return fail("no usable Label");
    // Program wins, then BundleProgram under bundlePath, then the first argument. With bundlePath
    // "/opt/A.app" and BundleProgram "bin/a", the program is "/opt/A.app/bin/a".
    std::string program = strings["Program"];
    if (program.empty() && !strings["BundleProgram"].empty() && !bundlePath.empty())
        program = bundlePath + "/" + strings["BundleProgram"];
    if (program.empty() && !arguments.empty()) program = arguments.front();
    if (program.empty() || program.front() != '/') return fail("no program with an absolute path");
    // The agent is written only after all checks have passed, so a failed read leaves it as it
    // was.
    agent->label = strings["Label"];
    agent->command = {program};
    // The first argument is the program's own name and is replaced by the resolved path. Program
    // "/opt/a" with arguments "a", "--quiet" gives "/opt/a", "--quiet".
    if (!arguments.empty())
        agent->command.insert(agent->command.end(), arguments.begin() + 1, arguments.end());
    return true;
}

std::string autostartFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // The base-directory rules ignore a relative path here.
    if (config && config[0] == '/') return std::string(config) + "/autostart";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/autostart";
}

std::string autostartEntryPath(const std::string& label) {
    return autostartFolder() + "/" + label + KEntrySuffix;
}

std::string desktopExec(const std::vector<std::string>& command) {
    std::string exec;
    for (const std::string& argument : command) {
        std::string word;
        // An empty argument needs quotes too, or it would vanish from the command line.
        const bool quoted = argument.empty() || argument.find_first_of(KReserved) != std::string::npos;
        for (const char c : argument) {
            // A single percent sign starts a field code in an Exec line, so a literal one is
            // doubled.
            if (c == '%') {
                word += "%%";
                continue;
            }
            if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) word += '\\';
            word += c;
        }
        if (!exec.empty()) exec += ' ';
        exec += quoted ? "\"" + word + "\"" : word;
    }
    // A second layer of escaping, for the value as a whole. The argument a $b is first quoted as
    // "a \$b" and ends up in the file as "a \\$b"; a reader undoes the layers in reverse.
    return escapeValue(exec);
}

bool writeAutostartEntry(const LaunchAgent& agent, std::string* error) {
    if (!validLabel(agent.label) || agent.command.empty()) {
        if (error) *error = "autostart entry: no label or no program";
        return false;
    }
    const std::string folder = autostartFolder();
    if (!makeFolders(folder, error)) return false;
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + escapeValue(entryName(agent)) +
                             "\nExec=" + desktopExec(agent.command) + "\n";
    // Made in the same folder so that the rename stays within one file system and swaps the entry
    // in one step; a reader sees the old entry or the complete new one.
    std::string temporary = folder + "/." + agent.label + KEntrySuffix + ".XXXXXX";
    // Replaces the X characters in place, so temporary then holds the real name used by the
    // errors, the rename and the unlink below.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = systemError("create", temporary);
        return false;
    }
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // An interrupted write is retried, and a short one continues from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += size_t(n);
    }
    // The text is flushed to disk before the rename, so the entry's name does not come to point at
    // unwritten content.
    const bool ok = written == text.size() && ::fsync(fd) == 0;
    // Built before close, which could change errno.
    if (!ok && error) *error = systemError("write", temporary);
    ::close(fd);
    const std::string entry = autostartEntryPath(agent.label);
    if (ok && ::rename(temporary.c_str(), entry.c_str()) == 0) return true;
    if (ok && error) *error = systemError("rename into", entry);
    ::unlink(temporary.c_str());
    return false;
}

bool removeAutostartEntry(const std::string& label, std::string* error) {
    // writeAutostartEntry refuses such labels, so there is no entry to remove.
    if (!validLabel(label)) return true;
    const std::string entry = autostartEntryPath(label);
    // An entry that is already gone counts as removed, so the call can be repeated.
    if (::unlink(entry.c_str()) == 0 || errno == ENOENT) return true;
    if (error) *error = systemError("remove", entry);
    return false;
}

bool autostartEntryActive(const std::string& label) {
    if (!validLabel(label)) return false;
    const std::string entry = autostartEntryPath(label);
    struct stat info {};
    // lstat does not follow links, so an entry that is a symbolic link counts as not active.
    if (::lstat(entry.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::ifstream in(entry);
    std::string line, group;
    while (std::getline(in, line)) {
        // Remembers the current group, because Hidden counts only inside the main group and not in
        // later ones.
        if (!line.empty() && line.front() == '[')
            group = line;
        else if (group == "[Desktop Entry]" && line == "Hidden=true")
            return false;
    }
    return true;
}

}  // namespace platform::shell
