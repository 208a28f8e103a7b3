#pragma once

#include <QByteArray>
#include <QString>

// Moves an uploaded file of the retouched-photo folder into "已上传/<album folder>" beside it, or into "已上传"
// itself for an album without a folder name. The move never leaves that folder (a non-empty album folder must be
// one plain name, and no symbolic link is followed on the way) and never replaces a file: a name already taken gives
// uploadId + "-" + the name, and when that is taken too the move fails and the file stays where it is.
class ArchiveMove
{
public:
    // Moves folder/fileName when its content still has the given SHA-256; true when it was moved.
    static bool move(const QString &folder, const QString &fileName, const QString &albumFolder,
        const QString &uploadId, const QByteArray &digest);

    // The archive folder's name inside the retouched-photo folder.
    static QString archiveFolderName();
};
