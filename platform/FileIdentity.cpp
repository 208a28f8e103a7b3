#include "FileIdentity.h"

#include <QFile>

#include <sys/stat.h>

FileIdentity FileIdentity::of(const QString &path)
{
    FileIdentity identity;
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return identity;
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

bool FileIdentity::operator==(const FileIdentity &other) const
{
    return m_device == other.m_device && m_inode == other.m_inode && m_size == other.m_size
        && m_modifiedSeconds == other.m_modifiedSeconds && m_modifiedNanoseconds == other.m_modifiedNanoseconds;
}
