#include "FolderFault.h"

#include <cerrno>
#include <cstring>

bool FolderFault::concernsFolder(int error)
{
    switch (error) {
    case ENOENT: // the folder is gone, or a level of it could not be made
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case ENOTCONN: // a file-system process or network share that went away
    case ENXIO:
    case ENODEV:
    case ESTALE:
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
    case EHOSTDOWN:
    case EHOSTUNREACH:
        return true;
    default:
        return false;
    }
}

QString FolderFault::reason(int error)
{
    switch (error) {
    case ENOENT:
        return QStringLiteral("文件夹不存在");
    case ENOTDIR:
        return QStringLiteral("路径中有同名的文件，不是文件夹");
    case EACCES:
    case EPERM:
        return QStringLiteral("没有读写权限");
    case EROFS:
        return QStringLiteral("磁盘为只读");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("磁盘空间已满");
    case EIO:
        return QStringLiteral("磁盘读写出错");
    case ENOTCONN:
    case ENXIO:
    case ENODEV:
    case ESTALE:
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
    case EHOSTDOWN:
    case EHOSTUNREACH:
        return QStringLiteral("磁盘或网络共享已断开");
    case ENAMETOOLONG:
        return QStringLiteral("文件名太长");
    case EINVAL:
    case EILSEQ:
        return QStringLiteral("该磁盘不接受这个文件名");
    case EFBIG:
        return QStringLiteral("文件超过该磁盘允许的大小");
    case EISDIR:
        return QStringLiteral("已有同名的文件夹");
    case EEXIST:
        return QStringLiteral("已有同名的文件");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("打开的文件太多");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}
