#include "JournalText.h"

#include "RecordValueReader.h"

#include <QDataStream>
#include <QList>
#include <QVariant>

namespace {

const QByteArray VariantPrefix = QByteArrayLiteral("@Variant(");
const QByteArray GeneralSection = QByteArrayLiteral("General");
const QByteArray Utf8ByteOrderMark = QByteArrayLiteral("\xEF\xBB\xBF");
constexpr int DigestBytes = 32;
// The version the settings class writes map values in; its readers expect no other.
constexpr QDataStream::Version ValueVersion = QDataStream::Qt_4_0;

bool isHexDigit(uint c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint hexValue(char c)
{
    return c <= '9' ? uint(c - '0') : uint((c | 0x20) - 'a' + 10);
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

QByteArray trimmedLine(const QByteArray &line)
{
    int begin = 0;
    int end = line.size();
    while (begin < end && isBlank(line.at(begin)))
        ++begin;
    while (end > begin && isBlank(line.at(end - 1)))
        --end;
    return line.mid(begin, end - begin);
}

// A section or entry name as the settings class writes it: "/" becomes "\", letters, digits, "_", "-" and "."
// stay, every other character is %XX, or %UXXXX beyond Latin-1, in upper-case hexadecimal.
QByteArray escapedName(const QString &name)
{
    QByteArray result;
    result.reserve(name.size());
    for (const QChar qc : name) {
        const uint c = qc.unicode();
        if (c == '/')
            result += '\\';
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
            || c == '.')
            result += char(c);
        else if (c <= 0xff)
            result += '%' + QByteArray::number(c, 16).toUpper().rightJustified(2, '0');
        else
            result += "%U" + QByteArray::number(c, 16).toUpper().rightJustified(4, '0');
    }
    return result;
}

QString unescapedName(const QByteArray &text)
{
    QString result;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '\\') {
            result += QLatin1Char('/');
            continue;
        }
        if (c == '%') {
            const bool wide = i + 1 < text.size() && text.at(i + 1) == 'U';
            const int digits = wide ? 4 : 2;
            const int first = i + (wide ? 2 : 1);
            bool ok = first + digits <= text.size();
            const uint code = ok ? text.mid(first, digits).toUInt(&ok, 16) : 0;
            if (ok) {
                result += QChar(code);
                i = first + digits - 1;
                continue;
            }
        }
        result += QLatin1Char(c);
    }
    return result;
}

// The settings class's escapes for a value whose characters are all Latin-1 (a map value always is): C escapes
// for control characters, \xNN for the rest outside printable ASCII, and a hexadecimal digit right after such an
// escape escaped too, so that it cannot be read as part of it. A value holding ";", "," or "=" is quoted.
QByteArray escapedValue(const QByteArray &latin1)
{
    QByteArray result;
    result.reserve(latin1.size() * 2);
    bool quoted = false;
    bool escapeHexDigit = false;
    for (const char byte : latin1) {
        const uint c = uchar(byte);
        if (c == ';' || c == ',' || c == '=')
            quoted = true;
        if (escapeHexDigit && isHexDigit(c)) {
            result += "\\x" + QByteArray::number(c, 16);
            continue;
        }
        escapeHexDigit = false;
        switch (c) {
        case '\0':
            result += "\\0";
            escapeHexDigit = true;
            break;
        case '\a':
            result += "\\a";
            break;
        case '\b':
            result += "\\b";
            break;
        case '\f':
            result += "\\f";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\r':
            result += "\\r";
            break;
        case '\t':
            result += "\\t";
            break;
        case '\v':
            result += "\\v";
            break;
        case '"':
        case '\\':
            result += '\\';
            result += char(c);
            break;
        default:
            if (c <= 0x1f || c >= 0x7f) {
                result += "\\x" + QByteArray::number(c, 16);
                escapeHexDigit = true;
            } else {
                result += char(c);
            }
        }
    }
    if (quoted || result.startsWith(' ') || result.endsWith(' '))
        result = '"' + result + '"';
    return result;
}

// The value text of an entry back to its characters, as the settings class reads it; false for what it would
// read as a list (a "," outside quotes) or as characters beyond Latin-1, neither of which is a map value.
bool unescapedValue(const QByteArray &text, QByteArray &latin1)
{
    latin1.clear();
    bool inQuotes = false;
    int i = 0;
    while (i < text.size() && isBlank(text.at(i)))
        ++i;
    while (i < text.size()) {
        const char c = text.at(i++);
        if (c == '"') {
            inQuotes = !inQuotes;
            continue;
        }
        if (c == ',' && !inQuotes)
            return false;
        if (c != '\\') {
            latin1 += c;
            continue;
        }
        if (i >= text.size())
            break;
        const char e = text.at(i++);
        static const char named[][2] = { { 'a', '\a' }, { 'b', '\b' }, { 'f', '\f' }, { 'n', '\n' }, { 'r', '\r' },
            { 't', '\t' }, { 'v', '\v' }, { '"', '"' }, { '?', '?' }, { '\'', '\'' }, { '\\', '\\' } };
        bool isNamed = false;
        for (const auto &pair : named) {
            if (e == pair[0]) {
                latin1 += pair[1];
                isNamed = true;
                break;
            }
        }
        if (isNamed)
            continue;
        uint code = 0;
        if (e == 'x') {
            if (i >= text.size() || !isHexDigit(uchar(text.at(i))))
                continue; // an "x" without digits stands for nothing
            while (i < text.size() && isHexDigit(uchar(text.at(i))) && code <= 0xff)
                code = code * 16 + hexValue(text.at(i++));
        } else if (e >= '0' && e <= '7') {
            code = uint(e - '0');
            while (i < text.size() && text.at(i) >= '0' && text.at(i) <= '7' && code <= 0xff)
                code = code * 8 + uint(text.at(i++) - '0');
        } else {
            continue; // any other escaped character is left out
        }
        if (code > 0xff)
            return false;
        latin1 += char(code);
    }
    return !inQuotes;
}

QByteArray valueText(const CompletionRecord &record)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    stream.setVersion(ValueVersion);
    stream << QVariant(record.toMap());
    return escapedValue(VariantPrefix + payload + ')');
}

// A record from the value text of an entry; empty when the text is not a whole map value with a digest.
CompletionRecord recordFromValue(const QByteArray &text)
{
    QByteArray latin1;
    if (!unescapedValue(text, latin1) || !latin1.startsWith(VariantPrefix) || !latin1.endsWith(')'))
        return CompletionRecord();
    const QByteArray payload = latin1.mid(VariantPrefix.size(), latin1.size() - VariantPrefix.size() - 1);
    // Read by a reader of the record's own types: the stream would build any type the bytes name, and allocate
    // whatever size they announce.
    QVariant value;
    if (!RecordValueReader::read(payload, &value) || value.userType() != QMetaType::QVariantMap)
        return CompletionRecord();
    const CompletionRecord record(value.toMap());
    return record.digest().size() == DigestBytes ? record : CompletionRecord();
}

QByteArray sectionLine(const QString &group)
{
    const QByteArray name = escapedName(group);
    if (name.isEmpty())
        return '[' + GeneralSection + "]\n";
    if (qstricmp(name.constData(), "general") == 0)
        return "[%" + GeneralSection + "]\n";
    return '[' + name + "]\n";
}

void splitKey(const QString &key, QString &group, QString &name)
{
    const int slash = key.indexOf(QLatin1Char('/'));
    group = slash < 0 ? QString() : key.left(slash);
    name = slash < 0 ? key : key.mid(slash + 1);
}

} // namespace

JournalText JournalText::parse(const QByteArray &text, bool *damaged)
{
    JournalText journal;
    // Read as the settings class reads it: a byte-order mark before the first line is skipped.
    const bool byteOrderMark = text.startsWith(Utf8ByteOrderMark);
    bool unreadable = byteOrderMark;
    const QByteArray lines = byteOrderMark ? text.mid(Utf8ByteOrderMark.size()) : text;
    QString group; // before the first section: general settings, which hold no records
    for (const QByteArray &rawLine : lines.split('\n')) {
        const QByteArray line = trimmedLine(rawLine);
        if (line.isEmpty())
            continue;
        if (line.startsWith('[')) {
            // The name ends at the first "]", and whatever follows it is ignored; without one it is the rest of the
            // line.
            const int close = line.indexOf(']');
            if (close != line.size() - 1)
                unreadable = true;
            group = unescapedName(line.mid(1, close < 0 ? -1 : close - 1).trimmed());
            continue;
        }
        const int equals = line.indexOf('=');
        const QString name = equals > 0 ? unescapedName(trimmedLine(line.left(equals))) : QString();
        const CompletionRecord record = name.isEmpty() ? CompletionRecord() : recordFromValue(line.mid(equals + 1));
        // A record that does not fit its group stood in another one, whose header was lost; no batch looks for it
        // here, and it must not go on under a key it never had.
        if (!record.fitsKind(group)) {
            unreadable = true;
            continue;
        }
        const QString key = group + QLatin1Char('/') + name;
        if (!journal.record(key).isEmpty())
            unreadable = true;
        journal.setRecord(key, record);
    }
    if (damaged)
        *damaged = unreadable;
    return journal;
}

CompletionRecord JournalText::record(const QString &key) const
{
    QString group;
    QString name;
    splitKey(key, group, name);
    return m_groups.value(group).value(name).record;
}

QStringList JournalText::keys() const
{
    QStringList keys;
    for (auto group = m_groups.cbegin(); group != m_groups.cend(); ++group) {
        for (auto entry = group->cbegin(); entry != group->cend(); ++entry)
            keys << group.key() + QLatin1Char('/') + entry.key();
    }
    return keys;
}

bool JournalText::setRecord(const QString &key, const CompletionRecord &record)
{
    QString group;
    QString name;
    splitKey(key, group, name);
    if (record.isEmpty()) {
        auto section = m_groups.find(group);
        if (section == m_groups.end() || section->remove(name) == 0)
            return false;
        if (section->isEmpty())
            m_groups.erase(section);
        return true;
    }
    Entry &entry = m_groups[group][name];
    if (!entry.line.isEmpty() && entry.record.toMap() == record.toMap())
        return false;
    entry.record = record;
    entry.line = escapedName(name) + '=' + valueText(record) + '\n';
    return true;
}

QByteArray JournalText::text() const
{
    QByteArray result;
    for (auto section = m_groups.cbegin(); section != m_groups.cend(); ++section) {
        if (!result.isEmpty())
            result += '\n';
        result += sectionLine(section.key());
        for (const Entry &entry : section.value())
            result += entry.line;
    }
    return result;
}
