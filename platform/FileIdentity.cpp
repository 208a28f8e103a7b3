#include "FileIdentity.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

template <typename Status> FileIdentity FileIdentity::fromStatus(const Status &st)
{
    FileIdentity identity;
    identity.m_device = std::uint64_t(st.st_dev);
    identity.m_inode = std::uint64_t(st.st_ino);
    identity.m_size = std::int64_t(st.st_size);
#ifdef Q_OS_MACOS
    identity.m_modifiedSeconds = std::int64_t(st.st_mtimespec.tv_sec);
    identity.m_modifiedNanoseconds = st.st_mtimespec.tv_nsec;
#else
    identity.m_modifiedSeconds = std::int64_t(st.st_mtim.tv_sec);
    identity.m_modifiedNanoseconds = st.st_mtim.tv_nsec;
#endif
    return identity;
}

FileIdentity FileIdentity::of(const QString &path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return FileIdentity();
    return fromStatus(st);
}

FileIdentity FileIdentity::ofRegularFile(const QString &path)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return FileIdentity();
    return fromStatus(st);
}

FileIdentity FileIdentity::ofDescriptor(int fd)
{
    struct stat st
    {
    };
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return FileIdentity();
    return fromStatus(st);
}

FileIdentity FileIdentity::ofName(int folderFd, const char *name)
{
    struct stat st
    {
    };
    if (::fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return FileIdentity();
    return fromStatus(st);
}

FileIdentity FileIdentity::ofStatus(const struct stat &status)
{
    return fromStatus(status);
}

bool FileIdentity::operator==(const FileIdentity &other) const
{
    return m_device == other.m_device && m_inode == other.m_inode && m_size == other.m_size
        && m_modifiedSeconds == other.m_modifiedSeconds && m_modifiedNanoseconds == other.m_modifiedNanoseconds;
}

bool FileIdentity::sameFile(const FileIdentity &other) const
{
    return m_inode != 0 && m_device == other.m_device && m_inode == other.m_inode;
}
