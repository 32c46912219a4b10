// ps: the processes of /proc in the output form of the BSD ps that the tray's
// diagnostic report runs ("ps -axo pid,ppid,user,...,comm", "ps -Arco ...").
//
// Options, alone or run together ("-axo LIST"): -A and -e every process; -a
// every user's processes, -x also those without a terminal (the two together:
// every process); -c the command's name instead of its path; -r sorted by CPU
// use, -m by resident memory (else by process id); -o LIST the columns
// (repeatable; "keyword=header" renames one). Keywords: pid ppid uid user
// lstart etime %cpu (pcpu) %mem (pmem) rss vsz tt time comm command (args).
// %cpu is the process's CPU time over its lifetime, as Linux keeps no decayed
// average.
#include "platform/tools/ToolSupport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace platform::tools {
namespace {

// The columns for a run whose -o lists name none. It goes through addColumns like a user's list,
// so each keyword here must also stand in KKnown.
constexpr const char* KDefaultColumns = "pid,tt,time,command";
constexpr const char* KUsage =
    "usage: ps [-AaceMmrx] [-O fmt | -o fmt] [-p pid[,pid]] [-U user] [-u]\n"
    "       ps [-L]\n";

// One column of the output as requested: what to print, the header over it, and whether its cells
// are padded on the left (numeric) or on the right.
struct Column {
    std::string keyword;
    std::string header;
    bool numeric = false;
};

// A keyword that addColumns accepts, with the header used when the list gives no "=header" of its
// own.
struct Known {
    std::string_view keyword;
    std::string_view header;
    bool numeric;
};

// Two keywords may share one meaning (pcpu and %cpu), and each is then tested by name in value().
// A keyword added here without a branch there would fall through to the end of value() and print
// the command line.
constexpr Known KKnown[] = {
    {"pid", "PID", true},          {"ppid", "PPID", true},       {"uid", "UID", true},
    {"user", "USER", false},       {"lstart", "STARTED", false}, {"etime", "ELAPSED", true},
    {"%cpu", "%CPU", true},        {"pcpu", "%CPU", true},       {"%mem", "%MEM", true},
    {"pmem", "%MEM", true},        {"rss", "RSS", true},         {"vsz", "VSZ", true},
    {"tt", "TT", false},           {"time", "TIME", true},       {"comm", "COMM", false},
    {"command", "COMMAND", false}, {"args", "ARGS", false},
};

// A snapshot of one process, kept in the kernel's own units (ticks, bytes, pages). The conversion
// to seconds, kilobytes and percentages waits for value(), which has the system's Facts at hand.
struct Process {
    int pid = 0;
    int ppid = 0;
    uid_t uid = 0;
    char state = '?';
    unsigned long long cpuTicks = 0;  // user + system
    // Counted from boot, not from the epoch, so it needs the uptime or the boot time from Facts to
    // mean anything.
    unsigned long long startTicks = 0;
    unsigned long long vszBytes = 0;
    long long rssPages = 0;
    int ttyNr = 0;
    std::string name;  // the kernel's short name
    std::string exe;   // the executable's path; empty when unreadable
    std::string argv0;
    std::string command;  // every argument, joined with spaces
};

// /proc files report no size: read to their end.
std::string readProc(const std::string& path) {
    // A file that cannot be opened yields an empty text, the same as an empty file. Callers notice
    // by not finding what they look for in it.
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "re")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), f)) > 0;)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

// Fills *p from the files under /proc/PID. False means that the process is gone or its stat line
// is not usable, and *p may then be half filled, so the caller must drop it. An unreadable exe
// link or cmdline is no failure: those fields just stay empty.
bool readProcess(int pid, Process* p) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = readProc(base + "/stat");
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t open = stat.find('(');
    // Searching from the end finds the parenthesis that closes the name even when the name has its
    // own: "12 (a) b) S 1 ..." gives the name "a) b".
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    p->pid = pid;
    p->name = stat.substr(open + 1, close - open - 1);
    std::vector<std::string> fields;  // from field 3 (state) on
    // Skips the parenthesis and the space after it, so that fields[0] is the state.
    size_t at = close + 2;
    while (at < stat.size()) {
        const size_t end = stat.find(' ', at);
        fields.push_back(stat.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // The last field read below is number 24, which lies at index 21, so 22 entries are the least
    // that keeps every access in range.
    if (fields.size() < 22) return false;
    // Takes the field numbers of the proc manual, which count from 1 with the pid first. Field 14
    // is thus fields[11].
    const auto number = [&](size_t field) { return std::strtoull(fields[field - 3].c_str(), nullptr, 10); };
    p->state = fields[0].empty() ? '?' : fields[0][0];
    p->ppid = int(number(4));
    p->ttyNr = int(number(7));
    p->cpuTicks = number(14) + number(15);
    p->startTicks = number(22);
    p->vszBytes = number(23);
    p->rssPages = (long long)(number(24));
    struct stat info {};
    // The owner of the /proc entry serves as the process's user. A failure here means that the
    // process ended after its stat was read.
    if (::stat(base.c_str(), &info) != 0) return false;
    p->uid = info.st_uid;
    char exe[4096];
    // readlink writes no terminating zero, so the length it returns is what bounds the text. It
    // fails for kernel threads and for processes the caller may not inspect, which leaves exe
    // empty.
    const ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof(exe) - 1);
    if (n > 0) {
        p->exe.assign(exe, size_t(n));
        // The kernel adds this suffix to the link once the running executable has been unlinked or
        // replaced. It is cut so that the path and its base name read as before.
        const std::string deleted = " (deleted)";
        if (p->exe.size() > deleted.size() && p->exe.ends_with(deleted))
            p->exe.resize(p->exe.size() - deleted.size());
    }
    // The arguments are separated by zero bytes: "ls\0-l\0" gives argv0 "ls" and command "ls -l".
    // Kernel threads have an empty cmdline, and value() then falls back to the short name.
    const std::string cmdline = readProc(base + "/cmdline");
    p->argv0 = cmdline.substr(0, cmdline.find('\0'));
    for (size_t i = 0; i < cmdline.size();) {
        const size_t end = cmdline.find('\0', i);
        const std::string arg = cmdline.substr(i, end == std::string::npos ? std::string::npos : end - i);
        if (!p->command.empty()) p->command += ' ';
        p->command += arg;
        if (end == std::string::npos) break;
        i = end + 1;
    }
    // Empty arguments at the end each add a space above; these are dropped again.
    while (!p->command.empty() && p->command.back() == ' ')
        p->command.pop_back();
    return true;
}

// Takes one pass over /proc in directory order, which is not sorted; psMain does the ordering. If
// /proc cannot be opened the list is empty, and psMain prints just the header.
std::vector<Process> allProcesses() {
    std::vector<Process> list;
    DIR* dir = ::opendir("/proc");
    if (!dir) return list;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // Process directories are the entries named by a number; others, such as "self" and
        // "meminfo", are passed over.
        if (!std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        Process p;
        // A process that ends during the scan is left out.
        if (readProcess(std::atoi(name), &p)) list.push_back(std::move(p));
    }
    ::closedir(dir);
    return list;
}

// System-wide values read once per run, so that all rows are computed against the same uptime and
// memory size.
struct Facts {
    double uptimeSeconds = 0;
    long long bootEpoch = 0;
    long ticksPerSecond = 100;
    long pageBytes = 4096;
    unsigned long long memoryBytes = 0;
};

Facts systemFacts() {
    Facts f;
    // The file holds two numbers; strtod stops at the space after the first, which is the uptime.
    f.uptimeSeconds = std::strtod(readProc("/proc/uptime").c_str(), nullptr);
    // sysconf returns -1 on failure. Raising it to 1 keeps the divisions by this value from
    // dividing by zero or turning negative.
    f.ticksPerSecond = std::max(1L, ::sysconf(_SC_CLK_TCK));
    f.pageBytes = std::max(1L, ::sysconf(_SC_PAGESIZE));
    const std::string stat = readProc("/proc/stat");
    // The leading newline ties the match to the start of a line, and 7 is the length of "\nbtime
    // ". Without that line bootEpoch stays 0.
    if (const size_t at = stat.find("\nbtime "); at != std::string::npos)
        f.bootEpoch = std::strtoll(stat.c_str() + at + 7, nullptr, 10);
    // An unknown page count becomes 0 bytes here, which value() takes as a sign to print 0.0 for
    // %mem.
    f.memoryBytes =
        (unsigned long long)(std::max(0L, ::sysconf(_SC_PHYS_PAGES))) * (unsigned long long)(f.pageBytes);
    return f;
}

// With an uptime of 1000 s, 100 ticks a second and a start at tick 99000, the age is 10 s. The
// uptime is read before the processes are, so one started in between would come out negative and
// is held at 0.
double elapsedSeconds(const Process& p, const Facts& f) {
    return std::max(0.0, f.uptimeSeconds - double(p.startTicks) / double(f.ticksPerSecond));
}

// 500 ticks at 100 a second are 5 s of CPU time; over a life of 10 s that makes 50.0. A process
// with several threads can exceed 100. An age of zero gives 0 instead of a division by zero.
double cpuPercent(const Process& p, const Facts& f) {
    const double elapsed = elapsedSeconds(p, f);
    return elapsed > 0 ? 100.0 * double(p.cpuTicks) / double(f.ticksPerSecond) / elapsed : 0.0;
}

std::string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", value);
    return text;
}

// [[dd-]hh:]mm:ss
std::string elapsedText(long long seconds) {
    // 184 seconds give "03:04" and 93784 give "1-02:03:04": the hours appear once there are any,
    // and the days go in front without padding.
    char text[48];
    const long long days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60,
                    rest = seconds % 60;
    if (days > 0) {
        std::snprintf(text, sizeof(text), "%lld-%02lld:%02lld:%02lld", days, hours, minutes, rest);
    } else if (hours > 0) {
        std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld", hours, minutes, rest);
    } else {
        std::snprintf(text, sizeof(text), "%02lld:%02lld", minutes, rest);
    }
    return text;
}

// The number packs the device's major and minor: 34819 is 136 and 3, printed as "s3". Zero means
// that the process has no controlling terminal.
std::string terminalName(int ttyNr) {
    if (ttyNr == 0) return "??";
    const unsigned kind = ::major(dev_t(ttyNr));
    const unsigned number = ::minor(dev_t(ttyNr));
    if (kind == 136) return "s" + std::to_string(number);  // pseudo-terminals, as "s003" is one
    return "tty" + std::to_string(number);
}

// Falls back to the bare number when the user database has no such entry or the entry does not fit
// the buffer. The name found points into that local buffer, so it must be copied into the returned
// string before the function ends.
std::string userName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text of one cell. It relies on addColumns having let through known keywords only: what no
// branch claims is taken for command or args at the end. nameOnly (-c) affects just comm, command
// and args.
std::string value(const Column& c, const Process& p, const Facts& f, bool nameOnly) {
    const std::string& k = c.keyword;
    if (k == "pid") return std::to_string(p.pid);
    if (k == "ppid") return std::to_string(p.ppid);
    if (k == "uid") return std::to_string(p.uid);
    if (k == "user") return userName(p.uid);
    if (k == "lstart") {
        // The boot time plus the whole seconds from boot to the start; the remainder of the ticks
        // is dropped.
        const time_t start =
            time_t(f.bootEpoch + (long long)(p.startTicks / (unsigned long long)(f.ticksPerSecond)));
        tm local{};
        // Stays "-" when the time cannot be converted to local time.
        char text[64] = "-";
        if (::localtime_r(&start, &local)) std::strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y", &local);
        return text;
    }
    if (k == "etime") return elapsedText((long long)(elapsedSeconds(p, f)));
    if (k == "%cpu" || k == "pcpu") return oneDecimal(cpuPercent(p, f));
    if (k == "%mem" || k == "pmem") {
        const double bytes = double(p.rssPages) * double(f.pageBytes);
        return oneDecimal(f.memoryBytes ? 100.0 * bytes / double(f.memoryBytes) : 0.0);
    }
    // Pages to kilobytes: 256 pages of 4096 bytes print as 1024.
    if (k == "rss") return std::to_string(p.rssPages * f.pageBytes / 1024);
    if (k == "vsz") return std::to_string(p.vszBytes / 1024);
    if (k == "tt") return terminalName(p.ttyNr);
    if (k == "time") {
        // Minutes, seconds and hundredths, with the minutes never carried into hours: 7512
        // hundredths print as "1:15.12", and two hours as "120:00.00".
        const unsigned long long hundredths = p.cpuTicks * 100 / (unsigned long long)(f.ticksPerSecond);
        char text[48];
        std::snprintf(text, sizeof(text), "%llu:%02llu.%02llu", hundredths / 6000, hundredths / 100 % 60,
                      hundredths % 100);
        return text;
    }
    // The path the program was started by (as macOS keeps it), else where
    // its executable lies; a kernel thread has neither path nor arguments.
    const std::string path = p.argv0.starts_with('/') ? p.argv0
                             : !p.exe.empty()         ? p.exe
                             : !p.argv0.empty()       ? p.argv0
                                                      : "(" + p.name + ")";
    // With -c a kernel thread shows its bare name, while without it the name stands in
    // parentheses, taken from the fallback above.
    if (k == "comm") return nameOnly ? (p.exe.empty() && p.argv0.empty() ? p.name : baseName(path)) : path;
    // With -c the arguments are left out as well as the folder. A process without arguments shows
    // its short name in parentheses, with or without -c.
    return p.command.empty() ? "(" + p.name + ")" : nameOnly ? baseName(path) : p.command;
}

// Adds the columns of one -o list; false (after the message) on an unknown
// keyword.
bool addColumns(const std::string& list, std::vector<Column>* columns) {
    size_t at = 0;
    while (at <= list.size()) {
        // Commas and spaces both separate, so "pid, ppid=Parent" gives two columns, and the empty
        // item between the comma and the space is skipped below. A renamed header can therefore
        // hold neither character.
        size_t end = list.find_first_of(", ", at);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(at, end - at);
        at = end + 1;
        if (item.empty()) continue;
        Column c;
        const size_t equals = item.find('=');
        c.keyword = item.substr(0, equals);
        const auto known = std::find_if(std::begin(KKnown), std::end(KKnown),
                                        [&](const Known& k) { return k.keyword == c.keyword; });
        if (known == std::end(KKnown)) {
            std::fprintf(stderr, "ps: %s: keyword not found\n", c.keyword.c_str());
            return false;
        }
        // "pid=" sets an empty header, which differs from "pid", where the standard one is used.
        c.header = equals == std::string::npos ? std::string(known->header) : item.substr(equals + 1);
        c.numeric = known->numeric;
        columns->push_back(std::move(c));
    }
    return true;
}

}  // namespace

// Works in order: options, snapshot, filter, sort, then formatting of all cells before the first
// line is printed, since the widths depend on every row.
int psMain(int argc, char** argv) {
    bool every = false, allUsers = false, noTerminal = false, nameOnly = false, byCpu = false,
         byMemory = false;
    std::vector<Column> columns;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') {
            std::fputs(KUsage, stderr);
            return 1;
        }
        for (size_t j = 1; j < arg.size(); ++j) {
            const char option = arg[j];
            switch (option) {
                case 'A':
                case 'e':
                    every = true;
                    break;
                case 'a':
                    allUsers = true;
                    break;
                case 'x':
                    noTerminal = true;
                    break;
                case 'c':
                    nameOnly = true;
                    break;
                case 'r':
                    // Of -r and -m the last one given wins, so each clears the other.
                    byCpu = true;
                    byMemory = false;
                    break;
                case 'm':
                    byMemory = true;
                    byCpu = false;
                    break;
                case 'o': {
                    // The rest of this argument is the list ("-axopid,comm"); if nothing follows
                    // the letter, the next argument is taken.
                    std::string list = arg.substr(j + 1);
                    if (list.empty()) {
                        if (i + 1 >= argc) {
                            std::fprintf(stderr, "ps: option requires an argument -- o\n");
                            std::fputs(KUsage, stderr);
                            return 1;
                        }
                        list = argv[++i];
                    }
                    if (!addColumns(list, &columns)) return 1;
                    // Ends the loop over the letters, as what followed the o was the list and not
                    // more options.
                    j = arg.size();
                    break;
                }
                default:
                    std::fprintf(stderr, "ps: illegal option -- %c\n", option);
                    std::fputs(KUsage, stderr);
                    return 1;
            }
        }
    }
    if (columns.empty()) addColumns(KDefaultColumns, &columns);

    // Read ahead of the scan and shared by the sort and the cells, so that the order by CPU use
    // agrees with the printed percentages.
    const Facts facts = systemFacts();
    std::vector<Process> list = allProcesses();
    const uid_t me = ::getuid();
    // With no options, just the caller's own processes that have a terminal remain. -a lifts the
    // first condition and -x the second, so giving both keeps everything, as -A does.
    std::erase_if(list, [&](const Process& p) {
        if (every || (allUsers && noTerminal)) return false;
        return (!allUsers && p.uid != me) || (!noTerminal && p.ttyNr == 0);
    });
    // CPU and memory sort from the largest down, process ids from the smallest up. Processes with
    // equal use keep the order in which /proc listed them.
    std::stable_sort(list.begin(), list.end(), [&](const Process& a, const Process& b) {
        if (byCpu) return cpuPercent(a, facts) > cpuPercent(b, facts);
        if (byMemory) return a.rssPages > b.rssPages;
        return a.pid < b.pid;
    });

    std::vector<std::vector<std::string>> rows;
    // Starts from the headers and grows with the cells, so a column is as wide as its widest text.
    std::vector<size_t> widths;
    for (const Column& c : columns)
        widths.push_back(c.header.size());
    for (const Process& p : list) {
        std::vector<std::string> row;
        for (size_t i = 0; i < columns.size(); ++i) {
            row.push_back(value(columns[i], p, facts, nameOnly));
            widths[i] = std::max(widths[i], row.back().size());
        }
        rows.push_back(std::move(row));
    }
    // Numbers right-aligned, text left-aligned; the last column unpadded.
    const auto print = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) line += ' ';
            // With a width of 5, the cell "42" gets 3 spaces. The min keeps the unsigned
            // subtraction from wrapping around.
            const size_t pad = widths[i] - std::min(widths[i], cells[i].size());
            const bool last = i + 1 == cells.size();
            if (columns[i].numeric) line.append(pad, ' ');
            line += cells[i];
            if (!columns[i].numeric && !last) line.append(pad, ' ');
        }
        std::printf("%s\n", line.c_str());
    };
    std::vector<std::string> header;
    for (const Column& c : columns)
        header.push_back(c.header);
    print(header);
    for (const std::vector<std::string>& row : rows)
        print(row);
    // Output is buffered, so a failed write may show up only at this flush; it then becomes the
    // exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace platform::tools
