#pragma once

#include "CompletionRecord.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// The completion journal's records and their text: the INI file Qt's settings class reads and writes. A key
// "group/name" is the entry name in the section [group]; a record is stored as the settings class stores a map
// value, "@Variant(" + the map in QDataStream's Qt 4.0 format + ")" with the settings class's escapes and quotes.
// The text is written byte for byte as the settings class writes the same records into a new file: sections and
// entries in key order, one line each.
class JournalText
{
public:
    // The records of a journal's text, its sections read as the settings class reads them. Every record that can
    // be read and fits its group ("download" or "upload") is kept; damaged is set when the text held anything else: a
    // line that is not a section or a record (cut short, not a map, without a 32-byte digest), a record in a group it
    // does not fit, a section name without its bracket or with text after it, a key given twice, a byte-order mark.
    static JournalText parse(const QByteArray &text, bool *damaged);

    CompletionRecord record(const QString &key) const;
    // Every key that holds a record, "group/name".
    QStringList keys() const;
    // Stores the record under key, or removes key for an empty record; false when that changes nothing.
    bool setRecord(const QString &key, const CompletionRecord &record);

    QByteArray text() const;

private:
    struct Entry
    {
        CompletionRecord record;
        QByteArray line; // "name=value\n", made once per change
    };

    // Group, then entry name: the order in which the settings class writes sections and their entries.
    QMap<QString, QMap<QString, Entry>> m_groups;
};
