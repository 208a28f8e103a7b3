#include "StagedFile.h"

#include "DigestingOutputStream.h"
#include "DiskSync.h"
#include "OssCompletion.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

const QString TempPrefix = QStringLiteral(".retouch-download-");
const QString TempSuffix = QStringLiteral(".part");
constexpr qint64 StaleAfterSeconds = 60 * 60;

using OssDownload::StagedFile;
using FaultHook = std::function<int(StagedFile::Step, const QString &)>;

struct TestHooks
{
    QMutex mutex;
    std::function<void(const QString &)> open;
    std::function<bool(const QString &)> flush;
    FaultHook fault;
};

TestHooks &testHooks()
{
    static TestHooks value;
    return value;
}

void runOpenHook(const QString &targetPath)
{
    std::function<void(const QString &)> hook;
    {
        TestHooks &hooks = testHooks();
        QMutexLocker locker(&hooks.mutex);
        hook = hooks.open;
    }
    if (hook)
        hook(targetPath);
}

bool runFlushHook(const QString &path)
{
    std::function<bool(const QString &)> hook;
    {
        TestHooks &hooks = testHooks();
        QMutexLocker locker(&hooks.mutex);
        hook = hooks.flush;
    }
    return !hook || hook(path);
}

FaultHook faultHook()
{
    TestHooks &hooks = testHooks();
    QMutexLocker locker(&hooks.mutex);
    return hooks.fault;
}

// The errno a test has step fail with for target, or 0.
int injectedFault(StagedFile::Step step, const QString &target)
{
    const FaultHook hook = faultHook();
    return hook ? hook(step, target) : 0;
}

// The test's faults for the steps the stream takes itself; none when no test asks for any.
DigestingOutputStream::FaultForTesting streamFaults(const QString &target)
{
    const FaultHook hook = faultHook();
    if (!hook)
        return nullptr;
    return [hook, target](DigestingOutputStream::Operation operation) {
        switch (operation) {
        case DigestingOutputStream::Operation::Write:
            return hook(StagedFile::Step::Write, target);
        case DigestingOutputStream::Operation::DataFlush:
            return hook(StagedFile::Step::DataFlush, target);
        case DigestingOutputStream::Operation::Close:
            return hook(StagedFile::Step::Close, target);
        }
        return 0;
    };
}

std::string nativePath(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

// Opens the temporary file at path for target's download; -1 with errno set when the system refuses.
int openTemp(const QString &target, const QString &path, int flags)
{
    if (const int fault = injectedFault(StagedFile::Step::CreateTemp, target)) {
        errno = fault;
        return -1;
    }
    return ::open(nativePath(path).c_str(), flags, 0666);
}

} // namespace

namespace OssDownload {

StagedFile::StagedFile(const QString &targetPath)
    : m_targetPath(targetPath)
{ }

StagedFile::~StagedFile()
{
    dropStream();
    if (!m_tempPath.isEmpty() && ::unlink(nativePath(m_tempPath).c_str()) != 0)
        qWarning("Could not remove OSS download temporary file");
}

int StagedFile::removeStale(const QString &folder)
{
    const QDateTime staleBefore = QDateTime::currentDateTimeUtc().addSecs(-StaleAfterSeconds);
    QDir dir(folder);
    int removed = 0;
    const QFileInfoList candidates = dir.entryInfoList(
        { TempPrefix + QLatin1Char('*') + TempSuffix }, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo &info : candidates) {
        if (info.lastModified().toUTC() < staleBefore && dir.remove(info.fileName()))
            ++removed;
    }
    return removed;
}

void StagedFile::setOpenHookForTesting(std::function<void(const QString &targetPath)> hook)
{
    TestHooks &hooks = testHooks();
    QMutexLocker locker(&hooks.mutex);
    hooks.open = std::move(hook);
}

void StagedFile::setFlushHookForTesting(std::function<bool(const QString &path)> hook)
{
    TestHooks &hooks = testHooks();
    QMutexLocker locker(&hooks.mutex);
    hooks.flush = std::move(hook);
}

void StagedFile::setFaultHookForTesting(std::function<int(Step step, const QString &targetPath)> hook)
{
    TestHooks &hooks = testHooks();
    QMutexLocker locker(&hooks.mutex);
    hooks.fault = std::move(hook);
}

int StagedFile::errorNumber() const
{
    if (m_error || !m_stream)
        return m_errno;
    return m_stream->errorNumber();
}

void StagedFile::fail(const char *error, int errorNumber)
{
    m_error = error;
    m_errno = errorNumber;
}

void StagedFile::dropStream()
{
    if (m_stream)
        m_stream->close();
    m_stream.reset();
}

std::shared_ptr<std::iostream> StagedFile::open()
{
    runOpenHook(m_targetPath);
    dropStream();
    m_error = nullptr;
    m_errno = 0;

    if (m_tempPath.isEmpty()) {
        const QString name = TempPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces) + TempSuffix;
        const QString path = QFileInfo(m_targetPath).path() + QLatin1Char('/') + name;
        // Exclusive: a file of that name that is already there belongs to someone else and is never reused.
        const int fd = openTemp(m_targetPath, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
        if (fd < 0) {
            fail("open_failed", errno);
            return nullptr;
        }
        ::close(fd);
        m_tempPath = path;
    }

    const int fd = openTemp(m_targetPath, m_tempPath, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        fail("open_failed", errno);
        return nullptr;
    }
    m_stream = std::make_shared<DigestingOutputStream>(fd, streamFaults(m_targetPath));
    return m_stream;
}

QString StagedFile::commitPath() const
{
    if (m_sameBytesPaths.isEmpty())
        return m_targetPath;
    // Only these few files of one name are read, and only when a name was taken.
    const QByteArray digest = m_stream->sha256();
    for (const QString &path : m_sameBytesPaths) {
        if (!digest.isEmpty() && OssDownload::fileDigest(path) == digest)
            return path;
    }
    struct stat there
    {
    };
    return ::lstat(nativePath(m_targetPath).c_str(), &there) == 0 ? QString() : m_targetPath;
}

bool StagedFile::finish(const std::shared_ptr<std::iostream> &stream, long long expectedBytes)
{
    if (!m_stream || stream.get() != static_cast<std::iostream *>(m_stream.get()) || !m_stream->isOpen()) {
        fail("open_failed", 0);
        return false;
    }
    if (!runFlushHook(m_tempPath)) {
        m_stream->close();
        fail("write_failed", 0);
        return false;
    }
    if (!m_stream->commit()) {
        fail("write_failed", m_stream->errorNumber());
        return false;
    }
    // An empty object is never a photo; it must not replace one that is already there. A file that cannot be looked
    // at (a share that went away after the data was flushed) keeps the system's reason: the folder failed, not the
    // data.
    struct stat written
    {
    };
    if (::stat(nativePath(m_tempPath).c_str(), &written) != 0) {
        fail("size_mismatch", errno);
        return false;
    }
    if (expectedBytes < 1 || static_cast<long long>(written.st_size) != expectedBytes) {
        fail("size_mismatch", 0);
        return false;
    }
    const QString target = commitPath();
    if (target.isEmpty()) {
        // Taken since the name was chosen: the file there is someone else's, and a later round chooses again.
        fail("replace_failed", EEXIST);
        return false;
    }
    // rename() replaces an existing target in one step: a reader sees the old file or the new one, never a part.
    const int renameFault = injectedFault(Step::Rename, m_targetPath);
    if (renameFault != 0 || std::rename(nativePath(m_tempPath).c_str(), nativePath(target).c_str()) != 0) {
        fail("replace_failed", renameFault != 0 ? renameFault : errno);
        return false;
    }
    m_tempPath.clear();
    m_committedPath = target;
    // Until the folder entry is on the disk, a power cut could still bring back the earlier target or none.
    const QString folder = QFileInfo(m_targetPath).path();
    if (!runFlushHook(folder)) {
        fail("write_failed", 0);
        return false;
    }
    const int folderFault = injectedFault(Step::FolderFlush, m_targetPath);
    if (folderFault != 0 || !DiskSync::folderEntries(folder)) {
        fail("write_failed", folderFault != 0 ? folderFault : errno);
        return false;
    }
    m_digest = m_stream->sha256();
    return true;
}

} // namespace OssDownload
