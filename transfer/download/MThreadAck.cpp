#include "MThread.h"

#include "CUnify.h"
#include "ComSig.h"
#include "Diagnostics.h"
#include "Globals.h"
#include "OssConfigData.h"
#include "PostJsonRequest.h"
#include "SettingsStore.h"

#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace {

constexpr int requestTimeoutMs = 10000;
const QString downloadCompletedPath = QStringLiteral("/kvs/GtPho/DownloadCompleted");
const QString photographerFolderPath = QStringLiteral("/kvs/GtAbm/GetPhotographerFolder");

} // namespace

void MThread::reportDownload(QJsonObject fields, std::function<void(int code)> answered)
{
    PostJsonRequest *request = gUnifyThread->getRequest();
    request->addCommonFields(token);
    request->addPostParameter(text("ID"), fields.value(text("photoId")).toString());
    request->addPostParameter(
        text("DownloadType"), fields.value(text("downloadType")).toString() == QLatin1String("original") ? 1 : 0);
    request->post(downloadCompletedPath, requestTimeoutMs,
        [this, fields, answered](const QJsonObject &reply, quint64 httpId) mutable {
            const QString photoId = fields.value(text("photoId")).toString();
            const QString albumCode = fields.value(text("albumCode")).toString();
            fields.insert(text("httpId"), QString::number(httpId));

            if (reply.isEmpty()) {
                ++ackUnconfirmedFiles;
                fields.insert(text("ackStatus"), text("unconfirmed"));
                Diagnostics::event("download.file.result", fields, true);
                emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("下载完成状态上报未获确认"));
                answered(2);
                return;
            }

            const int code = OssDownload::wholeNumber(reply.value(text("Code")), -1);
            fields.insert(text("ackCode"), code);
            if (code == 0) {
                ++ackConfirmedFiles;
                fields.insert(text("ackStatus"), text("confirmed"));
                Diagnostics::event("download.file.result", fields);
                answered(3);
                return;
            }

            ++ackRejectedFiles;
            fields.insert(text("ackStatus"), text("rejected"));
            Diagnostics::event("download.file.result", fields, true);
            if (code != PostJsonRequest::silentRefusalCode)
                emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("相册 %1 下载上报被拒绝：%2 (%3)")
                                                            .arg(albumCode, photoId, reply.value(text("Msg")).toString()));
            answered(2);
        });
}

bool MThread::resolvePhotographerFolder(const QString &albumCode, const QString &photoId, const QString &createUserId,
    bool original, QString &folder, const std::function<void()> &beforeRequest)
{
    const QString albumFailedText = QStringLiteral("相册 %1 的机位目录获取失败，跳过本次下载").arg(albumCode);
    // Counted and told in the log, and to the user when there is a message; the photo waits for the next batch.
    const auto fail = [&](const QString &status, const QJsonObject &details, const std::optional<QString> &message) {
        ++folderLookupFailures;
        QJsonObject fields = downloadEventFields(albumCode, photoId, original);
        for (auto it = details.constBegin(); it != details.constEnd(); ++it)
            fields.insert(it.key(), it.value());
        fields.insert(text("status"), status);
        Diagnostics::event("download.folder_lookup", fields, true);
        if (message)
            emit ComSig::getInstance()->sigErrorMsg(*message);
        return false;
    };

    // The id is the last level of the cache key. One the settings file would change or lose would have the folder
    // asked for again after every start, and one holding a "/" could share the key of another photographer. An
    // empty id adds no level and still names a key of its own.
    if (!createUserId.isEmpty() && !SettingsStore::isKeySegment(createUserId))
        return fail(text("invalid_creator"), QJsonObject(), albumFailedText);

    // Once known, a photographer's folder is never asked for again; an empty name counts as known.
    const QString cacheKey = SettingsStore::albumKey(albumCode, "createuserid") + QLatin1Char('/') + createUserId;
    if (mSettings->contains(cacheKey)) {
        folder = mSettings->value(cacheKey).toString();
        return true;
    }

    if (beforeRequest)
        beforeRequest();
    PostJsonRequest *request = gUnifyThread->getRequest();
    request->addCommonFields(token);
    request->addPostParameter(text("ID"), createUserId);
    quint64 httpId = 0;
    const QJsonObject reply = request->getPostObject(photographerFolderPath, requestTimeoutMs, &httpId);
    const int code = OssDownload::wholeNumber(reply.value(text("Code")), -1);
    const QJsonValue data = reply.value(text("Data"));
    // A name the settings file would give back cut at a NUL, or with "?" for half of a surrogate pair, would put
    // the photographer's photos into another folder from the next start on: it is refused, not stored altered.
    if (code == 0 && data.isString() && SettingsStore::isStorableText(data.toString())) {
        folder = data.toString();
        mSettings->setValue(cacheKey, folder);
        return true;
    }

    QJsonObject details { { text("httpId"), QString::number(httpId) } };
    if (reply.isEmpty())
        return fail(text("unconfirmed"), details, albumFailedText);
    details.insert(text("code"), code);
    if (code == 0)
        return fail(data.isString() ? text("unstorable_data") : text("invalid_data"), details, albumFailedText);
    return fail(text("business_rejected"), details,
        code != PostJsonRequest::silentRefusalCode ? std::optional<QString>(reply.value(text("Msg")).toString())
                                                   : std::nullopt);
}
