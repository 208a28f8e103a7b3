#include "CompletionJournal.h"

#include "ComSig.h"
#include "Diagnostics.h"
#include "Digest.h"
#include "DiskSync.h"
#include "ExclusiveRename.h"
#include "FileIdentity.h"
#include "FoundJournal.h"
#include "Globals.h"
#include "JournalDatabase.h"
#include "JournalText.h"
#include "LockedFile.h"
#include "SettingsStore.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString JournalSuffix = QStringLiteral(".transfers.db");
const QString DatabaseSuffix = QStringLiteral(".db");
const QString EarlierSuffix = QStringLiteral(".ini");
const QString KeptCopyInfix = QStringLiteral(".damaged-");
const QString ImportedInfix = QStringLiteral(".imported-");
// Where a journal that replaces a damaged one is made before it takes the name; holding the journal's lock removes
// what a kill left there.
const QString NewSuffix = QStringLiteral(".new");
// What SQLite keeps beside the database while it is open.
const QStringList LogSuffixes = { QStringLiteral("-wal"), QStringLiteral("-shm") };
// The rollback journal SQLite would play back into the database the moment it opens it for writing, after the
// judgment. A journal in write-ahead-log mode never uses one but while a new, empty journal is first switched to that
// mode, and one a kill left then takes back nothing but the switch: it is removed unread.
const QString RollbackSuffix = QStringLiteral("-journal");
constexpr int MaxKeptCopiesPerSecond = 1000;
// What earlier versions of the program left beside the journal when they were killed while checking it: copies
// made to judge or to test-write the journal, and the lock file of the settings class.
const QStringList LeftoverPatterns
    = { QStringLiteral(".check.*"), QStringLiteral(".probe.*"), QStringLiteral(".lock") };

// A name beside the journal that no file has: it carries the time, and a number when that name is taken. make()
// makes the file, false when that failed for another reason than a taken name.
QString freshName(const QString &stem, const std::function<bool(const QString &name, bool &taken)> &make)
{
    const QString timed = stem + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int number = 1; number <= MaxKeptCopiesPerSecond; ++number) {
        const QString name = number == 1 ? timed : timed + QLatin1Char('-') + QString::number(number);
        bool taken = false;
        if (make(name, taken))
            return name;
        if (!taken)
            return QString();
    }
    return QString();
}

// A new file beside the journal with the bytes of the journal found, and its log beside it, never replacing one.
QString keepCopy(const QString &path, const FoundJournal &found)
{
    return freshName(
        path + KeptCopyInfix, [&found](const QString &name, bool &taken) { return found.keepAs(name, taken); });
}

// The file open as fd, under path, renamed to a name of its own beside it, never replacing one, the rename flushed into
// the folder; also where the volume offers no hard links (exFAT, FAT, many shares). Empty when it stays where it is.
QString moveAside(const QString &path, int fd, const QString &infix)
{
    const QFileInfo info(path);
    const int folder = ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return QString();
    const FileIdentity held = FileIdentity::ofDescriptor(fd);
    const QString moved = freshName(path + infix, [&](const QString &name, bool &taken) {
        const int error = ExclusiveRename::move(
            folder, QFile::encodeName(info.fileName()), folder, QFile::encodeName(QFileInfo(name).fileName()), held);
        taken = error == EEXIST;
        return error == 0 && DiskSync::folderEntries(folder);
    });
    ::close(folder);
    return moved;
}

JournalDatabase::EarlierJournal identityOf(const QByteArray &content)
{
    return { QByteArray::fromStdString(oss::sha256(content.toStdString())), content.size() };
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool statPath(const QString &path, struct stat &st)
{
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

void removeLogs(const QString &path)
{
    for (const QString &suffix : LogSuffixes)
        ::unlink(QFile::encodeName(path + suffix).constData());
}

std::function<void(bool)> &writeObserver()
{
    static std::function<void(bool)> value;
    return value;
}

// Removes what earlier versions left beside their INI journal.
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
    // A record with what the journal keeps beside it (JournalDatabase::Row).
    struct Entry
    {
        CompletionRecord record;
        QString file;
        qint64 sentAt = 0;
    };

    explicit Shared(const QString &path)
        : path(path)
    { }

    ~Shared()
    {
        database.close(!holdsName());
        file.reset();
    }

    bool holdsName() const { return file && file->holdsName(); }

    // The file at path, opened (created when missing) under its lock with the flags added; null when another process
    // holds it or it cannot be opened so. Symbolic links are never followed.
    static std::unique_ptr<LockedFile> lockFile(const QString &path, int extraFlags = 0)
    {
        auto locked = std::make_unique<LockedFile>(path);
        if (!locked->lock(O_NOFOLLOW | extraFlags))
            return nullptr;
        return locked;
    }

    // Takes the file's lock and reads the records: at the first open, and again once the file held was removed,
    // replaced or moved from outside. A journal that holds anything else is kept aside first and replaced by one of
    // records alone. Nothing of the records changes when this fails.
    bool load(QString &keptCopy)
    {
        DiskSync::makeFolders(QFileInfo(path).path());
        const bool reload = file != nullptr;
        bool ownLogAtName = false;
        if (reload) {
            struct stat log
            {
            };
            ownLogAtName = hasLog && statPath(path + LogSuffixes.first(), log) && sameFile(log, logIdentity);
            database.close(true);
            file.reset();
        }
        // Taking the lock also removes what a kill left of a replacement journal.
        file = lockFile(path);
        if (!file)
            return false;
        hasLog = false;
        // No other process has the file open now. The log of a file that left the name is no part of the one found
        // there, and a file that SQLite never set up has no log of its own.
        struct stat st
        {
        };
        const bool measured = ::fstat(file->descriptor(), &st) == 0;
        if (ownLogAtName || (measured && st.st_size == 0))
            removeLogs(path);
        // A journal put in its place from outside is for the user's eyes only as well.
        if (measured && (st.st_mode & 077) != 0)
            ::fchmod(file->descriptor(), 0600);
        ::unlink(QFile::encodeName(path + RollbackSuffix).constData());

        // The file is judged before anything opens it for writing, on copies: SQLite changes a file the moment it
        // opens it so, and runs what the file holds. Only a journal of the program's own is opened so; anything
        // else is kept aside as it was found.
        FoundJournal foundJournal;
        if (!foundJournal.take(file->descriptor(), path))
            return false;
        const JournalDatabase::Judgment judgment = JournalDatabase::judge(foundJournal.copyPath());
        bool damaged = judgment.verdict == JournalDatabase::Opened::Damaged;
        if (judgment.verdict == JournalDatabase::Opened::Failed)
            return false;
        if (!damaged) {
            const JournalDatabase::Opened opened = database.open(path);
            if (opened == JournalDatabase::Opened::Failed)
                return false;
            damaged = opened == JournalDatabase::Opened::Damaged;
        }
        if (damaged && !setDamagedAside(foundJournal, keptCopy))
            return false;

        const QList<JournalDatabase::EarlierJournal> &earlierFound = judgment.earlierJournals;
        QHash<QString, Entry> found;
        for (const JournalDatabase::Row &row : judgment.rows)
            found.insert(row.key, Entry { row.record, row.file, row.sentAt });
        QHash<QString, Entry> onDisk = damaged ? QHash<QString, Entry>() : found;
        // The records this process held in a file taken away from it go on beside those found under the name, which
        // another process may have written meanwhile; under a key both hold, this process's batches work with their
        // own.
        for (auto own = entries.cbegin(); own != entries.cend(); ++own)
            found.insert(own.key(), own.value());
        entries = std::move(found);
        durable.clear();
        for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry) {
            const auto disk = onDisk.constFind(entry.key());
            if (disk == onDisk.cend())
                durable.insert(entry.key(), Entry());
            else if (disk->record.toMap() != entry->record.toMap() || disk->file != entry->file)
                durable.insert(entry.key(), *disk);
        }
        // The notes of earlier journals carried over go on the same way: those this process knows of and the file lacks
        // (every one, when the file was damaged) are written with the next write.
        for (const JournalDatabase::EarlierJournal &journal : qAsConst(earlierFound))
            imported.insert(journal);
        unwrittenImports = imported;
        if (!damaged) {
            for (const JournalDatabase::EarlierJournal &journal : qAsConst(earlierFound))
                unwrittenImports.remove(journal);
        }
        return importEarlier();
    }

    // The damaged journal's bytes, and its log's, go into a kept copy; a new journal, empty, takes its name.
    bool setDamagedAside(const FoundJournal &found, QString &keptCopy)
    {
        database.close();
        keptCopy = keepCopy(path, found);
        if (keptCopy.isEmpty())
            return false;
        const QString newPath = path + NewSuffix;
        std::unique_ptr<LockedFile> made = lockFile(newPath, O_EXCL);
        bool ready = made != nullptr;
        if (ready) {
            JournalDatabase fresh;
            ready = fresh.open(newPath) == JournalDatabase::Opened::Usable && fresh.write({}, false);
            fresh.close();
            ready = ready && DiskSync::fileData(made->descriptor());
        }
        // The damaged journal's log belongs to it alone.
        if (ready)
            removeLogs(path);
        if (!ready || ::rename(QFile::encodeName(newPath).constData(), QFile::encodeName(path).constData()) != 0
            || !DiskSync::folderEntries(QFileInfo(path).path())) {
            if (made)
                ::unlink(QFile::encodeName(newPath).constData());
            return false;
        }
        file = std::move(made);
        return database.open(path) == JournalDatabase::Opened::Usable;
    }

    // The records of an earlier version's INI journal beside this one join the records this journal lacks, unless the
    // journal says they were carried over before: records removed since must not come back from a file that a kill
    // or the volume kept from being moved aside. The file is renamed once the next write holds them and that note.
    bool importEarlier()
    {
        earlierDamaged = false;
        earlier.reset();
        const QString earlierPath = CompletionJournal::earlierFileNameFor(path);
        if (earlierPath.isEmpty() || !QFileInfo::exists(earlierPath))
            return true;
        // An earlier version still running holds its lock: the journal waits for it to end.
        auto file = std::make_unique<LockedFile>(earlierPath);
        QByteArray bytes;
        if (!file->lock() || !file->read(bytes))
            return false;
        const JournalText text = JournalText::parse(bytes, &earlierDamaged);
        earlier = std::move(file);
        const JournalDatabase::EarlierJournal identity = identityOf(bytes);
        if (imported.contains(identity))
            return true;
        imported.insert(identity);
        unwrittenImports.insert(identity);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (const QString &key : text.keys()) {
            if (entries.contains(key))
                continue;
            const CompletionRecord record = text.record(key);
            change(key, Entry { record, QString(), isDownload(key) ? now : 0 });
        }
        return true;
    }

    // Renames the imported INI journal once its records are on the disk; a damaged one is told like a kept copy.
    void setEarlierAside(QString &keptCopy)
    {
        if (!earlier)
            return;
        const QString earlierPath = earlier->path();
        const QString moved = moveAside(earlierPath, earlier->descriptor(), ImportedInfix);
        earlier.reset();
        if (moved.isEmpty())
            return;
        removeLeftovers(earlierPath);
        if (earlierDamaged)
            keptCopy = moved;
    }

    static bool isDownload(const QString &key) { return key.startsWith(QLatin1String("download/")); }

    // Sets the entry under key (an empty record removes it), remembering what the disk holds until the next write.
    void change(const QString &key, const Entry &entry)
    {
        if (!durable.contains(key))
            durable.insert(key, entries.value(key));
        if (entry.record.isEmpty())
            entries.remove(key);
        else
            entries.insert(key, entry);
    }

    // Puts every change on the disk in one transaction, with a reserve that proves the disk has room for more. A write
    // that fails leaves the file as it was, holding what it held.
    bool write()
    {
        if (!holdsName())
            return false;
        if (!writeRows(changed(), unwrittenImports, true))
            return false;
        durable.clear();
        unwrittenImports.clear();
        hasLog = statPath(path + LogSuffixes.first(), logIdentity);
        return true;
    }

    // The same write for a batch at work: the records are read under the lock and written without it, so that the
    // batch goes on changing them meanwhile; a change made during the write waits for the next one.
    bool writeBeside()
    {
        QMutexLocker writeLocker(&writing);
        QHash<QString, Entry> snapshot;
        QSet<JournalDatabase::EarlierJournal> importsSnapshot;
        {
            QMutexLocker locker(&mutex);
            if (written())
                return true;
            if (!holdsName())
                return false;
            snapshot = changed();
            importsSnapshot = unwrittenImports;
        }
        const bool done = writeRows(snapshot, importsSnapshot, false);
        QMutexLocker locker(&mutex);
        if (!done)
            return false;
        unwrittenImports.subtract(importsSnapshot);
        for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
            const Entry now = entries.value(it.key());
            if (now.record.toMap() == it->record.toMap() && now.file == it->file && now.sentAt == it->sentAt)
                durable.remove(it.key());
            else
                durable.insert(it.key(), *it);
        }
        hasLog = statPath(path + LogSuffixes.first(), logIdentity);
        return true;
    }

    // The entries under every key changed since the last write, as they are now.
    QHash<QString, Entry> changed() const
    {
        QHash<QString, Entry> rows;
        for (auto it = durable.cbegin(); it != durable.cend(); ++it)
            rows.insert(it.key(), entries.value(it.key()));
        return rows;
    }

    // Writes the entries under their keys in one transaction (and a reserve beside them when room has to be proved),
    // told to the write observer.
    bool writeRows(
        const QHash<QString, Entry> &rows, const QSet<JournalDatabase::EarlierJournal> &imports, bool proveRoom)
    {
        const std::function<void(bool)> &observer = writeObserver();
        if (observer)
            observer(false);
        QList<JournalDatabase::Row> changes;
        changes.reserve(rows.size());
        for (auto it = rows.cbegin(); it != rows.cend(); ++it)
            changes.append(JournalDatabase::Row { it.key(), it->record, it->file, it->sentAt });
        const bool written = database.write(changes, proveRoom, imports.values());
        if (observer)
            observer(true);
        return written;
    }

    bool written() const { return durable.isEmpty() && unwrittenImports.isEmpty(); }

    const QString path;
    // Taken before mutex, by every use of the database: one write at a time.
    QMutex writing;
    QMutex mutex; // guards everything below
    std::unique_ptr<LockedFile> file; // the journal file, open under its lock while the process holds it
    JournalDatabase database;
    QHash<QString, Entry> entries;
    // For every key changed since the last write: what the disk holds under it (an empty record: nothing).
    QHash<QString, Entry> durable;
    // The log SQLite keeps beside the database, as it was after the last write.
    struct stat logIdentity
    {
    };
    bool hasLog = false;
    // An earlier version's journal found beside this one, held until it is moved aside after the next write, and
    // whether it held anything but records.
    std::unique_ptr<LockedFile> earlier;
    bool earlierDamaged = false;
    // Every earlier journal whose records were carried over, and those of them the file does not note yet.
    QSet<JournalDatabase::EarlierJournal> imported;
    QSet<JournalDatabase::EarlierJournal> unwrittenImports;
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

QString CompletionJournal::earlierFileNameFor(const QString &path)
{
    if (!path.endsWith(DatabaseSuffix))
        return QString();
    return path.left(path.size() - DatabaseSuffix.size()) + EarlierSuffix;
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
        QMutexLocker writeLocker(&m_shared->writing);
        QMutexLocker locker(&m_shared->mutex);
        written = (m_shared->holdsName() || m_shared->load(m_keptCopy)) && m_shared->write();
        if (written)
            m_shared->setEarlierAside(m_keptCopy);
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
        written = m_shared->written() && m_shared->holdsName();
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
    return m_shared->entries.value(key).record;
}

CompletionRecord CompletionJournal::durableRecord(const QString &key) const
{
    if (!m_shared)
        return CompletionRecord();
    QMutexLocker locker(&m_shared->mutex);
    const auto disk = m_shared->durable.constFind(key);
    return disk != m_shared->durable.cend() ? disk->record : m_shared->entries.value(key).record;
}

QStringList CompletionJournal::keys() const
{
    if (!m_shared)
        return QStringList();
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->entries.keys();
}

void CompletionJournal::setRecord(const QString &key, const CompletionRecord &record, const QString &file)
{
    if (!m_shared)
        return;
    QMutexLocker locker(&m_shared->mutex);
    const auto current = m_shared->entries.constFind(key);
    if (record.isEmpty() && current == m_shared->entries.cend())
        return;
    const bool download = Shared::isDownload(key);
    // A later step of an upload keeps the file its record was made for.
    const QString kept = !download && file.isEmpty() && current != m_shared->entries.cend() ? current->file : file;
    m_shared->change(
        key, Shared::Entry { record, download ? QString() : kept, download ? QDateTime::currentMSecsSinceEpoch() : 0 });
}

void CompletionJournal::noteAckSent(const QString &key)
{
    if (!m_shared || !Shared::isDownload(key))
        return;
    QMutexLocker locker(&m_shared->mutex);
    const auto current = m_shared->entries.constFind(key);
    if (current == m_shared->entries.cend())
        return;
    Shared::Entry entry = *current;
    entry.sentAt = QDateTime::currentMSecsSinceEpoch();
    m_shared->change(key, entry);
}

QStringList CompletionJournal::dropDownloadRecordsSentBefore(qint64 msSinceEpoch)
{
    QStringList dropped;
    if (!m_shared)
        return dropped;
    QMutexLocker locker(&m_shared->mutex);
    for (auto it = m_shared->entries.cbegin(); it != m_shared->entries.cend(); ++it) {
        if (Shared::isDownload(it.key()) && it->sentAt < msSinceEpoch)
            dropped << it.key();
    }
    for (const QString &key : qAsConst(dropped))
        m_shared->change(key, Shared::Entry());
    return dropped;
}

QStringList CompletionJournal::dropUploadRecords(
    const std::function<bool(const QString &file, const CompletionRecord &)> &gone)
{
    QStringList dropped;
    if (!m_shared)
        return dropped;
    // The files are looked at without the lock: a drive or share that hangs holds up this caller alone, not the other
    // worker's records. A record changed meanwhile stays.
    QHash<QString, Shared::Entry> uploads;
    {
        QMutexLocker locker(&m_shared->mutex);
        for (auto it = m_shared->entries.cbegin(); it != m_shared->entries.cend(); ++it) {
            if (!Shared::isDownload(it.key()) && !it->file.isEmpty())
                uploads.insert(it.key(), it.value());
        }
    }
    QStringList vanished;
    for (auto it = uploads.cbegin(); it != uploads.cend(); ++it) {
        if (gone(it->file, it->record))
            vanished << it.key();
    }
    QMutexLocker locker(&m_shared->mutex);
    for (const QString &key : qAsConst(vanished)) {
        const auto now = m_shared->entries.constFind(key);
        const Shared::Entry then = uploads.value(key);
        if (now == m_shared->entries.cend() || now->file != then.file || now->record.toMap() != then.record.toMap())
            continue;
        m_shared->change(key, Shared::Entry());
        dropped << key;
    }
    return dropped;
}

bool CompletionJournal::sync()
{
    if (!m_shared) {
        m_status = QSettings::AccessError;
        return false;
    }
    const bool written = m_shared->writeBeside();
    m_status = written ? QSettings::NoError : QSettings::AccessError;
    return written;
}
