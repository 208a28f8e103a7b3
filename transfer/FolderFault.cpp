#include "FolderFault.h"

#include <cerrno>
#include <cstring>

namespace {

struct KnownError
{
    int error;
    // The folder itself cannot take or give files: it is gone or cannot be made, the disk is full or read-only, or
    // the drive, share or file-system process behind it went away.
    bool concernsFolder;
    const char *reason;
};

const KnownError knownErrors[] = {
    { ENOENT, true, "文件夹不存在" },
    { ENOTDIR, true, "路径中有同名的文件，不是文件夹" },
    { EACCES, true, "没有读写权限" },
    { EPERM, true, "没有读写权限" },
    { EROFS, true, "磁盘为只读" },
    { ENOSPC, true, "磁盘空间已满" },
    { EDQUOT, true, "磁盘空间已满" },
    { EIO, true, "磁盘读写出错" },
    { ENOTCONN, true, "磁盘或网络共享已断开" },
    { ENXIO, true, "磁盘或网络共享已断开" },
    { ENODEV, true, "磁盘或网络共享已断开" },
    { ESTALE, true, "磁盘或网络共享已断开" },
#ifdef ENOMEDIUM
    { ENOMEDIUM, true, "磁盘或网络共享已断开" },
#endif
    { ECONNABORTED, true, "磁盘或网络共享已断开" }, // a write under way when a FUSE drive went away
    { EHOSTDOWN, true, "磁盘或网络共享已断开" },
    { EHOSTUNREACH, true, "磁盘或网络共享已断开" },
    { ENAMETOOLONG, false, "文件名太长" },
    { EINVAL, false, "该磁盘不接受这个文件名" },
    { EILSEQ, false, "该磁盘不接受这个文件名" },
    { EFBIG, false, "文件超过该磁盘允许的大小" },
    { EISDIR, false, "已有同名的文件夹" },
    { EEXIST, false, "已有同名的文件" },
    { EMFILE, false, "打开的文件太多" },
    { ENFILE, false, "打开的文件太多" },
};

const KnownError *find(int error)
{
    for (const KnownError &known : knownErrors) {
        if (known.error == error)
            return &known;
    }
    return nullptr;
}

} // namespace

bool FolderFault::concernsFolder(int error)
{
    const KnownError *known = find(error);
    return known && known->concernsFolder;
}

QString FolderFault::reason(int error)
{
    const KnownError *known = find(error);
    return known ? QString::fromUtf8(known->reason) : QString::fromLocal8Bit(std::strerror(error));
}
