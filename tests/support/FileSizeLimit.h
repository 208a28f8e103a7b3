#pragma once

#include <csignal>
#include <sys/resource.h>
#include <sys/types.h>

// A disk that takes no more bytes, for root as for anyone: while the object lives, the kernel refuses to let any
// file of this process grow beyond the given size (a write past it fails with EFBIG, as one on a full disk fails with
// ENOSPC), and the signal it would send with that refusal is ignored. Process-wide: hold it only while nothing else
// of the test writes files.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(off_t bytes);
    ~FileSizeLimit();

    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool ok() const { return m_ok; }

private:
    using SignalAction = struct sigaction;

    rlimit m_saved {};
    SignalAction m_savedAction {};
    bool m_saveValid = false;
    bool m_ok = false;
};
