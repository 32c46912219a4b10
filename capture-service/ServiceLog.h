#pragma once
// The capture service's progress and fault lines: progress on standard
// output, faults on standard error, each ended by a newline and flushed at
// once (the engine reads them as they come). The service's lines carry no
// bracketed tag.
//
// Threads: any; one mutex keeps lines whole.

#include <functional>
#include <string>
#include <vector>

namespace Tavro::ServiceLog {

// A progress line on standard output.
void out(const std::string& line);
// A fault line on standard error.
void err(const std::string& line);

struct Line {
    bool error = false;
    std::string text;
    bool operator==(const Line&) const = default;
};
// While a list is given, the lines this thread writes go into it instead
// (a retry that may only repeat what the last one said); null writes them
// again. Other threads' lines are not held.
void holdLines(std::vector<Line>* into);
// Writes held lines as they were written.
void write(const std::vector<Line>& lines);

// Test hook: every line goes to sink (error = a fault line) instead of the
// standard streams; an empty function restores them.
void setSinkForTesting(std::function<void(bool error, const std::string& line)> sink);

}  // namespace Tavro::ServiceLog
