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

    // Before a store is opened on the file: a file that cannot be read is kept aside as path + ".unreadable" (the
    // store's first write-back would replace it), and the file is created, or left, readable by the user only.
    static void prepareFile(const QString &path);

    // The key as it appears in the file, and back.
    static QString fileKey(const QString &settingsKey);
    static QString settingsKey(const QString &fileKey);
};
