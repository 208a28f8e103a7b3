#include "DownloadPlanning.h"

#include "DownloadRoot.h"
#include "Globals.h"
#include "PathComponent.h"
#include "SettingsStore.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString OriginalFolder = QStringLiteral("原图");
const QString OriginalFolderAlternative = QStringLiteral("原片");
constexpr int SortByPhotographer = 2;

// Only the JSON value true counts: a text "true" or the number 1 from the service does not.
bool isTrue(const QJsonObject &photo, const char *member)
{
    const QJsonValue value = photo.value(QLatin1String(member));
    return value.isBool() && value.toBool();
}

// The nearest folder of path that exists, walking up; path itself when it exists.
QString nearestExisting(const QString &path)
{
    QString probe = path;
    while (!QFileInfo::exists(probe)) {
        const QString parent = QFileInfo(probe).path();
        if (parent == probe)
            break;
        probe = parent;
    }
    return probe;
}

// Whether dir, lexically inside root, really leads out of it through a symbolic link. The existing part of dir
// is checked before anything is created, so that no folder is made at a link's far end; the caller checks again
// once the folder exists.
bool leadsOutOfRoot(const QString &root, const QString &dir)
{
    const QString nearest = nearestExisting(dir);
    // Nothing of the root can be reached: it does not exist yet, and every folder below it is created here, none is a
    // link; or its drive was unplugged, where Qt gives the path itself as canonical. The transfer then fails and
    // says why.
    if (!liesInsideRoot(root, nearest))
        return false;
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return false;
    const QString canonical = QFileInfo(nearest).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    return !liesInsideRoot(canonicalRoot, canonical);
}

// Characters that show nothing, or move or hide the text around them (a right-to-left override can make "gpj.exe"
// read as "exe.jpg"); a lone surrogate is no character at all.
bool isInvisible(uint code)
{
    switch (QChar::category(code)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

DownloadTask planDownloadTask(const QPoint &position, const QJsonObject &photo, const QString &downloadRoot,
    const PhotographerFolderLookup &lookup, const KnownFolderFault &knownFault, const DownloadRoot *heldRoot)
{
    const QString photoId = photo.value(QStringLiteral("ID")).toString();
    const QString imageUrl = photo.value(QStringLiteral("ImageUrl")).toString();

    DownloadTask task;
    task.position = position;
    // Section 1 also when section 0 is empty: "x/AB12/y.jpg" and "/AB12/y.jpg" both belong to AB12.
    task.albumCode = imageUrl.section(QLatin1Char('/'), 1, 1);
    task.photoId = photoId;
    task.objectKey = imageUrl.toUtf8().toStdString();

    // The album's settings as they are now, from one reading of the file for the whole photo.
    const QVector<QVariant> settings = mSettings->values({ SettingsStore::albumKey(task.albumCode, "photostyle"),
        SettingsStore::albumKey(task.albumCode, "saveseat"), SettingsStore::albumKey(task.albumCode, "foldername") });
    const QString style = settings.at(0).isValid() ? settings.at(0).toString() : QStringLiteral("0");
    const bool wantOriginal
        = (style == QLatin1String("1") || style == QLatin1String("2")) && isTrue(photo, "IsDownloadOrigi");
    const bool wantLive = (style.isEmpty() || style == QLatin1String("0") || style == QLatin1String("2"))
        && isTrue(photo, "IsDownloadLive");
    if (!wantOriginal && !wantLive)
        return task;

    QString photographerFolder;
    if (settings.at(1).toInt() == SortByPhotographer) {
        const QString createUserId = photo.value(QStringLiteral("CreateUserID")).toString();
        if (!lookup(task.albumCode, photoId, createUserId, wantOriginal, photographerFolder))
            return task;
    }

    const QString fileName = photo.value(QStringLiteral("FileName")).toString();
    const QString folderName = settings.at(2).toString();
    if (wantOriginal)
        planDownloadItem(task, downloadRoot, folderName, photographerFolder, fileName, true, knownFault, heldRoot);
    if (wantLive)
        planDownloadItem(task, downloadRoot, folderName, photographerFolder, fileName, false, knownFault, heldRoot);
    return task;
}

void planDownloadItem(DownloadTask &task, const QString &downloadRoot, const QString &folderName,
    const QString &photographerFolder, const QString &fileName, bool original, const KnownFolderFault &knownFault,
    const DownloadRoot *heldRoot)
{
    const QString name = reducedFileName(fileName);
    // An empty folder name adds no level; any other name from the service must stay one level, or a name like
    // "a/b" or ".." would move the file somewhere the user never chose.
    bool accepted = isSinglePathComponent(name) && (folderName.isEmpty() || isSinglePathComponent(folderName))
        && (photographerFolder.isEmpty() || isSinglePathComponent(photographerFolder));

    QString dir = downloadRoot + QLatin1Char('/') + folderName;
    if (!photographerFolder.isEmpty())
        dir += QLatin1Char('/') + photographerFolder;
    QString faultFolder;
    const int knownError = knownFault ? knownFault(QDir::cleanPath(dir), faultFolder) : 0;
    if (knownError != 0) {
        // Nothing of the folder is looked at: the file is planned by its name alone and fails with the folder.
        DownloadItem item;
        item.localPath = QDir::cleanPath(dir + (original ? QLatin1Char('/') + OriginalFolder : QString())
            + QLatin1Char('/') + name);
        item.pathKey = item.localPath.normalized(QString::NormalizationForm_C).toCaseFolded();
        item.original = original;
        item.pathAccepted = accepted;
        item.shownName = printableName(isSinglePathComponent(name) ? name : fileName);
        item.folderError = knownError;
        item.faultFolder = faultFolder;
        task.items.append(item);
        return;
    }
    if (original) {
        if (QFileInfo(dir + QLatin1Char('/') + OriginalFolder).isDir())
            dir += QLatin1Char('/') + OriginalFolder;
        else if (QFileInfo(dir + QLatin1Char('/') + OriginalFolderAlternative).isDir())
            dir += QLatin1Char('/') + OriginalFolderAlternative;
        else
            dir += QLatin1Char('/') + OriginalFolder;
    }

    const QString localPath = QDir::cleanPath(dir + QLatin1Char('/') + name);
    int folderError = 0;
    if (accepted && liesInsideRoot(downloadRoot, localPath)) {
        const QString cleanDir = QDir::cleanPath(dir);
        if (leadsOutOfRoot(downloadRoot, cleanDir)) {
            accepted = false;
        } else {
            // Made through the root held, each level flushed into its parent: a power cut must not take a photo's
            // folder after the service was told. The root is the user's and never made: a missing one (a drive not
            // plugged in, or gone since) is a fault, and nothing is made under the mount point left in its place.
            const DownloadRoot ownRoot = heldRoot ? DownloadRoot() : DownloadRoot(downloadRoot, false);
            const DownloadRoot &root = heldRoot ? *heldRoot : ownRoot;
            root.openFolder(cleanDir, true, &folderError, &faultFolder);
            accepted = !leadsOutOfRoot(downloadRoot, cleanDir);
        }
    }
    if (!accepted)
        qWarning("Download target refused: a folder or file name of album %s, photo %s is not one path component "
                 "inside the download root",
            qPrintable(task.albumCode), qPrintable(task.photoId));

    DownloadItem item;
    item.localPath = localPath;
    item.pathKey = pathKey(localPath);
    item.original = original;
    item.pathAccepted = accepted;
    item.shownName = printableName(isSinglePathComponent(name) ? name : fileName);
    item.folderError = folderError;
    item.faultFolder = faultFolder;
    task.items.append(item);
}

QString reducedFileName(const QString &fileName)
{
    const QFileInfo info(fileName);
    return info.baseName() + QLatin1Char('.') + info.suffix();
}

QString printableName(const QString &name)
{
    QString shown;
    shown.reserve(name.size());
    for (int i = 0; i < name.size(); ++i) {
        uint code = name.at(i).unicode();
        if (name.at(i).isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(name.at(i), name.at(i + 1));
            ++i;
        }
        if (code == '\\')
            shown += QLatin1String("\\\\");
        else if (isInvisible(code))
            shown += (code > 0xFFFF ? QLatin1String("\\U") : QLatin1String("\\u"))
                + QString::number(code, 16).toUpper().rightJustified(code > 0xFFFF ? 8 : 4, QLatin1Char('0'));
        else
            shown += QString::fromUcs4(&code, 1);
    }
    return shown;
}

bool liesInsideRoot(const QString &root, const QString &path)
{
    // Compared as text, component by component: Qt's own path handling reads a name beginning with ":" as a
    // resource path, and a name from the service is a plain name whatever it begins with.
    const QString cleanRoot = QDir::cleanPath(root);
    const QString cleanPath = QDir::cleanPath(path);
    if (cleanPath == cleanRoot)
        return true;
    const QString prefix = cleanRoot.endsWith(QLatin1Char('/')) ? cleanRoot : cleanRoot + QLatin1Char('/');
    return cleanPath.startsWith(prefix) && cleanPath.size() > prefix.size();
}

QString numberedPath(const QString &localPath, int number)
{
    const int slash = localPath.lastIndexOf(QLatin1Char('/'));
    const int dot = localPath.lastIndexOf(QLatin1Char('.'));
    const int end = dot > slash ? dot : localPath.size();
    return localPath.left(end) + QStringLiteral(" (%1)").arg(number) + localPath.mid(end);
}

QString pathKey(const QString &localPath)
{
    const QFileInfo info(localPath);
    QString source = info.exists() ? info.canonicalFilePath() : QString();
    if (source.isEmpty()) {
        const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
        source = folder.isEmpty() ? info.absoluteFilePath() : folder + QLatin1Char('/') + info.fileName();
    }
    return source.normalized(QString::NormalizationForm_C).toCaseFolded();
}
