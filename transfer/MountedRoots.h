#pragma once

#include <QString>

// The user's folders (the download root, the retouched-photo folder) that are a drive's mount point, as noted in the
// settings. A drive mounted at the chosen folder itself leaves, when it is away, an empty folder in its place that
// looks like the folder and takes every file: only the note tells that the folder is away with its drive.
class MountedRoots
{
public:
    // The user chose folder: a folder that is a mount point now is noted. One noted earlier that is none now keeps
    // its note, since its drive is only away: choosing the folder again must not make its empty place the folder.
    // True in that case, so that the user learns the drive is not connected; a user who means to go on without the
    // drive chooses another folder.
    static bool noteChosen(const QString &folder);

    // The work starts on folder: a folder that is a mount point now is noted (one that is not keeps its note, or a
    // drive away at this moment would lose it). True when folder is to be a mount point: it is one, or was noted.
    static bool noteAtStart(const QString &folder);

    // The same, and true when folder is away with its drive: noted as a mount point and not one now.
    static bool awayAtStart(const QString &folder);

    static bool noted(const QString &folder);
};
