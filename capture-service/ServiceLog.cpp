#include "capture-service/ServiceLog.h"

#include <cstdio>
#include <mutex>

namespace Tavro::ServiceLog {
namespace {

std::mutex gLineLock;  // guards gSink and keeps lines whole
std::function<void(bool, const std::string&)> gSink;

void write(bool error, const std::string& line) {
    std::lock_guard<std::mutex> lock(gLineLock);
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

void setSinkForTesting(std::function<void(bool error, const std::string& line)> sink) {
    std::lock_guard<std::mutex> lock(gLineLock);
    gSink = std::move(sink);
}

}  // namespace Tavro::ServiceLog
