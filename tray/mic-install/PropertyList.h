#pragma once
// Reads XML property lists (the form the microphone package's Info.plist,
// launchd job and receipt are written in) into Qt values:
//   dict -> QVariantMap, array -> QVariantList, string -> QString,
//   integer -> qint64, real -> double, true/false -> bool,
//   date -> QDateTime (UTC), data -> QByteArray.
// Binary property lists are not read (their files give an invalid value).
//
// Threads: any; no state.

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace Tavro::PropertyList {

// The top-level value of the property list in bytes; an invalid QVariant
// when the text is not a well-formed XML property list.
QVariant parse(const QByteArray& bytes);
// The same for a file; invalid when it cannot be read.
QVariant readFile(const QString& path);
// The top-level dictionary of the file; empty when it is none.
QVariantMap readDictionary(const QString& path);
// A string value of a dictionary; empty when absent or not a string.
QString stringValue(const QVariantMap& dict, const QString& key);

}  // namespace Tavro::PropertyList
