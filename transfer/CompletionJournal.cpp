#include "CompletionJournal.h"

#include "Globals.h"
#include "SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString JournalSuffix = QStringLiteral(".transfers.ini");

} // namespace

CompletionJournal::CompletionJournal(const QString &fileName)
    : m_fileName(fileName)
{
    createSettings();
}

CompletionJournal::~CompletionJournal() = default;

QString CompletionJournal::fileNameFor(const QString &settingsFileName)
{
    return settingsFileName + JournalSuffix;
}

QString CompletionJournal::defaultFileName()
{
    return mSettings ? fileNameFor(mSettings->fileName()) : QString();
}

bool CompletionJournal::open()
{
    if (m_fileName.isEmpty() || !ensureFile())
        return false;
    return sync();
}

QSettings::Status CompletionJournal::status() const
{
    return m_settings->status();
}

CompletionRecord CompletionJournal::record(const QString &key) const
{
    return CompletionRecord(m_settings->value(key).toMap());
}

void CompletionJournal::setRecord(const QString &key, const CompletionRecord &record)
{
    // A settings object keeps the first error it met for the rest of its life, so after one failed write every
    // later write would look failed too. A fresh object on the same file starts without that error; the error
    // stays readable through status() until the next change is made.
    if (m_settings->status() != QSettings::NoError)
        createSettings();
    if (record.isEmpty())
        m_settings->remove(key);
    else
        m_settings->setValue(key, record.toMap());
}

bool CompletionJournal::sync()
{
    // The file may have been deleted since it was opened; recreate it privately before the settings class
    // would create it with the default permissions.
    ensureFile();
    m_settings->sync();
    return m_settings->status() == QSettings::NoError;
}

void CompletionJournal::createSettings()
{
    m_settings = std::make_unique<QSettings>(m_fileName, QSettings::IniFormat);
    // Writes go to a temporary file that replaces the journal in one rename; a journal that cannot be replaced
    // that way is reported as not written rather than rewritten in place, where a crash could cut it short.
    m_settings->setAtomicSyncRequired(true);
}

bool CompletionJournal::ensureFile() const
{
    if (QFileInfo::exists(m_fileName))
        return true;
    QDir().mkpath(QFileInfo(m_fileName).absolutePath());
    // Created readable by the user only; later atomic writes keep the permissions of the file they replace.
    const int fd = ::open(QFile::encodeName(m_fileName).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return errno == EEXIST;
}
