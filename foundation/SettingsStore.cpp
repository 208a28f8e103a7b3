#include "SettingsStore.h"

#include "DiskSync.h"
#include "FileIdentity.h"

#include <QFileInfo>
#include <QScopeGuard>

SettingsStore::SettingsStore(const QString &fileName, QSettings::Format format)
    : m_fileName(fileName)
    , m_format(format)
{ }

template <typename Operation> auto SettingsStore::withSettings(Operation operation) const
{
    QMutexLocker locker(&m_mutex);
    const FileIdentity before = FileIdentity::of(m_fileName);
    QSettings settings(m_fileName, m_format);
    // Runs after the operation, whatever it returns: the change is written at once.
    auto finish = qScopeGuard([&] {
        settings.sync();
        m_status = settings.status();
        // The settings class replaces the file by a rename, for the change just made or for one an earlier sync
        // failed to save: it keeps that one and writes it at any later sync, a read's too. Until the folder is
        // flushed, a power cut may bring back the file as it was before. Most syncs write nothing and flush nothing.
        if (FileIdentity::of(m_fileName) != before)
            DiskSync::folderEntries(QFileInfo(m_fileName).absolutePath());
    });
    return operation(settings);
}

QString SettingsStore::albumKey(const QString &album, const char *name)
{
    return QStringLiteral("/album/") + album + QLatin1Char('/') + QLatin1String(name);
}

bool SettingsStore::isKeySegment(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('/') || c.category() == QChar::Other_Control || c.isNonCharacter())
            return false;
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            const uint code = QChar::surrogateToUcs4(c, text.at(i + 1));
            if (QChar::isNonCharacter(code))
                return false;
            ++i;
        } else if (c.isSurrogate()) {
            return false;
        }
    }
    return true;
}

bool SettingsStore::isStorableText(const QString &text)
{
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isNull())
            return false;
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return false;
    }
    return true;
}

QVariant SettingsStore::value(const QString &key, const QVariant &defaultValue) const
{
    return withSettings([&](QSettings &settings) { return settings.value(key, defaultValue); });
}

QVector<QVariant> SettingsStore::values(const QStringList &keys) const
{
    return withSettings([&](QSettings &settings) {
        QVector<QVariant> read;
        read.reserve(keys.size());
        for (const QString &key : keys)
            read.append(settings.value(key));
        return read;
    });
}

void SettingsStore::setValue(const QString &key, const QVariant &value)
{
    withSettings([&](QSettings &settings) { settings.setValue(key, value); });
}

void SettingsStore::setValues(const QVector<QPair<QString, QVariant>> &values)
{
    withSettings([&](QSettings &settings) {
        for (const auto &value : values)
            settings.setValue(value.first, value.second);
    });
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
