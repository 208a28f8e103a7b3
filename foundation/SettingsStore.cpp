#include "SettingsStore.h"

SettingsStore::SettingsStore(const QString &fileName, QSettings::Format format)
    : m_settings(std::make_unique<QSettings>(fileName, format))
{
}

QVariant SettingsStore::value(const QString &key, const QVariant &defaultValue) const
{
    QMutexLocker locker(&m_mutex);
    return m_settings->value(key, defaultValue);
}

void SettingsStore::setValue(const QString &key, const QVariant &value)
{
    QMutexLocker locker(&m_mutex);
    m_settings->setValue(key, value);
}

void SettingsStore::remove(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    m_settings->remove(key);
}

bool SettingsStore::contains(const QString &key) const
{
    QMutexLocker locker(&m_mutex);
    return m_settings->contains(key);
}

QStringList SettingsStore::allKeys() const
{
    QMutexLocker locker(&m_mutex);
    return m_settings->allKeys();
}

void SettingsStore::sync()
{
    QMutexLocker locker(&m_mutex);
    m_settings->sync();
}

QSettings::Status SettingsStore::status() const
{
    QMutexLocker locker(&m_mutex);
    return m_settings->status();
}

QString SettingsStore::fileName() const
{
    QMutexLocker locker(&m_mutex);
    return m_settings->fileName();
}
