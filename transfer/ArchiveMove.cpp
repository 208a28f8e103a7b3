#include "ArchiveMove.h"

#include "DiskSync.h"
#include "ExclusiveRename.h"
#include "PathComponent.h"
#include "UploadFile.h"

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

// Opens (creating it first when needed) the folder name inside parent; a link in its place is refused, so the
// path cannot be led out of the retouched-photo folder. A folder made is flushed into its parent, or a power cut
// could take it, and the file moved into it, back.
int openSubfolder(int parent, const QByteArray &name)
{
    const bool made = ::mkdirat(parent, name.constData(), 0777) == 0;
    if (!made && errno != EEXIST)
        return -1;
    if (made && !DiskSync::folderEntries(parent)) {
        ::unlinkat(parent, name.constData(), AT_REMOVEDIR);
        return -1;
    }
    return ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

QString ArchiveMove::archiveFolderName()
{
    return QStringLiteral("已上传");
}

bool ArchiveMove::move(const QString &folder, const QString &fileName, const QString &albumFolder,
    const QString &uploadId, const QByteArray &digest)
{
    if ((!albumFolder.isEmpty() && !isSinglePathComponent(albumFolder)) || !isSinglePathComponent(fileName)
        || digest.isEmpty())
        return false;
    // Only the content that was uploaded is archived; a file changed since is uploaded anew by a later batch.
    if (UploadFile(folder, fileName).sha256() != digest)
        return false;

    const Descriptor source(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (source.fd < 0)
        return false;
    const Descriptor archive(openSubfolder(source.fd, QFile::encodeName(archiveFolderName())));
    if (archive.fd < 0)
        return false;
    // An album without a folder name of its own archives into the archive folder itself.
    const Descriptor album(albumFolder.isEmpty() ? ::fcntl(archive.fd, F_DUPFD_CLOEXEC, 0)
                                                 : openSubfolder(archive.fd, QFile::encodeName(albumFolder)));
    if (album.fd < 0)
        return false;

    const QByteArray name = QFile::encodeName(fileName);
    int error = ExclusiveRename::move(source.fd, name, album.fd, name);
    if (error == EEXIST)
        error = ExclusiveRename::move(
            source.fd, name, album.fd, QFile::encodeName(uploadId + QLatin1Char('-') + fileName));
    // The file's journal record goes once the move is reported: until both folders are flushed, a power cut could
    // put the file back among those to upload, without the record that says it has been uploaded.
    return error == 0 && DiskSync::folderEntries(album.fd) && DiskSync::folderEntries(source.fd);
}
