#pragma once

#include <QByteArray>

// Moves a name from one folder to another without ever replacing a file at the new name. Linux does it in one step
// (renameat2 with RENAME_NOREPLACE); elsewhere, and on a file system that does not offer the flag, a new link is
// made, which never replaces a name either, and the old name is removed after it.
class ExclusiveRename
{
public:
    // Both folders given as open descriptors. 0, or the errno of the failure: EEXIST when the new name is taken.
    static int move(int fromFolder, const QByteArray &from, int toFolder, const QByteArray &to);
};
