#include "ArchiveMove.h"

#include "DiskSync.h"
#include "ExclusiveRename.h"
#include "FolderFault.h"
#include "PathComponent.h"
#include "UploadFile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes a descriptor however the move ends.
class Descriptor
{
public:
    explicit Descriptor(int fd)
        : fd(fd)
    { }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    const int fd;
};

// The errno of a call that just failed; a failure that set none still counts as one.
int lastError()
{
    return errno != 0 ? errno : EIO;
}

// Opens (creating it first when needed) the folder name inside parent; a link in its place is refused, so the
// path cannot be led out of the retouched-photo folder. A folder made is flushed into its parent, or a power cut
// could take it, and the file moved into it, back. -1 with error set when it cannot be opened.
int openSubfolder(int parent, const QByteArray &name, int &error)
{
    const bool made = ::mkdirat(parent, name.constData(), 0777) == 0;
    if (!made && errno != EEXIST) {
        error = lastError();
        return -1;
    }
    if (made && !DiskSync::folderEntries(parent)) {
        error = lastError();
        ::unlinkat(parent, name.constData(), AT_REMOVEDIR);
        return -1;
    }
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        error = lastError();
    return fd;
}

ArchiveMove::Result failure(int error, const QString &failedFolder = QString())
{
    ArchiveMove::Result result;
    result.error = error;
    result.failedFolder = failedFolder;
    return result;
}

// Whether the archive already holds the uploaded content under that name: a move cut short after its new link (on a
// network share, whose numbering of files does not tell that two names lead to one file).
bool holdsContent(const QString &albumPath, const QString &name, const QByteArray &digest)
{
    return UploadFile(albumPath, name).sha256() == digest;
}

// The archive holds the file already: only its old name is left to remove, and only while it still leads to the
// file whose content was checked.
int removeMovedName(int source, const QByteArray &name, const FileIdentity &checked)
{
    if (!FileIdentity::ofName(source, name.constData()).sameFile(checked))
        return ExclusiveRename::OtherFile;
    return ::unlinkat(source, name.constData(), 0) == 0 ? 0 : lastError();
}

} // namespace

QString ArchiveMove::archiveFolderName()
{
    return QStringLiteral("已上传");
}

QString ArchiveMove::archiveFolder(const QString &folder, const QString &albumFolder)
{
    const QString archive = QDir(folder).filePath(archiveFolderName());
    return albumFolder.isEmpty() ? archive : archive + QLatin1Char('/') + albumFolder;
}

ArchiveMove::Result ArchiveMove::move(const QString &folder, const QString &fileName, const QString &albumFolder,
    const QString &uploadId, const QByteArray &digest, const FileIdentity &readAs)
{
    if ((!albumFolder.isEmpty() && !isSinglePathComponent(albumFolder)) || !isSinglePathComponent(fileName)
        || digest.isEmpty())
        return failure(EINVAL);
    // A folder that is gone or cannot be read is told apart from a file that cannot be.
    const Descriptor source(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (source.fd < 0)
        return failure(lastError(), folder);
    // Only the content that was uploaded is archived, and only the file whose content was checked is moved: a file
    // changed since (in content, size or time) is uploaded anew by a later batch. A file that cannot be read because
    // its drive or share failed is the folder's fault, not a change. The file is let go before it is moved: a network
    // share's file system refuses to remove, or hides, a name whose file is still open.
    {
        const UploadFile file(folder, fileName);
        const bool same = file.isOpen() && file.sha256() == digest && file.identity() == readAs;
        if (!same && FolderFault::concernsVolume(file.error()))
            return failure(file.error(), folder);
        if (!same) {
            Result changed;
            changed.contentChanged = true;
            return changed;
        }
    }

    int error = 0;
    const QString archivePath = QDir(folder).filePath(archiveFolderName());
    const Descriptor archive(openSubfolder(source.fd, QFile::encodeName(archiveFolderName()), error));
    if (archive.fd < 0)
        return failure(error, archivePath);
    // An album without a folder name of its own archives into the archive folder itself.
    const QString albumPath = archiveFolder(folder, albumFolder);
    const Descriptor album(albumFolder.isEmpty() ? ::fcntl(archive.fd, F_DUPFD_CLOEXEC, 0)
                                                 : openSubfolder(archive.fd, QFile::encodeName(albumFolder), error));
    if (album.fd < 0)
        return failure(error != 0 ? error : lastError(), albumPath);

    const QByteArray name = QFile::encodeName(fileName);
    const QString renamed = uploadId + QLatin1Char('-') + fileName;
    error = ExclusiveRename::move(source.fd, name, album.fd, name, readAs);
    if (error == EEXIST && holdsContent(albumPath, fileName, digest))
        error = removeMovedName(source.fd, name, readAs);
    if (error == EEXIST)
        error = ExclusiveRename::move(source.fd, name, album.fd, QFile::encodeName(renamed), readAs);
    if (error == EEXIST && holdsContent(albumPath, renamed, digest))
        error = removeMovedName(source.fd, name, readAs);
    if (error == ExclusiveRename::OtherFile) {
        Result changed;
        changed.contentChanged = true;
        return changed;
    }
    // A full or read-only disk, a drive or share gone: every file of this folder would fail alike.
    if (error != 0)
        return failure(error, FolderFault::concernsVolume(error) ? albumPath : QString());
    // The file's journal record goes once the move is reported: until both folders are flushed, a power cut could
    // put the file back among those to upload, without the record that says it has been uploaded.
    if (!DiskSync::folderEntries(album.fd) || !DiskSync::folderEntries(source.fd))
        return failure(lastError(), albumPath);
    return Result();
}
