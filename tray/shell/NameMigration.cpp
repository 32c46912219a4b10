/*
 * Moves what was stored under the old application name to the new one and retires an old copy of
 * the application. Folders and settings follow the same rule: what already exists under the new
 * name wins, and the old source is cleared only once the transfer has succeeded, so a failed run
 * can be repeated. The application's organization name and domain must be set before the settings
 * are moved, because both stores are opened with them. retireOldApp() ends by moving the folders
 * once more, after the old copy was told to stop.
 */
#include "tray/shell/NameMigration.h"

#include "platform/shell/Process.h"
#include "platform/shell/Shell.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QThread>

#include <iostream>
#include <vector>

namespace NameMigration {
namespace {

// One old folder and its fate: merged into newPath, or deleted when remove is set, in which case
// newPath stays empty and is not read.
struct FolderPair {
    QString oldPath;
    QString newPath;
    bool remove;
};

void report(const QString& message) {
    std::cerr << "[rename] " << message.toStdString() << std::endl;
}

// The organization under which the settings store files the application's
// settings: the store uses the domain where the platform keys preferences by
// domain, else the organization's name. Both stores must be the ones the
// settings class itself opens, or moved settings would never be read.
QString organization() {
#ifdef Q_OS_DARWIN
    const QString domain = QCoreApplication::organizationDomain();
    if (!domain.isEmpty()) return domain;
#endif
    return QCoreApplication::organizationName();
}

QString oldName() {
    return QString::fromLatin1(KOldName);
}
QString newName() {
    return QString::fromLatin1(KNewName);
}

// The old store with only the old application's own keys.
std::unique_ptr<QSettings> oldStore() {
    auto store = std::make_unique<QSettings>(organization(), oldName());
    // With fallbacks on, allKeys() would also list keys shared by the organization or the system;
    // they would be copied as the application's own, and the old store might never look empty.
    store->setFallbacksEnabled(false);
    return store;
}

QString standardized(const QString& path) {
    // Works on the text of the path and does not resolve symbolic links. Dropping a trailing slash
    // matters to retireOldApp(), which compares paths as strings and takes the parent folder from
    // the result.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

}  // namespace

void moveFolders() {
    const QString home = QDir::homePath();
    const std::vector<FolderPair> pairs = {
        {home + "/Library/Logs/" + oldName(), home + "/Library/Logs/" + newName(), false},
        {home + "/Library/Application Support/" + oldName(),
         home + "/Library/Application Support/" + newName(), false},
        {home + "/Library/Application Support/Orvane/" + oldName(),
         home + "/Library/Application Support/Orvane/" + newName(), false},
        {home + "/Library/Caches/" + oldName(), QString(), true},
        {home + "/Library/Caches/Orvane/" + oldName(), QString(), true},
    };
    for (const FolderPair& pair : pairs) {
        // Once a folder is gone, later starts pass over it without a report line.
        if (!QFileInfo::exists(pair.oldPath)) continue;
        const bool done =
            pair.remove ? QDir(pair.oldPath).removeRecursively() : mergeFolder(pair.oldPath, pair.newPath);
        report(QStringLiteral("%1 %2%3").arg(
            pair.remove ? "removed" : "moved", QDir::toNativeSeparators(pair.oldPath),
            done ? QString() : QStringLiteral(" (incomplete; tried again next launch)")));
    }
}

// Tries to rename the whole folder first, which works only while the new place is free. Otherwise,
// or when that rename fails, it moves file by file. A source that is not a folder is left alone
// and gives false.
bool mergeFolder(const QString& from, const QString& to) {
    const QFileInfo source(from);
    if (!source.exists()) return true;
    if (!source.isDir()) return false;
    if (!QFileInfo::exists(to)) {
        QDir().mkpath(QFileInfo(to).absolutePath());
        if (QDir().rename(from, to)) return true;
    }
    QDir().mkpath(to);
    bool ok = true;
    // Hidden and system files must be listed too: the removeRecursively() at the end would delete
    // those the loop had not moved.
    QDirIterator files(from, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        // The path below the old folder is kept: from/a/b.log becomes to/a/b.log.
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(file);
        if (QFileInfo::exists(target)) {
            // The file already at the new place wins.
            ok = QFile::remove(file) && ok;
            continue;
        }
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (QFile::rename(file, target)) continue;
        // A file that can be neither renamed nor copied stays where it is, and ok keeps its folder
        // from being deleted.
        if (!QFile::copy(file, target) || !QFile::remove(file)) ok = false;
    }
    // The order matters: the tree is removed only if every file was dealt with, so a file that
    // failed to move is not lost with it.
    return ok && QDir(from).removeRecursively();
}

void moveSettings() {
    std::unique_ptr<QSettings> old = oldStore();
    const QString oldFile = old->fileName();
    if (!old->allKeys().isEmpty()) {
        QSettings fresh(organization(), newName());
        const int moved = moveSettings(*old, fresh);
        report(QStringLiteral("moved %1 settings from %2").arg(moved).arg(oldFile));
    }
    // Closes the first store, so that it cannot write to the file any more and the check below
    // reads through a newly opened one. If keys remain there, the file stays for the next start.
    old.reset();
    if (QFileInfo::exists(oldFile) && oldStore()->allKeys().isEmpty()) {
        const QString domain = QStringLiteral("com.halvenworks.") + oldName();
        platform::shell::deletePreferencesDomain(domain.toStdString());
        QFile::remove(oldFile);
    }
}

// Returns the number of keys copied, not the number found: with 5 keys of which 2 exist in the
// target, it returns 3. The count says nothing about whether the write succeeded.
int moveSettings(QSettings& from, QSettings& to) {
    int copied = 0;
    for (const QString& key : from.allKeys()) {
        if (to.contains(key)) continue;
        to.setValue(key, from.value(key));
        ++copied;
    }
    // The new store is written out before the old one is cleared; on an error the old keys all
    // stay. Clearing also drops the keys skipped above, whose newer values won.
    to.sync();
    if (to.status() == QSettings::NoError) {
        from.clear();
        from.sync();
    }
    return copied;
}

void retireOldApp() {
    const platform::shell::Bundle own = platform::shell::mainBundle();
    if (own.identifier.empty()) return;
    const QString ownPath = standardized(QString::fromStdString(own.path));
    const QString home = QDir::homePath();
    const QString parent = QFileInfo(ownPath).path();
    const QStringList folders = {QStringLiteral("/Applications"), home + QStringLiteral("/Applications")};
    // Only a copy installed directly in one of the two folders goes on. A build run from
    // elsewhere, or from a subfolder such as /Applications/Utilities, leaves the old application
    // alone.
    if (!folders.contains(parent)) return;

    QStringList candidates;
    for (const QString& folder : folders) {
        const QString path = folder + QLatin1Char('/') + oldName() + QStringLiteral(".app");
        // The running bundle may itself still carry the old name, and must not be stopped and
        // trashed as its own predecessor.
        if (standardized(path) == ownPath || !QFileInfo(path).isDir()) continue;
        // The name alone is not proof: a bundle with another identifier is a different application
        // and is left in place.
        if (platform::shell::bundleIdentifierAt(path.toStdString()) != own.identifier) continue;
        candidates << path;
    }
    if (candidates.isEmpty()) return;

    for (const QString& candidate : candidates) {
        const QString path = standardized(candidate);
        // Processes are matched by bundle path, since the identifier is shared with this very
        // process.
        std::vector<pid_t> running;
        for (const auto& app : platform::shell::runningApplications())
            if (standardized(QString::fromStdString(app.bundlePath)) == path) running.push_back(app.pid);
        if (!running.empty()) {
            for (pid_t pid : running)
                platform::shell::terminate(pid, false);
            QElapsedTimer clock;
            clock.start();
            auto anyLeft = [&running] {
                for (pid_t pid : running)
                    if (!platform::shell::terminated(pid)) return true;
                return false;
            };
            // Events are handled while waiting, so other handlers, including those for user input,
            // can run inside this loop. The time is checked once per pass, so the wait can overrun
            // the limit by a pass.
            while (anyLeft() && clock.elapsed() < KTerminateWaitMs) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
                QThread::msleep(100);
            }
            for (pid_t pid : running)
                if (!platform::shell::terminated(pid)) platform::shell::terminate(pid, true);
            report(QStringLiteral("stopped the copy running from %1").arg(path));
        }
        std::string error;
        if (platform::shell::moveToTrash(candidate.toStdString(), &error)) {
            report(QStringLiteral("moved %1 to the Trash").arg(candidate));
        } else {
            report(QStringLiteral("could not move %1 to the Trash: %2")
                       .arg(candidate, QString::fromStdString(error)));
        }
    }
    // The old copy may have written to its folders until it stopped, so they are merged again,
    // even when the bundle could not be trashed.
    moveFolders();
}

}  // namespace NameMigration
