#pragma once
// The tray's menu window as the X tests find it: the size the tray laid it
// out in (the log's latest "menu size" line, which may be written a moment
// after "menu up") and, on the screen, the viewable window of the tray's of
// that size in device pixels.
#include "XDesk.h"

#include <QList>
#include <QRect>
#include <QRegularExpression>
#include <QSize>
#include <QString>

namespace MenuWindow {

// The size of the tray's last "menu size" line, in logical pixels.
inline QSize laidOut(const QString& log) {
    static const QRegularExpression re(QStringLiteral("menu size (\\d+)x(\\d+) "));
    QSize size;
    for (auto it = re.globalMatch(log); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        size = QSize(m.captured(1).toInt(), m.captured(2).toInt());
    }
    return size;
}

// A window of the tray's that is viewable now: id and rectangle on the screen.
struct Shown {
    QString id;
    QRect rect;
};

inline QList<Shown> shownWindows() {
    QString ids;
    XDesk::tool({"xdotool", "search", "--onlyvisible", "--classname", "Tavro"}, &ids);
    QList<Shown> out;
    static const QRegularExpression field(
        QStringLiteral("(Absolute upper-left X|Absolute upper-left Y|Width|"
                       "Height):\\s+(-?\\d+)"));
    for (const QString& id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QString info;
        XDesk::tool({"xwininfo", "-id", id.trimmed()}, &info);
        int v[4] = {0, 0, 0, 0};
        for (auto it = field.globalMatch(info); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const QString name = m.captured(1);
            const int at = name.endsWith(QLatin1Char('X'))   ? 0
                           : name.endsWith(QLatin1Char('Y')) ? 1
                           : name == QLatin1String("Width")  ? 2
                                                             : 3;
            v[at] = m.captured(2).toInt();
        }
        out.append({id.trimmed(), QRect(v[0], v[1], v[2], v[3])});
    }
    return out;
}

// The menu's window on the screen (device pixels, the log's size at that
// ratio): none (no id) while no such window shows there.
inline Shown shown(const QString& log, double ratio, const QRect& screen) {
    const QSize logical = laidOut(log);
    const QSize expected(qRound(logical.width() * ratio), qRound(logical.height() * ratio));
    Shown menu;
    for (const Shown& s : shownWindows())
        if (s.rect.size() == expected && s.rect.intersects(screen)) menu = s;
    return menu;
}

}  // namespace MenuWindow
