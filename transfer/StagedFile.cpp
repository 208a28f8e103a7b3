#include "StagedFile.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

const QString TempPrefix = QStringLiteral(".retouch-download-");
const QString TempSuffix = QStringLiteral(".part");

struct OpenHook
{
    QMutex mutex;
    std::function<void(const QString &)> hook;
};

OpenHook &openHook()
{
    static OpenHook value;
    return value;
}

void runOpenHook(const QString &targetPath)
{
    std::function<void(const QString &)> hook;
    {
        OpenHook &state = openHook();
        QMutexLocker locker(&state.mutex);
        hook = state.hook;
    }
    if (hook)
        hook(targetPath);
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

void StagedFile::setOpenHookForTesting(std::function<void(const QString &targetPath)> hook)
{
    OpenHook &state = openHook();
    QMutexLocker locker(&state.mutex);
    state.hook = std::move(hook);
}

void StagedFile::dropStream()
{
    // close() marks the stream failed itself when the last bytes cannot be written.
    if (m_stream && m_stream->is_open())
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

    auto stream
        = std::make_shared<std::fstream>(nativePath(m_tempPath), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!stream->is_open()) {
        m_error = "open_failed";
        return nullptr;
    }
    m_stream = stream;
    return stream;
}

bool StagedFile::finish(const std::shared_ptr<std::iostream> &stream, long long expectedBytes)
{
    if (!m_stream || stream.get() != static_cast<std::iostream *>(m_stream.get()) || !m_stream->is_open()) {
        m_error = "open_failed";
        return false;
    }
    m_stream->flush();
    m_stream->close();
    if (m_stream->fail() || m_stream->bad()) {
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
    return true;
}

} // namespace OssDownload
