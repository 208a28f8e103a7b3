#include "StagedFile.h"

#include "DigestingOutputStream.h"
#include "DiskSync.h"
#include "DownloadPlanning.h"
#include "DownloadRoot.h"
#include "ExclusiveRename.h"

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

#include <openssl/evp.h>

#include <memory>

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

// Opens the temporary file name inside folder for target's download; -1 with errno set when the system refuses.
int openTemp(const QString &target, int folder, const QByteArray &name, int flags)
{
    if (const int fault = injectedFault(StagedFile::Step::CreateTemp, target)) {
        errno = fault;
        return -1;
    }
    return ::openat(folder, name.constData(), flags, 0666);
}

// The errno of a call that just failed; a failure that set none still counts as one.
int lastError()
{
    return errno != 0 ? errno : EIO;
}

bool isFolder(int folder, const QByteArray &name)
{
    struct stat status
    {
    };
    return ::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

namespace OssDownload {

StagedFile::StagedFile(const QString &targetPath)
    : m_targetPath(targetPath)
    , m_folderPath(QFileInfo(targetPath).path())
{ }

StagedFile::StagedFile(const QString &targetPath, const DownloadRoot &root)
    : m_targetPath(targetPath)
    , m_folderPath(QFileInfo(targetPath).path())
    , m_root(&root)
{ }

StagedFile::~StagedFile()
{
    dropStream();
    if (!m_tempPath.isEmpty()
        && ::unlinkat(m_folder.get(), QFile::encodeName(QFileInfo(m_tempPath).fileName()).constData(), 0) != 0)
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

void StagedFile::setJudgedTarget(const FileIdentity &file, const QString &firstPath)
{
    m_judged = true;
    m_judgedTarget = file;
    m_firstPath = firstPath;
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

bool StagedFile::openFolder()
{
    if (m_folder.isValid())
        return true;
    int error = 0;
    if (m_root) {
        m_folder = m_root->openFolder(m_folderPath, false, &error);
    } else {
        m_folder = OwnedDescriptor(::open(nativePath(m_folderPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        error = m_folder.isValid() ? 0 : lastError();
    }
    if (!m_folder.isValid())
        fail("open_failed", error);
    return m_folder.isValid();
}

std::shared_ptr<std::iostream> StagedFile::open()
{
    runOpenHook(m_targetPath);
    dropStream();
    m_error = nullptr;
    m_errno = 0;
    if (!openFolder())
        return nullptr;

    if (m_tempPath.isEmpty()) {
        const QString name = TempPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces) + TempSuffix;
        // Exclusive: a file of that name that is already there belongs to someone else and is never reused.
        const int fd
            = openTemp(m_targetPath, m_folder.get(), QFile::encodeName(name), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
        if (fd < 0) {
            fail("open_failed", lastError());
            return nullptr;
        }
        ::close(fd);
        m_tempPath = m_folderPath + QLatin1Char('/') + name;
    }

    const int fd = openTemp(m_targetPath, m_folder.get(), QFile::encodeName(QFileInfo(m_tempPath).fileName()),
        O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        fail("open_failed", lastError());
        return nullptr;
    }
    m_stream = std::make_shared<DigestingOutputStream>(fd, streamFaults(m_targetPath));
    return m_stream;
}

QByteArray StagedFile::digestOf(const QString &name) const
{
    const OwnedDescriptor file(::openat(m_folder.get(), QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC));
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!file.isValid() || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return QByteArray();
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer.data(), size_t(buffer.size()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return QByteArray();
        if (count == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.constData(), size_t(count)) != 1)
            return QByteArray();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

StagedFile::Placement StagedFile::placement() const
{
    if (m_sameBytesPaths.isEmpty())
        return Placement { m_targetPath, m_judged, m_judgedTarget };
    // Only these few files of one name are read, and only when a name was taken. They lie beside the target, and are
    // looked at in the folder held, like the target itself. Each is taken as it was before it was read: one saved while
    // it was read, or after, is not the file that was found to hold the same bytes.
    const QByteArray digest = m_stream->sha256();
    for (const QString &path : m_sameBytesPaths) {
        if (digest.isEmpty() || QFileInfo(path).path() != m_folderPath)
            continue;
        const QString name = QFileInfo(path).fileName();
        const FileIdentity read = FileIdentity::ofName(m_folder.get(), QFile::encodeName(name).constData());
        if (read.exists() && digestOf(name) == digest)
            return Placement { path, true, read };
    }
    return Placement { m_targetPath, true, FileIdentity() };
}

bool StagedFile::commitTo(const Placement &placement, const QByteArray &tempName)
{
    if (const int fault = injectedFault(Step::Rename, m_targetPath)) {
        fail("replace_failed", fault);
        return false;
    }
    const int folder = m_folder.get();
    const QByteArray name = QFile::encodeName(QFileInfo(placement.path).fileName());
    int error = 0;
    if (placement.judged && !placement.expected.exists()) {
        error = ExclusiveRename::move(folder, tempName, folder, name);
    } else if (placement.judged && FileIdentity::ofName(folder, name.constData()) != placement.expected) {
        // Compared right before the rename: a file saved at the name meanwhile is another file, or has another size or
        // time. The system offers no rename that replaces a file only while it is the one looked at; this leaves the
        // instant between the look and the rename, instead of the whole transfer.
        error = EEXIST;
    } else if (::renameat(folder, tempName.constData(), folder, name.constData()) != 0) {
        // rename() replaces the target in one step: a reader sees the old file or the new one, never a part.
        error = lastError();
    }
    if (error == 0) {
        m_committedPath = placement.path;
        m_committedFile = FileIdentity::ofName(folder, name.constData());
        return true;
    }
    // A folder in the way is no photo: the download fails on it, as a rename onto it does, rather than go beside it.
    if (error == EEXIST && isFolder(folder, name))
        error = EISDIR;
    if (!placement.judged || error != EEXIST) {
        fail("replace_failed", error);
        return false;
    }
    return commitBeside(tempName);
}

bool StagedFile::commitBeside(const QByteArray &tempName)
{
    const QString first = m_firstPath.isEmpty() ? m_targetPath : m_firstPath;
    const int folder = m_folder.get();
    for (int number = 1; number <= maxNameNumber; ++number) {
        const QString path = number == 1 ? first : numberedPath(first, number);
        const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
        const int error = ExclusiveRename::move(folder, tempName, folder, name);
        if (error == 0) {
            m_committedPath = path;
            m_committedFile = FileIdentity::ofName(folder, name.constData());
            m_targetChanged = true;
            return true;
        }
        if (error != EEXIST) {
            fail("replace_failed", error);
            return false;
        }
    }
    fail("replace_failed", EEXIST);
    return false;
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
    const QByteArray tempName = QFile::encodeName(QFileInfo(m_tempPath).fileName());
    struct stat written
    {
    };
    if (::fstatat(m_folder.get(), tempName.constData(), &written, 0) != 0) {
        fail("size_mismatch", lastError());
        return false;
    }
    if (expectedBytes < 1 || static_cast<long long>(written.st_size) != expectedBytes) {
        fail("size_mismatch", 0);
        return false;
    }
    if (!commitTo(placement(), tempName))
        return false;
    m_tempPath.clear();
    // Until the folder entry is on the disk, a power cut could still bring back the earlier target or none.
    if (!runFlushHook(m_folderPath)) {
        fail("write_failed", 0);
        return false;
    }
    const int folderFault = injectedFault(Step::FolderFlush, m_targetPath);
    if (folderFault != 0 || !DiskSync::folderEntries(m_folder.get())) {
        fail("write_failed", folderFault != 0 ? folderFault : lastError());
        return false;
    }
    m_digest = m_stream->sha256();
    return true;
}

} // namespace OssDownload
