#include "OssConfigData.h"

#include "PostJsonRequest.h"
#include "SettingsStore.h"

#include <QStringList>
#include <QtGlobal>

namespace OssDownload {

namespace {

void warn(const QString &label, const QString &text)
{
    qWarning("\"%s\" %s", qUtf8Printable(label), qUtf8Printable(text));
}

bool hasText(const QJsonObject &data, const QString &field)
{
    // Any other JSON type reads as an empty text.
    return !data.value(field).toString().trimmed().isEmpty();
}

// A value that goes into a request header must not hold a control character: a line break would end the header
// and start another one of the sender's choosing.
bool fitsHeader(const QJsonObject &data, const QString &field)
{
    for (const QChar c : data.value(field).toString()) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

} // namespace

int wholeNumber(const QJsonValue &value, int fallback)
{
    int number = 0;
    return PostJsonRequest::wholeNumber(value, &number) ? number : fallback;
}

bool validateOssConfigData(const QJsonObject &reply, const QString &label, bool requireRootPath, QJsonObject &data)
{
    const QJsonValue payload = reply.value(QStringLiteral("Data"));
    if (!payload.isObject()) {
        warn(label, QStringLiteral("response is missing Data object"));
        return false;
    }
    data = payload.toObject();

    static const char *const requiredTexts[]
        = { "AccessKeyID", "AccessKeySecret", "Endpoint", "Bucket", "SecurityToken" };
    // The key id goes into the authorisation header, the token into a header of its own.
    static const QStringList headerTexts = { QStringLiteral("AccessKeyID"), QStringLiteral("SecurityToken") };
    for (const char *field : requiredTexts) {
        const QString name = QLatin1String(field);
        if (!hasText(data, name) || (headerTexts.contains(name) && !fitsHeader(data, name))) {
            warn(label, QStringLiteral("response has invalid field: ") + QLatin1String(field));
            return false;
        }
    }
    if (requireRootPath && !hasText(data, QStringLiteral("RootPath"))) {
        warn(label, QStringLiteral("response has invalid field: RootPath"));
        return false;
    }
    // An upload answer's selection settings are stored as they come. One the settings file gave back cut at a NUL,
    // or with "?" for half of a surrogate pair, would select other files than the service meant.
    for (const char *field : { "FileExts", "FileNameRegex" }) {
        if (requireRootPath && !SettingsStore::isStorableText(data.value(QLatin1String(field)).toString())) {
            warn(label, QStringLiteral("response has invalid field: ") + QLatin1String(field));
            return false;
        }
    }
    if (wholeNumber(data.value(QStringLiteral("Expire")), -1) < 0) {
        warn(label, QStringLiteral("response has invalid field: Expire"));
        return false;
    }
    return true;
}

} // namespace OssDownload
