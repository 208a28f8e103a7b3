#pragma once

#include <QMutex>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>

// The program's settings file, shared by the interface thread and both workers. A QSettings object must not be
// used from two threads at once, so every access takes the store's mutex; each call reads or writes one key.
class SettingsStore
{
public:
    SettingsStore(const QString &fileName, QSettings::Format format);

    QVariant value(const QString &key, const QVariant &defaultValue = QVariant()) const;
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);
    bool contains(const QString &key) const;
    QStringList allKeys() const;
    void sync();
    QSettings::Status status() const;
    QString fileName() const;

private:
    mutable QMutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
};
