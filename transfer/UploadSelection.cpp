#include "UploadSelection.h"

#include "Globals.h"
#include "SettingsStore.h"

#include <QDir>

#include <limits>

namespace {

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

// A pattern that sets limits of its own could raise the one put in front of it, so it is not taken.
bool patternAcceptable(const QString &pattern)
{
    return pattern.size() <= UploadSelection::maxPatternLength && !pattern.contains(QLatin1String("(*LIMIT_"));
}

QRegularExpression boundedPattern(const QString &pattern)
{
    if (!patternAcceptable(pattern))
        return QRegularExpression();
    // A leading limit setting lowers the matcher's built-in one.
    QRegularExpression expression(QStringLiteral("(*LIMIT_MATCH=%1)").arg(UploadSelection::matchStepLimit) + pattern);
    expression.optimize();
    return expression;
}

} // namespace

UploadSelection::UploadSelection(
    const QString &fileExts, const QString &namePattern, qint64 minKiB, qint64 maxKiB, const QStringList &albumCodes)
    : m_nameFilters(nameFiltersFor(fileExts))
    , m_pattern(boundedPattern(namePattern))
    , m_patternUsable(patternAcceptable(namePattern) && m_pattern.isValid())
    , m_minBytes(kibToBytes(minKiB))
    , m_maxBytes(kibToBytes(maxKiB))
    , m_albumCodes(albumCodes)
{ }

UploadSelection UploadSelection::fromSettings()
{
    return UploadSelection(mSettings->value(QStringLiteral("/album/fileexts")).toString(),
        mSettings->value(QStringLiteral("/album/filenameregex")).toString(),
        mSettings->value(QStringLiteral("/album/minfilesize"), 0).toLongLong(),
        mSettings->value(QStringLiteral("/album/maxfilesize"), 0).toLongLong(),
        mSettings->value(QStringLiteral("/album/codelist")).toStringList());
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

QStringList UploadSelection::filesIn(const QString &folder) const
{
    // Without QDir::Hidden and QDir::System, hidden files, fifos, sockets and devices stay out; QDir::NoSymLinks
    // leaves out links of every kind.
    return QDir(folder).entryList(m_nameFilters, QDir::Files | QDir::NoSymLinks, QDir::Unsorted);
}

bool UploadSelection::nameMatches(const QString &fileName) const
{
    if (!m_patternUsable || fileName.size() > maxNameLength)
        return false;
    // A match that runs into the step limit reports no match.
    return m_pattern.match(fileName).hasMatch();
}

bool UploadSelection::listsAlbumCode(const QString &code) const
{
    return !code.isEmpty() && m_albumCodes.contains(code, Qt::CaseSensitive);
}

bool UploadSelection::sizeFits(qint64 bytes) const
{
    return m_minBytes < bytes && bytes < m_maxBytes;
}
