#pragma once

#include "Diagnostics.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// Reads back what the program wrote into its log folder.
namespace LogReader {

inline QByteArray wholeLog()
{
    QByteArray text;
    const QDir dir(Diagnostics::logDirectory());
    const QStringList files = dir.entryList({ QStringLiteral("applog_*.log") }, QDir::Files, QDir::Name);
    for (const QString &fileName : files) {
        QFile file(dir.filePath(fileName));
        if (file.open(QIODevice::ReadOnly))
            text += file.readAll();
    }
    return text;
}

// The structured events in the order they were logged; only those of one name when a name is given.
inline QList<QJsonObject> events(const QString &name = QString())
{
    QList<QJsonObject> found;
    const QList<QByteArray> lines = wholeLog().split('\n');
    for (const QByteArray &line : lines) {
        const int brace = line.indexOf("] {");
        if (brace < 0)
            continue;
        const QJsonObject fields = QJsonDocument::fromJson(line.mid(brace + 2)).object();
        const QString event = fields.value(QStringLiteral("event")).toString();
        if (!event.isEmpty() && (name.isEmpty() || event == name))
            found.append(fields);
    }
    return found;
}

// The names of all structured events, in order.
inline QStringList eventNames()
{
    QStringList names;
    for (const QJsonObject &event : events())
        names << event.value(QStringLiteral("event")).toString();
    return names;
}

inline bool contains(const QString &text)
{
    return wholeLog().contains(text.toUtf8());
}

} // namespace LogReader
