#include "StagedFile.h"

#include "DigestingOutputStream.h"
#include "DiskSync.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

const QString TempPrefix = QStringLiteral(".retouch-download-");
const QString TempSuffix = QStringLiteral(".part");
constexpr qint64 StaleAfterSeconds = 60 * 60;

struct TestHooks
{
    QMutex mutex;
    std::function<void(const QString &)> open;
    std::function<bool(const QString &)> flush;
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

// Puts the folder's entries on the disk, the one a rename just changed among them.
bool flushFolder(const QString &folder)
{
    return runFlushHook(folder) && DiskSync::folderEntries(folder);
}

std::string nativePath(const QString &path)
{
    return QFile::encodeName(path).toStdString();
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

    if (m_tempPath.isEmpty()) {
        const QString name = TempPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces) + TempSuffix;
        const QString path = QFileInfo(m_targetPath).path() + QLatin1Char('/') + name;
        // Exclusive: a file of that name that is already there belongs to someone else and is never reused.
        const int fd = ::open(nativePath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            m_error = "open_failed";
            return nullptr;
        }
        ::close(fd);
        m_tempPath = path;
    }

    const int fd = ::open(nativePath(m_tempPath).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        m_error = "open_failed";
        return nullptr;
    }
    m_stream = std::make_shared<DigestingOutputStream>(fd);
    return m_stream;
}

bool StagedFile::finish(const std::shared_ptr<std::iostream> &stream, long long expectedBytes)
{
    if (!m_stream || stream.get() != static_cast<std::iostream *>(m_stream.get()) || !m_stream->isOpen()) {
        m_error = "open_failed";
        return false;
    }
    if (!runFlushHook(m_tempPath)) {
        m_stream->close();
        m_error = "write_failed";
        return false;
    }
    if (!m_stream->commit()) {
        m_error = "write_failed";
        return false;
    }
    // An empty object is never a photo; it must not replace one that is already there.
    if (expectedBytes < 1 || QFileInfo(m_tempPath).size() != expectedBytes) {
        m_error = "size_mismatch";
        return false;
    }
    // rename() replaces an existing target in one step: a reader sees the old file or the new one, never a part.
    if (std::rename(nativePath(m_tempPath).c_str(), nativePath(m_targetPath).c_str()) != 0) {
        m_error = "replace_failed";
        return false;
    }
    m_tempPath.clear();
    // Until the folder entry is on the disk, a power cut could still bring back the earlier target or none.
    if (!flushFolder(QFileInfo(m_targetPath).path())) {
        m_error = "write_failed";
        return false;
    }
    m_digest = m_stream->sha256();
    return true;
}

} // namespace OssDownload
