#pragma once

#include <QString>

#include <cstdint>

struct stat;

// Tells, without reading it, whether the file under a name has changed: which file the name leads to (device and
// inode), its size and the time of its last change to the nanosecond. A file replaced by a rename is another file; one
// written in place changes its size or its time.
class FileIdentity
{
public:
    // The file path leads to now; all zero when there is none.
    static FileIdentity of(const QString &path);
    // The regular file path itself leads to, not through a symbolic link; all zero for anything else.
    static FileIdentity ofRegularFile(const QString &path);
    // The file open as fd; the one name leads to inside the folder open as folderFd, a link itself rather than what
    // it leads to. All zero when there is none.
    static FileIdentity ofDescriptor(int fd);
    static FileIdentity ofName(int folderFd, const char *name);
    // The file a status taken by stat or fstat describes.
    static FileIdentity ofStatus(const struct stat &status);

    bool operator==(const FileIdentity &other) const;
    bool operator!=(const FileIdentity &other) const { return !(*this == other); }
    // The very same file (device and inode), whatever was written to it since; never true for no file.
    bool sameFile(const FileIdentity &other) const;
    bool exists() const { return m_inode != 0; }

private:
    template <typename Status> static FileIdentity fromStatus(const Status &status);

    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
    std::int64_t m_size = 0;
    std::int64_t m_modifiedSeconds = 0;
    long m_modifiedNanoseconds = 0;
};
