#pragma once
// Login items as a Linux desktop session runs them: one XDG autostart entry
// per launch agent, "<label>.desktop" in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart), whose Exec line starts the agent's program with its
// arguments when the person logs in. The login-item service and launchctl's
// per-user domain write and remove these entries (Shell.cpp, platform/tools).
//
// An entry is written atomically (a private temporary file renamed into
// place) and never through a link: a link standing at the entry's name is
// replaced, not followed.
//
// Threads: any.

#include <string>
#include <vector>

namespace platform::shell {

// What a launch agent's property list asks launchd to run.
struct LaunchAgent {
    std::string label;
    std::vector<std::string> command;  // program, then its arguments
};

// Reads an agent plist: its Label, and its program from Program, else
// BundleProgram (a path inside bundlePath), else the first of
// ProgramArguments; the arguments are ProgramArguments after the first.
// False with *error when the file is no such plist.
bool readLaunchAgent(const std::string& plistPath, const std::string& bundlePath, LaunchAgent* agent,
                     std::string* error);

// The autostart folder and an agent's entry in it.
std::string autostartFolder();
std::string autostartEntryPath(const std::string& label);

// The Exec value that runs command, quoted and escaped as the desktop-entry
// rules read it back (program and arguments unchanged, "%" kept literal).
std::string desktopExec(const std::vector<std::string>& command);

// Writes the agent's entry, named after the application that holds its
// program (else its label). False with *error on failure.
bool writeAutostartEntry(const LaunchAgent& agent, std::string* error);
// Removes the label's entry; true also when there was none.
bool removeAutostartEntry(const std::string& label, std::string* error);
// Whether the label's entry is there for the session to run: a regular file
// (not a link) that the person has not hidden ("Hidden=true").
bool autostartEntryActive(const std::string& label);

}  // namespace platform::shell
