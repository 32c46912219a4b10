/*
 * Sends each line to the calling thread's held list if there is one, otherwise, under one lock, to
 * the test sink or the matching standard stream.
 */
#include "capture-service/ServiceLog.h"

#include <cstdio>
#include <mutex>

namespace Tavro::ServiceLog {
namespace {

std::mutex gLineLock;  // guards gSink and keeps lines whole
std::function<void(bool, const std::string&)> gSink;
thread_local std::vector<Line>* tHeld = nullptr;

void write(bool error, const std::string& line) {
    if (tHeld) {
        tHeld->push_back({error, line});
        return;
    }
    std::lock_guard<std::mutex> lock(gLineLock);
    // The sink runs with gLineLock held, so it must not log: the mutex is not recursive.
    if (gSink) {
        gSink(error, line);
        return;
    }
    FILE* stream = error ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

void out(const std::string& line) {
    write(false, line);
}

void err(const std::string& line) {
    write(true, line);
}

void holdLines(std::vector<Line>* into) {
    tHeld = into;
}

// End the hold with holdLines(nullptr) first, or the lines go back into a held list.
void write(const std::vector<Line>& lines) {
    for (const Line& line : lines)
        write(line.error, line.text);
}

void setSinkForTesting(std::function<void(bool error, const std::string& line)> sink) {
    std::lock_guard<std::mutex> lock(gLineLock);
    gSink = std::move(sink);
}

}  // namespace Tavro::ServiceLog
