#pragma once
// The shell commands the tray's scripts hand to "do shell script", run
// without a shell: simple commands separated by ";", each with its words in
// single quotes, backslash escapes or plain, "$?" and "$name" expansions,
// "name=value" assignments, "exit N", and ">" or ">>" redirections of
// standard output. Every other shell construct (double quotes, pipes,
// command substitution, globs, "&", "<", brackets) is refused before
// anything runs, so no text inside a quoted word can ever become syntax.
//
// Threads: one at a time per process (it forks).

#include <functional>
#include <string>
#include <vector>

namespace platform::tools {

struct ShellOptions {
    // The program to run for a command's first word (an absolute path for a
    // system tool, a bare name searched on PATH); empty refuses it.
    std::function<std::string(const std::string& word)> program;
    // The file a redirection writes to, for the path as written.
    std::function<std::string(const std::string& path)> redirect;
};

struct ShellResult {
    int status = 0;  // the last command's exit status (128 + signal when killed)
    std::string out;
    std::string err;
};

// Checks the whole text first; false with *error when it holds something
// outside the subset (nothing has run then). Otherwise runs it and fills
// *result.
bool runShellCommand(const std::string& text, const ShellOptions& options, ShellResult* result,
                     std::string* error);

}  // namespace platform::tools
