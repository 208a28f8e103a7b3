#include "ExclusiveRename.h"

#include <QMutex>
#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Step = ExclusiveRename::Step;

struct Faults
{
    QMutex mutex;
    ExclusiveRename::FaultHook hook;
};

Faults &faults()
{
    static Faults value;
    return value;
}

// Runs one step: 0, or the errno it failed with.
template <typename SystemCall> int runStep(Step step, SystemCall call)
{
    ExclusiveRename::FaultHook hook;
    {
        Faults &all = faults();
        QMutexLocker locker(&all.mutex);
        hook = all.hook;
    }
    if (hook) {
        const int injected = hook(step);
        if (injected != 0)
            return injected;
    }
    return call() == 0 ? 0 : errno;
}

// The file system does not offer this way of moving a name (exFAT gives EINVAL for the exclusive rename and EPERM
// for a link; network shares and FAT give the others); the next way may work there.
bool notOffered(int error)
{
    return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == EPERM || error == EMLINK
        || error == ENOSYS;
}

int exclusiveRename(int fromFolder, const char *from, int toFolder, const char *to)
{
#if defined(__APPLE__)
    return ::renameatx_np(fromFolder, from, toFolder, to, RENAME_EXCL);
#elif defined(RENAME_NOREPLACE)
    return ::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE);
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Both names lead to one regular file that has more than one name. A file system that ignores letter case gives
// one entry under two spellings; its link count of 1 keeps it from being taken for a second name.
bool sameFileUnderBoth(int fromFolder, const char *from, int toFolder, const char *to)
{
    struct stat old;
    struct stat taken;
    if (::fstatat(fromFolder, from, &old, AT_SYMLINK_NOFOLLOW) != 0
        || ::fstatat(toFolder, to, &taken, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return S_ISREG(old.st_mode) && old.st_dev == taken.st_dev && old.st_ino == taken.st_ino && old.st_nlink > 1;
}

int removeOldName(int fromFolder, const char *from)
{
    return runStep(Step::RemoveOldName, [&]() { return ::unlinkat(fromFolder, from, 0); });
}

// Whether name inside folder still leads to the file expected there.
bool stillLeadsTo(int folder, const char *name, const FileIdentity &expected)
{
    if (runStep(Step::VerifyName, []() { return 0; }) != 0)
        return false;
    return FileIdentity::ofName(folder, name).sameFile(expected);
}

int moveOnce(int fromFolder, const char *from, int toFolder, const char *to, const FileIdentity &expected);

// A rename that took another file than the one meant (a save between the check and the rename) is undone, never
// replacing what now stands at the old name.
int checkRenamed(int fromFolder, const char *from, int toFolder, const char *to, const FileIdentity &expected)
{
    if (!expected.exists() || stillLeadsTo(toFolder, to, expected))
        return 0;
    if (moveOnce(toFolder, to, fromFolder, from, FileIdentity()) != 0)
        qWarning("A file renamed by mistake could not go back under its name; it stays in the archive");
    return ExclusiveRename::OtherFile;
}

int moveOnce(int fromFolder, const char *from, int toFolder, const char *to, const FileIdentity &expected)
{
    int error = runStep(Step::ExclusiveRename, [&]() { return exclusiveRename(fromFolder, from, toFolder, to); });
    if (error == 0)
        return checkRenamed(fromFolder, from, toFolder, to, expected);
    if (!notOffered(error))
        return error;

    error = runStep(Step::Link, [&]() { return ::linkat(fromFolder, from, toFolder, to, 0); });
    if (error == 0) {
        if (expected.exists() && !stillLeadsTo(fromFolder, from, expected)) {
            // The old name now holds another file, which keeps it. The new name goes again unless it holds the file
            // meant to move: then the archive keeps that one.
            if (!FileIdentity::ofName(toFolder, to).sameFile(expected))
                ::unlinkat(toFolder, to, 0);
            return ExclusiveRename::OtherFile;
        }
        error = removeOldName(fromFolder, from);
        // The file keeps one name: the new one goes again when the old one stays.
        if (error != 0)
            ::unlinkat(toFolder, to, 0);
        return error;
    }
    if (!notOffered(error))
        return error;

    // Neither way is offered. Only a file put at the new name between the check and the rename could be replaced;
    // such a file system offers no narrower way, and Qt's own file rename leaves the same window there.
    struct stat status;
    error = runStep(Step::CheckNewName, [&]() { return ::fstatat(toFolder, to, &status, AT_SYMLINK_NOFOLLOW); });
    if (error == 0)
        return EEXIST;
    if (error != ENOENT)
        return error;
    error = runStep(Step::Rename, [&]() { return ::renameat(fromFolder, from, toFolder, to); });
    if (error != 0)
        return error;
    return checkRenamed(fromFolder, from, toFolder, to, expected);
}

} // namespace

int ExclusiveRename::move(
    int fromFolder, const QByteArray &from, int toFolder, const QByteArray &to, const FileIdentity &expected)
{
    const int error = moveOnce(fromFolder, from.constData(), toFolder, to.constData(), expected);
    // A move through a new link that was killed before the old name went: only the old name is left to remove.
    if (error == EEXIST && sameFileUnderBoth(fromFolder, from.constData(), toFolder, to.constData()))
        return removeOldName(fromFolder, from.constData());
    return error;
}

void ExclusiveRename::setFaultHookForTesting(FaultHook hook)
{
    Faults &all = faults();
    QMutexLocker locker(&all.mutex);
    all.hook = std::move(hook);
}
