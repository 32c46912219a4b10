#include "tray/diagnostics/SkinAudit.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

namespace SkinAudit {

namespace {

QString gSkin = QStringLiteral("baseline");
double gGrid = 0;

}  // namespace

Plan planFrom(const QStringList& arguments) {
    Plan plan;
    for (const QString& a : arguments) {
        if (a == QLatin1String("--audit")) plan.audit = true;
        if (a.startsWith(QLatin1String("--audit-dir="))) {
            plan.audit = true;
            plan.dir = a.mid(12);
        }
        if (a == QLatin1String("--gallery")) plan.gallery = true;
    }
    plan.skin = gSkin;
    plan.grid = gGrid;
    return plan;
}

QString usage() {
    return QStringLiteral(
        "  --audit            walk every window and report layout and contrast faults\n"
        "  --audit-dir=DIR    also dump each window's geometry there as JSON\n"
        "  --audit-diff=A,B   compare two dumps and exit; no UI, no skin needed\n"
        "  --gallery          open a window with every component in every state\n");
}

void configure(const QString& skinName, double grid) {
    if (!skinName.isEmpty()) gSkin = skinName;
    gGrid = grid;
}

void inspect(QQuickWindow*, const QImage&, const QImage&, const QString&, const Plan&) {}

int diff(const QString&, const QString&) {
    return -1;
}

bool diffRequested(const QStringList& arguments, int& exitCode) {
    QString value;
    bool found = false;
    for (const QString& a : arguments) {
        if (a.startsWith(QLatin1String("--audit-diff="))) {
            value = a.mid(13);
            found = true;
            break;
        }
    }
    if (!found) return false;
    const QStringList paths = value.split(QLatin1Char(','));
    if (paths.size() != 2 || paths[0].isEmpty() || paths[1].isEmpty()) {
        qWarning().noquote() << "[audit] --audit-diff= takes two paths separated by a comma";
        exitCode = 2;
        return true;
    }
    const QDir a(paths[0]), b(paths[1]);
    if (!a.exists() || !b.exists()) {
        qWarning().noquote() << "[audit] cannot read" << (a.exists() ? paths[1] : paths[0]);
        exitCode = 2;
        return true;
    }
    const QStringList namesA = a.entryList(QDir::Files, QDir::Name);
    const QStringList namesB = b.entryList(QDir::Files, QDir::Name);
    int differences = namesA == namesB ? 0 : 1;
    for (const QString& name : namesA) {
        if (!namesB.contains(name)) continue;
        QFile fa(a.filePath(name)), fb(b.filePath(name));
        if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly)) {
            exitCode = 2;
            return true;
        }
        if (fa.readAll() != fb.readAll()) {
            ++differences;
            qInfo().noquote() << "[audit] differs:" << name;
        }
    }
    exitCode = differences == 0 ? 0 : 1;
    return true;
}

}  // namespace SkinAudit
