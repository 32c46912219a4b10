#pragma once
// Starts the tray at login. A bundle that carries its launch agent plist is
// registered with the system's login-item service; otherwise the tray writes
// its own agent into ~/Library/LaunchAgents and loads it with launchctl (run
// by its absolute path). The registered bundle path is kept in
// "launch/registeredPath" so that a moved application registers again.
//
// Threads: main thread; setEnabled blocks while launchctl runs (10 s at most
// per run).

#include <QString>

namespace LoginItem {

enum Status { Unsupported = 0, NotRegistered = 1, Enabled = 2, RequiresApproval = 3, Failed = 4 };

constexpr int KLaunchctlWaitMs = 10000;

bool supported();
int status();
const char* statusName(int status);
bool setEnabled(bool on);
QString currentAppPath();
void revalidate();
void openSystemSettings();
// The --login-item=CMD command of start-up: "on" or "off" records the
// person's choice and drives the item, then (like "status") prints the
// "LOGIN_ITEM status=... intent=... path=..." line. Returns the exit code:
// 0, 1 when the system refused, 2 for an unknown command.
int runCommand(const QString& command);

// The agent's label ("<id>.LoginAgent") and the plist the fallback writes
// for the given program path.
QString agentLabel();
QString agentPlist(const QString& label, const QString& executable);
// Where the fallback writes its plist.
QString fallbackPlistPath();

}  // namespace LoginItem
