#pragma once
// The skin audit's plan and its dump comparison. --audit walks every window
// and reports layout and contrast faults, --audit-dir=DIR also dumps each
// window's geometry there, --gallery opens the component gallery, and
// --audit-diff=A,B compares two dump folders and exits.
//
// Threads: main thread.

#include <QString>
#include <QStringList>

namespace SkinAudit {

struct Plan {
    bool audit = false;
    bool gallery = false;
    QString dir;
};

Plan planFrom(const QStringList& arguments);
QString usage();
void configure(const QString& skinName, double grid);
QString configuredSkin();
double configuredGrid();

// False when no argument begins with "--audit-diff="; else compares the two
// folders' files by name and content (exitCode 0 same, 1 different, 2 when
// the value is not two paths or a folder cannot be read) and returns true.
bool diffRequested(const QStringList& arguments, int& exitCode);

}  // namespace SkinAudit
