#pragma once

#include "NamePattern.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVector>

// Which files of the retouched-photo folder an upload batch takes: the extension list, name pattern and size
// window that came with the last upload credentials, and the album codes listed when the work was started.
// One object per batch, used on that batch's thread only.
class UploadSelection
{
public:
    UploadSelection(const QString &fileExts, const QString &namePattern, qint64 minKiB, qint64 maxKiB,
        const QStringList &albumCodes);
    // From the settings store, read once at the start of a batch.
    static UploadSelection fromSettings();
    // Store what fromSettings reads: the extension list, name pattern and size window that come with new upload
    // credentials (their "Data" object), and the album codes listed when the work is started.
    static void storeCredentialSettings(const QJsonObject &data);
    static void storeAlbumCodes(const QStringList &albumCodes);

    // ".jpg,.png" gives "*.jpg" and "*.png": every "." becomes "*.", empty parts are dropped.
    static QStringList nameFiltersFor(const QString &fileExts);
    // The second-last "_"-separated section of the whole name; empty when the name has no "_".
    static QString albumCodeOf(const QString &fileName);

    // Regular files directly inside folder that match a name filter (letter case ignored), neither hidden nor
    // symbolic links, in the order the folder lists them. error, when given, gets 0, or the errno of a folder that
    // cannot be listed (gone, not a folder, unreadable): the empty list then tells nothing of its files.
    QStringList filesIn(const QString &folder, int *error = nullptr) const;
    bool hasNameFilters() const { return !m_nameFilters.isEmpty(); }
    // The name matches one of the name filters as a whole, as wildcards with letter case ignored (QDir::match).
    bool nameFilterMatches(const QString &fileName) const;
    const QStringList &albumCodes() const { return m_albumCodes; }
    // The pattern, in QRegExp syntax as the service writes it (case-sensitive), is found somewhere in the name;
    // an invalid pattern matches nothing, an empty one every name, and a name on which the pattern needs more work
    // than NamePattern allows counts as not matching.
    bool nameMatches(const QString &fileName) const;
    // Strictly between the two bounds.
    bool sizeFits(qint64 bytes) const;

    // The pattern comes from the service, so a pattern or a name longer than these matches nothing.
    static constexpr int maxPatternLength = 1024;
    static constexpr int maxNameLength = 1024;

private:
    QStringList m_nameFilters;
    // Compiled once: a folder may hold thousands of files that no filter takes, each tested at every batch.
    QVector<QRegularExpression> m_nameFilterPatterns;
    NamePattern m_pattern;
    bool m_patternUsable;
    qint64 m_minBytes;
    qint64 m_maxBytes;
    QStringList m_albumCodes;
};
