#pragma once

#include <QByteArray>
#include <QString>

// Puts the process's character classes (LC_CTYPE) under a single-byte locale such as "en_US.ISO-8859-1" or
// "tr_TR.ISO-8859-9" while the object lives, as a user's environment can. A locale the system lacks is built
// with localedef (from the sources of the Debian package "locales") into a temporary folder found through LOCPATH.
// Only C code reads the setting: Qt keeps the text codec it chose at start-up.
class SingleByteLocale
{
public:
    // name: <locale source>.<character map>
    explicit SingleByteLocale(const QString &name);
    ~SingleByteLocale();

    SingleByteLocale(const SingleByteLocale &) = delete;
    SingleByteLocale &operator=(const SingleByteLocale &) = delete;

    bool isActive() const { return m_active; }
    // Why the locale could not be set.
    QString error() const { return m_error; }

private:
    QByteArray m_previousLocale;
    bool m_setLocPath = false;
    bool m_hadLocPath = false;
    QByteArray m_previousLocPath;
    bool m_active = false;
    QString m_error;
};
