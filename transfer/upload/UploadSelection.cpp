#include "UploadSelection.h"

#include "FolderFault.h"
#include "Globals.h"
#include "OssConfigData.h"
#include "SettingsStore.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <limits>

namespace {

// Album-wide settings, each one key of its own.
const QString FileExtsKey = QStringLiteral("/album/fileexts");
const QString NamePatternKey = QStringLiteral("/album/filenameregex");
const QString MinSizeKey = QStringLiteral("/album/minfilesize");
const QString MaxSizeKey = QStringLiteral("/album/maxfilesize");
const QString AlbumCodesKey = QStringLiteral("/album/codelist");

// A bound far beyond any file stays the largest number instead of wrapping around.
qint64 kibToBytes(qint64 kib)
{
    constexpr qint64 most = std::numeric_limits<qint64>::max() / 1024;
    constexpr qint64 least = std::numeric_limits<qint64>::min() / 1024;
    if (kib > most)
        return std::numeric_limits<qint64>::max();
    if (kib < least)
        return std::numeric_limits<qint64>::min();
    return kib * 1024;
}

bool patternAcceptable(const QString &pattern)
{
    return pattern.size() <= UploadSelection::maxPatternLength;
}

// The service writes the pattern for QRegExp; NamePattern reads it by QRegExp's rules at a bounded cost.
NamePattern namePatternOf(const QString &pattern)
{
    return patternAcceptable(pattern) ? NamePattern(pattern) : NamePattern();
}

} // namespace

UploadSelection::UploadSelection(
    const QString &fileExts, const QString &namePattern, qint64 minKiB, qint64 maxKiB, const QStringList &albumCodes)
    : m_nameFilters(nameFiltersFor(fileExts))
    , m_pattern(namePatternOf(namePattern))
    , m_patternUsable(patternAcceptable(namePattern) && m_pattern.isValid())
    , m_minBytes(kibToBytes(minKiB))
    , m_maxBytes(kibToBytes(maxKiB))
    , m_albumCodes(albumCodes)
{
    for (const QString &filter : m_nameFilters) {
        QRegularExpression pattern(
            QRegularExpression::wildcardToRegularExpression(filter), QRegularExpression::CaseInsensitiveOption);
        pattern.optimize();
        m_nameFilterPatterns.append(pattern);
    }
}

UploadSelection UploadSelection::fromSettings()
{
    // One reading of the settings file for the five: each reading parses the whole file again.
    const QVector<QVariant> values
        = mSettings->values({ FileExtsKey, NamePatternKey, MinSizeKey, MaxSizeKey, AlbumCodesKey });
    return UploadSelection(values.at(0).toString(), values.at(1).toString(), values.at(2).toLongLong(),
        values.at(3).toLongLong(), values.at(4).toStringList());
}

void UploadSelection::storeCredentialSettings(const QJsonObject &data)
{
    // One write for the four: the file is flushed to the disk once, before the first upload goes out.
    mSettings->setValues({ { FileExtsKey, data.value(QStringLiteral("FileExts")).toString() },
        { NamePatternKey, data.value(QStringLiteral("FileNameRegex")).toString() },
        { MinSizeKey, OssDownload::wholeNumber(data.value(QStringLiteral("MinFileSize")), 0) },
        { MaxSizeKey, OssDownload::wholeNumber(data.value(QStringLiteral("MaxFileSize")), 0) } });
}

void UploadSelection::storeAlbumCodes(const QStringList &albumCodes)
{
    mSettings->setValue(AlbumCodesKey, albumCodes);
}

QStringList UploadSelection::nameFiltersFor(const QString &fileExts)
{
    QString text = fileExts;
    text.replace(QLatin1Char('.'), QLatin1String("*."));
    return text.split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QString UploadSelection::albumCodeOf(const QString &fileName)
{
    const QStringList sections = fileName.split(QLatin1Char('_'));
    return sections.size() >= 2 ? sections.at(sections.size() - 2) : QString();
}

QStringList UploadSelection::filesIn(const QString &folder, int *error) const
{
    // Read here rather than through QDir, which lists a folder it cannot open, or whose entries it cannot look at,
    // as an empty one: a network share that lists its folder from a cache while every look at a file fails would
    // pass for a folder without files.
    QStringList names;
    int failure = 0;
    DIR *listing = ::opendir(QFile::encodeName(folder).constData());
    if (!listing)
        failure = errno;
    while (listing) {
        errno = 0;
        const dirent *entry = ::readdir(listing);
        if (!entry) {
            failure = errno;
            break;
        }
        const QString name = QFile::decodeName(entry->d_name);
        // Hidden files stay out, and so do links, fifos, sockets and devices: regular files only.
        if (name.startsWith(QLatin1Char('.')) || !nameFilterMatches(name))
            continue;
        struct stat status;
        if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (FolderFault::concernsVolume(errno)) {
                failure = errno;
                break;
            }
            continue; // gone since the listing
        }
        if (S_ISREG(status.st_mode))
            names << name;
    }
    if (listing)
        ::closedir(listing);
    if (error)
        *error = failure;
    return failure != 0 ? QStringList() : names;
}

bool UploadSelection::nameFilterMatches(const QString &fileName) const
{
    for (const QRegularExpression &pattern : m_nameFilterPatterns) {
        if (pattern.match(fileName).hasMatch())
            return true;
    }
    return false;
}

bool UploadSelection::nameMatches(const QString &fileName) const
{
    if (!m_patternUsable || fileName.size() > maxNameLength)
        return false;
    return m_pattern.foundIn(fileName);
}

bool UploadSelection::sizeFits(qint64 bytes) const
{
    return m_minBytes < bytes && bytes < m_maxBytes;
}
