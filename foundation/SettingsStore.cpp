#include "SettingsStore.h"

#include <type_traits>

SettingsStore::SettingsStore(const QString &fileName, QSettings::Format format)
    : m_fileName(fileName), m_format(format)
{
}

template<typename Operation>
auto SettingsStore::withSettings(Operation operation) const
{
    QMutexLocker locker(&m_mutex);
    QSettings settings(m_fileName, m_format);
    if constexpr (std::is_void_v<decltype(operation(settings))>) {
        operation(settings);
        settings.sync();
        m_status = settings.status();
    } else {
        auto result = operation(settings);
        settings.sync();
        m_status = settings.status();
        return result;
    }
}

QString SettingsStore::albumKey(const QString &album, const char *name)
{
    return QStringLiteral("/album/") + album + QLatin1Char('/') + QLatin1String(name);
}

QVariant SettingsStore::value(const QString &key, const QVariant &defaultValue) const
{
    return withSettings([&](QSettings &settings) { return settings.value(key, defaultValue); });
}

void SettingsStore::setValue(const QString &key, const QVariant &value)
{
    withSettings([&](QSettings &settings) { settings.setValue(key, value); });
}

void SettingsStore::remove(const QString &key)
{
    withSettings([&](QSettings &settings) { settings.remove(key); });
}

bool SettingsStore::contains(const QString &key) const
{
    return withSettings([&](QSettings &settings) { return settings.contains(key); });
}

QStringList SettingsStore::allKeys() const
{
    return withSettings([&](QSettings &settings) { return settings.allKeys(); });
}

void SettingsStore::sync()
{
    withSettings([](QSettings &) {});
}

QSettings::Status SettingsStore::status() const
{
    QMutexLocker locker(&m_mutex);
    return m_status;
}

QString SettingsStore::fileName() const
{
    return m_fileName;
}
