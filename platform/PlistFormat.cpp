#include "PlistFormat.h"

#include "DiskSync.h"

#include <QDateTime>
#include <QFile>
#include <QFileDevice>
#include <QIODevice>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <limits>

namespace {

const char *const docType = "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
const QString dateFormat = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'");

// Qt on macOS separates key levels with "." and keeps a literal "." as a middle dot (and a middle dot as "/"), so
// the mapping is one-to-one and every key survives the trip.
const QChar keyCycle[3] = { QLatin1Char('/'), QLatin1Char('.'), QChar(0x00B7) };

QString rotate(const QString &key, int shift)
{
    QString result = key;
    for (QChar &c : result) {
        for (int i = 0; i < 3; ++i) {
            if (c == keyCycle[i]) {
                c = keyCycle[(i + shift) % 3];
                break;
            }
        }
    }
    return result;
}

// XML 1.0 cannot carry every character a text may hold (NUL and most control characters), nor half of a surrogate
// pair, which no Unicode encoding has. A file read from UTF-16 may still hold one: such a text could not be written
// back as it was read, so the file counts as unreadable.
bool isXmlText(const QString &text)
{
    for (int i = 0; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        if (c == 0x9 || c == 0xA || c == 0xD)
            continue;
        if (c < 0x20 || c == 0xFFFE || c == 0xFFFF)
            return false;
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return false;
        }
    }
    return true;
}

// A property-list date is written as a whole second of UTC with a four-digit year (as Qt on macOS and Python's
// plistlib write it); a date that would be written with another year could not be read back.
bool isPlistDate(const QDateTime &dateTime)
{
    const int year = dateTime.toUTC().date().year();
    return dateTime.isValid() && year >= 1 && year <= 9999;
}

enum class Encoding
{
    Utf8,
    Utf16,
    Other
};

// The encoding of the file's bytes, told the way XML readers tell it: by a byte order mark, or by how the first
// character "<" is written. Anything else is read as UTF-8, and a declaration must then say UTF-8.
Encoding encodingOf(const QByteArray &data)
{
    const auto startsWith
        = [&data](const char *prefix, int size) { return data.startsWith(QByteArray::fromRawData(prefix, size)); };
    // UTF-32, either byte order, with or without a mark.
    if (startsWith("\x00\x00", 2) || startsWith("\xFF\xFE\x00\x00", 4) || startsWith("<\x00\x00\x00", 4))
        return Encoding::Other;
    if (startsWith("\xFE\xFF", 2) || startsWith("\xFF\xFE", 2) || startsWith("<\x00", 2) || startsWith("\x00<", 2))
        return Encoding::Utf16;
    return Encoding::Utf8;
}

// The XML reader decodes the bytes by the declaration. In an encoding other than UTF-8 or UTF-16 it decodes some
// texts into others (a "UTF-7" one into halves of surrogate pairs, a legacy code page an unknown byte into U+FFFD),
// which the next save would keep altered or lose: only these two are read.
bool declaresEncoding(const QStringRef &declared, Encoding encoding)
{
    if (declared.isEmpty())
        return true;
    if (encoding == Encoding::Utf8)
        return declared.compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) == 0;
    return declared.compare(QLatin1String("UTF-16"), Qt::CaseInsensitive) == 0
        || declared.compare(QLatin1String("UTF-16LE"), Qt::CaseInsensitive) == 0
        || declared.compare(QLatin1String("UTF-16BE"), Qt::CaseInsensitive) == 0;
}

// Brings a value to one of the property list's own types: bool, qlonglong, qulonglong, double, QString,
// QByteArray, QDateTime, QVariantList or QVariantMap. An invalid result means the value cannot be stored.
QVariant plistValue(const QVariant &value)
{
    const int type = value.userType();
    switch (type) {
    case QMetaType::UnknownType:
        return QVariant();
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::SChar:
    case QMetaType::Char:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
        return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QString: {
        const QString text = value.toString();
        // As Qt on macOS does for a text it cannot keep as text: its UTF-8 bytes as data.
        return isXmlText(text) ? QVariant(text) : QVariant(text.toUtf8());
    }
    case QMetaType::QByteArray:
        return value.toByteArray();
    case QMetaType::QDateTime: {
        const QDateTime dateTime = value.toDateTime();
        return isPlistDate(dateTime) ? QVariant(dateTime) : QVariant();
    }
    // A property list has no type for a date without time or a time of day; ISO texts convert back.
    case QMetaType::QDate:
        return value.toDate().toString(Qt::ISODate);
    case QMetaType::QTime:
        return value.toTime().toString(Qt::ISODateWithMs);
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        QVariantList list;
        for (const QVariant &item : value.toList()) {
            const QVariant converted = plistValue(item);
            if (!converted.isValid())
                return QVariant();
            list << converted;
        }
        return list;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        const QVariantMap source = value.toMap();
        QVariantMap map;
        for (auto it = source.constBegin(); it != source.constEnd(); ++it) {
            const QVariant converted = plistValue(it.value());
            if (!converted.isValid() || !isXmlText(it.key()))
                return QVariant();
            map.insert(it.key(), converted);
        }
        return map;
    }
    default:
        break;
    }
    if (QMetaType::typeFlags(type) & QMetaType::IsEnumeration)
        return value.toLongLong();
    if (value.canConvert<QString>()) {
        const QString text = value.toString();
        if (isXmlText(text))
            return text;
    }
    return QVariant();
}

// A key or a text. A carriage return would come back as a line feed once the XML is read (a key would then name
// another setting at every save), so it goes as a character reference.
void writeText(QXmlStreamWriter &xml, const QString &element, const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('\r'));
    xml.writeStartElement(element);
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0)
            xml.writeEntityReference(QStringLiteral("#13"));
        xml.writeCharacters(parts.at(i));
    }
    xml.writeEndElement();
}

void writeNode(QXmlStreamWriter &xml, const QVariant &node)
{
    switch (node.userType()) {
    case QMetaType::Bool:
        xml.writeEmptyElement(node.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
        break;
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        xml.writeTextElement(QStringLiteral("integer"), node.toString());
        break;
    case QMetaType::Double:
        xml.writeTextElement(QStringLiteral("real"), QString::number(node.toDouble(), 'g', 17));
        break;
    case QMetaType::QByteArray:
        xml.writeTextElement(QStringLiteral("data"), QString::fromLatin1(node.toByteArray().toBase64()));
        break;
    case QMetaType::QDateTime:
        xml.writeTextElement(QStringLiteral("date"), node.toDateTime().toUTC().toString(dateFormat));
        break;
    case QMetaType::QVariantList:
        xml.writeStartElement(QStringLiteral("array"));
        for (const QVariant &item : node.toList())
            writeNode(xml, item);
        xml.writeEndElement();
        break;
    case QMetaType::QVariantMap: {
        const QVariantMap map = node.toMap();
        xml.writeStartElement(QStringLiteral("dict"));
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            writeText(xml, QStringLiteral("key"), it.key());
            writeNode(xml, it.value());
        }
        xml.writeEndElement();
        break;
    }
    default:
        writeText(xml, QStringLiteral("string"), node.toString());
        break;
    }
}

// Far deeper than any setting the program writes; a file nested deeper is damaged, and reading it level by level
// would run out of stack.
constexpr int MaxNesting = 64;

bool readNode(QXmlStreamReader &xml, QVariant *out, int depth);

// Reads the members of the dictionary whose start element was just read.
bool readDict(QXmlStreamReader &xml, QVariantMap *out, int depth)
{
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("key"))
            return false;
        const QString key = xml.readElementText();
        if (xml.hasError() || !isXmlText(key) || !xml.readNextStartElement())
            return false;
        QVariant value;
        if (!readNode(xml, &value, depth))
            return false;
        out->insert(key, value);
    }
    return !xml.hasError();
}

bool readNode(QXmlStreamReader &xml, QVariant *out, int depth)
{
    const QStringRef name = xml.name();
    if (name == QLatin1String("true") || name == QLatin1String("false")) {
        *out = name == QLatin1String("true");
        xml.skipCurrentElement();
        return !xml.hasError();
    }
    if (name == QLatin1String("array")) {
        if (depth >= MaxNesting)
            return false;
        QVariantList list;
        bool onlyTexts = true;
        while (xml.readNextStartElement()) {
            QVariant item;
            if (!readNode(xml, &item, depth + 1))
                return false;
            onlyTexts = onlyTexts && item.userType() == QMetaType::QString;
            list << item;
        }
        if (xml.hasError())
            return false;
        // As Qt on macOS reads it: an array of texts is a text list.
        *out = onlyTexts ? QVariant(QVariant(list).toStringList()) : QVariant(list);
        return true;
    }
    if (name == QLatin1String("dict")) {
        if (depth >= MaxNesting)
            return false;
        QVariantMap map;
        if (!readDict(xml, &map, depth + 1))
            return false;
        *out = map;
        return true;
    }

    const bool isString = name == QLatin1String("string");
    const bool isInteger = name == QLatin1String("integer");
    const bool isReal = name == QLatin1String("real");
    const bool isDate = name == QLatin1String("date");
    const bool isData = name == QLatin1String("data");
    if (!isString && !isInteger && !isReal && !isDate && !isData)
        return false;
    const QString text = xml.readElementText();
    if (xml.hasError())
        return false;
    bool ok = true;
    if (isString) {
        ok = isXmlText(text);
        *out = text;
    } else if (isInteger) {
        const qlonglong number = text.trimmed().toLongLong(&ok);
        if (ok && number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max())
            *out = int(number);
        else if (ok)
            *out = number;
        else
            *out = text.trimmed().toULongLong(&ok);
    } else if (isReal) {
        *out = text.trimmed().toDouble(&ok);
    } else if (isDate) {
        const QDateTime dateTime = QDateTime::fromString(text.trimmed(), Qt::ISODate);
        ok = isPlistDate(dateTime);
        // Read as it will be written back: a fraction of a second is not kept.
        *out = dateTime.addMSecs(-dateTime.time().msec()).toLocalTime();
    } else {
        QByteArray base64 = text.toLatin1();
        base64.replace(' ', "").replace('\t', "").replace('\n', "").replace('\r', "");
        const QByteArray::FromBase64Result decoded
            = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
        ok = bool(decoded);
        *out = decoded.decoded;
    }
    return ok;
}

// The first free name of path + ".unreadable", ".unreadable-2", ...: every damaged file is kept, and an earlier kept
// copy is never replaced (the rename refuses an existing target). Empty when the file could not be moved.
QString keepAside(const QString &path)
{
    for (int number = 1;; ++number) {
        QString aside = path + QStringLiteral(".unreadable");
        if (number > 1)
            aside += QLatin1Char('-') + QString::number(number);
        if (QFile::rename(path, aside))
            return aside;
        if (!QFile::exists(aside))
            return QString();
    }
}

} // namespace

QSettings::Format PlistFormat::format()
{
    static const QSettings::Format registered
        = QSettings::registerFormat(QStringLiteral("plist"), &PlistFormat::read, &PlistFormat::write);
    return registered;
}

QString PlistFormat::fileKey(const QString &settingsKey)
{
    return rotate(settingsKey, 1);
}

QString PlistFormat::settingsKey(const QString &fileKey)
{
    return rotate(fileKey, 2);
}

QString PlistFormat::prepareFile(const QString &path)
{
    QString kept;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        QSettings::SettingsMap map;
        const bool readable = read(file, map);
        file.close();
        if (!readable) {
            // Private before it moves: the damaged copy may still hold the user's settings.
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            kept = keepAside(path);
            if (kept.isEmpty())
                qWarning("Settings file %s could not be read, nor be kept aside", qUtf8Printable(path));
            else
                qWarning("Settings file %s could not be read; kept as %s, the program starts without its settings",
                    qUtf8Printable(path), qUtf8Printable(kept));
        }
    }

    // Created empty and made private before anything is written into it; the store's write-back replaces the file
    // through a temporary one that takes over the permissions of the file it replaces.
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return kept;
}

bool PlistFormat::read(QIODevice &device, QSettings::SettingsMap &map)
{
    const QByteArray data = device.readAll();
    // A file created empty, so that it could be made private before anything was written into it.
    if (data.trimmed().isEmpty())
        return true;

    const Encoding encoding = encodingOf(data);
    if (encoding == Encoding::Other)
        return false;
    QXmlStreamReader xml(data);
    if (xml.readNext() != QXmlStreamReader::StartDocument || !declaresEncoding(xml.documentEncoding(), encoding))
        return false;
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist"))
        return false;
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("dict"))
        return false;
    QVariantMap top;
    if (!readDict(xml, &top, 0) || xml.readNextStartElement())
        return false;
    while (!xml.atEnd())
        xml.readNext();
    if (xml.hasError())
        return false;

    for (auto it = top.constBegin(); it != top.constEnd(); ++it)
        map.insert(settingsKey(it.key()), it.value());
    return true;
}

bool PlistFormat::write(QIODevice &device, const QSettings::SettingsMap &map)
{
    QXmlStreamWriter xml(&device);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(-1);
    xml.writeStartDocument();
    xml.writeDTD(QLatin1String(docType));
    xml.writeStartElement(QStringLiteral("plist"));
    xml.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    xml.writeStartElement(QStringLiteral("dict"));
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QVariant node = plistValue(it.value());
        if (!node.isValid() || !isXmlText(it.key())) {
            if (it.value().isValid())
                qWarning("Settings key %s holds a value of type %s that the settings file cannot keep; left out",
                    qUtf8Printable(it.key()), it.value().typeName());
            continue;
        }
        writeText(xml, QStringLiteral("key"), fileKey(it.key()));
        writeNode(xml, node);
    }
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    if (xml.hasError())
        return false;
    // The settings class hands over the temporary file that replaces the settings once this returns true, but it
    // neither checks that its buffered last bytes were written nor that they reached the disk: on a nearly full
    // disk it would put a cut-off file in the settings' place. Both are checked here, so that such a save fails
    // and leaves the earlier file as it was.
    QFileDevice *file = qobject_cast<QFileDevice *>(&device);
    return !file || (file->flush() && DiskSync::fileData(file->handle()));
}
