/*
 * Runs a small subset of shell text: simple commands separated by semicolons or newlines, with
 * single quotes, backslashes, variables, "exit" and one output redirection each. The whole text is
 * parsed first into commands made of words, and syntax outside the subset is refused before
 * anything has run. The commands then run one after another, each word being expanded just before
 * use, because it may refer to the status or variables left by the commands ahead of it. The
 * caller's options decide which program a name stands for and where a redirection leads, while
 * output, errors and the last status gather in one result.
 */
#include "platform/tools/ShellCommand.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::tools {
namespace {

// One piece of a word: literal text, or a variable expanded when the
// command runs ("?" for the last status).
struct Piece {
    bool variable = false;
    std::string text;
};
using Word = std::vector<Piece>;

// One simple command. The target and append count only when redirected is set.
struct Command {
    std::vector<Word> words;
    bool redirected = false;
    bool append = false;
    Word target;
};

// Digits count as name characters here; parse itself refuses a digit right after the dollar sign,
// so "$1" is an error and not a variable.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Reads the text once, character by character. *out is assigned only on success; on failure it is
// untouched and *error says why.
bool parse(const std::string& text, std::vector<Command>* out, std::string* error) {
    // Begins with one empty command, so that commands.back() exists from the first word on.
    std::vector<Command> commands(1);
    Word word;
    bool inWord = false;
    // Set from a ">" or ">>" until the word that names its target is complete. A separator,
    // another ">" or the end of the text in that state is an error.
    enum { None, Out, Append } pending = None;
    // Closes the current word, if there is one, and files it as the redirection's target or as the
    // next argument. It fails on a second redirection in the same command.
    auto endWord = [&]() -> bool {
        if (!inWord) return true;
        Command& command = commands.back();
        if (pending != None) {
            if (command.redirected) {
                *error = "sh: only one redirection per command is understood";
                return false;
            }
            command.redirected = true;
            command.append = pending == Append;
            command.target = word;
            pending = None;
        } else {
            command.words.push_back(word);
        }
        word.clear();
        inWord = false;
        return true;
    };
    // Neighbouring literal characters share one piece, whether quoted or not, and a new piece
    // begins only after a variable. splitAssignment counts on this, as it looks for the name and
    // the equals sign in the first piece alone.
    auto literal = [&](char c) {
        if (word.empty() || word.back().variable) word.push_back({});
        word.back().text += c;
        inWord = true;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            if (!endWord()) return false;
        } else if (c == ';' || c == '\n') {
            if (!endWord()) return false;
            if (pending != None) {
                *error = "sh: syntax error near unexpected token `;'";
                return false;
            }
            commands.emplace_back();
        } else if (c == '>') {
            if (!endWord()) return false;
            if (pending != None) {
                *error = "sh: syntax error near unexpected token `>'";
                return false;
            }
            pending = Out;
            if (i + 1 < text.size() && text[i + 1] == '>') {
                pending = Append;
                ++i;
            }
        } else if (c == '\'') {
            const size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) {
                *error = "sh: unterminated quoted string";
                return false;
            }
            for (size_t k = i + 1; k < close; ++k)
                literal(text[k]);
            // Even '' begins a word. The empty piece added below makes it count as an argument,
            // where plain spaces would give none.
            inWord = true;
            if (close == i + 1 && (word.empty() || word.back().variable)) word.push_back({});
            i = close;
        } else if (c == '\\') {
            if (i + 1 >= text.size() || text[i + 1] == '\n') {
                *error = "sh: a trailing backslash is not understood";
                return false;
            }
            literal(text[++i]);
        } else if (c == '$') {
            if (i + 1 < text.size() && text[i + 1] == '?') {
                word.push_back({true, "?"});
                ++i;
            } else if (i + 1 < text.size() && isNameChar(text[i + 1]) &&
                       !(text[i + 1] >= '0' && text[i + 1] <= '9')) {
                size_t end = i + 1;
                while (end < text.size() && isNameChar(text[end]))
                    ++end;
                // "$HOME/x" becomes the variable HOME followed by the literal "/x". The index is
                // left on the last character of the name because the loop advances it.
                word.push_back({true, text.substr(i + 1, end - i - 1)});
                i = end - 1;
            } else {
                *error = std::string("sh: unsupported expansion near `$") +
                         (i + 1 < text.size() ? text[i + 1] : ' ') + "'";
                return false;
            }
            inWord = true;
        } else if (std::strchr("\"`|&<(){}*?[]~#!", c)) {
            *error = std::string("sh: unsupported shell syntax `") + c + "'";
            // Such characters are refused even in the middle of a word, so that text needing a
            // real shell does not run with another meaning. Inside single quotes or after a
            // backslash they are ordinary text.
            return false;
        } else {
            literal(c);
        }
    }
    if (!endWord()) return false;
    if (pending != None) {
        *error = "sh: syntax error near unexpected token `newline'";
        return false;
    }
    for (Command& command : commands)
        if (command.redirected && command.words.empty()) {
            *error = "sh: a redirection without a command is not understood";
            return false;
        }
    // Blank lines and a trailing semicolon leave empty commands behind. They go only after the
    // check above, which would otherwise miss a redirection standing alone. Every command that
    // remains has at least one word, so args[0] exists when it runs.
    std::erase_if(commands, [](const Command& command) { return command.words.empty(); });
    *out = std::move(commands);
    return true;
}

// The assignment "name=..." when the word's first literal has that shape.
bool splitAssignment(const Word& word, std::string* name, Word* value) {
    if (word.empty() || word.front().variable) return false;
    const std::string& first = word.front().text;
    const size_t equals = first.find('=');
    if (equals == 0 || equals == std::string::npos) return false;
    for (size_t k = 0; k < equals; ++k)
        if (!isNameChar(first[k])) return false;
    *name = first.substr(0, equals);
    value->clear();
    // The rest of the first piece and all later pieces form the value: x=$? gives the name "x" and
    // an empty literal followed by the status variable.
    value->push_back({false, first.substr(equals + 1)});
    value->insert(value->end(), word.begin() + 1, word.end());
    return true;
}

// Reads both pipes side by side, because a command that fills one while the other is being waited
// on would block for good. It takes over both descriptors, closing each at its end of file.
void drain(int outFd, int errFd, std::string* out, std::string* err) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {out, err};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[k]->append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[k].fd);
                // poll passes over negative descriptors, so the finished pipe no longer wakes the
                // loop while the other is still open.
                fds[k].fd = -1;
                --open;
            }
        }
    }
}

// Runs one program to its end and returns its status in the shell's manner, with 126 when the
// pipes or the process cannot be made. A negative outputFd sends standard output to the result;
// otherwise it goes to that descriptor, which stays the caller's to close.
int runProgram(const std::string& program, const std::vector<std::string>& args, int outputFd,
               ShellResult* result) {
    // Close-on-exec keeps the original pipe ends out of the program; the copies that dup2 makes on
    // 1 and 2 do stay open.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return 126;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return 126;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The command ends with us: a person cancelling the tool's caller
        // leaves nothing behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // An empty standard input keeps the command from waiting for, or using up, the input of
        // the tool's caller.
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) ::dup2(devNull, 0);
        ::dup2(outputFd >= 0 ? outputFd : out[1], 1);
        ::dup2(err[1], 2);
        std::vector<char*> argv;
        // The program sees the resolved path as its own name; args[0], the word as written, serves
        // only for the error message.
        argv.push_back(const_cast<char*>(program.c_str()));
        for (size_t k = 1; k < args.size(); ++k)
            argv.push_back(const_cast<char*>(args[k].c_str()));
        argv.push_back(nullptr);
        if (program.find('/') == std::string::npos)
            ::execvp(program.c_str(), argv.data());
        else
            ::execv(program.c_str(), argv.data());
        // Reached only when exec failed. Descriptor 2 is already the pipe, so the message ends up
        // in the result's error text.
        std::fprintf(stderr, "sh: %s: %s\n", args[0].c_str(), std::strerror(errno));
        ::_exit(errno == ENOENT ? 127 : 126);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return 126;
    }
    // Must come before waitpid, as a command blocked on a full pipe would never exit. It ends only
    // because the parent's write ends were closed above.
    drain(out[0], err[0], &result->out, &result->err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported as 128 plus its number, so SIGTERM (15) gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

// False means that the text could not be parsed and nothing ran. Failures while running still
// return true and show in the result's status and error text.
bool runShellCommand(const std::string& text, const ShellOptions& options, ShellResult* result,
                     std::string* error) {
    std::vector<Command> commands;
    if (!parse(text, &commands, error)) return false;
    *result = {};
    // Holds what this text assigned, for the length of this call. The environment is not
    // consulted, and programs do not receive these variables, so a name that was not assigned
    // expands to nothing.
    std::map<std::string, std::string> variables;
    int status = 0;
    // An expanded value is not split at spaces, so each word yields exactly one argument.
    auto expand = [&](const Word& word) {
        std::string value;
        for (const Piece& piece : word) {
            if (!piece.variable)
                value += piece.text;
            else if (piece.text == "?")
                value += std::to_string(status);
            else if (const auto found = variables.find(piece.text); found != variables.end())
                value += found->second;
        }
        return value;
    };
    for (const Command& command : commands) {
        std::string name;
        Word value;
        if (command.words.size() == 1 && !command.redirected &&
            splitAssignment(command.words[0], &name, &value)) {
            variables[name] = expand(value);
            // Set after the expansion, so that x=$? still stores the status of the command before
            // it.
            status = 0;
            continue;
        }
        std::vector<std::string> args;
        for (const Word& word : command.words)
            args.push_back(expand(word));
        if (args[0] == "exit") {
            if (args.size() > 2) {
                result->err += "sh: exit: too many arguments\n";
                status = 2;
                continue;
            }
            if (args.size() == 2) {
                const std::string& code = args[1];
                // Nine digits at most keep the number below the limit of int, so that std::stoi
                // cannot throw.
                if (code.empty() || code.size() > 9 ||
                    code.find_first_not_of("0123456789") != std::string::npos) {
                    result->err += "sh: exit: Illegal number: " + code + "\n";
                    status = 2;
                } else {
                    // A status has eight bits: 256 becomes 0 and 257 becomes 1.
                    status = std::stoi(code) & 0xff;
                }
            }
            // A bare "exit" ends with the status of the command before it. An illegal number ends
            // the run too, with status 2, whereas too many arguments let the next command run.
            result->status = status;
            return true;
        }
        // An empty answer from the callback refuses the command. This is settled before the
        // redirection is opened, so a refused command neither creates nor empties its target.
        const std::string program = options.program ? options.program(args[0]) : args[0];
        if (program.empty()) {
            result->err += "sh: " + args[0] + ": not allowed here\n";
            status = 126;
            continue;
        }
        int outputFd = -1;
        if (command.redirected) {
            const std::string target =
                options.redirect ? options.redirect(expand(command.target)) : expand(command.target);
            outputFd = ::open(
                target.c_str(),
                O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (command.append ? O_APPEND : O_TRUNC), 0644);
            if (outputFd < 0) {
                // Names the target as the script wrote it, not the path the callback turned it
                // into.
                result->err +=
                    "sh: cannot create " + expand(command.target) + ": " + std::strerror(errno) + "\n";
                status = 2;
                continue;
            }
        }
        status = runProgram(program, args, outputFd, result);
        if (outputFd >= 0) ::close(outputFd);
    }
    // The status of the last command that ran or was refused, as a failure does not stop the ones
    // after it; 0 when the text held no commands.
    result->status = status;
    return true;
}

}  // namespace platform::tools
