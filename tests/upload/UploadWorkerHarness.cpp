/*
 * Turns command-line options into a configured upload worker and drives it by signal. The parser
 * gets its options from addOptions(), and once it has parsed them setUp() prepares process-wide
 * state and makes the worker. startBatch() and finish() use that worker, so they may only follow a
 * setUp() that returned an empty string.
 */
#include "UploadWorkerHarness.h"

#include "Diagnostics.h"
#include "Globals.h"
#include "MThread.h"
#include "PostJsonRequest.h"
#include "Sdk.h"
#include "SettingsStore.h"

#include <QCommandLineParser>
#include <QDir>
#include <QSslCertificate>
#include <QSslConfiguration>

UploadWorkerHarness::UploadWorkerHarness()
    : m_service(QStringLiteral("service"), QStringLiteral("service origin"), QStringLiteral("url"))
    , m_ca(QStringLiteral("ca"), QStringLiteral("extra CA file"), QStringLiteral("file"))
    , m_settings(QStringLiteral("settings"), QStringLiteral("settings file (INI)"), QStringLiteral("file"))
    , m_folderOption(QStringLiteral("folder"), QStringLiteral("retouched-photo folder"), QStringLiteral("dir"))
    , m_account(QStringLiteral("account"), QStringLiteral("transfer account"), QStringLiteral("id"))
    , m_token(QStringLiteral("token"), QStringLiteral("session token"), QStringLiteral("token"))
{ }

void UploadWorkerHarness::addOptions(QCommandLineParser &parser) const
{
    parser.addOptions({ m_service, m_ca, m_settings, m_folderOption, m_account, m_token });
}

QString UploadWorkerHarness::setUp(const QCommandLineParser &parser)
{
    // An option given with an empty value counts as missing too. The checks come first, so a
    // refused command line leaves the process-wide settings below untouched.
    for (const QCommandLineOption &option : { m_service, m_ca, m_settings, m_folderOption, m_account, m_token }) {
        if (parser.value(option).isEmpty())
            return QStringLiteral("missing --") + option.names().constFirst();
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(parser.value(m_ca));
    if (certificates.isEmpty())
        return QStringLiteral("no certificate in ") + parser.value(m_ca);
    // Added to the default CAs rather than replacing them, and set before the worker exists,
    // because a connection takes over the default configuration when it is made.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(ssl);

    Diagnostics::install();
    oss::InitializeSdk();
    mSettings = new SettingsStore(parser.value(m_settings), QSettings::IniFormat);
    PostJsonRequest::setServiceBaseUrlForTesting(parser.value(m_service));
    MThread::setStorageCaFileForTesting(parser.value(m_ca));
    m_folder = QDir(parser.value(m_folderOption)).absolutePath();
    m_accountValue = parser.value(m_account);
    m_tokenValue = parser.value(m_token);

    m_worker = new MThread(true);
    QObject::connect(this, &UploadWorkerHarness::startUpload, m_worker, &MThread::startWork);
    return QString();
}

void UploadWorkerHarness::startBatch()
{
    // Reset before the signal, so that a stop flag left from an earlier batch is gone when
    // startWork runs.
    m_worker->setIsStop(false);
    emit startUpload(m_folder, m_accountValue, m_tokenValue);
}

void UploadWorkerHarness::finish()
{
    // The worker goes before the storage SDK, so that none is left to use it after the shutdown.
    m_worker->closeThread();
    delete m_worker;
    m_worker = nullptr;
    oss::ShutdownSdk();
}
