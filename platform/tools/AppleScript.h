#pragma once
// The small part of AppleScript that the tray's scripts use, evaluated as
// osascript would: a run handler over the run arguments, variables set from
// string literals, run arguments, other variables and "&" concatenations with
// "quoted form of", and one "do shell script" with or without administrator
// privileges and a prompt. Anything else is a syntax error.
//
// Threads: any; nothing here keeps state.

#include <string>
#include <string_view>
#include <vector>

namespace platform::tools {

// What a script asks the system to do.
struct ShellRequest {
    std::string command;         // the shell command text, after evaluation
    bool administrator = false;  // "with administrator privileges"
    std::string prompt;          // "with prompt", empty when none
};

// AppleScript's quoted form of a text: the text in single quotes, each single
// quote inside written as '\'' so that a shell reads the text back unchanged.
std::string quotedForm(std::string_view text);

// Evaluates the script (its lines separated by "\n") with the run arguments.
// False with *error worded as osascript words it ("syntax error: ... (-2741)"
// or "execution error: ... (-NNNN)") when the script is outside the subset or
// fails; a script without "do shell script" leaves *request empty.
bool evaluate(std::string_view script, const std::vector<std::string>& argv, ShellRequest* request,
              std::string* error);

}  // namespace platform::tools
