#pragma once

#include <QSettings>

class QIODevice;

// The settings file as an XML property list, laid out the way Qt on macOS writes a settings file of its native
// format: one top-level dictionary whose keys are the settings keys with "/" turned into "." (and "." into a middle
// dot), and values of the property list's own types, so integers, booleans, texts, lists, maps and dates keep
// their types when read back.
class PlistFormat
{
public:
    // Registered with QSettings on first use; safe to call from any thread.
    static QSettings::Format format();

    static bool read(QIODevice &device, QSettings::SettingsMap &map);
    static bool write(QIODevice &device, const QSettings::SettingsMap &map);

    // Before a store is opened on the file: a file that cannot be read is kept aside, readable by the user only,
    // under the first free name of path + ".unreadable", ".unreadable-2", ... (the store's first write-back would
    // replace it), and the file is created, or left, readable by the user only. Returns the kept copy's path, empty
    // when nothing was kept aside.
    static QString prepareFile(const QString &path);

    // The key as it appears in the file, and back.
    static QString fileKey(const QString &settingsKey);
    static QString settingsKey(const QString &fileKey);
};
