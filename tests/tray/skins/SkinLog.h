#pragma once
// The tray log of a skins test, read back line by line: the test starts the
// log into its private world and takes the lines written since a mark.

#include "tests/tray/TrayLogCapture.h"
#include "tests/tray/TrayTestEnv.h"

#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace SkinTestLog {

struct Line {
    QChar level;
    QString tag;
    QString text;
};

class Tail {
public:
    Tail() : mPath(TrayTest::startLog(TrayTest::root().path())) {}

    // Forgets every line written so far.
    void mark() { mOffset = QFile(mPath).size(); }

    // The lines under `tag` written since the last mark (or, with
    // fromStart, since the log began), in order.
    QList<Line> since(const QString& tag, bool fromStart = false) const {
        QFile file(mPath);
        file.open(QIODevice::ReadOnly);
        file.seek(fromStart ? 0 : mOffset);
        static const QRegularExpression KLine(QStringLiteral("^\\[[ 0-9.]+\\] ([TIWE]) (.{9})[ *] (.*)$"));
        QList<Line> lines;
        for (const QString& raw :
             QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QRegularExpressionMatch m = KLine.match(raw);
            if (m.hasMatch() && m.captured(2).trimmed() == tag)
                lines.append({m.captured(1).at(0), m.captured(2).trimmed(), m.captured(3)});
        }
        return lines;
    }

    // Only the texts.
    QStringList texts(const QString& tag, bool fromStart = false) const {
        QStringList out;
        for (const Line& line : since(tag, fromStart))
            out << line.text;
        return out;
    }

private:
    QString mPath;
    qint64 mOffset = 0;
};

}  // namespace SkinTestLog
