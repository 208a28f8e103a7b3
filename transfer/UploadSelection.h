#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

// Which files of the retouched-photo folder an upload batch takes: the extension list, name pattern and size
// window that came with the last upload credentials, and the album codes listed when the work was started.
class UploadSelection
{
public:
    UploadSelection(const QString &fileExts, const QString &namePattern, qint64 minKiB, qint64 maxKiB,
        const QStringList &albumCodes);
    // From the settings store, read once at the start of a batch.
    static UploadSelection fromSettings();

    // ".jpg,.png" gives "*.jpg" and "*.png": every "." becomes "*.", empty parts are dropped.
    static QStringList nameFiltersFor(const QString &fileExts);
    // The second-last "_"-separated section of the whole name; empty when the name has no "_".
    static QString albumCodeOf(const QString &fileName);

    // Regular files directly inside folder that match a name filter (letter case ignored), neither hidden nor
    // symbolic links, in the order the folder lists them.
    QStringList filesIn(const QString &folder) const;
    bool hasNameFilters() const { return !m_nameFilters.isEmpty(); }
    // The pattern is found somewhere in the name; an invalid pattern matches nothing.
    bool nameMatches(const QString &fileName) const;
    bool listsAlbumCode(const QString &code) const;
    // Strictly between the two bounds.
    bool sizeFits(qint64 bytes) const;

    // The pattern comes from the service, so one match must not be able to hold the worker: a pattern or a name
    // longer than these matches nothing, as does a pattern that sets matcher limits of its own ("(*LIMIT_...)"),
    // and every match gives up (as no match) after this many backtracking steps, a millisecond or so.
    static constexpr int maxPatternLength = 1024;
    static constexpr int maxNameLength = 1024;
    static constexpr int matchStepLimit = 100000;

private:
    QStringList m_nameFilters;
    QRegularExpression m_pattern;
    bool m_patternUsable;
    qint64 m_minBytes;
    qint64 m_maxBytes;
    QStringList m_albumCodes;
};
