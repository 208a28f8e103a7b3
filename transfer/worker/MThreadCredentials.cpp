#include "MThread.h"

#include "CUnify.h"
#include "ComSig.h"
#include "Diagnostics.h"
#include "ExtraCaFile.h"
#include "Globals.h"
#include "OssAdaptation.h"
#include "OssClient.h"
#include "OssConfigData.h"
#include "PostJsonRequest.h"
#include "UploadSelection.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>

namespace {

constexpr int credentialRequestTimeoutMs = 10000;
const QString downloadConfigPath = QStringLiteral("/kvs/GtPho/GetDownloadConfigSts");
const QString uploadConfigPath = QStringLiteral("/kvs/GtPho/GetUploadConfigSts");

// The service's answer code; -1 stands for a missing code and for a failed request (empty answer).
int replyCode(const QJsonObject &reply)
{
    return OssDownload::wholeNumber(reply.value(QStringLiteral("Code")), -1);
}

QByteArray tokenDigest(const QJsonObject &data)
{
    return QCryptographicHash::hash(
        data.value(QStringLiteral("SecurityToken")).toString().toUtf8(), QCryptographicHash::Sha256);
}

std::string utf8(const QJsonObject &data, const char *field)
{
    return data.value(QLatin1String(field)).toString().toStdString();
}

// The credential's texts go into the client as sent; the client itself reaches any endpoint with https only.
std::shared_ptr<const OssDownload::Source> buildSource(const QJsonObject &data, const QByteArray &digest, bool download)
{
    oss::ClientConfiguration configuration;
    // The endpoint the service hands out is the bucket's own domain.
    configuration.isCname = true;
    configuration.caFile = QFile::encodeName(ExtraCaFile::path()).toStdString();
    if (download)
        OssDownload::configure(configuration);
    auto client = std::make_shared<const oss::OssClient>(utf8(data, "Endpoint"), utf8(data, "AccessKeyID"),
        utf8(data, "AccessKeySecret"), utf8(data, "SecurityToken"), configuration);
    const QString rootPath = download ? QString() : data.value(QStringLiteral("RootPath")).toString();
    return std::make_shared<const OssDownload::Source>(std::move(client), utf8(data, "Bucket"), digest, rootPath);
}

// A refresh that brought no new credential: further requests wait, and the event's "status" says whether the source
// held so far still serves. True when it does.
bool holdOffRefresh(OssDownload::CredentialState &state, qint64 now, QJsonObject &fields)
{
    state.backOff(now);
    const bool stillValid = state.available(now) != nullptr;
    fields.insert(
        QStringLiteral("status"), stillValid ? QStringLiteral("using_still_valid") : QStringLiteral("deferred"));
    return stillValid;
}

} // namespace

void MThread::setStorageCaFileForTesting(const QString &caFile)
{
    ExtraCaFile::setPathForTesting(caFile);
}

std::shared_ptr<const OssDownload::Source> MThread::downloadSource(bool original, const char *reason)
{
    OssDownload::CredentialState &state = downloadCredentials[original ? 1 : 0];
    if (!state.refreshDue(downloadCredentialNow()))
        return state.available(downloadCredentialNow());

    PostJsonRequest *request = gUnifyCfgDown->getRequest();
    request->addCommonFields(token);
    request->addPostParameter(QStringLiteral("DownloadType"), original ? 1 : 0);
    quint64 httpId = 0;
    const QJsonObject reply = request->getPostObject(downloadConfigPath, credentialRequestTimeoutMs, &httpId);
    const qint64 now = downloadCredentialNow();
    const int code = replyCode(reply);

    QJsonObject fields { { QStringLiteral("runId"), runId }, { QStringLiteral("round"), round },
        { QStringLiteral("downloadType"), original ? QStringLiteral("original") : QStringLiteral("live") },
        { QStringLiteral("reason"), QLatin1String(reason) }, { QStringLiteral("httpId"), QString::number(httpId) },
        { QStringLiteral("code"), code } };

    // A refusal is not examined further: the service client has already logged the request.
    QJsonObject data;
    const bool valid = code == 0
        && OssDownload::validateOssConfigData(reply,
            original ? QStringLiteral("Original download config") : QStringLiteral("Download config"), false, data);
    QByteArray digest;
    bool isNew = false;
    if (valid) {
        digest = tokenDigest(data);
        isNew = state.isNewToken(digest);
    }

    // Stopped while the request ran: nothing is stored and nothing is held off, so the next start asks again.
    if (stop.load()) {
        fields.insert(QStringLiteral("status"), QStringLiteral("stopped"));
        Diagnostics::event("download.credentials.refresh", fields);
        return nullptr;
    }

    bool refreshed = false;
    if (valid && isNew) {
        const int expireMinutes = OssDownload::wholeNumber(data.value(QStringLiteral("Expire")), -1);
        state.replace(buildSource(data, digest, true), expireMinutes, now);
        fields.insert(QStringLiteral("status"), QStringLiteral("refreshed"));
        fields.insert(QStringLiteral("expireMinutes"), expireMinutes);
        refreshed = true;
    } else {
        const bool stillValid = holdOffRefresh(state, now, fields);
        if (valid)
            fields.insert(QStringLiteral("detail"), QStringLiteral("unchanged_token"));
        if (!stillValid)
            emit ComSig::getInstance()->sigErrorMsg(
                QStringLiteral("未能刷新%1下载凭证，稍后重试")
                    .arg(original ? QStringLiteral("原图") : QStringLiteral("直播图")));
    }
    Diagnostics::event("download.credentials.refresh", fields, !refreshed);

    // A source stored just now stays cached for the next start.
    if (stop.load())
        return nullptr;
    return state.available(now);
}

std::shared_ptr<const OssDownload::Source> MThread::uploadSource(const char *reason)
{
    OssDownload::CredentialState &state = uploadCredentials;
    if (!state.refreshDue(uploadCredentialNow()))
        return state.available(uploadCredentialNow());

    PostJsonRequest *request = gUnifyCfgUp->getRequest();
    request->addCommonFields(uploadToken);
    quint64 httpId = 0;
    const QJsonObject reply = request->getPostObject(uploadConfigPath, credentialRequestTimeoutMs, &httpId);
    const qint64 now = uploadCredentialNow();
    const int code = replyCode(reply);

    QJsonObject data;
    const bool valid
        = code == 0 && OssDownload::validateOssConfigData(reply, QStringLiteral("Upload config"), true, data);
    if (stop.load())
        return nullptr;

    QJsonObject fields { { QStringLiteral("reason"), QLatin1String(reason) },
        { QStringLiteral("httpId"), QString::number(httpId) }, { QStringLiteral("code"), code } };
    bool refreshed = false;
    const QByteArray digest = valid ? tokenDigest(data) : QByteArray();
    if (valid && state.isNewToken(digest)) {
        state.replace(
            buildSource(data, digest, false), OssDownload::wholeNumber(data.value(QStringLiteral("Expire")), -1), now);
        // The selection settings of the upload batch come with the upload credentials.
        UploadSelection::storeCredentialSettings(data);
        fields.insert(QStringLiteral("status"), QStringLiteral("refreshed"));
        refreshed = true;
    } else {
        if (!holdOffRefresh(state, now, fields))
            emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("未能刷新上传凭证，稍后重试"));
    }
    Diagnostics::event("upload.credentials.refresh", fields, !refreshed);
    return state.available(now);
}
