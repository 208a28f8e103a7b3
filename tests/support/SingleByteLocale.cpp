#include "SingleByteLocale.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <clocale>

namespace {

// One folder for the whole run, so each locale is built once (about a second).
QTemporaryDir &builtLocales()
{
    static QTemporaryDir folder;
    return folder;
}

// Empty when the locale is there afterwards, otherwise what went wrong.
QString build(const QString &name)
{
    QTemporaryDir &folder = builtLocales();
    if (!folder.isValid())
        return QStringLiteral("no temporary folder for the locale");
    const QString target = folder.filePath(name);
    if (QFileInfo::exists(target))
        return QString();
    const int dot = name.indexOf(QLatin1Char('.'));
    if (dot <= 0)
        return QStringLiteral("not of the form <source>.<character map>: ") + name;
    QProcess localedef;
    localedef.setProcessChannelMode(QProcess::MergedChannels);
    // localedef warns (and may exit with 1) about characters a single-byte map cannot hold; what it wrote is
    // usable all the same, so the result is judged by setlocale.
    localedef.start(QStringLiteral("localedef"),
        { QStringLiteral("-i"), name.left(dot), QStringLiteral("-f"), name.mid(dot + 1), target });
    if (!localedef.waitForFinished(60000))
        return QStringLiteral("localedef did not run (package libc-bin): ") + localedef.errorString();
    return QFileInfo::exists(target) ? QString()
                                     : QStringLiteral("localedef made nothing (package locales missing?): ")
            + QString::fromLocal8Bit(localedef.readAll());
}

} // namespace

SingleByteLocale::SingleByteLocale(const QString &name)
    : m_previousLocale(std::setlocale(LC_CTYPE, nullptr))
{
    const QByteArray wanted = name.toLatin1();
    if (std::setlocale(LC_CTYPE, wanted.constData())) {
        m_active = true;
        return;
    }
    m_error = build(name);
    if (!m_error.isEmpty())
        return;
    m_setLocPath = true;
    m_hadLocPath = qEnvironmentVariableIsSet("LOCPATH");
    m_previousLocPath = qgetenv("LOCPATH");
    qputenv("LOCPATH", builtLocales().path().toLocal8Bit());
    m_active = std::setlocale(LC_CTYPE, wanted.constData()) != nullptr;
    if (!m_active)
        m_error = QStringLiteral("setlocale refused the locale built with localedef: ") + name;
}

SingleByteLocale::~SingleByteLocale()
{
    std::setlocale(LC_CTYPE, m_previousLocale.constData());
    if (!m_setLocPath)
        return;
    if (m_hadLocPath)
        qputenv("LOCPATH", m_previousLocPath);
    else
        qunsetenv("LOCPATH");
}
