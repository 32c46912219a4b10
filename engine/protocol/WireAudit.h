#pragma once
// The log of the wire audit, a diagnostic that is off unless the environment
// variable VY_DAMAGE_AUDIT exists. One log serves every session of the
// process: it opens the file named by VY_DAMAGE_AUDIT_LOG, with ".wire"
// appended, the first time a session audits an update, and writes whole
// lines under its lock so that the lines of several sessions never
// interleave.
//
// Thread: any session thread; the log serialises its own writes.

#include <cstdio>
#include <mutex>
#include <string>

namespace Tavro {

class WireAuditLog {
public:
    // The process's log: on when VY_DAMAGE_AUDIT exists, the file from
    // VY_DAMAGE_AUDIT_LOG; both read once, on first use.
    static WireAuditLog& process();

    // A log with the given settings; logPath empty means no file is written
    // (the audit still keeps its shadow).
    WireAuditLog(bool on, std::string logPath);
    ~WireAuditLog();
    WireAuditLog(const WireAuditLog&) = delete;
    WireAuditLog& operator=(const WireAuditLog&) = delete;

    bool on() const { return mOn; }

    // Opens the file for appending and writes "enabled" the first time it is
    // called; later calls do nothing.
    void openOnce();

    // Whether lines are written: the file is open and no write failed.
    bool good();

    // Writes line (which ends in a newline) whole and flushes. Nothing when
    // the log is not good; a failed write makes it not good.
    void writeLine(const std::string& line);

private:
    const bool mOn;
    const std::string mPath;
    std::once_flag mOpened;
    std::mutex mMutex;  // guards mFile and mGood
    std::FILE* mFile = nullptr;
    bool mGood = false;
};

}  // namespace Tavro
