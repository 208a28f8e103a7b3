#include "ExclusiveRename.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int ExclusiveRename::move(int fromFolder, const QByteArray &from, int toFolder, const QByteArray &to)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(fromFolder, from.constData(), toFolder, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only a file system that does not offer the flag falls through to the link below.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    // A new link is never made over an existing name; the old name goes once the new one exists.
    if (::linkat(fromFolder, from.constData(), toFolder, to.constData(), 0) != 0)
        return errno;
    if (::unlinkat(fromFolder, from.constData(), 0) != 0) {
        const int error = errno;
        ::unlinkat(toFolder, to.constData(), 0);
        return error;
    }
    return 0;
}
