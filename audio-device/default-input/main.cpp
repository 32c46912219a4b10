// VyAudioDefaultHelper: holds the virtual microphone as default input (and
// Dictation microphone) while the engine streams the tablet's microphone,
// and restores the previous choice when told to release, when its standard
// input ends, or on SIGTERM or SIGINT.
//
// Standard input: "release", "policy 0", "policy 1", one a line. Standard
// output: "ERROR <text>" (exit 2) or "READY DICTATION=<0|1>", then
// "USER_OVERRIDE", "DICTATION_ROUTED", "DICTATION_OVERRIDE" as they happen,
// and one final line: "RELEASED", "RESTORED_PREVIOUS", "RESTORED_FALLBACK"
// or "RESTORE_UNAVAILABLE" (exit 0). "--recover" repairs a claim whose owner
// is gone, prints nothing and exits 0; "--help" prints the usage and exits 0.
// A simulated world that cannot be used is one line on standard error and
// exit 2 (with "ERROR <text>" on standard output, unless --recover).
//
// Single-threaded: the signal handler only sets gStop.
#include "audio-device/default-input/MacDefaultInputBackend.h"
#include "platform/world/World.h"

#include <QCoreApplication>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using Tavro::MacDefaultInputBackend;

volatile std::sig_atomic_t gStop = 0;

// How long one wait for standard input lasts: the person's choice is checked
// at least this often.
constexpr int KPollMs = 100;
// Bytes taken from standard input per read.
constexpr size_t KReadBytes = 128;
// The longest unfinished line kept; a longer one is dropped up to its
// newline, so a peer that never sends one cannot grow the helper.
constexpr size_t KMaxPending = 64 * 1024;

void stopSignal(int) {
    gStop = 1;
}

// Writes one line to standard output at once (no buffering to flush).
void say(std::string_view text) {
    std::string line(text);
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the peer is gone; the release still happens
        done += size_t(n);
    }
}

constexpr const char* KUsage =
    "Usage: VyAudioDefaultHelper [--keep-selected | --recover | --help]\n"
    "Makes Orvane Microphone the default input (and Dictation's microphone) while the engine\n"
    "streams the tablet's microphone, and restores the previous choice when it is released.\n"
    "\n"
    "  --keep-selected  keep Orvane Microphone selected when the person picks another input\n"
    "                   (without it the helper yields to the person's choice)\n"
    "  --recover        restore a claim whose owner is gone, then exit\n"
    "  --help           print this text and exit\n"
    "\n"
    "Standard input takes \"release\", \"policy 0\" and \"policy 1\", one a line; standard output\n"
    "answers \"READY DICTATION=0|1\" (or \"ERROR <text>\", exit 2), then the events and one final\n"
    "line: \"RELEASED\", \"RESTORED_PREVIOUS\", \"RESTORED_FALLBACK\" or \"RESTORE_UNAVAILABLE\".\n";

const char* finalLine(int result) {
    switch (result) {
        case MacDefaultInputBackend::KRestoredPrevious:
            return "RESTORED_PREVIOUS";
        case MacDefaultInputBackend::KRestoredFallback:
            return "RESTORED_FALLBACK";
        case MacDefaultInputBackend::KRestoreUnavailable:
            return "RESTORE_UNAVAILABLE";
        default:
            return "RELEASED";
    }
}

// Standard input split into lines, at most KMaxPending bytes of an
// unfinished one held.
class LineReader {
public:
    LineReader() { mPending.reserve(KMaxPending); }

    // Handles every complete line of data in order until onLine answers
    // false ("stop here"); the rest of data is then dropped.
    template <class OnLine>
    void feed(const char* data, size_t size, OnLine onLine) {
        for (size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c == '\n') {
                const bool skipped = mDropping;
                mDropping = false;
                if (skipped) continue;
                const bool goOn = onLine(std::string_view(mPending));
                mPending.clear();
                if (!goOn) return;
            } else if (!mDropping) {
                if (mPending.size() == KMaxPending) {
                    mPending.clear();
                    mDropping = true;
                } else {
                    mPending.push_back(c);
                }
            }
        }
    }

private:
    std::string mPending;
    bool mDropping = false;  // inside an over-long line, until its newline
};

int run(bool keepSelected) {
    MacDefaultInputBackend backend;
    std::string error;
    if (!backend.claim(
            keepSelected ? MacDefaultInputBackend::KeepSelected : MacDefaultInputBackend::YieldToUser,
            &error)) {
        say("ERROR " + error);
        return 2;
    }
    // The handlers go in before READY is written: a peer may signal as soon
    // as it reads that line, and the claim must still be released then.
    struct sigaction action = {};
    action.sa_handler = stopSignal;  // no SA_RESTART: the wait returns at once
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    bool reportedDictation = backend.dictation();
    say(reportedDictation ? "READY DICTATION=1" : "READY DICTATION=0");

    LineReader reader;
    char buffer[KReadBytes];
    const auto onLine = [&](std::string_view line) {
        if (line == "release") {
            gStop = 1;
            return false;
        }
        if (line == "policy 0") backend.setPolicy(MacDefaultInputBackend::YieldToUser);
        if (line == "policy 1") backend.setPolicy(MacDefaultInputBackend::KeepSelected);
        return true;
    };
    while (!gStop && backend.claimed()) {
        pollfd in = {STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, KPollMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
            if (n > 0) reader.feed(buffer, size_t(n), onLine);
        }
        if (!backend.poll()) {
            say("USER_OVERRIDE");
            break;
        }
        if (backend.dictation() != reportedDictation) {
            reportedDictation = backend.dictation();
            say(reportedDictation ? "DICTATION_ROUTED" : "DICTATION_OVERRIDE");
        }
    }
    say(finalLine(backend.release()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that went away must not end the helper before it restores.
    ::signal(SIGPIPE, SIG_IGN);
    const QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const auto given = [&](const char* option) { return args.indexOf(QLatin1String(option), 1) > 0; };
    if (given("--help")) {
        std::fputs(KUsage, stdout);
        return 0;
    }
    // The default input, the devices and Dictation's microphone live in the
    // simulated world: without its folder the claim would act on nothing.
    if (const std::string unusable = platform::world::unusableReason(); !unusable.empty()) {
        std::fprintf(stderr, "VyAudioDefaultHelper: %s; stopping\n", unusable.c_str());
        if (!given("--recover")) say("ERROR " + unusable);
        return 2;
    }
    if (given("--recover")) {
        MacDefaultInputBackend::recover(0);
        return 0;
    }
    return run(given("--keep-selected"));
}
