// Command parsing, the revision holder and the acknowledgement line.
#include "display-helper/Commands.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace Tavro {
namespace {

// Any run of white space separates two words, so no word is ever empty and a blank line gives an
// empty list.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// A number from the start of the word (sign accepted, later characters
// ignored); false when the word does not begin with one or is out of range.
bool readU64(const std::string& word, uint64_t* value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(word.c_str(), &end, 10);
    if (end == word.c_str() || errno == ERANGE) return false;
    *value = v;
    return true;
}

// Any non-zero number means true, so "2" and "-1" do as well, while "yes" is refused. The explicit
// 32-bit bounds are needed where long has 64 bits.
bool readFlag(const std::string& word, bool* value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(word.c_str(), &end, 10);
    if (end == word.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *value = v != 0;
    return true;
}

// An empty field would vanish between two spaces and shift every later value of the line. The
// pointer may refer into text, so text must outlive its use.
const char* orNone(const std::string& text) {
    return text.empty() ? "none" : text.c_str();
}

// A double as an output stream writes it by default.
std::string rate(double hz) {
    std::ostringstream out;
    out << hz;
    return out.str();
}

}  // namespace

Command parseCommand(const std::string& line) {
    Command c;
    const std::vector<std::string> w = words(line);
    // A blank line comes back as Invalid with an empty error, the defaults of Command.
    if (w.empty()) return c;
    std::string verb = w[0];
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& ch : verb)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (verb == "status") {
        c.kind = Command::Kind::Status;
        return c;
    }
    if (verb == "exit") {
        c.kind = Command::Kind::Exit;
        return c;
    }
    if (verb != "state") {
        c.kind = Command::Kind::Unknown;
        c.error = "unknown command: " + verb;
        return c;
    }
    const size_t n = w.size() - 1;
    const auto malformed = [&] {
        c.kind = Command::Kind::Invalid;
        c.error = "malformed state command: " + line;
        return c;
    };
    if (n < 5) return malformed();
    size_t at = 1;
    DesiredState s;
    // Seven or more values mean a revision and an origin come first. "state 1 905 676 1 0" has n =
    // 5 and is read from w[1]; "state 7 ui 1 905 676 1 0" has n = 7 and is read from w[3]. With
    // six values the short form is read and the last one ignored.
    if (n >= 7) {
        if (!readU64(w[1], &s.revision)) return malformed();
        s.origin = w[2];
        at = 3;
    }
    uint64_t width = 0;
    uint64_t height = 0;
    if (!readFlag(w[at], &s.enabled) || !readU64(w[at + 1], &width) || !readU64(w[at + 2], &height) ||
        !readFlag(w[at + 3], &s.hidpi) || !readFlag(w[at + 4], &s.mirror))
        return malformed();
    s.width = uint32_t(width);
    s.height = uint32_t(height);
    // Tested after the reduction to 32 bits, so 4294967296 counts as empty too.
    if (s.width == 0 || s.height == 0) {
        c.kind = Command::Kind::Invalid;
        c.error = "state command with empty resolution: " + line;
        return c;
    }
    c.kind = Command::Kind::State;
    c.state = s;
    return c;
}

// A caller that gets Start must end its transition with finish, the only place that clears mBusy.
LatestRevision::Admission LatestRevision::submit(const DesiredState& state) {
    std::lock_guard lock(mMutex);
    // Revision 0 means unnumbered and skips this test. After 7, both 5 and 7 are stale, while 0 is
    // admitted and leaves the latest at 7.
    if (state.revision != 0 && state.revision <= mLatest) return Admission::Stale;
    if (state.revision != 0) mLatest = state.revision;
    if (mBusy) {
        if (mPending) mSuperseded.push_back(std::move(*mPending));
        mPending = state;
        return Admission::Queued;
    }
    mBusy = true;
    return Admission::Start;
}

LatestRevision::Completion LatestRevision::finish() {
    std::lock_guard lock(mMutex);
    Completion c;
    c.next = std::move(mPending);
    // A moved-from optional still holds a value, so without the reset the same state would count
    // as pending again.
    mPending.reset();
    c.superseded = std::move(mSuperseded);
    mSuperseded.clear();
    // Staying busy hands the turn straight to the next state, leaving no gap for beginEvent. The
    // caller must run that state and call finish again.
    if (!c.next) mBusy = false;
    return c;
}

// On true the caller owns the turn as after Start, and states submitted meanwhile are queued until
// finish.
bool LatestRevision::beginEvent() {
    std::lock_guard lock(mMutex);
    if (mBusy) return false;
    mBusy = true;
    return true;
}

bool LatestRevision::newerPending(const DesiredState& desired) {
    std::lock_guard lock(mMutex);
    // Two unnumbered states cannot be told apart by revision, so for an unnumbered pass any
    // pending state counts as newer.
    return mPending && (mPending->revision != desired.revision || desired.revision == 0);
}

bool LatestRevision::busy() {
    std::lock_guard lock(mMutex);
    return mBusy;
}

// Readers find values by position, so the order is fixed. hidpi is reported as 0 while the display
// is disabled, and the outcome goes out as a number, where ackTraceDetail writes its name.
std::string ackLine(const AckValues& v) {
    std::ostringstream out;
    out << "applied " << v.revision << ' ' << int(v.enabled) << ' ' << v.width << ' ' << v.height << ' '
        << int(v.enabled && v.hidpi) << ' ' << int(v.mirror) << ' ' << v.virtualId << ' ' << v.targetId << ' '
        << v.generation << ' ' << v.signature << ' ' << v.physical << ' ' << v.active << ' '
        << rate(v.virtualHz) << ' ' << rate(v.targetHz) << ' ' << orNone(v.targetIdentity) << ' '
        << orNone(v.targetReason) << ' ' << orNone(v.held) << ' ' << v.targetWidth << ' ' << v.targetHeight
        << ' ' << int(v.geometryCompatible) << ' ' << v.outcome << ' ' << orNone(v.outcomeReason) << '\n';
    return out.str();
}

std::string ackTraceDetail(const AckValues& v) {
    char hz[64];
    std::snprintf(hz, sizeof(hz), ",virtualHz=%f,targetHz=%f", v.virtualHz, v.targetHz);
    std::ostringstream out;
    out << "enabled=" << int(v.enabled) << ",mode=" << v.width << "x" << v.height
        << ",mirror=" << int(v.mirror) << ",virtual=" << v.virtualId << ",target=" << v.targetId
        << ",generation=" << v.generation << ",signature=" << v.signature << ",physical=" << v.physical
        << ",active=" << v.active << ",targetMode=" << v.targetWidth << "x" << v.targetHeight
        << ",geometryCompatible=" << int(v.geometryCompatible) << hz
        << ",targetIdentity=" << orNone(v.targetIdentity) << ",targetReason=" << orNone(v.targetReason)
        << ",held=" << orNone(v.held) << ",outcome=" << outcomeName(v.outcome)
        << ",outcomeReason=" << orNone(v.outcomeReason);
    return out.str();
}

void writeAck(int fd, const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A result of zero ends the loop too, since retrying it could spin for ever.
        if (n <= 0) return;
        done += size_t(n);
    }
}

int ackDescriptorAtStart(int fd) {
    // F_GETFD only reads the descriptor's flags, so the test changes nothing and fails when fd is
    // not open.
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1 ? fd : -1;
}

}  // namespace Tavro
