#pragma once

#include "FileIdentity.h"

#include <QJsonObject>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <string>

class DownloadRoot;

// One file of a photo to download: where it goes and under which identity the batch tracks its target.
struct DownloadItem
{
    // The cleaned absolute target path.
    QString localPath;
    // The target's identity on disk: canonical path, NFC, case-folded; two items with one key share one file.
    QString pathKey;
    bool original = false;
    // Set once, when the file is sent again after its credential expired.
    bool retried = false;
    // False when a name from the service cannot be one path component, or the folder leads out of the download
    // root through a link: the download refuses such a target the way it refuses one outside the root.
    bool pathAccepted = true;
    // The file's name in messages, printable: the name it is saved under, or the service's "FileName" itself when
    // that reduces to no usable name (the target's last component would then name a folder).
    QString shownName;
    // Why the target's folder could not be found or made (an errno; 0 when it is there), and the level that failed:
    // the download root itself when it is missing. No transfer is started into such a folder.
    int folderError = 0;
    QString faultFolder;
    // The files that held the name, and each numbered name before localPath, when the batch chose localPath beside
    // them ("name (2).jpg"): written by another photo or by no one known. The download replaces the first of them
    // that holds the same bytes; otherwise it is saved under localPath, and replaces nothing there.
    QStringList sameBytesPaths;
    // Their path keys: the batch handles no other file of them meanwhile, since reading a file that another transfer
    // replaces at that moment is more than some drives take (exfat-fuse goes away).
    QStringList sameBytesKeys;
    // The file that stood at localPath when the batch chose that name for the photo: the photo's own file, to be
    // replaced in place, or none for a free name. The commit replaces only that very file: one that changed since (the
    // retoucher saved an edit during the transfer) stays, and the photo goes beside it.
    FileIdentity judgedTarget;
    // The name the photo was saved beside, when it was not its own: the file that held it, or the file another photo
    // of the batch is to be saved under (takenBy, that photo's task key). The collision is logged and counted.
    QString takenPath;
    QString takenBy;
};

// One photo of a download batch with the files planned for it, original first.
struct DownloadTask
{
    // x = album index, y = photo index in the batch.
    QPoint position;
    QString albumCode;
    QString photoId;
    // The photo's "ImageUrl" in UTF-8: the key of every file of the photo.
    std::string objectKey;
    QVector<DownloadItem> items;
    // The item being handled.
    qint32 index = 0;
    bool anyConfirmed = false;
    bool credentialFailed = false;
};

// Finds the photographer's folder of a photo; false when the look-up failed (it reports the failure itself).
using PhotographerFolderLookup = std::function<bool(
    const QString &albumCode, const QString &photoId, const QString &createUserId, bool original, QString &folder)>;

// Whether a folder (or one above it) already failed in this batch: the errno, and the folder that failed; 0 when not.
using KnownFolderFault = std::function<int(const QString &folder, QString &failedFolder)>;

// Plans one photo of a batch from its search answer and its album's settings; a task without items means the
// photo is skipped. Reads the settings store; asks lookup only for albums sorted by photographer. A folder that is
// known to have failed is not looked at again (on a share that stopped answering every look costs seconds): its
// files are planned with that fault. heldRoot: downloadRoot as the batch holds it, through which folders are made
// (a root not held is missing: its files are planned with its fault); without it, downloadRoot is opened for each
// file.
DownloadTask planDownloadTask(const QPoint &position, const QJsonObject &photo, const QString &downloadRoot,
    const PhotographerFolderLookup &lookup, const KnownFolderFault &knownFault = nullptr,
    const DownloadRoot *heldRoot = nullptr);

// Appends one file of the photo to task: the original (into "原图", or an existing "原片") or the live picture, below
// the album's folderName. Creates the target's folder when the target lies inside the download root, never the root
// itself.
void planDownloadItem(DownloadTask &task, const QString &downloadRoot, const QString &folderName,
    const QString &photographerFolder, const QString &fileName, bool original,
    const KnownFolderFault &knownFault = nullptr, const DownloadRoot *heldRoot = nullptr);

// The service's file name as it is saved: the part before the first "." + "." + the part after the last one.
QString reducedFileName(const QString &fileName);

// name with control, format and separator characters (and the backslash) escaped, so that a message shows every
// character of it; an ordinary name stays as it is.
QString printableName(const QString &name);

// Whether path lies inside root (or is root), judged by their cleaned paths alone: nothing on the disk is looked at.
bool liesInsideRoot(const QString &root, const QString &path);

// The identity of a target on disk, also for a target that does not exist yet.
QString pathKey(const QString &localPath);

// localPath with " (number)" before its suffix: a photo saved beside another of the same name.
QString numberedPath(const QString &localPath, int number);

// The highest number a photo's name is given: far more files of one name than any album holds. Past it the photo is
// refused rather than replace another file.
constexpr int maxNameNumber = 1000;
