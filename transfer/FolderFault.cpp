#include "FolderFault.h"

#include <cerrno>
#include <cstring>

namespace {

// Whom an error concerns: one file, one folder (gone, in the way, not allowed), or every file of the drive or
// share alike (full, read-only, gone away, not answering), or of the process (no file can be opened).
enum class Scope
{
    File,
    Folder,
    Volume
};

struct KnownError
{
    int error;
    Scope scope;
    const char *reason;
};

const KnownError knownErrors[] = {
    { ENOENT, Scope::Folder, "文件夹不存在" },
    { ENOTDIR, Scope::Folder, "路径中有同名的文件，不是文件夹" },
    { EACCES, Scope::Folder, "没有读写权限" },
    { EPERM, Scope::Folder, "没有读写权限" },
    { EROFS, Scope::Volume, "磁盘为只读" },
    { ENOSPC, Scope::Volume, "磁盘空间已满" },
    { EDQUOT, Scope::Volume, "磁盘空间已满" },
    { EIO, Scope::Volume, "磁盘读写出错" },
    { ENOTCONN, Scope::Volume, "磁盘或网络共享已断开" },
    { ENXIO, Scope::Volume, "磁盘或网络共享已断开" },
    { ENODEV, Scope::Volume, "磁盘或网络共享已断开" },
    { ESTALE, Scope::Volume, "磁盘或网络共享已断开" },
#ifdef ENOMEDIUM
    { ENOMEDIUM, Scope::Volume, "磁盘或网络共享已断开" },
#endif
    { ECONNABORTED, Scope::Volume, "磁盘或网络共享已断开" }, // a write under way when a FUSE drive went away
    { EHOSTDOWN, Scope::Volume, "磁盘或网络共享已断开" },
    { EHOSTUNREACH, Scope::Volume, "磁盘或网络共享已断开" },
    // A network share that stops answering, or whose server or network went away.
    { ETIMEDOUT, Scope::Volume, "网络共享没有响应" },
    { ENETDOWN, Scope::Volume, "磁盘或网络共享已断开" },
    { ENETUNREACH, Scope::Volume, "磁盘或网络共享已断开" },
    { ENETRESET, Scope::Volume, "磁盘或网络共享已断开" },
    { ECONNRESET, Scope::Volume, "磁盘或网络共享已断开" },
#ifdef EREMOTEIO
    { EREMOTEIO, Scope::Volume, "网络共享读写出错" },
#endif
#ifdef ENOLINK
    { ENOLINK, Scope::Volume, "磁盘或网络共享已断开" },
#endif
#ifdef EAUTH
    { EAUTH, Scope::Volume, "网络共享需要重新登录" },
#endif
#ifdef ENEEDAUTH
    { ENEEDAUTH, Scope::Volume, "网络共享需要重新登录" },
#endif
    // A symbolic link where a folder should be, which the program does not follow.
    { ELOOP, Scope::Folder, "路径中有链接，不是文件夹" },
    { ENAMETOOLONG, Scope::File, "文件名太长" },
    { EINVAL, Scope::File, "该磁盘不接受这个文件名" },
    { EILSEQ, Scope::File, "该磁盘不接受这个文件名" },
    { EFBIG, Scope::File, "文件超过该磁盘允许的大小" },
    { EISDIR, Scope::File, "已有同名的文件夹" },
    { EEXIST, Scope::File, "已有同名的文件" },
    { EBUSY, Scope::File, "文件正被其他程序使用" },
    { ETXTBSY, Scope::File, "文件正被其他程序使用" },
    // The whole process's, not the file's: every file fails alike until some are closed.
    { EMFILE, Scope::Volume, "打开的文件太多" },
    { ENFILE, Scope::Volume, "打开的文件太多" },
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
    return known && known->scope != Scope::File;
}

bool FolderFault::concernsVolume(int error)
{
    const KnownError *known = find(error);
    return known && known->scope == Scope::Volume;
}

bool FolderFault::refusesName(int error)
{
    return error == EINVAL || error == ENAMETOOLONG || error == EILSEQ;
}

QString FolderFault::reason(int error)
{
    const KnownError *known = find(error);
    return known ? QString::fromUtf8(known->reason) : QString::fromLocal8Bit(std::strerror(error));
}
