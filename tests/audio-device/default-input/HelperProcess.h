#pragma once
// The built default-input helper as a child process on real pipes: its
// standard input to write to, its standard output read line by line with a
// deadline. The child inherits the environment (HOME, TAVRO_SIM_DIR). A
// helper still running when the object goes is killed and reaped.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Tavro::testing {

class HelperProcess {
public:
    using Clock = std::chrono::steady_clock;

    HelperProcess(const std::string& program, const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        mStarted = Clock::now();
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        mInput = in[1];
        mOutput = out[0];
        if (mPid < 0) {
            closeInput();
            ::close(mOutput);
            mOutput = -1;
        }
    }
    ~HelperProcess() {
        closeInput();
        if (mPid > 0 && !mExit) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mOutput >= 0) ::close(mOutput);
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return mPid; }
    Clock::time_point started() const { return mStarted; }

    // Writes all of text (blocking while the pipe is full); false on error.
    bool send(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(mInput, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            text.remove_prefix(size_t(n));
        }
        return true;
    }
    void closeInput() {
        if (mInput >= 0) ::close(mInput);
        mInput = -1;
    }
    void signal(int sig) { ::kill(mPid, sig); }

    // The next line of output without its newline; nothing when the deadline
    // passes or the output ends first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        const Clock::time_point deadline = Clock::now() + timeout;
        for (;;) {
            const size_t newline = mBuffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = mBuffer.substr(0, newline);
                mBuffer.erase(0, newline + 1);
                return line;
            }
            if (mEnded || !fill(deadline)) return std::nullopt;
        }
    }
    // Every further line until the output ends (at most timeout).
    std::vector<std::string> restOfOutput(std::chrono::milliseconds timeout) {
        std::vector<std::string> lines;
        const Clock::time_point deadline = Clock::now() + timeout;
        while (auto line =
                   readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())))
            lines.push_back(*line);
        return lines;
    }
    // The exit code once the output has ended and the process is reaped;
    // -1 when it does not end in time (it is then killed), 128 + n for signal n.
    int waitExit(std::chrono::milliseconds timeout) {
        if (mExit) return *mExit;
        const Clock::time_point deadline = Clock::now() + timeout;
        while (!mEnded && fill(deadline)) {
        }
        if (!mEnded) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
            mExit = -1;
            return -1;
        }
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return *mExit;
    }
    // A field of /proc/<pid>/status in KiB (VmHWM, VmRSS); -1 when unreadable.
    long statusKiB(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(mPid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        return -1;
    }

private:
    // Reads what is available before deadline; false when nothing came.
    bool fill(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || mOutput < 0) return false;
        pollfd p = {mOutput, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR) return true;
        if (ready <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::read(mOutput, chunk, sizeof chunk);
        if (n <= 0) {
            mEnded = true;
            return false;
        }
        mBuffer.append(chunk, size_t(n));
        return true;
    }

    pid_t mPid = -1;
    int mInput = -1;
    int mOutput = -1;
    std::string mBuffer;
    bool mEnded = false;
    std::optional<int> mExit;
    Clock::time_point mStarted;
};

}  // namespace Tavro::testing
