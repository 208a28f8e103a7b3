#include "UserFolders.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

QString UserFolders::diagnosticReportsFolder()
{
    return QDir::homePath() + QStringLiteral("/Library/Logs/DiagnosticReports");
}

QString UserFolders::cacheFolder()
{
#ifdef Q_OS_MACOS
    return QDir::homePath() + QStringLiteral("/Library/Caches/Glimtide");
#else
    // The XDG base directory rules ignore a relative value.
    QString base = qEnvironmentVariable("XDG_CACHE_HOME");
    if (base.isEmpty() || QFileInfo(base).isRelative())
        base = QDir::homePath() + QStringLiteral("/.cache");
    return base + QStringLiteral("/Glimtide");
#endif
}
