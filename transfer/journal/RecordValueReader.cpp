#include "RecordValueReader.h"

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtEndian>

#include <cstring>

namespace {

// The type numbers the Qt 4.0 stream format gives the types a record may hold.
enum StreamType : quint32
{
    BoolType = 1,
    IntType = 2,
    UIntType = 3,
    LongLongType = 4,
    ULongLongType = 5,
    DoubleType = 6,
    MapType = 8,
    ListType = 9,
    StringType = 10,
    StringListType = 11,
    ByteArrayType = 12,
};

// A length that stands for a null text or byte array rather than for a size.
constexpr quint32 NullLength = 0xffffffff;

} // namespace

RecordValueReader::RecordValueReader(const QByteArray &bytes)
    : m_bytes(bytes)
{ }

bool RecordValueReader::read(const QByteArray &bytes, QVariant *value)
{
    if (bytes.size() > maxBytes)
        return false;
    RecordValueReader reader(bytes);
    QVariant result;
    if (!reader.readValue(&result, 0) || reader.m_position != bytes.size())
        return false;
    *value = result;
    return true;
}

bool RecordValueReader::take(int count, const char **data)
{
    if (count < 0 || count > m_bytes.size() - m_position)
        return false;
    *data = m_bytes.constData() + m_position;
    m_position += count;
    return true;
}

template <typename Number> bool RecordValueReader::readNumber(Number *number)
{
    const char *data = nullptr;
    if (!take(int(sizeof(Number)), &data))
        return false;
    *number = qFromBigEndian<Number>(data);
    return true;
}

// A number as the stream writes it, kept in the variant type the stream reader would give it.
template <typename Number, typename Value> bool RecordValueReader::readNumberAs(QVariant *value)
{
    Number number = 0;
    if (!readNumber(&number))
        return false;
    *value = QVariant::fromValue(Value(number));
    return true;
}

bool RecordValueReader::readValue(QVariant *value, int depth)
{
    quint32 type = 0;
    if (!readNumber(&type))
        return false;
    switch (type) {
    case BoolType:
        return readNumberAs<quint8, bool>(value);
    case IntType:
        return readNumberAs<qint32, int>(value);
    case UIntType:
        return readNumberAs<quint32, uint>(value);
    case LongLongType:
        return readNumberAs<qint64, qlonglong>(value);
    case ULongLongType:
        return readNumberAs<quint64, qulonglong>(value);
    case DoubleType: {
        quint64 bits = 0;
        if (!readNumber(&bits))
            return false;
        double number = 0;
        std::memcpy(&number, &bits, sizeof number);
        *value = number;
        return true;
    }
    case MapType:
        return depth < maxDepth && readMap(value, depth + 1);
    case ListType:
        return depth < maxDepth && readList(value, depth + 1);
    case StringType: {
        QString text;
        if (!readString(&text))
            return false;
        *value = text;
        return true;
    }
    case StringListType:
        return readStringList(value);
    case ByteArrayType: {
        QByteArray bytes;
        if (!readByteArray(&bytes))
            return false;
        *value = bytes;
        return true;
    }
    default:
        return false;
    }
}

// A count, then that many elements, each added to the container by readElement. Elements are read one by one as long
// as there are bytes for them, so a count is never trusted to size anything.
template <typename Container, typename ReadElement>
bool RecordValueReader::readElements(QVariant *value, ReadElement readElement)
{
    quint32 count = 0;
    if (!readNumber(&count))
        return false;
    Container elements;
    for (quint32 i = 0; i < count; ++i) {
        if (!readElement(elements))
            return false;
    }
    *value = elements;
    return true;
}

bool RecordValueReader::readMap(QVariant *value, int depth)
{
    return readElements<QVariantMap>(value, [this, depth](QVariantMap &map) {
        QString key;
        QVariant member;
        if (!readString(&key) || map.contains(key) || !readValue(&member, depth))
            return false;
        map.insert(key, member);
        return true;
    });
}

bool RecordValueReader::readList(QVariant *value, int depth)
{
    return readElements<QVariantList>(value, [this, depth](QVariantList &list) {
        QVariant item;
        if (!readValue(&item, depth))
            return false;
        list.append(item);
        return true;
    });
}

bool RecordValueReader::readStringList(QVariant *value)
{
    return readElements<QStringList>(value, [this](QStringList &list) {
        QString text;
        if (!readString(&text))
            return false;
        list.append(text);
        return true;
    });
}

// A length in bytes, then that many bytes; data stays null for the length that stands for a null value.
bool RecordValueReader::readSized(const char **data, int *size)
{
    quint32 length = 0;
    if (!readNumber(&length))
        return false;
    *data = nullptr;
    *size = 0;
    if (length == NullLength)
        return true;
    if (length > quint32(maxBytes))
        return false;
    *size = int(length);
    return take(*size, data);
}

bool RecordValueReader::readString(QString *text)
{
    const char *data = nullptr;
    int size = 0;
    // UTF-16 units, big-endian: an odd length cannot be a text.
    if (!readSized(&data, &size) || size % 2 != 0)
        return false;
    if (!data) {
        *text = QString();
        return true;
    }
    text->resize(size / 2);
    for (int i = 0; i < text->size(); ++i)
        (*text)[i] = QChar(qFromBigEndian<quint16>(data + 2 * i));
    return true;
}

bool RecordValueReader::readByteArray(QByteArray *bytes)
{
    const char *data = nullptr;
    int size = 0;
    if (!readSized(&data, &size))
        return false;
    *bytes = data ? QByteArray(data, size) : QByteArray();
    return true;
}
