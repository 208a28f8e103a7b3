#include "CompletionJournal.h"

#include "ComSig.h"
#include "Diagnostics.h"
#include "DiskSync.h"
#include "Globals.h"
#include "JournalText.h"
#include "LockedFile.h"
#include "SettingsStore.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>

namespace {

const QString JournalSuffix = QStringLiteral(".transfers.ini");
const QString KeptCopyInfix = QStringLiteral(".damaged-");
constexpr int MaxKeptCopiesPerSecond = 1000;
// Room for one more record, whatever its object key, proved at every open: a batch that could never record what it
// transfers does not start.
constexpr qint64 RecordReserveBytes = 4096;
// What earlier versions of the program left beside the journal when they were killed while checking it: copies
// made to judge or to test-write the journal, and the lock file of the settings class.
const QStringList LeftoverPatterns
    = { QStringLiteral(".check.*"), QStringLiteral(".probe.*"), QStringLiteral(".lock") };

// A new file beside the journal, never replacing one: its name carries the time, and a number when that name is
// taken.
QString keepCopy(const QString &path, const QByteArray &bytes)
{
    const QString stem
        = path + KeptCopyInfix + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int number = 1; number <= MaxKeptCopiesPerSecond; ++number) {
        const QString name = number == 1 ? stem : stem + QLatin1Char('-') + QString::number(number);
        const LockedFile::Created created = LockedFile::createNew(name, bytes);
        if (created == LockedFile::Created::Written)
            return name;
        if (created == LockedFile::Created::Failed)
            return QString();
    }
    return QString();
}

std::function<void(bool)> &writeObserver()
{
    static std::function<void(bool)> value;
    return value;
}

void removeLeftovers(const QString &path)
{
    const QFileInfo journal(path);
    QStringList patterns;
    for (const QString &pattern : LeftoverPatterns)
        patterns << journal.fileName() + pattern;
    QDir folder = journal.dir();
    for (const QString &name : folder.entryList(patterns, QDir::Files | QDir::Hidden | QDir::System))
        folder.remove(name);
}

} // namespace

// The records of one journal file in this process, shared by every object open on it, and the file they are kept in,
// named by its absolute path.
struct CompletionJournal::Shared
{
    explicit Shared(const QString &path)
        : path(path)
    { }

    // Takes the file's lock and reads the records: at the first open, and again once the file held was removed,
    // replaced or moved from outside. A journal that holds anything else is kept aside first, since the next write
    // replaces it with the records alone. Nothing changes when this fails.
    bool load(QString &keptCopy)
    {
        DiskSync::makeFolders(QFileInfo(path).path());
        auto locked = std::make_unique<LockedFile>(path);
        QByteArray bytes;
        if (!locked->lock() || !locked->read(bytes))
            return false;
        removeLeftovers(path);
        bool damaged = false;
        JournalText found = JournalText::parse(bytes, &damaged);
        if (damaged) {
            keptCopy = keepCopy(path, bytes);
            if (keptCopy.isEmpty())
                return false;
        }
        // The records this process held in a file taken away from it go on beside those found under the name, which
        // another process may have written meanwhile; under a key both hold, this process's batches work with their
        // own.
        const bool ownRecords = !text.isEmpty();
        found.add(text);
        text = std::move(found);
        file = std::move(locked);
        written = !damaged && !ownRecords;
        return true;
    }

    // Puts every record on the disk when the file lacks a change (or always, when room has to be proved). A write
    // that fails leaves the file as it was, holding what it held.
    bool write(qint64 reserveBytes = 0)
    {
        if (written && reserveBytes == 0)
            return true;
        const std::function<void(bool)> &observer = writeObserver();
        if (observer)
            observer(false);
        written = file->replace(text.text(), reserveBytes);
        if (observer)
            observer(true);
        return written;
    }

    const QString path;
    QMutex mutex; // guards everything below
    std::unique_ptr<LockedFile> file;
    JournalText text;
    bool written = false; // the file holds every record, for good
    int users = 0; // guarded by the registry's mutex
};

// The shared records of every journal file this process has open, or holds changes of that are not on the disk.
struct CompletionJournal::Registry
{
    QMutex mutex;
    QHash<QString, std::shared_ptr<Shared>> journals;
};

CompletionJournal::Registry &CompletionJournal::registry()
{
    static Registry value;
    return value;
}

CompletionJournal::CompletionJournal(const QString &fileName)
    : m_fileName(fileName)
{ }

CompletionJournal::~CompletionJournal()
{
    release();
}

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
    release();
    m_keptCopy.clear();
    m_status = QSettings::AccessError;
    if (m_fileName.isEmpty())
        return false;

    const QString path = QFileInfo(m_fileName).absoluteFilePath();
    {
        Registry &journals = registry();
        QMutexLocker locker(&journals.mutex);
        std::shared_ptr<Shared> shared = journals.journals.value(path);
        if (!shared) {
            shared = std::make_shared<Shared>(path);
            if (!shared->load(m_keptCopy))
                return false;
            journals.journals.insert(path, shared);
        }
        ++shared->users;
        m_shared = shared;
    }

    // This write also makes good one that failed before: the file then gets every record the process holds. A file
    // removed, replaced or moved from outside since is written no more; its name is taken again first.
    bool written;
    {
        QMutexLocker locker(&m_shared->mutex);
        written = (m_shared->file->holdsName() || m_shared->load(m_keptCopy)) && m_shared->write(RecordReserveBytes);
    }
    if (!written) {
        release();
        return false;
    }
    m_status = QSettings::NoError;
    return true;
}

void CompletionJournal::release()
{
    if (!m_shared)
        return;
    Registry &journals = registry();
    QMutexLocker locker(&journals.mutex);
    bool written;
    {
        QMutexLocker sharedLocker(&m_shared->mutex);
        // A file taken away from outside holds the records no more.
        written = m_shared->written && m_shared->file->holdsName();
    }
    // Changes that are not on the disk stay, and with them the lock, until a later open or write puts them there.
    if (--m_shared->users == 0 && written)
        journals.journals.remove(m_shared->path);
    m_shared.reset();
}

void CompletionJournal::reportKeptCopy(const char *event, QJsonObject fields) const
{
    if (m_keptCopy.isEmpty())
        return;
    fields.insert(QStringLiteral("keptName"), QFileInfo(m_keptCopy).fileName());
    Diagnostics::event(event, fields, true);
    emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("待确认记录文件已损坏，已另存为 %1，已改用新的记录文件")
                                                .arg(QDir::toNativeSeparators(m_keptCopy)));
}

void CompletionJournal::setWriteObserverForTesting(std::function<void(bool ended)> observer)
{
    writeObserver() = std::move(observer);
}

CompletionRecord CompletionJournal::record(const QString &key) const
{
    if (!m_shared)
        return CompletionRecord();
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->text.record(key);
}

void CompletionJournal::setRecord(const QString &key, const CompletionRecord &record)
{
    if (!m_shared)
        return;
    QMutexLocker locker(&m_shared->mutex);
    if (m_shared->text.setRecord(key, record))
        m_shared->written = false;
}

bool CompletionJournal::sync()
{
    if (!m_shared) {
        m_status = QSettings::AccessError;
        return false;
    }
    QMutexLocker locker(&m_shared->mutex);
    const bool written = m_shared->write();
    m_status = written ? QSettings::NoError : QSettings::AccessError;
    return written;
}
