#pragma once

#include <QString>

#include <cstdint>

// Tells, without reading it, whether the file under a name has changed: which file the name leads to (device and
// inode), its size and the time of its last change to the nanosecond. A file replaced by a rename is another file; one
// written in place changes its size or its time.
class FileIdentity
{
public:
    // The file path leads to now; all zero when there is none.
    static FileIdentity of(const QString &path);

    bool operator==(const FileIdentity &other) const;
    bool operator!=(const FileIdentity &other) const { return !(*this == other); }

private:
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
    std::int64_t m_size = 0;
    std::int64_t m_modifiedSeconds = 0;
    long m_modifiedNanoseconds = 0;
};
