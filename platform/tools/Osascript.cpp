// osascript: runs the tray's two scripts (the installer's and the
// administrator "kill -9 N") and answers the administrator prompt from the
// world's osascript.json:
//   { "answer": "approve" | "cancel" | "fail" | "hang",   // default approve
//     "answers": ["cancel", "approve"],  // taken one per prompt, before "answer"
//     "delayMs": 0 }                     // the prompt's time on screen
// The shell command runs as the calling user with its redirections inside
// the simulated system root and the system tools answered by the stand-ins.
#include "platform/sys/SystemRoot.h"
#include "platform/tools/AppleScript.h"
#include "platform/tools/ShellCommand.h"
#include "platform/tools/ToolSupport.h"
#include "platform/world/World.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace platform::tools {
namespace {

constexpr const char* KAnswerFile = "osascript.json";

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The answer to this prompt: the first queued one (taken), else the standing one.
std::string takeAnswer(int* delayMs) {
    world::Json file;
    world::read(KAnswerFile, &file);
    *delayMs = int(file["delayMs"].toInt(0));
    std::string answer = file["answer"].isString() ? file["answer"].toString() : "approve";
    if (file["answers"].size() == 0) return answer;
    world::update(KAnswerFile, [&](world::Json& current) {
        const world::Json& queued = current["answers"];
        if (!current.isObject() || !queued.isArray() || queued.size() == 0) return;
        answer = queued[0].toString();
        world::Json rest = world::Json::array();
        for (size_t k = 1; k < queued.size(); ++k)
            rest.push(queued[k]);
        current.set("answers", rest);
    });
    return answer;
}

}  // namespace

int osascriptMain(int argc, char** argv) {
    std::string script;
    bool haveScript = false;
    int at = 1;
    while (at < argc) {
        if (std::strcmp(argv[at], "-e") == 0 && at + 1 < argc) {
            if (haveScript) script += '\n';
            script += argv[at + 1];
            haveScript = true;
            at += 2;
        } else if (std::strcmp(argv[at], "-s") == 0 && at + 1 < argc) {
            at += 2;
        } else {
            break;
        }
    }
    if (!haveScript) {
        std::fprintf(stderr, "usage: osascript -e statement [-e statement ...] [argument ...]\n");
        return 1;
    }
    const std::vector<std::string> runArguments(argv + at, argv + argc);
    if (refuseRealRoot("osascript")) return 1;

    ShellRequest request;
    std::string error;
    if (!evaluate(script, runArguments, &request, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (request.command.empty()) return 0;

    if (request.administrator) {
        int delayMs = 0;
        const std::string answer = takeAnswer(&delayMs);
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(delayMs, 600000)));
        if (answer == "cancel") {
            std::fprintf(stderr, "execution error: User canceled. (-128)\n");
            return 1;
        }
        if (answer == "hang") {
            // The prompt stays up until the caller gives up on it, or the
            // test's world goes away.
            const std::string folder = world::folder();
            while (!folderGone(folder))
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return 1;
        }
        if (answer != "approve") {
            std::fprintf(
                stderr, "execution error: The administrator user name or password was incorrect. (-60005)\n");
            return 1;
        }
        // The system's standard folders, where the command may write; a caller
        // who cannot make them (another account's world) finds out from the
        // command that needs them.
        makeSystemSkeleton(&error);
    }

    // Bare tool names find the stand-ins first, as the scripts' own PATH would.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (sys::toolFolder() + ":" + path).c_str(), 1);
    ShellOptions options;
    options.program = [](const std::string& word) {
        return sys::toolName(word).empty() ? word : sys::toolPath(word);
    };
    options.redirect = [](const std::string& path) {
        return insideRoot(!path.empty() && path.front() == '/' ? path : "/" + path);
    };
    ShellResult result;
    if (!runShellCommand(request.command, options, &result, &error)) {
        std::fprintf(stderr, "execution error: %s (2)\n", error.c_str());
        return 1;
    }
    const std::string out = trimmed(result.out);
    if (!out.empty()) std::printf("%s\n", out.c_str());
    if (result.status == 0) return 0;
    // A failed command is an execution error worded from its standard error,
    // or from the last line of its output when it wrote nothing there.
    std::string message = trimmed(result.err);
    if (message.empty()) message = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    std::fprintf(stderr, "execution error: %s (%d)\n", message.c_str(), result.status);
    return 1;
}

}  // namespace platform::tools
