#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

// Reads one value in the form the settings class stores a map (QDataStream, Qt 4.0 format) without letting the stream
// build whatever type the bytes name: only what a journal record holds is read (texts, byte arrays, booleans,
// numbers, and lists and maps of them), within bounds on size and nesting. A journal damaged on the disk, or put
// there by someone else, can then neither make the program build other types nor make it allocate what the bytes
// announce before they are there.
class RecordValueReader
{
public:
    // Far beyond any record (a digest, an upload id and an object key), far below what would hurt.
    static constexpr int maxBytes = 1024 * 1024;
    static constexpr int maxDepth = 16;

    // The value the bytes hold, all of them; false for anything else (another type, cut short, bytes left over, a
    // map naming a key twice, beyond the bounds).
    static bool read(const QByteArray &bytes, QVariant *value);

private:
    explicit RecordValueReader(const QByteArray &bytes);

    bool readValue(QVariant *value, int depth);
    bool readMap(QVariant *value, int depth);
    bool readList(QVariant *value, int depth);
    bool readStringList(QVariant *value);
    bool readString(QString *text);
    bool readByteArray(QByteArray *bytes);
    template <typename Container, typename ReadElement> bool readElements(QVariant *value, ReadElement readElement);
    bool readSized(const char **data, int *size);
    bool take(int count, const char **data);
    template <typename Number> bool readNumber(Number *number);
    template <typename Number, typename Value> bool readNumberAs(QVariant *value);

    const QByteArray &m_bytes;
    int m_position = 0;
};
