#pragma once

#include "FileIdentity.h"

#include <QByteArray>

#include <functional>

// Moves a name from one folder to another without ever replacing a file at the new name, on every file system the
// retouched-photo folder may live on. It takes the first way the file system offers:
//  1. an exclusive rename (Linux renameat2 with RENAME_NOREPLACE, macOS renameatx_np with RENAME_EXCL);
//  2. else a new link, which never replaces a name either, and the removal of the old name after it;
//  3. else (exFAT and FAT drives, many network shares offer neither) a check that the new name is free, then a plain
//     rename, as Qt's own file rename does there. On a volume whose names ignore letter case the check finds a name
//     that differs only in case, so no way replaces such a file either.
// A process killed between the new link and the removal leaves the file under both names; a later move of the same
// name to the same new name finishes it by removing the old name only.
// Given the file meant to move, the move also checks that the name still led to it: before the old name goes (link
// way) and right after a rename. A name given meanwhile to another file (an editor that saves by writing a new file
// and renaming it over the old name) keeps that file: a file renamed by mistake goes back under its name, and a new
// link to it goes again.
class ExclusiveRename
{
public:
    // The system steps a move may take, in the order above.
    enum class Step
    {
        ExclusiveRename,
        Link,
        RemoveOldName,
        CheckNewName,
        Rename,
        // The check that a name still leads to the file meant to move.
        VerifyName
    };

    // The name no longer led to the file meant to move: nothing of that other file was moved for good.
    static constexpr int OtherFile = -1;

    // Both folders given as open descriptors. 0, or the errno of the failure: EEXIST when the new name is taken by
    // another file; OtherFile when expected (the file meant to move; none: no check) is no longer under the name.
    static int move(int fromFolder, const QByteArray &from, int toFolder, const QByteArray &to,
        const FileIdentity &expected = FileIdentity());

    // Called before each step with that step; a hook that returns an errno makes the step fail with it without
    // calling the system, 0 lets it run. Lets a test give any file system's answers, such as exFAT's (EINVAL for
    // the exclusive rename, EPERM for the link), or a read-only or full disk's. An empty hook removes it.
    using FaultHook = std::function<int(Step step)>;
    static void setFaultHookForTesting(FaultHook hook);
};
