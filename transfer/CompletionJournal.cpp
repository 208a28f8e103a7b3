#include "CompletionJournal.h"

#include "ComSig.h"
#include "Diagnostics.h"
#include "Globals.h"
#include "SettingsStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString JournalSuffix = QStringLiteral(".transfers.ini");
const QString KeptCopyInfix = QStringLiteral(".damaged-");
const QByteArray DownloadHeader = QByteArrayLiteral("[download]");
const QByteArray UploadHeader = QByteArrayLiteral("[upload]");
const QString DownloadGroup = QStringLiteral("download");
const QString UploadGroup = QStringLiteral("upload");
constexpr int DigestBytes = 32;
constexpr int MaxKeptCopiesPerSecond = 1000;

// The record the write test adds to a copy of the journal; real keys are SHA-256 digests, never all zeros.
const QString ProbeKey = QStringLiteral("download/") + QString(64, QLatin1Char('0'));

enum class Finding
{
    Records, // no file, an empty one, or nothing but records: usable as it is
    Unreadable, // cannot be read or judged now (no access, a folder in its place, no room for a copy)
    Damaged, // read, but not as records
};

// Whether bytes are what the settings class writes for a journal: the groups [download] and [upload] with one
// record per line, each a map holding a 32-byte digest, and nothing else. The settings class itself reads them, from
// a private copy, so that neither the journal nor a settings object open on it (the other batch's) takes part.
Finding judge(const QString &path, const QByteArray &bytes, int *records = nullptr)
{
    int recordLines = 0;
    for (const QByteArray &line : bytes.split('\n')) {
        const QByteArray text = line.trimmed();
        if (text.startsWith('[')) {
            if (text != DownloadHeader && text != UploadHeader)
                return Finding::Damaged;
        } else if (!text.isEmpty()) {
            ++recordLines;
        }
    }
    if (records)
        *records = recordLines;
    if (recordLines == 0)
        return Finding::Records;

    QTemporaryFile copy(path + QStringLiteral(".check"));
    if (!copy.open() || copy.write(bytes) != bytes.size() || !copy.flush())
        return Finding::Unreadable;
    QSettings settings(copy.fileName(), QSettings::IniFormat);
    const QStringList keys = settings.allKeys();
    // The settings class passes over what it cannot use (a comment, a repeated key, a line swallowed by an open
    // quotation mark), so every line has to have become a key of its own.
    if (settings.status() != QSettings::NoError || keys.size() != recordLines)
        return Finding::Damaged;
    for (const QString &key : keys) {
        const QString group = key.section(QLatin1Char('/'), 0, 0);
        const QString name = key.section(QLatin1Char('/'), 1);
        if ((group != DownloadGroup && group != UploadGroup) || name.isEmpty() || name.contains(QLatin1Char('/')))
            return Finding::Damaged;
        // A record cut short reads as text, or as an empty map when the cut falls after a ")" inside it.
        const QVariant value = settings.value(key);
        if (value.userType() != QMetaType::QVariantMap
            || CompletionRecord(value.toMap()).digest().size() != DigestBytes)
            return Finding::Damaged;
    }
    return Finding::Records;
}

Finding inspect(const QString &path, QByteArray &bytes)
{
    // Missing means new, told by the open itself: the other batch may create the file a moment later.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Finding::Records : Finding::Unreadable;
    QFile file;
    const bool opened = file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
    if (opened)
        bytes = file.readAll();
    const bool read = opened && file.error() == QFileDevice::NoError;
    file.close();
    ::close(fd);
    return read ? judge(path, bytes) : Finding::Unreadable;
}

bool writeWhole(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= written;
    }
    return true;
}

// A new file beside the journal, readable by the user only, on the disk for good before the journal is replaced.
// Its name carries the time, and a number when that name is taken, so that no copy ever replaces an earlier one.
QString writeKeptCopy(const QString &path, const QByteArray &bytes)
{
    const QString stem
        = path + KeptCopyInfix + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int number = 1; number <= MaxKeptCopiesPerSecond; ++number) {
        const QString name = number == 1 ? stem : stem + QLatin1Char('-') + QString::number(number);
        const QByteArray encoded = QFile::encodeName(name);
        const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return QString();
        const bool written = writeWhole(fd, bytes) && ::fsync(fd) == 0;
        if (::close(fd) != 0 || !written) {
            ::unlink(encoded.constData());
            return QString();
        }
        return name;
    }
    return QString();
}

// A key as the settings class writes it into an INI file.
QByteArray iniKey(const QString &key)
{
    QByteArray result;
    for (const QChar c : key) {
        const ushort ch = c.unicode();
        if (ch == '/')
            result += '\\';
        else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'
            || ch == '-' || ch == '.')
            result += char(ch);
        else if (ch <= 0xff)
            result += '%' + QByteArray::number(ch, 16).toUpper().rightJustified(2, '0');
        else
            result += "%U" + QByteArray::number(ch, 16).toUpper().rightJustified(4, '0');
    }
    return result;
}

void syncFolderOf(const QString &path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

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
    m_keptCopy.clear();
    if (m_fileName.isEmpty() || !keepAsideIfDamaged() || !ensureFile())
        return false;
    // The settings object read the journal when it was made: perhaps a damaged one since replaced, and with the
    // error status that reading left.
    createSettings();
    return sync() && proveWritable();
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
    m_changedKey = key;
    m_changeRemoves = record.isEmpty();
}

bool CompletionJournal::sync()
{
    // The file may have been deleted since it was opened; recreate it privately before the settings class
    // would create it with the default permissions.
    ensureFile();
    m_settings->sync();
    const bool written = m_settings->status() == QSettings::NoError && fileHoldsWhatWasWritten();
    m_changedKey.clear();
    return written;
}

// The settings class replaces the file with whatever part of the new content the disk took: on a full disk it reports
// no error for a journal cut short or emptied, and a record lost would count as saved. What it writes always ends with
// a line break and holds the record just written, and no longer the one just removed. The other batch may write the
// file meanwhile, but it rereads the file first and so keeps the change made here as it is. (A removal cut down to an
// empty file cannot be told from the removal of the last record: both batches' changes may have been written by
// either, so the other records may have gone legitimately.)
bool CompletionJournal::fileHoldsWhatWasWritten() const
{
    QFile file(m_fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError || (!bytes.isEmpty() && !bytes.endsWith('\n')))
        return false;
    return m_changedKey.isEmpty() || holdsChangedKey(bytes) != m_changeRemoves;
}

bool CompletionJournal::holdsChangedKey(const QByteArray &bytes) const
{
    const int slash = m_changedKey.indexOf(QLatin1Char('/'));
    const QByteArray group = '[' + (slash < 0 ? QByteArray("General") : iniKey(m_changedKey.left(slash))) + ']';
    const QByteArray name = iniKey(m_changedKey.mid(slash + 1)) + '=';
    bool inGroup = false;
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.startsWith('['))
            inGroup = line.trimmed() == group;
        else if (inGroup && line.startsWith(name))
            return true;
    }
    return false;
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

// The next write would replace a damaged journal with whatever the settings class made of it, and what it held would
// be gone for good; so it is kept as it is, under a name of its own, and an empty journal takes its place.
bool CompletionJournal::keepAsideIfDamaged()
{
    QByteArray bytes;
    Finding finding = inspect(m_fileName, bytes);
    if (finding != Finding::Damaged)
        return finding == Finding::Records;

    // Every write of a settings object takes this lock, the other batch's too. Holding it, the journal is judged
    // again: one that the other batch has replaced meanwhile is neither kept nor lost, and the same damage is kept
    // once. Nothing here may use a settings object on the journal: a writer waits for this lock while it holds the
    // journal's settings mutex.
    QLockFile lock(m_fileName + QStringLiteral(".lock"));
    if (!lock.lock())
        return false;
    finding = inspect(m_fileName, bytes);
    if (finding != Finding::Damaged)
        return finding == Finding::Records;
    const QString kept = writeKeptCopy(m_fileName, bytes);
    if (kept.isEmpty())
        return false;
    m_keptCopy = kept;
    if (!QFile::remove(m_fileName) || !ensureFile())
        return false;
    syncFolderOf(m_fileName);
    return true;
}

// A sync with nothing to write succeeds on a read-only folder or a full disk, so a copy of the journal beside it takes
// one more record the way records are written, and what reached the disk is read back. A copy, not the journal: the
// settings class reports a write as done even when the disk refused its last bytes, the file then cut short, and on
// the journal that would lose the very records it keeps.
bool CompletionJournal::proveWritable() const
{
    // The settings class also opens the journal itself for writing before it writes.
    QFile journal(m_fileName);
    if (!journal.open(QIODevice::ReadWrite))
        return false;
    const QByteArray bytes = journal.readAll();
    journal.close();
    int records = 0;
    if (judge(m_fileName, bytes, &records) != Finding::Records)
        return false;

    QTemporaryFile copy(m_fileName + QStringLiteral(".probe"));
    if (!copy.open() || copy.write(bytes) != bytes.size() || !copy.flush())
        return false;
    {
        CompletionJournal probe(copy.fileName());
        probe.setRecord(ProbeKey, CompletionRecord::download(QByteArray(DigestBytes, '\0')));
        if (!probe.sync())
            return false;
    }
    QFile written(copy.fileName());
    if (!written.open(QIODevice::ReadOnly))
        return false;
    int writtenRecords = 0;
    return judge(m_fileName, written.readAll(), &writtenRecords) == Finding::Records && writtenRecords == records + 1;
}
