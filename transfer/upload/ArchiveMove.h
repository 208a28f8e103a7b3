#pragma once

#include "FileIdentity.h"

#include <QByteArray>
#include <QString>

// Moves an uploaded file of the retouched-photo folder into "已上传/<album folder>" beside it, or into "已上传"
// itself for an album without a folder name. The move never leaves that folder (a non-empty album folder must be
// one plain name, and no symbolic link is followed on the way) and never replaces a file: a name already taken gives
// uploadId + "-" + the name, and when that is taken too the move fails and the file stays where it is. A file found
// under its archive name as well (a move killed half way) only loses its name in the retouched-photo folder. The file
// moved is the one whose content was checked: a file saved under the name meanwhile stays, and its new content is
// uploaded by a later batch; so is a file written to since it was read for the upload (another size or modification
// time), even where its content so far still matches, as an editor may still be appending to it.
class ArchiveMove
{
public:
    // How a move ended, and why it failed: the file, or the system.
    struct Result
    {
        // The errno of the step that failed; 0 when none did.
        int error = 0;
        // The content is no longer the one that was uploaded, or it could not be read to its end; or the name was
        // given to another file (a new save) while it was moved, which then stays where it is.
        bool contentChanged = false;
        // With error: the folder that could not be opened or made, or whose drive or share failed every file alike
        // (FolderFault::concernsVolume); empty when the failure was this file's own.
        QString failedFolder;

        bool moved() const { return error == 0 && !contentChanged; }
    };

    // Moves folder/fileName when its content still has the given SHA-256 and the file is still readAs: the same file,
    // size and modification time as at the read that gave the digest.
    static Result move(const QString &folder, const QString &fileName, const QString &albumFolder,
        const QString &uploadId, const QByteArray &digest, const FileIdentity &readAs);

    // The archive folder's name inside the retouched-photo folder.
    static QString archiveFolderName();
    // The path of the folder that move puts the files of an album into.
    static QString archiveFolder(const QString &folder, const QString &albumFolder);
};
