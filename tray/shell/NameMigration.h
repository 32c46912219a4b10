#pragma once
// Carries a person's data across the rename from "Orvane Link" to "Orvane
// Mirror" at every start: the old log, support and cache folders, the
// settings stored under the old application name, and an old copy of the
// application left in an Applications folder. Every step is idempotent;
// what is left unfinished is tried again at the next start. Report lines go
// to std::cerr as "[rename] <message>".
//
// Threads: main thread, synchronous.

#include <QString>

class QSettings;

namespace NameMigration {

constexpr const char* KOldName = "Orvane Link";
constexpr const char* KNewName = "Orvane Mirror";
// How long an old copy gets to quit before it is forced to.
constexpr int KTerminateWaitMs = 5000;

void moveFolders();
// True when from is gone (or was never there).
bool mergeFolder(const QString& from, const QString& to);
void moveSettings();
// Copies the keys to lacks, then clears from when to was written cleanly.
int moveSettings(QSettings& from, QSettings& to);
void retireOldApp();

}  // namespace NameMigration
