/*
 * Turns an XML property list into Qt values by recursive descent over a QXmlStreamReader. parse
 * checks the plist wrapper and hands the first element to readValue, which goes through readDict
 * and readArray for nested containers. After a success each helper leaves the reader at the end of
 * its element, so the caller can go on with the next sibling. One malformed part gives up the
 * whole document; readDictionary and stringValue turn that, and values of the wrong type, into
 * empty results.
 */
#include "tray/mic-install/PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

namespace Tavro::PropertyList {
namespace {

// Nesting beyond this is taken as malformed, so that a hostile file cannot
// exhaust the stack through recursion.
constexpr int KMaxDepth = 64;

// Declared ahead because readDict and readArray call it and it calls them.
bool readValue(QXmlStreamReader& xml, QVariant* out, int depth);

// Reads the children of <dict> up to its end tag.
bool readDict(QXmlStreamReader& xml, QVariant* out, int depth) {
    QVariantMap map;
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("key")) return false;
        const QString key = xml.readElementText();
        // Each key needs a value: for <dict><key>a</key></dict> the next tag closes the
        // dictionary, so this fails.
        if (xml.hasError() || !xml.readNextStartElement()) return false;
        QVariant value;
        if (!readValue(xml, &value, depth + 1)) return false;
        // When a key is repeated, the last value replaces the earlier one.
        map.insert(key, value);
    }
    // The loop ends both at the closing tag and on a parse error; only this check tells them
    // apart.
    if (xml.hasError()) return false;
    *out = map;
    return true;
}

bool readArray(QXmlStreamReader& xml, QVariant* out, int depth) {
    QVariantList list;
    while (xml.readNextStartElement()) {
        QVariant value;
        if (!readValue(xml, &value, depth + 1)) return false;
        list.append(value);
    }
    if (xml.hasError()) return false;
    *out = list;
    return true;
}

// Reads the element the reader stands on (a start element) to its end.
bool readValue(QXmlStreamReader& xml, QVariant* out, int depth) {
    // The top-level value has depth 0 and each container adds 1, so depth 64 is still read and 65
    // is refused.
    if (depth > KMaxDepth) return false;
    const auto name = xml.name();
    if (name == QLatin1String("dict")) return readDict(xml, out, depth);
    if (name == QLatin1String("array")) return readArray(xml, out, depth);
    if (name == QLatin1String("true") || name == QLatin1String("false")) {
        *out = name == QLatin1String("true");
        // The reader still stands on the start tag; it must move to the end tag, or the parent's
        // loop would lose its place.
        xml.skipCurrentElement();
        return !xml.hasError();
    }
    const bool isString = name == QLatin1String("string");
    const bool isInteger = name == QLatin1String("integer");
    const bool isReal = name == QLatin1String("real");
    const bool isDate = name == QLatin1String("date");
    const bool isData = name == QLatin1String("data");
    if (!isString && !isInteger && !isReal && !isDate && !isData) return false;
    const QString text = xml.readElementText();
    if (xml.hasError()) return false;
    bool ok = true;
    if (isString) {
        *out = text;
    } else if (isInteger) {
        // For "0x1F" the prefix is cut and "1F" read in base 16, giving 31. A number too large for
        // 64 bits clears ok.
        const QString trimmed = text.trimmed();
        *out = trimmed.startsWith(QLatin1String("0x")) ? trimmed.mid(2).toLongLong(&ok, 16)
                                                       : trimmed.toLongLong(&ok);
    } else if (isReal) {
        *out = text.trimmed().toDouble(&ok);
    } else if (isDate) {
        QDateTime date = QDateTime::fromString(text.trimmed(), Qt::ISODate);
        ok = date.isValid();
        *out = date.toUTC();
    } else {
        QByteArray compact = text.toLatin1();
        // Strict decoding rejects whitespace, so the line breaks and indentation of wrapped data
        // must go first.
        compact.replace(' ', "").replace('\n', "").replace('\t', "").replace('\r', "");
        const auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
        ok = bool(decoded);
        *out = *decoded;
    }
    return ok;
}

}  // namespace

QVariant parse(const QByteArray& bytes) {
    QXmlStreamReader xml(bytes);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist")) return {};
    if (!xml.readNextStartElement()) return {};
    QVariant value;
    if (!readValue(xml, &value, 0)) return {};
    // Only the closing </plist> may follow the one value.
    if (xml.readNextStartElement() || xml.hasError()) return {};
    return value;
}

QVariant readFile(const QString& path) {
    // Only regular files: opening a pipe under the name would block.
    if (!QFileInfo(path).isFile()) return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return parse(file.readAll());
}

QVariantMap readDictionary(const QString& path) {
    const QVariant value = readFile(path);
    if (value.typeId() != QMetaType::QVariantMap) return {};
    return value.toMap();
}

QString stringValue(const QVariantMap& dict, const QString& key) {
    const auto it = dict.constFind(key);
    if (it == dict.constEnd() || it->typeId() != QMetaType::QString) return {};
    return it->toString();
}

}  // namespace Tavro::PropertyList
