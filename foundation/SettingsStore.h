#pragma once

#include <QMutex>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <QPair>

// The program's settings file, shared by the interface thread and both workers. A QSettings object belongs to
// one thread (it flushes itself from that thread's event loop), so the store keeps none: every call opens a
// settings object on the calling thread under the store's mutex, reads or writes one key, and closes it, which
// also writes a change to disk at once.
class SettingsStore
{
public:
    SettingsStore(const QString &fileName, QSettings::Format format);

    QVariant value(const QString &key, const QVariant &defaultValue = QVariant()) const;
    // Several keys from one reading of the file, in the order given; a missing key gives an invalid value.
    QVector<QVariant> values(const QStringList &keys) const;
    void setValue(const QString &key, const QVariant &value);
    // Several keys, written to the disk together: one write and one flush instead of one each.
    void setValues(const QVector<QPair<QString, QVariant>> &values);
    void remove(const QString &key);
    bool contains(const QString &key) const;
    QStringList allKeys() const;
    void sync();
    // The status of the last call that touched the file.
    QSettings::Status status() const;
    QString fileName() const;

    // "/album/" + album + "/" + name: the key of one album's setting, the album given by its id or its code.
    static QString albumKey(const QString &album, const char *name);
    // Whether text can be that album segment and come back from the settings file as it went in: not empty, no "/"
    // (it would move the key among another album's keys), no control character, no half of a surrogate pair and no
    // noncharacter (most of which the file cannot hold in a key, and leaves out on save).
    static bool isKeySegment(const QString &text);
    // Whether text, stored as a value, comes back from the settings file as it went in: no NUL (the text read back
    // ends there) and no half of a surrogate pair (it comes back as "?"). Every other character does, also those the
    // file's XML cannot hold as text: such a text is kept as its UTF-8 bytes.
    static bool isStorableText(const QString &text);

private:
    template <typename Operation> auto withSettings(Operation operation) const;

    const QString m_fileName;
    const QSettings::Format m_format;
    mutable QMutex m_mutex;
    mutable QSettings::Status m_status = QSettings::NoError;
};
