/*
 * Starts a Python peer server and reads the port and CA file that it announces in its first line
 * of output. origin() and control() build on these two values, so start() has to succeed before
 * they are of use. Control commands go out as HTTPS posts of JSON, and control() turns the
 * asynchronous reply into a plain return value with an event loop of its own. stop() ends the
 * child and also serves the destructor.
 */
#include "PeerProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#ifndef GLIMTIDE_PEERS_DIR
#error "GLIMTIDE_PEERS_DIR must name tests/peers"
#endif

PeerProcess::PeerProcess(const QString &script, const QString &certDir, const QStringList &extraArgs)
    : m_script(script)
    , m_certDir(certDir)
    , m_extraArgs(extraArgs)
{
    // The peer's own diagnostics are useful when a test fails, so they go to this process's stderr.
    m_process.setReadChannel(QProcess::StandardOutput);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

PeerProcess::~PeerProcess()
{
    stop();
}

QString PeerProcess::peersDir()
{
    return QStringLiteral(GLIMTIDE_PEERS_DIR);
}

bool PeerProcess::start(int timeoutMs)
{
    QStringList args { peersDir() + QLatin1Char('/') + m_script, QStringLiteral("--cert-dir"), m_certDir,
        QStringLiteral("--exit-with-stdin") };
    args += m_extraArgs;
    m_process.start(QStringLiteral("python3"), args);
    if (!m_process.waitForStarted(timeoutMs))
        return false;
    QDeadlineTimer deadline(timeoutMs);
    // Waits for a full line, as the JSON may arrive in pieces, and gives up early when the process
    // has ended.
    while (!m_process.canReadLine()) {
        if (m_process.state() != QProcess::Running || deadline.hasExpired())
            return false;
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    const QJsonObject ready = QJsonDocument::fromJson(m_process.readLine()).object();
    m_port = ready.value(QStringLiteral("port")).toInt();
    m_caFile = ready.value(QStringLiteral("ca")).toString();
    // Output that is not the expected JSON gives an empty object, hence port 0 and an empty path,
    // and so counts as a failed start.
    return m_port > 0 && !m_caFile.isEmpty();
}

void PeerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Closes standard input and asks the process to terminate first; it is killed only if it still
    // runs after 5 seconds.
    m_process.closeWriteChannel();
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString PeerProcess::origin() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_port);
}

QJsonValue PeerProcess::control(const QString &command, const QJsonObject &body) const
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(origin() + QStringLiteral("/__control/") + command));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(m_caFile);
    request.setSslConfiguration(ssl);

    QNetworkReply *reply = manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Bounds the wait to 15 seconds: the reply or this timer, whichever comes first, ends the
    // loop.
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    QJsonValue result;
    if (reply->isFinished() && reply->error() == QNetworkReply::NoError) {
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
        result = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    } else {
        qWarning("peer control %s failed: %s", qPrintable(command), qPrintable(reply->errorString()));
        reply->abort();
    }
    reply->deleteLater();
    return result;
}

bool PeerProcess::acceptServiceCredential(const QString &securityToken) const
{
    const QJsonObject credential { { QStringLiteral("keyId"), QStringLiteral("test-access-key-id") },
        { QStringLiteral("secret"), QStringLiteral("test-access-key-secret") },
        { QStringLiteral("token"), securityToken } };
    // control() returns a null value when the request fails, so an object means that the peer
    // answered without an error.
    return control(
        QStringLiteral("credentials"), QJsonObject { { QStringLiteral("credentials"), QJsonArray { credential } } })
        .isObject();
}

bool PeerProcess::trustCaForQtNetwork(const QString &caFile)
{
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(caFile);
    // With no certificate read, the default configuration stays as it was and the caller learns of
    // it.
    if (certs.isEmpty())
        return false;
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(certs);
    QSslConfiguration::setDefaultConfiguration(ssl);
    return true;
}
